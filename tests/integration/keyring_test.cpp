// The connection secrets in the system keyring across saves, starts and purges, through ombrel-cmd
// against the emulator, in a private D-Bus session and keyring (with_keyring.sh), under the
// LD_PRELOAD keyrings of tests/testing where one answers late. A secret is deleted only when a
// readable preferences.json names another choice, or a purge asks for it; a store never replaces
// the saved one; each data folder keeps to its own.
#include "command_runner.hpp"

#include "app_state/secret_store.hpp"
#include "testing/emulator.hpp"
#include "testing/keyring_daemon.hpp"
#include "testing/paths.hpp"
#include "testing/silent_secret_service.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using nlohmann::json;
using ombrel::testing::CommandRunner;
using ombrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class KeyringOnEmulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<ombrel::testing::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }
  void SetUp() override { ombrel::testing::isolate_from_the_machine(dir_.path(), true); }
  void TearDown() override { ASSERT_TRUE(ombrel::app_state::clear_connection_secrets()); }

  // "set_aws_credentials" for the emulator connection with this access key and secret, kept by the
  // "localstack" preset.
  static json connection(const std::string& key, const std::string& secret) {
    return json{{"awsConfig",
                 {{"target", "aws_compatible"},
                  {"endpoint_url", emulator_->url()},
                  {"region", "us-east-1"},
                  {"access_key_id", key},
                  {"secret_access_key", secret},
                  {"preset", "localstack"}}}};
  }
  static ombrel::app_state::StoredSecretKey secret_of(const std::string& key) {
    return {emulator_->url(), "us-east-1", key};
  }

  static void save(const fs::path& dir, const std::string& key, const std::string& secret) {
    CommandRunner runner(dir);
    ASSERT_EQ(runner.call("set_aws_credentials", connection(key, secret)), (json{{"ok", nullptr}}));
    ASSERT_EQ(runner.finish(), 0);
  }
  // The secret a start of `dir` runs the saved connection with.
  static json started_secret(const fs::path& dir) {
    CommandRunner runner(dir);
    const json current = runner.call("get_current_aws_config")["ok"];
    EXPECT_EQ(runner.finish(), 0);
    return current.is_null() ? json() : current.value("secret_access_key", json());
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  TempDir dir_;
};

std::unique_ptr<ombrel::testing::Emulator> KeyringOnEmulator::emulator_;

}  // namespace

// A start that finds no choice in preferences.json (it cannot read it, finds a record it does not
// know, finds none there, or a record naming no choice while the store records the saved one's
// item) leaves the file as it is and deletes no secret, whatever stands at its name: once the file
// is back, the saved connection runs with its secret.
TEST_F(KeyringOnEmulator, AStartThatFindsNoChoiceInThePreferencesFileDeletesNoSecret) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& path, const std::string& text)> spoil;
  };
  const Case cases[] = {
      {"cut in half", [](const fs::path& path, const std::string& text) { write(path, text.substr(0, text.size() / 2)); }},
      {"a key a newer version might write",
       [](const fs::path& path, const std::string& text) {
         json newer = json::parse(text);
         newer["future_setting"] = true;
         write(path, newer.dump(2));
       }},
      {"a link to a dotfile",
       [](const fs::path& path, const std::string& text) {
         write(path.parent_path() / ".preferences-elsewhere.json", text);
         fs::create_symlink(".preferences-elsewhere.json", path);
       }},
      {"invalid UTF-8",
       [](const fs::path& path, const std::string& text) {
         std::string spoilt = text;
         spoilt.insert(spoilt.find("localstack"), "\xff");
         write(path, spoilt);
       }},
      {"a folder in its place", [](const fs::path& path, const std::string&) { fs::create_directory(path); }},
      // A link stands there whatever it points at: a disk not mounted yet, or itself.
      {"a link to nothing",
       [](const fs::path& path, const std::string&) {
         fs::create_symlink("/nonexistent/dotfiles/preferences.json", path);
       }},
      {"a link to itself", [](const fs::path& path, const std::string&) { fs::create_symlink("preferences.json", path); }},
      // Moved aside, or never there as far as the start can tell.
      {"nothing at its name", [](const fs::path&, const std::string&) {}},
      {"an empty record", [](const fs::path& path, const std::string&) { write(path, "{}"); }},
      {"a record naming no choice",
       [](const fs::path& path, const std::string& text) {
         json none = json::parse(text);
         none["saved_config"] = nullptr;
         write(path, none.dump(2));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(save(dir.path(), "saved-key", "saved-secret"));
    const auto path = dir / "preferences.json";
    const std::string text = ombrel::testing::read_file(path);
    fs::remove(path);
    c.spoil(path, text);
    {
      CommandRunner runner(dir.path());
      EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", nullptr}})) << "no record, no choice";
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("saved-key")).value(), "saved-secret");
    fs::remove_all(path);
    write(path, text);
    EXPECT_EQ(started_secret(dir.path()), "saved-secret");
  }
}

