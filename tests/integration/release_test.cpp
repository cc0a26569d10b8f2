// Held messages against the emulator: 25 messages received through the SQS client and held as live
// receipts; the release confirmation counts them, "release_held_messages" gives them back with
// progress events, and they can be received again at once. Then, through ombrel-cmd, releases and
// connection changes while SQS refuses to take messages back.
#include "testing/command_fixture.hpp"

#include "command_runner.hpp"
#include "emulator_queues.hpp"

#include "app_state/app_state.hpp"
#include "sqs_service/clients.hpp"
#include "testing/aws_calls.hpp"
#include "testing/emulator.hpp"
#include "testing/forwarding_proxy.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace app_state = ombrel::app_state;
namespace records = ombrel::records;
namespace hm = ombrel::held_messages;
using nlohmann::json;
using ombrel::testing::run_to_end;
using ombrel::testing::call;

namespace {

class HeldMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<ombrel::testing::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }

  void SetUp() override {
    state_ = run_to_end(runtime_, app_state::AppState::create(runtime_.executor(), dir_.path())).value();
    // An SQS-compatible connection held for this run only (not storable without a preset).
    config_ = records::AwsConfig{
        records::AwsConfig::AwsCompatible{emulator_->url(), "us-east-1", "test", "test", std::nullopt}};
    state_->connection->restore(config_, state_->connection->credential_preferences());
    ombrel::held_messages::HeldMessages::start_status_forwarder(state_->held, state_->executor, sink_);
    sqs_ = ombrel::sqs_service::build_sqs_client(*ombrel::sqs_service::load_sdk_config(config_),
                                                 records::AwsConnectionSettings::from_config(config_));
  }

  std::string create_queue(const std::string& name) {
    return run_to_end(runtime_, ombrel::aws::testing::sqs_json(sqs_.core(), "CreateQueue", {{"QueueName", name}}))
        .at("QueueUrl")
        .get<std::string>();
  }

  void send(const std::string& url, int count) {
    for (int i = 0; i < count; ++i) {
      ombrel::aws::SendMessageInput input;
      input.queue_url = url;
      input.message_body = "message " + std::to_string(i);
      ASSERT_TRUE(run_to_end(runtime_, sqs_.send_message(input)).has_value());
    }
  }

  // Receives up to `count` messages with a long visibility timeout, recording each as held.
  std::set<std::string> receive_and_hold(const std::string& url, std::size_t count) {
    std::set<std::string> ids;
    for (int attempt = 0; attempt < 20 && ids.size() < count; ++attempt) {
      ombrel::aws::ReceiveMessageInput input;
      input.queue_url = url;
      input.max_number_of_messages = 10;
      input.visibility_timeout = 300;
      auto received = run_to_end(runtime_, sqs_.receive_message(input));
      EXPECT_TRUE(received.has_value());
      if (!received) break;
      auto now = hm::now();
      // Received through the endpoint of the state's connection.
      const std::string connection = state_->connection->identity_in("us-east-1");
      state_->held->change([&](hm::HeldReceiptRegistry& registry) {
        for (const auto& message : received->messages) {
          hm::record_receipt(registry, hm::receipt_key(url, *message.message_id), "us-east-1", *message.receipt_handle,
                             now, 300, now, connection);
          ids.insert(*message.message_id);
        }
      });
    }
    return ids;
  }

  std::size_t receive_count(const std::string& url) {
    std::set<std::string> ids;
    for (int attempt = 0; attempt < 10; ++attempt) {
      ombrel::aws::ReceiveMessageInput input;
      input.queue_url = url;
      input.max_number_of_messages = 10;
      input.visibility_timeout = 1;
      auto received = run_to_end(runtime_, sqs_.receive_message(input));
      if (!received || received->messages.empty()) break;
      for (const auto& m : received->messages) ids.insert(*m.message_id);
    }
    return ids.size();
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  ombrel::support::Runtime runtime_{3};
  ombrel::testing::TempDir dir_;
  app_state::AppStatePtr state_;
  records::AwsConfig config_;
  ombrel::aws::SqsClient sqs_;
  std::shared_ptr<ombrel::testing::RecordingSink> sink_ = std::make_shared<ombrel::testing::RecordingSink>();
  std::shared_ptr<ombrel::testing::RecordingExit> exit_ = std::make_shared<ombrel::testing::RecordingExit>();
};

std::unique_ptr<ombrel::testing::Emulator> HeldMessages::emulator_;

}  // namespace

