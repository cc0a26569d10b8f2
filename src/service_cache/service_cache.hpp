#pragma once
// The service cache: one built service per connection key ("aws-env-us-east-1", ...), one build per
// key at a time, and failed builds remembered so that a failing connection is not rebuilt on every
// request: its error is given back until a retry time 2, 4, 8, 16 and 32 seconds after the first to
// fifth consecutive failure, then 60 seconds. The cache knows nothing of AWS; the caller hands it
// the build as an asynchronous operation. The clock is injectable so tests need not wait.
//
// Each clear() advances the cache's generation. A caller reads the generation before it reads what
// the build depends on (the connection choice) and hands it to get_or_build; a build that finishes
// after a later clear() is given to its caller but neither stored nor remembered as a failure, so a
// lookup racing a connection change can never keep a service of the old choice alive.
#include "support/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ombrel::service_cache {

using Clock = std::chrono::steady_clock;

// The wait before the next build of a key after `attempts` consecutive failures.
constexpr std::chrono::seconds retry_delay(std::uint32_t attempts) {
  if (attempts == 0) return std::chrono::seconds(0);
  if (attempts <= 5) return std::chrono::seconds(std::int64_t{1} << attempts);
  return std::chrono::seconds(60);
}

template <class Error>
struct FailedBuild {
  Error error;
  std::uint32_t attempts = 0;
  Clock::time_point retry_at;
};

// Service: a cheap-to-copy handle (its copies share their clients). Error: the build's error.
template <class Service, class Error>
class BasicServiceCache {
 public:
  using Result = std::expected<Service, Error>;
  using Build = std::function<support::awaitable<Result>()>;
  using Now = std::function<Clock::time_point()>;

  explicit BasicServiceCache(Now now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  // Replaces the clock (tests move time by hand). Call before the cache is shared.
  void set_clock(Now now) { now_ = std::move(now); }

  // The generation to pass to get_or_build: read it before reading what the build depends on.
  std::uint64_t generation() const { return generation_.load(); }

  // The key's service, built with `build` on a miss. While a failure is current its error is
  // given back without a build. The result of a build is kept only while the cache is still at
  // `generation`.
  support::awaitable<Result> get_or_build(std::string key, Build build, std::uint64_t generation) {
    if (auto service = cached_service(key)) co_return *service;
    if (auto error = cached_failure(key)) co_return std::unexpected(std::move(*error));

    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<support::AsyncMutex> build_lock;
    {
      std::lock_guard lock(build_locks_mutex_);
      auto& slot = build_locks_[key];
      if (!slot) slot = std::make_shared<support::AsyncMutex>(executor);
      build_lock = slot;
    }
    auto guard = co_await build_lock->lock();

    // Another call may have finished the build while this one waited.
    if (auto service = cached_service(key)) co_return *service;
    if (auto error = cached_failure(key)) co_return std::unexpected(std::move(*error));

    Result built = co_await build();
    // clear() advances the generation before it takes these locks, so a check made under them
    // either sees the new generation or runs before the clear empties the map.
    if (built) {
      {
        std::unique_lock lock(services_mutex_);
        if (generation != generation_.load()) co_return built;
        services_.insert_or_assign(key, *built);
      }
      std::unique_lock lock(failures_mutex_);
      failures_.erase(key);
    } else {
      std::unique_lock lock(failures_mutex_);
      if (generation != generation_.load()) co_return built;
      auto it = failures_.find(key);
      std::uint32_t attempts = it == failures_.end() ? 1 : it->second.attempts + 1;
      failures_.insert_or_assign(key, FailedBuild<Error>{built.error(), attempts, now_() + retry_delay(attempts)});
    }
    co_return built;
  }

  // A copy of the key's recorded error while its retry time has not come.
  std::optional<Error> cached_failure(const std::string& key) const {
    std::shared_lock lock(failures_mutex_);
    auto it = failures_.find(key);
    if (it == failures_.end() || !(now_() < it->second.retry_at)) return std::nullopt;
    return it->second.error;
  }

  // The key's failure record, current or not (for inspection).
  std::optional<FailedBuild<Error>> failure_record(const std::string& key) const {
    std::shared_lock lock(failures_mutex_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  // Advances the generation, then drops every service, failure record and build lock. A build
  // under way finishes for its caller but stores nothing.
  void clear() {
    generation_.fetch_add(1);
    {
      std::unique_lock lock(services_mutex_);
      services_.clear();
    }
    {
      std::unique_lock lock(failures_mutex_);
      failures_.clear();
    }
    std::lock_guard lock(build_locks_mutex_);
    build_locks_.clear();
  }

 private:
  std::optional<Service> cached_service(const std::string& key) const {
    std::shared_lock lock(services_mutex_);
    auto it = services_.find(key);
    if (it == services_.end()) return std::nullopt;
    return it->second;
  }

  Now now_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::shared_mutex services_mutex_;
  std::unordered_map<std::string, Service> services_;
  mutable std::shared_mutex failures_mutex_;
  std::unordered_map<std::string, FailedBuild<Error>> failures_;
  std::mutex build_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<support::AsyncMutex>> build_locks_;
};

}  // namespace ombrel::service_cache