// Two data folders on one keyring (two installs, or another XDG_DATA_HOME): the saves, starts and
// purges of one never delete the other's secret.
TEST_F(KeyringOnEmulator, TwoDataFoldersKeepEachOthersSecrets) {
  TempDir other;
  ombrel::testing::isolate_from_the_machine(other.path(), true);
  ASSERT_NO_FATAL_FAILURE(save(dir_.path(), "first-key", "first-secret"));
  ASSERT_NO_FATAL_FAILURE(save(other.path(), "second-key", "second-secret"));
  EXPECT_EQ(started_secret(other.path()), "second-secret");
  EXPECT_EQ(started_secret(dir_.path()), "first-secret");
  {
    CommandRunner runner(other.path());
    EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(started_secret(other.path()), json());
  EXPECT_EQ(started_secret(dir_.path()), "first-secret");
  EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("second-key")).value(), std::nullopt);
}

// One data folder reached by other spellings of its path (a linked parent, as /home -> /var/home,
// or a trailing slash): its items are named by one of them, so that every spelling finds its
// secret and a save through any of them deletes the folder's earlier item. An item of the recorded
// save stored under another spelling (as an earlier build named them) is still the saved one.
TEST_F(KeyringOnEmulator, ADataFolderReachedByAnotherSpellingOfItsPathKeepsItsSecret) {
  const fs::path real = dir_ / "real";
  const fs::path link = dir_ / "link";
  fs::create_directory(real);
  fs::create_symlink("real", link);
  ASSERT_NO_FATAL_FAILURE(save(real, "first-key", "first-secret"));
  EXPECT_EQ(started_secret(link), "first-secret");
  EXPECT_EQ(started_secret(real.string() + "/"), "first-secret");
  ASSERT_NO_FATAL_FAILURE(save(link, "second-key", "second-secret"));
  EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("first-key")).value(), std::nullopt)
      << "the earlier save's item is this folder's too";
  EXPECT_EQ(started_secret(real), "second-secret");

  const auto recorded = ombrel::database::testing::query_sql(
      real / "cache.db", "SELECT value FROM app_settings WHERE key = 'saved_connection_secret_item'");
  ASSERT_EQ(recorded.size(), 1u);
  const std::string save_name = json::parse(recorded[0][0]).at(0);
  ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  ASSERT_TRUE(ombrel::app_state::store_connection_secret(secret_of("second-key"), "second-secret",
                                                         {link.string() + "/", save_name}));
  EXPECT_EQ(started_secret(real), "second-secret");
  EXPECT_EQ(started_secret(link), "second-secret");
}

