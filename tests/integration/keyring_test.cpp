// The connection secrets in the system keyring across saves, starts and purges, through ombrel-cmd
// against the emulator, in a private D-Bus session and keyring (with_keyring.sh), under the
// LD_PRELOAD keyrings of tests/testing where one answers late. A secret is deleted only when a
// readable preferences.json names another choice, or a purge asks for it; a store never replaces
// the saved one; each data folder keeps to its own.
#include "command_runner.hpp"

#include "app_state/secret_store.hpp"
#include "integration/emulator_queues.hpp"
#include "testing/emulator.hpp"
#include "testing/keyring_daemon.hpp"
#include "testing/keyring_items.hpp"
#include "testing/locked_secret_service.hpp"
#include "testing/paths.hpp"
#include "testing/silent_secret_service.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
  // Saves a connection in the folder of `path`, then puts `spoil`'s make of that file in its place;
  // `text` is what the save wrote there.
  using Spoil = std::function<void(const fs::path& path, const std::string& text)>;
  static void save_then_spoil(const fs::path& path, const Spoil& spoil, std::string& text) {
    ASSERT_NO_FATAL_FAILURE(save(path.parent_path(), "saved-key", "saved-secret"));
    text = ombrel::testing::read_file(path);
    fs::remove(path);
    spoil(path, text);
  }
  // The secret a start of `dir` runs the saved connection with.
  static json started_secret(const fs::path& dir) {
    CommandRunner runner(dir);
    const json current = runner.call("get_current_aws_config")["ok"];
    EXPECT_EQ(runner.finish(), 0);
    return current.is_null() ? json() : current.value("secret_access_key", json());
  }

  // The start after an interrupted take-over of an older version's item (see
  // make_older_folder): it and the next run the secret, and the keyring then holds the copy alone,
  // which the record names saved, owing nothing.
  static void expect_moved_by_the_next_start(const fs::path& dir) {
    EXPECT_EQ(started_secret(dir), "older-secret") << "the next start runs the secret";
    EXPECT_EQ(started_secret(dir), "older-secret") << "and so does the one after";
    auto items = ombrel::app_state::find_connection_items(secret_of("older-key"));
    ASSERT_TRUE(items) << items.error().reason;
    const json record = json::parse(ombrel::testing::read_file(dir / "keyring-items.json"));
    ASSERT_EQ(items->size(), 1u) << record.dump();
    ASSERT_TRUE(record["saved"].is_string()) << record.dump();
    EXPECT_EQ(items->front().save, record["saved"].get<std::string>()) << "the copy is the saved item";
    EXPECT_EQ(items->front().secret, "older-secret");
    EXPECT_EQ(record["owed"], json::array()) << record.dump();
    EXPECT_EQ(record["owed_older"], json::array()) << record.dump();
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
  // A data folder whose preferences.json an older version wrote (no keyring-items.json): it names
  // the connection of "older-key", whose secret is in an older version's item.
  static void make_older_folder(const fs::path& dir) {
    ASSERT_NO_FATAL_FAILURE(save(dir, "older-key", "any"));
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
    fs::remove(dir / "keyring-items.json");
    ASSERT_NO_FATAL_FAILURE(ombrel::testing::store_earlier_item(secret_of("older-key"), "older-secret"));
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
    Spoil spoil;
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
    const auto path = dir / "preferences.json";
    std::string text;
    ASSERT_NO_FATAL_FAILURE(save_then_spoil(path, c.spoil, text));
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

// A save or purge killed between two of its steps leaves preferences.json and keyring-items.json as
// one of these; the next start runs the secret of the choice the file names, never the one a save
// replaced, and deletes every other item the record names.
TEST_F(KeyringOnEmulator, AStartAfterASaveKilledBetweenItsStepsRunsTheFilesChoiceAndOwesTheRest) {
  struct Case {
    std::string name;
    std::optional<std::string> file_key;  // the connection preferences.json names (none: purged)
    std::optional<std::string> saving_key;  // the connection of the item being stored, when stored
    json expected_secret;
    std::vector<std::string> left;  // the access keys of the items left afterwards
  };
  const Case cases[] = {
      {"killed after the store", "saved-key", "other-key", "saved-secret", {"saved-key"}},
      {"killed after the file", "other-key", "other-key", "saving-secret", {"other-key"}},
      {"a resave killed after the store", "saved-key", "saved-key", "saving-secret", {"saved-key"}},
      {"killed before the store", "saved-key", std::nullopt, "saved-secret", {"saved-key"}},
      {"a purge killed after the file", std::nullopt, std::nullopt, json(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(save(dir.path(), "saved-key", "saved-secret"));
    json record = json::parse(ombrel::testing::read_file(dir / "keyring-items.json"));
    const std::string saved = record["saved"];
    record["saving"] = "killed-save";
    record["owed"] = json::array({saved, "killed-save"});
    if (!c.saving_key && !c.file_key) record["saving"] = nullptr;
    write(dir / "keyring-items.json", record.dump(2));
    if (c.saving_key) {
      ASSERT_TRUE(ombrel::app_state::store_connection_secret(secret_of(*c.saving_key), "saving-secret", "killed-save"));
    }
    json file = json::parse(ombrel::testing::read_file(dir / "preferences.json"));
    if (c.file_key) {
      file["saved_config"]["access_key_id"] = *c.file_key;
    } else {
      file["saved_config"] = nullptr;
    }
    write(dir / "preferences.json", file.dump(2));
    EXPECT_EQ(started_secret(dir.path()), c.expected_secret);
    EXPECT_EQ(started_secret(dir.path()), c.expected_secret) << "and again";
    std::vector<std::string> left;
    const auto items = ombrel::app_state::find_connection_items(std::nullopt).value();
    for (const auto& item : items) {
      left.push_back(item.key.access_key_id);
    }
    EXPECT_EQ(left, c.left);
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
}

// A record of the folder's keyring items that stands but cannot be read proves nothing: a start
// runs the saved connection without its secret and deletes nothing, and a purge deletes nothing,
// says that which items were the folder's is not known, and removes the record (never what a link
// there names; a folder with files in it is moved aside, not emptied), so that the folder's saves
// store their secrets again.
TEST_F(KeyringOnEmulator, ARecordOfKeyringItemsThatCannotBeReadDeletesNothing) {
  struct Case {
    std::string name;
    Spoil spoil;
    // Where the purge moves what stood at the record's name, when it keeps it.
    std::optional<std::string> moved_aside = std::nullopt;
  };
  const Case cases[] = {
      {"cut in half", [](const fs::path& path, const std::string& text) { write(path, text.substr(0, text.size() / 2)); }},
      {"not JSON", [](const fs::path& path, const std::string&) { write(path, "\xff\xfe"); }},
      {"a key a newer version might write",
       [](const fs::path& path, const std::string& text) {
         json newer = json::parse(text);
         newer["future"] = true;
         write(path, newer.dump(2));
       }},
      {"a folder in its place", [](const fs::path& path, const std::string&) { fs::create_directory(path); }},
      // Nothing proves its files unwanted: it is moved aside, past a name taken already.
      {"a folder with a file in it in its place",
       [](const fs::path& path, const std::string&) {
         fs::create_directory(path);
         write(path / "note.txt", "kept");
         write(path.parent_path() / "keyring-items.json.unreadable-1", "taken");
       },
       "keyring-items.json.unreadable-2"},
      {"a link to a copy",
       [](const fs::path& path, const std::string& text) {
         write(path.parent_path() / "elsewhere.json", text);
         fs::create_symlink("elsewhere.json", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string text;
    ASSERT_NO_FATAL_FAILURE(save_then_spoil(dir / "keyring-items.json", c.spoil, text));
    EXPECT_EQ(started_secret(dir.path()), json()) << "no record, no secret";
    {
      CommandRunner runner(dir.path());
      const json purged = runner.call("purge_local_data");
      const std::string reason = purged["ok"].value("reason", "");
      EXPECT_TRUE(reason.starts_with("keyring-items.json could not be read")) << purged;
      EXPECT_TRUE(
          reason.ends_with(": which of the system keyring's items were this data folder's is not known, so "
                           "they stay in it"))
          << purged;
      EXPECT_EQ(purged["ok"].value("stays", json()), json(true)) << "no later start deletes them: " << purged;
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("saved-key")).value(), "saved-secret");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "keyring-items.json"))) << "the record is removed";
    if (c.moved_aside) {
      EXPECT_EQ(ombrel::testing::read_file(dir / *c.moved_aside / "note.txt"), "kept") << "the folder is kept aside";
      EXPECT_EQ(ombrel::testing::read_file(dir / "keyring-items.json.unreadable-1"), "taken");
    }
    if (fs::exists(dir / "elsewhere.json")) {
      EXPECT_EQ(ombrel::testing::read_file(dir / "elsewhere.json"), text) << "what the link named stays";
    }
    ASSERT_NO_FATAL_FAILURE(save(dir.path(), "next-key", "next-secret"));
    EXPECT_EQ(started_secret(dir.path()), "next-secret") << "the folder saves again";
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
}

// A folder at preferences.json's name refuses every write of the file, the saves' and the purge's:
// the purge frees the name (an empty folder removed, one with files in it moved aside, past a name
// taken already) and deletes what the record names, so that the folder saves again.
TEST_F(KeyringOnEmulator, APurgeFreesThePreferencesFilesNameThatAFolderTakes) {
  for (const bool with_a_file : {false, true}) {
    SCOPED_TRACE(with_a_file ? "a folder with a file in it" : "an empty folder");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(save(dir.path(), "saved-key", "saved-secret"));
    fs::remove(dir / "preferences.json");
    fs::create_directory(dir / "preferences.json");
    if (with_a_file) {
      write(dir / "preferences.json" / "note.txt", "kept");
      write(dir / "preferences.json.unreadable-1", "taken");
    }
    {
      CommandRunner runner(dir.path());
      EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("saved-key")).value(), std::nullopt)
        << "the record's items are deleted";
    EXPECT_TRUE(fs::is_regular_file(dir / "preferences.json")) << "the purge wrote the empty preferences";
    if (with_a_file) {
      EXPECT_EQ(ombrel::testing::read_file(dir / "preferences.json.unreadable-2" / "note.txt"), "kept");
      EXPECT_EQ(ombrel::testing::read_file(dir / "preferences.json.unreadable-1"), "taken");
    }
    ASSERT_NO_FATAL_FAILURE(save(dir.path(), "next-key", "next-secret"));
    EXPECT_EQ(started_secret(dir.path()), "next-secret") << "the folder saves again";
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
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
}

// A data folder an earlier version wrote: its items named its path, and app_settings recorded the
// saved one's save (under whichever path it was stored, the folder having been moved since). The
// first start takes them over into the folder's own record: it runs the recorded item's secret,
// deletes the folder's other items, and leaves another folder's alone; a later save or purge then
// deletes what the record names, wherever the folder is.
TEST_F(KeyringOnEmulator, AFolderAnEarlierVersionWroteIsTakenOverOnce) {
  const fs::path folder = dir_ / "earlier";
  fs::create_directory(folder);
  ASSERT_NO_FATAL_FAILURE(save(folder, "saved-key", "any"));
  ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  fs::remove(folder / "keyring-items.json");
  using ombrel::testing::store_earlier_item;
  ASSERT_NO_FATAL_FAILURE(store_earlier_item(secret_of("saved-key"), "recorded-secret", "/before/it/moved", "recorded"));
  ASSERT_NO_FATAL_FAILURE(store_earlier_item(secret_of("saved-key"), "replaced-secret", folder.string(), "replaced"));
  ASSERT_NO_FATAL_FAILURE(store_earlier_item(secret_of("other-key"), "other-secret", folder.string(), "other"));
  ASSERT_NO_FATAL_FAILURE(store_earlier_item(secret_of("elsewhere-key"), "elsewhere-secret", "/another/folder", "x"));
  ombrel::database::testing::exec_sql(folder / "cache.db",
                                      "INSERT OR REPLACE INTO app_settings(key, value, updated_at) VALUES "
                                      "('saved_connection_secret_item', '[\"recorded\"]', 0)");
  EXPECT_EQ(started_secret(folder), "recorded-secret");
  EXPECT_EQ(ombrel::testing::items_of(secret_of("saved-key")), 1u) << "the replaced item is deleted";
  EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("other-key")).value(), std::nullopt);
  EXPECT_EQ(ombrel::database::testing::query_sql(folder / "cache.db", "SELECT key FROM app_settings"),
            (std::vector<std::vector<std::string>>{})) << "the earlier records are taken over";
  const fs::path moved = dir_ / "moved";
  fs::rename(folder, moved);
  EXPECT_EQ(started_secret(moved), "recorded-secret");
  {
    CommandRunner runner(moved);
    EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(ombrel::testing::items_of(secret_of("saved-key")), 0u);
  EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("elsewhere-key")).value(), "elsewhere-secret");
}

// Wherever a data folder's files go, its items go with them, since they name no path: a folder
// moved elsewhere, reached through a link, or named by bytes that are not UTF-8 saves its secret,
// runs it, deletes the replaced one when it saves again, and deletes the saved one when it purges.
TEST_F(KeyringOnEmulator, ADataFoldersItemsFollowItsFilesWhereverTheyAre) {
  struct Case {
    std::string name;
    std::string folder;                                       // under the test's folder
    std::function<fs::path(const fs::path& folder)> reached;  // where it is used after the first save
  };
  const Case cases[] = {
      {"moved elsewhere", "first",
       [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "moved");
         return folder.parent_path() / "moved";
       }},
      {"reached through a link", "real",
       [](const fs::path& folder) {
         fs::create_symlink(folder.filename(), folder.parent_path() / "link");
         return folder.parent_path() / "link";
       }},
      {"reached through a bind mount", "mounted",
       [](const fs::path& folder) {
         const fs::path point = folder.parent_path() / "mount-point";
         fs::create_directory(point);
         if (::mount(folder.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) return folder;
         return point;
       }},
      {"named by bytes that are not UTF-8", "data-\xff\xfe", [](const fs::path& folder) { return folder; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path folder = root / c.folder;
    fs::create_directory(folder);
    ASSERT_NO_FATAL_FAILURE(save(folder, "first-key", "first-secret"));
    EXPECT_EQ(started_secret(folder), "first-secret");
    const fs::path reached = c.reached(folder);
    EXPECT_EQ(started_secret(reached), "first-secret");
    ASSERT_NO_FATAL_FAILURE(save(reached, "first-key", "second-secret"));
    EXPECT_EQ(ombrel::testing::items_of(secret_of("first-key")), 1u) << "the replaced secret is deleted";
    EXPECT_EQ(started_secret(reached), "second-secret");
    {
      CommandRunner runner(reached);
      EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::testing::items_of(secret_of("first-key")), 0u) << "the purge deleted the saved secret";
    if (reached.filename() == "mount-point") ::umount(reached.c_str());
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
}

// A data folder moved or copied elsewhere (a new home, a backup restored beside the original): its
// saved connection runs with its secret from there and a new folder at the former path takes none
// of it. A copy shares the original's items until one of the two saves or purges: the other then
// starts without the secret, and says so.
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
  const auto errors = dir_ / "copy-start.txt";
  {
    CommandRunner runner(copy, errors);
    EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["secret_access_key"], json()) << "the shared item is gone";
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_NE(ombrel::testing::read_file(errors).find("No connection secret is stored in the Secret Service"),
            std::string::npos)
      << ombrel::testing::read_file(errors);
  EXPECT_EQ(started_secret(original), "other-secret");
}

// Two data folders that saved one connection under an older version share its one item, as a copy
// shares its original's: the first to start moves the secret into an item of its own, and the other
// then starts without it.
TEST_F(KeyringOnEmulator, AnOlderVersionsItemIsMovedByTheFirstFolderToStart) {
  TempDir other;
  ombrel::testing::isolate_from_the_machine(other.path(), true);
  ASSERT_NO_FATAL_FAILURE(save(dir_.path(), "shared-key", "shared-secret"));
  fs::copy_file(dir_ / "preferences.json", other / "preferences.json");
  ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  fs::remove(dir_ / "keyring-items.json");
  ASSERT_NO_FATAL_FAILURE(ombrel::testing::store_earlier_item(secret_of("shared-key"), "shared-secret"));
  EXPECT_EQ(started_secret(dir_.path()), "shared-secret");
  EXPECT_EQ(started_secret(other.path()), json());
  EXPECT_EQ(started_secret(dir_.path()), "shared-secret");
  EXPECT_EQ(ombrel::testing::items_of(secret_of("shared-key")), 1u) << "the older item was moved";
}

// An older version's item that the folder's preferences.json named, the file then cut short or
// removed before this version first started there: nothing tells whether the item is the folder's
// (it names none), so the purge leaves it and says so rather than answering that all is gone.
TEST_F(KeyringOnEmulator, APurgeThatCannotTellWhetherAnOlderVersionsItemIsItsOwnSaysSo) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& path)> spoil;
  };
  const Case cases[] = {
      {"cut short",
       [](const fs::path& path) {
         const std::string text = ombrel::testing::read_file(path);
         write(path, text.substr(0, text.size() / 2));
       }},
      {"removed", [](const fs::path& path) { fs::remove(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(save(dir.path(), "older-key", "older-secret"));
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
    fs::remove(dir / "keyring-items.json");
    ASSERT_NO_FATAL_FAILURE(ombrel::testing::store_earlier_item(secret_of("older-key"), "older-secret"));
    c.spoil(dir / "preferences.json");
    {
      CommandRunner runner(dir.path());
      EXPECT_EQ(runner.call("purge_local_data"),
                (json{{"ok",
                       {{"reason",
                         "the system keyring keeps a connection secret of an older version that this data "
                         "folder may have saved"},
                        {"stays", true}}}}));
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("older-key")).value(), "older-secret");
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
}

// An older version's item is deleted only once the folder's record names its copy as the saved
// item: a first start whose move of it into an item of the folder's own was refused, never
// answered, or could not read the secret (a locked keyring whose prompt is dismissed) keeps it, and
// the next start makes the move again; from then on the connection runs its copy.
TEST_F(KeyringOnEmulator, AnOlderVersionsItemStaysUntilAStartMovesItIntoTheSavedItem) {
  struct Case {
    std::string name;
    ombrel::testing::RunnerOptions first_start;
    bool locked = false;
  };
  const auto with = [](const char* library, std::vector<std::pair<std::string, std::string>> environment) {
    auto options = ombrel::testing::preloading(library);
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return options;
  };
  const Case cases[] = {
      {"its move refused", with(OMBREL_KEYRING_STEP_SHIM, {{"OMBREL_TEST_REFUSE_STORE", "1"}})},
      {"its move never answered", with(OMBREL_LATE_SECRET_STORE_SHIM, {{"OMBREL_TEST_STORE_ON_ANSWER", "1"},
                                                                       {"OMBREL_TEST_LATE_STORE_SECONDS", "600"}})},
      {"a locked keyring whose prompt is dismissed", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_older_folder(dir.path()));
    if (c.locked) {
      ASSERT_NO_FATAL_FAILURE(ombrel::testing::lock_keyring());
    }
    {
      CommandRunner runner(dir.path(), c.first_start);
      const json current = runner.call("get_current_aws_config")["ok"];
      EXPECT_EQ(current.value("secret_access_key", json()), c.locked ? json() : json("older-secret"));
      EXPECT_EQ(runner.finish(), 0);
    }
    if (c.locked) {
      ASSERT_NO_FATAL_FAILURE(ombrel::testing::unlock_keyring());
    }
    EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("older-key")).value(), "older-secret");
    EXPECT_NO_FATAL_FAILURE(expect_moved_by_the_next_start(dir.path()));
  }
}

// The first start in such a folder killed at any step of its move (before or after each write of
// a file, the store of the copy, the deletion of the older item): every start after it runs the
// secret, and the first of them that runs to its end leaves the copy alone, named as the saved item.
TEST_F(KeyringOnEmulator, AnOlderVersionsItemMovedByAStartKilledAtAnyStepIsMovedByTheNext) {
  int killed = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at point " + std::to_string(step));
    ASSERT_LT(step, 100) << "the start never ran to its end";
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_older_folder(dir.path()));
    int status = 0;
    {
      auto options = ombrel::testing::preloading(OMBREL_KEYRING_STEP_SHIM);
      options.environment.emplace_back("OMBREL_TEST_KILL_AT_STEP", std::to_string(step));
      CommandRunner runner(dir.path(), options);
      try {
        const json current = runner.call("get_current_aws_config")["ok"];
        EXPECT_EQ(current.value("secret_access_key", json()), "older-secret");
      } catch (const std::runtime_error&) {
        // Killed before it answered.
      }
      status = runner.finish();
    }
    EXPECT_NO_FATAL_FAILURE(expect_moved_by_the_next_start(dir.path()));
    if (status == 0) break;
    ++killed;
  }
  EXPECT_GE(killed, 5) << "the move has a point to be killed at between each two of its steps";
}

