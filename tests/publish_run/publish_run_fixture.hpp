/*
 * Test support that runs the publish code against a real database and real HTTP, with only the AWS
 * side simulated. SetUp opens the store, adds queue q1 and points the AWS clients at the stub's
 * URL. A test then caches messages, holds receipts and stages actions before it starts the code
 * under test. Each request the clients send arrives in answer(), which records it, offers it to
 * the test's script and otherwise gives a default reply. Requests and test code may run on
 * different threads, so the recorded calls and the script share one mutex.
 */
#pragma once
// What the tests of the publish steps share: a real cache.db under an AppState, a loopback SQS that
// answers SendMessage, DeleteMessage and ChangeMessageVisibilityBatch (each answer replaceable by a
// script) and records every call, and helpers to cache messages, hold their receipts and stage
// actions.
#include "testing/aws_calls.hpp"
#include "testing/store_fixture.hpp"
#include "publish_run/publish_run.hpp"
#include "testing/http_stub.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::publish_run::testing {

using database::testing::exec_sql;
using database::testing::query_sql;
using database::testing::scalar_sql;
using nlohmann::json;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using Rows = std::vector<std::vector<std::string>>;
namespace lr = held_messages;

// The staged actions carry this URL as their queue_url and hold() files receipts under it. The two
// must agree, or a run would not find the receipt of the message it works on.
inline constexpr const char* kSourceUrl = "http://127.0.0.1/000000000000/source";
inline constexpr const char* kDestinationUrl = "http://127.0.0.1/000000000000/dest";
inline constexpr const char* kFifoDestinationUrl = "http://127.0.0.1/000000000000/dest.fifo";

inline StubResponse sqs_ok(const json& body) { return ombrel::testing::sqs_json_response(200, body.dump()); }

// A refusal travels as HTTP 400 with the error type behind a namespace prefix:
// "UnsupportedOperation" becomes "com.amazonaws.sqs#UnsupportedOperation".
inline StubResponse sqs_refusal(const std::string& type, const std::string& message) {
  return ombrel::testing::sqs_json_response(400,
                                            json{{"__type", "com.amazonaws.sqs#" + type}, {"message", message}}.dump());
}

// One SQS call as the stub received it.
struct Call {
  std::string operation;  // "SendMessage", ...
  json input;
};

class RecordingSink : public support::EventSink {
 public:
  // Parsing here makes a payload that is not valid JSON throw at the emit itself. The sink reports
  // success for each event it stores.
  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::parse(payload_json));
    return true;
  }
  // Hands out a copy made under the lock, so a test can walk the events while others are still
  // being emitted.
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

class PublishRunTest : public ::testing::Test {
 protected:
  // Answers one call instead of the default when it gives a response.
  using Script = std::function<std::optional<StubResponse>(const Call& call, int nth_of_operation)>;

  void SetUp() override {
    // The store must be open before insert_queue, which writes to its tables. The stub is a member
    // and so already exists when its URL is read below.
    ASSERT_TRUE(store.open_and_initialize());
    database::testing::insert_queue(store.file, "q1");
    state = std::make_shared<app_state::AppState>(store.dir.path(), store.db, store.runtime.executor());
    auto config = aws::testing::loopback_config(stub.url());
    service.emplace(sqs_service::SqsService{"us-east-1", aws::SqsClient(config), aws::S3Client(config)});
  }

  template <class T>
  T await(support::awaitable<T> work) {
    return store.await(std::move(work));
  }

  // ---- the loopback SQS ----

