// Following a queue live, the live status of held messages, clearing one queue's cache and purging
// local data, through ombrel-cmd: against the emulator (queues with redrive policies, held
// messages, what the cache and the queues hold afterwards) and against a scripted SQS on 127.0.0.1
// where the number of receive calls matters. The test runs under with_keyring.sh: the purge must
// delete the connection secret from a private Secret Service.
#include "command_runner.hpp"
#include "emulator_queues.hpp"
#include "scripted_sqs.hpp"

#include "app_state/secret_store.hpp"
#include "testing/store_fixture.hpp"
#include "testing/emulator.hpp"
#include "testing/paths.hpp"
#include "testing/keyring_items.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using ombrel::database::testing::query_sql;
using ombrel::database::testing::scalar_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::listed_queue_id;
using ombrel::testing::ScriptedSqs;
using ombrel::testing::sqs_answer;
using ombrel::testing::stub_message;
using ombrel::testing::StubResponse;
using ombrel::testing::TempDir;
using namespace std::chrono_literals;

namespace {

json tail_request(const std::string& id, const std::string& name, const std::string& url, bool active) {
  return {{"request",
           {{"queue_id", id}, {"queue_name", name}, {"queue_url", url}, {"region", "us-east-1"}, {"active", active}}}};
}

json fetch_request(const std::string& id, const std::string& name, const std::string& url, int visibility) {
  return {{"request",
           {{"queue_id", id}, {"queue_name", name}, {"queue_url", url}, {"region", "us-east-1"},
            {"max_messages", 10}, {"visibility_timeout", visibility}}}};
}

bool ends_in_z(const json& text) { return text.is_string() && text.get<std::string>().ends_with("Z"); }

class LiveWork : public ::testing::Test {
 protected:
  void SetUp() override { ombrel::testing::isolate_from_the_machine(dir_.path(), true); }

  std::filesystem::path cache_db() const { return dir_ / "cache.db"; }
  std::string count_of(const std::string& table, const std::string& where = "1") const {
    return scalar_sql(cache_db(), "SELECT count(*) FROM " + table + " WHERE " + where);
  }

  TempDir dir_;
};

// ---- against the emulator -------------------------------------------------------------------

class LiveWorkOnEmulator : public LiveWork {
 protected:
  // The keyring is the whole binary's: no test leaves items to the next.
  void TearDown() override { ASSERT_TRUE(ombrel::app_state::clear_connection_secrets()); }

  // Whether the record of a data folder's keyring items owes a deletion.
  static bool owes(const std::filesystem::path& dir) {
    const json record = json::parse(ombrel::testing::read_file(dir / "keyring-items.json"));
    return !record["owed"].empty() || !record["owed_older"].empty();
  }
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    queues_ = std::make_unique<ombrel::testing::EmulatorQueues>(emulator_->url());
  }
  static void TearDownTestSuite() {
    queues_.reset();
    emulator_.reset();
  }

  void connect() { ombrel::testing::save_compatible_connection(dir_.path(), emulator_->url()); }

  // The arguments of "set_aws_credentials" for a connection to the emulator with this access key (its
  // secret is the key with "-secret"); without a preset it holds for the run only.
  static json compatible_connection(const std::string& key, std::optional<std::string> preset = "localstack") {
    return json{{"awsConfig",
                 {{"target", "aws_compatible"},
                  {"endpoint_url", emulator_->url()},
                  {"region", "us-east-1"},
                  {"access_key_id", key},
                  {"secret_access_key", key + "-secret"},
                  {"preset", preset ? json(*preset) : json(nullptr)}}}};
  }

  // Where the keyring keeps the secret of the emulator connection with this access key.
  static ombrel::app_state::StoredSecretKey secret_of(const std::string& key) {
    return {emulator_->url(), "us-east-1", key};
  }

  // Saves the connection of "first-key", then sends a save of "second-key" to a run under the
  // LD_PRELOAD keyring `shim`, which creates the file that `marker_variable` names while it holds the
  // keyring's answer back, and kills that run `then` after the file appears.
  void kill_a_save_while_the_keyring_answers(const std::string& shim, const std::string& marker_variable,
                                             std::chrono::milliseconds then = {}) {
    const auto marker = dir_ / "keyring-asked";
    auto options = ombrel::testing::preloading(shim);
    options.environment.emplace_back(marker_variable, marker.string());
    // A store held back is answered after a minute, long after the kill.
    options.environment.emplace_back("OMBREL_TEST_LATE_STORE_SECONDS", "60");
    {
      CommandRunner runner(dir_.path());
      ASSERT_EQ(runner.call("set_aws_credentials", compatible_connection("first-key")), (json{{"ok", nullptr}}));
      ASSERT_EQ(runner.finish(), 0);
    }
    CommandRunner runner(dir_.path(), std::move(options));
    runner.send_line(
        json{{"cmd", "set_aws_credentials"}, {"args", compatible_connection("second-key")}, {"id", 1}}.dump());
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << "the save asked the keyring";
    std::this_thread::sleep_for(then);
    runner.kill_now();
  }

  std::string create_queue(const std::string& name, json attributes = json::object()) {
    return queues_->create_queue(name, std::move(attributes));
  }
  void send(const std::string& url, const std::string& body) { queues_->send(url, body); }
  json receive(const std::string& url) { return queues_->receive(url); }
  int message_count(const std::string& url) { return queues_->message_count(url); }
  // A queue whose messages go to a dead-letter queue after `max_receive_count` receives.
  std::pair<std::string, std::string> queue_with_dead_letters(const std::string& name, json max_receive_count) {
    const std::string dlq = create_queue(name + "-dlq");
    const json policy = {{"deadLetterTargetArn", queues_->queue_arn(dlq)},
                         {"maxReceiveCount", std::move(max_receive_count)}};
    return {create_queue(name, {{"RedrivePolicy", policy.dump()}}), dlq};
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  static std::unique_ptr<ombrel::testing::EmulatorQueues> queues_;
};

std::unique_ptr<ombrel::testing::Emulator> LiveWorkOnEmulator::emulator_;
std::unique_ptr<ombrel::testing::EmulatorQueues> LiveWorkOnEmulator::queues_;

TEST_F(LiveWorkOnEmulator, ATailStopsBeforeItsOwnReceiveWouldMoveAMessageToTheDeadLetterQueue) {
  const auto [url, dlq] = queue_with_dead_letters("tail-limit", "3");
  send(url, "watched");
  connect();
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "tail-limit");

  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "tail-limit", url, true)), (json{{"ok", true}}));
  EXPECT_EQ(runner.wait_for_event("live-tail-update", 10s), (json{{"queue_id", id}, {"new_message_count", 1}}));
  EXPECT_EQ(runner.wait_for_event("live-tail-stopped", 20s),
            (json{{"queue_id", id},
                  {"reason",
                   "a sampled message has now been received 3 times and this queue redrives at 3. Receiving it once "
                   "more would move it to the dead-letter queue."}}));
  EXPECT_EQ(runner.events_named("live-tail-update").size(), 1u) << "a message seen before is not announced again";
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(query_sql(cache_db(), "SELECT body FROM messages WHERE queue_id = '" + id + "'"),
            (std::vector<std::vector<std::string>>{{"watched"}}));
  // Counted without receiving: one more receive would move it.
  EXPECT_EQ(message_count(url), 1) << "the message is still in its queue";
  EXPECT_EQ(message_count(dlq), 0) << "and not in the dead-letter queue";
}

