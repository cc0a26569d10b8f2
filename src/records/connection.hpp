#pragma once
// The connection choice (AwsConfig) with its credential type and preset, the resolved connection
// settings from which AWS clients are built, and the credential preferences of preferences.json with
// the two older shapes the file may still hold.
//
// The secret access key of an "aws_compatible" choice lives in the operating system's credential
// store: the file form (`preferences_file_text`) leaves the key out, while the reader accepts it
// absent, null or present (files written by older versions), and every record returned to the page
// (`to_json`) carries it.
#include "records/codec.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::records {

// How an "aws" connection finds its credentials: the SDK's default chain ("Environment") or a named
// profile of the shared AWS files ({"Profile": name}).
struct AwsCredentialType {
  struct Environment {
    bool operator==(const Environment&) const = default;
  };
  struct Profile {
    std::string name;
    bool operator==(const Profile&) const = default;
  };
  std::variant<Environment, Profile> value;

  static AwsCredentialType environment() { return {Environment{}}; }
  static AwsCredentialType profile(std::string name) { return {Profile{std::move(name)}}; }
  // The profile name, or nullptr for Environment.
  const std::string* profile_name() const {
    const auto* p = std::get_if<Profile>(&value);
    return p ? &p->name : nullptr;
  }
  bool operator==(const AwsCredentialType&) const = default;
};

// "localstack": a LocalStack endpoint; turns on path-style S3 addressing and lets the choice be
// stored in preferences.json.
enum class AwsCompatiblePreset { LocalStack };

// The connection choice: an object tagged by "target".
struct AwsConfig {
  // "target": "aws".
  struct Aws {
    AwsCredentialType credential_type;
    std::string region;
    bool operator==(const Aws&) const = default;
  };
  // "target": "aws_compatible".
  struct AwsCompatible {
    std::string endpoint_url;
    std::string region;
    std::string access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<AwsCompatiblePreset> preset;
    bool operator==(const AwsCompatible&) const = default;
  };
  std::variant<Aws, AwsCompatible> value;

  static AwsConfig environment(std::string region) {
    return {Aws{AwsCredentialType::environment(), std::move(region)}};
  }
  static AwsConfig profile(std::string profile_name, std::string region) {
    return {Aws{AwsCredentialType::profile(std::move(profile_name)), std::move(region)}};
  }

  const std::string& region() const;
  // The same choice in another region.
  AwsConfig with_region(std::string region) const;
  // Whether preferences.json keeps this choice: an "aws" choice, or an "aws_compatible" one with a
  // preset.
  bool is_storable() const;

  const Aws* aws() const { return std::get_if<Aws>(&value); }
  const AwsCompatible* aws_compatible() const { return std::get_if<AwsCompatible>(&value); }
  bool operator==(const AwsConfig&) const = default;
};

// Where the credentials of a connection come from.
struct AwsCredentialSource {
  struct DefaultChain {
    bool operator==(const DefaultChain&) const = default;
  };
  struct NamedProfile {
    std::string name;
    bool operator==(const NamedProfile&) const = default;
  };
  // A fixed key pair, registered without session token and expiry under `kStaticProviderName`.
  struct StaticKeys {
    std::string access_key_id;
    std::string secret_access_key;
    bool operator==(const StaticKeys&) const = default;
  };
  static constexpr std::string_view kStaticProviderName = "static-credentials";
  std::variant<DefaultChain, NamedProfile, StaticKeys> value;
  bool operator==(const AwsCredentialSource&) const = default;
};

// The resolved connection from which the SDK configuration and the clients are built; never
// serialised.
struct AwsConnectionSettings {
  std::string region{};
  std::optional<std::string> endpoint_url{};  // the endpoint override of every client
  AwsCredentialSource credential_source{};
  bool force_path_style = false;  // S3 path-style addressing

  // "aws" with Environment: the default chain; with a profile: that profile; "aws_compatible": its
  // endpoint and key pair (an absent secret gives an empty one), path style with the preset.
  static AwsConnectionSettings from_config(const AwsConfig& config);
  bool operator==(const AwsConnectionSettings&) const = default;
};

// The credential preferences: the saved connection choice and the profile used last. Written to
// preferences.json by `preferences_file_text`, returned to the page by `to_json`.
struct CredentialPreferences {
  std::optional<AwsConfig> saved_config{};
  std::optional<std::string> last_used_profile{};
  bool operator==(const CredentialPreferences&) const = default;
};

