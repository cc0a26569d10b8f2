#pragma once
// Bounded fan-out: runs `work(item)` for each item as a task of its own on `executor`, at most
// `limit` at a time, starting the next item as soon as a running one ends.
//
//   co_await support::for_each_bounded(executor, std::move(batches), 4, token,
//                                      [&](Batch batch) -> awaitable<void> { ... });
//
// A cancelled token starts no further item; the items already started run to their end (they see
// the token themselves if they hold it). The call returns once every started item has ended. An
// exception escaping an item does not stop the others; the first one is rethrown at the end.
#include "support/async.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace ombrel::support {

template <class Item, class Work>
awaitable<void> for_each_bounded(Executor executor, std::vector<Item> items, std::size_t limit,
                                 CancellationToken token, Work work) {
  if (limit == 0) limit = 1;
  // The started items are waited for even when this coroutine is cancelled: its waits do not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Each task holds the work it runs, so no task outlives what it calls.
  auto shared_work = std::make_shared<Work>(std::move(work));
  // One place per running item: an ending item never waits to report.
  struct End {
    std::exception_ptr failure;
  };
  using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code, End)>;
  auto ended = std::make_shared<Ended>(executor, limit);
  std::exception_ptr first_failure;
  std::size_t running = 0;
  auto next = items.begin();
  for (;;) {
    while (running < limit && next != items.end() && !token.is_cancelled()) {
      auto task = [](std::shared_ptr<Work> work, Item item) -> awaitable<void> { co_await (*work)(std::move(item)); };
      asio::co_spawn(executor, task(shared_work, std::move(*next++)), [ended](std::exception_ptr failure) {
        ended->try_send(boost::system::error_code{}, End{std::move(failure)});
      });
      ++running;
    }
    if (running == 0) break;
    boost::system::error_code ec;
    End end = co_await ended->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;  // this wait was cancelled; the items still run
    --running;
    if (end.failure && !first_failure) first_failure = std::move(end.failure);
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace ombrel::support
