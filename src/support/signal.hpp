#pragma once
// Small waiting primitives, safe to use from any thread of the runtime:
// - Wakeup: one waiter's one-shot signal, awaited with a deadline on the monotonic clock. A signal
//   given before the wait begins is not lost.
// - Notification: wakes every waiter registered at the moment it is notified; later waiters are
//   not woken (register first, then look at the guarded state, then wait).
// - Watch<T>: a single-value change channel. The sender stores a value only when it differs from
//   the held one; each receiver sees the newest value, never a queue of old ones.
#include "support/async.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ombrel::support {

// Even odds: which of two contenders a wait takes when both are ready at once (a cancellation and
// a finished call), so that neither always wins.
bool coin_flip();

class Wakeup {
 public:
  explicit Wakeup(Executor executor);

  void fire();
  bool fired() const;

  // Waits until fired or until the deadline passes; true when fired.
  awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  boost::asio::steady_timer timer_;
};

class Notification {
 public:
  std::shared_ptr<Wakeup> register_waiter(Executor executor);
  void notify_waiters();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Wakeup>> waiters_;
};

template <class T>
class Watch {
  struct Shared {
    std::mutex mutex;
    T value{};
    std::uint64_t version = 0;
    bool closed = false;
    Notification changed;
  };

 public:
  explicit Watch(T initial = T{}) : shared_(std::make_shared<Shared>()) { shared_->value = std::move(initial); }

  // Stores `value` and wakes the receivers when it differs from the held one. True when sent.
  bool send_if_changed(const T& value) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->value == value) return false;
      shared_->value = value;
      ++shared_->version;
    }
    shared_->changed.notify_waiters();
    return true;
  }

  T current() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // Ends every receiver's wait for good.
  void close() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->changed.notify_waiters();
  }

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mutex);
      seen_ = shared_->version;  // the current value counts as seen
    }

    // The newest value once it is newer than the last one seen; nothing once the sender closed.
    awaitable<std::optional<T>> changed() {
      auto executor = co_await boost::asio::this_coro::executor;
      for (;;) {
        // Registered before the look, so a change made after it still wakes this wait.
        auto wakeup = shared_->changed.register_waiter(executor);
        {
          std::lock_guard lock(shared_->mutex);
          if (shared_->closed) co_return std::nullopt;
          if (shared_->version != seen_) {
            seen_ = shared_->version;
            co_return shared_->value;
          }
        }
        co_await wakeup->wait_until(std::chrono::steady_clock::time_point::max());
      }
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_ = 0;
  };

  Receiver subscribe() const { return Receiver(shared_); }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ombrel::support
