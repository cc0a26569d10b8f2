// The typed SQS, S3 and STS clients against the emulator on 127.0.0.1: every call the program
// makes, their answers, the errors of a missing queue and of a dead port, and which calls go out
// again when their connection closes unanswered.
#include "aws/s3.hpp"
#include "aws/sqs.hpp"
#include "aws/sts.hpp"
#include "testing/aws_calls.hpp"
#include "testing/emulator.hpp"
#include "testing/forwarding_proxy.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace ombrel::aws {
namespace {

using ombrel::testing::run_to_end;
using nlohmann::json;

class EmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<ombrel::testing::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }

  ClientConfig config(const std::string& region = "us-east-1") {
    auto config = testing::loopback_config(emulator_->url(), region);
    config.force_path_style = true;
    return config;
  }

  std::string create_queue(const SqsClient& sqs, const std::string& name, json attributes = json::object()) {
    json body = {{"QueueName", name}};
    if (!attributes.empty()) body["Attributes"] = attributes;
    auto answer = run_to_end(runtime_, testing::sqs_json(sqs.core(), "CreateQueue", body));
    return answer.at("QueueUrl").get<std::string>();
  }

  std::string queue_arn(const SqsClient& sqs, const std::string& url) {
    auto attributes = run_to_end(runtime_, sqs.get_queue_attributes(url, {"QueueArn"}));
    return attributes.value().attributes->at("QueueArn");
  }

  // A queue `name` whose messages go to its dead-letter queue "<name>-dlq" after three receives.
  struct DeadLetterPair {
    std::string dlq_url;
    std::string dlq_arn;
    std::string source_url;
  };
  DeadLetterPair create_dead_letter_pair(const SqsClient& sqs, const std::string& name) {
    DeadLetterPair pair;
    pair.dlq_url = create_queue(sqs, name + "-dlq");
    pair.dlq_arn = queue_arn(sqs, pair.dlq_url);
    json redrive = {{"deadLetterTargetArn", pair.dlq_arn}, {"maxReceiveCount", "3"}};
    pair.source_url = create_queue(sqs, name, {{"RedrivePolicy", redrive.dump()}});
    return pair;
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  support::Runtime runtime_{2};
};

std::unique_ptr<ombrel::testing::Emulator> EmulatorTest::emulator_;

TEST_F(EmulatorTest, ListsQueuesInPages) {
  SqsClient sqs(config("eu-west-2"));
  for (int i = 0; i < 3; ++i) create_queue(sqs, "paged-" + std::to_string(i));
  ListQueuesInput input;
  input.queue_name_prefix = "paged-";
  input.max_results = 2;
  auto first = run_to_end(runtime_, sqs.list_queues(input));
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  EXPECT_EQ(first->queue_urls.size(), 2u);
  ASSERT_TRUE(first->next_token.has_value());
  input.next_token = first->next_token;
  auto second = run_to_end(runtime_, sqs.list_queues(input));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->queue_urls.size(), 1u);
}

TEST_F(EmulatorTest, SendReceiveDeleteAndAttributes) {
  SqsClient sqs(config());
  auto url = create_queue(sqs, "roundtrip");
  SendMessageInput send;
  send.queue_url = url;
  send.message_body = "hello \xE2\x9C\x93";
  send.message_attributes["Colour"] = {"String", std::string("blue"), std::nullopt, {}, {}};
  send.message_attributes["Blob"] = {"Binary", std::nullopt, std::string("\x00\x01\xFF", 3), {}, {}};
  auto sent = run_to_end(runtime_, sqs.send_message(send));
  ASSERT_TRUE(sent.has_value()) << sent.error().chain_text();
  ASSERT_TRUE(sent->message_id.has_value());

  auto attributes = run_to_end(runtime_, sqs.get_queue_attributes(url, {"All"}));
  ASSERT_TRUE(attributes.has_value());
  ASSERT_TRUE(attributes->attributes.has_value());
  EXPECT_EQ(attributes->attributes->at("ApproximateNumberOfMessages"), "1");
  EXPECT_TRUE(attributes->attributes->contains("QueueArn"));

  ReceiveMessageInput receive;
  receive.queue_url = url;
  receive.max_number_of_messages = 10;
  receive.wait_time_seconds = 1;
  receive.message_system_attribute_names = {"All"};
  receive.message_attribute_names = {"All"};
  auto received = run_to_end(runtime_, sqs.receive_message(receive));
  ASSERT_TRUE(received.has_value()) << received.error().chain_text();
  ASSERT_EQ(received->messages.size(), 1u);
  const auto& message = received->messages[0];
  EXPECT_EQ(message.message_id, sent->message_id);
  EXPECT_EQ(message.body, "hello \xE2\x9C\x93");
  ASSERT_TRUE(message.attributes.has_value());
  EXPECT_TRUE(message.attributes->contains("SentTimestamp"));
  ASSERT_TRUE(message.message_attributes.has_value());
  EXPECT_EQ(message.message_attributes->at("Colour").string_value, "blue");
  EXPECT_EQ(message.message_attributes->at("Blob").binary_value, std::string("\x00\x01\xFF", 3));

  auto batch = run_to_end(runtime_, sqs.change_message_visibility_batch(url, {{"m1", *message.receipt_handle, 0}}));
  ASSERT_TRUE(batch.has_value()) << batch.error().chain_text();
  EXPECT_EQ(batch->successful, std::vector<std::string>{"m1"});
  EXPECT_TRUE(batch->failed.empty());

  auto again = run_to_end(runtime_, sqs.receive_message(receive));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->messages.size(), 1u);
  auto deleted = run_to_end(runtime_, sqs.delete_message(url, *again->messages[0].receipt_handle));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().chain_text();
  receive.wait_time_seconds = 0;
  auto empty = run_to_end(runtime_, sqs.receive_message(receive));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->messages.empty());
}

