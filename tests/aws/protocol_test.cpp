// The protocols, endpoints and retries of the AWS layer against loopback stubs: what goes on the
// wire, how errors are read, which failures are retried, and where requests are sent.
#include "testing/aws_calls.hpp"
#include "aws/iam.hpp"
#include "aws/s3.hpp"
#include "aws/sqs.hpp"
#include "aws/sts.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

namespace ombrel::aws {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using ombrel::testing::run_to_end;

StubResponse json_error(int status, const std::string& type, const std::string& query_code = "") {
  StubResponse response(status, R"({"__type":")" + type + R"(","message":"nope"})",
                        {{"Content-Type", "application/x-amz-json-1.0"}});
  if (!query_code.empty()) response.headers.emplace_back("x-amzn-query-error", query_code + ";Sender");
  return response;
}

StubResponse xml_error(int status, const std::string& code) {
  return StubResponse(status,
                      "<ErrorResponse><Error><Type>Sender</Type><Code>" + code +
                          "</Code><Message>denied here</Message></Error><RequestId>r1</RequestId></ErrorResponse>");
}

class ProtocolTest : public ::testing::Test {
 protected:
  support::Runtime runtime_{2};
};

TEST_F(ProtocolTest, SqsJsonRequestIsSignedAndTargeted) {
  HttpStub stub(
      [](const StubRequest&) { return StubResponse(200, R"({"QueueUrls":["http://x/1/a"],"NextToken":"t"})"); });
  SqsClient sqs(testing::loopback_config(stub.url(), "eu-west-1"));
  auto result = run_to_end(runtime_, sqs.list_queues({"a", std::nullopt, 5}));
  ASSERT_TRUE(result.has_value()) << result.error().chain_text();
  EXPECT_EQ(result->queue_urls, std::vector<std::string>{"http://x/1/a"});
  EXPECT_EQ(result->next_token, "t");
  auto request = stub.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.header("x-amz-target"), "AmazonSQS.ListQueues");
  EXPECT_EQ(request.header("content-type"), "application/x-amz-json-1.0");
  auto authorization = request.header("authorization").value_or("");
  EXPECT_NE(authorization.find("/eu-west-1/sqs/aws4_request"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"QueueNamePrefix", "a"}, {"MaxResults", 5}}));
}

TEST_F(ProtocolTest, JsonErrorCodes) {
  struct Case {
    StubResponse response;
    std::optional<std::string> code;
    std::string display;
  } cases[] = {
      {json_error(400, "com.amazonaws.sqs#QueueDoesNotExist", "AWS.SimpleQueueService.NonExistentQueue"),
       "AWS.SimpleQueueService.NonExistentQueue", "QueueDoesNotExist: nope"},
      {json_error(400, "com.amazonaws.sqs#QueueDoesNotExist"), "QueueDoesNotExist", "QueueDoesNotExist: nope"},
      {json_error(400, "AccessDeniedException:http://internal"), "AccessDeniedException",
       "AccessDeniedException: nope"},
      {StubResponse(400, "<html>proxy</html>"), std::nullopt, "unhandled error"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest&) { return c.response; });
    SqsClient sqs(testing::loopback_config(stub.url()));
    auto result = run_to_end(runtime_, sqs.delete_message("http://q/1/a", "rh"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().form, AwsErrorForm::service);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().display, c.display);
    EXPECT_EQ(stub.request_count(), 1u);  // client errors are not retried
  }
}

TEST_F(ProtocolTest, RetriesThrottlingAndServerErrorsThenSucceeds) {
  for (auto failure : {json_error(400, "ThrottlingException"), json_error(503, "ServiceUnavailable"),
                       json_error(400, "com.amazonaws.sqs#RequestThrottled", "RequestThrottled")}) {
    std::atomic<int> calls = 0;
    HttpStub stub([&](const StubRequest&) { return ++calls < 3 ? failure : StubResponse(200, "{}"); });
    SqsClient sqs(testing::loopback_config(stub.url()));
    auto result = run_to_end(runtime_, sqs.delete_message("http://q/1/a", "rh"));
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(stub.request_count(), 3u);
    // Every attempt is signed afresh.
    for (const auto& request : stub.requests()) EXPECT_TRUE(request.header("authorization").has_value());
  }
}

