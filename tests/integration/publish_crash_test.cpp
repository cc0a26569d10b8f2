// A publish run killed at each of its steps, through ombrel-cmd against the emulator. The program
// talks to the emulator through a proxy on 127.0.0.1 that forwards every request but one chosen
// call, which it either holds back (the call never happened) or forwards and then never answers
// (the call took effect, but the program never learns it); the test kills ombrel-cmd with SIGKILL
// the moment that call arrives, starts it again on the same data folder (start-up recovery runs),
// reads the action's state in cache.db, finishes as a user would, and checks the queues straight
// in the emulator: the message ends up exactly once at the destination and gone from the source,
// or the action waits for the user, never lost and never sent twice without the user's say. The
// lane tests do the same to runs of many actions, killed while several calls are under way at once.
#include "command_runner.hpp"
#include "emulator_queues.hpp"

#include "testing/store_fixture.hpp"
#include "testing/emulator.hpp"
#include "testing/forwarding_proxy.hpp"
#include "testing/http_stub.hpp"
#include "testing/paths.hpp"
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>

using nlohmann::json;
using ombrel::database::testing::exec_sql;
using ombrel::database::testing::query_sql;
using ombrel::database::testing::scalar_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using ombrel::testing::TempDir;
using namespace std::chrono_literals;
namespace aws = ombrel::aws;

namespace {

// ---- the proxy --------------------------------------------------------------------------------

// What the proxy does to the one call it is armed for.
enum class Fault {
  HeldBack,    // never forwarded, never answered: the call did not happen
  AnswerLost,  // forwarded, then never answered: the call took effect unbeknown to the program
};

// Forwards every request to the emulator; once armed, it takes calls of one operation out of the
// flow as its fault says (the next one, or every one after a number let through) and tells the test
// when they arrived.
class FaultProxy {
 public:
  explicit FaultProxy(std::string upstream)
      : upstream_(std::move(upstream)), stub_([this](const StubRequest& request) { return handle(request); }) {}

  std::string url() const { return stub_.url(); }

  // The next call of `operation` ("SendMessage") meets `fault`; the calls after it pass again.
  void arm(const std::string& operation, Fault fault) { arm(operation, fault, 0, false); }

  // The first `pass` calls of `operation` from now pass; every one after them meets `fault`.
  void arm_after(const std::string& operation, Fault fault, std::size_t pass) { arm(operation, fault, pass, true); }

  // Every call passes again.
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_.reset();
  }

  // Waits until `count` calls have met the fault since it was armed (and, for AnswerLost, have been
  // carried out).
  bool wait_until_struck(std::chrono::milliseconds limit, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return struck_changed_.wait_for(lock, limit, [this, count] { return struck_ >= count; });
  }

  // How many calls of `operation` the program has made through the proxy so far.
  std::size_t calls_of(const std::string& operation) const {
    const std::string target = "AmazonSQS." + operation;
    const auto requests = stub_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const StubRequest& request) {
      return request.header("X-Amz-Target") == target;
    }));
  }

 private:
  struct Armed {
    std::string target;
    Fault fault;
    std::size_t pass;  // calls still let through before the fault
    bool every;        // every call after them, not only the next
  };

  void arm(const std::string& operation, Fault fault, std::size_t pass, bool every) {
    std::lock_guard lock(mutex_);
    armed_ = Armed{"AmazonSQS." + operation, fault, pass, every};
    struck_ = 0;
  }

  StubResponse handle(const StubRequest& request) {
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex_);
      if (armed_ && request.header("X-Amz-Target") == armed_->target) {
        if (armed_->pass > 0) {
          --armed_->pass;
        } else {
          fault = armed_->fault;
          if (!armed_->every) armed_.reset();
        }
      }
    }
    if (!fault) return ombrel::testing::forward_request(upstream_, request);
    if (*fault == Fault::AnswerLost) (void)ombrel::testing::forward_request(upstream_, request);
    {
      std::lock_guard lock(mutex_);
      ++struck_;
    }
    struck_changed_.notify_all();
    return StubResponse::stalled();
  }

  std::string upstream_;
  std::mutex mutex_;
  std::condition_variable struck_changed_;
  std::optional<Armed> armed_;
  std::size_t struck_ = 0;
  // Last: its thread stops before the state the handler uses goes away.
  HttpStub stub_;
};

