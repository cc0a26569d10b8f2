/*
 * Runs the threads that drive coroutines, and the primitives those coroutines wait on. Runtime's
 * threads all run one io_context until stop() drops the work guard, waits for outside work, stops
 * the context and joins. AsyncMutex is a one-slot channel in which a full slot means locked.
 * Copies of a CancellationToken share one State guarded by its mutex, and sleep_for ties a token
 * to a timed wait through a registered callback.
 */
#include "support/async.hpp"

#include "support/blocking.hpp"
#include "support/signal.hpp"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>

namespace ombrel::support {

std::size_t Runtime::default_thread_count() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2, and
  // 16 cores into 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

// The work guard keeps run() from returning while no handler is queued, so idle threads wait
// rather than exit.
Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  // Work on threads of its own posts its result here when it ends (`run_blocking`).
  asio::use_service<BlockingWork>(context_).wait_until_none();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  threads_.clear();
}

AsyncMutex::AsyncMutex(Executor executor) : permit_(std::move(executor), 1) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying owner_ first makes a second unlock, or the destructor after a manual one, a no-op, so
  // a permit since taken by another coroutine is not released.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The channel holds at most one value: a successful send is the permit.
  co_await permit_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  if (permit_.try_send(boost::system::error_code{})) return Guard(this);
  return Guard();
}

void AsyncMutex::release() {
  // Receiving empties the slot; a send waiting in lock() can then complete and hold the permit.
  permit_.try_receive([](boost::system::error_code) {});
}

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::atomic<bool> flag{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->flag.store(true, std::memory_order_release);
    callbacks.swap(state_->callbacks);
  }
  // Run without the mutex, since a callback may register or reset on this token and would
  // otherwise deadlock. A reset does not wait for callbacks already swapped out, so a callback
  // must own what it uses.
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const { return state_->flag.load(std::memory_order_acquire); }

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationToken::Registration::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
}

awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, const CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  // A Wakeup takes the cancel under its own lock, so a cancel from another thread that lands before
  // the wait has started still ends it (a bare timer cancel posted there could run first and be lost).
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  auto registration = token.on_cancel([wakeup] { wakeup->fire(); });
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge duration to now would overflow the clock's count, so such a sleep gets the
  // latest time point instead.
  const auto deadline = duration >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + duration;
  co_await wakeup->wait_until(deadline);
  co_return !token.is_cancelled();
}

}  // namespace ombrel::support