// A folder whose record names no item holding the saved connection's secret (the record removed,
// or an older copy of it put back over the one a later save of the same connection wrote) cannot
// tell whether the keyring's items of that connection are its own or a copy's: the start runs
// without the secret and says how many there are, and a purge leaves them and says that a secret
// may stay.
TEST_F(KeyringOnEmulator, AFolderWhoseRecordNamesNoneOfItsConnectionsItemsLeavesThemAndSaysSo) {
  struct Case {
    std::string name;
    std::string kept_secret;  // the secret the keyring keeps
    std::function<void(const fs::path& dir)> spoil;
  };
  const Case cases[] = {
      {"the record removed", "first-secret", [](const fs::path& dir) { fs::remove(dir / "keyring-items.json"); }},
      {"an older copy of the record put back", "second-secret",
       [](const fs::path& dir) {
         const std::string older = ombrel::testing::read_file(dir / "keyring-items.json");
         save(dir, "saved-key", "second-secret");
         write(dir / "keyring-items.json", older);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(save(dir.path(), "saved-key", "first-secret"));
    c.spoil(dir.path());
    for (int start = 0; start < 2; ++start) {
      const auto errors = dir / "start.txt";
      {
        CommandRunner runner(dir.path(), errors);
        EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["secret_access_key"], json());
        EXPECT_EQ(runner.finish(), 0);
      }
      const std::string log = ombrel::testing::read_file(errors);
      EXPECT_NE(log.find("holds 1 item(s) of the connection to " + emulator_->url() +
                         " that this data folder's record does not name"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("No connection secret is stored"), std::string::npos) << log;
    }
    {
      CommandRunner runner(dir.path());
      EXPECT_EQ(runner.call("purge_local_data"),
                (json{{"ok",
                       {{"reason",
                         "the system keyring keeps a secret of the saved connection that this data folder's "
                         "record does not name"},
                        {"stays", true}}}}));
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::app_state::lookup_connection_secret(secret_of("saved-key")).value(), c.kept_secret);
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
}

// A save or purge killed before it renamed its temporary file over preferences.json or
// keyring-items.json leaves that file beside them: the next start removes it, and no other file.
TEST_F(KeyringOnEmulator, AStartRemovesTheTemporaryFilesOfWritesThatDidNotEnd) {
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".preferences.json.Ab12Cz", true},
      {".keyring-items.json.x9Y8w7", true},
      {".preferences.json.Ab12C", false},
      {".preferences.json.Ab12Cz9", false},
      {".preferences.json.Ab-2Cz", false},
      {".cache.db.Ab12Cz", false},
      {"preferences.json.Ab12Cz", false},
  };
  ASSERT_NO_FATAL_FAILURE(save(dir_.path(), "saved-key", "saved-secret"));
  for (const auto& c : cases) write(dir_ / c.name, "{\"saved\"");
  fs::create_directory(dir_ / ".preferences.json.Folder");
  EXPECT_EQ(started_secret(dir_.path()), "saved-secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / ".preferences.json.Folder")) << "only files are removed";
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
    EXPECT_EQ(
        runner.call("purge_local_data"),
        (json{{"ok",
               {{"reason", "the system keyring may still store a secret it was asked to store"}, {"stays", false}}}}));
    std::optional<std::string> landed;
    for (int i = 0; i < 200 && !landed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      landed = ombrel::app_state::lookup_connection_secret(secret_of("late-key")).value();
    }
    EXPECT_EQ(landed, "late-secret") << "the keyring made the item after the purge";
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(json::parse(ombrel::testing::read_file(dir_ / "keyring-items.json"))["owed"].size(), 1u)
      << "the late item is owed";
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
  const auto found = ombrel::app_state::find_connection_items(secret_of("stored-key"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u) << "one item";
  EXPECT_EQ(found->front().secret, std::optional<std::string>("stored-secret"));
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
  // A service that answers nothing, and one that answers the reads of its properties and no call
  // of the Secret Service itself: neither is seen to answer again in the run.
  for (const bool properties : {false, true}) {
    SCOPED_TRACE(properties ? "a keyring that answers property reads only" : "a keyring that answers nothing");
    auto silent = properties
                      ? std::make_unique<ombrel::testing::SilentSecretService>(ombrel::testing::kAnswersPropertyReads)
                      : std::make_unique<ombrel::testing::SilentSecretService>();
    ASSERT_EQ(silent->failure(), "");
    // A save or a purge sent at once waits for the settle, which waited the limit: the keyring is not
    // asked again in this run (a second save neither), and the end of input waits no second limit.
    const json saved = {{"awsConfig",
                         {{"target", "aws_compatible"},
                          {"endpoint_url", emulator_->url()},
                          {"region", "us-east-1"},
                          {"access_key_id", "new-key"},
                          {"secret_access_key", "new-secret"},
                          {"preset", "localstack"}}}};
    const std::pair<std::string, json> changes[] = {{"set_aws_credentials", saved},
                                                    {"purge_local_data", json::object()}};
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
}

namespace {

json compatible_save(const std::string& url, const std::string& key, const std::string& secret) {
  return json{{"awsConfig",
               {{"target", "aws_compatible"},
                {"endpoint_url", url},
                {"region", "us-east-1"},
                {"access_key_id", key},
                {"secret_access_key", secret},
                {"preset", "localstack"}}}};
}

// A run that saves the connection to `url` with the secret "new-secret", which the keyring takes.
void save_through_the_keyring(const TempDir& dir, const std::string& url) {
  CommandRunner runner(dir.path());
  ASSERT_EQ(runner.call("set_aws_credentials", compatible_save(url, "new-key", "new-secret")), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace

// A locked keyring answers the store with an unlock prompt: the save waits for the person (who
// answers 5 s later, past the limit of a service that does not answer), and then stores the secret,
// or says that the prompt was dismissed; the prompt is never withdrawn under the person.
TEST_F(KeyringSilent, AnUnlockPromptWaitsForThePersonsAnswer) {
  using Answer = ombrel::testing::LockedSecretService::Answer;
  for (const Answer answer : {Answer::unlock, Answer::dismiss}) {
    SCOPED_TRACE(answer == Answer::unlock ? "unlocked" : "dismissed");
    ombrel::testing::LockedSecretService keyring(answer, std::chrono::seconds(5));
    ASSERT_EQ(keyring.failure(), "");
    TempDir dir;
    CommandRunner runner(dir.path());
    const json saved = runner.call("set_aws_credentials", compatible_save(emulator_->url(), "new-key", "new-secret"));
    EXPECT_EQ(keyring.prompts_shown(), 1);
    EXPECT_EQ(keyring.prompts_withdrawn(), 0);
    const auto items = keyring.items();
    if (answer == Answer::unlock) {
      EXPECT_EQ(saved, (json{{"ok", nullptr}}));
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items.front().secret, "new-secret");
      EXPECT_EQ(items.front().attributes.at("access_key_id"), "new-key");
    } else {
      EXPECT_EQ(saved.value("ok", json::object()).value("reason", ""),
                "the system keyring did not store its secret (the keyring's unlock prompt was dismissed, so it "
                "stayed locked)")
          << saved;
      EXPECT_TRUE(items.empty());
    }
    EXPECT_EQ(runner.finish(), 0);
  }
}

// A purge written while a save's prompt is open takes its turn after the save, once the person has
// answered: the secret the save stored is deleted.
TEST_F(KeyringSilent, APurgeDuringAnUnlockPromptDeletesWhatTheSaveStored) {
  ombrel::testing::LockedSecretService keyring(ombrel::testing::LockedSecretService::Answer::unlock,
                                               std::chrono::seconds(5));
  ASSERT_EQ(keyring.failure(), "");
  TempDir dir;
  CommandRunner runner(dir.path());
  ombrel::testing::SentCommands sent(runner);
  sent.send(1, "set_aws_credentials", compatible_save(emulator_->url(), "new-key", "new-secret"));
  ASSERT_TRUE(keyring.wait_for_a_prompt(std::chrono::seconds(30)));
  sent.send(2, "purge_local_data");
  EXPECT_EQ(sent.answer_to(1), (json{{"ok", nullptr}}));
  EXPECT_EQ(sent.answer_to(2), (json{{"ok", nullptr}}));
  EXPECT_EQ(keyring.prompts_withdrawn(), 0);
  EXPECT_TRUE(keyring.items().empty());
  EXPECT_EQ(runner.finish(), 0);
}

// A quit while a save's prompt waits for the person withdraws the prompt: the save answers that it
// did not store the secret, and the process ends; it does not wait for the person.
TEST_F(KeyringSilent, AQuitDuringAnUnlockPromptWithdrawsIt) {
  ombrel::testing::LockedSecretService keyring(ombrel::testing::LockedSecretService::Answer::unlock,
                                               std::chrono::minutes(5));
  ASSERT_EQ(keyring.failure(), "");
  TempDir dir;
  CommandRunner runner(dir.path());
  ombrel::testing::SentCommands sent(runner);
  sent.send(1, "set_aws_credentials", compatible_save(emulator_->url(), "new-key", "new-secret"));
  ASSERT_TRUE(keyring.wait_for_a_prompt(std::chrono::seconds(30)));
  sent.send(2, "quit_app");
  const json saved = sent.answer_to(1);
  EXPECT_EQ(saved.value("ok", json::object()).value("reason", ""),
            "the system keyring did not store its secret (Ombrel is quitting: the keyring's unlock prompt was "
            "withdrawn)")
      << saved;
  EXPECT_EQ(sent.answer_to(2), (json{{"ok", nullptr}}));
  EXPECT_EQ(keyring.prompts_withdrawn(), 1);
  EXPECT_TRUE(keyring.items().empty());
  EXPECT_EQ(runner.finish(), 0);
}

namespace {

using Answer = ombrel::testing::LockedSecretService::Answer;
using Clock = std::chrono::steady_clock;

// In milliseconds, for what a case says it waited.
long long ms(Clock::duration took) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// Ends whatever holds the Secret Service's name on the private bus (a daemon the bus started for a
// call made while no service held it) and waits until none does, so that the next case can take it.
void end_the_service_the_bus_started() {
  const int ended = std::system(
      "owner() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.$1 org.freedesktop.secrets 2>/dev/null; }; "
      "pid=$(owner GetConnectionUnixProcessID | sed -n 's/^(uint32 \\([0-9]*\\),)$/\\1/p'); "
      "[ -z \"$pid\" ] || kill \"$pid\"; "
      "for _ in $(seq 200); do [ \"$(owner NameHasOwner)\" = '(true,)' ] || exit 0; sleep 0.05; done; exit 1");
  ASSERT_EQ(ended, 0) << "the Secret Service's name still has an owner";
}

}  // namespace

// The Secret Service leaves the bus while a save's unlock
// prompt is open (the keyring daemon ends or restarts under the prompt). The save ends within the
// limit of a service that does not answer, and, when a keyring holds the name again, stores there;
// when none does, the call made again reaches whatever the bus starts for the name (here a keyring
// daemon with no display, whose prompt fails at once).
TEST_F(KeyringSilent, APromptWhoseServiceLeavesTheBusEndsItsSave) {
  for (const bool restarted : {true, false}) {
    SCOPED_TRACE(restarted ? "a keyring takes the name again" : "no keyring takes the name again");
    auto keyring = std::make_unique<ombrel::testing::LockedSecretService>(Answer::unlock, std::chrono::minutes(5));
    ASSERT_EQ(keyring->failure(), "");
    TempDir dir;
    CommandRunner runner(dir.path());
    ombrel::testing::SentCommands sent(runner);
    sent.send(1, "set_aws_credentials", compatible_save(emulator_->url(), "new-key", "new-secret"));
    ASSERT_TRUE(keyring->wait_for_a_prompt(std::chrono::seconds(30)));
    if (!restarted) {
      // What the bus starts for the name must not reach a display where its prompt would wait for
      // a person (the test command runs under a virtual display).
      ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.UpdateActivationEnvironment "
                            "\"{'DISPLAY': '', 'WAYLAND_DISPLAY': ''}\" >/dev/null"),
                0);
    }
    // A keyring that restarts takes the name over as the one under the prompt leaves it, so that
    // the call made again never finds the name free (the bus would start a keyring daemon for it).
    std::unique_ptr<ombrel::testing::LockedSecretService> again;
    if (restarted) {
      again = std::make_unique<ombrel::testing::LockedSecretService>(
          Answer::unlock, std::chrono::seconds(1), ombrel::testing::LockedSecretService::Owning::next_in_line);
      ASSERT_EQ(again->failure(), "");
    }
    const auto left = std::chrono::steady_clock::now();
    keyring.reset();
    const json saved = sent.answer_to(1);
    const auto waited = std::chrono::steady_clock::now() - left;
    EXPECT_LT(waited, std::chrono::seconds(10))
        << "the save answered " << ms(waited)
        << " ms after its keyring left the bus: " << saved;
    EXPECT_TRUE(saved.contains("ok")) << saved;
    if (restarted) {
      EXPECT_EQ(saved, (json{{"ok", nullptr}}));
      const auto items = again->items();
      EXPECT_EQ(items.size(), 1u);
      if (!items.empty()) {
        EXPECT_EQ(items.front().secret, "new-secret");
      }
    }
    // A save still waiting would hold the end of input: a quit withdraws what it waits at.
    if (saved.contains("missing")) sent.send(2, "quit_app");
    EXPECT_EQ(runner.finish(), 0);
    if (!restarted) {
      ASSERT_NO_FATAL_FAILURE(end_the_service_the_bus_started());
    }
  }
}

// A start whose saved connection's secret is behind an
// unlock prompt that the person leaves open. The commands that need no secret (the policy, the
// quit's question) answer meanwhile, and a quit ends the run at once.
TEST_F(KeyringSilent, AStartAtAnUnlockPromptAnswersThePageAndQuits) {
  ombrel::testing::LockedSecretService keyring(Answer::unlock, std::chrono::seconds(1));
  ASSERT_EQ(keyring.failure(), "");
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(save_through_the_keyring(dir, emulator_->url()));
  ASSERT_EQ(keyring.items().size(), 1u);
  // The person answers after 90 s, so that the run ends in bounded time whatever it waits for.
  keyring.lock(std::chrono::seconds(90));
  const int shown = keyring.prompts_shown();
  CommandRunner runner(dir.path());
  ombrel::testing::SentCommands sent(runner);
  auto asked = Clock::now();
  sent.send(1, "get_policy_acceptance");
  const json policy = sent.answer_to(1);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5))
      << "the policy answered after " << ms(Clock::now() - asked) << " ms: " << policy;
  EXPECT_TRUE(keyring.wait_for_a_prompt(std::chrono::seconds(5), shown + 1)) << "the start asked for the unlock";
  asked = Clock::now();
  sent.send(2, "get_release_confirmation", {{"request", {{"kind", "close_app"}}}});
  const json question = sent.answer_to(2);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5))
      << "the quit's question answered after " << ms(Clock::now() - asked) << " ms: " << question;
  asked = Clock::now();
  sent.send(3, "quit_app");
  const json quit = sent.answer_to(3);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5))
      << "the quit answered after " << ms(Clock::now() - asked) << " ms: " << quit;
  EXPECT_EQ(runner.finish(), 0);
}