TEST_F(EmulatorTest, DeadLetterSourcesAndMoveTasks) {
  SqsClient sqs(config());
  const auto [dlq_url, dlq_arn, source_url] = create_dead_letter_pair(sqs, "orders");
  auto sources = run_to_end(runtime_, sqs.list_dead_letter_source_queues(dlq_url));
  ASSERT_TRUE(sources.has_value()) << sources.error().chain_text();
  EXPECT_EQ(sources->queue_urls, std::vector<std::string>{source_url});

  SendMessageInput send;
  send.queue_url = dlq_url;
  send.message_body = "dead";
  ASSERT_TRUE(run_to_end(runtime_, sqs.send_message(send)).has_value());
  auto handle = run_to_end(runtime_, sqs.start_message_move_task({dlq_arn, std::nullopt, std::nullopt}));
  ASSERT_TRUE(handle.has_value()) << handle.error().chain_text();
  EXPECT_FALSE(handle->empty());
  auto tasks = run_to_end(runtime_, sqs.list_message_move_tasks(dlq_arn, 10));
  ASSERT_TRUE(tasks.has_value()) << tasks.error().chain_text();
  ASSERT_FALSE(tasks->empty());
  EXPECT_EQ((*tasks)[0].source_arn, dlq_arn);
  EXPECT_TRUE((*tasks)[0].status.has_value());
  // The emulator finishes tasks at once, so a cancel is refused with a service error.
  auto cancelled = run_to_end(runtime_, sqs.cancel_message_move_task(*handle));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().form, AwsErrorForm::service);
}

