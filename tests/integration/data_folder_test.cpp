// The data folder through ombrel-cmd: one process per folder (a second one leaves the store as it
// is, even when the lock file was deleted or replaced meanwhile, and a folder whose process was
// killed is free again), a folder moved away under a running process (which then never works in
// whatever stands at its path), and a store on a file system without shared memory, which keeps
// the rollback journal.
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
      {"the lock file deleted", [](const std::filesystem::path& data) { std::filesystem::remove(data / kDataDirLockFile); }},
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

TEST_F(DataFolder, ARunnerWhoseFolderWasMovedNeverWorksInWhatStandsAtItsPathNow) {
  constexpr const char* kMoved = "the data folder was moved or deleted while Ombrel was running; restart Ombrel";
  const auto saved_view = [](const std::string& search) {
    return json{{"request",
                 {{"queue_id", "q1"}, {"active_mode", "live"}, {"search_term", search}, {"inspector_open", false},
                  {"facet_filter_open", false}}}};
  };
  const auto seed = [](const std::filesystem::path& file, const std::string& search) {
    exec_sql(file, "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q1', 'q1', "
                   "'https://sqs.local/q1', 'us-east-1', 'Standard');"
                   "INSERT INTO queue_ui_state (queue_id, search_term) VALUES ('q1', '" + search + "');");
  };
  // What stands at the folder's path once it has been moved away.
  enum class AtThePath { Nothing, AnEmptyFolder, ASecondRunnersFolder };
  struct Case {
    const char* name;
    AtThePath at_the_path;
  };
  const Case cases[] = {
      {"nothing", AtThePath::Nothing},
      {"an empty folder", AtThePath::AnEmptyFolder},
      {"the folder of a second runner", AtThePath::ASecondRunnersFolder},
  };
  const auto moved = dir_ / "data.old";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    std::filesystem::remove_all(moved);
    CommandRunner first(data_);
    ASSERT_TRUE(first.call("get_policy_acceptance").contains("ok"));
    seed(file_, "first");
    ASSERT_EQ(first.call("get_queue_ui_state", {{"request", {{"queue_id", "q1"}}}})["ok"]["search_term"], "first");

    std::filesystem::rename(data_, moved);
    std::optional<CommandRunner> second;
    if (c.at_the_path != AtThePath::Nothing) std::filesystem::create_directory(data_);
    if (c.at_the_path == AtThePath::ASecondRunnersFolder) {
      ombrel::testing::save_compatible_connection(data_, "http://127.0.0.1:9");
      second.emplace(data_);
      ASSERT_TRUE(second->call("get_policy_acceptance").contains("ok"));
      seed(file_, "second");
    }
    const auto before = folder_contents(data_);

    // Many reads at once, each wanting a connection of the pool, and the writes among them.
    constexpr int kReads = 40;
    for (int i = 0; i < kReads; ++i) {
      first.send_line(json{{"cmd", "get_queue_ui_state"}, {"id", 1000 + i}, {"args", {{"request", {{"queue_id", "q1"}}}}}}.dump());
      if (i == kReads / 2) {
        first.send_line(json{{"cmd", "record_policy_acceptance"}, {"id", 2000}}.dump());
        first.send_line(json{{"cmd", "save_queue_ui_state"}, {"id", 2001}, {"args", saved_view("first, saved again")}}.dump());
      }
    }
    int refused = 0;
    for (int answered = 0; answered < kReads + 2;) {
      const auto line = first.next_line();
      ASSERT_TRUE(line) << "no answer";
      if (line->contains("event")) continue;
      ++answered;
      if (line->contains("err")) {
        EXPECT_EQ((*line)["err"], (json{{"Database", {{"message", kMoved}}}})) << *line;
        ++refused;
        continue;
      }
      // Answered: from the first's own store, never from what stands at the path.
      const auto& ok = (*line)["ok"];
      if (ok.is_object() && ok.contains("search_term")) {
        EXPECT_TRUE(ok["search_term"] == "first" || ok["search_term"] == "first, saved again") << *line;
      }
    }
    // The purge empties the store and writes the empty preferences, each by the folder's path.
    const auto purged = first.call("purge_local_data");
    if (purged.contains("err")) {
      EXPECT_EQ(purged["err"], (json{{"Database", {{"message", kMoved}}}})) << purged;
    } else {
      EXPECT_EQ(scalar_sql(moved / "cache.db", "SELECT count(*) FROM queues", true), "0") << "purged in its own store";
    }
    EXPECT_EQ(first.finish(), 0);

    EXPECT_TRUE(folder_contents(data_) == before) << "the folder at the path, byte for byte (" << refused << " refused)";
    if (second) {
      EXPECT_EQ(second->call("get_queue_ui_state", {{"request", {{"queue_id", "q1"}}}})["ok"]["search_term"], "second");
      EXPECT_EQ(second->call("get_policy_acceptance")["ok"].value("accepted", true), false);
      EXPECT_EQ(second->finish(), 0);
    }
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