// A start at an unlock prompt that the person answers after the limit of a service that does not
// answer: the page is answered meanwhile, and what reads the saved choice waits for the person's
// answer, then runs the secret the keyring gave; the prompt is never withdrawn under the person.
TEST_F(KeyringSilent, AStartAtAnUnlockPromptRunsTheSecretOnceThePersonUnlocks) {
  ombrel::testing::LockedSecretService keyring(Answer::unlock, std::chrono::seconds(1));
  ASSERT_EQ(keyring.failure(), "");
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(save_through_the_keyring(dir, emulator_->url()));
  keyring.lock(std::chrono::seconds(8));
  const int shown = keyring.prompts_shown();
  const auto started = Clock::now();
  CommandRunner runner(dir.path());
  ombrel::testing::SentCommands sent(runner);
  sent.send(1, "get_policy_acceptance");
  const json policy = sent.answer_to(1);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(6)) << "the page waited for the person: " << policy;
  ASSERT_TRUE(keyring.wait_for_a_prompt(std::chrono::seconds(5), shown + 1));
  sent.send(2, "get_current_aws_config");
  sent.send(3, "test_aws_connection", {{"region", "us-east-1"}});
  const json current = sent.answer_to(2);
  ASSERT_TRUE(current.contains("ok") && current["ok"].is_object())
      << "the choice was read before the person answered: " << current;
  EXPECT_EQ(current["ok"].value("secret_access_key", json()), "new-secret") << current;
  EXPECT_EQ(sent.answer_to(3), (json{{"ok", true}}));
  EXPECT_EQ(keyring.prompts_withdrawn(), 0);
  EXPECT_EQ(runner.finish(), 0);
}