TEST_F(EmulatorTest, MissingQueueIsAServiceErrorWithItsQueryCode) {
  SqsClient sqs(config());
  auto result =
      run_to_end(runtime_, sqs.get_queue_attributes(emulator_->url() + "/000000000000/no-such-queue", {"All"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().form, AwsErrorForm::service);
  ASSERT_TRUE(result.error().code.has_value());
  EXPECT_EQ(*result.error().code, "AWS.SimpleQueueService.NonExistentQueue");
  EXPECT_NE(result.error().display.find("QueueDoesNotExist"), std::string::npos);
}

TEST_F(EmulatorTest, S3HeadAndRangedGet) {
  S3Client s3(config());
  run_to_end(runtime_, testing::s3_raw(s3.core(), "PUT", "/payloads"));
  run_to_end(runtime_, testing::s3_raw(s3.core(), "PUT", "/payloads/2024/x%20y.json", "0123456789",
                                       {{"Content-Type", "text/plain"}}));
  run_to_end(runtime_, testing::s3_raw(s3.core(), "PUT", "/payloads/empty", "", {{"Content-Type", "text/plain"}}));

  auto head = run_to_end(runtime_, s3.head_object("payloads", "2024/x y.json"));
  ASSERT_TRUE(head.has_value()) << head.error().chain_text();
  EXPECT_EQ(head->content_length, 10);

  auto ranged = run_to_end(runtime_, s3.get_object({"payloads", "2024/x y.json", "bytes=0-3", std::nullopt}));
  ASSERT_TRUE(ranged.has_value()) << ranged.error().chain_text();
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "0123");

  auto empty = run_to_end(runtime_, s3.get_object({"payloads", "empty", "bytes=0-3", std::nullopt}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().http_status, 416);

  auto missing = run_to_end(runtime_, s3.head_object("payloads", "nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "NotFound");
  auto missing_get = run_to_end(runtime_, s3.get_object({"payloads", "nope", std::nullopt, std::nullopt}));
  ASSERT_FALSE(missing_get.has_value());
  EXPECT_EQ(missing_get.error().code, "NoSuchKey");
}

TEST_F(EmulatorTest, CallerIdentity) {
  StsClient sts(config());
  auto identity = run_to_end(runtime_, sts.get_caller_identity());
  ASSERT_TRUE(identity.has_value()) << identity.error().chain_text();
  EXPECT_EQ(identity->account, "000000000000");
  EXPECT_EQ(identity->arn, "arn:aws:iam::000000000000:root");
}

// A proxy in front of the emulator forwards each call of one operation that comes on a used
// connection and then closes the connection unanswered. SendMessage and StartMessageMoveTask fail
// as dispatch failures and take effect once; GetQueueAttributes, safe to repeat, is sent again on a
// fresh connection and answers.
TEST_F(EmulatorTest, ACallWhoseConnectionClosesUnansweredIsSentAgainOnlyWhenSafeToRepeat) {
  SqsClient direct(config());
  const auto [dlq_url, dlq_arn, source_url] = create_dead_letter_pair(direct, "lost-answer");
  auto messages_in = [&](const std::string& url) {
    auto attributes = run_to_end(runtime_, direct.get_queue_attributes(url, {"ApproximateNumberOfMessages"}));
    return attributes.value().attributes->at("ApproximateNumberOfMessages");
  };
  auto move_tasks = [&] { return run_to_end(runtime_, direct.list_message_move_tasks(dlq_arn, 10)).value().size(); };

  struct Case {
    std::string operation;
    // The call through the proxied client; the error it failed with, if any.
    std::function<std::optional<AwsError>(const SqsClient&)> call;
    std::function<std::string()> effect;  // what the emulator holds afterwards
    bool answered;
    std::string effect_after;
  };
  auto failure_of = [](const auto& result) { return result ? std::nullopt : std::optional<AwsError>(result.error()); };
  const std::vector<Case> cases{
      {"SendMessage",
       [&](const SqsClient& sqs) {
         SendMessageInput send;
         send.queue_url = source_url;
         send.message_body = "once";
         return failure_of(run_to_end(runtime_, sqs.send_message(send)));
       },
       [&] { return messages_in(source_url); }, false, "1"},
      {"StartMessageMoveTask",
       [&](const SqsClient& sqs) {
         return failure_of(run_to_end(runtime_, sqs.start_message_move_task({dlq_arn, std::nullopt, std::nullopt})));
       },
       [&] { return std::to_string(move_tasks()); }, false, "1"},
      {"GetQueueAttributes",
       [&](const SqsClient& sqs) {
         return failure_of(run_to_end(runtime_, sqs.get_queue_attributes(source_url, {"All"})));
       },
       [&] { return messages_in(source_url); }, true, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    ombrel::testing::ForwardingProxy proxy(emulator_->url(),
                                           ombrel::testing::sqs_calls_on_a_used_connection(c.operation));
    auto proxied = testing::loopback_config(proxy.url());
    proxied.http = make_http_client();
    SqsClient sqs(proxied);
    // The first call opens the connection that the next one finds in the pool.
    EXPECT_TRUE(run_to_end(runtime_, sqs.list_queues({})).has_value());
    auto failure = c.call(sqs);
    EXPECT_EQ(proxy.hang_ups(), 1u);
    EXPECT_EQ(!failure.has_value(), c.answered) << (failure ? failure->chain_text() : "answered");
    if (failure) {
      EXPECT_EQ(failure->form, AwsErrorForm::dispatch);
      EXPECT_FALSE(failure->cancelled);
      EXPECT_NE(failure->chain_text().find("not sent again"), std::string::npos) << failure->chain_text();
    }
    EXPECT_EQ(proxy.calls_of(c.operation), c.answered ? 2u : 1u);
    EXPECT_EQ(c.effect(), c.effect_after);
  }
}

TEST_F(EmulatorTest, DeadPortIsADispatchFailureAfterRetries) {
  std::string dead;
  {
    ombrel::testing::HttpStub closed(
        [](const ombrel::testing::StubRequest&) { return ombrel::testing::StubResponse(); });
    dead = closed.url();
  }
  SqsClient sqs(testing::loopback_config(dead));
  auto result = run_to_end(runtime_, sqs.list_queues({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().form, AwsErrorForm::dispatch);
  EXPECT_FALSE(result.error().cancelled);
  EXPECT_FALSE(result.error().causes.empty());
}

}  // namespace
}  // namespace ombrel::aws