// A data folder moved or copied elsewhere (a new home, a backup restored beside the original): its
// saved connection runs with its secret from there, a new folder at the former path takes none of
// it, and the original keeps its own, even when it was away (renamed, or on a disk not mounted)
// while the copy first started.
TEST_F(KeyringOnEmulator, AMovedOrCopiedDataFolderKeepsItsSecretAndLeavesTheOriginalsSecret) {
  const fs::path first = dir_ / "first";
  const fs::path moved = dir_ / "moved";
  fs::create_directory(first);
  ASSERT_NO_FATAL_FAILURE(save(first, "moved-key", "moved-secret"));
  fs::rename(first, moved);
  EXPECT_EQ(started_secret(moved), "moved-secret");
  fs::create_directory(first);
  EXPECT_EQ(started_secret(first), json()) << "a new folder at the former path";
  EXPECT_EQ(started_secret(moved), "moved-secret");
  {
    CommandRunner runner(moved);
    EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(started_secret(moved), json());

  const fs::path original = dir_ / "original";
  const fs::path away = dir_ / "away";
  const fs::path copy = dir_ / "copy";
  fs::create_directory(original);
  ASSERT_NO_FATAL_FAILURE(save(original, "copied-key", "copied-secret"));
  fs::copy(original, copy, fs::copy_options::recursive);
  fs::rename(original, away);
  EXPECT_EQ(started_secret(copy), "copied-secret");
  fs::rename(away, original);
  EXPECT_EQ(started_secret(original), "copied-secret") << "the copy took nothing from the original";
  ASSERT_NO_FATAL_FAILURE(save(original, "other-key", "other-secret"));
  EXPECT_EQ(started_secret(copy), "copied-secret");
  EXPECT_EQ(started_secret(original), "other-secret");
}

namespace {

// An item as an older version stored it: the connection's attributes alone.
void store_older_item(const ombrel::app_state::StoredSecretKey& key, const std::string& secret) {
  static const SecretSchema older = {"com.droviksoftware.ombrel.Connection",
                                     SECRET_SCHEMA_NONE,
                                     {{"endpoint_url", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"region", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"access_key_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(&older, SECRET_COLLECTION_DEFAULT, "Ombrel connection secret",
                                                     secret.c_str(), nullptr, &error, "endpoint_url",
                                                     key.endpoint_url.c_str(), "region", key.region.c_str(),
                                                     "access_key_id", key.access_key_id.c_str(), nullptr);
  const std::string failure = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  ASSERT_TRUE(stored) << failure;
}

}  // namespace

// Two data folders that saved one connection under an older version share its one item: the first
// to start takes the secret into an item of its own and leaves the older one, whose secret the
// other folder's start then finds.
TEST_F(KeyringOnEmulator, TwoDataFoldersSharingAnOlderVersionsItemBothKeepTheSecret) {
  TempDir other;
  ombrel::testing::isolate_from_the_machine(other.path(), true);
  ASSERT_NO_FATAL_FAILURE(save(dir_.path(), "shared-key", "shared-secret"));
  fs::copy_file(dir_ / "preferences.json", other / "preferences.json");
  ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  ASSERT_NO_FATAL_FAILURE(store_older_item(secret_of("shared-key"), "shared-secret"));
  EXPECT_EQ(started_secret(dir_.path()), "shared-secret");
  EXPECT_EQ(started_secret(other.path()), "shared-secret");
  EXPECT_EQ(started_secret(dir_.path()), "shared-secret");
}

// The saved connection saved again with a new secret while the keyring stores it late (an unlock
// prompt answered past the time limit): the answer says that the saved connection stays, and so it
// does, with its former secret; the new secret, which no save wrote, is deleted by the next start.
TEST_F(KeyringOnEmulator, AResaveTheKeyringStoresLateLeavesTheFormerSecretSaved) {
  ASSERT_NO_FATAL_FAILURE(save(dir_.path(), "saved-key", "A-secret"));
  {
    CommandRunner runner(dir_.path(), ombrel::testing::preloading(OMBREL_LATE_SECRET_STORE_SHIM));
    EXPECT_EQ(runner.call("set_aws_credentials", connection("saved-key", "A-second-secret")),
              (json{{"ok",
                     {{"reason",
                       "the system keyring did not store its secret (the Secret Service did not answer within 3 s)"},
                      {"saved_connection_stays", true}}}}));
    EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["secret_access_key"], "A-second-secret")
        << "in use for this run";
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(started_secret(dir_.path()), "A-secret");
  EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("saved-key")).value(), "A-secret")
      << "the late item is gone";
}

// A keyring that makes the item only as it answers, past the time limit, after the save has given
// up on it (GDBus drops its wait, so the call has ended for the program): a purge while that store
// may still land answers that the keyring may still hold the secret and owes its deletion, and the
// next start deletes it.
TEST_F(KeyringOnEmulator, APurgeWhileAGivenUpStoreMayStillLandOwesItsDeletion) {
  auto late = ombrel::testing::preloading(OMBREL_LATE_SECRET_STORE_SHIM);
  late.environment.emplace_back("OMBREL_TEST_STORE_ON_ANSWER", "1");
  late.environment.emplace_back("OMBREL_TEST_LATE_STORE_SECONDS", "6");
  {
    CommandRunner runner(dir_.path(), late);
    EXPECT_EQ(runner.call("set_aws_credentials", connection("late-key", "late-secret")),
              (json{{"ok",
                     {{"reason",
                       "the system keyring did not store its secret (the Secret Service did not answer within 3 s)"},
                      {"saved_connection_stays", false}}}}));
    EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("late-key")).value(), std::nullopt)
        << "not stored yet";
    EXPECT_EQ(runner.call("purge_local_data"),
              (json{{"ok", {{"reason", "the system keyring may still store a secret it was asked to store"}}}}));
    std::optional<std::string> landed;
    for (int i = 0; i < 200 && !landed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      landed = ombrel::app_state::lookup_connection_secret(secret_of("late-key")).value();
    }
    EXPECT_EQ(landed, "late-secret") << "the keyring made the item after the purge";
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(ombrel::database::testing::query_sql(dir_ / "cache.db", "SELECT key FROM app_settings ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"connection_secrets_in_keyring"},
                                                   {"owed_deletion_of_connection_secrets"}}));
  EXPECT_EQ(started_secret(dir_.path()), json());
  EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("late-key")).value(), std::nullopt)
      << "the next start deleted it";
}