// ---- the test's own view of the emulator ------------------------------------------------------

json fetch_request(const std::string& id, const std::string& name, const std::string& url) {
  return {{"request",
           {{"queue_id", id}, {"queue_name", name}, {"queue_url", url}, {"region", "us-east-1"},
            {"max_messages", 10}, {"visibility_timeout", 600}}}};
}

json publish_request(const std::string& queue_id) { return {{"request", {{"queue_id", queue_id}}}}; }

// A queue as the program lists it and as the emulator named it at its creation.
struct Queue {
  std::string name;
  std::string id;   // the program's queue id (list_queues)
  std::string url;  // as the program lists it
  std::string emulator_url;
};

// One staged move of a single message, fetched into the program's cache.
struct Move {
  Queue source;
  Queue destination;
  std::string message_id;
  std::string action_id;
  std::string deduplication_id;
};

// Where a run is killed and what the action shows at the kill and after the restart.
struct CrashPoint {
  std::string operation;  // the call that the proxy takes out
  Fault fault;
  std::string state_at_kill;
  bool claimed_at_kill;
  std::string state_after_restart;
  int source_after_restart;       // messages in the source queue, in flight or not
  int destination_after_restart;  // copies at the destination
};

const CrashPoint kAfterClaim{"ChangeMessageVisibilityBatch", Fault::HeldBack, "pending", true, "pending", 1, 0};
const CrashPoint kAfterSend{"SendMessage", Fault::AnswerLost, "sending", true, "outcome_unknown", 1, 1};
const CrashPoint kAfterConfirm{"DeleteMessage", Fault::HeldBack, "delete_pending", true, "delete_pending", 1, 1};
const CrashPoint kAfterDelete{"DeleteMessage", Fault::AnswerLost, "delete_pending", true, "delete_pending", 0, 1};

constexpr std::string_view kNoReceipt = "No valid live receipt handle is available";

class PublishCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempDir>();
    ombrel::testing::isolate_from_the_machine(home_->path());
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    queues_ = std::make_unique<ombrel::testing::EmulatorQueues>(emulator_->url());
  }
  static void TearDownTestSuite() {
    queues_.reset();
    emulator_.reset();
    home_.reset();
  }

  void SetUp() override {
    proxy_ = std::make_unique<FaultProxy>(emulator_->url());
    ombrel::testing::save_compatible_connection(dir_.path(), proxy_->url());
  }

  // ---- straight to the emulator ----

  static json sqs(const std::string& operation, json body) { return queues_->call(operation, std::move(body)); }

  // Creates a queue (a FIFO one, without content-based deduplication, when the name says so).
  static std::string create_queue(const std::string& name) {
    if (!name.ends_with(".fifo")) return queues_->create_queue(name);
    return queues_->create_queue(name, {{"FifoQueue", "true"}, {"ContentBasedDeduplication", "false"}});
  }
  static void send(const std::string& url, const std::string& body) { queues_->send(url, body); }
  // Every message the queue holds, visible or in flight.
  static int held_by(const std::string& url) { return queues_->message_count(url); }

  // Time passing, in short: the source message becomes visible again (through the receipt the
  // program cached when it fetched it), so that a new fetch can receive it.
  void make_visible_again(const Move& move) {
    const std::string receipt =
        scalar_sql(cache_db(), "SELECT receipt_handle FROM messages WHERE queue_id = '" + move.source.id +
                                   "' AND message_id = '" + move.message_id + "'");
    ASSERT_NE(receipt, "<none>");
    sqs("ChangeMessageVisibility",
        {{"QueueUrl", move.source.emulator_url}, {"ReceiptHandle", receipt}, {"VisibilityTimeout", 0}});
  }

  // ---- the program and its cache ----

  // What the user does once the message can be received again: fetch it (a new live receipt) and
  // publish; the one action then succeeds, and the program ends cleanly.
  void finish_after_a_new_fetch(CommandRunner& runner, const Move& move) {
    make_visible_again(move);
    fetch(runner, move.source, 1);
    const json summary = publish(runner, move.source.id);
    EXPECT_EQ(summary["total"], 1) << summary;
    EXPECT_EQ(summary["success"], 1) << summary;
    EXPECT_EQ(runner.finish(), 0);
  }

  std::filesystem::path cache_db() const { return dir_ / "cache.db"; }

  std::unique_ptr<CommandRunner> start() { return std::make_unique<CommandRunner>(dir_.path()); }

  static Queue listed(CommandRunner& runner, const std::string& name, const std::string& emulator_url) {
    auto answer = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
    EXPECT_TRUE(answer.contains("ok")) << answer;
    for (const auto& queue : answer.value("ok", json::array())) {
      if (queue["name"] == name) return Queue{name, queue["id"], queue["url"], emulator_url};
    }
    ADD_FAILURE() << "no queue " << name << " in " << answer;
    return {};
  }

  static void fetch(CommandRunner& runner, const Queue& queue, int expected) {
    auto answer = runner.call("fetch_messages", fetch_request(queue.id, queue.name, queue.url));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["received_count"], expected) << answer;
  }

  static json publish(CommandRunner& runner, const std::string& queue_id) {
    auto answer = runner.call("publish_staged_actions", publish_request(queue_id));
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", json());
  }

  // Stages the move of `message_id` as the staging commands write it: a pending send that deletes
  // its original (or, `delete_original` false, a copy), with one UUID as its operation and
  // deduplication id.
  std::string stage_move(const Queue& source, const Queue& destination, const std::string& message_id,
                         bool delete_original = true) {
    const std::string id = ombrel::support::new_uuid_v4();
    const std::string operation = ombrel::support::new_uuid_v4();
    exec_sql(cache_db(),
             "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type, "
             "target_queue_id, target_queue_url, target_queue_name, delete_original, operation_id, execution_state, "
             "deduplication_id) VALUES ('" +
                 id + "', '" + source.id + "', '" + source.name + "', '" + source.url + "', 'us-east-1', '" +
                 message_id + "', 'send', '" + destination.id + "', '" + destination.url + "', '" + destination.name +
                 "', " + (delete_original ? "1" : "0") + ", '" + operation + "', 'pending', '" + operation + "')");
    return id;
  }

  // The user retries, acknowledging a possible duplicate: the action is pending again under a new
  // operation id, its deduplication id kept.
  static void retry_outcome_unknown(CommandRunner& runner, const std::string& action_id) {
    const json request = {{"request", {{"action_id", action_id}, {"acknowledge_possible_duplicate", true}}}};
    EXPECT_EQ(runner.call("retry_outcome_unknown_action", request), (json{{"ok", nullptr}}));
  }

  // One column of the action's row, "<none>" when the row is gone.
  std::string action_field(const std::string& action_id, const std::string& column) const {
    return scalar_sql(cache_db(), "SELECT " + column + " FROM staged_actions WHERE id = '" + action_id + "'");
  }

  // The action as its history entry recorded it (null when it has none).
  json history_of(const std::string& action_id) const {
    for (const auto& row : query_sql(cache_db(), "SELECT action_json FROM staged_action_history")) {
      auto action = json::parse(row[0]);
      if (action.value("id", "") == action_id) return action;
    }
    return nullptr;
  }

  std::vector<std::vector<std::string>> run_statuses() const {
    return query_sql(cache_db(), "SELECT status FROM publish_runs ORDER BY started_at, rowid");
  }

  // ---- the steps of every scenario ----

  // Creates the two queues (named after the test), puts one message in the source, fetches it in
  // `runner` with 600 s of visibility and stages its move.
  Move prepare_move(CommandRunner& runner, const std::string& source_name, const std::string& destination_name) {
    const std::string source_url = create_queue(source_name);
    const std::string destination_url = create_queue(destination_name);
    send(source_url, R"({"order":42})");
    Move move;
    move.source = listed(runner, source_name, source_url);
    move.destination = listed(runner, destination_name, destination_url);
    fetch(runner, move.source, 1);
    move.message_id =
        scalar_sql(cache_db(), "SELECT message_id FROM messages WHERE queue_id = '" + move.source.id + "'");
    move.action_id = stage_move(move.source, move.destination, move.message_id);
    move.deduplication_id = action_field(move.action_id, "deduplication_id");
    return move;
  }

  // Publishes the source queue in `runner` and kills it with SIGKILL the moment the call of
  // `point` reaches the proxy; then checks what the kill left in cache.db.
  void publish_and_kill(CommandRunner& runner, const Move& move, const CrashPoint& point) {
    proxy_->arm(point.operation, point.fault);
    runner.send_line(
        json{{"cmd", "publish_staged_actions"}, {"args", publish_request(move.source.id)}, {"id", 9999}}.dump());
    ASSERT_TRUE(proxy_->wait_until_struck(60s)) << point.operation << " never came";
    runner.kill_now();

    EXPECT_EQ(action_field(move.action_id, "execution_state"), point.state_at_kill);
    EXPECT_EQ(action_field(move.action_id, "publisher_run_id") != "NULL", point.claimed_at_kill);
    EXPECT_EQ(run_statuses(), (std::vector<std::vector<std::string>>{{"running"}}));
  }

  // Starts ombrel-cmd again on the same data folder and checks what start-up recovery made of the
  // killed run, and what the emulator holds.
  std::unique_ptr<CommandRunner> restart_and_check(const Move& move, const CrashPoint& point) {
    auto runner = start();
    // Any command that needs the state waits for start-up, recovery included.
    EXPECT_TRUE(runner->call("get_cache_stats", {{"queueId", move.source.id}}).contains("ok"));
    EXPECT_EQ(action_field(move.action_id, "execution_state"), point.state_after_restart);
    EXPECT_EQ(action_field(move.action_id, "publisher_run_id"), "NULL") << "recovery clears every claim";
    EXPECT_EQ(action_field(move.action_id, "deduplication_id"), move.deduplication_id);
    EXPECT_EQ(run_statuses(), (std::vector<std::vector<std::string>>{{"interrupted"}}));
    EXPECT_EQ(held_by(move.source.emulator_url), point.source_after_restart);
    EXPECT_EQ(held_by(move.destination.emulator_url), point.destination_after_restart);
    return runner;
  }

  // The action is finished: out of staged_actions, in the history as a success, the source message
  // out of the cache and the queue, and exactly one copy at the destination.
  void expect_moved_once(const Move& move) {
    EXPECT_EQ(action_field(move.action_id, "id"), "<none>");
    const json history = history_of(move.action_id);
    ASSERT_TRUE(history.is_object()) << "no history entry for " << move.action_id;
    EXPECT_EQ(history["last_status"], "success");
    EXPECT_EQ(history["deduplication_id"], move.deduplication_id);
    EXPECT_EQ(scalar_sql(cache_db(), "SELECT count(*) FROM messages WHERE queue_id = '" + move.source.id + "'"), "0");
    EXPECT_EQ(held_by(move.source.emulator_url), 0);
    EXPECT_EQ(held_by(move.destination.emulator_url), 1);
  }

  // A run over the action that fails it for want of a live receipt, leaving the delete owed.
  static void expect_failed_without_receipt(const json& summary, const Move& move) {
    EXPECT_EQ(summary["total"], 1) << summary;
    EXPECT_EQ(summary["failed"], 1) << summary;
    ASSERT_EQ(summary["details"].size(), 1u) << summary;
    EXPECT_EQ(summary["details"][0]["staged_action_id"], move.action_id);
    EXPECT_EQ(summary["details"][0]["reason"], kNoReceipt);
  }

  static std::unique_ptr<TempDir> home_;
  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  static std::unique_ptr<ombrel::testing::EmulatorQueues> queues_;
  TempDir dir_;
  std::unique_ptr<FaultProxy> proxy_;
};

