// The paged listings (queue URLs and dead-letter sources) and the move-task calls, against a
// loopback SQS stub: every page followed with its token, a repeated token or the page limit ends the
// paging, an answer of the wrong shape fails the listing, and the move-task requests carry only the
// parameters they are given.
#include "testing/aws_calls.hpp"
#include "sqs_service/catalogue.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace ombrel::sqs_service {
namespace {

using ombrel::testing::run_to_end;
using nlohmann::json;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using records::AppError;

StubResponse sqs_answer(const json& body) {
  return ombrel::testing::sqs_json_response(200, body.dump());
}

StubResponse sqs_refusal(const std::string& type, const std::string& message) {
  return ombrel::testing::sqs_json_response(400,
                                            json{{"__type", "com.amazonaws.sqs#" + type}, {"message", message}}.dump());
}

std::string operation(const StubRequest& request) {
  auto target = request.header("X-Amz-Target").value_or("");
  return target.substr(target.find('.') + 1);
}

json body(const StubRequest& request) { return json::parse(request.body); }

std::vector<std::string> urls(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(fmt::format("http://127.0.0.1/000000000000/q{:05}", i));
  return out;
}

SqsService stub_service(const HttpStub& stub) {
  auto config = aws::testing::loopback_config(stub.url());
  return SqsService{"us-east-1", aws::SqsClient(config), aws::S3Client(config)};
}

class CatalogueTest : public ::testing::Test {
 protected:
  support::Runtime runtime_{2};
};

TEST_F(CatalogueTest, QueueListingFollowsEveryPageOfAThousand) {
  HttpStub stub([](const StubRequest& request) {
    const auto input = body(request);
    if (!input.contains("NextToken")) return sqs_answer({{"QueueUrls", urls(0, 1000)}, {"NextToken", "page-2"}});
    if (input["NextToken"] == "page-2") return sqs_answer({{"QueueUrls", urls(1000, 1000)}, {"NextToken", "page-3"}});
    return sqs_answer({{"QueueUrls", urls(2000, 500)}, {"NextToken", ""}});
  });
  auto listed = run_to_end(runtime_, list_queue_urls(stub_service(stub), "q"));
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  EXPECT_EQ(*listed, urls(0, 2500));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(body(requests[0]), (json{{"MaxResults", 1000}, {"QueueNamePrefix", "q"}}));
  EXPECT_EQ(body(requests[1]).value("NextToken", ""), "page-2");
  EXPECT_EQ(body(requests[2]).value("NextToken", ""), "page-3");
  EXPECT_EQ(body(requests[2]).value("MaxResults", 0), 1000);
}

// A server that hands back the token it was sent, or ever new ones, cannot keep a listing going.
TEST_F(CatalogueTest, PagingStopsAtARepeatedTokenOrThePageLimit) {
  int served = 0;
  HttpStub repeating([&](const StubRequest&) {
    ++served;
    return sqs_answer({{"queueUrls", urls(served, 1)}, {"NextToken", "same"}});
  });
  auto sources =
      run_to_end(runtime_, list_dead_letter_source_queues(stub_service(repeating), "http://127.0.0.1/0/dlq"));
  ASSERT_TRUE(sources.has_value()) << sources.error().display_text();
  EXPECT_EQ(repeating.request_count(), 2u) << "the token is followed once";
  EXPECT_EQ(sources->size(), 2u);
  EXPECT_EQ(body(repeating.requests()[0]), (json{{"QueueUrl", "http://127.0.0.1/0/dlq"}, {"MaxResults", 1000}}));

  int page = 0;
  HttpStub endless([&](const StubRequest&) {
    ++page;
    return sqs_answer({{"QueueUrls", urls(page, 1)}, {"NextToken", fmt::format("t{}", page)}});
  });
  auto listed = run_to_end(runtime_, list_queue_urls(stub_service(endless), std::nullopt, 3));
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  EXPECT_EQ(endless.request_count(), 3u);
  EXPECT_EQ(listed->size(), 3u);
  EXPECT_FALSE(body(endless.requests()[0]).contains("QueueNamePrefix")) << "no prefix given, none sent";
}

TEST_F(CatalogueTest, AFailedLaterPageFailsTheWholeListing) {
  HttpStub stub([](const StubRequest& request) {
    if (!body(request).contains("NextToken")) return sqs_answer({{"queueUrls", urls(0, 2)}, {"NextToken", "next"}});
    return sqs_refusal("AccessDenied", "not allowed");
  });
  auto sources = run_to_end(runtime_, list_dead_letter_source_queues(stub_service(stub), "http://127.0.0.1/0/dlq"));
  ASSERT_FALSE(sources.has_value());
  const auto* call = sources.error().get_if<AppError::AwsCall>();
  ASSERT_NE(call, nullptr) << sources.error().display_text();
  EXPECT_EQ(call->operation, "sqs:ListDeadLetterSourceQueues");
  EXPECT_EQ(call->resource, "http://127.0.0.1/0/dlq");
  EXPECT_EQ(call->kind, records::AwsErrorKind::AccessDenied);
}

// A page whose queue list is not a list of strings fails the listing as any failed call does,
// naming the member, instead of listing no queues.
TEST_F(CatalogueTest, AnAnswerOfTheWrongShapeFailsTheListingNamingTheMember) {
  HttpStub stub([](const StubRequest&) { return sqs_answer({{"QueueUrls", 5}}); });
  auto listed = run_to_end(runtime_, list_queue_urls(stub_service(stub), std::nullopt));
  ASSERT_FALSE(listed.has_value());
  const auto* call = listed.error().get_if<AppError::AwsCall>();
  ASSERT_NE(call, nullptr) << listed.error().display_text();
  EXPECT_EQ(call->operation, "sqs:ListQueues");
  EXPECT_EQ(call->kind, records::AwsErrorKind::Other);
  EXPECT_EQ(call->message, "sqs:ListQueues failed for us-east-1: response error: unexpected answer from SQS "
                           "ListQueues: QueueUrls is not an array of strings");
}

TEST_F(CatalogueTest, MoveTaskCallsSendOnlyWhatTheyAreGiven) {
  std::string handle = "task-1";
  HttpStub stub([&](const StubRequest& request) {
    const auto op = operation(request);
    if (op == "StartMessageMoveTask") return sqs_answer({{"TaskHandle", handle}});
    if (op == "ListMessageMoveTasks") {
      return sqs_answer({{"Results",
                          {{{"TaskHandle", "task-1"},
                            {"Status", "RUNNING"},
                            {"SourceArn", "arn:aws:sqs:us-east-1:0:dlq"},
                            {"ApproximateNumberOfMessagesMoved", 4},
                            {"StartedTimestamp", 1700000000000}},
                           {{"Status", "FAILED"}, {"FailureReason", "gone"}}}}});
    }
    if (op == "CancelMessageMoveTask") {
      if (body(request).value("TaskHandle", "") == "unknown")
        return sqs_refusal("ResourceNotFoundException", "no task");
      return sqs_answer({{"ApproximateNumberOfMessagesMoved", 0}});
    }
    return StubResponse(500);
  });
  auto service = stub_service(stub);
  const std::string source = "arn:aws:sqs:us-east-1:0:dlq";

  for (int rate : {0, -1, 501}) {
    auto refused = run_to_end(runtime_, start_message_move_task(service, source, std::nullopt, rate));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              AppError::configuration("Redrive velocity must be between 1 and 500 messages per second"));
  }
  EXPECT_EQ(stub.request_count(), 0u) << "a refused rate makes no call";