// The answer of "set_aws_credentials" when the new choice is in use but holds for this run only:
// preferences.json keeps no compatible endpoint without a preset ("custom endpoints are not
// remembered"), or the Secret Service did not store the secret of one it keeps ("the system keyring
// did not store its secret (the Secret Service did not answer within 3 s)", its failure shown as
// outside text). `reason` is a phrase for the page to show, never the secret. `saved_connection_stays`
// is true when preferences.json still names the connection saved before, which the next start uses
// (a save whose secret was not stored leaves the file as it was). A choice saved as the saving rule
// says is answered with null.
struct SessionOnlyConnection {
  std::string reason;
  bool saved_connection_stays = false;
  // What the release before the change left hidden, as "release_held_messages" says it; left out
  // when every held message was given back.
  std::optional<std::string> held_messages_stay_hidden{};
  bool operator==(const SessionOnlyConnection&) const = default;
};

// The answer of "set_aws_credentials" when the choice was saved but the release before the change
// left held messages hidden: how many, until when and why, as "release_held_messages" says it.
struct HeldMessagesStayHidden {
  std::string held_messages_stay_hidden;
  bool operator==(const HeldMessagesStayHidden&) const = default;
};

// The answer of "purge_local_data" when the local data is deleted but the system keyring kept the
// connection's secret: `reason` is the Secret Service's failure, shown as outside text ("the system
// keyring is locked", a refusal's text). Unless `stays`, its deletion is owed: each later start
// makes it until the keyring no longer holds the secret. `stays` when the purge could not tell which
// of the keyring's items were the data folder's (keyring-items.json could not be read, an older
// version's item or one the record does not name): no later start deletes them. A purge that leaves
// nothing behind is answered with null.
struct SecretLeftInKeyring {
  std::string reason;
  bool stays = false;
  bool operator==(const SecretLeftInKeyring&) const = default;
};

// The older shapes preferences.json may hold.
struct LegacyAwsCredentialType {
  struct Environment {
    bool operator==(const Environment&) const = default;
  };
  struct Profile {
    std::string name;
    bool operator==(const Profile&) const = default;
  };
  struct Manual {
    std::string access_key_id;
    std::optional<std::string> secret_access_key;
    bool operator==(const Manual&) const = default;
  };
  std::variant<Environment, Profile, Manual> value;
  bool operator==(const LegacyAwsCredentialType&) const = default;
};

struct LegacyAwsConfig {
  struct Aws {
    LegacyAwsCredentialType credential_type;
    std::string region;
    bool operator==(const Aws&) const = default;
  };
  std::variant<Aws, AwsConfig::AwsCompatible> value;
  bool operator==(const LegacyAwsConfig&) const = default;
};

struct LegacyCurrentCredentialPreferences {
  std::optional<LegacyAwsConfig> saved_config{};
  std::optional<std::string> last_used_profile{};
  bool operator==(const LegacyCurrentCredentialPreferences&) const = default;
};

struct LegacyCredentialPreferences {
  LegacyAwsCredentialType preferred_credential_type{};
  std::string preferred_region{};
  std::optional<std::string> last_used_profile{};
  bool operator==(const LegacyCredentialPreferences&) const = default;
};

// What preferences.json is read as: the first of the three shapes that fits.
using StoredCredentialPreferences =
    std::variant<CredentialPreferences, LegacyCurrentCredentialPreferences, LegacyCredentialPreferences>;

// Reads the whole text of preferences.json. Fails with the JSON reader's text (line and column) when
// the text is not one JSON value followed by whitespace, and with "data did not match any variant of
// untagged enum StoredCredentialPreferences" when no shape fits.
std::expected<StoredCredentialPreferences, std::string> read_preferences_file(std::string_view text);

// The current record of what was read: older credential types become the matching "aws" choice (a
// manual key pair gives no saved choice), and an "aws_compatible" choice without a preset is dropped.
CredentialPreferences to_current_preferences(StoredCredentialPreferences stored);

// The exact text of preferences.json for `preferences` (pretty, two-space indentation, no final line
// feed, no secret access key). The start-up rewrites the file when its text differs from this.
std::string preferences_file_text(const CredentialPreferences& preferences);

}  // namespace ombrel::records