std::unique_ptr<TempDir> PublishCrash::home_;
std::unique_ptr<ombrel::testing::Emulator> PublishCrash::emulator_;
std::unique_ptr<ombrel::testing::EmulatorQueues> PublishCrash::queues_;

// Killed after the claim, while the visibility extension is on its way (it never reaches SQS): the
// action is pending and unclaimed again, the message untouched in the source; once it can be
// received again, a fetch and a publish move it once.
TEST_F(PublishCrash, KilledAfterTheClaimThePublishStartsOver) {
  auto first = start();
  const Move move = prepare_move(*first, "claim-source", "claim-destination");
  publish_and_kill(*first, move, kAfterClaim);
  EXPECT_EQ(proxy_->calls_of("SendMessage"), 0u);

  auto second = restart_and_check(move, kAfterClaim);
  EXPECT_EQ(action_field(move.action_id, "last_status"), "NULL");

  finish_after_a_new_fetch(*second, move);

  EXPECT_EQ(proxy_->calls_of("SendMessage"), 1u);
  expect_moved_once(move);
  EXPECT_EQ(run_statuses(), (std::vector<std::vector<std::string>>{{"interrupted"}, {"completed"}}));
}

// Killed after SendMessage reached SQS but before its answer came: the outcome is unknown, and no
// run sends the message again until the user says so. Retried with the user's acknowledgement, the
// FIFO send carries the same deduplication id, so SQS keeps one copy.
TEST_F(PublishCrash, KilledAfterTheSendTheActionWaitsAndARetryIsDeduplicated) {
  auto first = start();
  const Move move = prepare_move(*first, "send-source.fifo", "send-destination.fifo");
  publish_and_kill(*first, move, kAfterSend);
  EXPECT_EQ(proxy_->calls_of("SendMessage"), 1u);

  auto second = restart_and_check(move, kAfterSend);
  const json idle = publish(*second, move.source.id);
  EXPECT_EQ(idle["total"], 0) << idle;
  EXPECT_EQ(proxy_->calls_of("SendMessage"), 1u) << "an outcome_unknown action is not sent again on its own";
  EXPECT_EQ(action_field(move.action_id, "execution_state"), "outcome_unknown");
  EXPECT_EQ(held_by(move.destination.emulator_url), 1);

  // The copy that landed, as the destination holds it.
  const auto received = sqs("ReceiveMessage", {{"QueueUrl", move.destination.emulator_url}, {"VisibilityTimeout", 0},
                                               {"MaxNumberOfMessages", 10}});
  ASSERT_EQ(received.value("Messages", json::array()).size(), 1u) << received;
  const std::string landed = received["Messages"][0]["MessageId"];

  retry_outcome_unknown(*second, move.action_id);
  EXPECT_EQ(action_field(move.action_id, "execution_state"), "pending");
  finish_after_a_new_fetch(*second, move);

  EXPECT_EQ(proxy_->calls_of("SendMessage"), 2u);
  expect_moved_once(move);
  // SQS answered the repeated send with the first copy's id.
  EXPECT_EQ(history_of(move.action_id)["destination_message_id"], landed);
}

