// Runs under with_keyring.sh (a private D-Bus session and keyring), except the cases named
// *NoSecretService*, which CTest runs without any Secret Service, and *SilentSecretService*, which
// it runs on a private bus whose Secret Service never answers.
#include "app_state/preferences.hpp"
#include "app_state/secret_store.hpp"

#include "empty_keyring.hpp"
#include "testing/paths.hpp"
#include "testing/silent_secret_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

using ombrel::testing::read_file;

namespace fs = std::filesystem;
namespace app_state = ombrel::app_state;
namespace records = ombrel::records;
using ombrel::testing::TempDir;

namespace {

// Each case leaves the keyring as it found it.
class Preferences : public ombrel::testing::EmptyKeyring {};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kProfileFile = R"({
  "saved_config": {
    "target": "aws",
    "credential_type": {
      "Profile": "dev"
    },
    "region": "eu-west-1"
  },
  "last_used_profile": "dev"
})";

const std::string kEmptyFile = R"({
  "saved_config": null,
  "last_used_profile": null
})";

records::AwsConfig localstack(std::optional<std::string> secret, std::string endpoint = "http://127.0.0.1:4566") {
  records::AwsConfig::AwsCompatible c{std::move(endpoint), "us-east-1", "test", std::move(secret),
                                      records::AwsCompatiblePreset::LocalStack};
  return records::AwsConfig{c};
}

const app_state::StoredSecretKey kLocalStackKey{"http://127.0.0.1:4566", "us-east-1", "test"};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

}  // namespace

TEST_F(Preferences, MissingFileGivesTheEmptyRecordAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(app_state::load_credential_preferences(dir / "preferences.json"), records::CredentialPreferences{});
  EXPECT_FALSE(fs::exists(dir / "preferences.json"));
}

TEST_F(Preferences, FilesThatFitNoShapeAreLeftAlone) {
  for (const std::string& text : {std::string(""), std::string("null"), std::string("{} trailing"),
                                  std::string(R"({"saved_config": null, "last_used_profile": null, "extra": 1})"),
                                  std::string("not json")}) {
    TempDir dir;
    write(dir / "preferences.json", text);
    EXPECT_EQ(app_state::load_credential_preferences(dir / "preferences.json"), records::CredentialPreferences{});
    EXPECT_EQ(read_file(dir / "preferences.json"), text) << "left untouched";
  }
}

TEST_F(Preferences, OlderShapesAndOtherFormattingAreRewrittenInTheCurrentForm) {
  struct Case {
    std::string file;
    std::optional<records::AwsConfig> saved;
    std::optional<std::string> last_used;
    std::string rewritten;
  };
  const std::vector<Case> cases{
      // The current form, compact on one line.
      {R"({"saved_config":{"target":"aws","credential_type":{"Profile":"dev"},"region":"eu-west-1"},"last_used_profile":"dev"})",
       records::AwsConfig::profile("dev", "eu-west-1"), "dev", kProfileFile},
      // The oldest shape with a profile.
      {R"({"preferred_credential_type":{"Profile":"dev"},"preferred_region":"eu-west-1","last_used_profile":"dev"})",
       records::AwsConfig::profile("dev", "eu-west-1"), "dev", kProfileFile},
      // The oldest shape with a typed key pair: no saved choice, the last used profile survives.
      {R"({"preferred_credential_type":{"Manual":{"access_key_id":"AK","secret_access_key":"SK"}},"preferred_region":"us-east-1","last_used_profile":"ops"})",
       std::nullopt, "ops", "{\n  \"saved_config\": null,\n  \"last_used_profile\": \"ops\"\n}"},
      // The two-key shape with a typed key pair.
      {R"({"saved_config":{"target":"aws","credential_type":{"Manual":{"access_key_id":"AK","secret_access_key":"SK"}},"region":"us-east-1"},"last_used_profile":null})",
       std::nullopt, std::nullopt, kEmptyFile},
      // An SQS-compatible choice without the preset is not kept.
      {R"({"saved_config":{"target":"aws_compatible","endpoint_url":"http://h:1","region":"r","access_key_id":"AK","secret_access_key":"SK"},"last_used_profile":null})",
       std::nullopt, std::nullopt, kEmptyFile},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir / "preferences.json", c.file);
    auto loaded = app_state::load_credential_preferences(dir / "preferences.json");
    EXPECT_EQ(loaded.saved_config, c.saved) << c.file;
    EXPECT_EQ(loaded.last_used_profile, c.last_used) << c.file;
    EXPECT_EQ(read_file(dir / "preferences.json"), c.rewritten) << c.file;
    EXPECT_EQ(read_file(dir / "preferences.json").find("SK"), std::string::npos) << "no key material left";
  }
}