// The keyring daemon restarted while ombrel-cmd runs, the session it opened with the first one gone
// with it: a save stores its secret in the new daemon (and deletes the earlier one), and a purge
// after another restart deletes it.
TEST_F(KeyringOnEmulator, AKeyringRestartedWhileOmbrelRunsIsReachedAgain) {
  using ombrel::app_state::lookup_connection_secret;
  CommandRunner runner(dir_.path());
  ASSERT_EQ(runner.call("set_aws_credentials", connection("first-key", "first-secret")), (json{{"ok", nullptr}}));
  ASSERT_EQ(ombrel::testing::restart_keyring_daemon(), "");
  EXPECT_EQ(runner.call("set_aws_credentials", connection("second-key", "second-secret")), (json{{"ok", nullptr}}));
  ASSERT_EQ(ombrel::testing::restart_keyring_daemon(), "");
  EXPECT_EQ(lookup_connection_secret(secret_of("second-key")).value(), "second-secret");
  EXPECT_EQ(lookup_connection_secret(secret_of("first-key")).value(), std::nullopt) << "the second save deleted it";
  ASSERT_EQ(ombrel::testing::restart_keyring_daemon(), "");
  EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(lookup_connection_secret(secret_of("second-key")).value(), std::nullopt);
}

// The keyring daemon restarted within a call: between the search of a purge and its deletion of the
// item found, the purge deletes it all the same; after a store made its item, before it answered,
// the save is made and stores one item, not two.
TEST_F(KeyringOnEmulator, AKeyringRestartedWithinACallLetsTheCallBeMade) {
  ASSERT_NO_FATAL_FAILURE(save(dir_.path(), "purged-key", "purged-secret"));
  auto restarting = ombrel::testing::preloading(OMBREL_RESTARTING_KEYRING_SHIM);
  restarting.environment.emplace_back("OMBREL_TEST_RESTART_IN", "deletion");
  {
    CommandRunner runner(dir_.path(), restarting);
    EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("purged-key")).value(), std::nullopt);

  restarting.environment.back().second = "store";
  {
    CommandRunner runner(dir_.path(), restarting);
    EXPECT_EQ(runner.call("set_aws_credentials", connection("stored-key", "stored-secret")), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  // The folder's items of the connection, none recorded as the saved one: several are not certain.
  const auto found =
      ombrel::app_state::lookup_connection_secret(secret_of("stored-key"), fs::canonical(dir_.path()).string(), {});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->secret, "stored-secret");
  EXPECT_TRUE((*found)->certain) << "one item";
  EXPECT_EQ(started_secret(dir_.path()), "stored-secret");
}