// Killed after the send was confirmed, while DeleteMessage is on its way (it never reaches SQS): the
// delete is owed. Without a receipt the run can only say so; after a new fetch it deletes the
// original, and nothing is sent a second time.
TEST_F(PublishCrash, KilledAfterTheConfirmTheDeleteIsOwedUntilTheMessageIsFetchedAgain) {
  auto first = start();
  const Move move = prepare_move(*first, "confirm-source", "confirm-destination");
  publish_and_kill(*first, move, kAfterConfirm);
  EXPECT_NE(action_field(move.action_id, "destination_message_id"), "NULL");

  auto second = restart_and_check(move, kAfterConfirm);
  expect_failed_without_receipt(publish(*second, move.source.id), move);
  EXPECT_EQ(action_field(move.action_id, "execution_state"), "delete_pending");
  EXPECT_EQ(action_field(move.action_id, "last_reason"), kNoReceipt);
  EXPECT_EQ(action_field(move.action_id, "publisher_run_id"), "NULL");
  EXPECT_EQ(held_by(move.destination.emulator_url), 1);
  EXPECT_EQ(held_by(move.source.emulator_url), 1);

  finish_after_a_new_fetch(*second, move);

  EXPECT_EQ(proxy_->calls_of("SendMessage"), 1u) << "the owed delete sends nothing";
  expect_moved_once(move);
  EXPECT_EQ(run_statuses(), (std::vector<std::vector<std::string>>{{"interrupted"}, {"partial"}, {"completed"}}));
}

