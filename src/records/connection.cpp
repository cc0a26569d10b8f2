/*
 * Turns the text of preferences.json into the current credential preferences and back, and turns a
 * connection choice into client settings. The reader tries three shapes, newest first, and hands
 * the match to `to_current_preferences`, which folds it into one record and drops a choice the
 * file may not keep. The codec specialisations at the top describe only the older shapes; those of
 * the current one stand in the header. The functions share no mutable state and work on their
 * arguments alone.
 */
#include "records/connection.hpp"

namespace ombrel::records {

namespace codec {

template <>
struct RecordTraits<LegacyAwsCredentialType::Manual> {
  using R = LegacyAwsCredentialType::Manual;
  static constexpr std::string_view expecting = "struct variant LegacyAwsCredentialType::Manual";
  static constexpr auto fields =
      std::tuple{field("access_key_id", &R::access_key_id), field("secret_access_key", &R::secret_access_key)};
};

// "Environment", {"Profile": name} or {"Manual": {"access_key_id": ..., "secret_access_key": ...}}.
template <>
struct Codec<LegacyAwsCredentialType> {
  // The position of a name is the `access.index` switched on below: "Environment" is 0, "Profile"
  // 1 and "Manual" 2. Reordering the names without the cases would read one type as another.
  static constexpr std::array<std::string_view, 3> names{"Environment", "Profile", "Manual"};
  template <class N>
  static Result<LegacyAwsCredentialType> read(const N& node) {
    auto access = OMBREL_TRY(read_variant(node, names));
    switch (access.index) {
      case 0: {
        OMBREL_TRY_VOID(read_unit_content(access));
        return LegacyAwsCredentialType{LegacyAwsCredentialType::Environment{}};
      }
      case 1: {
        return LegacyAwsCredentialType{
            LegacyAwsCredentialType::Profile{OMBREL_TRY(read_newtype_content<std::string>(access))}};
      }
      // Index 2, "Manual". A name added to `names` without a case of its own would land here and
      // be read as a key pair.
      default: {
        // The bare string "Manual" names the variant but brings no content, so it has to be
        // refused before `*access.content` is dereferenced below.
        if (!access.content) {
          return std::unexpected(access.node.after("invalid type: unit variant, expected struct variant"));
        }
        return LegacyAwsCredentialType{OMBREL_TRY(read_record<LegacyAwsCredentialType::Manual>(*access.content))};
      }
    }
  }
};

// Differs from the current "aws" record only in the type of `credential_type`, which here also
// accepts "Manual".
template <>
struct RecordTraits<LegacyAwsConfig::Aws> {
  using R = LegacyAwsConfig::Aws;
  static constexpr std::string_view expecting = "struct variant LegacyAwsConfig::Aws";
  static constexpr auto fields = std::tuple{field("credential_type", &R::credential_type), field("region", &R::region)};
};

template <>
struct Codec<LegacyAwsConfig> {
  template <class N>
  static Result<LegacyAwsConfig> read(const N& node) {
    return read_internally_tagged<LegacyAwsConfig>(
        node, "target", "internally tagged enum LegacyAwsConfig", kAwsConfigTargets,
        [](std::size_t index, const auto& body) -> Result<LegacyAwsConfig> {
          // The index is the position of the tag in `kAwsConfigTargets`, so "aws" gives 0 and
          // "aws_compatible" gives 1.
          if (index == 0) {
            return LegacyAwsConfig{OMBREL_TRY(body.template read_struct<LegacyAwsConfig::Aws>())};
          }
          // The compatible choice has no older form: the current struct is read, and
          // `to_current_preferences` can move it over unchanged.
          return LegacyAwsConfig{OMBREL_TRY(body.template read_struct<AwsConfig::AwsCompatible>())};
        });
  }
};

template <>
struct RecordTraits<LegacyCurrentCredentialPreferences> {
  using R = LegacyCurrentCredentialPreferences;
  static constexpr std::string_view expecting = "struct LegacyCurrentCredentialPreferences";
  // Both fields are optional, so without this a file of the oldest shape, with keys such as
  // "preferred_region", could pass as an empty record here and never reach the reader for its own
  // shape.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{field("saved_config", &R::saved_config), field("last_used_profile", &R::last_used_profile)};
};

template <>
struct RecordTraits<LegacyCredentialPreferences> {
  using R = LegacyCredentialPreferences;
  static constexpr std::string_view expecting = "struct LegacyCredentialPreferences";
  // The oldest shape is flat: type and region stand side by side instead of inside a tagged
  // "saved_config".
  static constexpr auto fields = std::tuple{field("preferred_credential_type", &R::preferred_credential_type),
                                            field("preferred_region", &R::preferred_region),
                                            field("last_used_profile", &R::last_used_profile)};
};

}  // namespace codec

namespace {

// The "aws" choice of an older credential type; none for a manual key pair.
std::optional<AwsConfig> aws_choice(const LegacyAwsCredentialType& type, std::string region) {
  if (std::holds_alternative<LegacyAwsCredentialType::Environment>(type.value)) {
    return AwsConfig::environment(std::move(region));
  }
  if (const auto* profile = std::get_if<LegacyAwsCredentialType::Profile>(&type.value)) {
    return AwsConfig::profile(profile->name, std::move(region));
  }
  // The region goes with the key pair: a manual type with region "eu-west-1" leaves neither
  // behind.
  return std::nullopt;
}

}  // namespace

const std::string& AwsConfig::region() const {
  // The lambda needs its explicit reference return type; a deduced one would be a copy, and the
  // caller would get a reference to a dead temporary. The result refers into this config and lives
  // no longer than it does.
  return std::visit([](const auto& variant) -> const std::string& { return variant.region; }, value);
}

AwsConfig AwsConfig::with_region(std::string new_region) const {
  AwsConfig copy = *this;
  // Both alternatives have a `region`, so one generic lambda serves them. Everything else in the
  // copy stays as it was, including a secret access key.
  std::visit([&](auto& variant) { variant.region = std::move(new_region); }, copy.value);
  return copy;
}

bool AwsConfig::is_storable() const {
  const auto* compatible = aws_compatible();
  // A null pointer here means the "aws" alternative, which holds no secret and can always be
  // stored.
  return compatible == nullptr || compatible->preset.has_value();
}

AwsConnectionSettings AwsConnectionSettings::from_config(const AwsConfig& config) {
  if (const auto* aws = config.aws()) {
    // No endpoint override and no path style for "aws"; the credential source starts as the
    // default chain and is set explicitly below.
    AwsConnectionSettings settings{aws->region, std::nullopt, {}, false};
    if (const std::string* profile = aws->credential_type.profile_name()) {
      settings.credential_source.value = AwsCredentialSource::NamedProfile{*profile};
    } else {
      settings.credential_source.value = AwsCredentialSource::DefaultChain{};
    }
    return settings;
  }
  // The variant has two alternatives and "aws" has returned above, so the pointer is not null
  // here. A third alternative would need its own branch before this line.
  const auto& compatible = *config.aws_compatible();
  return AwsConnectionSettings{
      compatible.region,
      compatible.endpoint_url,
      {AwsCredentialSource::StaticKeys{compatible.access_key_id, compatible.secret_access_key.value_or("")}},
      compatible.preset == AwsCompatiblePreset::LocalStack,
  };
}

// The order of attempts matters, because a file with a "Profile" type fits both the current and
// the middle shape and must be taken as current. What is left for the middle one is a saved "aws"
// choice with "Manual", which the current codec does not know.
std::expected<StoredCredentialPreferences, std::string> read_preferences_file(std::string_view text) {
  const auto document = OMBREL_TRY(json::parse_text(text));
  // The value is buffered whole and each shape is tried on it in turn; why a shape failed is not
  // reported.
  const json::TextNode<json::Mode::Buffered> root(document.root, text);
  std::optional<StoredCredentialPreferences> stored;
  if (auto current = codec::Codec<CredentialPreferences>::read(root)) {
    stored = std::move(*current);
  } else if (auto middle = codec::Codec<LegacyCurrentCredentialPreferences>::read(root)) {
    stored = std::move(*middle);
  } else if (auto oldest = codec::Codec<LegacyCredentialPreferences>::read(root)) {
    stored = std::move(*oldest);
  } else {
    return std::unexpected("data did not match any variant of untagged enum StoredCredentialPreferences");
  }
  // Runs after the shapes, so a text that fits none of them and also has trailing content is
  // answered with the shape error.
  OMBREL_TRY_VOID(json::check_end(document));
  return std::move(*stored);
}

// Takes its argument by value and moves out of it. `last_used_profile` is carried over from each
// shape, even when the saved choice is lost.
CredentialPreferences to_current_preferences(StoredCredentialPreferences stored) {
  CredentialPreferences current = std::visit(
      [](auto&& shape) -> CredentialPreferences {
        using Shape = std::remove_cvref_t<decltype(shape)>;
        if constexpr (std::is_same_v<Shape, CredentialPreferences>) {
          return std::move(shape);
        } else if constexpr (std::is_same_v<Shape, LegacyCurrentCredentialPreferences>) {
          std::optional<AwsConfig> saved;
          if (shape.saved_config) {
            // A non-const pointer, so that the region can be moved out while the credential type
            // is only read.
            if (auto* aws = std::get_if<LegacyAwsConfig::Aws>(&shape.saved_config->value)) {
              saved = aws_choice(aws->credential_type, std::move(aws->region));
            } else {
              saved = AwsConfig{std::get<AwsConfig::AwsCompatible>(std::move(shape.saved_config->value))};
            }
          }
          return {std::move(saved), std::move(shape.last_used_profile)};
        } else {
          return {aws_choice(shape.preferred_credential_type, std::move(shape.preferred_region)),
                  std::move(shape.last_used_profile)};
        }
      },
      std::move(stored));
  // Applied after the visit so that it covers all shapes, the current one too. A compatible choice
  // without preset and with last profile "dev" becomes no saved choice and last profile "dev".
  if (current.saved_config && !current.saved_config->is_storable()) current.saved_config.reset();
  return current;
}

std::string preferences_file_text(const CredentialPreferences& preferences) {
  // The pretty layout does more than indent: it is the form that leaves out fields marked
  // `omitted_in_file`, so a compact layout here would put the secret access key into the file.
  return codec::to_text(preferences, json::Layout::Pretty);
}

}  // namespace ombrel::records
