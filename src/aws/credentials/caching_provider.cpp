/*
 * Keeps the last credentials of an inner provider and hands them out until they come within the
 * refresh window of their expiry. A caller that finds them due joins the refresh in progress, or
 * starts one as a detached coroutine, and then waits on the shared flight for its result. The
 * provider's own mutex guards the cache and the current flight, while each flight has a mutex for
 * its result and waiters; the two are taken one after the other, never nested.
 */
#include "aws/credentials/caching_provider.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <vector>

namespace ombrel::aws {

namespace {

namespace asio = boost::asio;

// One refresh in progress and the callers waiting for it.
struct Flight {
  std::mutex mutex;
  std::optional<CredentialsResult> result;
  std::vector<std::function<void()>> waiters;
};

class CachingProvider final : public CredentialsProvider, public std::enable_shared_from_this<CachingProvider> {
 public:
  CachingProvider(CredentialsProviderPtr inner, CachingOptions options)
      : inner_(std::move(inner)), options_(std::move(options)) {}

  support::awaitable<CredentialsResult> credentials(const support::CancellationToken& cancel) override {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(mutex_);
      if (cached_ && fresh(*cached_)) co_return *cached_;
      if (!flight_) {
        flight_ = std::make_shared<Flight>();
        leader = true;
      }
      flight = flight_;
    }
    if (leader) {
      // The refresh runs on its own so that one caller's cancellation does not fail the others.
      auto executor = co_await asio::this_coro::executor;
      // The coroutine holds its own references to the provider and the flight, so both outlive the
      // caller that started it. This needs the provider to be owned by a shared_ptr, as
      // make_caching_provider arranges.
      asio::co_spawn(executor, refresh(shared_from_this(), flight), asio::detached);
    }
    auto result = co_await wait(flight, cancel);
    if (!result) co_return std::unexpected(credentials_error("the request for credentials was cancelled"));
    co_return std::move(*result);
  }

 private:
  // With a 300-second window, credentials that expire at 12:00:00 are fresh until just before
  // 11:55:00 and due from then on. Credentials without an expiry are never refreshed.
  bool fresh(const Credentials& credentials) const {
    return !credentials.expiration || options_.now() + options_.refresh_window < *credentials.expiration;
  }

  bool unexpired(const Credentials& credentials) const {
    return !credentials.expiration || options_.now() < *credentials.expiration;
  }

  static support::awaitable<void> refresh(std::shared_ptr<CachingProvider> self, std::shared_ptr<Flight> flight) {
    auto result = co_await self->inner_->credentials(self->lifetime_);
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(self->mutex_);
      if (result) {
        self->cached_ = *result;
      } else if (self->cached_ && self->unexpired(*self->cached_)) {
        // A failed refresh keeps serving the old credentials until they really expire.
        result = *self->cached_;
      }
      // The flight is cleared in the same locked step that stores the credentials, so a later
      // caller finds either the new cache entry or no flight, and in that case starts another
      // refresh.
      self->flight_.reset();
    }
    {
      std::lock_guard lock(flight->mutex);
      flight->result = std::move(result);
      waiters.swap(flight->waiters);
    }
    // Called with no lock held; each waiter only posts its caller's resumption, so none of them
    // runs that caller's code here.
    for (auto& waiter : waiters) waiter();
  }

  // Completes with the flight's result, or nullopt when `cancel` fires first.
  static support::awaitable<std::optional<CredentialsResult>> wait(std::shared_ptr<Flight> flight,
                                                                     const support::CancellationToken& cancel) {
    {
      std::lock_guard lock(flight->mutex);
      if (flight->result) co_return *flight->result;
    }
    // Whichever of completion and cancellation comes first resumes the caller, exactly once.
    struct Slot {
      std::mutex mutex;
      std::function<void(bool)> resume;
    };
    auto slot = std::make_shared<Slot>();
    support::CancellationToken::Registration registration;
    bool completed = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&](auto handler) {
          // std::function needs a copyable target and the handler can only be moved, so it lives
          // behind a shared_ptr.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          slot->resume = [shared](bool done) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, done]() mutable { std::move (*shared)(done); });
          };
          // The exchange under the lock leaves the slot empty, so the second of the two events
          // finds nothing to call.
          auto fire = [slot](bool done) {
            std::function<void(bool)> resume;
            {
              std::lock_guard lock(slot->mutex);
              resume = std::exchange(slot->resume, nullptr);
            }
            if (resume) resume(done);
          };
          bool already = false;
          {
            // The result is looked up again because the refresh may have finished since the check
            // above; a waiter added after the list was swapped out would never be called.
            std::lock_guard lock(flight->mutex);
            if (flight->result) {
              already = true;
            } else {
              flight->waiters.push_back([fire] { fire(true); });
            }
          }
          if (already) {
            fire(true);
            return;
          }
          registration = cancel.on_cancel([fire] { fire(false); });
        },
        asio::use_awaitable);
    registration.reset();
    if (!completed) co_return std::nullopt;
    std::lock_guard lock(flight->mutex);
    co_return *flight->result;
  }

  CredentialsProviderPtr inner_;
  CachingOptions options_;
  support::CancellationToken lifetime_;
  std::mutex mutex_;
  std::optional<Credentials> cached_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace

CredentialsProviderPtr make_caching_provider(CredentialsProviderPtr inner, CachingOptions options) {
  return std::make_shared<CachingProvider>(std::move(inner), std::move(options));
}

}  // namespace ombrel::aws
