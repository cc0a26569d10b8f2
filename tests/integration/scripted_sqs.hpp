#pragma once
// A scripted SQS on 127.0.0.1 for the command tests where the exact calls and answers matter: the
// queue listing (which proves a connection), the queue's attributes, and each ReceiveMessage
// answered by a script.
#include "testing/http_stub.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

// SQS takes every entry of a visibility change back, after `delay`.
inline std::function<StubResponse(const nlohmann::json&)> every_visibility_changed(std::chrono::milliseconds delay) {
  return [delay](const nlohmann::json& input) {
    nlohmann::json changed = nlohmann::json::array();
    for (const auto& entry : input["Entries"]) changed.push_back({{"Id", entry["Id"]}});
    return sqs_answer({{"Successful", changed}, {"Failed", nlohmann::json::array()}}, delay);
  };
}

// The queue listing and attributes (its depth, and `attributes` besides), each ReceiveMessage
// answered by `receive` with its arrival number (1 for the first) and the count it asked for, and
// any other call answered as `script` says (unscripted calls are refused).
class ScriptedSqs {
 public:
  using Receive = std::function<StubResponse(int call, int asked)>;
  using Answer = std::function<StubResponse(const nlohmann::json& input)>;
  ScriptedSqs(std::string queue_name, int depth, Receive receive, nlohmann::json attributes = nlohmann::json::object())
      : url_("http://127.0.0.1/000000000000/" + queue_name),
        stub_([this, depth, receive = std::move(receive),
               attributes = std::move(attributes)](const StubRequest& request) {
          const auto target = request.header("X-Amz-Target").value_or("");
          if (target == "AmazonSQS.ListQueues") {
            Answer listing;
            {
              std::lock_guard lock(mutex_);
              if (auto it = answers_.find(target); it != answers_.end()) listing = it->second;
            }
            if (listing) return listing(nlohmann::json::parse(request.body, nullptr, false));
            return sqs_answer({{"QueueUrls", {url_}}});
          }
          if (target == "AmazonSQS.GetQueueAttributes") {
            Answer reading;
            {
              std::lock_guard lock(mutex_);
              calls_[target].push_back(nlohmann::json::parse(request.body, nullptr, false));
              if (auto it = answers_.find(target); it != answers_.end()) reading = it->second;
            }
            if (reading) return reading(calls_of(target).back());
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
          Answer answer;
          {
            std::lock_guard lock(mutex_);
            calls_[target].push_back(nlohmann::json::parse(request.body, nullptr, false));
            if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
          }
          if (answer) return answer(calls_of(target).back());
          return StubResponse(400, R"({"__type":"UnsupportedOperation","message":"not scripted"})",
                              {{"Content-Type", "application/x-amz-json-1.0"}});
        }) {}

  std::string url() const { return url_; }
  std::string endpoint() const { return stub_.url(); }
  std::vector<nlohmann::json> receives() const {
    std::lock_guard lock(mutex_);
    return receives_;
  }
  // Answers the later calls of `target` (such as "AmazonSQS.ChangeMessageVisibilityBatch", or
  // "AmazonSQS.ListQueues" and "AmazonSQS.GetQueueAttributes" in place of the one queue's listing
  // and attributes).
  void script(const std::string& target, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[target] = std::move(answer);
  }
  // Waits up to `limit` for `count` receives to have arrived; whether they did.
  bool wait_for_receives(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (receives().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits up to `limit` for a call of `target` to arrive; whether one did.
  bool wait_for_call_of(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (calls_of(target).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The inputs of the calls of `target` other than the receives, in the order they came.
  std::vector<nlohmann::json> calls_of(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(target);
    return it != calls_.end() ? it->second : std::vector<nlohmann::json>{};
  }

 private:
  std::string url_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> receives_;
  std::map<std::string, std::vector<nlohmann::json>> calls_;
  std::map<std::string, Answer> answers_;
  HttpStub stub_;
};

}  // namespace ombrel::testing
