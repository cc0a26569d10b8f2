#pragma once
// An event sink that keeps every event a test's state emits, with a wait for one that matches.
#include "support/command_bridge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::testing {

class EventLog : public ombrel::support::EventSink {
 public:
  using Event = std::pair<std::string, nlohmann::json>;

  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
    changed_.notify_all();
    return true;
  }

  std::vector<nlohmann::json> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  // How many events came so far.
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Waits until an event of that name, from the `from`th on, carries `payload`; false when `limit`
  // passed first.
  bool wait_for(std::string_view name, const nlohmann::json& payload, std::chrono::steady_clock::duration limit,
                std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end(),
                         [&](const Event& e) { return e.first == name && e.second == payload; });
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace ombrel::testing