TEST_F(HeldMessages, ReleaseOfTwentyFiveMessagesReportsProgressAndMakesThemReceivable) {
  std::string url = create_queue("release-25");
  send(url, 25);
  ASSERT_EQ(receive_and_hold(url, 25).size(), 25u);
  EXPECT_EQ(receive_count(url), 0u) << "all 25 are held in flight";

  ombrel::application::Dispatcher dispatcher(runtime_, state_, sink_, exit_);
  auto confirmation = call(dispatcher, "get_release_confirmation", {{"request", {{"kind", "close_app"}}}});
  ASSERT_TRUE(confirmation.ok) << confirmation.value;
  EXPECT_EQ(confirmation.value,
            json::parse(R"({"required":true,"held_message_count":25,"held_queue_count":1,"staged_action_count":0})"));

  auto released = call(dispatcher, "release_held_messages");
  ASSERT_TRUE(released.ok) << released.value;
  auto progress = sink_->events("release-progress");
  ASSERT_EQ(progress.size(), 4u) << "one report before the batches and one after each of 10, 10 and 5";
  EXPECT_EQ(progress.front().second, json::parse(R"({"released":0,"failed":0,"total":25})"));
  EXPECT_EQ(progress.back().second, json::parse(R"({"released":25,"failed":0,"total":25})"));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].second["released"].get<int>(), progress[i - 1].second["released"].get<int>());
  }

  EXPECT_EQ(receive_count(url), 25u) << "released messages are receivable again at once";
  auto status = call(dispatcher, "get_release_status");
  EXPECT_EQ(status.value["held"], json::parse(R"({"message_count":0,"queue_count":0})"));
  EXPECT_EQ(status.value["progress"], json::parse(R"({"released":25,"failed":0,"total":25})"));

  // The forwarder announced both changes of the held counts.
  auto held = sink_->events("held-messages-changed");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back().second, json::parse(R"({"message_count":0,"queue_count":0})"));
}

TEST_F(HeldMessages, ClearingOneQueueCountsOnlyThatQueue) {
  std::string a = create_queue("confirm-a");
  std::string b = create_queue("confirm-b");
  send(a, 4);
  send(b, 3);
  ASSERT_EQ(receive_and_hold(a, 4).size(), 4u);
  ASSERT_EQ(receive_and_hold(b, 3).size(), 3u);
  // Queue rows as the queue listing writes them, and staged actions: 2 on queue a, 3 on queue c
  // (which holds nothing).
  auto seed = [a](ombrel::database::Connection& c) -> ombrel::database::DbResult<std::int64_t> {
    using ombrel::database::Value;
    for (auto [id, url] : {std::pair<std::string, std::string>{"queue-a", a}, {"queue-c", "http://queue-c"}}) {
      auto done =
          c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, ?, ?, 'us-east-1', 'Standard')",
                    {Value(id), Value(id), Value(url)});
      if (!done) return done;
    }
    for (auto [queue, n] : {std::pair<std::string, int>{"queue-a", 2}, {"queue-c", 3}}) {
      for (int i = 0; i < n; ++i) {
        std::string id = queue + "-action-" + std::to_string(i);
        auto done = c.execute(
            "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type, "
            "operation_id, deduplication_id) VALUES (?, ?, ?, 'u', 'us-east-1', ?, 'delete', ?, ?)",
            {Value(id), Value(queue), Value(queue), Value(id), Value(id), Value(id)});
        if (!done) return done;
      }
    }
    return 0;
  };
  auto seeding = state_->database->run_in_transaction(std::move(seed));
  auto seeded = run_to_end(runtime_, std::move(seeding));
  ASSERT_TRUE(seeded.has_value()) << seeded.error().display_text();

  ombrel::application::Dispatcher dispatcher(runtime_, state_, sink_, exit_);
  EXPECT_EQ(call(dispatcher, "get_release_confirmation",
                 {{"request", {{"kind", "clear_queue_cache"}, {"queue_id", "queue-a"}}}})
                .value,
            json::parse(R"({"required":true,"held_message_count":4,"held_queue_count":1,"staged_action_count":2})"));
  EXPECT_EQ(call(dispatcher, "get_release_confirmation",
                 {{"request", {{"kind", "clear_queue_cache"}, {"queue_id", "queue-c"}}}})
                .value,
            json::parse(R"({"required":false,"held_message_count":0,"held_queue_count":0,"staged_action_count":3})"));
  EXPECT_EQ(call(dispatcher, "get_release_confirmation", {{"request", {{"kind", "switch_identity"}}}}).value,
            json::parse(R"({"required":true,"held_message_count":7,"held_queue_count":2,"staged_action_count":5})"));
  // A queue without a row gives the all-zero answer, whatever is held or staged.
  EXPECT_EQ(
      call(dispatcher, "get_release_confirmation", {{"request", {{"kind", "clear_queue_cache"}, {"queue_id", "gone"}}}})
          .value,
      json::parse(R"({"required":false,"held_message_count":0,"held_queue_count":0,"staged_action_count":0})"));
}

