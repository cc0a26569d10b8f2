#pragma once
// A scripted SQS on 127.0.0.1 for the command tests where the exact calls and answers matter: the
// queue listing (which proves a connection), the queue's attributes, and each ReceiveMessage
// answered by a script.
#include "testing/http_stub.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ombrel::testing {

inline StubResponse sqs_answer(const nlohmann::json& body, std::chrono::milliseconds delay = {}) {
  StubResponse response(200, body.dump(), {{"Content-Type", "application/x-amz-json-1.0"}});
  response.delay = delay;
  return response;
}

inline nlohmann::json stub_message(const std::string& id, const std::string& body = "hello",
                                   int receive_count = 1) {
  return {{"MessageId", id},
          {"ReceiptHandle", "rh-" + id},
          {"Body", body},
          {"Attributes",
           {{"SentTimestamp", "1700000000000"}, {"ApproximateReceiveCount", std::to_string(receive_count)}}}};
}

// The queue listing and attributes (its depth, and `attributes` besides), and each ReceiveMessage
// answered by `receive` with its arrival number (1 for the first) and the count it asked for.
class ScriptedSqs {
 public:
  using Receive = std::function<StubResponse(int call, int asked)>;
  ScriptedSqs(std::string queue_name, int depth, Receive receive, nlohmann::json attributes = nlohmann::json::object())
      : url_("http://127.0.0.1/000000000000/" + queue_name),
        stub_([this, depth, receive = std::move(receive),
               attributes = std::move(attributes)](const StubRequest& request) {
          const auto target = request.header("X-Amz-Target").value_or("");
          if (target == "AmazonSQS.ListQueues") return sqs_answer({{"QueueUrls", {url_}}});
          if (target == "AmazonSQS.GetQueueAttributes") {
            nlohmann::json answered = attributes;
            answered["ApproximateNumberOfMessages"] = std::to_string(depth);
            return sqs_answer({{"Attributes", answered}});
          }
          if (target == "AmazonSQS.ReceiveMessage") {
            const auto input = nlohmann::json::parse(request.body);
            std::lock_guard lock(mutex_);
            receives_.push_back(input);
            return receive(static_cast<int>(receives_.size()), input.value("MaxNumberOfMessages", 0));
          }
          return StubResponse(400, R"({"__type":"UnsupportedOperation","message":"not scripted"})",
                              {{"Content-Type", "application/x-amz-json-1.0"}});
        }) {}

  std::string url() const { return url_; }
  std::string endpoint() const { return stub_.url(); }
  std::vector<nlohmann::json> receives() const {
    std::lock_guard lock(mutex_);
    return receives_;
  }

 private:
  std::string url_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> receives_;
  HttpStub stub_;
};

}  // namespace ombrel::testing