// Start-up reads the file; what the path names must not hang it or fill the memory.
TEST_F(Preferences, AFifoADeviceOrAnOversizedFileIsUnreadableAndLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"/dev/zero through a symbolic link", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"oversized", [](const fs::path& path) { write(path, kProfileFile + std::string(5 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "preferences.json";
    c.make(path);
    EXPECT_EQ(app_state::load_credential_preferences(path), records::CredentialPreferences{});
    EXPECT_EQ(fs::symlink_status(path).type(), c.name == "FIFO" ? fs::file_type::fifo
                                               : c.name == "oversized" ? fs::file_type::regular
                                                                       : fs::file_type::symlink);
  }
}

TEST_F(Preferences, AFileWithLooserBitsIsMadePrivateWhenRead) {
  TempDir dir;
  auto path = dir / "preferences.json";
  write(path, kProfileFile);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(app_state::load_credential_preferences(path).last_used_profile, "dev");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Preferences, SavedFileIsReadBackWithoutRewriteAndIsPrivate) {
  TempDir dir;
  auto path = dir / "nested" / "folder" / "preferences.json";
  records::CredentialPreferences prefs{records::AwsConfig::profile("dev", "eu-west-1"), "dev"};
  ASSERT_TRUE(app_state::save_credential_preferences(path, prefs));
  EXPECT_EQ(read_file(path), kProfileFile);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto before = fs::last_write_time(path);
  EXPECT_EQ(app_state::load_credential_preferences(path), prefs);
  EXPECT_EQ(fs::last_write_time(path), before);

  ASSERT_TRUE(app_state::save_credential_preferences(path, {}));
  EXPECT_EQ(read_file(path), kEmptyFile);
}

TEST_F(Preferences, SecretOfASavedLocalStackChoiceLivesInTheSecretService) {
  TempDir dir;
  auto path = dir / "preferences.json";
  records::CredentialPreferences prefs{localstack("s3cr3t-value"), std::nullopt};
  auto saved = app_state::save_credential_preferences(path, prefs);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->secret_not_stored, std::nullopt) << "saved as the rule says";
  EXPECT_EQ(read_file(path).find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(read_file(path).find("secret_access_key"), std::string::npos);
  // Loading finds the secret in the store again.
  EXPECT_EQ(app_state::load_credential_preferences(path), prefs);
  // Purging (the empty record) deletes it.
  ASSERT_TRUE(app_state::save_credential_preferences(path, {}));
  EXPECT_FALSE(app_state::lookup_connection_secret({"http://127.0.0.1:4566", "us-east-1", "test"}).value());
}

TEST_F(Preferences, ASecretInTheClearIsMovedIntoTheSecretServiceBeforeTheRewrite) {
  TempDir dir;
  auto path = dir / "preferences.json";
  write(
      path,
      R"({"saved_config":{"target":"aws_compatible","endpoint_url":"http://127.0.0.1:4566","region":"us-east-1","access_key_id":"test","secret_access_key":"old-clear","preset":"localstack"},"last_used_profile":null})");
  auto loaded = app_state::load_credential_preferences(path);
  EXPECT_EQ(loaded.saved_config, localstack("old-clear"));
  EXPECT_EQ(read_file(path).find("old-clear"), std::string::npos) << "rewritten without the secret";
  EXPECT_EQ(app_state::lookup_connection_secret({"http://127.0.0.1:4566", "us-east-1", "test"}).value(),
            std::optional<std::string>("old-clear"));
}

TEST_F(Preferences, NoSecretServiceKeepsTheClearFileAndWritesTheSecretNowhere) {
  TempDir dir;
  auto path = dir / "preferences.json";
  const std::string clear =
      R"({"saved_config":{"target":"aws_compatible","endpoint_url":"http://127.0.0.1:4566","region":"us-east-1","access_key_id":"test","secret_access_key":"old-clear","preset":"localstack"},"last_used_profile":null})";
  write(path, clear);
  EXPECT_EQ(app_state::load_credential_preferences(path).saved_config, localstack("old-clear"));
  EXPECT_EQ(read_file(path), clear) << "the secret is not dropped while it cannot be moved";

  auto other = dir / "saved.json";
  ASSERT_TRUE(app_state::save_credential_preferences(other, {localstack("new-secret"), std::nullopt}));
  EXPECT_EQ(read_file(other).find("new-secret"), std::string::npos);
}

// A link at the path may name any file of the user's: it is neither read, narrowed nor rewritten.
TEST_F(Preferences, ASymbolicLinkIsUnreadableAndWhatItNamesIsLeftAsItWas) {
  TempDir dir;
  auto target = dir / "elsewhere.json";
  // The compact form: a file followed through the link would be rewritten pretty-printed.
  const std::string compact =
      R"({"saved_config":{"target":"aws","credential_type":{"Profile":"dev"},"region":"eu-west-1"},"last_used_profile":"dev"})";
  write(target, compact);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  auto path = dir / "preferences.json";
  fs::create_symlink(target, path);

  EXPECT_EQ(app_state::load_credential_preferences(path), records::CredentialPreferences{});
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::symlink);
  EXPECT_EQ(read_file(target), compact);
  EXPECT_EQ(mode_of(target), 0644u);

  // A save replaces the link itself, never the file it names.
  ASSERT_TRUE(app_state::save_credential_preferences(path, {records::AwsConfig::profile("dev", "eu-west-1"), "dev"}));
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(path), kProfileFile);
  EXPECT_EQ(read_file(target), compact);
  EXPECT_EQ(mode_of(target), 0644u);
}

// A save that cannot write the file changes no secret: the file's choice keeps its secret.
TEST_F(Preferences, AFailedWriteLeavesTheSavedSecretInTheSecretService) {
  const records::AwsConfig other = localstack("other-secret", "http://127.0.0.1:4599");
  struct Case {
    std::string name;
    records::CredentialPreferences next;
    records::CredentialPreferences former = {};  // the record in memory
  };
  const Case cases[] = {
      {"another SQS-compatible connection", {other, std::nullopt}},
      {"a profile", {records::AwsConfig::profile("dev", "eu-west-1"), "dev"}},
      {"the empty record of the purge", {}},
      // The start could not read the secret (a locked keyring): the record in memory has none, yet
      // the keyring holds it.
      {"the same connection, its secret unread at the start",
       {localstack("saved-secret"), std::nullopt},
       {localstack(std::nullopt), std::nullopt}},
      {"the same connection with another secret, its secret unread at the start",
       {localstack("another-secret"), std::nullopt},
       {localstack(std::nullopt), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app_state::clear_connection_secrets());
    TempDir dir;
    auto path = dir / "preferences.json";
    const records::CredentialPreferences saved{localstack("saved-secret"), std::nullopt};
    ASSERT_TRUE(app_state::save_credential_preferences(path, saved));
    // A folder in the file's place: replacing it fails, for root as well.
    fs::rename(path, dir / "aside.json");
    fs::create_directory(path);

    auto result = app_state::save_credential_preferences(path, c.next, c.former);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display_text().starts_with("Internal error: Failed to write preferences file: "))
        << result.error().display_text();
    EXPECT_EQ(app_state::lookup_connection_secret(kLocalStackKey).value(), std::optional<std::string>("saved-secret"));
    EXPECT_EQ(app_state::lookup_connection_secret({"http://127.0.0.1:4599", "us-east-1", "test"}).value(),
              std::nullopt);

    fs::remove(path);
    fs::rename(dir / "aside.json", path);
    EXPECT_EQ(app_state::load_credential_preferences(path), saved);
    ASSERT_TRUE(app_state::clear_connection_secrets());
  }
}

// Saving one SQS-compatible connection after another keeps the new secret and deletes the old one.
TEST_F(Preferences, SavingAnotherConnectionKeepsOnlyItsSecret) {
  TempDir dir;
  auto path = dir / "preferences.json";
  ASSERT_TRUE(app_state::save_credential_preferences(path, {localstack("first-secret"), std::nullopt}));
  const records::CredentialPreferences next{localstack("second-secret", "http://127.0.0.1:4599"), std::nullopt};
  ASSERT_TRUE(app_state::save_credential_preferences(path, next));
  EXPECT_EQ(app_state::lookup_connection_secret(kLocalStackKey).value(), std::nullopt);
  EXPECT_EQ(app_state::load_credential_preferences(path), next);
  // The same connection saved again with another secret replaces it.
  const records::CredentialPreferences again{localstack("third-secret", "http://127.0.0.1:4599"), std::nullopt};
  ASSERT_TRUE(app_state::save_credential_preferences(path, again));
  EXPECT_EQ(app_state::load_credential_preferences(path), again);
  ASSERT_TRUE(app_state::save_credential_preferences(path, {}));
}

// Two data folders on one keyring (two installs, or another XDG_DATA_HOME): neither's saves delete
// the other's secret.
TEST_F(Preferences, ADataFoldersSavesLeaveAnotherFoldersSecret) {
  TempDir one;
  TempDir two;
  const records::CredentialPreferences first{localstack("first-secret"), std::nullopt};
  ASSERT_TRUE(app_state::save_credential_preferences(one / "preferences.json", first));
  const records::CredentialPreferences second{localstack("second-secret", "http://127.0.0.1:4599"), std::nullopt};
  ASSERT_TRUE(app_state::save_credential_preferences(two / "preferences.json", second));
  EXPECT_EQ(app_state::load_credential_preferences(one / "preferences.json"), first);
  ASSERT_TRUE(app_state::save_credential_preferences(two / "preferences.json",
                                                     {records::AwsConfig::profile("dev", "eu-west-1"), "dev"}));
  ASSERT_TRUE(app_state::save_credential_preferences(two / "preferences.json", {}));
  EXPECT_EQ(app_state::load_credential_preferences(one / "preferences.json"), first);
  ASSERT_TRUE(app_state::save_credential_preferences(one / "preferences.json", {}));
  EXPECT_FALSE(app_state::lookup_connection_secret(kLocalStackKey).value());
}

// When the secret cannot be stored, the file must not name a choice whose secret is nowhere: the
// former file stays as it was (or none, when there was none) and the save still succeeds, saying why
// the secret was not stored (`reason`, when the test knows the words).
// `reasons`: the failures the save may give (any, when empty).
void expect_former_file_kept(const std::vector<std::string>& reasons = {}) {
  struct Case {
    std::string name;
    std::optional<std::string> former;
  };
  const Case cases[] = {
      {"a former file", kProfileFile},
      {"a compact former file", std::string(R"({"saved_config":null,"last_used_profile":"ops"})")},
      {"no former file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "preferences.json";
    if (c.former) write(path, *c.former);
    auto saved = app_state::save_credential_preferences(path, {localstack("new-secret"), std::nullopt});
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->secret_not_stored);
    if (!reasons.empty()) {
      EXPECT_NE(std::find(reasons.begin(), reasons.end(), saved->secret_not_stored->reason), reasons.end())
          << saved->secret_not_stored->reason;
    }
    if (c.former) {
      EXPECT_EQ(read_file(path), *c.former);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
  }
}

TEST_F(Preferences, NoSecretServiceKeepsTheFormerFileWhenTheSecretCannotBeStored) { expect_former_file_kept(); }

// A Secret Service that never answers: every call gives up within its limit, and the choice goes on
// without the secret (loading) or for this run only (saving).
TEST_F(Preferences, SilentSecretServiceNeitherHoldsUpLoadingNorKeepsAFileWithoutItsSecret) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_BUS"), nullptr) << "run through with_keyring.sh --no-keyring";
  ombrel::testing::SilentSecretService silent;
  ASSERT_EQ(silent.failure(), "");

  TempDir dir;
  auto path = dir / "preferences.json";
  // The file as the program writes it: loading has nothing to rewrite.
  write(path, records::preferences_file_text({localstack(std::nullopt), std::nullopt}));
  const std::string before = read_file(path);
  EXPECT_EQ(app_state::load_credential_preferences(path).saved_config, localstack(std::nullopt));
  EXPECT_EQ(read_file(path), before);

  // The load's call was given up on: a new call is refused at once rather than waited for, until
  // the service is seen to answer.
  expect_former_file_kept({"an earlier call to the Secret Service has not returned",
                           "the Secret Service has not answered since an earlier call to it was given up on"});
}