namespace {

// On a private bus whose Secret Service never answers (ctest: KeyringCommands.SilentSecretService).
class KeyringSilent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("OMBREL_PRIVATE_KEYRING") == nullptr) emulator_ = std::make_unique<ombrel::testing::Emulator>();
  }
  static void TearDownTestSuite() { emulator_.reset(); }
  void SetUp() override {
    if (std::getenv("OMBREL_PRIVATE_KEYRING") != nullptr) {
      GTEST_SKIP() << "runs on a bus whose Secret Service never answers (ctest: KeyringCommands.SilentSecretService)";
    }
    ASSERT_NE(std::getenv("OMBREL_PRIVATE_BUS"), nullptr) << "run through with_keyring.sh --no-keyring";
    ombrel::testing::isolate_from_the_machine(dir_.path(), true);
  }
  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  TempDir dir_;
};

std::unique_ptr<ombrel::testing::Emulator> KeyringSilent::emulator_;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// A keyring that never answers: the start answers its first command without waiting for the keyring
// to be settled (that waits its limit after the answer), and a start that has waited the limit once
// for the saved connection's secret does not wait it a second time.
TEST_F(KeyringSilent, AStartAnswersBeforeItSettlesTheKeyringAndWaitsForItOnceAtMost) {
  struct Case {
    std::string name;
    std::optional<json> file;
    std::size_t given_up_before_the_answer;
    std::size_t given_up_in_all;
  };
  const json compatible = {{"saved_config",
                            {{"target", "aws_compatible"},
                             {"endpoint_url", "http://127.0.0.1:4566"},
                             {"region", "us-east-1"},
                             {"access_key_id", "saved-key"},
                             {"preset", "localstack"}}},
                           {"last_used_profile", nullptr}};
  const json profile = {
      {"saved_config", {{"target", "aws"}, {"credential_type", {{"Profile", "dev"}}}, {"region", "eu-west-1"}}},
      {"last_used_profile", "dev"}};
  const Case cases[] = {
      // Nothing proves a secret unwanted: the keyring is not asked.
      {"no preferences.json", std::nullopt, 0, 0},
      {"a profile saved", profile, 0, 1},
      {"an SQS-compatible connection saved (its secret is looked up first)", compatible, 1, 1},
  };
  ombrel::testing::SilentSecretService silent;
  ASSERT_EQ(silent.failure(), "");
  // A save or a purge sent at once waits for the settle, which waited the limit: the keyring is not
  // asked again in this run, and the end of input waits no second limit either.
  const json saved = {{"awsConfig",
                       {{"target", "aws_compatible"},
                        {"endpoint_url", emulator_->url()},
                        {"region", "us-east-1"},
                        {"access_key_id", "new-key"},
                        {"secret_access_key", "new-secret"},
                        {"preset", "localstack"}}}};
  const std::pair<std::string, json> changes[] = {{"set_aws_credentials", saved}, {"purge_local_data", json::object()}};
  for (const auto& c : cases) {
    for (const auto& change : changes) {
      SCOPED_TRACE(c.name + ", then " + change.first);
      TempDir dir;
      if (c.file) write(dir / "preferences.json", c.file->dump(2));
      const auto errors = dir / "stderr.txt";
      {
        CommandRunner runner(dir.path(), errors);
        EXPECT_TRUE(runner.call("get_current_aws_config").contains("ok"));
        EXPECT_EQ(count_of(ombrel::testing::read_file(errors), "did not answer within"), c.given_up_before_the_answer)
            << ombrel::testing::read_file(errors);
        EXPECT_TRUE(runner.call(change.first, change.second).contains("ok"));
        EXPECT_EQ(runner.finish(), 0);
      }
      EXPECT_EQ(count_of(ombrel::testing::read_file(errors), "did not answer within"),
                std::max<std::size_t>(c.given_up_in_all, 1))
          << ombrel::testing::read_file(errors);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write(dir / "preferences.json", c.file->dump(2));
    const auto errors = dir / "stderr.txt";
    {
      CommandRunner runner(dir.path(), errors);
      EXPECT_TRUE(runner.call("get_current_aws_config").contains("ok"));
      EXPECT_EQ(count_of(ombrel::testing::read_file(errors), "did not answer within"), c.given_up_before_the_answer)
          << ombrel::testing::read_file(errors);
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(count_of(ombrel::testing::read_file(errors), "did not answer within"), c.given_up_in_all)
        << ombrel::testing::read_file(errors);
  }
}