TEST_F(HeldMessages, QuitStopsReleasesAndExitsOnce) {
  std::string url = create_queue("quit-release");
  send(url, 3);
  ASSERT_EQ(receive_and_hold(url, 3).size(), 3u);
  ombrel::application::Dispatcher dispatcher(runtime_, state_, sink_, exit_);
  EXPECT_TRUE(call(dispatcher, "leave_app", {{"intent", "quit"}}).ok);
  EXPECT_TRUE(call(dispatcher, "quit_app").ok);
  EXPECT_EQ(exit_->exits, std::vector<int>{0});
  EXPECT_EQ(exit_->restarts, 0);
  EXPECT_EQ(receive_count(url), 3u);
  // The quit said what it waited for (nothing ran: its own release only, at its start and after
  // its one batch), and then that it was leaving; the second request said nothing.
  std::vector<json> leave;
  for (const auto& [name, payload] : sink_->events("leave-progress")) leave.push_back(payload);
  EXPECT_EQ(leave,
            (std::vector<json>{json::parse(R"({"stage":"release","release":{"released":0,"failed":0,"total":3}})"),
                               json::parse(R"({"stage":"release","release":{"released":3,"failed":0,"total":3}})"),
                               json::parse(R"({"stage":"leaving","release":{"released":3,"failed":0,"total":3}})")}));
}

// Held messages through ombrel-cmd when SQS does not take them back, then a connection saved again
// (the same choice, another access key, another region, or another endpoint, all reaching the
// emulator): a proxy in front of the emulator answers every visibility change in place of it with
// a server error, a throttle or a dropped connection until the test ends that.
namespace {

using ombrel::testing::CommandRunner;
using ombrel::testing::ForwardingProxy;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;

class HeldOverAConnectionChange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    queues_ = std::make_unique<ombrel::testing::EmulatorQueues>(emulator_->url());
  }
  static void TearDownTestSuite() {
    queues_.reset();
    emulator_.reset();
  }
  void SetUp() override { ombrel::testing::isolate_from_the_machine(dir_.path()); }

  static json choice(const std::string& endpoint, const std::string& region, const std::string& key) {
    return {{"target", "aws_compatible"}, {"endpoint_url", endpoint},      {"region", region},
            {"access_key_id", key},       {"secret_access_key", "secret"}, {"preset", nullptr}};
  }

  // Every visibility change is answered by the proxy with `answer` (none: forwarded again).
  static void refuse_visibility_changes(ForwardingProxy& proxy, std::optional<StubResponse> answer) {
    if (!answer) return proxy.answer_instead({});
    proxy.answer_instead([answer = *answer](const StubRequest& request) -> std::optional<StubResponse> {
      if (ombrel::testing::sqs_operation_of(request) != "ChangeMessageVisibilityBatch") return std::nullopt;
      return answer;
    });
  }

  // A queue of `count` messages, fetched through the runner with a visibility timeout of 600 s.
  std::string fetched_queue(CommandRunner& runner, const std::string& name, int count) {
    const std::string url = queues_->create_queue(name);
    for (int i = 0; i < count; ++i) queues_->send(url, "message " + std::to_string(i));
    const std::string id = ombrel::testing::listed_queue_id(runner, name);
    const json fetched = runner.call("fetch_messages", {{"request",
                                                         {{"queue_id", id},
                                                          {"queue_name", name},
                                                          {"queue_url", url},
                                                          {"region", "us-east-1"},
                                                          {"max_messages", count},
                                                          {"visibility_timeout", 600}}}});
    EXPECT_EQ(fetched.value("ok", json::object()).value("persisted_count", 0), count) << fetched;
    return url;
  }

  // How many distinct messages of the queue can be received now (each hidden again for 1 s).
  int receivable(const std::string& url) {
    std::set<std::string> ids;
    for (int round = 0; round < 40; ++round) {
      const json got = queues_->receive(url, 1);
      if (got.empty()) break;
      for (const auto& message : got) ids.insert(message.at("MessageId").get<std::string>());
    }
    return static_cast<int>(ids.size());
  }

  static json held(CommandRunner& runner) { return runner.call("get_release_status")["ok"]["held"]; }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  static std::unique_ptr<ombrel::testing::EmulatorQueues> queues_;
  ombrel::testing::TempDir dir_;
};

