#pragma once
// The asynchronous runtime: one io_context run by a small thread pool, on which every command and
// background operation runs as a C++20 coroutine; a one-permit async mutex for locks held across
// co_await; an explicit cancellation token that fans out to whatever an operation registers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel::support {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

// Owns the io_context and its worker threads. Work keeps the pool alive until stop().
class Runtime {
 public:
  explicit Runtime(std::size_t threads = default_thread_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

  // Stops the pool and joins its threads, once no work run on a thread of its own is out
  // (`run_blocking`, support/blocking.hpp); pending handlers are abandoned.
  void stop();

  static std::size_t default_thread_count();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A mutex whose lock is awaited rather than blocked on; safe to hold across co_await.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor executor);

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  // Waits for the permit; the guard gives it back when destroyed.
  awaitable<Guard> lock();
  // Takes the permit only if it is free now.
  Guard try_lock();

 private:
  void release();
  // concurrent_channel: lock and unlock come from any thread of the pool.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

// A cancellation token shared between whoever may cancel and whatever operations honour it.
// Callbacks registered before cancel() run once, on the cancelling thread; a callback registered
// after cancel() runs at once. Registrations unregister when destroyed.
class CancellationToken {
  struct State;

 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Whether both are handles of one token.
  bool same_token(const CancellationToken& other) const { return state_ == other.state_; }

  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

 private:
  std::shared_ptr<State> state_;
};

// Sleeps for `duration` on the current executor; returns false when the token was cancelled first.
awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, const CancellationToken& token);

}  // namespace ombrel::support
