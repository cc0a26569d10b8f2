#pragma once
// Drives the dispatcher the way the shell does: invocations in, answers and events collected.
#include "support/command_bridge.hpp"
#include "application/dispatcher.hpp"
#include "records/commands.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace ombrel::testing {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the result (parsed) or the refusal
};

class PromiseResponder : public support::Responder {
 public:
  void resolve(std::string json_text) override { promise_.set_value(Answer{true, nlohmann::json::parse(json_text)}); }
  void reject(nlohmann::json error) override { promise_.set_value(Answer{false, std::move(error)}); }
  std::future<Answer> future() { return promise_.get_future(); }

 private:
  std::promise<Answer> promise_;
};

class RecordingSink : public support::EventSink {
 public:
  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
    changed_.notify_all();
    return true;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events(std::string_view name = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : events_)
      if (name.empty() || e.first == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class RecordingExit : public support::ExitControl {
 public:
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts;
  }
  std::mutex mutex_;
  std::vector<int> exits;
  int restarts = 0;
};

// Invokes one command and waits for its answer. A name the dispatcher refuses gets the shell's
// not-found answer.
inline Answer call(application::Dispatcher& dispatcher, const std::string& command,
                   nlohmann::json args = nlohmann::json::object(),
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto responder = std::make_shared<PromiseResponder>();
  auto future = responder->future();
  if (!dispatcher.invoke(support::Invocation{command, std::move(args), responder})) {
    return Answer{false, records::command_not_found_text(command)};
  }
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no answer to " + command);
  return future.get();
}

}  // namespace ombrel::testing