  void script(Script answer) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answer);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Keeps the order of arrival, so element 0 is the first call of that operation. It filters the
  // copy that calls() returns and needs no lock of its own.
  std::vector<Call> calls_of(const std::string& operation) const {
    std::vector<Call> of;
    for (auto& call : calls()) {
      if (call.operation == operation) of.push_back(call);
    }
    return of;
  }

  // ---- fixtures ----

  // Caches a message of q1 (receipt handle "rh-<id>"), optionally with a FIFO position.
  void cache(const std::string& message_id, const std::string& body,
             std::optional<std::pair<std::string, std::string>> fifo = std::nullopt) {
    records::TextMap system;
    // The pair is group id, then sequence number. Without it the message has no system attributes,
    // like one from a standard queue.
    if (fifo) {
      system["MessageGroupId"] = fifo->first;
      system["SequenceNumber"] = fifo->second;
    }
    std::vector<records::CachedMessage> messages{
        database::testing::make_message("q1", message_id, 1000, body, std::move(system))};
    auto written = await(store.db->cache_messages(messages));
    // A failed ASSERT leaves only this helper: the test records the failure but carries on after
    // the call.
    ASSERT_TRUE(written) << written.error().display_text();
  }

  // Holds the message's receipt: received `age` ago, visible again `left` from now.
  void hold(const std::string& message_id, std::optional<std::string> handle = std::nullopt,
            std::chrono::seconds left = std::chrono::seconds(300), std::chrono::nanoseconds age = {}) {
    const auto now = lr::now();
    const auto received = now - age;
    // The visibility timeout counts from the receive, not from now, so the age is added to what is
    // left. With age 10 s and left 300 s the receipt was received at now - 10 s with a timeout of
    // 310 s, which ends at now + 300 s. Fractions of a second are cut off.
    const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(age + left).count();
    state->held->change([&](lr::HeldReceiptRegistry& registry) {
      lr::record_receipt(registry, lr::receipt_key(kSourceUrl, message_id), "us-east-1",
                         handle.value_or("rh-" + message_id), received, static_cast<std::int32_t>(timeout), now);
    });
  }

  std::optional<lr::HeldReceipt> receipt(const std::string& message_id) const {
    return state->held->find(kSourceUrl, message_id);
  }

  // Empty both when no receipt is held and when the held one has no deadline; receipt() tells the
  // two apart.
  std::optional<lr::Time> deadline(const std::string& message_id) const {
    auto held = receipt(message_id);
    return held ? held->visibility_deadline : std::nullopt;
  }

  static StagedAction action(const std::string& id, const std::string& message_id, records::StagedActionType type,
                             std::optional<std::string> target = std::nullopt, bool delete_original = false) {
    StagedAction a;
    a.id = id;
    a.queue_id = "q1";
    a.queue_name = "source";
    a.queue_url = kSourceUrl;
    a.queue_region = "us-east-1";
    a.message_id = message_id;
    a.action_type = type;
    a.target_queue_url = std::move(target);
    a.delete_original = delete_original;
    // Derived from the id, so actions with different ids never share an operation or a
    // deduplication id.
    a.operation_id = "op-" + id;
    a.deduplication_id = "dedup-" + id;
    return a;
  }
  static StagedAction delete_of(const std::string& id, const std::string& message_id) {
    return action(id, message_id, records::StagedActionType::Delete);
  }
  static StagedAction send_of(const std::string& id, const std::string& message_id,
                              const std::string& target = kDestinationUrl, bool delete_original = false) {
    return action(id, message_id, records::StagedActionType::Send, target, delete_original);
  }

  void stage(const std::vector<StagedAction>& actions) {
    auto staged = await(store.db->upsert_staged_actions(actions));
    ASSERT_TRUE(staged) << staged.error().display_text();
  }

  // Sets an action's state and claim directly, as an earlier step of a run leaves them.
  void set_row(const std::string& id, const std::string& execution_state, const std::string& run = "run-1") {
    // The word NULL goes into the statement bare and becomes an SQL null; any other run is quoted.
    // Nothing is escaped, so the values must not contain quotes.
    const std::string claim = run == "NULL" ? run : "'" + run + "'";
    exec_sql(store.file, fmt::format("UPDATE staged_actions SET execution_state = '{}', publisher_run_id = {}"
                                     " WHERE id = '{}';",
                                     execution_state, claim, id));
  }

  // The action as claimed by `run` (the record a run works from).
  StagedAction claimed(const std::string& id) {
    // The store loads an action by queue and message, so the id is first turned into that pair.
    // State and claim come back as the row has them; set_row has to come first where a test needs
    // particular ones.
    auto rows = query_sql(store.file, "SELECT queue_id, message_id FROM staged_actions WHERE id = '" + id + "'");
    EXPECT_EQ(rows.size(), 1u) << id;
    if (rows.empty()) return {};
    auto loaded = await(store.db->get_staged_action_for_message(rows[0][0], rows[0][1]));
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : StagedAction{};
  }

  std::optional<CachedMessage> cached(const std::string& message_id) {
    auto loaded = await(store.db->get_cached_message("q1", message_id));
    EXPECT_TRUE(loaded) << loaded.error().display_text();
    // An uncached message and a failed read both give an empty result, but only the failed read
    // also fails the test.
    return loaded ? *loaded : std::nullopt;
  }

  Rows rows(const std::string& sql) { return query_sql(store.file, sql); }
  std::string scalar(const std::string& sql) { return scalar_sql(store.file, sql); }

  database::testing::StoreFixture store;
  app_state::AppStatePtr state;
  std::optional<sqs_service::SqsService> service;

 private:
  // Runs for each request the stub receives. The call is recorded before any reply is chosen, so
  // refused and scripted calls show up in calls() too.
  StubResponse answer(const StubRequest& request) {
    Call call;
    const auto target = request.header("X-Amz-Target").value_or("");
    // Takes what follows the dot, so "AmazonSQS.SendMessage" gives "SendMessage". Without a dot,
    // find returns npos, npos + 1 wraps to 0 and the whole value is kept.
    call.operation = target.substr(target.find('.') + 1);
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing
    // inside the stub.
    call.input = json::parse(request.body, nullptr, false);
    Script current;
    int nth = 0;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      // Counts from 1 and includes the present call: after SendMessage, DeleteMessage, SendMessage
      // the last one has nth 2.
      for (const auto& earlier : calls_) nth += earlier.operation == call.operation ? 1 : 0;
      current = script_;
    }
    // The script runs on a copy and outside the lock. It may therefore call calls() or script()
    // itself, which would deadlock if the mutex were still held.
    if (current) {
      if (auto scripted = current(call, nth)) return *scripted;
    }
    if (call.operation == "SendMessage") {
      // The first send answers "dest-1" with the sequence number 00000000000000000001. Scripted
      // sends count as well, so after one of them the default reply starts at "dest-2".
      return sqs_ok({{"MessageId", fmt::format("dest-{}", nth)},
                     {"MD5OfMessageBody", "md5"},
                     {"SequenceNumber", fmt::format("{:020}", nth)}});
    }
    if (call.operation == "DeleteMessage") return sqs_ok(json::object());
    if (call.operation == "ChangeMessageVisibilityBatch") {
      json successful = json::array();
      // Each entry's Id is echoed, because a batch caller matches results to its entries by that
      // Id.
      for (const auto& entry : call.input["Entries"]) successful.push_back({{"Id", entry["Id"]}});
      return sqs_ok({{"Successful", successful}, {"Failed", json::array()}});
    }
    // An operation without a default is refused, so an unexpected call reaches the code under test
    // as an error and not as a silent success.
    return sqs_refusal("UnsupportedOperation", "not scripted: " + call.operation);
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  Script script_;

 protected:
  // Declared last, so the mutex, the calls and the script exist before the first request can
  // arrive and outlive the stub when the fixture is destroyed.
  HttpStub stub{[this](const StubRequest& request) { return answer(request); }};
};

}  // namespace ombrel::publish_run::testing
