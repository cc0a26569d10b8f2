// The data folder through ombrel-cmd: one process per folder (a second one leaves the store as it
// is, even when the lock file was deleted or replaced meanwhile, and a folder whose process was
// killed is free again), a folder moved away under a running process (which goes on working in it
// wherever it is, and never in whatever stands at its path), or whose parent is renamed with a link
// left at its old name, or deleted (whose work is refused plainly), and a store on a file system
// without shared memory, which keeps the rollback journal.
#include "command_runner.hpp"

#include "app_state/data_dir_lock.hpp"

#include "testing/paths.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using ombrel::app_state::kDataDirLockFile;
using ombrel::database::testing::exec_sql;
using ombrel::database::testing::scalar_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::read_file;
using ombrel::testing::RunnerOptions;
using ombrel::testing::TempDir;

// An action that a live publish run has under way: sent, its confirmation not yet written.
constexpr const char* kActionInFlight =
    "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q1', 'q1', 'https://sqs.local/q1', 'us-east-1', "
    "'Standard');"
    "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type, "
    "target_queue_id, operation_id, deduplication_id, execution_state, publisher_run_id) VALUES ('a1', 'q1', 'q1', "
    "'https://sqs.local/q1', 'us-east-1', 'm1', 'send', 'q1', 'op1', 'op1', 'sending', 'run-1');";

std::string action_state(const std::filesystem::path& file) {
  return scalar_sql(file, "SELECT execution_state || '/' || IFNULL(publisher_run_id, '-') FROM staged_actions", true);
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override { ombrel::testing::isolate_from_the_machine(dir_.path()); }

  TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::filesystem::path file_ = data_ / "cache.db";
};

TEST_F(DataFolder, ASecondRunnerOnAFolderInUseLeavesAndTheStoreIsUntouched) {
  // What happens to the folder's lock file while the first runner holds the folder.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> meanwhile;
  };
  const Case cases[] = {
      {"nothing", [](const std::filesystem::path&) {}},
      {"the lock file deleted",
       [](const std::filesystem::path& data) { std::filesystem::remove(data / kDataDirLockFile); }},
      {"another file renamed over the lock file",
       [](const std::filesystem::path& data) {
         std::ofstream(data / "other") << "x";
         std::filesystem::rename(data / "other", data / kDataDirLockFile);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    CommandRunner first(data_);
    ASSERT_TRUE(first.call("get_policy_acceptance").contains("ok"));
    exec_sql(file_, kActionInFlight);
    ASSERT_EQ(action_state(file_), "sending/run-1");
    c.meanwhile(data_);
    const auto database = read_file(file_);
    const auto log = read_file(data_ / "cache.db-wal");

    const auto errors = dir_ / "second.err";
    CommandRunner second(data_, RunnerOptions{errors, {}});
    EXPECT_EQ(second.finish(), 1);
    const auto said = read_file(errors);
    EXPECT_NE(said.find("Ombrel is already running: another Ombrel process uses the data folder " + data_.string()),
              std::string::npos)
        << said;

    EXPECT_TRUE(read_file(file_) == database) << "cache.db byte for byte";
    EXPECT_TRUE(read_file(data_ / "cache.db-wal") == log) << "its log byte for byte";
    EXPECT_EQ(action_state(file_), "sending/run-1") << "no recovery ran over the live run";
    EXPECT_TRUE(first.call("get_policy_acceptance").contains("ok")) << "the first goes on";

    // Killed, the first leaves the folder free: the kernel let go of its lock.
    first.kill_now();
    CommandRunner third(data_);
    EXPECT_TRUE(third.call("get_policy_acceptance").contains("ok"));
    EXPECT_EQ(action_state(file_), "outcome_unknown/-") << "the next start recovers what the killed run left";
    EXPECT_EQ(third.finish(), 0);
  }
}

// Every file in the folder with its bytes, the log's shared index aside (a reader of the store
// writes its marks there), or "absent" when there is no folder.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> contents;
  if (!std::filesystem::exists(folder)) return {{"", "absent"}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const auto name = std::filesystem::relative(entry.path(), folder).string();
    if (name == "cache.db-shm") continue;
    contents[name] = entry.is_regular_file() ? read_file(entry.path()) : "folder";
  }
  return contents;
}