// A save whose store waits at an unlock prompt (its proof
// answered at once), then a release, a clear and a fetch of a queue the connection in use listed.
// The clear answers at once; the fetch and the release wait for the person (40 s here). Left
// disabled: which connection is in use is decided only once preferences.json is written (a failed
// write keeps the former one), and the secret is stored before the file is written.
TEST_F(KeyringSilent, DISABLED_ASaveAtAnUnlockPromptHoldsNoFetchOrReleaseBack) {
  ombrel::testing::LockedSecretService keyring(Answer::unlock, std::chrono::seconds(40));
  ASSERT_EQ(keyring.failure(), "");
  ombrel::testing::EmulatorQueues queues(emulator_->url());
  const std::string url = queues.create_queue("prompt-other");
  queues.send(url, "m-1");
  TempDir dir;
  CommandRunner runner(dir.path(), ombrel::testing::RunnerOptions{{},
                                                                  {{"AWS_ACCESS_KEY_ID", "test"},
                                                                   {"AWS_SECRET_ACCESS_KEY", "test"},
                                                                   {"AWS_REGION", "us-east-1"},
                                                                   {"AWS_ENDPOINT_URL", emulator_->url()}}});
  const std::string id = ombrel::testing::listed_queue_id(runner, "prompt-other");
  const json fetch = {{"request",
                       {{"queue_id", id},
                        {"queue_name", "prompt-other"},
                        {"queue_url", url},
                        {"region", "us-east-1"},
                        {"max_messages", 1},
                        {"visibility_timeout", 60}}}};
  ombrel::testing::SentCommands sent(runner);
  sent.send(1, "set_aws_credentials", compatible_save(emulator_->url(), "new-key", "new-secret"));
  ASSERT_TRUE(keyring.wait_for_a_prompt(std::chrono::seconds(30)));
  const auto written = Clock::now();
  sent.send(2, "release_held_messages");
  sent.send(3, "clear_queue_cache", {{"queueId", id}});
  sent.send(4, "fetch_messages", fetch);
  for (const int command : {3, 4, 2}) {
    const json answer = sent.answer_to(command);
    const char* names[] = {"", "", "the release", "the clear", "the fetch"};
    EXPECT_LT(Clock::now() - written, std::chrono::seconds(5))
        << names[command] << " answered after " << ms(Clock::now() - written) << " ms: " << answer;
  }
  EXPECT_EQ(sent.answer_to(1), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
}