std::unique_ptr<ombrel::testing::Emulator> HeldOverAConnectionChange::emulator_;
std::unique_ptr<ombrel::testing::EmulatorQueues> HeldOverAConnectionChange::queues_;

const std::regex kStayHidden(
    R"(^5 of 5 held messages could not be returned to their queues; they stay hidden until their visibility timeout ends, at the latest \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\. The endpoint answered: .+$)");

}  // namespace

// A release that SQS refuses says how many stay hidden, until when, and what the endpoint
// answered; once the endpoint takes them again, the next release gives them all back.
TEST_F(HeldOverAConnectionChange, AReleaseSqsRefusesSaysWhatTheEndpointAnswered) {
  struct Case {
    std::string name;
    StubResponse answer;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {"a server error",
       ombrel::testing::sqs_json_response(
           500, R"({"__type":"InternalError","message":"We encountered an internal error."})"),
       {"InternalError", "We encountered an internal error."}},
      {"access denied",
       ombrel::testing::sqs_json_response(
           403,
           R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"Not allowed \u001b[31m http://ops:hunter2@proxy.example/"})"),
       {"AccessDenied", "Not allowed", "http://ops:***@proxy.example/"}},
      {"an answer that is no JSON", StubResponse(400, std::string("\x00\x01<html>\xff", 9)),
       {"unhandled error (HTTP status 400)"}},
      {"JSON that is no UTF-8",
       ombrel::testing::sqs_json_response(400, "{\"__type\":\"InvalidParameterValue\",\"message\":\"oops \xff\xfe\"}"),
       {"unhandled error (HTTP status 400)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardingProxy proxy(emulator_->url());
    CommandRunner runner(dir_.path());
    ASSERT_TRUE(
        runner.call("set_aws_credentials", {{"awsConfig", choice(proxy.url(), "us-east-1", "test")}}).contains("ok"));
    const std::string url = fetched_queue(runner, "refused-" + std::to_string(&c - cases.data()), 5);
    refuse_visibility_changes(proxy, c.answer);
    const json refused = runner.call("release_held_messages");
    const std::string said = refused["err"]["AwsSdk"].value("message", "");
    EXPECT_TRUE(std::regex_match(said, kStayHidden)) << refused;
    for (const auto& words : c.said) EXPECT_NE(said.find(words), std::string::npos) << words << " in " << said;
    EXPECT_EQ(said.find("hunter2"), std::string::npos) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_EQ(held(runner), (json{{"message_count", 5}, {"queue_count", 1}}));
    EXPECT_EQ(receivable(url), 0);

    refuse_visibility_changes(proxy, std::nullopt);
    EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
    EXPECT_EQ(receivable(url), 5);
    EXPECT_EQ(runner.finish(), 0);
  }
}

// The release before a save that SQS refuses leaves the messages hidden; the save says so. Saved
// again to the same endpoint and region (the same choice, or another access key), or to another
// region of the same endpoint, the connection still reaches them: they stay held and the next
// release gives them back, through the connection now in use. Another endpoint never receives
// them: they are forgotten, and the save's answer is all the user learns of them.
TEST_F(HeldOverAConnectionChange, ASaveKeepsWhatItsEndpointCanStillTakeBackAndSaysWhatStaysHidden) {
  struct Case {
    std::string name;
    std::string region;
    std::string key;
    bool other_endpoint;
    StubResponse refusal;
  };
  const StubResponse unavailable =
      ombrel::testing::sqs_json_response(503, R"({"__type":"ServiceUnavailable","message":"Service is unavailable."})");
  const StubResponse throttled =
      ombrel::testing::sqs_json_response(400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})");
  const std::vector<Case> cases{
      {"the same choice, answered 503", "us-east-1", "test", false, unavailable},
      {"the same choice, throttled", "us-east-1", "test", false, throttled},
      {"the same choice, dropped", "us-east-1", "test", false, StubResponse::hang_up()},
      {"another access key", "us-east-1", "other-key", false, unavailable},
      {"another region", "eu-west-1", "test", false, unavailable},
      {"another endpoint", "us-east-1", "test", true, unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardingProxy proxy(emulator_->url());
    ForwardingProxy other(emulator_->url());
    CommandRunner runner(dir_.path());
    ASSERT_TRUE(
        runner.call("set_aws_credentials", {{"awsConfig", choice(proxy.url(), "us-east-1", "test")}}).contains("ok"));
    const std::string url = fetched_queue(runner, "saved-again-" + std::to_string(&c - cases.data()), 5);
    refuse_visibility_changes(proxy, c.refusal);

    const json saved = runner.call(
        "set_aws_credentials", {{"awsConfig", choice(c.other_endpoint ? other.url() : proxy.url(), c.region, c.key)}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    EXPECT_EQ(saved["ok"].value("reason", ""), "custom endpoints are not remembered") << saved;
    EXPECT_TRUE(std::regex_match(saved["ok"].value("held_messages_stay_hidden", ""), kStayHidden)) << saved;
    EXPECT_EQ(receivable(url), 0);
    refuse_visibility_changes(proxy, std::nullopt);

    if (c.other_endpoint) {
      // Never sent to the other endpoint: forgotten, and hidden until their timeout ends.
      EXPECT_EQ(held(runner), (json{{"message_count", 0}, {"queue_count", 0}}));
      EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
      EXPECT_EQ(other.calls_of("ChangeMessageVisibilityBatch"), 0u);
      EXPECT_EQ(receivable(url), 0);
    } else {
      EXPECT_EQ(held(runner), (json{{"message_count", 5}, {"queue_count", 1}}));
      EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
      EXPECT_EQ(held(runner), (json{{"message_count", 0}, {"queue_count", 0}}));
      EXPECT_EQ(receivable(url), 5);
    }
    EXPECT_EQ(runner.finish(), 0);
  }
}

// The same endpoint written another way is the same endpoint: its host in capitals, its scheme in
// capitals, its port with a leading zero, or its base path with or without the trailing slash the
// client drops before each call. The messages stay held over the save and the next release gives
// them back. Another host (localhost for 127.0.0.1) or another base path is another endpoint: they
// are forgotten, and the save's answer says they stay hidden. The proxy takes every call at its own
// root and under a base path alike.
TEST_F(HeldOverAConnectionChange, AnEndpointWrittenAnotherWayKeepsWhatItHolds) {
  struct Case {
    std::string name;
    std::string first;  // "{port}" stands for the proxy's port
    std::string again;
    bool same_endpoint;
  };
  const std::vector<Case> cases{
      {"the host in capitals", "http://localhost:{port}", "http://LOCALHOST:{port}", true},
      {"the host capitalised under a base path", "http://localhost:{port}/sqs", "http://Localhost:{port}/sqs", true},
      {"a base path with a trailing slash", "http://127.0.0.1:{port}/sqs", "http://127.0.0.1:{port}/sqs/", true},
      {"the root with a trailing slash", "http://127.0.0.1:{port}", "http://127.0.0.1:{port}/", true},
      {"the scheme in capitals", "http://127.0.0.1:{port}", "HTTP://127.0.0.1:{port}", true},
      {"the port with a leading zero", "http://127.0.0.1:{port}", "http://127.0.0.1:0{port}", true},
      {"localhost for 127.0.0.1", "http://localhost:{port}", "http://127.0.0.1:{port}", false},
      {"another base path", "http://127.0.0.1:{port}/sqs", "http://127.0.0.1:{port}/other", false},
  };
  const StubResponse unavailable =
      ombrel::testing::sqs_json_response(503, R"({"__type":"ServiceUnavailable","message":"Service is unavailable."})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> refusing{false};
    ForwardingProxy proxy(emulator_->url());
    // Every call reaches the emulator at its root, whatever base path it was sent under.
    proxy.answer_instead([&](const StubRequest& request) -> std::optional<StubResponse> {
      if (refusing && ombrel::testing::sqs_operation_of(request) == "ChangeMessageVisibilityBatch") return unavailable;
      StubRequest at_root = request;
      at_root.target = "/";
      return ombrel::testing::forward_request(emulator_->url(), at_root);
    });
    const std::string port = proxy.url().substr(proxy.url().rfind(':') + 1);
    auto endpoint = [&](std::string text) { return text.replace(text.find("{port}"), 6, port); };

    CommandRunner runner(dir_.path());
    ASSERT_TRUE(runner.call("set_aws_credentials", {{"awsConfig", choice(endpoint(c.first), "us-east-1", "test")}})
                    .contains("ok"));
    const std::string url = fetched_queue(runner, "spelled-" + std::to_string(&c - cases.data()), 5);
    refusing = true;
    const json saved =
        runner.call("set_aws_credentials", {{"awsConfig", choice(endpoint(c.again), "us-east-1", "test")}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    EXPECT_TRUE(std::regex_match(saved["ok"].value("held_messages_stay_hidden", ""), kStayHidden)) << saved;
    EXPECT_EQ(receivable(url), 0);
    refusing = false;

    const std::size_t changes_before = proxy.calls_of("ChangeMessageVisibilityBatch");
    if (c.same_endpoint) {
      EXPECT_EQ(held(runner), (json{{"message_count", 5}, {"queue_count", 1}}));
      EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
      EXPECT_EQ(held(runner), (json{{"message_count", 0}, {"queue_count", 0}}));
      EXPECT_EQ(receivable(url), 5);
    } else {
      EXPECT_EQ(held(runner), (json{{"message_count", 0}, {"queue_count", 0}}));
      EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
      EXPECT_EQ(proxy.calls_of("ChangeMessageVisibilityBatch"), changes_before);
      EXPECT_EQ(receivable(url), 0);
    }
    EXPECT_EQ(runner.finish(), 0);
  }
}

// Messages that a stopped fetch received late: a receive is under way (its answer held back 4 s at
// the proxy) when a command that releases what is held stops the fetch, and the endpoint does not
// take the messages back (every visibility change answered 503, 403 or with a dropped
// connection, or only the first one refused with 403). What the late answer brought is held like
// any receipt a release could not return: the command's own release sends it again, a release or a
// save says how many stay hidden, the held count says them, and the next release gives them back.
// A save to another endpoint says them and forgets them; a purge's release gives them back (it
// forgets what it could not return, as it forgets every held message); the quit's progress counts
// them.
namespace {

enum class Stopper { Release, Clear, SaveSame, SaveOther, Purge, Quit };

// The proxy holds each answer to a ReceiveMessage back for `hold` from its arrival.
void hold_receives(ForwardingProxy& proxy, std::chrono::milliseconds hold) {
  proxy.hold_answers([hold](const StubRequest& request) -> std::function<bool()> {
    if (ombrel::testing::sqs_operation_of(request) != "ReceiveMessage") return {};
    const auto until = std::chrono::steady_clock::now() + hold;
    return [until] { return std::chrono::steady_clock::now() < until; };
  });
}

// The command that stops the fetch, with its arguments.
std::pair<std::string, json> stopping_command(Stopper stopper, const std::string& queue_id, const json& same,
                                              const json& other) {
  switch (stopper) {
    case Stopper::Release:
      return {"release_held_messages", json::object()};
    case Stopper::Clear:
      return {"clear_queue_cache", {{"queueId", queue_id}}};
    case Stopper::SaveSame:
      return {"set_aws_credentials", {{"awsConfig", same}}};
    case Stopper::SaveOther:
      return {"set_aws_credentials", {{"awsConfig", other}}};
    case Stopper::Purge:
      return {"purge_local_data", json::object()};
    case Stopper::Quit:
      break;
  }
  return {"quit_app", json::object()};
}

// What a release or a save says stays hidden ("N of M held messages could not be returned ..."),
// empty when it says nothing of it.
std::string said_to_stay_hidden(const json& answer) {
  if (answer.contains("err")) return answer["err"].value("AwsSdk", json::object()).value("message", "");
  const json& ok = answer.value("ok", json());
  return ok.is_object() ? ok.value("held_messages_stay_hidden", "") : "";
}

}  // namespace

TEST_F(HeldOverAConnectionChange, WhatAStoppedFetchReceivedLateIsHeldCountedAndGivenBack) {
  const StubResponse unavailable =
      ombrel::testing::sqs_json_response(503, R"({"__type":"ServiceUnavailable","message":"Service is unavailable."})");
  const StubResponse denied =
      ombrel::testing::sqs_json_response(403, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"Denied"})");
  struct Case {
    std::string name;
    Stopper stopper;
    StubResponse refusal;
    bool first_only;  // only the first visibility change is refused
  };
  const std::vector<Case> cases{
      {"a release, answered 503", Stopper::Release, unavailable, false},
      {"a release, the first change refused", Stopper::Release, denied, true},
      {"a clear, the connection dropped", Stopper::Clear, StubResponse::hang_up(), false},
      {"a clear, the first change refused", Stopper::Clear, denied, true},
      {"a save of the same choice, answered 403", Stopper::SaveSame, denied, false},
      {"a save of the same choice, the first change refused", Stopper::SaveSame, denied, true},
      {"a save to another endpoint, answered 503", Stopper::SaveOther, unavailable, false},
      {"a save to another endpoint, the first change refused", Stopper::SaveOther, denied, true},
      {"a purge, the first change refused", Stopper::Purge, denied, true},
      {"a quit, answered 403", Stopper::Quit, denied, false},
      {"a quit, the first change refused", Stopper::Quit, denied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardingProxy proxy(emulator_->url());
    ForwardingProxy other(emulator_->url());
    CommandRunner runner(dir_.path());
    const json same = choice(proxy.url(), "us-east-1", "test");
    ASSERT_TRUE(runner.call("set_aws_credentials", {{"awsConfig", same}}).contains("ok"));
    const std::string name = "late-" + std::to_string(&c - cases.data());
    const std::string url = queues_->create_queue(name);
    for (int i = 0; i < 5; ++i) queues_->send(url, "message " + std::to_string(i));
    const std::string id = ombrel::testing::listed_queue_id(runner, name);

    std::atomic<int> refused{0};
    proxy.answer_instead([&](const StubRequest& request) -> std::optional<StubResponse> {
      if (ombrel::testing::sqs_operation_of(request) != "ChangeMessageVisibilityBatch") return std::nullopt;
      if (c.first_only && refused > 0) return std::nullopt;
      ++refused;
      return c.refusal;
    });
    hold_receives(proxy, std::chrono::seconds(4));

    ombrel::testing::SentCommands sent(runner);
    sent.send(1, "fetch_messages",
              {{"request",
                {{"queue_id", id},
                 {"queue_name", name},
                 {"queue_url", url},
                 {"region", "us-east-1"},
                 {"max_messages", 5},
                 {"visibility_timeout", 600}}}});
    for (int waited = 0; proxy.calls_of("ReceiveMessage") == 0 && waited < 1000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(proxy.calls_of("ReceiveMessage"), 1u) << "the receive is under way";
    const auto [command, arguments] = stopping_command(c.stopper, id, same, choice(other.url(), "us-east-1", "test"));
    sent.send(2, command, arguments);
    const json answer = sent.answer_to(2);
    const json fetched = sent.answer_to(1);
    ASSERT_TRUE(answer.contains("ok") || c.stopper == Stopper::Release) << answer;
    EXPECT_EQ(fetched.value("ok", json::object()).value("received_count", 0), 5) << fetched;
    EXPECT_EQ(fetched.value("ok", json::object()).value("persisted_count", -1), 0) << fetched;
    EXPECT_GE(refused.load(), 1) << "the late answer's messages were refused";

    const bool says =
        c.stopper == Stopper::Release || c.stopper == Stopper::SaveSame || c.stopper == Stopper::SaveOther;
    const bool keeps = c.stopper == Stopper::Release || c.stopper == Stopper::SaveSame || c.stopper == Stopper::Clear;
    if (c.first_only) {
      // Refused once, then given back by the release of the command that stopped the fetch.
      EXPECT_EQ(said_to_stay_hidden(answer), "") << answer;
      if (c.stopper == Stopper::Release) {
        EXPECT_EQ(answer, (json{{"ok", nullptr}}));
      }
      if (c.stopper != Stopper::Quit) {
        EXPECT_EQ(held(runner), (json{{"message_count", 0}, {"queue_count", 0}}));
      }
      EXPECT_EQ(runner.finish(), 0);
      EXPECT_EQ(receivable(url), 5) << "every message is back in its queue";
      continue;
    }
    if (says) {
      EXPECT_TRUE(std::regex_match(said_to_stay_hidden(answer), kStayHidden)) << answer;
    } else {
      EXPECT_EQ(said_to_stay_hidden(answer), "") << answer;
    }
    EXPECT_EQ(receivable(url), 0) << "they stay hidden";
    if (c.stopper == Stopper::Quit) {
      EXPECT_EQ(runner.finish(), 0);
      const auto progress = runner.events_named("release-progress");
      EXPECT_EQ(progress.empty() ? json() : progress.back(), json::parse(R"({"released":0,"failed":5,"total":5})"))
          << "the quit's release tried them";
      continue;
    }
    if (!keeps) {
      // Forgotten: another endpoint never receives them.
      EXPECT_EQ(held(runner), (json{{"message_count", 0}, {"queue_count", 0}}));
      EXPECT_EQ(runner.finish(), 0);
      continue;
    }
    const json five = {{"message_count", 5}, {"queue_count", 1}};
    EXPECT_EQ(held(runner), five);
    const auto counts = runner.events_named("held-messages-changed");
    EXPECT_EQ(counts.empty() ? json() : counts.back(), five) << "the footer's count says them";
    proxy.answer_instead({});
    EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
    EXPECT_EQ(held(runner), (json{{"message_count", 0}, {"queue_count", 0}}));
    EXPECT_EQ(receivable(url), 5) << "the next release gave them back";
    EXPECT_EQ(runner.finish(), 0);
  }
}

// A release or a save written a moment after a fetch of 100 begins, while SQS refuses every
// visibility change: whatever part of the fetch has landed by then, the answer says exactly how many
// messages stay hidden, as an independent receive counts them, and the held count says the same
// (none after a save to another endpoint, which forgets them).
TEST_F(HeldOverAConnectionChange, AReleaseOrASaveDuringAFetchSaysEveryMessageThatStaysHidden) {
  const StubResponse denied =
      ombrel::testing::sqs_json_response(403, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"Denied"})");
  const std::regex counted(R"(^(\d+) of (\d+) held messages could not be returned to their queues; .*$)");
  int run = 0;
  for (const Stopper stopper : {Stopper::Release, Stopper::SaveSame, Stopper::SaveOther}) {
    for (const int delay_ms : {10, 20, 30, 40, 50, 60}) {
      SCOPED_TRACE(::testing::Message() << "stopper " << static_cast<int>(stopper) << ", " << delay_ms << " ms");
      ForwardingProxy proxy(emulator_->url());
      ForwardingProxy other(emulator_->url());
      CommandRunner runner(dir_.path());
      const json same = choice(proxy.url(), "us-east-1", "test");
      ASSERT_TRUE(runner.call("set_aws_credentials", {{"awsConfig", same}}).contains("ok"));
      const std::string name = "hundred-" + std::to_string(run++);
      const std::string url = queues_->create_queue(name);
      for (int batch = 0; batch < 10; ++batch) {
        json entries = json::array();
        for (int i = 0; i < 10; ++i) {
          entries.push_back({{"Id", std::to_string(i)}, {"MessageBody", "m " + std::to_string(batch * 10 + i)}});
        }
        queues_->call("SendMessageBatch", {{"QueueUrl", url}, {"Entries", entries}});
      }
      const std::string id = ombrel::testing::listed_queue_id(runner, name);
      refuse_visibility_changes(proxy, denied);

      ombrel::testing::SentCommands sent(runner);
      sent.send(1, "fetch_messages",
                {{"request",
                  {{"queue_id", id},
                   {"queue_name", name},
                   {"queue_url", url},
                   {"region", "us-east-1"},
                   {"max_messages", 100},
                   {"visibility_timeout", 600}}}});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const auto [command, arguments] = stopping_command(stopper, id, same, choice(other.url(), "us-east-1", "test"));
      sent.send(2, command, arguments);
      const json answer = sent.answer_to(2);
      const json fetched = sent.answer_to(1);
      ASSERT_TRUE(fetched.contains("ok")) << fetched;
      const int received = fetched["ok"].value("received_count", -1);
      const int hidden = 100 - receivable(url);
      EXPECT_EQ(hidden, received) << "SQS hides what the fetch received";

      std::smatch said;
      const std::string text = said_to_stay_hidden(answer);
      if (hidden == 0) {
        EXPECT_EQ(text, "") << answer;
      } else {
        const bool matched = std::regex_match(text, said, counted);
        EXPECT_TRUE(matched) << answer;
        if (matched) {
          EXPECT_EQ(std::stoi(said[1]), hidden) << text;
          EXPECT_EQ(std::stoi(said[2]), hidden) << text;
        }
      }
      const int held_count = held(runner).value("message_count", -1);
      EXPECT_EQ(held_count, stopper == Stopper::SaveOther ? 0 : hidden);
      EXPECT_EQ(runner.finish(), 0);
    }
  }
}
