// Held messages against the emulator: 25 messages received through the SQS client and held as live
// receipts; the release confirmation counts them, "release_held_messages" gives them back with
// progress events, and they can be received again at once.
#include "testing/command_fixture.hpp"

#include "app_state/app_state.hpp"
#include "testing/aws_calls.hpp"
#include "sqs_service/clients.hpp"
#include "testing/emulator.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <set>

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
      state_->held->change([&](hm::HeldReceiptRegistry& registry) {
        for (const auto& message : received->messages) {
          hm::record_receipt(registry, hm::receipt_key(url, *message.message_id), "us-east-1", *message.receipt_handle,
                             now, 300, now);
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
}