// Killed after DeleteMessage reached SQS but before its answer came: the source is already empty
// and the destination holds the one copy, but the program cannot know it; the action stays owed
// for the user to settle, and publishing again sends nothing.
TEST_F(PublishCrash, KilledAfterTheDeleteTheActionWaitsForTheUser) {
  auto first = start();
  const Move move = prepare_move(*first, "delete-source", "delete-destination");
  publish_and_kill(*first, move, kAfterDelete);

  auto second = restart_and_check(move, kAfterDelete);
  expect_failed_without_receipt(publish(*second, move.source.id), move);
  EXPECT_EQ(action_field(move.action_id, "execution_state"), "delete_pending");
  EXPECT_EQ(action_field(move.action_id, "last_reason"), kNoReceipt);
  // A fetch finds nothing left to receive.
  fetch(*second, move.source, 0);
  EXPECT_EQ(second->finish(), 0);

  EXPECT_EQ(proxy_->calls_of("SendMessage"), 1u);
  EXPECT_EQ(proxy_->calls_of("DeleteMessage"), 1u);
  EXPECT_EQ(held_by(move.source.emulator_url), 0);
  EXPECT_EQ(held_by(move.destination.emulator_url), 1);
  EXPECT_EQ(action_field(move.action_id, "execution_state"), "delete_pending");
  EXPECT_EQ(history_of(move.action_id), nullptr);
}

// ---- many actions in lanes side by side ---------------------------------------------------------

// One staged action of the lane tests, by the body of its message.
struct LaneAction {
  std::string id;
  std::string body;
  bool is_move = false;
};

// A publish of two queues at once, each with many actions: a Standard source with moves and copies
// (up to ten lanes at once) and a FIFO source whose three message groups go side by side, each in
// order. ombrel-cmd is killed while several calls of the chosen operation are under way, then
// started again and asked to publish both queues again.
class PublishLanes : public PublishCrash {
 protected:
  static constexpr int kStandardMessages = 10;  // the first six are moves, the others copies
  static constexpr int kMovesOfStandard = 6;
  static constexpr int kGroups = 3;
  static constexpr int kPerGroup = 4;

  struct Sources {
    Queue standard, standard_destination, fifo, fifo_destination;
    std::vector<LaneAction> actions;
    std::map<std::string, std::vector<std::string>> group_order;  // group -> its bodies in order
  };

  // The message of `queue` whose body is `body`, as cached.
  std::string cached_field(const Queue& queue, const std::string& body, const std::string& column) const {
    return scalar_sql(cache_db(), "SELECT " + column + " FROM messages WHERE queue_id = '" + queue.id +
                                      "' AND body = '" + body + "'");
  }

  Sources prepare(CommandRunner& runner, const std::string& name) {
    Sources sources;
    const std::string standard_url = create_queue(name + "-std");
    const std::string standard_destination_url = create_queue(name + "-std-to");
    const std::string fifo_url = create_queue(name + "-groups.fifo");
    const std::string fifo_destination_url = create_queue(name + "-groups-to.fifo");
    for (int i = 0; i < kStandardMessages; ++i) send(standard_url, "std-" + std::to_string(i));
    for (int n = 0; n < kPerGroup; ++n) {
      for (int g = 0; g < kGroups; ++g) {
        const std::string group = "g" + std::to_string(g);
        const std::string body = group + "-" + std::to_string(n);
        queues_->send(fifo_url, body, group);
        sources.group_order[group].push_back(body);
      }
    }
    sources.standard = listed(runner, name + "-std", standard_url);
    sources.standard_destination = listed(runner, name + "-std-to", standard_destination_url);
    sources.fifo = listed(runner, name + "-groups.fifo", fifo_url);
    sources.fifo_destination = listed(runner, name + "-groups-to.fifo", fifo_destination_url);

    fetch(runner, sources.standard, kStandardMessages);
    for (int i = 0; i < kStandardMessages; ++i) {
      const std::string body = "std-" + std::to_string(i);
      const bool move = i < kMovesOfStandard;
      const std::string message_id = cached_field(sources.standard, body, "message_id");
      sources.actions.push_back(
          LaneAction{stage_move(sources.standard, sources.standard_destination, message_id, move), body, move});
    }
    // A FIFO queue gives one message of a group at a time: each fetch caches the next of every
    // group, and the test takes it out of the source before the next fetch. The copies of the
    // cached messages go to the FIFO destination in their groups' order.
    for (int n = 0; n < kPerGroup; ++n) {
      fetch(runner, sources.fifo, kGroups);
      for (int g = 0; g < kGroups; ++g) {
        const std::string body = "g" + std::to_string(g) + "-" + std::to_string(n);
        const std::string receipt = cached_field(sources.fifo, body, "receipt_handle");
        EXPECT_NE(receipt, "<none>") << body;
        sqs("DeleteMessage", {{"QueueUrl", sources.fifo.emulator_url}, {"ReceiptHandle", receipt}});
        const std::string message_id = cached_field(sources.fifo, body, "message_id");
        sources.actions.push_back(
            LaneAction{stage_move(sources.fifo, sources.fifo_destination, message_id, false), body, false});
      }
    }
    return sources;
  }