// The store of a queue q1 with 40,000 messages (a clear of them writes for a while) and the queue's
// saved search.
void seed_store(const std::filesystem::path& file, const std::string& search) {
  exec_sql(file,
           "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q1', 'q1', "
           "'https://sqs.local/q1', 'us-east-1', 'Standard');"
           "INSERT INTO queue_ui_state (queue_id, search_term) VALUES ('q1', '" +
               search +
               "');"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
               "INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, "
               "system_attributes, message_attributes, sent_timestamp, sent_timestamp_ms, "
               "approximate_receive_count, cached_at) SELECT 'q1/m' || i, 'q1', 'q1', 'm' || i, 'rh-' || i, "
               "printf('{\"n\":%0200d}', i), '{}', '{}', '2024-05-01T12:00:00Z', i, 1, '2024-05-01T12:01:00Z' "
               "FROM n;");
}

// The next answer of a runner, past its events, without its id.
std::optional<json> next_answer(CommandRunner& runner) {
  for (;;) {
    auto line = runner.next_line();
    if (!line) return line;
    if (line->contains("event")) continue;
    line->erase("id");
    return line;
  }
}

TEST_F(DataFolder, ARunnerKeepsWorkingInItsOwnFolderWhereverItIsMovedAndNeverInWhatStandsAtItsPath) {
  constexpr const char* kDeleted = "the data folder was deleted while Ombrel was running; restart Ombrel";
  const json refused{{"err", {{"Database", {{"message", kDeleted}}}}}};
  const auto saved_view = [](const std::string& search) {
    return json{{"request",
                 {{"queue_id", "q1"}, {"active_mode", "live"}, {"search_term", search}, {"inspector_open", false},
                  {"facet_filter_open", false}}}};
  };
  // What becomes of the folder while its runner clears the queue, and what stands at its path then.
  enum class Move { DeletedOutright, MovedNothingAtThePath, MovedAnEmptyFolderAtThePath, SwappedWithASecondRunners };
  struct Case {
    const char* name;
    Move move;
    bool rollback_journal;  // on a file system without shared memory
  };
  const Case cases[] = {
      {"moved, nothing at the path", Move::MovedNothingAtThePath, false},
      {"moved, an empty folder at the path", Move::MovedAnEmptyFolderAtThePath, false},
      {"moved, a second runner's folder moved to the path", Move::SwappedWithASecondRunners, false},
      {"deleted", Move::DeletedOutright, false},
      {"rollback journal, moved, nothing at the path", Move::MovedNothingAtThePath, true},
      {"rollback journal, moved, a second runner's folder moved to the path", Move::SwappedWithASecondRunners, true},
      {"rollback journal, deleted", Move::DeletedOutright, true},
  };
  const auto moved = dir_ / "data.old";
  const auto other = dir_ / "other";
  // Each case on its own: a failed assertion ends that case only.
  const auto run = [&](const Case& c) {
    for (const auto& folder : {data_, moved, other}) std::filesystem::remove_all(folder);
    const RunnerOptions options =
        c.rollback_journal ? ombrel::testing::preloading(OMBREL_NO_SHARED_MEMORY_SHIM) : RunnerOptions{};
    CommandRunner first(data_, options);
    ASSERT_TRUE(first.call("get_policy_acceptance").contains("ok"));
    seed_store(file_, "first");
    std::optional<CommandRunner> second;
    if (c.move == Move::SwappedWithASecondRunners) {
      ombrel::testing::save_compatible_connection(other, "http://127.0.0.1:9");
      second.emplace(other, options);
      ASSERT_TRUE(second->call("get_policy_acceptance").contains("ok"));
      seed_store(other / "cache.db", "second");
    }

    // Both clear; the folders move while the clears write (their journals made, written and
    // deleted by name).
    const json clear{{"cmd", "clear_queue_cache"}, {"id", 1}, {"args", {{"queueId", "q1"}}}};
    first.send_line(clear.dump());
    if (second) second->send_line(clear.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (c.move == Move::DeletedOutright) {
      std::filesystem::remove_all(data_);
    } else {
      std::filesystem::rename(data_, moved);
    }
    if (c.move == Move::MovedAnEmptyFolderAtThePath) std::filesystem::create_directory(data_);
    if (second) std::filesystem::rename(other, data_);
    const auto before = folder_contents(data_);

    const auto cleared = next_answer(first);
    ASSERT_TRUE(cleared) << "no answer";
    if (c.move == Move::DeletedOutright) {
      // Done before the folder went, or refused plainly: never SQLite's I/O error.
      EXPECT_TRUE(*cleared == (json{{"ok", nullptr}}) || *cleared == refused) << *cleared;
      EXPECT_EQ(first.call("record_policy_acceptance"), refused);
      EXPECT_EQ(first.call("get_queue_ui_state", {{"request", {{"queue_id", "q1"}}}}), refused);
      EXPECT_EQ(first.call("purge_local_data"), refused);
      EXPECT_EQ(first.finish(), 0);
      EXPECT_FALSE(std::filesystem::exists(data_)) << "no folder made at the path";
      return;
    }
    EXPECT_EQ(*cleared, (json{{"ok", nullptr}}));
    if (second) {
      const auto other_cleared = next_answer(*second);
      ASSERT_TRUE(other_cleared) << "no answer";
      EXPECT_EQ(*other_cleared, (json{{"ok", nullptr}}));
    }
    // The clear holds in the first's own store where it is now: no journal is left to roll it back.
    EXPECT_FALSE(std::filesystem::exists(moved / "cache.db-journal")) << "a hot journal left in the moved folder";
    EXPECT_EQ(scalar_sql(moved / "cache.db", "SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(scalar_sql(moved / "cache.db", "PRAGMA integrity_check"), "ok");

    // Many reads at once, each wanting a connection of the pool, and writes among them: all in
    // the first's own store.
    constexpr int kReads = 40;
    for (int i = 0; i < kReads; ++i) {
      first.send_line(
          json{{"cmd", "get_queue_ui_state"}, {"id", 1000 + i}, {"args", {{"request", {{"queue_id", "q1"}}}}}}.dump());
      if (i == kReads / 2) {
        first.send_line(json{{"cmd", "record_policy_acceptance"}, {"id", 2000}}.dump());
        first.send_line(
            json{{"cmd", "save_queue_ui_state"}, {"id", 2001}, {"args", saved_view("first, saved again")}}.dump());
      }
    }
    for (int answered = 0; answered < kReads + 2; ++answered) {
      const auto line = next_answer(first);
      ASSERT_TRUE(line) << "no answer";
      ASSERT_TRUE(line->contains("ok")) << *line;
      const auto& ok = (*line)["ok"];
      if (ok.is_object() && ok.contains("search_term")) {
        EXPECT_TRUE(ok["search_term"] == "first" || ok["search_term"] == "first, saved again") << *line;
      }
    }
    EXPECT_EQ(first.call("get_policy_acceptance")["ok"].value("accepted", false), true);
    // The purge makes the store anew and writes the empty preferences, in the first's own folder.
    EXPECT_EQ(first.call("purge_local_data"), (json{{"ok", nullptr}}));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(scalar_sql(moved / "cache.db", "SELECT count(*) FROM queues"), "0") << "purged in its own store";
    EXPECT_TRUE(std::filesystem::exists(moved / "preferences.json"));

    if (second) {
      // The second store, now at the path, is whole, cleared, and had none of the first's writes.
      EXPECT_EQ(scalar_sql(data_ / "cache.db", "PRAGMA integrity_check", true), "ok");
      EXPECT_EQ(scalar_sql(data_ / "cache.db", "SELECT count(*) FROM messages", true), "0");
      EXPECT_EQ(second->call("get_queue_ui_state", {{"request", {{"queue_id", "q1"}}}})["ok"]["search_term"], "second");
      EXPECT_EQ(second->call("get_policy_acceptance")["ok"].value("accepted", true), false);
      EXPECT_EQ(second->finish(), 0);
    } else {
      EXPECT_TRUE(folder_contents(data_) == before) << "the folder at the path, byte for byte";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST_F(DataFolder, ARunnerWhoseParentFolderIsRenamedWithALinkAtItsOldNameKeepsOpeningItsStore) {
  // The data folder is p/data; its parent is renamed to p2 while the runner works, and a link is
  // left at the old name, to the same folder or to another one with a store of its own.
  struct Case {
    const char* name;
    const char* target;
  };
  const Case cases[] = {{"a link to the renamed folder", "p2"}, {"a link to another folder", "other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"p", "p2", "other"}) std::filesystem::remove_all(dir_ / folder);
    const auto data = dir_ / "p/data";
    std::filesystem::create_directories(dir_ / "other/data");
    std::ofstream(dir_ / "other/data/cache.db") << "another store";
    CommandRunner runner(data);
    ASSERT_TRUE(runner.call("get_policy_acceptance").contains("ok"));
    std::filesystem::rename(dir_ / "p", dir_ / "p2");
    std::filesystem::create_directory_symlink(c.target, dir_ / "p");
    const auto other = folder_contents(dir_ / "other");

    // Reads at once, on connections the pool opens for them, then the purge, which closes every
    // connection and opens new ones.
    constexpr int kReads = 20;
    for (int i = 0; i < kReads; ++i) runner.send_line(json{{"cmd", "get_policy_acceptance"}, {"id", 100 + i}}.dump());
    runner.send_line(json{{"cmd", "record_policy_acceptance"}, {"id", 200}}.dump());
    for (int answered = 0; answered < kReads + 1; ++answered) {
      const auto line = next_answer(runner);
      ASSERT_TRUE(line) << "no answer";
      EXPECT_TRUE(line->contains("ok")) << *line;
    }
    EXPECT_EQ(runner.call("get_policy_acceptance")["ok"].value("accepted", false), true);
    EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.call("get_policy_acceptance")["ok"].value("accepted", false), true) << "kept by the purge";
    EXPECT_EQ(runner.finish(), 0);

    EXPECT_EQ(scalar_sql(dir_ / "p2/data/cache.db", "SELECT count(*) FROM app_settings WHERE key = 'policy_acceptance'",
                         true),
              "1");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "p2/data/preferences.json"));
    EXPECT_TRUE(folder_contents(dir_ / "other") == other) << "the other folder, byte for byte";
  }
}

// The journal mode a file declares in its header (bytes 18 and 19: 1 for the rollback journal, 2
// for write-ahead logging).
std::string header_journal(const std::filesystem::path& file) {
  const auto bytes = read_file(file);
  if (bytes.size() < 20) return "no header";
  return std::to_string(static_cast<int>(bytes[18])) + std::to_string(static_cast<int>(bytes[19]));
}

TEST_F(DataFolder, AStoreOnAFileSystemWithoutSharedMemoryKeepsTheRollbackJournalAndWorks) {
  const RunnerOptions without_shared_memory = ombrel::testing::preloading(OMBREL_NO_SHARED_MEMORY_SHIM);
  struct Case {
    const char* name;
    bool existing;  // a store made on an ordinary file system first, in write-ahead logging
  };
  for (const Case c : {Case{"a new store", false}, Case{"an existing store", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    if (c.existing) {
      CommandRunner before(data_);
      ASSERT_TRUE(before.call("record_policy_acceptance").contains("ok"));
      ASSERT_EQ(before.finish(), 0);
      ASSERT_EQ(header_journal(file_), "22") << "write-ahead logging";
    }
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      CommandRunner runner(data_, without_shared_memory);
      EXPECT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
      const auto accepted = runner.call("get_policy_acceptance");
      EXPECT_EQ(accepted["ok"].value("accepted", false), true) << accepted;
      // Several reads at once, each on a connection of the pool.
      for (int i = 0; i < 6; ++i) runner.send_line(json{{"cmd", "get_policy_acceptance"}, {"id", 100 + i}}.dump());
      for (int answered = 0; answered < 6;) {
        const auto line = runner.next_line();
        ASSERT_TRUE(line) << "no answer";
        if (line->contains("event")) continue;
        EXPECT_TRUE(line->contains("ok")) << *line;
        ++answered;
      }
      EXPECT_EQ(runner.finish(), 0);
      EXPECT_EQ(header_journal(file_), "11") << "the rollback journal";
    }
    EXPECT_EQ(scalar_sql(file_, "PRAGMA journal_mode", true), "delete");
  }
}

}  // namespace