TEST_F(ProtocolTest, GivesUpAfterThreeAttempts) {
  HttpStub stub([](const StubRequest&) { return json_error(500, "InternalError"); });
  SqsClient sqs(testing::loopback_config(stub.url()));
  auto result = run_to_end(runtime_, sqs.list_queues({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().http_status, 500);
  EXPECT_EQ(stub.request_count(), 3u);
}

TEST_F(ProtocolTest, SendMessageIsNeverRepeatedOnceSent) {
  for (auto failure : {json_error(500, "InternalError"), json_error(400, "ThrottlingException")}) {
    HttpStub stub([&](const StubRequest&) { return failure; });
    SqsClient sqs(testing::loopback_config(stub.url()));
    SendMessageInput input;
    input.queue_url = "http://q/1/a";
    input.message_body = "once";
    auto result = run_to_end(runtime_, sqs.send_message(input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(stub.request_count(), 1u);
  }
  // A read timeout also leaves the outcome open: no repeat either.
  HttpStub stalled([](const StubRequest&) { return StubResponse::stalled(); });
  auto config = testing::loopback_config(stalled.url());
  config.http = make_http_client(HttpClientOptions{3000ms, 1000ms});
  SqsClient sqs(config);
  SendMessageInput input;
  input.queue_url = "http://q/1/a";
  input.message_body = "once";
  auto result = run_to_end(runtime_, sqs.send_message(input));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().form, AwsErrorForm::timeout);
  EXPECT_EQ(stalled.request_count(), 1u);
}

TEST_F(ProtocolTest, CancellingAStalledCallEndsItWithoutRetry) {
  HttpStub stub([](const StubRequest&) { return StubResponse::stalled(); });
  SqsClient sqs(testing::loopback_config(stub.url()));
  support::CancellationToken cancel;
  ReceiveMessageInput input;
  input.queue_url = "http://q/1/a";
  input.wait_time_seconds = 20;
  auto future = boost::asio::co_spawn(runtime_.executor(), sqs.receive_message(input, cancel), boost::asio::use_future);
  while (stub.request_count() == 0) std::this_thread::sleep_for(5ms);
  cancel.cancel();
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST_F(ProtocolTest, CredentialFailureIsAConstructionFailureNamingCredentials) {
  struct Failing : CredentialsProvider {
    support::awaitable<std::expected<Credentials, CredentialsError>> credentials(
        const support::CancellationToken&) override {
      co_return std::unexpected(CredentialsError{"the SSO session has expired"});
    }
  };
  HttpStub stub([](const StubRequest&) { return StubResponse(200, "{}"); });
  auto config = testing::loopback_config(stub.url());
  config.credentials = std::make_shared<Failing>();
  SqsClient sqs(config);
  auto result = run_to_end(runtime_, sqs.list_queues({}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().form, AwsErrorForm::construction);
  EXPECT_NE(result.error().chain_text().find("load credentials"), std::string::npos);
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(ProtocolTest, IamQueryPagingAndDenials) {
  HttpStub stub([](const StubRequest& request) {
    auto action = request.form_value("Action").value_or("");
    if (action == "ListRolePolicies" && !request.form_value("Marker")) {
      return StubResponse(200, "<ListRolePoliciesResponse><ListRolePoliciesResult><PolicyNames><member>a</member>"
                               "<member>b</member></PolicyNames><IsTruncated>true</IsTruncated><Marker>m 1</Marker>"
                               "</ListRolePoliciesResult></ListRolePoliciesResponse>");
    }
    if (action == "ListRolePolicies") {
      return StubResponse(
          200,
          "<ListRolePoliciesResponse><ListRolePoliciesResult><PolicyNames><member>c</member>"
          "</PolicyNames><IsTruncated>false</IsTruncated></ListRolePoliciesResult></ListRolePoliciesResponse>");
    }
    if (action == "ListAttachedRolePolicies") {
      return StubResponse(
          200,
          "<ListAttachedRolePoliciesResponse><ListAttachedRolePoliciesResult><AttachedPolicies>"
          "<member><PolicyName>P</PolicyName><PolicyArn>arn:aws:iam::1:policy/P</PolicyArn></member>"
          "<member><PolicyName>NoArn</PolicyName></member></AttachedPolicies>"
          "<IsTruncated>false</IsTruncated></ListAttachedRolePoliciesResult></ListAttachedRolePoliciesResponse>");
    }
    if (action == "GetPolicyVersion") {
      return StubResponse(
          200,
          "<GetPolicyVersionResponse><GetPolicyVersionResult><PolicyVersion><Document>%7B%7D</Document>"
          "<VersionId>v2</VersionId></PolicyVersion></GetPolicyVersionResult></GetPolicyVersionResponse>");
    }
    return xml_error(403, "AccessDenied");
  });
  IamClient iam(testing::loopback_config(stub.url(), "eu-central-1"));
  auto first = run_to_end(runtime_, iam.list_role_policies("Admin"));
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  EXPECT_EQ(first->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(first->is_truncated);
  auto second = run_to_end(runtime_, iam.list_role_policies("Admin", first->marker));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->names, std::vector<std::string>{"c"});
  EXPECT_EQ(stub.requests().at(1).form_value("Marker"), "m 1");
  EXPECT_EQ(stub.requests().at(1).form_value("Version"), "2010-05-08");
  // With an endpoint override IAM signs for the connection's region.
  EXPECT_NE(stub.requests().at(0).header("authorization")->find("/eu-central-1/iam/"), std::string::npos);

  auto attached = run_to_end(runtime_, iam.list_attached_role_policies("Admin"));
  ASSERT_TRUE(attached.has_value());
  ASSERT_EQ(attached->policies.size(), 2u);
  EXPECT_EQ(attached->policies[0].policy_arn, "arn:aws:iam::1:policy/P");
  EXPECT_FALSE(attached->policies[1].policy_arn.has_value());

  auto version = run_to_end(runtime_, iam.get_policy_version("arn:aws:iam::1:policy/P", "v2"));
  ASSERT_TRUE(version.has_value());
  ASSERT_TRUE(version->has_value());
  EXPECT_EQ((*version)->document, "%7B%7D");

  auto denied = run_to_end(runtime_, iam.get_role_policy("Admin", "a"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code, "AccessDenied");
  EXPECT_EQ(denied.error().display, "AccessDenied: denied here");
  EXPECT_EQ(denied.error().short_description(), "service error");
}

TEST_F(ProtocolTest, StsQueryResponseWithoutArn) {
  HttpStub stub([](const StubRequest&) {
    return StubResponse(200, "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123</Account>"
                             "</GetCallerIdentityResult></GetCallerIdentityResponse>");
  });
  StsClient sts(testing::loopback_config(stub.url()));
  auto identity = run_to_end(runtime_, sts.get_caller_identity());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->account, "123");
  EXPECT_FALSE(identity->arn.has_value());
  EXPECT_EQ(stub.requests().at(0).form_value("Action"), "GetCallerIdentity");
}

TEST_F(ProtocolTest, UnreadableSuccessIsAResponseError) {
  HttpStub stub([](const StubRequest&) { return StubResponse(200, "not xml at all <"); });
  StsClient sts(testing::loopback_config(stub.url()));
  auto identity = run_to_end(runtime_, sts.get_caller_identity());
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().form, AwsErrorForm::response);
}

// Every SQS call the client makes, with what it read from its answer in a few words.
using ReadOutcome = std::expected<std::string, AwsError>;
using SqsCall = std::function<ReadOutcome(support::Runtime&, const SqsClient&)>;

template <class T, class Summary>
ReadOutcome summarised(std::expected<T, AwsError> result, Summary summary) {
  if (!result) return std::unexpected(result.error());
  return summary(*result);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

std::string shown(const std::optional<std::string>& text) { return text.value_or("-"); }
std::string shown(const std::optional<std::int64_t>& number) { return number ? std::to_string(*number) : "-"; }

const std::map<std::string, SqsCall>& sqs_calls() {
  static const std::map<std::string, SqsCall> calls{
      {"ListQueues",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         return summarised(run_to_end(runtime, sqs.list_queues({})), [](const ListQueuesOutput& out) {
           return joined(out.queue_urls) + " next " + shown(out.next_token);
         });
       }},
      {"GetQueueAttributes",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         return summarised(run_to_end(runtime, sqs.get_queue_attributes("http://q/1/a", {"All"})),
                           [](const GetQueueAttributesOutput& out) {
                             if (!out.attributes) return std::string("none");
                             std::string text;
                             for (const auto& [name, value] : *out.attributes) text += name + "=" + value + ";";
                             return text;
                           });
       }},
      {"ReceiveMessage",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         ReceiveMessageInput input;
         input.queue_url = "http://q/1/a";
         return summarised(run_to_end(runtime, sqs.receive_message(input)), [](const ReceiveMessageOutput& out) {
           std::string text;
           for (const auto& m : out.messages) {
             text +=
                 shown(m.message_id) + " " + shown(m.receipt_handle) + " " + shown(m.body) + " " + shown(m.md5_of_body);
             if (m.attributes) {
               for (const auto& [name, value] : *m.attributes) text += " " + name + "=" + value;
             }
             if (m.message_attributes) {
               for (const auto& [name, value] : *m.message_attributes) {
                 text += " " + name + ":" + value.data_type + "=" + shown(value.string_value) + "/" +
                         shown(value.binary_value) + "/" + joined(value.string_list_values) + "/" +
                         joined(value.binary_list_values);
               }
             }
             text += ";";
           }
           return text;
         });
       }},
      {"SendMessage",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         SendMessageInput input;
         input.queue_url = "http://q/1/a";
         input.message_body = "b";
         return summarised(run_to_end(runtime, sqs.send_message(input)), [](const SendMessageOutput& out) {
           return shown(out.message_id) + " " + shown(out.md5_of_message_body) + " " +
                  shown(out.md5_of_message_attributes) + " " + shown(out.sequence_number);
         });
       }},
      {"DeleteMessage",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         auto deleted = run_to_end(runtime, sqs.delete_message("http://q/1/a", "rh"));
         if (!deleted) return ReadOutcome(std::unexpected(deleted.error()));
         return ReadOutcome("deleted");
       }},
      {"ChangeMessageVisibilityBatch",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         return summarised(run_to_end(runtime, sqs.change_message_visibility_batch("http://q/1/a", {{"1", "rh", 0}})),
                           [](const ChangeMessageVisibilityBatchOutput& out) {
                             std::string text = joined(out.successful);
                             for (const auto& f : out.failed) {
                               text += " failed " + f.id + ":" + f.code + ":" + shown(f.message) +
                                       (f.sender_fault ? ":sender" : "");
                             }
                             return text;
                           });
       }},
      {"ListDeadLetterSourceQueues",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         return summarised(run_to_end(runtime, sqs.list_dead_letter_source_queues("http://q/1/a")),
                           [](const ListDeadLetterSourceQueuesOutput& out) {
                             return joined(out.queue_urls) + " next " + shown(out.next_token);
                           });
       }},
      {"StartMessageMoveTask",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         return summarised(run_to_end(runtime, sqs.start_message_move_task({"arn:s", std::nullopt, std::nullopt})),
                           [](const std::string& handle) { return handle; });
       }},
      {"ListMessageMoveTasks",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         return summarised(run_to_end(runtime, sqs.list_message_move_tasks("arn:s")),
                           [](const std::vector<MessageMoveTask>& tasks) {
                             std::string text;
                             for (const auto& t : tasks) {
                               text += shown(t.task_handle) + " " + shown(t.status) + " " + shown(t.source_arn) + " " +
                                       shown(t.destination_arn) + " " +
                                       shown(t.max_number_of_messages_per_second.transform(
                                           [](int rate) { return std::int64_t{rate}; })) +
                                       " " + shown(t.approximate_number_of_messages_moved) + " " +
                                       shown(t.approximate_number_of_messages_to_move) + " " + shown(t.failure_reason) +
                                       " " + shown(t.started_timestamp) + ";";
                             }
                             return text;
                           });
       }},
      {"CancelMessageMoveTask",
       [](support::Runtime& runtime, const SqsClient& sqs) {
         return summarised(run_to_end(runtime, sqs.cancel_message_move_task("h")),
                           [](const std::optional<std::int64_t>& moved) { return shown(moved); });
       }},
  };
  return calls;
}

