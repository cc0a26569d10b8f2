/*
 * Lets coroutines sleep until a signal or a deadline, using a timer whose cancellation is the
 * wake-up. A Wakeup stays fired, so a wait begun after the signal ends at once. A Notification
 * holds its waiters weakly and wakes those registered at that moment, so a waiter must register
 * before the event it waits for.
 */
#include "support/signal.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>

#include <random>

namespace ombrel::support {

bool coin_flip() {
  // One generator per thread, so no lock is needed.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(generator);
}

namespace asio = boost::asio;

Wakeup::Wakeup(Executor executor) : timer_(std::move(executor)) {}

void Wakeup::fire() {
  std::lock_guard lock(mutex_);
  if (fired_) return;
  fired_ = true;
  // The timer is only touched under the mutex, so this cancel either finds the wait started or
  // the wait finds the flag set.
  timer_.cancel();
}

bool Wakeup::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

awaitable<bool> Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        if (fired_) {
          auto executor = asio::get_associated_executor(handler, timer_.get_executor());
          // Posted rather than called, so the coroutine does not resume while mutex_ is held.
          asio::post(executor,
                     [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code{}); });
          return;
        }
        // Setting the expiry cancels a wait already pending, so only one wait may run at a time.
        timer_.expires_at(deadline);
        timer_.async_wait(std::move(handler));
      },
      token);
  // The flag decides, not the timer's error code: false means the wait ended without a signal.
  co_return fired();
}

std::shared_ptr<Wakeup> Notification::register_waiter(Executor executor) {
  auto waiter = std::make_shared<Wakeup>(std::move(executor));
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
  waiters_.push_back(waiter);
  return waiter;
}

void Notification::notify_waiters() {
  std::vector<std::weak_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list makes each registration good for one notification, and lets fire run
    // without this lock.
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto waiter = weak.lock()) waiter->fire();
  }
}

}  // namespace ombrel::support
