// Staging and publishing through ombrel-cmd against the emulator: what a published delete and a
// FIFO move leave in SQS, in cache.db and in the history, a FIFO group whose send is refused, a
// delete whose receipt ran out, a send whose connection closes unanswered, and retrying an action
// whose first send may have reached SQS.
#include "command_runner.hpp"
#include "emulator_queues.hpp"

#include "testing/store_fixture.hpp"
#include "testing/emulator.hpp"
#include "testing/forwarding_proxy.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

using nlohmann::json;
using ombrel::database::testing::exec_sql;
using ombrel::database::testing::query_sql;
using ombrel::database::testing::scalar_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::TempDir;
using namespace std::chrono_literals;

namespace {

struct Queue {
  std::string id;
  std::string name;
  std::string url;
};

class Publishing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    queues_ = std::make_unique<ombrel::testing::EmulatorQueues>(emulator_->url());
  }
  static void TearDownTestSuite() {
    queues_.reset();
    emulator_.reset();
  }

  void SetUp() override {
    ombrel::testing::isolate_from_the_machine(dir_.path());
    ombrel::testing::save_compatible_connection(dir_.path(), emulator_->url());
  }

  std::string create_queue(const std::string& name) {
    if (!name.ends_with(".fifo")) return queues_->create_queue(name);
    return queues_->create_queue(name, {{"FifoQueue", "true"}, {"ContentBasedDeduplication", "true"}});
  }
  void send(const std::string& url, const std::string& body) { queues_->send(url, body); }
  int message_count(const std::string& url) { return queues_->message_count(url); }
  json receive_all(const std::string& url) {
    json all = json::array();
    for (int round = 0; round < 10; ++round) {
      auto got = queues_->receive(url, 60);
      if (got.empty()) break;
      for (auto& message : got) all.push_back(message);
    }
    return all;
  }

  static Queue listed(CommandRunner& runner, const std::string& name, const std::string& url) {
    return Queue{ombrel::testing::listed_queue_id(runner, name), name, url};
  }
  void fetch(CommandRunner& runner, const Queue& queue, int visibility, int expected) {
    auto answer = runner.call("fetch_messages", {{"request",
                                                  {{"queue_id", queue.id},
                                                   {"queue_name", queue.name},
                                                   {"queue_url", queue.url},
                                                   {"region", "us-east-1"},
                                                   {"max_messages", 10},
                                                   {"visibility_timeout", visibility}}}});
    ASSERT_EQ(answer["ok"]["persisted_count"], expected) << answer;
  }
  // The cached message ids of a queue, oldest sent first.
  std::vector<std::string> cached_ids(const Queue& queue) {
    std::vector<std::string> ids;
    for (auto& row : query_sql(cache_db(), "SELECT message_id FROM messages WHERE queue_id = '" + queue.id +
                                               "' ORDER BY sent_timestamp_ms, rowid")) {
      ids.push_back(row[0]);
    }
    return ids;
  }
  static json stage_request(const Queue& source, const std::string& message_id, const std::string& type,
                            const Queue* target = nullptr, bool delete_original = false) {
    json request = {{"queue_id", source.id},     {"queue_name", source.name}, {"queue_url", source.url},
                    {"queue_region", "us-east-1"}, {"message_id", message_id}, {"action_type", type},
                    {"delete_original", delete_original}};
    if (target != nullptr) {
      request["target_queue_id"] = target->id;
      request["target_queue_url"] = target->url;
      request["target_queue_name"] = target->name;
    }
    return {{"request", request}};
  }
  // A copy staged in `runner`: the one message `body` of a new queue "<name>-src", fetched with
  // 600 s of visibility, to a new queue "<name>-dst"; the staged action as the staging answered.
  struct StagedCopy {
    Queue source;
    Queue target;
    json action;
  };
  StagedCopy stage_copy(CommandRunner& runner, const std::string& name, const std::string& body) {
    const std::string source_url = create_queue(name + "-src");
    const std::string target_url = create_queue(name + "-dst");
    send(source_url, body);
    StagedCopy copy{listed(runner, name + "-src", source_url), listed(runner, name + "-dst", target_url), json()};
    fetch(runner, copy.source, 600, 1);
    const std::string id = cached_ids(copy.source).at(0);
    auto staged = runner.call("upsert_staged_action", stage_request(copy.source, id, "send", &copy.target));
    EXPECT_TRUE(staged.contains("ok")) << staged;
    copy.action = staged.value("ok", json::object());
    return copy;
  }
  json publish(CommandRunner& runner, const Queue& queue) {
    return runner.call("publish_staged_actions", {{"request", {{"queue_id", queue.id}}}});
  }

  std::filesystem::path cache_db() const { return dir_ / "cache.db"; }
  std::string count_of(const std::string& table, const std::string& where = "1") const {
    return scalar_sql(cache_db(), "SELECT count(*) FROM " + table + " WHERE " + where);
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  static std::unique_ptr<ombrel::testing::EmulatorQueues> queues_;
  TempDir dir_;
};