// A data folder deleted under a running tail: the tail stops, saying why, and receives nothing more
// that it could not store.
TEST_F(LiveWorkOnEmulator, ATailIntoADeletedDataFolderStopsAndSaysWhy) {
  const std::string url = create_queue("tail-deleted-folder");
  connect();
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "tail-deleted-folder");

  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "tail-deleted-folder", url, true)), (json{{"ok", true}}));
  std::filesystem::remove_all(dir_.path());
  send(url, "after the folder went");
  EXPECT_EQ(
      runner.wait_for_event("live-tail-stopped", 20s),
      (json{{"queue_id", id}, {"reason", "the data folder was deleted while Ombrel was running; restart Ombrel"}}));
  EXPECT_TRUE(runner.events_named("live-tail-update").empty());
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(LiveWorkOnEmulator, ALimitThatCannotBeReadStopsTheTailAtTheThirdReceiveOfOneMessage) {
  const auto [url, dlq] = queue_with_dead_letters("tail-unreadable", "abc");
  send(url, "watched");
  connect();
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "tail-unreadable");

  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "tail-unreadable", url, true)), (json{{"ok", true}}));
  EXPECT_EQ(runner.wait_for_event("live-tail-stopped", 20s),
            (json{{"queue_id", id},
                  {"reason",
                   "the same message came back 3 times and this queue's redrive policy could not be read, so there "
                   "is no way to tell how many more receives it can take."}}));
  EXPECT_EQ(runner.events_named("live-tail-update").size(), 1u);
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(LiveWorkOnEmulator, EveryStopOnRequestAnnouncesTheStoppedTailWithWhatStoppedIt) {
  const std::string url = create_queue("tail-stops");
  connect();
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "tail-stops");
  // The connection the runner holds, saved again as it is.
  const json connection = {{"target", "aws_compatible"}, {"endpoint_url", emulator_->url()}, {"region", "us-east-1"},
                           {"access_key_id", "test"}, {"secret_access_key", "test"}, {"preset", "localstack"}};
  struct Case {
    const char* what;
    std::string command;
    json args;
    json answer;
    std::string reason;
  };
  const Case cases[] = {
      {"clearing the queue's cache", "clear_queue_cache", {{"queueId", id}}, {{"ok", nullptr}},
       "the queue's cache is being cleared"},
      {"releasing the held messages (a region switch)", "release_held_messages", json::object(), {{"ok", nullptr}},
       "held messages are being released"},
      {"saving the connection", "set_aws_credentials", {{"awsConfig", connection}}, {{"ok", nullptr}},
       "the connection is being changed"},
      {"the switch turned off", "toggle_live_tail", tail_request(id, "tail-stops", url, false), {{"ok", false}},
       "it was turned off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(runner.call("toggle_live_tail", tail_request(id, "tail-stops", url, true)), (json{{"ok", true}}));
    runner.events.clear();
    EXPECT_EQ(runner.call(c.command, c.args), c.answer);
    // Announced before the answer, once the tail has ended, with what stopped it.
    EXPECT_EQ(runner.events_named("live-tail-stopped"), (std::vector<json>{{{"queue_id", id}, {"reason", c.reason}}}));
  }
  // With no tail running, the same commands announce nothing.
  runner.events.clear();
  EXPECT_EQ(runner.call("clear_queue_cache", {{"queueId", id}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(runner.events_named("live-tail-stopped").empty());
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(LiveWorkOnEmulator, LiveStatusVouchesOnlyForReceiptsWithMoreThanFiveSecondsLeft) {
  const std::string long_url = create_queue("status-long");
  const std::string short_url = create_queue("status-short");
  send(long_url, "long");
  send(short_url, "short");
  connect();
  CommandRunner runner(dir_.path());
  const std::string long_id = listed_queue_id(runner, "status-long");
  const std::string short_id = listed_queue_id(runner, "status-short");
  ASSERT_EQ(runner.call("fetch_messages", fetch_request(long_id, "status-long", long_url, 60))["ok"]["persisted_count"],
            1);
  ASSERT_EQ(
      runner.call("fetch_messages", fetch_request(short_id, "status-short", short_url, 5))["ok"]["persisted_count"], 1);
  const std::string long_message =
      scalar_sql(cache_db(), "SELECT message_id FROM messages WHERE queue_id = '" + long_id + "'");
  const std::string short_message =
      scalar_sql(cache_db(), "SELECT message_id FROM messages WHERE queue_id = '" + short_id + "'");

  auto held =
      runner.call("get_live_message_status",
                  {{"request", {{"queue_url", long_url}, {"message_ids", {long_message, "unknown", long_message}}}}});
  ASSERT_TRUE(held.contains("ok")) << held;
  ASSERT_EQ(held["ok"].size(), 3u);
  EXPECT_EQ(held["ok"][0]["message_id"], long_message);
  EXPECT_EQ(held["ok"][0]["actionable"], true);
  EXPECT_TRUE(ends_in_z(held["ok"][0]["received_at"])) << held;
  EXPECT_TRUE(ends_in_z(held["ok"][0]["visibility_deadline"])) << held;
  EXPECT_EQ(held["ok"][1], (json{{"message_id", "unknown"}, {"actionable", false}, {"received_at", nullptr},
                                 {"visibility_deadline", nullptr}}));
  EXPECT_EQ(held["ok"][2], held["ok"][0]) << "a listed twice id is answered twice";
  // The receipt belongs to its own queue URL only.
  EXPECT_EQ(
      runner.call("get_live_message_status",
                  {{"request", {{"queue_url", short_url}, {"message_ids", {long_message}}}}})["ok"][0]["actionable"],
      false);

  runner.events.clear();
  const json not_actionable = {{"message_id", short_message}, {"actionable", false}, {"received_at", nullptr},
                               {"visibility_deadline", nullptr}};
  EXPECT_EQ(runner.call("get_live_message_status",
                        {{"request", {{"queue_url", short_url}, {"message_ids", {short_message}}}}}),
            (json{{"ok", {not_actionable}}}));
  // The receipt with 5 seconds or less left is dropped, and the held counts follow.
  auto changed = runner.events_named("held-messages-changed");
  if (changed.empty()) {
    if (auto event = runner.wait_for_event("held-messages-changed", 5s)) changed.push_back(*event);
  }
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), (json{{"message_count", 1}, {"queue_count", 1}}));
  EXPECT_EQ(runner.call("get_live_message_status",
                        {{"request", {{"queue_url", short_url}, {"message_ids", {short_message}}}}}),
            (json{{"ok", {not_actionable}}}));
  EXPECT_EQ(
      runner.call("get_live_message_status", {{"request", {{"queue_url", long_url}, {"message_ids", json::array()}}}}),
      (json{{"ok", json::array()}}));
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(LiveWorkOnEmulator, ClearingOneQueueReleasesItsMessagesAndDeletesItsRowsAndSearchEntriesOnly) {
  const std::string cleared_url = create_queue("clear-a");
  const std::string kept_url = create_queue("clear-b");
  for (int i = 0; i < 3; ++i) send(cleared_url, R"({"order":"apple )" + std::to_string(i) + R"("})");
  for (int i = 0; i < 2; ++i) send(kept_url, R"({"order":"apple )" + std::to_string(i) + R"("})");
  connect();
  CommandRunner runner(dir_.path());
  const std::string cleared = listed_queue_id(runner, "clear-a");
  const std::string kept = listed_queue_id(runner, "clear-b");
  ASSERT_EQ(runner.call("fetch_messages", fetch_request(cleared, "clear-a", cleared_url, 600))["ok"]["persisted_count"],
            3);
  ASSERT_EQ(runner.call("fetch_messages", fetch_request(kept, "clear-b", kept_url, 600))["ok"]["persisted_count"], 2);
  ASSERT_EQ(runner.call("save_queue_ui_state", {{"request", {{"queue_id", cleared}, {"active_mode", "live"},
                                                             {"inspector_open", true}, {"facet_filter_open", false}}}}),
            (json{{"ok", nullptr}}));
  ASSERT_NE(count_of("message_facet_values"), "0");

  runner.events.clear();
  EXPECT_EQ(runner.call("clear_queue_cache", {{"queueId", cleared}}), (json{{"ok", nullptr}}));
  const auto progress = runner.events_named("release-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (json{{"released", 3}, {"failed", 0}, {"total", 3}}));

  auto search = [&](const std::string& id) {
    auto page = runner.call("query_cached_messages",
                            {{"request", {{"queue_id", id}, {"search_term", "apple"}, {"facet_filters", json::array()},
                                          {"sort_direction", "desc"}, {"page_size", 50}}}});
    return page["ok"]["total_count"];
  };
  EXPECT_EQ(search(cleared), 0);
  EXPECT_EQ(search(kept), 2);
  auto view_state = runner.call("get_queue_ui_state", {{"request", {{"queue_id", cleared}}}});
  EXPECT_EQ(view_state["ok"]["inspector_open"], true) << "the queue's view state stays: " << view_state;
  // Clearing again, and clearing a queue that is not stored, changes nothing and releases nothing.
  runner.events.clear();
  EXPECT_EQ(runner.call("clear_queue_cache", {{"queueId", cleared}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.call("clear_queue_cache", {{"queueId", "no-such-queue"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(runner.events_named("release-progress").empty() ||
              runner.events_named("release-progress").back()["total"] == 0);
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(count_of("messages", "queue_id = '" + cleared + "'"), "0");
  EXPECT_EQ(count_of("messages", "queue_id = '" + kept + "'"), "2");
  EXPECT_EQ(count_of("message_facet_values", "message_rowid NOT IN (SELECT rowid FROM messages)"), "0");
  EXPECT_EQ(count_of("facet_value_counts", "queue_id = '" + cleared + "'"), "0");
  EXPECT_EQ(count_of("queues", "id = '" + cleared + "'"), "1");
  // The index and its content table still agree.
  EXPECT_NO_THROW(query_sql(cache_db(), "INSERT INTO message_search(message_search) VALUES('integrity-check')"));
  EXPECT_EQ(receive(cleared_url).size(), 3u) << "the cleared queue's messages are visible again";
  EXPECT_EQ(receive(kept_url).size(), 0u) << "the other queue's messages are still held";
}

TEST_F(LiveWorkOnEmulator, PurgingEmptiesEverythingButThePolicyAcceptanceAndForgetsTheConnection) {
  const std::string url = create_queue("purge-q");
  send(url, "one");
  send(url, "two");
  const json connection = {{"target", "aws_compatible"}, {"endpoint_url", emulator_->url()}, {"region", "us-east-1"},
                           {"access_key_id", "purge-key"}, {"secret_access_key", "purge-secret"},
                           {"preset", "localstack"}};
  const ombrel::app_state::StoredSecretKey secret{emulator_->url(), "us-east-1", "purge-key"};
  const auto preferences = dir_.path() / "preferences.json";
  {
    CommandRunner runner(dir_.path());
    ASSERT_EQ(runner.call("set_aws_credentials", {{"awsConfig", connection}}), (json{{"ok", nullptr}}));
    ASSERT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
    const std::string id = listed_queue_id(runner, "purge-q");
    ASSERT_EQ(runner.call("fetch_messages", fetch_request(id, "purge-q", url, 600))["ok"]["persisted_count"], 2);
    ASSERT_EQ(
        runner.call(
            "save_queue_ui_state",
            {{"request",
              {{"queue_id", id}, {"active_mode", "live"}, {"inspector_open", true}, {"facet_filter_open", false}}}}),
        (json{{"ok", nullptr}}));
    json settings = {{"s3_auto_retrieve_enabled", true}, {"s3_auto_retrieve_max_bytes", 1000},
                     {"s3_bucket_property_names", json::array()}, {"s3_key_property_names", json::array()},
                     {"s3_path_property_names", json::array()}};
    ASSERT_TRUE(runner.call("set_payload_retrieval_settings", {{"request", settings}}).contains("ok"));
    ASSERT_EQ(lookup_connection_secret(secret).value(), "purge-secret");

    runner.events.clear();
    EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}}));
    EXPECT_TRUE(runner.events_named("release-progress").empty()) << "the purge releases silently";
    EXPECT_EQ(runner.call("get_release_status"),
              json::parse(R"({"ok":{"held":{"message_count":0,"queue_count":0},)"
                          R"("progress":{"released":2,"failed":0,"total":2}}})"));
    EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.call("get_credential_preferences"),
              json::parse(R"({"ok":{"saved_config":null,"last_used_profile":null}})"));
    EXPECT_EQ(runner.call("get_payload_retrieval_settings")["ok"]["s3_auto_retrieve_enabled"], false)
        << "settings are back to their defaults";
    EXPECT_EQ(runner.call("get_policy_acceptance")["ok"]["accepted"], true);
    EXPECT_EQ(runner.call("purge_local_data"), (json{{"ok", nullptr}})) << "a second purge runs on empty tables";
    EXPECT_EQ(runner.finish(), 0);
  }
  for (const std::string table : {"queues", "messages", "facet_names", "message_facet_values", "facet_value_counts",
                                  "facet_name_counts", "queue_ui_state", "staged_actions", "publish_runs",
                                  "staged_action_history"}) {
    EXPECT_EQ(count_of(table), "0") << table;
  }
  EXPECT_EQ(query_sql(cache_db(), "SELECT key FROM app_settings"),
            (std::vector<std::vector<std::string>>{{"policy_acceptance"}}));
  EXPECT_EQ(json::parse(ombrel::testing::read_file(preferences)),
            json::parse(R"({"saved_config":null,"last_used_profile":null})"));
  EXPECT_EQ(lookup_connection_secret(secret).value(), std::nullopt) << "the secret is gone from the Secret Service";
  EXPECT_EQ(receive(url).size(), 2u) << "the held messages were released";
}

// A Secret Service that refuses to delete (ombrel-cmd under the LD_PRELOAD library of
// tests/testing): the purge does all the rest and answers, as a success, that the connection's
// secret stayed in the system keyring, its text shown as outside text. The deletion stays owed in app_settings,
// through a kill and through a start where it is refused again, until a start makes it; that
// start spares the connection saved meanwhile.
TEST_F(LiveWorkOnEmulator, APurgeWhoseSecretTheKeyringKeepsSaysSoAndEachStartDeletesItUntilItIsGone) {
  auto connection = [](const std::string& key, const std::string& secret) {
    return json{{"awsConfig",
                 {{"target", "aws_compatible"}, {"endpoint_url", emulator_->url()}, {"region", "us-east-1"},
                  {"access_key_id", key}, {"secret_access_key", secret}, {"preset", "localstack"}}}};
  };
  const ombrel::app_state::StoredSecretKey purged{emulator_->url(), "us-east-1", "purged-key"};
  const ombrel::app_state::StoredSecretKey later{emulator_->url(), "us-east-1", "later-key"};
  const auto log = dir_ / "refused-start.log";
  {
    CommandRunner runner(dir_.path());
    ASSERT_EQ(runner.call("set_aws_credentials", connection("purged-key", "purged-secret")), (json{{"ok", nullptr}}));
    ASSERT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
    json payload = {{"s3_auto_retrieve_enabled", true}, {"s3_auto_retrieve_max_bytes", 1000},
                    {"s3_bucket_property_names", json::array()}, {"s3_key_property_names", json::array()},
                    {"s3_path_property_names", json::array()}};
    ASSERT_TRUE(runner.call("set_payload_retrieval_settings", {{"request", payload}}).contains("ok"));
    ASSERT_EQ(runner.finish(), 0);
  }
  ASSERT_EQ(lookup_connection_secret(purged).value(), "purged-secret");
  {
    SCOPED_TRACE("the purge, refused");
    CommandRunner runner(dir_.path(), ombrel::testing::preloading(OMBREL_REFUSED_SECRET_DELETION_SHIM));
    const json kept = {
        {"ok", {{"reason", "The keyring refused to delete the item\\n\\x1b[2Jat once"}, {"stays", false}}}};
    EXPECT_EQ(runner.call("purge_local_data"), kept);
    EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.call("get_credential_preferences"),
              json::parse(R"({"ok":{"saved_config":null,"last_used_profile":null}})"));
    EXPECT_EQ(runner.call("get_payload_retrieval_settings")["ok"]["s3_auto_retrieve_enabled"], false);
    EXPECT_EQ(runner.call("purge_local_data"), kept) << "a second purge still owes the deletion";
    runner.kill_now();
  }
  EXPECT_EQ(json::parse(ombrel::testing::read_file(dir_ / "preferences.json")),
            json::parse(R"({"saved_config":null,"last_used_profile":null})"));
  EXPECT_TRUE(owes(dir_.path())) << "the owed deletion outlives the kill";
  EXPECT_EQ(lookup_connection_secret(purged).value(), "purged-secret");
  {
    SCOPED_TRACE("a start where the deletion is refused again");
    CommandRunner runner(dir_.path(), ombrel::testing::preloading(OMBREL_REFUSED_SECRET_DELETION_SHIM, log));
    EXPECT_EQ(runner.call("get_policy_acceptance")["ok"]["accepted"], true) << "the start goes on";
    // Saved while the deletion is still owed: the next start must spare it.
    EXPECT_EQ(runner.call("set_aws_credentials", connection("later-key", "later-secret")), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_NE(ombrel::testing::read_file(log).find(
                "Could not delete the connection secrets this data folder no longer needs from the Secret "
                "Service: The keyring refused to delete the item\\n\\x1b[2Jat once; the next start tries again"),
            std::string::npos)
      << ombrel::testing::read_file(log);
  EXPECT_TRUE(owes(dir_.path()));
  EXPECT_EQ(lookup_connection_secret(purged).value(), "purged-secret");
  {
    SCOPED_TRACE("a start that reaches the keyring");
    CommandRunner runner(dir_.path());
    EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["access_key_id"], "later-key");
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(lookup_connection_secret(purged).value(), std::nullopt) << "the purged connection's secret is gone";
  EXPECT_EQ(lookup_connection_secret(later).value(), "later-secret");
  EXPECT_FALSE(owes(dir_.path()));
}

using ombrel::testing::lock_keyring;
using ombrel::testing::unlock_keyring;

// Each way the keyring keeps a connection secret that Ombrel stored: the purge (when the case
// purges) deletes the local data all the same and says in its answer that the secret is still in the
// keyring; the deletion stays owed through a start that still cannot make it, and the first start
// that can deletes it. Where no secret ever reached a keyring (no session bus at all), nothing is
// owed and the purge is a plain success.
TEST_F(LiveWorkOnEmulator, EverySecretAPurgeOrASaveCouldNotDeleteIsOwedUntilAStartDeletesIt) {
  const ombrel::app_state::StoredSecretKey first{emulator_->url(), "us-east-1", "first-key"};
  const auto refusing = [] { return ombrel::testing::preloading(OMBREL_REFUSED_SECRET_DELETION_SHIM); };
  const auto no_bus = [] {
    ombrel::testing::RunnerOptions options;
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    return options;
  };
  const std::string refusal = "The keyring refused to delete the item\\n\\x1b[2Jat once";
  const auto save_first = [&](const std::filesystem::path& dir) {
    CommandRunner runner(dir);
    EXPECT_EQ(runner.call("set_aws_credentials", compatible_connection("first-key")), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.finish(), 0);
  };
  const auto save_session_only = [&](CommandRunner& runner) {
    EXPECT_EQ(runner.call("set_aws_credentials", compatible_connection("second-key", std::nullopt)),
              (json{{"ok", {{"reason", "custom endpoints are not remembered"}, {"saved_connection_stays", false}}}}));
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> before;  // earlier runs
    ombrel::testing::RunnerOptions options;                    // of the run that purges and the next start
    std::function<void(CommandRunner&)> in_run;                // before the purge, in its run
    bool purge;
    json purge_answer;
    bool owed;                                                                // by the folder's record
    std::function<void()> release;                                            // lets the keyring delete again
    std::optional<ombrel::testing::RunnerOptions> next_start = std::nullopt;  // when not `options`
  };
  const bool owed = true;
  const bool accepted = false;
  const Case cases[] = {
      {"a locked keyring",
       [&](const std::filesystem::path& dir) {
         save_first(dir);
         lock_keyring();
       },
       {},
       [](CommandRunner&) {},
       true,
       json{{"ok", {{"reason", "the system keyring is locked"}, {"stays", false}}}},
       owed,
       unlock_keyring},
      {"an earlier connection's secret left by a session-only save", save_first, refusing(), save_session_only, true,
       json{{"ok", {{"reason", refusal}, {"stays", false}}}}, owed, [] {}},
      {"a save whose deletion of the earlier secret is refused", save_first, refusing(), save_session_only, false,
       json(), owed, [] {}},
      {"no session bus at all", [](const std::filesystem::path&) {}, no_bus(),
       [&](CommandRunner& runner) {
         const json saved = runner.call("set_aws_credentials", compatible_connection("first-key"));
         EXPECT_TRUE(
             saved["ok"]["reason"].get<std::string>().starts_with("the system keyring did not store its secret"))
             << saved;
       },
       true, json{{"ok", nullptr}}, accepted, [] {}},
      // An older version's item, which its saved compatible choice names.
      {"a store from an older version, then no session bus",
       [&](const std::filesystem::path& dir) {
         save_first(dir);
         ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
         std::filesystem::remove(dir / "keyring-items.json");
         ombrel::testing::store_earlier_item(first, "first-key-secret");
       },
       no_bus(), [](CommandRunner&) {}, true,
       json{{"ok", {{"reason", "Could not connect: No such file or directory"}, {"stays", false}}}}, owed, [] {}},
      // A secret an older version kept in the clear in preferences.json, which no keyring could take
      // in: it never reached one, so nothing is owed.
      {"an older version's secret in the clear, and no session bus at all",
       [&](const std::filesystem::path& dir) {
         ombrel::testing::save_compatible_connection(dir, emulator_->url());
         {
           CommandRunner runner(dir, no_bus());
           EXPECT_EQ(runner.finish(), 0);
         }
       },
       no_bus(), [](CommandRunner&) {}, true, json{{"ok", nullptr}}, accepted, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto settings = [&] { return query_sql(dir / "cache.db", "SELECT key FROM app_settings ORDER BY key"); };
    const std::vector<std::vector<std::string>> accepted_only{{"policy_acceptance"}};
    c.before(dir.path());
    {
      CommandRunner runner(dir.path(), c.options);
      ASSERT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
      c.in_run(runner);
      if (c.purge) {
        EXPECT_EQ(runner.call("purge_local_data"), c.purge_answer);
        EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", nullptr}})) << "the connection is forgotten";
        EXPECT_EQ(runner.call("purge_local_data"), c.purge_answer) << "a second purge answers the same";
      }
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(owes(dir.path()), c.owed);
    {
      SCOPED_TRACE("a start that still cannot delete");
      CommandRunner runner(dir.path(), c.next_start ? *c.next_start : c.options);
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(owes(dir.path()), c.owed);
    c.release();
    EXPECT_EQ(lookup_connection_secret(first).value(),
              c.owed ? std::optional<std::string>("first-key-secret") : std::nullopt)
        << "kept by the keyring";
    {
      SCOPED_TRACE("a start that can delete");
      CommandRunner runner(dir.path());
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(lookup_connection_secret(first).value(), std::nullopt) << "the secret is gone";
    EXPECT_FALSE(owes(dir.path()));
    EXPECT_EQ(settings(), accepted_only);
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
}

// A save that replaces a stored connection deletes the earlier secret after the new one is stored;
// a process killed while the keyring has not answered that deletion leaves it owed, and the next
// start deletes it, sparing the saved connection's.
TEST_F(LiveWorkOnEmulator, ASaveKilledWhileTheKeyringDeletesTheEarlierSecretLeavesItOwed) {
  const auto first = secret_of("first-key");
  const auto second = secret_of("second-key");
  ASSERT_NO_FATAL_FAILURE(kill_a_save_while_the_keyring_answers(OMBREL_REFUSED_SECRET_DELETION_SHIM,
                                                                "OMBREL_TEST_STALLED_DELETION_MARKER"));
  EXPECT_EQ(lookup_connection_secret(first).value(), "first-key-secret");
  {
    CommandRunner runner(dir_.path());
    EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["access_key_id"], "second-key");
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(lookup_connection_secret(first).value(), std::nullopt) << "the earlier secret is gone";
  EXPECT_EQ(lookup_connection_secret(second).value(), "second-key-secret");
  EXPECT_FALSE(owes(dir_.path()));
}

// A keyring that answers the store of a secret only after Ombrel stopped waiting for it (an unlock
// prompt left open while the user types the password), having stored it: the save holds for this
// run only, yet the secret is in the keyring. A purge while the keyring cannot be asked says so, and
// the next start deletes the secret, which no saved choice names.
TEST_F(LiveWorkOnEmulator, ASecretTheKeyringStoresAfterTheSaveGaveUpIsOwedUntilAStartDeletesIt) {
  const ombrel::app_state::StoredSecretKey late{emulator_->url(), "us-east-1", "late-key"};
  {
    CommandRunner runner(dir_.path(), ombrel::testing::preloading(OMBREL_LATE_SECRET_STORE_SHIM));
    ASSERT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
    EXPECT_EQ(runner.call("set_aws_credentials", compatible_connection("late-key")),
              (json{{"ok",
                     {{"reason",
                       "the system keyring did not store its secret (the Secret Service did not answer "
                       "within 3 s)"},
                      {"saved_connection_stays", false}}}}));
    EXPECT_EQ(lookup_connection_secret(late).value(), "late-key-secret") << "stored all the same";
    EXPECT_EQ(runner.call("purge_local_data"),
              (json{{"ok", {{"reason", "an earlier call to the Secret Service has not returned"}, {"stays", false}}}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_TRUE(owes(dir_.path()));
  {
    CommandRunner runner(dir_.path());
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(lookup_connection_secret(late).value(), std::nullopt) << "the secret no choice names is gone";
  EXPECT_FALSE(owes(dir_.path()));
}

// A save killed while the keyring has not answered the store of the new secret: preferences.json
// still names the connection saved before, whose secret the keyring keeps, and the next start runs
// it, deleting the new secret that no file names.
TEST_F(LiveWorkOnEmulator, ASaveKilledWhileTheKeyringStoresTheNewSecretLeavesTheSavedConnectionWhole) {
  const auto first = secret_of("first-key");
  const auto second = secret_of("second-key");
  // Within the store's time limit, while the save waits for the keyring's answer.
  ASSERT_NO_FATAL_FAILURE(kill_a_save_while_the_keyring_answers(
      OMBREL_LATE_SECRET_STORE_SHIM, "OMBREL_TEST_LATE_STORE_MARKER", std::chrono::seconds(1)));
  EXPECT_EQ(json::parse(ombrel::testing::read_file(dir_ / "preferences.json"))["saved_config"]["access_key_id"],
            "first-key");
  {
    CommandRunner runner(dir_.path());
    const json current = runner.call("get_current_aws_config")["ok"];
    EXPECT_EQ(current["access_key_id"], "first-key");
    EXPECT_EQ(current["secret_access_key"], "first-key-secret");
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(lookup_connection_secret(first).value(), "first-key-secret");
  EXPECT_EQ(lookup_connection_secret(second).value(), std::nullopt) << "the unsaved secret is gone";
}

// A save whose secret the locked keyring does not store: the connection holds for this run, and the
// answer says that the connection saved before stays saved; preferences.json and the preferences
// record still name it, and the next start runs it with its secret.
TEST_F(LiveWorkOnEmulator, ASaveTheLockedKeyringDoesNotStoreLeavesTheSavedConnectionToTheNextStart) {
  {
    CommandRunner runner(dir_.path());
    ASSERT_EQ(runner.call("set_aws_credentials", compatible_connection("saved-key")), (json{{"ok", nullptr}}));
    ASSERT_EQ(runner.finish(), 0);
  }
  lock_keyring();
  {
    CommandRunner runner(dir_.path());
    const json answer = runner.call("set_aws_credentials", compatible_connection("other-key"));
    EXPECT_TRUE(answer["ok"]["reason"].get<std::string>().starts_with("the system keyring did not store its secret"))
        << answer;
    EXPECT_TRUE(answer["ok"].value("saved_connection_stays", false)) << answer;
    EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["access_key_id"], "other-key");
    EXPECT_EQ(runner.call("get_credential_preferences")["ok"]["saved_config"]["access_key_id"], "saved-key");
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(json::parse(ombrel::testing::read_file(dir_ / "preferences.json"))["saved_config"]["access_key_id"],
            "saved-key");
  unlock_keyring();
  {
    CommandRunner runner(dir_.path());
    const json current = runner.call("get_current_aws_config")["ok"];
    EXPECT_EQ(current["access_key_id"], "saved-key");
    EXPECT_EQ(current["secret_access_key"], "saved-key-secret");
    EXPECT_EQ(runner.finish(), 0);
  }
  ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
}

// The saved connection saved again and again while the keyring refuses every deletion: each save
// answers success and owes the replaced secret. The record of which item is the saved one is the
// data folder's own, beside preferences.json: a start after the message cache is removed runs the
// last secret saved, and the first start that can delete leaves that one alone.
TEST_F(LiveWorkOnEmulator, ResavesWhoseReplacedSecretsTheKeyringKeepsRunTheLastOneWithoutTheCache) {
  const auto saved = secret_of("saved-key");
  const auto with_secret = [&](const std::string& secret) {
    json connection = compatible_connection("saved-key");
    connection["awsConfig"]["secret_access_key"] = secret;
    return connection;
  };
  {
    CommandRunner runner(dir_.path(), ombrel::testing::preloading(OMBREL_REFUSED_SECRET_DELETION_SHIM));
    for (const std::string secret : {"first-secret", "second-secret", "third-secret"}) {
      EXPECT_EQ(runner.call("set_aws_credentials", with_secret(secret)), (json{{"ok", nullptr}}));
      // The keyring dates its items to the second: each is stored in a second of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(ombrel::testing::items_of(saved), 3u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("cache.db")) std::filesystem::remove(entry.path());
  }
  {
    CommandRunner runner(dir_.path(), ombrel::testing::preloading(OMBREL_REFUSED_SECRET_DELETION_SHIM));
    EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["secret_access_key"], "third-secret");
    EXPECT_EQ(runner.finish(), 0);
  }
  {
    CommandRunner runner(dir_.path());
    EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["secret_access_key"], "third-secret");
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_EQ(ombrel::testing::items_of(saved), 1u) << "the replaced secrets are gone";
  EXPECT_EQ(lookup_connection_secret(saved).value(), "third-secret");
}

// An older version's item (the connection's attributes alone) that preferences.json names is moved
// into an item of the data folder's own at the first start, the older one owed until the keyring
// deletes it; Delete All Data then deletes the moved one, also when the keyring was locked at the
// purge and the deletion was made up by a later start.
TEST_F(LiveWorkOnEmulator, AnOlderVersionsItemIsMovedAndGoesWithDeleteAllData) {
  struct Case {
    std::string name;
    ombrel::testing::RunnerOptions first_start;
    bool locked_purge;
  };
  const Case cases[] = {
      {"its deletion refused at the first start",
       ombrel::testing::preloading(OMBREL_REFUSED_SECRET_DELETION_SHIM), false},
      {"a purge on a locked keyring", {}, true},
  };
  const auto older = secret_of("older-key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      CommandRunner runner(dir.path());
      ASSERT_EQ(runner.call("set_aws_credentials", compatible_connection("older-key")), (json{{"ok", nullptr}}));
      ASSERT_EQ(runner.finish(), 0);
    }
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
    std::filesystem::remove(dir / "keyring-items.json");
    ASSERT_NO_FATAL_FAILURE(ombrel::testing::store_earlier_item(older, "older-key-secret"));
    {
      CommandRunner runner(dir.path(), c.first_start);
      EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["secret_access_key"], "older-key-secret");
      EXPECT_EQ(runner.finish(), 0);
    }
    {
      CommandRunner runner(dir.path());
      EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["secret_access_key"], "older-key-secret");
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::testing::items_of(older), 1u) << "moved: the older item is gone";
    if (c.locked_purge) {
      ASSERT_NO_FATAL_FAILURE(lock_keyring());
    }
    {
      CommandRunner runner(dir.path());
      const json purged = runner.call("purge_local_data");
      const json expected = c.locked_purge
                                ? json{{"ok", {{"reason", "the system keyring is locked"}, {"stays", false}}}}
                                : json{{"ok", nullptr}};
      EXPECT_EQ(purged, expected);
      EXPECT_EQ(runner.finish(), 0);
    }
    if (c.locked_purge) {
      ASSERT_NO_FATAL_FAILURE(unlock_keyring());
      CommandRunner runner(dir.path());
      EXPECT_EQ(runner.finish(), 0);
    }
    EXPECT_EQ(ombrel::testing::items_of(older), 0u) << "no item of the purged connection is left";
    ASSERT_TRUE(ombrel::app_state::clear_connection_secrets());
  }
}

// Saves and purges sent all at once change the connection one at a time: whichever ends last
// decides, and then the running program, preferences.json and the keyring agree, the keyring
// holding the saved choice's secret and no other.
TEST_F(LiveWorkOnEmulator, SavesAndPurgesSentAtOnceLeaveTheKeyringHoldingTheSavedChoicesSecretAlone) {
  CommandRunner runner(dir_.path());
  ASSERT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
  int id = 100;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) {
      keys.push_back("r" + std::to_string(round) + "-key" + std::to_string(i));
      runner.send_line(
          json{{"cmd", "set_aws_credentials"}, {"args", compatible_connection(keys.back())}, {"id", ++id}}.dump());
      if (i == 3) runner.send_line(json{{"cmd", "purge_local_data"}, {"id", ++id}}.dump());
    }
    for (int answered = 0; answered < 7;) {
      const auto line = runner.next_line();
      ASSERT_TRUE(line) << "no answer";
      if (line->contains("event")) continue;
      ++answered;
      EXPECT_TRUE(line->contains("ok")) << *line;
    }
    const json current = runner.call("get_current_aws_config")["ok"];
    const json saved = json::parse(ombrel::testing::read_file(dir_.path() / "preferences.json"))["saved_config"];
    const json saved_key = saved.is_null() ? json() : saved["access_key_id"];
    EXPECT_EQ(current.is_null() ? json() : current["access_key_id"], saved_key);
    for (const std::string& key : keys) {
      const ombrel::app_state::StoredSecretKey stored{emulator_->url(), "us-east-1", key};
      EXPECT_EQ(lookup_connection_secret(stored).value(),
                saved_key == key ? std::optional<std::string>(key + "-secret") : std::nullopt)
          << key << " (saved: " << saved_key << ")";
    }
  }
  EXPECT_EQ(runner.finish(), 0);
}

// ---- against a scripted SQS ------------------------------------------------------------------

class LiveTailOnScriptedSqs : public LiveWork {
 protected:
  void connect(const ScriptedSqs& sqs) { ombrel::testing::save_compatible_connection(dir_.path(), sqs.endpoint()); }
};

TEST_F(LiveTailOnScriptedSqs, TwoStartsSentTogetherLeaveOneTailThatOneStopEnds) {
  ScriptedSqs sqs("quiet", 0, [](int, int) { return sqs_answer(json::object()); });
  connect(sqs);
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "quiet");

  for (int call = 1; call <= 2; ++call) {
    runner.send_line(json{{"cmd", "toggle_live_tail"}, {"args", tail_request(id, "quiet", sqs.url(), true)},
                          {"id", 100 + call}}.dump());
  }
  for (int answered = 0; answered < 2;) {
    auto line = runner.next_line(10s);
    ASSERT_TRUE(line.has_value());
    if (line->contains("event")) continue;
    EXPECT_EQ((*line)["ok"], true) << *line;
    ++answered;
  }
  runner.read_events_for(4s);
  ASSERT_FALSE(sqs.receives().empty()) << "the first receive does not wait for the interval";
  for (const auto& input : sqs.receives()) {
    EXPECT_EQ(input["MaxNumberOfMessages"], 1);
    EXPECT_EQ(input["VisibilityTimeout"], 1);
    EXPECT_EQ(input["WaitTimeSeconds"], 1);
  }

  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "quiet", sqs.url(), false)), (json{{"ok", false}}));
  const auto after_stop = sqs.receives().size();
  runner.read_events_for(4s);
  EXPECT_EQ(sqs.receives().size(), after_stop) << "no tail is left receiving";
  const std::vector<json> stopped_once = {{{"queue_id", id}, {"reason", "it was turned off"}}};
  EXPECT_EQ(runner.events_named("live-tail-stopped"), stopped_once) << "the one tail is announced once";
  // Stopping what is not running answers false and changes nothing.
  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "quiet", sqs.url(), false)), (json{{"ok", false}}));
  EXPECT_EQ(runner.events_named("live-tail-stopped"), stopped_once);
  EXPECT_EQ(runner.finish(), 0);
}

// A tail of a queue started while its cache is being cleared (here while the clear releases the
// queue's held messages, which SQS answers slowly) starts once the clear has answered: nothing it
// receives is deleted by the clear, which the tail would not receive again.
TEST_F(LiveTailOnScriptedSqs, ATailStartedWhileItsQueuesCacheIsClearedStartsOnceTheClearHasAnswered) {
  std::atomic<int> next{0};
  ScriptedSqs sqs("cleared-tail", 100, [&](int, int asked) {
    json list = json::array();
    for (int i = 0; i < asked; ++i) list.push_back(stub_message("m-" + std::to_string(next.fetch_add(1))));
    return sqs_answer({{"Messages", list}});
  });
  sqs.script("AmazonSQS.ChangeMessageVisibilityBatch", ombrel::testing::every_visibility_changed(1500ms));
  connect(sqs);
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "cleared-tail");
  const json fetched = runner.call("fetch_messages", fetch_request(id, "cleared-tail", sqs.url(), 600));
  ASSERT_TRUE(fetched.contains("ok")) << fetched;

  ombrel::testing::SentCommands sent(runner);
  sent.send(800, "clear_queue_cache", {{"queueId", id}});
  ASSERT_TRUE(sqs.wait_for_call_of("AmazonSQS.ChangeMessageVisibilityBatch"));
  sent.send(801, "toggle_live_tail", tail_request(id, "cleared-tail", sqs.url(), true));
  EXPECT_EQ(sent.answer_to(800), (json{{"ok", nullptr}}));
  EXPECT_EQ(sent.answer_to(801), (json{{"ok", true}}));
  EXPECT_EQ(sent.order(), (std::vector<int>{800, 801})) << "the tail starts once the clear has answered";
  ASSERT_TRUE(runner.wait_for_event("live-tail-update", 10s).has_value());
  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "cleared-tail", sqs.url(), false)), (json{{"ok", false}}));
  EXPECT_EQ(runner.finish(), 0);
  // The fetch took m-0 to m-9; the tail's first receive brought m-10.
  EXPECT_EQ(scalar_sql(dir_ / "cache.db", "SELECT count(*) FROM messages WHERE message_id = 'm-10'"), "1")
      << "what the tail received first stays cached";
}

// A clear of a queue and a start of its tail written back to back take effect in that order,
// however their tasks happen to be scheduled: the clear never stops the tail started after it, and
// the one stop that comes, the switch turned off, says so.
TEST_F(LiveTailOnScriptedSqs, AClearAndATailStartWrittenBackToBackTakeEffectInThatOrder) {
  ScriptedSqs sqs("clear-then-tail", 0, [](int, int) { return sqs_answer(json::object()); });
  connect(sqs);
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "clear-then-tail");
  ombrel::testing::SentCommands sent(runner);
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    runner.events.clear();
    sent.send(3 * round + 1, "clear_queue_cache", {{"queueId", id}});
    sent.send(3 * round + 2, "toggle_live_tail", tail_request(id, "clear-then-tail", sqs.url(), true));
    EXPECT_EQ(sent.answer_to(3 * round + 1), (json{{"ok", nullptr}}));
    EXPECT_EQ(sent.answer_to(3 * round + 2), (json{{"ok", true}}));
    sent.send(3 * round + 3, "toggle_live_tail", tail_request(id, "clear-then-tail", sqs.url(), false));
    EXPECT_EQ(sent.answer_to(3 * round + 3), (json{{"ok", false}}));
    EXPECT_EQ(runner.events_named("live-tail-stopped"),
              (std::vector<json>{{{"queue_id", id}, {"reason", "it was turned off"}}}));
  }
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(LiveTailOnScriptedSqs, AFailedReceiveStopsTheTailAndALaterStartRunsAFreshOne) {
  std::atomic<bool> refuse{true};
  ScriptedSqs sqs("failing", 0, [&](int, int) {
    if (refuse) {
      return StubResponse(400, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"The queue is gone"})",
                          {{"Content-Type", "application/x-amz-json-1.0"}});
    }
    return sqs_answer({{"Messages", {stub_message("m-1")}}});
  });
  connect(sqs);
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "failing");

  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "failing", sqs.url(), true)), (json{{"ok", true}}));
  auto stopped = runner.wait_for_event("live-tail-stopped", 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["queue_id"], id);
  EXPECT_NE((*stopped)["reason"].get<std::string>().find("The queue is gone"), std::string::npos) << *stopped;
  runner.read_events_for(3500ms);
  EXPECT_EQ(sqs.receives().size(), 1u) << "a stopped tail receives no more";

  // The switch turned on again starts a fresh tail in place of the stopped one.
  refuse = false;
  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "failing", sqs.url(), true)), (json{{"ok", true}}));
  EXPECT_EQ(runner.wait_for_event("live-tail-update", 10s), (json{{"queue_id", id}, {"new_message_count", 1}}));
  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "failing", sqs.url(), false)), (json{{"ok", false}}));
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(count_of("messages", "queue_id = '" + id + "'"), "1");
}

