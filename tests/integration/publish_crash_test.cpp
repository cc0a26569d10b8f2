// A publish run killed at each of its steps, through ombrel-cmd against the emulator. The program
// talks to the emulator through a proxy on 127.0.0.1 that forwards every request but one chosen
// call, which it either holds back (the call never happened) or forwards and then never answers
// (the call took effect, but the program never learns it); the test kills ombrel-cmd with SIGKILL
// the moment that call arrives, starts it again on the same data folder (start-up recovery runs),
// reads the action's state in cache.db, finishes as a user would, and checks the queues straight
// in the emulator: the message ends up exactly once at the destination and gone from the source,
// or the action waits for the user, never lost and never sent twice without the user's say.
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

// Forwards every request to the emulator; once armed, it takes the next call of one operation out
// of the flow as its fault says and tells the test when that call arrived.
class FaultProxy {
 public:
  explicit FaultProxy(std::string upstream)
      : upstream_(std::move(upstream)), stub_([this](const StubRequest& request) { return handle(request); }) {}

  std::string url() const { return stub_.url(); }

  // The next call of `operation` ("SendMessage") meets `fault`; the calls after it pass again.
  void arm(const std::string& operation, Fault fault) {
    std::lock_guard lock(mutex_);
    armed_ = Armed{"AmazonSQS." + operation, fault};
    struck_ = false;
  }

  // Waits until the armed call has arrived (and, for AnswerLost, has been carried out).
  bool wait_until_struck(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return struck_changed_.wait_for(lock, limit, [this] { return struck_; });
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
  };

  StubResponse handle(const StubRequest& request) {
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex_);
      if (armed_ && request.header("X-Amz-Target") == armed_->target) {
        fault = armed_->fault;
        armed_.reset();
      }
    }
    if (!fault) return ombrel::testing::forward_request(upstream_, request);
    if (*fault == Fault::AnswerLost) (void)ombrel::testing::forward_request(upstream_, request);
    {
      std::lock_guard lock(mutex_);
      struck_ = true;
    }
    struck_changed_.notify_all();
    return StubResponse::stalled();
  }

  std::string upstream_;
  std::mutex mutex_;
  std::condition_variable struck_changed_;
  std::optional<Armed> armed_;
  bool struck_ = false;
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
    const std::string receipt = scalar_sql(cache_db(), "SELECT receipt_handle FROM messages WHERE queue_id = '" +
                                                           move.source.id + "' AND message_id = '" + move.message_id + "'");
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
  // its original, with one UUID as its operation and deduplication id.
  std::string stage_move(const Queue& source, const Queue& destination, const std::string& message_id) {
    const std::string id = ombrel::support::new_uuid_v4();
    const std::string operation = ombrel::support::new_uuid_v4();
    exec_sql(cache_db(),
             "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type, "
             "target_queue_id, target_queue_url, target_queue_name, delete_original, operation_id, execution_state, "
             "deduplication_id) VALUES ('" +
                 id + "', '" + source.id + "', '" + source.name + "', '" + source.url + "', 'us-east-1', '" + message_id +
                 "', 'send', '" + destination.id + "', '" + destination.url + "', '" + destination.name + "', 1, '" +
                 operation + "', 'pending', '" + operation + "')");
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
    move.message_id = scalar_sql(cache_db(), "SELECT message_id FROM messages WHERE queue_id = '" + move.source.id + "'");
    move.action_id = stage_move(move.source, move.destination, move.message_id);
    move.deduplication_id = action_field(move.action_id, "deduplication_id");
    return move;
  }

  // Publishes the source queue in `runner` and kills it with SIGKILL the moment the call of
  // `point` reaches the proxy; then checks what the kill left in cache.db.
  void publish_and_kill(CommandRunner& runner, const Move& move, const CrashPoint& point) {
    proxy_->arm(point.operation, point.fault);
    runner.send_line(json{{"cmd", "publish_staged_actions"}, {"args", publish_request(move.source.id)}, {"id", 9999}}.dump());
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

}  // namespace