  void publish_both(CommandRunner& runner, const Sources& sources) {
    runner.send_line(
        json{{"cmd", "publish_staged_actions"}, {"args", publish_request(sources.standard.id)}, {"id", 9001}}.dump());
    runner.send_line(
        json{{"cmd", "publish_staged_actions"}, {"args", publish_request(sources.fifo.id)}, {"id", 9002}}.dump());
  }

  // Every message of a destination, received once each (FIFO: taken out one by one, so that each
  // group's next is given): body and group, in the order the queue gave them.
  static std::vector<std::pair<std::string, std::string>> drain(const Queue& destination) {
    std::vector<std::pair<std::string, std::string>> got;
    for (int round = 0; round < 100; ++round) {
      const json received = queues_->receive(destination.emulator_url, 600);
      if (received.empty()) break;
      for (const auto& message : received) {
        got.emplace_back(message["Body"], message["Attributes"].value("MessageGroupId", ""));
        if (destination.name.ends_with(".fifo")) {
          sqs("DeleteMessage", {{"QueueUrl", destination.emulator_url}, {"ReceiptHandle", message["ReceiptHandle"]}});
        }
      }
    }
    return got;
  }

  // Each action is done with exactly one copy at its destination, not done with none, owes its
  // delete with one copy, or has an outcome the program cannot know (none or one copy); no action is
  // missing; each FIFO group reached its destination as the beginning of its own order.
  void expect_nothing_lost_or_duplicated(const Sources& sources) {
    std::map<std::string, int> copies;
    for (const auto& [body, group] : drain(sources.standard_destination)) ++copies[body];
    std::map<std::string, std::vector<std::string>> landed;  // group -> bodies in order
    for (const auto& [body, group] : drain(sources.fifo_destination)) {
      ++copies[body];
      landed[group].push_back(body);
    }
    int done = 0;
    int unknown = 0;
    for (const auto& action : sources.actions) {
      SCOPED_TRACE(action.body);
      const int copies_of = copies.contains(action.body) ? copies[action.body] : 0;
      const std::string state = action_field(action.id, "execution_state");
      if (state == "<none>") {
        const json history = history_of(action.id);
        ASSERT_TRUE(history.is_object()) << "the action is lost: neither staged nor in the history";
        EXPECT_EQ(history["last_status"], "success");
        EXPECT_EQ(copies_of, 1) << "a finished action has exactly one copy";
        ++done;
      } else if (state == "pending" || state == "failed") {
        EXPECT_EQ(copies_of, 0) << state;
      } else if (state == "delete_pending") {
        EXPECT_TRUE(action.is_move);
        EXPECT_EQ(copies_of, 1) << state;
      } else if (state == "outcome_unknown") {
        EXPECT_LE(copies_of, 1) << state;
        ++unknown;
      } else {
        ADD_FAILURE() << "left " << state;
      }
      EXPECT_EQ(action_field(action.id, "publisher_run_id"), state == "<none>" ? "<none>" : "NULL");
    }
    EXPECT_GT(done, 0) << "the runs finished some actions";
    for (const auto& [group, bodies] : landed) {
      const auto& order = sources.group_order.at(group);
      ASSERT_LE(bodies.size(), order.size()) << group;
      EXPECT_EQ(bodies, std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(bodies.size())))
          << "group " << group << " reached its destination out of its order";
    }
    EXPECT_EQ(scalar_sql(cache_db(), "SELECT COUNT(*) FROM publish_runs WHERE status = 'running'"), "0");
    std::cout << "[lanes] " << done << " done, " << unknown << " with an unknown outcome of " << sources.actions.size()
              << "\n";
  }

  // Prepares both sources, publishes them, kills ombrel-cmd once `stalled` calls of `operation`
  // (after the first `pass`) are held up by `fault`, restarts, publishes both again, and checks.
  void kill_with_lanes_in_flight(const std::string& name, const std::string& operation, Fault fault, std::size_t pass,
                                 std::size_t stalled) {
    auto first = start();
    const Sources sources = prepare(*first, name);
    proxy_->arm_after(operation, fault, pass);
    publish_both(*first, sources);
    ASSERT_TRUE(proxy_->wait_until_struck(120s, stalled))
        << "fewer than " << stalled << " " << operation << " under way";
    first->kill_now();
    EXPECT_EQ(scalar_sql(cache_db(), "SELECT COUNT(*) FROM publish_runs WHERE status = 'running' AND queue_id = '" +
                                         sources.standard.id + "'"),
              "1");

    auto second = start();
    EXPECT_TRUE(second->call("get_cache_stats", {{"queueId", sources.standard.id}}).contains("ok"));
    EXPECT_EQ(scalar_sql(cache_db(), "SELECT COUNT(*) FROM staged_actions WHERE execution_state = 'sending' OR "
                                     "publisher_run_id IS NOT NULL"),
              "0")
        << "recovery settles every action the runs left";
    proxy_->disarm();
    // The copies left pending are sent now, each group's only after its earlier messages; the moves
    // have lost their receipts with the killed program and are failed without a send.
    EXPECT_TRUE(second->call("publish_staged_actions", publish_request(sources.standard.id)).contains("ok"));
    EXPECT_TRUE(second->call("publish_staged_actions", publish_request(sources.fifo.id)).contains("ok"));
    EXPECT_EQ(second->finish(), 0);
    expect_nothing_lost_or_duplicated(sources);
  }
};