TEST_F(LiveTailOnScriptedSqs, AFifoTailStopsReceivingAfterItsFirstMessageUntilItIsStopped) {
  ScriptedSqs sqs("stream.fifo", 5, [](int call, int) {
    return sqs_answer({{"Messages", {stub_message("m-" + std::to_string(call))}}});
  });
  connect(sqs);
  CommandRunner runner(dir_.path());
  const std::string id = listed_queue_id(runner, "stream.fifo");

  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "stream.fifo", sqs.url(), true)), (json{{"ok", true}}));
  EXPECT_EQ(runner.wait_for_event("live-tail-update", 10s), (json{{"queue_id", id}, {"new_message_count", 1}}));
  runner.read_events_for(7s);
  EXPECT_EQ(sqs.receives().size(), 1u);
  EXPECT_EQ(runner.call("toggle_live_tail", tail_request(id, "stream.fifo", sqs.url(), false)), (json{{"ok", false}}));
  EXPECT_EQ(runner.events_named("live-tail-stopped"), (std::vector<json>{{{"queue_id", id}, {"reason", "it was turned off"}}}))
      << "the idle tail stopped on request";
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(LiveTailOnScriptedSqs, ARequestWithoutAllFiveKeysIsRefusedAndStartsNothing) {
  ScriptedSqs sqs("strict", 0, [](int, int) { return sqs_answer(json::object()); });
  connect(sqs);
  CommandRunner runner(dir_.path());
  json request = tail_request("q", "strict", sqs.url(), true);
  request["request"].erase("active");
  auto refused = runner.call("toggle_live_tail", request);
  ASSERT_TRUE(refused["err"].is_string()) << refused;
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("invalid args `request` for command `toggle_live_tail`: "));
  runner.read_events_for(1500ms);
  EXPECT_TRUE(sqs.receives().empty());
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