// What every SQS answer is read into, as the call answered with `body` gives it.
ReadOutcome read_sqs_answer(support::Runtime& runtime, const std::string& operation, const std::string& body) {
  HttpStub stub([body](const StubRequest&) { return ombrel::testing::sqs_json_response(200, body); });
  SqsClient sqs(testing::loopback_config(stub.url()));
  return sqs_calls().at(operation)(runtime, sqs);
}

// An answer whose member has another type than SQS gives it fails the call, naming the member,
// rather than reading as empty (a list without its queues, a receive without the messages SQS now
// keeps hidden). One row per member of every answer the client reads.
TEST_F(ProtocolTest, AnAnswerMemberOfTheWrongTypeFailsTheCallNamingIt) {
  struct Case {
    std::string operation;
    std::string body;
    std::string member;  // "<name> is not <shape>"
  };
  const std::vector<Case> cases{
      {"ListQueues", R"({"QueueUrls":5})", "QueueUrls is not an array of strings"},
      {"ListQueues", R"({"QueueUrls":["http://q/1/a",5]})", "QueueUrls is not an array of strings"},
      {"ListQueues", R"({"QueueUrls":[],"NextToken":7})", "NextToken is not a string"},
      {"GetQueueAttributes", R"({"Attributes":{"QueueArn":5}})", "Attributes is not an object of strings"},
      {"GetQueueAttributes", R"({"Attributes":["QueueArn"]})", "Attributes is not an object of strings"},
      {"ReceiveMessage", R"({"Messages":{"Body":"b"}})", "Messages is not an array of objects"},
      {"ReceiveMessage", R"({"Messages":[{"Body":"b"},"m"]})", "Messages is not an array of objects"},
      {"ReceiveMessage", R"({"Messages":[{"Body":5}]})", "Messages[0].Body is not a string"},
      {"ReceiveMessage", R"({"Messages":[{"MessageId":"1"},{"MessageId":2}]})",
       "Messages[1].MessageId is not a string"},
      {"ReceiveMessage", R"({"Messages":[{"ReceiptHandle":true}]})", "Messages[0].ReceiptHandle is not a string"},
      {"ReceiveMessage", R"({"Messages":[{"MD5OfBody":[]}]})", "Messages[0].MD5OfBody is not a string"},
      {"ReceiveMessage", R"({"Messages":[{"Attributes":{"SentTimestamp":1}}]})",
       "Messages[0].Attributes is not an object of strings"},
      {"ReceiveMessage", R"({"Messages":[{"MessageAttributes":{"a":"x"}}]})",
       "Messages[0].MessageAttributes is not an object of objects"},
      {"ReceiveMessage", R"({"Messages":[{"MessageAttributes":{"a":{"DataType":5}}}]})",
       "Messages[0].MessageAttributes.a.DataType is not a string"},
      {"ReceiveMessage", R"({"Messages":[{"MessageAttributes":{"a":{"DataType":"String","StringValue":5}}}]})",
       "Messages[0].MessageAttributes.a.StringValue is not a string"},
      {"ReceiveMessage", R"({"Messages":[{"MessageAttributes":{"a":{"DataType":"Binary","BinaryValue":{}}}}]})",
       "Messages[0].MessageAttributes.a.BinaryValue is not a string"},
      {"ReceiveMessage", R"({"Messages":[{"MessageAttributes":{"a":{"DataType":"String","StringListValues":[1]}}}]})",
       "Messages[0].MessageAttributes.a.StringListValues is not an array of strings"},
      {"ReceiveMessage",
       R"({"Messages":[{"MessageAttributes":{"a":{"DataType":"Binary","BinaryListValues":"AA=="}}}]})",
       "Messages[0].MessageAttributes.a.BinaryListValues is not an array of strings"},
      {"SendMessage", R"({"MessageId":5})", "MessageId is not a string"},
      {"SendMessage", R"({"MessageId":"m","MD5OfMessageBody":5})", "MD5OfMessageBody is not a string"},
      {"SendMessage", R"({"MessageId":"m","MD5OfMessageAttributes":5})", "MD5OfMessageAttributes is not a string"},
      {"SendMessage", R"({"MessageId":"m","SequenceNumber":5})", "SequenceNumber is not a string"},
      {"ChangeMessageVisibilityBatch", R"({"Successful":5})", "Successful is not an array"},
      {"ChangeMessageVisibilityBatch", R"({"Failed":{"Id":"1"}})", "Failed is not an array"},
      {"ListDeadLetterSourceQueues", R"({"queueUrls":"http://q/1/a"})", "queueUrls is not an array of strings"},
      {"ListDeadLetterSourceQueues", R"({"queueUrls":[],"NextToken":1})", "NextToken is not a string"},
      {"StartMessageMoveTask", R"({"TaskHandle":5})", "TaskHandle is not a string"},
      {"ListMessageMoveTasks", R"({"Results":{}})", "Results is not an array of objects"},
      {"ListMessageMoveTasks", R"({"Results":[{"TaskHandle":1}]})", "Results[0].TaskHandle is not a string"},
      {"ListMessageMoveTasks", R"({"Results":[{"Status":1}]})", "Results[0].Status is not a string"},
      {"ListMessageMoveTasks", R"({"Results":[{"SourceArn":1}]})", "Results[0].SourceArn is not a string"},
      {"ListMessageMoveTasks", R"({"Results":[{"DestinationArn":1}]})", "Results[0].DestinationArn is not a string"},
      {"ListMessageMoveTasks", R"({"Results":[{"MaxNumberOfMessagesPerSecond":"5"}]})",
       "Results[0].MaxNumberOfMessagesPerSecond is not a number"},
      {"ListMessageMoveTasks", R"({"Results":[{"ApproximateNumberOfMessagesMoved":"5"}]})",
       "Results[0].ApproximateNumberOfMessagesMoved is not a number"},
      {"ListMessageMoveTasks", R"({"Results":[{"ApproximateNumberOfMessagesToMove":[]}]})",
       "Results[0].ApproximateNumberOfMessagesToMove is not a number"},
      {"ListMessageMoveTasks", R"({"Results":[{"FailureReason":false}]})", "Results[0].FailureReason is not a string"},
      {"ListMessageMoveTasks", R"({"Results":[{"StartedTimestamp":"0"}]})",
       "Results[0].StartedTimestamp is not a number"},
      {"CancelMessageMoveTask", R"({"ApproximateNumberOfMessagesMoved":"3"})",
       "ApproximateNumberOfMessagesMoved is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.body);
    auto read = read_sqs_answer(runtime_, c.operation, c.body);
    EXPECT_FALSE(read.has_value()) << "read as: " << *read;
    if (read) continue;
    EXPECT_EQ(read.error().form, AwsErrorForm::response);
    EXPECT_EQ(read.error().http_status, 200);
    EXPECT_EQ(read.error().chain_text(), "response error: unexpected answer from SQS " + c.operation + ": " + c.member);
  }
}

// Answers of the right shape read as before, members left out or null reading as absent.
TEST_F(ProtocolTest, AnswersOfTheRightShapeRead) {
  struct Case {
    std::string operation;
    std::string body;
    std::string read;
  };
  const std::vector<Case> cases{
      {"ListQueues", R"({"QueueUrls":["http://q/1/a","http://q/1/b"],"NextToken":"t"})",
       "http://q/1/a,http://q/1/b next t"},
      {"ListQueues", R"({})", " next -"},
      {"ListQueues", R"({"QueueUrls":null,"NextToken":null})", " next -"},
      {"GetQueueAttributes", R"({"Attributes":{"QueueArn":"arn:q","DelaySeconds":"0"}})",
       "DelaySeconds=0;QueueArn=arn:q;"},
      {"GetQueueAttributes", R"({})", "none"},
      {"ReceiveMessage",
       R"({"Messages":[{"MessageId":"1","ReceiptHandle":"rh","Body":"b","MD5OfBody":"d","Attributes":{"SentTimestamp":"7"},)"
       R"("MessageAttributes":{"s":{"DataType":"String","StringValue":"v"},"x":{"DataType":"Binary","BinaryValue":"AAE=",)"
       R"("StringListValues":["p","q"],"BinaryListValues":["YQ=="]}}},{"Body":"second"}]})",
       std::string("1 rh b d SentTimestamp=7 s:String=v/-// x:Binary=-/") + std::string("\0\1", 2) +
           "/p,q/a;- - second -;"},
      {"ReceiveMessage", R"({"Messages":[]})", ""},
      {"ReceiveMessage", R"({})", ""},
      {"SendMessage", R"({"MessageId":"m","MD5OfMessageBody":"d","MD5OfMessageAttributes":"a","SequenceNumber":"9"})",
       "m d a 9"},
      {"SendMessage", R"({"MessageId":"m"})", "m - - -"},
      {"DeleteMessage", R"({})", "deleted"},
      {"DeleteMessage", "", "deleted"},
      {"ChangeMessageVisibilityBatch",
       R"({"Successful":[{"Id":"1"},{}],"Failed":[{"Id":"2","Code":"ReceiptHandleIsInvalid","Message":"m","SenderFault":true}]})",
       "1 failed 2:ReceiptHandleIsInvalid:m:sender"},
      {"ChangeMessageVisibilityBatch", R"({"Failed":[{"Id":"2"}]})", " failed 2::-"},
      // An entry written oddly is left out alone: the others of its batch still read.
      {"ChangeMessageVisibilityBatch",
       R"({"Successful":[{"Id":1},"3",{"Id":"2"}],"Failed":[{"Id":1,"Code":"c"},"x",)"
       R"({"Id":"4","Code":2,"Message":3,"SenderFault":"true"},{"Id":"5","Code":"c","Message":"m"}]})",
       "2 failed 4::- failed 5:c:m"},
      {"ListDeadLetterSourceQueues", R"({"queueUrls":["http://q/1/s"],"NextToken":"n"})", "http://q/1/s next n"},
      {"StartMessageMoveTask", R"({"TaskHandle":"h"})", "h"},
      {"StartMessageMoveTask", R"({})", ""},
      {"ListMessageMoveTasks",
       R"({"Results":[{"TaskHandle":"h","Status":"RUNNING","SourceArn":"s","DestinationArn":"d",)"
       R"("MaxNumberOfMessagesPerSecond":10,"ApproximateNumberOfMessagesMoved":3,)"
       R"("ApproximateNumberOfMessagesToMove":4.0,"FailureReason":"f","StartedTimestamp":1700000000000}]})",
       "h RUNNING s d 10 3 4 f 1700000000000;"},
      {"ListMessageMoveTasks", R"({"Results":[{}]})", "- - - - - - - - -;"},
      {"CancelMessageMoveTask", R"({"ApproximateNumberOfMessagesMoved":3})", "3"},
      {"CancelMessageMoveTask", R"({})", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.body);
    auto read = read_sqs_answer(runtime_, c.operation, c.body);
    EXPECT_TRUE(read.has_value()) << read.error().chain_text();
    if (read) {
      EXPECT_EQ(*read, c.read);
    }
  }
}

TEST_F(ProtocolTest, OversizedAnswersFailAtOnceWithoutRetry) {
  const std::string json_body = R"({"QueueUrls":[")" + std::string((8 << 20) + 16, 'q') + R"("]})";
  const std::string error_body =
      R"({"__type":"InternalError","message":")" + std::string((1 << 20) + 16, 'e') + R"("})";
  struct Case {
    std::string name;
    StubResponse response;
    std::string cause;
  };
  StubResponse streamed(200, json_body);
  streamed.without_length = true;
  StubResponse streamed_error(500, error_body);
  streamed_error.without_length = true;
  const Case cases[] = {
      {"answer with a length", StubResponse(200, json_body), "response body exceeds 8 MiB"},
      {"answer without a length", streamed, "response body exceeds 8 MiB"},
      {"server error answer", StubResponse(500, error_body), "error response body exceeds 1 MiB"},
      {"server error answer without a length", streamed_error, "error response body exceeds 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub([&](const StubRequest&) { return c.response; });
    SqsClient sqs(testing::loopback_config(stub.url()));
    auto result = run_to_end(runtime_, sqs.list_queues({}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().form, AwsErrorForm::response);
    EXPECT_EQ(result.error().chain_text(), "response error: " + c.cause);
    EXPECT_EQ(stub.request_count(), 1u);  // the same request would get the same answer: not repeated
  }
  // The XML protocols have the same bound.
  HttpStub xml([&](const StubRequest&) { return StubResponse(200, "<GetCallerIdentityResponse>" + json_body); });
  StsClient sts(testing::loopback_config(xml.url()));
  auto identity = run_to_end(runtime_, sts.get_caller_identity());
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().chain_text(), "response error: response body exceeds 8 MiB");
}

// Ten messages at SQS's 1 MiB limit (body and message attribute together) made of one character,
// with a realistic envelope: ids, a long receipt handle, digests and system attributes.
nlohmann::json largest_messages(char filler) {
  const std::size_t limit = std::size_t{1} << 20;
  const std::string name = "note";
  const std::string type = "String";
  const std::string value(1000, filler);
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    messages.push_back(
        {{"MessageId", "3f1c2a9e-0b7d-4c55-9a8e-00000000000" + std::to_string(i)},
         {"ReceiptHandle", std::string(1024, 'R')},
         {"MD5OfBody", std::string(32, 'a')},
         {"MD5OfMessageAttributes", std::string(32, 'b')},
         {"Body", std::string(limit - name.size() - type.size() - value.size(), filler)},
         {"Attributes",
          {{"SenderId", "AIDAEXAMPLEEXAMPLE"}, {"SentTimestamp", "1700000000000"}, {"ApproximateReceiveCount", "1"},
           {"ApproximateFirstReceiveTimestamp", "1700000000001"}}},
         {"MessageAttributes", {{name, {{"DataType", type}, {"StringValue", value}}}}}});
  }
  return {{"Messages", messages}};
}

TEST_F(ProtocolTest, ReceiveMessageReadsTenOfTheLargestMessagesHoweverEscaped) {
  struct Case {
    std::string name;
    char filler;
    std::size_t least_answer;  // what the escaping makes of the ten messages at least
  };
  const std::size_t mib = std::size_t{1} << 20;
  const Case cases[] = {
      {"quotes, two bytes each", '"', 20 * mib},
      {"control characters, six bytes each", '\x01', 60 * mib},
  };
  ReceiveMessageInput input;
  input.queue_url = "http://q/1/a";
  input.max_number_of_messages = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json expected = largest_messages(c.filler);
    const StubResponse answer = ombrel::testing::sqs_json_response(200, expected.dump());
    ASSERT_GT(answer.body.size(), c.least_answer);
    HttpStub stub([&](const StubRequest&) { return answer; });
    SqsClient sqs(testing::loopback_config(stub.url()));

    auto received = run_to_end(runtime_, sqs.receive_message(input));
    ASSERT_TRUE(received.has_value()) << received.error().chain_text();
    ASSERT_EQ(received->messages.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      const auto& message = received->messages[i];
      const auto& sent = expected["Messages"][i];
      EXPECT_EQ(message.body, sent["Body"].get<std::string>());
      EXPECT_EQ(message.receipt_handle, sent["ReceiptHandle"].get<std::string>());
      ASSERT_TRUE(message.message_attributes.has_value());
      EXPECT_EQ(message.message_attributes->at("note").string_value,
                sent["MessageAttributes"]["note"]["StringValue"].get<std::string>());
    }

    // Every other call keeps the client's cap.
    auto listed = run_to_end(runtime_, sqs.list_queues({}));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().chain_text(), "response error: response body exceeds 8 MiB");
  }

  // ReceiveMessage has a cap of its own all the same, and is not repeated past it.
  const std::string past_cap = R"({"Messages":[],"Padding":")" + std::string(64 * mib, 'p') + R"("})";
  HttpStub stub([&](const StubRequest&) { return ombrel::testing::sqs_json_response(200, past_cap); });
  SqsClient sqs(testing::loopback_config(stub.url()));
  auto refused = run_to_end(runtime_, sqs.receive_message(input));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain_text(), "response error: response body exceeds 64 MiB");
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST_F(ProtocolTest, ATrickledAnswerEndsAsATimeoutLikeSilence) {
  // A valid answer, one byte every 100 ms: several seconds in all, against a limit of half a second.
  StubResponse trickled(200, R"({"QueueUrls":[]})" + std::string(60, ' '));
  trickled.trickle = 100ms;
  HttpStub stub([&](const StubRequest& request) {
    if (request.body.find("WaitTimeSeconds") != std::string::npos) {
      StubResponse waited(200, R"({"Messages":[]})");
      waited.delay = 800ms;  // a long poll that waits longer than a plain call may take
      return waited;
    }
    return trickled;
  });
  auto config = testing::loopback_config(stub.url());
  config.http = make_http_client(HttpClientOptions{.total_timeout = 500ms});
  config.retry.max_attempts = 1;
  config.long_poll_margin = 300ms;
  SqsClient sqs(config);
  auto listed = run_to_end(runtime_, sqs.list_queues({}));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().form, AwsErrorForm::timeout);

  // A long poll may take its wait plus the margin, however short the plain limit.
  ReceiveMessageInput poll;
  poll.queue_url = "http://q/1/a";
  poll.wait_time_seconds = 1;
  auto received = run_to_end(runtime_, sqs.receive_message(poll));
  ASSERT_TRUE(received.has_value()) << received.error().chain_text();
  // And no longer: a trickle ends it too.
  stub.set_handler([&](const StubRequest&) { return trickled; });
  auto trickled_poll = run_to_end(runtime_, sqs.receive_message(poll));
  ASSERT_FALSE(trickled_poll.has_value());
  EXPECT_EQ(trickled_poll.error().form, AwsErrorForm::timeout);
}

TEST_F(ProtocolTest, ControlCharactersFromThePeerNeverReachTheErrorText) {
  HttpStub stub([](const StubRequest&) {
    return StubResponse(400,
                        R"({"__type":"com.amazonaws.sqs#Bad\u001b]0;title\u0007Type",)"
                        R"("message":"red\u001b[31m text\u009b1m and\u007f end\nnext"})",
                        {{"x-amzn-query-error", "AWS.Evil\x1b[2J;Sender"}, {"x-amzn-RequestId", "id\x1b[0m-1"}});
  });
  SqsClient sqs(testing::loopback_config(stub.url()));
  auto result = run_to_end(runtime_, sqs.delete_message("http://q/1/a", "rh"));
  ASSERT_FALSE(result.has_value());
  const auto& error = result.error();
  EXPECT_EQ(error.code, "AWS.Evil[2J");
  EXPECT_EQ(error.message, "red[31m text1m and end next");
  EXPECT_EQ(error.display, "Bad]0;titleType: red[31m text1m and end next");
  EXPECT_EQ(error.request_id, "id[0m-1");
}

TEST(CleanPeerText, DropsControlCharactersAndKeepsOtherText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text: 1/2 (ok)", "plain text: 1/2 (ok)"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\there\r\nnext", "tab here  next"},
      {"del\x7f", "del"},
      {"c1 \xc2\x9b"
       "csi \xc2\x85 nel",
       "c1 csi  nel"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0nbsp",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0nbsp"},
      {"raw \x9b"
       "csi \xff\xc0\x80 \xed\xa0\x80",
       "raw \xef\xbf\xbd"
       "csi \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_peer_text(c.in), c.out) << c.in;
}

TEST_F(ProtocolTest, DeeplyNestedAnswersAreRefusedUnbuilt) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  HttpStub stub([&](const StubRequest& request) {
    if (request.header("x-amz-target") == "AmazonSQS.DeleteMessage")
      return StubResponse(400, R"({"__type":"Deep","message":"m","x":)" + deep + "}",
                          {{"x-amzn-query-error", "Deep;Sender"}});
    return StubResponse(200, R"({"QueueUrls":)" + deep + "}");
  });
  SqsClient sqs(testing::loopback_config(stub.url()));
  auto listed = run_to_end(runtime_, sqs.list_queues({}));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().form, AwsErrorForm::response);
  EXPECT_EQ(listed.error().chain_text(), "response error: the SQS response nests deeper than 128 levels");
  // An error answer that nests too deep still gives its code from the header.
  auto deleted = run_to_end(runtime_, sqs.delete_message("http://q/1/a", "rh"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().code, "Deep");
}

TEST_F(ProtocolTest, S3PathStyleEncodesBucketAndKeyIntoThePath) {
  HttpStub stub([](const StubRequest&) { return StubResponse(200, "", {{"Content-Length", "42"}}); });
  auto config = testing::loopback_config(stub.url());
  S3Client s3(config);
  for (auto [bucket, key, target] : {std::tuple{"my.bucket", "a/b c?x#y", "/my.bucket/a/b%20c%3Fx%23y"},
                                     std::tuple{"evil.com/x?", "k", "/evil.com%2Fx%3F/k"},
                                     std::tuple{"reports", "2024/x.json", "/reports/2024/x.json"}}) {
    auto head = run_to_end(runtime_, s3.head_object(bucket, key));
    ASSERT_TRUE(head.has_value()) << head.error().chain_text();
    EXPECT_EQ(head->content_length, 42);
    auto request = stub.requests().back();
    EXPECT_EQ(request.target, target);
    EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(stub.port()));
    EXPECT_TRUE(request.header("x-amz-content-sha256").has_value());
  }
  auto empty = run_to_end(runtime_, s3.head_object("", "k"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().form, AwsErrorForm::construction);
}

TEST_F(ProtocolTest, S3VirtualHostOnlyForDnsLabels) {
  HttpStub stub([](const StubRequest&) { return StubResponse(200, "body"); });
  auto config = testing::loopback_config("http://localhost:" + std::to_string(stub.port()));
  S3Client s3(config);
  auto got = run_to_end(runtime_, s3.get_object({"reports", "k/1", std::nullopt, std::nullopt}));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  EXPECT_EQ(stub.requests().back().header("host"), "reports.localhost:" + std::to_string(stub.port()));
  EXPECT_EQ(stub.requests().back().target, "/k/1");
  EXPECT_FALSE(uses_virtual_host(*s3.core(), "my.bucket"));
  EXPECT_FALSE(uses_virtual_host(*s3.core(), "Upper"));
  EXPECT_FALSE(uses_virtual_host(*s3.core(), "ab"));
  EXPECT_TRUE(uses_virtual_host(*s3.core(), "abc-1"));
  config.force_path_style = true;
  S3Client path_style(config);
  EXPECT_FALSE(uses_virtual_host(*path_style.core(), "reports"));
}

TEST_F(ProtocolTest, S3ReadStopsAtTheLimitWhenTheRangeIsIgnored) {
  HttpStub stub([](const StubRequest&) { return StubResponse(200, std::string(5000, 'x')); });
  S3Client s3(testing::loopback_config(stub.url()));
  auto got = run_to_end(runtime_, s3.get_object({"reports", "big", "bytes=0-1000", 1001}));
  ASSERT_TRUE(got.has_value()) << got.error().chain_text();
  EXPECT_EQ(got->body.size(), 1001u);
  EXPECT_TRUE(got->body_truncated);
  EXPECT_EQ(stub.requests().back().header("range"), "bytes=0-1000");
}

TEST(Endpoints, StandardHostsAndSigningRegions) {
  struct Case {
    Service service;
    std::string region;
    std::string host;
    std::string signing_region;
  } cases[] = {
      {Service::sqs, "eu-west-1", "sqs.eu-west-1.amazonaws.com", "eu-west-1"},
      {Service::s3, "us-east-1", "s3.us-east-1.amazonaws.com", "us-east-1"},
      {Service::sts, "ap-south-1", "sts.ap-south-1.amazonaws.com", "ap-south-1"},
      {Service::iam, "eu-central-1", "iam.amazonaws.com", "us-east-1"},
      {Service::iam, "cn-northwest-1", "iam.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {Service::iam, "us-gov-east-1", "iam.us-gov.amazonaws.com", "us-gov-west-1"},
      {Service::sqs, "cn-north-1", "sqs.cn-north-1.amazonaws.com.cn", "cn-north-1"},
  };
  for (const auto& c : cases) {
    auto endpoint = resolve_endpoint(c.service, c.region, std::nullopt, Environment());
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->url.host, c.host);
    EXPECT_EQ(endpoint->url.scheme, "https");
    EXPECT_EQ(endpoint->signing_region, c.signing_region);
    EXPECT_FALSE(endpoint->custom);
  }
  EXPECT_FALSE(resolve_endpoint(Service::sqs, "evil.com/x", std::nullopt, Environment()).has_value());
  EXPECT_FALSE(resolve_endpoint(Service::sqs, "", std::nullopt, Environment()).has_value());
}

TEST(Endpoints, OverridesAndEnvironment) {
  Environment env;
  env.set("AWS_ENDPOINT_URL", "http://global:1");
  env.set("AWS_ENDPOINT_URL_SQS", "http://sqs-only:2");
  EXPECT_EQ(resolve_endpoint(Service::sqs, "eu-west-1", std::nullopt, env)->url.host, "sqs-only");
  EXPECT_EQ(resolve_endpoint(Service::s3, "eu-west-1", std::nullopt, env)->url.host, "global");
  auto iam = resolve_endpoint(Service::iam, "eu-west-1", std::nullopt, env);
  EXPECT_EQ(iam->url.host, "global");
  EXPECT_EQ(iam->signing_region, "eu-west-1");
  EXPECT_EQ(resolve_endpoint(Service::sqs, "eu-west-1", std::string("http://mine:3"), env)->url.port, 3u);
  env.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_EQ(resolve_endpoint(Service::sqs, "eu-west-1", std::nullopt, env)->url.host, "sqs.eu-west-1.amazonaws.com");
  EXPECT_FALSE(resolve_endpoint(Service::sqs, "eu-west-1", std::string("ftp://x"), env).has_value());
}

TEST(Endpoints, TheRegionIsCheckedWhicheverEndpointIsUsed) {
  // The region goes into the credential scope of the Authorization header on every endpoint; the
  // refusal names it with its line breaks and control characters escaped (it is shown and logged),
  // cut when long.
  const std::pair<std::string, std::string> regions[] = {
      {"us-east-1\r\nX-Injected: yes", "invalid region 'us-east-1\\r\\nX-Injected: yes'"},
      {"us-east-1\n", "invalid region 'us-east-1\\n'"},
      {"us-east-1\t", "invalid region 'us-east-1\\t'"},
      {std::string("us-east-1\0x", 11), "invalid region 'us-east-1\\x00x'"},
      {"us-east-1\x1b[31m", "invalid region 'us-east-1\\x1b[31m'"},
      {"A" + std::string(10'000, '-'), "invalid region 'A" + std::string(255, '-') + "\u2026 (9745 bytes cut)'"},
      {"us east 1", "invalid region 'us east 1'"},
      {" us-east-1", "invalid region ' us-east-1'"},
      {"", "no region is set"},
      {"eu-w\xC3\xA9st-1", "invalid region 'eu-w\xC3\xA9st-1'"},
      {"US-EAST-1", "invalid region 'US-EAST-1'"},
      {"eu_west_1", "invalid region 'eu_west_1'"},
      {"us-east-1/x", "invalid region 'us-east-1/x'"},
      {"us-east-1,SignedHeaders=host", "invalid region 'us-east-1,SignedHeaders=host'"},
  };
  Environment plain;
  Environment configured;
  configured.set("AWS_ENDPOINT_URL", "http://127.0.0.1:4566");
  struct Source {
    std::string name;
    std::optional<std::string> override;
    const Environment* env;
  } sources[] = {
      {"standard endpoint", std::nullopt, &plain},
      {"client's endpoint (an SQS-compatible connection)", std::string("http://127.0.0.1:4566"), &plain},
      {"environment's endpoint", std::nullopt, &configured},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    for (auto service : {Service::sqs, Service::s3, Service::iam, Service::sts}) {
      for (const auto& [region, refusal] : regions) {
        auto endpoint = resolve_endpoint(service, region, source.override, *source.env);
        ASSERT_FALSE(endpoint.has_value()) << region;
        EXPECT_EQ(endpoint.error(), refusal);
      }
      EXPECT_TRUE(resolve_endpoint(service, "us-east-1", source.override, *source.env).has_value());
    }
  }
  EXPECT_TRUE(is_region_name("cn-northwest-1"));
  EXPECT_FALSE(is_region_name(""));
}

// An endpoint URL that is refused is named in the refusal (which is shown and logged) without the
// password of its user information, with its control characters escaped.
TEST(Endpoints, ARefusedEndpointIsNamedWithoutItsPassword) {
  const std::pair<std::string, std::string> endpoints[] = {
      {"http://user:hunter2@127.0.0.1:4566",
       "invalid endpoint URL 'http://user:***@127.0.0.1:4566': URL must not carry user information"},
      {"https://user:hun@ter 2@sqs.example.com/",
       "invalid endpoint URL 'https://user:***@sqs.example.com/': URL must not carry user information"},
      {"http://user@127.0.0.1:4566",
       "invalid endpoint URL 'http://user@127.0.0.1:4566': URL must not carry user information"},
      {"http://127.0.0.1:4566/?secret=1",
       "invalid endpoint URL 'http://127.0.0.1:4566/?secret=1': it must not have a query"},
      {"ftp://127.0.0.1\n:4566", "invalid endpoint URL 'ftp://127.0.0.1\\n:4566': URL scheme must be http or https"},
  };
  Environment plain;
  for (const auto& [url, refusal] : endpoints) {
    auto endpoint = resolve_endpoint(Service::sqs, "us-east-1", url, plain);
    ASSERT_FALSE(endpoint.has_value()) << url;
    EXPECT_EQ(endpoint.error(), refusal);
  }
  Environment configured;
  configured.set("AWS_ENDPOINT_URL", "http://me:s3cr3t@127.0.0.1:4566");
  auto endpoint = resolve_endpoint(Service::sqs, "us-east-1", std::nullopt, configured);
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error(),
            "invalid endpoint URL 'http://me:***@127.0.0.1:4566': URL must not carry user information");
}

TEST(Retries, WhichFailuresAreRetried) {
  auto service = [](long status, std::optional<std::string> code) {
    AwsError error;
    error.form = AwsErrorForm::service;
    error.http_status = status;
    error.code = std::move(code);
    return error;
  };
  EXPECT_TRUE(is_retryable(service(400, "ThrottlingException")));
  EXPECT_TRUE(is_retryable(service(503, "SlowDown")));
  EXPECT_TRUE(is_retryable(service(500, std::nullopt)));
  EXPECT_TRUE(is_retryable(service(429, std::nullopt)));
  EXPECT_FALSE(is_retryable(service(400, "AccessDenied")));
  EXPECT_FALSE(is_retryable(service(404, "NotFound")));
  AwsError timeout;
  timeout.form = AwsErrorForm::timeout;
  EXPECT_TRUE(is_retryable(timeout));
  AwsError cancelled;
  cancelled.form = AwsErrorForm::dispatch;
  cancelled.cancelled = true;
  EXPECT_FALSE(is_retryable(cancelled));
  EXPECT_FALSE(is_retryable(construction_error("failed to load credentials: none")));
}

TEST(AwsErrorText, ChainSkipsCausesAlreadyQuoted) {
  AwsError error;
  error.form = AwsErrorForm::dispatch;
  error.display = "dispatch failure";
  error.causes = {"io error", "", "dispatch failure", "Connection refused"};
  EXPECT_EQ(error.chain_text(), "dispatch failure: io error: Connection refused");
}

}  // namespace
}  // namespace ombrel::aws
