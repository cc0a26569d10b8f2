#pragma once
// Racing work against a cancellation token. The work runs as a task of its own; the
// race waits for whichever ends first. When both have ended by the time the race looks, either is
// taken with even odds, so that neither side always wins. Work that loses is abandoned: its
// `abandon` token is cancelled (the calls that honour it stop at once) and its result is dropped.
#include "support/async.hpp"
#include "support/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace ombrel::support {

namespace race_detail {

template <class T>
struct Race {
  explicit Race(Executor executor) : done(std::move(executor)) {}
  std::mutex mutex;
  std::optional<T> result;
  std::exception_ptr failure;
  Wakeup done;
};

template <class T>
awaitable<void> run_and_deliver(awaitable<T> work, std::shared_ptr<Race<T>> race) {
  T result = co_await std::move(work);
  {
    std::lock_guard lock(race->mutex);
    race->result.emplace(std::move(result));
  }
  race->done.fire();
}

}  // namespace race_detail

// The work's result, or none when the cancellation won. `work` must honour `abandon` (or end by
// itself soon); it may outlive the race, so it must own what it uses. An exception the work throws
// is rethrown here when the work wins.
template <class T>
awaitable<std::optional<T>> race_cancellation(awaitable<T> work, CancellationToken cancel,
                                              CancellationToken abandon = {}) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<race_detail::Race<T>>(executor);
  boost::asio::co_spawn(executor, race_detail::run_and_deliver(std::move(work), race),
                        [race](std::exception_ptr failure) {
                          if (failure) {
                            std::lock_guard lock(race->mutex);
                            race->failure = failure;
                          }
                          race->done.fire();
                        });
  auto registration = cancel.on_cancel([race] { race->done.fire(); });
  const auto never = std::chrono::steady_clock::time_point::max();
  co_await race->done.wait_until(never);

  std::optional<T> result;
  std::exception_ptr failure;
  {
    std::lock_guard lock(race->mutex);
    result = std::move(race->result);
    failure = race->failure;
  }
  const bool finished = result.has_value() || failure != nullptr;
  if (finished && (!cancel.is_cancelled() || coin_flip())) {
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }
  abandon.cancel();
  co_return std::nullopt;
}

}  // namespace ombrel::support