// Killed while several sends have reached SQS and their answers are lost.
TEST_F(PublishLanes, KilledWhileSendsWereTakenButNotAnswered) {
  kill_with_lanes_in_flight("lanes-sent", "SendMessage", Fault::AnswerLost, 4, 4);
}

// Killed while several sends are on their way and have not reached SQS.
TEST_F(PublishLanes, KilledWhileSendsWereOnTheirWay) {
  kill_with_lanes_in_flight("lanes-sending", "SendMessage", Fault::HeldBack, 7, 3);
}

// Killed while several deletes of moved originals have reached SQS and their answers are lost.
TEST_F(PublishLanes, KilledWhileDeletesWereTakenButNotAnswered) {
  kill_with_lanes_in_flight("lanes-deleted", "DeleteMessage", Fault::AnswerLost, 2, 3);
}

// Two publishes of one queue at once: the second is refused with a clear text, the first goes on.
TEST_F(PublishCrash, ASecondPublishOfAQueueUnderWayIsRefused) {
  auto runner = start();
  const Move move = prepare_move(*runner, "twice-source", "twice-destination");
  proxy_->arm("ChangeMessageVisibilityBatch", Fault::HeldBack);
  runner->send_line(
      json{{"cmd", "publish_staged_actions"}, {"args", publish_request(move.source.id)}, {"id", 9999}}.dump());
  ASSERT_TRUE(proxy_->wait_until_struck(60s));
  const json refused = runner->call("publish_staged_actions", publish_request(move.source.id));
  EXPECT_EQ(refused,
            (json{{"err", {{"Configuration", {{"message", "A publish is already running for this queue"}}}}}}));
  runner->kill_now();
}

}  // namespace