namespace ombrel::records::codec {

// The credential type: "Environment" or {"Profile": name}; read also from {"Environment": null}.
template <>
struct Codec<AwsCredentialType> {
  static constexpr std::array<std::string_view, 2> names{"Environment", "Profile"};
  template <class N>
  static Result<AwsCredentialType> read(const N& node) {
    auto access = OMBREL_TRY(read_variant(node, names));
    if (access.index == 0) {
      OMBREL_TRY_VOID(read_unit_content(access));
      return AwsCredentialType::environment();
    }
    return AwsCredentialType::profile(OMBREL_TRY(read_newtype_content<std::string>(access)));
  }
  static void write(Writer& writer, const AwsCredentialType& type) {
    if (const std::string* name = type.profile_name()) {
      writer.begin_object();
      writer.key("Profile");
      writer.string(*name);
      writer.end_object();
    } else {
      writer.string("Environment");
    }
  }
};

template <>
struct EnumTraits<AwsCompatiblePreset> {
  static constexpr std::array<std::string_view, 1> spellings{"localstack"};
};

template <>
struct RecordTraits<AwsConfig::Aws> {
  using R = AwsConfig::Aws;
  static constexpr std::string_view expecting = "struct variant AwsConfig::Aws";
  static constexpr auto fields = std::tuple{field("credential_type", &R::credential_type), field("region", &R::region)};
};

template <>
struct RecordTraits<AwsConfig::AwsCompatible> {
  using R = AwsConfig::AwsCompatible;
  static constexpr std::string_view expecting = "struct variant AwsConfig::AwsCompatible";
  static constexpr auto fields = std::tuple{
      field("endpoint_url", &R::endpoint_url),
      field("region", &R::region),
      field("access_key_id", &R::access_key_id),
      field("secret_access_key", &R::secret_access_key).omitted_in_file(),
      field("preset", &R::preset),
  };
};

inline constexpr std::array<std::string_view, 2> kAwsConfigTargets{"aws", "aws_compatible"};

// Writes {"target": ..., the variant's fields}; the pretty (file) form leaves the secret out.
template <class Config>
void write_tagged_config(Writer& writer, const Config& config) {
  writer.begin_object();
  writer.key("target");
  writer.string(kAwsConfigTargets[config.value.index()]);
  std::visit([&](const auto& variant) { write_fields(writer, variant); }, config.value);
  writer.end_object();
}

template <>
struct Codec<AwsConfig> {
  template <class N>
  static Result<AwsConfig> read(const N& node) {
    return read_internally_tagged<AwsConfig>(
        node, "target", "internally tagged enum AwsConfig", kAwsConfigTargets,
        [](std::size_t index, const auto& body) -> Result<AwsConfig> {
          if (index == 0) {
            return AwsConfig{OMBREL_TRY(body.template read_struct<AwsConfig::Aws>())};
          }
          return AwsConfig{OMBREL_TRY(body.template read_struct<AwsConfig::AwsCompatible>())};
        });
  }
  static void write(Writer& writer, const AwsConfig& config) { write_tagged_config(writer, config); }
};

template <>
struct RecordTraits<CredentialPreferences> {
  using R = CredentialPreferences;
  static constexpr std::string_view expecting = "struct CredentialPreferences";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{field("saved_config", &R::saved_config), field("last_used_profile", &R::last_used_profile)};
};

template <>
struct RecordTraits<SessionOnlyConnection> {
  using R = SessionOnlyConnection;
  static constexpr std::string_view expecting = "struct SessionOnlyConnection";
  static constexpr auto fields =
      std::tuple{field("reason", &R::reason), field("saved_connection_stays", &R::saved_connection_stays),
                 field("held_messages_stay_hidden", &R::held_messages_stay_hidden).omitted_when_none()};
};

template <>
struct RecordTraits<HeldMessagesStayHidden> {
  using R = HeldMessagesStayHidden;
  static constexpr std::string_view expecting = "struct HeldMessagesStayHidden";
  static constexpr auto fields = std::tuple{field("held_messages_stay_hidden", &R::held_messages_stay_hidden)};
};

template <>
struct RecordTraits<SecretLeftInKeyring> {
  using R = SecretLeftInKeyring;
  static constexpr std::string_view expecting = "struct SecretLeftInKeyring";
  static constexpr auto fields = std::tuple{field("reason", &R::reason), field("stays", &R::stays)};
};

}  // namespace ombrel::records::codec
