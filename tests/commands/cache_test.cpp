// Clearing a queue's cache and purging local data on a full disk, against a real cache.db: the
// clear says how to make room, and the purge makes the store anew, since deleting the file is the
// one change that needs no room.
#include "testing/command_fixture.hpp"

#include "app_state/app_state.hpp"
#include "database/migrations.hpp"
#include "testing/full_disk.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace app_state = ombrel::app_state;
namespace database = ombrel::database;
using nlohmann::json;
using ombrel::testing::call;
using ombrel::testing::FullDisk;
using ombrel::testing::run_to_end;

namespace {

class CacheOnAFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = run_to_end(runtime_, app_state::AppState::create(runtime_.executor(), dir_.path())).value();
    dispatcher_ = std::make_unique<ombrel::application::Dispatcher>(runtime_, state_, sink_, exit_);
    ASSERT_TRUE(call(*dispatcher_, "record_policy_acceptance").ok);
    database::testing::insert_queue(file(), "q1");
    std::vector<ombrel::records::CachedMessage> messages;
    for (int i = 0; i < 40; ++i) {
      // Bodies of 20 KB: a cache far larger than an empty store, as a cache that fills a disk is.
      messages.push_back(database::testing::make_message(
          "q1", "m" + std::to_string(i), 1000 + i,
          R"({"kind":"walrus","n":)" + std::to_string(i) + R"(,"pad":")" + std::string(20000, 'x') + "\"}"));
    }
    auto written = run_to_end(runtime_, state_->database->cache_messages(messages));
    ASSERT_TRUE(written) << written.error().display_text();
    // The log emptied into the file, so that every later write needs room of its own.
    auto checkpoint = [](database::Connection& c) -> database::DbResult<void> {
      OMBREL_TRY(c.fetch_optional("PRAGMA wal_checkpoint(TRUNCATE)"));
      return {};
    };
    auto emptied = run_to_end(runtime_, state_->database->run_on_connection(std::move(checkpoint)));
    ASSERT_TRUE(emptied) << emptied.error().display_text();
  }

  std::filesystem::path file() const { return dir_ / "cache.db"; }

  std::string scalar(const std::string& sql) {
    auto job = [sql](database::Connection& c) -> database::DbResult<std::string> {
      const auto row = OMBREL_TRY(c.fetch_optional(sql));
      if (!row) return std::string(database::testing::kNoRow);
      const auto& value = row->at(0);
      if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
      if (const auto* text = std::get_if<std::string>(&value)) return *text;
      return std::string("?");
    };
    auto read = run_to_end(runtime_, state_->database->run_on_connection(std::move(job)));
    EXPECT_TRUE(read) << read.error().display_text();
    return read.value_or("");
  }

  ombrel::support::Runtime runtime_{2};
  ombrel::testing::TempDir dir_;
  app_state::AppStatePtr state_;
  std::shared_ptr<ombrel::testing::RecordingSink> sink_ = std::make_shared<ombrel::testing::RecordingSink>();
  std::shared_ptr<ombrel::testing::RecordingExit> exit_ = std::make_shared<ombrel::testing::RecordingExit>();
  std::unique_ptr<ombrel::application::Dispatcher> dispatcher_;
};

TEST_F(CacheOnAFullDisk, ClearingSaysHowToMakeRoomAndPurgingMakesTheStoreAnew) {
  FullDisk disk;
  const auto cleared = call(*dispatcher_, "clear_queue_cache", {{"queueId", "q1"}});
  EXPECT_FALSE(cleared.ok);
  EXPECT_EQ(
      cleared.value,
      (json{{"Database",
             {{"message", "The disk is full: free some space, or purge local data to remove the whole cache"}}}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "40") << "nothing was deleted";

  const auto purged = call(*dispatcher_, "purge_local_data");
  ASSERT_TRUE(purged.ok) << purged.value;
  EXPECT_EQ(purged.value, json(nullptr));
  for (const char* table : {"queues", "messages", "message_facet_values", "facet_value_counts", "staged_actions"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations"), std::to_string(database::embedded_migrations().size()))
      << "a store of the current schema";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings"), "1");
  const auto acceptance = call(*dispatcher_, "get_policy_acceptance");
  EXPECT_EQ(acceptance.value.value("accepted", false), true) << "the acceptance is kept: " << acceptance.value;

  // The new store takes writes in the room the old file left.
  database::testing::insert_queue(file(), "q2");
  auto written = run_to_end(runtime_, state_->database->cache_messages(std::vector{database::testing::make_message(
                                          "q2", "a", 5000, "walrus anew")}));
  ASSERT_TRUE(written) << written.error().display_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "1");
}

// The empty preferences may not be written either: the cache is purged all the same, and the
// answer says what was not done.
TEST_F(CacheOnAFullDisk, APurgeWhosePreferencesCannotBeWrittenPurgesTheCacheAndSaysSo) {
  // Something the new file cannot replace stands where preferences.json goes: a folder with a file
  // in it, which the purge cannot move aside either, every name beside it being taken.
  std::filesystem::create_directories(dir_ / "preferences.json" / "kept");
  for (int n = 1; n <= 1000; ++n) {
    std::ofstream(dir_ / ("preferences.json.unreadable-" + std::to_string(n))) << "taken";
  }
  FullDisk disk;
  const auto purged = call(*dispatcher_, "purge_local_data");
  ASSERT_FALSE(purged.ok);
  const std::string message = purged.value.value("Internal", json::object()).value("message", "");
  EXPECT_TRUE(message.starts_with("The local cache was purged, but the saved connection could not be removed ("))
      << purged.value;
  EXPECT_TRUE(message.ends_with("): free some space and purge again")) << purged.value;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queues"), "0");
}

}  // namespace