std::unique_ptr<ombrel::testing::Emulator> Publishing::emulator_;
std::unique_ptr<ombrel::testing::EmulatorQueues> Publishing::queues_;

TEST_F(Publishing, APublishedDeleteLeavesTheQueueTheCacheAndTheHistoryInStep) {
  const std::string url = create_queue("pub-delete");
  send(url, R"({"order":"walnut"})");
  send(url, R"({"order":"kept"})");
  CommandRunner runner(dir_.path());
  const Queue queue = listed(runner, "pub-delete", url);
  fetch(runner, queue, 600, 2);
  const auto ids = cached_ids(queue);
  const std::string deleted = scalar_sql(cache_db(), "SELECT message_id FROM messages WHERE body LIKE '%walnut%'");

  auto staged = runner.call("upsert_staged_action", stage_request(queue, deleted, "delete"));
  ASSERT_TRUE(staged.contains("ok")) << staged;
  const std::string action_id = staged["ok"]["id"];
  runner.events.clear();
  auto summary = publish(runner, queue);
  ASSERT_TRUE(summary.contains("ok")) << summary;
  EXPECT_EQ(summary["ok"], (json{{"total", 1},
                                 {"success", 1},
                                 {"failed", 0},
                                 {"details",
                                  {{{"staged_action_id", action_id},
                                    {"message_id", deleted},
                                    {"action_type", "delete"},
                                    {"status", "success"},
                                    {"reason", nullptr}}}}}));
  EXPECT_EQ(runner.events_named("publish-progress"),
            (std::vector<json>{{{"queue_id", queue.id}, {"completed", 1}, {"total", 1}, {"message_id", deleted},
                                {"status", "success"}}}));
  auto search = runner.call("query_cached_messages", {{"request",
                                                       {{"queue_id", queue.id},
                                                        {"search_term", "walnut"},
                                                        {"facet_filters", json::array()},
                                                        {"sort_direction", "desc"},
                                                        {"page_size", 50}}}});
  EXPECT_EQ(search["ok"]["total_count"], 0) << "its search entry is gone";
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(message_count(url), 1) << "only the other message is left in SQS";
  EXPECT_EQ(count_of("messages", "queue_id = '" + queue.id + "'"), "1");
  EXPECT_EQ(count_of("messages", "message_id = '" + deleted + "'"), "0");
  EXPECT_EQ(count_of("staged_actions"), "0");
  const auto runs = query_sql(cache_db(), "SELECT id, status FROM publish_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][1], "completed");
  const auto history = query_sql(cache_db(), "SELECT run_id, action_json FROM staged_action_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0][0], runs[0][0]);
  EXPECT_EQ(json::parse(history[0][1])["last_status"], "success");
  EXPECT_NO_THROW(query_sql(cache_db(), "INSERT INTO message_search(message_search) VALUES('integrity-check')"));
}

TEST_F(Publishing, AFifoMoveStagedInReverseArrivesInTheOriginalOrderOnce) {
  const std::string source_url = create_queue("pub-src.fifo");
  const std::string target_url = create_queue("pub-dst.fifo");
  // One group each: a group's later messages stay out of reach while its first is held, and the
  // emulator hands out one message per group per call. The run orders by group, then sequence.
  int group = 0;
  for (const char* body : {"first", "second", "third"}) queues_->send(source_url, body, "g" + std::to_string(++group));
  CommandRunner runner(dir_.path());
  const Queue source = listed(runner, "pub-src.fifo", source_url);
  const Queue target = listed(runner, "pub-dst.fifo", target_url);
  for (int round = 0; round < 3 && count_of("messages", "queue_id = '" + source.id + "'") != "3"; ++round) {
    runner.call("fetch_messages", {{"request", {{"queue_id", source.id}, {"queue_name", source.name},
                                                {"queue_url", source.url}, {"region", "us-east-1"},
                                                {"max_messages", 10}, {"visibility_timeout", 600}}}});
  }
  ASSERT_EQ(count_of("messages", "queue_id = '" + source.id + "'"), "3");
  const auto bodies_in_order = query_sql(cache_db(), "SELECT message_id, body FROM messages WHERE queue_id = '" +
                                                         source.id + "' ORDER BY CAST(json_extract(system_attributes, "
                                                         "'$.SequenceNumber') AS INTEGER)");
  ASSERT_EQ(bodies_in_order.size(), 3u);

  json actions = json::array();
  for (auto it = bodies_in_order.rbegin(); it != bodies_in_order.rend(); ++it) {
    actions.push_back(stage_request(source, (*it)[0], "send", &target, true)["request"]);
  }
  ASSERT_EQ(runner.call("upsert_staged_actions", {{"request", {{"actions", actions}}}}), (json{{"ok", nullptr}}));
  std::map<std::string, std::string> deduplication_ids;  // by body
  for (const auto& row : query_sql(cache_db(),
                                   "SELECT m.body, s.deduplication_id FROM staged_actions s JOIN messages m "
                                   "ON m.queue_id = s.queue_id AND m.message_id = s.message_id")) {
    deduplication_ids[row[0]] = row[1];
  }
  auto summary = publish(runner, source);
  ASSERT_TRUE(summary.contains("ok")) << summary;
  EXPECT_EQ(summary["ok"]["success"], 3) << summary;
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(message_count(source_url), 0) << "the originals are deleted";
  std::vector<std::string> arrived;
  for (const auto& message : receive_all(target_url)) {
    arrived.push_back(message["Body"]);
    EXPECT_EQ(message["Attributes"].value("MessageDeduplicationId", ""), deduplication_ids[message["Body"]])
        << "each copy carries its staged deduplication id";
  }
  EXPECT_EQ(arrived, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(count_of("staged_action_history"), "3");
}

TEST_F(Publishing, AGroupWhoseSendFailsKeepsItsOrderAtTheDestination) {
  const std::string source_url = create_queue("pub-order-src.fifo");
  const std::string target_url = create_queue("pub-order-dst.fifo");
  const std::string gone_url = create_queue("pub-order-gone.fifo");
  for (const char* body : {"m0", "m1", "m2", "m3", "m4"}) queues_->send(source_url, body, "G");
  queues_->send(source_url, "h0", "H");
  CommandRunner runner(dir_.path());
  const Queue source = listed(runner, "pub-order-src.fifo", source_url);
  const Queue target = listed(runner, "pub-order-dst.fifo", target_url);
  const Queue gone = listed(runner, "pub-order-gone.fifo", gone_url);
  // A group's next message is handed out only once the one before is gone: each message received
  // is taken off the source straight away (the cache keeps it), so the next fetch gets the next one.
  std::set<std::string> taken;
  for (int round = 0; round < 10 && taken.size() < 6; ++round) {
    runner.call("fetch_messages", {{"request", {{"queue_id", source.id}, {"queue_name", source.name},
                                                {"queue_url", source.url}, {"region", "us-east-1"},
                                                {"max_messages", 10}, {"visibility_timeout", 600}}}});
    for (const auto& row : query_sql(cache_db(), "SELECT message_id, receipt_handle FROM messages WHERE queue_id = '" +
                                                     source.id + "'")) {
      if (taken.insert(row[0]).second)
        queues_->call("DeleteMessage", {{"QueueUrl", source_url}, {"ReceiptHandle", row[1]}});
    }
  }
  ASSERT_EQ(taken.size(), 6u);
  std::map<std::string, std::string> id_of;  // message id by body
  for (const auto& row : query_sql(cache_db(), "SELECT body, message_id FROM messages")) id_of[row[0]] = row[1];

  // Every message is copied to the target but m1, whose destination is then deleted: SQS refuses it.
  json actions = json::array();
  for (const char* body : {"h0", "m4", "m3", "m2", "m0"}) {
    actions.push_back(stage_request(source, id_of[body], "send", &target)["request"]);
  }
  actions.push_back(stage_request(source, id_of["m1"], "send", &gone)["request"]);
  ASSERT_EQ(runner.call("upsert_staged_actions", {{"request", {{"actions", actions}}}}), (json{{"ok", nullptr}}));
  queues_->call("DeleteQueue", {{"QueueUrl", gone_url}});

  auto summary = publish(runner, source);
  ASSERT_TRUE(summary.contains("ok")) << summary;
  EXPECT_EQ(summary["ok"]["success"], 2) << summary;
  EXPECT_EQ(summary["ok"]["failed"], 4) << summary;
  const std::string behind = "Not sent: an earlier message of its message group has not been published";
  std::map<std::string, std::string> reasons;  // by body
  for (const auto& detail : summary["ok"]["details"]) {
    for (const auto& [body, id] : id_of) {
      if (detail["message_id"] == id) reasons[body] = detail["reason"].is_string() ? detail["reason"] : "";
    }
  }
  EXPECT_EQ(reasons["m0"], "");
  EXPECT_EQ(reasons["h0"], "");
  EXPECT_TRUE(reasons["m1"].starts_with("Send failed: ")) << reasons["m1"];
  for (const char* body : {"m2", "m3", "m4"}) EXPECT_EQ(reasons[body], behind) << body;
  EXPECT_EQ(message_count(target_url), 2) << "m0 and h0 only";

  // What the staged table shows: the rest of G still pending, unclaimed, with the reason.
  auto staged = runner.call("list_staged_actions", {{"request", {{"queue_id", source.id}}}});
  ASSERT_TRUE(staged.contains("ok")) << staged;
  std::map<std::string, std::pair<std::string, std::string>> shown;  // body -> (state, reason)
  for (const auto& action : staged["ok"]) {
    for (const auto& [body, id] : id_of) {
      if (action["message_id"] == id) shown[body] = {action["execution_state"], action["last_reason"]};
    }
  }
  ASSERT_EQ(shown.size(), 4u) << staged;
  EXPECT_EQ(shown["m1"].first, "failed");
  for (const char* body : {"m2", "m3", "m4"})
    EXPECT_EQ(shown[body], std::make_pair(std::string("pending"), behind)) << body;
  EXPECT_EQ(count_of("staged_actions", "publisher_run_id IS NOT NULL"), "0");

  // m1 staged again to the target: the next run sends it, then the ones it held back.
  ASSERT_TRUE(runner.call("upsert_staged_action", stage_request(source, id_of["m1"], "send", &target)).contains("ok"));
  auto next = publish(runner, source);
  ASSERT_TRUE(next.contains("ok")) << next;
  EXPECT_EQ(next["ok"]["success"], 4) << next;
  EXPECT_EQ(runner.finish(), 0);

  // The target's group G as a consumer reads it, each message deleted once read.
  std::vector<std::string> group_g;
  for (int round = 0; round < 20; ++round) {
    const auto got = queues_->receive(target_url, 60);
    if (got.empty()) break;
    for (const auto& message : got) {
      if (message["Attributes"].value("MessageGroupId", "") == "G") group_g.push_back(message["Body"]);
      queues_->call("DeleteMessage", {{"QueueUrl", target_url}, {"ReceiptHandle", message["ReceiptHandle"]}});
    }
  }
  EXPECT_EQ(group_g, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

TEST_F(Publishing, ADeleteWhoseReceiptRanOutIsNotSentAndTheRunIsPartial) {
  const std::string url = create_queue("pub-expired");
  send(url, "short-lived");
  CommandRunner runner(dir_.path());
  const Queue queue = listed(runner, "pub-expired", url);
  // Held for 6 s: a second later it has less than the 5 s an action needs.
  fetch(runner, queue, 6, 1);
  const std::string id = cached_ids(queue).at(0);
  ASSERT_TRUE(runner.call("upsert_staged_action", stage_request(queue, id, "delete")).contains("ok"));
  std::this_thread::sleep_for(1500ms);

  auto summary = publish(runner, queue);
  ASSERT_TRUE(summary.contains("ok")) << summary;
  EXPECT_EQ(summary["ok"]["failed"], 1);
  EXPECT_EQ(summary["ok"]["details"][0]["reason"], "No valid live receipt handle is available");
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(message_count(url), 1) << "the message is still on its queue";
  EXPECT_EQ(scalar_sql(cache_db(), "SELECT status FROM publish_runs"), "partial");
  EXPECT_EQ(query_sql(cache_db(), "SELECT execution_state, publisher_run_id IS NULL, last_reason FROM staged_actions"),
            (std::vector<std::vector<std::string>>{{"failed", "1", "No valid live receipt handle is available"}}));
}

// The program talks to the emulator through a proxy that forwards a SendMessage coming on a used
// connection and then closes the connection without an answer: SQS has the copy, the program
// cannot know it. The send is not made a second time, and the run records its outcome as unknown.
TEST_F(Publishing, ASendWhoseConnectionClosesUnansweredLandsOnceWithItsOutcomeUnknown) {
  ombrel::testing::ForwardingProxy proxy(emulator_->url(),
                                         ombrel::testing::sqs_calls_on_a_used_connection("SendMessage"));
  ombrel::testing::save_compatible_connection(dir_.path(), proxy.url());
  CommandRunner runner(dir_.path());
  const StagedCopy copy = stage_copy(runner, "pub-lost", "answer-lost");
  const std::string action_id = copy.action.value("id", "");

  auto summary = publish(runner, copy.source);
  ASSERT_TRUE(summary.contains("ok")) << summary;
  EXPECT_EQ(summary["ok"]["success"], 0) << summary;
  EXPECT_EQ(summary["ok"]["failed"], 1) << summary;
  const json& given = summary["ok"]["details"][0]["reason"];
  const std::string reason = given.is_string() ? given.get<std::string>() : "";
  EXPECT_TRUE(reason.starts_with("Send failed: ")) << reason;
  EXPECT_NE(reason.find("not sent again"), std::string::npos) << reason;
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(proxy.hang_ups(), 1u);
  EXPECT_EQ(proxy.calls_of("SendMessage"), 1u);
  EXPECT_EQ(query_sql(cache_db(), "SELECT id, execution_state, last_status FROM staged_actions"),
            (std::vector<std::vector<std::string>>{{action_id, "outcome_unknown", "failed"}}));
  EXPECT_EQ(scalar_sql(cache_db(), "SELECT status FROM publish_runs"), "partial");
  EXPECT_EQ(message_count(copy.target.url), 1) << "one copy at the destination";
  EXPECT_EQ(message_count(copy.source.url), 1) << "a copy leaves the original";
}

// ---- moves whose visibility calls take their time ---------------------------------------------

using ombrel::testing::ProxyEvent;
using ombrel::testing::StubRequest;

// The moves of a queue of 25 messages ("<name>-0".. as bodies, fetched with 600 s of visibility) to
// another, published through a proxy that logs every call. Their extension takes three
// ChangeMessageVisibilityBatch calls: ten, ten and five entries.
class SlowVisibility : public Publishing {
 protected:
  static constexpr int kMoves = 25;

  // What the run needs to know of each move: its message's body and receipt when staged.
  struct StagedMove {
    std::string body;
    std::string receipt_handle;
  };

  void SetUp() override {
    Publishing::SetUp();
    ombrel::testing::save_compatible_connection(dir_.path(), proxy_.url());
  }

  // Stages the moves in `runner`; by action id.
  std::map<std::string, StagedMove> stage_moves(CommandRunner& runner, const std::string& name) {
    const std::string source_url = create_queue(name + "-src");
    const std::string target_url = create_queue(name + "-dst");
    for (int i = 0; i < kMoves; ++i) send(source_url, name + "-" + std::to_string(i));
    source_ = listed(runner, name + "-src", source_url);
    target_ = listed(runner, name + "-dst", target_url);
    auto fetched = runner.call("fetch_messages", {{"request",
                                                   {{"queue_id", source_.id},
                                                    {"queue_name", source_.name},
                                                    {"queue_url", source_.url},
                                                    {"region", "us-east-1"},
                                                    {"max_messages", kMoves},
                                                    {"visibility_timeout", 600}}}});
    EXPECT_EQ(fetched["ok"]["persisted_count"], kMoves) << fetched;
    for (const auto& id : cached_ids(source_)) {
      auto staged = runner.call("upsert_staged_action", stage_request(source_, id, "send", &target_, true));
      EXPECT_TRUE(staged.contains("ok")) << staged;
    }
    std::map<std::string, StagedMove> moves;
    for (const auto& row : query_sql(cache_db(),
                                     "SELECT s.id, m.body, m.receipt_handle FROM staged_actions s "
                                     "JOIN messages m ON m.queue_id = s.queue_id AND m.message_id = s.message_id")) {
      moves[row[0]] = StagedMove{row[1], row[2]};
    }
    EXPECT_EQ(moves.size(), static_cast<std::size_t>(kMoves));
    return moves;
  }

  // Publishes the source and checks that every move went through: the source empty, the copies at
  // the destination, nothing left staged.
  void publish_every_move(CommandRunner& runner) {
    auto summary = publish(runner, source_);
    ASSERT_TRUE(summary.contains("ok")) << summary;
    EXPECT_EQ(summary["ok"]["success"], kMoves) << summary;
    EXPECT_EQ(runner.finish(), 0);
    EXPECT_EQ(message_count(source_.url), 0);
    EXPECT_EQ(message_count(target_.url), kMoves);
    EXPECT_EQ(count_of("staged_actions"), "0");
  }

  static std::string operation(const ProxyEvent& event) { return ombrel::testing::sqs_operation_of(event.request); }
  static json input(const ProxyEvent& event) { return json::parse(event.request.body); }

  ombrel::testing::ForwardingProxy proxy_{emulator_->url()};
  Queue source_;
  Queue target_;
};

// Every ChangeMessageVisibilityBatch answer is kept back 300 ms at the proxy. Each message is sent
// only after the answer that extended its receipt has left the proxy, and its original is deleted
// with that same receipt, after it too.
TEST_F(SlowVisibility, EachMoveWaitsForItsOwnExtensionAndDeletesWithTheExtendedReceipt) {
  proxy_.hold_answers([](const StubRequest& request) -> std::function<bool()> {
    if (ombrel::testing::sqs_operation_of(request) != "ChangeMessageVisibilityBatch") return {};
    const auto until = std::chrono::steady_clock::now() + 300ms;
    return [until] { return std::chrono::steady_clock::now() < until; };
  });
  CommandRunner runner(dir_.path());
  const auto moves = stage_moves(runner, "slow-vis");
  publish_every_move(runner);

  // Where in the log each receipt's extension was answered, each body sent and each receipt deleted.
  std::map<std::string, std::size_t> extended_at;  // receipt handle -> its answer's place
  std::map<std::string, std::size_t> sent_at;      // body -> the send's arrival
  std::map<std::string, std::size_t> deleted_at;   // receipt handle -> the delete's arrival
  const auto log = proxy_.log();
  for (std::size_t at = 0; at < log.size(); ++at) {
    const std::string op = operation(log[at]);
    if (op == "ChangeMessageVisibilityBatch" && log[at].kind == ProxyEvent::Kind::Answered) {
      const json call = input(log[at]);
      for (const auto& entry : call["Entries"]) extended_at.emplace(entry["ReceiptHandle"], at);
    } else if (op == "SendMessage" && log[at].kind == ProxyEvent::Kind::Arrived) {
      sent_at.emplace(input(log[at])["MessageBody"], at);
    } else if (op == "DeleteMessage" && log[at].kind == ProxyEvent::Kind::Arrived) {
      deleted_at.emplace(input(log[at])["ReceiptHandle"], at);
    }
  }
  EXPECT_EQ(proxy_.calls_of("ChangeMessageVisibilityBatch"), 3u);
  for (const auto& [id, move] : moves) {
    SCOPED_TRACE(move.body);
    ASSERT_TRUE(extended_at.contains(move.receipt_handle)) << "its receipt was never extended";
    ASSERT_TRUE(sent_at.contains(move.body)) << "never sent";
    ASSERT_TRUE(deleted_at.contains(move.receipt_handle)) << "not deleted with the receipt it was extended under";
    EXPECT_GT(sent_at[move.body], extended_at[move.receipt_handle]) << "sent before its extension answered";
    EXPECT_GT(deleted_at[move.receipt_handle], sent_at[move.body]);
  }
  EXPECT_EQ(deleted_at.size(), moves.size()) << "every delete with an extended receipt";
}

// The call of the last five messages is kept back at the proxy until a SendMessage has come (or
// 10 s have passed): the moves of the first twenty messages go on meanwhile, so the sends overlap
// the extension's calls instead of waiting for all of them.
TEST_F(SlowVisibility, TheExtensionCallsOverlapTheSends) {
  proxy_.hold_answers([this](const StubRequest& request) -> std::function<bool()> {
    if (ombrel::testing::sqs_operation_of(request) != "ChangeMessageVisibilityBatch") return {};
    if (json::parse(request.body)["Entries"].size() == kMoves % 10) {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      return [this, give_up] {
        return proxy_.calls_of("SendMessage") == 0 && std::chrono::steady_clock::now() < give_up;
      };
    }
    return {};
  });
  CommandRunner runner(dir_.path());
  stage_moves(runner, "overlap-vis");
  publish_every_move(runner);

  // The sends that arrived before the call of five was answered.
  const auto log = proxy_.log();
  std::optional<std::size_t> held_from;
  std::optional<std::size_t> held_until;
  std::size_t sends_before_the_last_call = 0;
  for (std::size_t at = 0; at < log.size(); ++at) {
    const std::string op = operation(log[at]);
    if (op == "ChangeMessageVisibilityBatch" && input(log[at])["Entries"].size() == kMoves % 10) {
      (log[at].kind == ProxyEvent::Kind::Arrived ? held_from : held_until) = at;
    } else if (op == "SendMessage" && log[at].kind == ProxyEvent::Kind::Arrived && !held_until) {
      ++sends_before_the_last_call;
    }
  }
  ASSERT_TRUE(held_from && held_until);
  EXPECT_GT(sends_before_the_last_call, 0u) << "no send while the extension's last call was under way";
  EXPECT_EQ(proxy_.calls_of("ChangeMessageVisibilityBatch"), 3u);
}

TEST_F(Publishing, RetryingAnActionWhoseFirstSendMayHaveSucceededNeedsTheUsersAcknowledgement) {
  CommandRunner runner(dir_.path());
  const StagedCopy copy = stage_copy(runner, "pub-retry", "maybe-sent");
  const Queue& source = copy.source;
  const std::string action_id = copy.action.value("id", "");
  const std::string operation_id = copy.action.value("operation_id", "");
  const std::string deduplication_id = copy.action.value("deduplication_id", "");
  // What a send that never got its answer leaves behind.
  exec_sql(cache_db(), "UPDATE staged_actions SET execution_state = 'outcome_unknown', last_status = 'failed', "
                       "last_reason = 'Send failed: timed out', last_attempted_at = '2026-01-01 00:00:00'");

  EXPECT_EQ(publish(runner, source), json::parse(R"({"ok":{"total":0,"success":0,"failed":0,"details":[]}})"))
      << "an action whose outcome is unknown is not sent again by itself";
  const json without = {{"request", {{"action_id", action_id}, {"acknowledge_possible_duplicate", false}}}};
  EXPECT_EQ(
      runner.call("retry_outcome_unknown_action", without),
      json::parse(
          R"({"err":{"Configuration":{"message":"Retry requires acknowledging that the first send may have succeeded"}}})"));
  const json with = {{"request", {{"action_id", action_id}, {"acknowledge_possible_duplicate", true}}}};
  EXPECT_EQ(runner.call("retry_outcome_unknown_action", with), (json{{"ok", nullptr}}));
  const auto row = query_sql(cache_db(), "SELECT execution_state, operation_id, deduplication_id, last_attempted_at "
                                         "FROM staged_actions");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "pending");
  EXPECT_NE(row[0][1], operation_id) << "a new operation id";
  EXPECT_EQ(row[0][2], deduplication_id) << "the same deduplication id";
  EXPECT_EQ(row[0][3], "2026-01-01 00:00:00");

  auto summary = publish(runner, source);
  EXPECT_EQ(summary["ok"]["success"], 1) << summary;
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(message_count(copy.target.url), 1);
  EXPECT_EQ(message_count(source.url), 1) << "a copy leaves the original";
}

}  // namespace

// A queue row belongs to the endpoint and region that listed it. A copy is published only through
// the connection that listed both its source and its destination: otherwise the publish is refused
// as a fetch of that row is, sends nothing to either server and leaves the action staged. Two
// servers have queues of the same names, so a URL of one reaches the other's queue of that name.
TEST_F(Publishing, AStagedCopyOfARowListedByAnotherEndpointIsNotSentToTheNewOne) {
  ombrel::testing::Emulator second;
  ombrel::testing::EmulatorQueues second_queues(second.url());
  const auto connect_to = [](CommandRunner& runner, const std::string& endpoint) {
    const json saved = runner.call("set_aws_credentials", {{"awsConfig",
                                                            {{"target", "aws_compatible"},
                                                             {"endpoint_url", endpoint},
                                                             {"region", "us-east-1"},
                                                             {"access_key_id", "test"},
                                                             {"secret_access_key", "test"},
                                                             {"preset", "localstack"}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
  };
  struct Case {
    std::string prefix;
    bool target_on_second;  // the destination's row listed by the second server, the publish on the first
  };
  for (const Case& c : {Case{"bx", false}, Case{"by", true}}) {
    SCOPED_TRACE(c.prefix);
    const std::string src_url = create_queue(c.prefix + "-src");
    const std::string dst_url = create_queue(c.prefix + "-dst");
    const std::string second_src = second_queues.create_queue(c.prefix + "-src");
    const std::string second_dst = second_queues.create_queue(c.prefix + "-dst");
    send(src_url, "first server's message");
    CommandRunner runner(dir_.path());
    connect_to(runner, emulator_->url());
    const Queue src = listed(runner, c.prefix + "-src", src_url);
    Queue dst;
    if (c.target_on_second) {
      connect_to(runner, second.url());
      dst = listed(runner, c.prefix + "-dst", second_dst);
    } else {
      dst = listed(runner, c.prefix + "-dst", dst_url);
    }
    connect_to(runner, emulator_->url());
    fetch(runner, src, 600, 1);
    const auto ids = cached_ids(src);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(runner.call("upsert_staged_action", stage_request(src, ids[0], "send", &dst)).contains("ok"));
    // The publish on the connection that listed neither row (the source's row) or one of them.
    connect_to(runner, c.target_on_second ? emulator_->url() : second.url());
    const Queue& unlisted = c.target_on_second ? dst : src;
    EXPECT_EQ(publish(runner, src), (json{{"err", {{"QueueNotFound", {{"queue_name", unlisted.name}}}}}}));
    EXPECT_EQ(second_queues.message_count(second_dst), 0) << "the first server's copy reached the second server";
    EXPECT_EQ(message_count(dst_url), 0);
    EXPECT_EQ(count_of("staged_actions", "queue_id = '" + src.id + "' AND execution_state = 'pending'"), "1");
    EXPECT_EQ(count_of("publish_runs"), "0");
    EXPECT_EQ(runner.finish(), 0);
  }
}