  ASSERT_EQ(run_to_end(runtime_, start_message_move_task(service, source, std::nullopt, std::nullopt)).value_or(""),
            "task-1");
  ASSERT_TRUE(run_to_end(runtime_, start_message_move_task(service, source, "arn:aws:sqs:us-east-1:0:orders", 500)));
  ASSERT_TRUE(run_to_end(runtime_, start_message_move_task(service, source, std::nullopt, 1)));
  auto requests = stub.requests();
  EXPECT_EQ(body(requests[0]), (json{{"SourceArn", source}}));
  EXPECT_EQ(body(requests[1]), (json{{"SourceArn", source},
                                     {"DestinationArn", "arn:aws:sqs:us-east-1:0:orders"},
                                     {"MaxNumberOfMessagesPerSecond", 500}}));
  EXPECT_EQ(body(requests[2]), (json{{"SourceArn", source}, {"MaxNumberOfMessagesPerSecond", 1}}));

  handle.clear();
  auto no_handle = run_to_end(runtime_, start_message_move_task(service, source, std::nullopt, std::nullopt));
  ASSERT_FALSE(no_handle.has_value());
  EXPECT_EQ(no_handle.error(), AppError::aws_sdk("StartMessageMoveTask succeeded without a task handle"));

  auto tasks = run_to_end(runtime_, list_message_move_tasks(service, source));
  ASSERT_TRUE(tasks.has_value()) << tasks.error().display_text();
  EXPECT_EQ(records::to_json(*tasks),
            R"([{"task_handle":"task-1","status":"RUNNING","source_arn":"arn:aws:sqs:us-east-1:0:dlq",)"
            R"("destination_arn":null,"max_number_of_messages_per_second":null,)"
            R"("approximate_number_of_messages_moved":4,"approximate_number_of_messages_to_move":null,)"
            R"("failure_reason":null,"started_timestamp":1700000000000},)"
            R"({"task_handle":null,"status":"FAILED","source_arn":null,"destination_arn":null,)"
            R"("max_number_of_messages_per_second":null,"approximate_number_of_messages_moved":0,)"
            R"("approximate_number_of_messages_to_move":null,"failure_reason":"gone","started_timestamp":0}])");
  EXPECT_EQ(body(stub.requests().back()), (json{{"SourceArn", source}, {"MaxResults", 10}}));

  EXPECT_EQ(run_to_end(runtime_, cancel_message_move_task(service, "task-1")).value_or(-1), 0);
  auto unknown = run_to_end(runtime_, cancel_message_move_task(service, "unknown"));
  ASSERT_FALSE(unknown.has_value());
  const auto* call = unknown.error().get_if<AppError::AwsCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->operation, "sqs:CancelMessageMoveTask");
  EXPECT_EQ(call->resource, "unknown");
}

}  // namespace
}  // namespace ombrel::sqs_service
