#pragma once
// The tests' own client of the emulator, beside the program under test: it makes queues, sends and
// receives, and counts what a queue holds, straight to the emulator.
#include "testing/aws_calls.hpp"
#include "aws/sqs.hpp"
#include "support/uuid.hpp"
#include "testing/run.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace ombrel::testing {

class EmulatorQueues {
 public:
  explicit EmulatorQueues(const std::string& endpoint)
      : sqs_(aws::testing::loopback_config(endpoint, "us-east-1")) {}

  // One SQS call in the JSON protocol; its answer.
  nlohmann::json call(const std::string& operation, nlohmann::json body) {
    return ombrel::testing::run_to_end(runtime_, aws::testing::sqs_json(sqs_.core(), operation, std::move(body)));
  }

  std::string create_queue(const std::string& name, nlohmann::json attributes = nlohmann::json::object()) {
    nlohmann::json body = {{"QueueName", name}};
    if (!attributes.empty()) body["Attributes"] = std::move(attributes);
    return call("CreateQueue", body).at("QueueUrl");
  }
  std::string queue_arn(const std::string& url) {
    return call("GetQueueAttributes", {{"QueueUrl", url}, {"AttributeNames", {"QueueArn"}}})["Attributes"]["QueueArn"];
  }
  // A FIFO queue's messages go to `group`, each with a deduplication id of its own.
  void send(const std::string& url, const std::string& body, const std::string& group = "g") {
    nlohmann::json request = {{"QueueUrl", url}, {"MessageBody", body}};
    if (url.ends_with(".fifo")) {
      request["MessageGroupId"] = group;
      request["MessageDeduplicationId"] = support::new_uuid_v4();
    }
    call("SendMessage", request);
  }
  // Up to 10 messages, hidden for `visibility` seconds, with their system attributes.
  nlohmann::json receive(const std::string& url, int visibility = 30) {
    return call("ReceiveMessage", {{"QueueUrl", url},
                                   {"MaxNumberOfMessages", 10},
                                   {"VisibilityTimeout", visibility},
                                   {"MessageSystemAttributeNames", {"All"}}})
        .value("Messages", nlohmann::json::array());
  }
  // Messages in the queue, visible or not, counted without receiving them.
  int message_count(const std::string& url) {
    auto attributes = call(
        "GetQueueAttributes",
        {{"QueueUrl", url},
         {"AttributeNames", {"ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"}}})["Attributes"];
    return std::stoi(attributes["ApproximateNumberOfMessages"].get<std::string>()) +
           std::stoi(attributes["ApproximateNumberOfMessagesNotVisible"].get<std::string>());
  }

 private:
  support::Runtime runtime_{2};
  aws::SqsClient sqs_;
};

}  // namespace ombrel::testing
