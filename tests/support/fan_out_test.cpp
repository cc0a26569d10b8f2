/*
 * Runs `for_each_bounded` on a runtime of four threads with work that records what it does, then
 * checks the records. `counted_work` builds the work, and each test shares one `Counts` with it
 * through a shared_ptr. The tests cover the limit on items running at once, a cancellation during
 * and before the call, and an item that throws. Each reads the records only after `run_to_end` is
 * over.
 */
#include "support/fan_out.hpp"

#include "support/async.hpp"
#include "testing/run.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ombrel::support::CancellationToken;
using ombrel::support::Runtime;
using ombrel::testing::run_to_end;
using ombrel::support::for_each_bounded;

namespace {

// Items on several threads write here at once: `mutex` guards the two vectors, while the counters
// are atomic and need no lock.
struct Counts {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<int> started;
  std::vector<int> ended;
};

// Each item sleeps a little while counted as running.
auto counted_work(std::shared_ptr<Counts> counts, CancellationToken cancel_at_item_two = {}, bool cancel = false) {
  return [counts, cancel_at_item_two, cancel](int item) -> asio::awaitable<void> {
    int now = ++counts->running;
    int seen = counts->most.load();
    // Raises `most` to `now` without losing a higher value. A failed exchange reloads `seen`: if
    // `now` is 3 and another thread has just stored 4, `seen` becomes 4 and the loop ends.
    while (now > seen && !counts->most.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(counts->mutex);
      counts->started.push_back(item);
    }
    if (cancel && item == 2) cancel_at_item_two.cancel();
    // Sleeps 10, 17 or 24 ms for items 0, 1 and 2, then repeats, so neighbouring items end at
    // different times.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10 + 7 * (item % 3)));
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(counts->mutex);
      counts->ended.push_back(item);
    }
    --counts->running;
  };
}

}  // namespace

TEST(ForEachBounded, RunsEveryItemWithAtMostTheLimitAtOnce) {
  struct Case {
    const char* name;
    int items;
    std::size_t limit;
    int most;
  };
  // `most` is compared for equality, so the limit must be reached and not merely kept: 20 items
  // with 4 places must show 4 at once, and 3 items with 6 places show 3.
  for (const Case& c : {Case{"more items than places", 20, 4, 4}, Case{"fewer items than places", 3, 6, 3},
                        Case{"one at a time", 5, 1, 1}, Case{"a limit of zero means one", 4, 0, 1},
                        Case{"no items", 0, 4, 0}}) {
    Runtime runtime(4);
    auto counts = std::make_shared<Counts>();
    std::vector<int> items(static_cast<std::size_t>(c.items));
    for (int i = 0; i < c.items; ++i) items[static_cast<std::size_t>(i)] = i;
    run_to_end(runtime, for_each_bounded(runtime.executor(), items, c.limit, {}, counted_work(counts)));
    EXPECT_EQ(counts->most.load(), c.most) << c.name;
    EXPECT_EQ(counts->running.load(), 0) << c.name << ": returned before every item ended";
    // Items end in varying order. Once sorted, the list equals `items` only if each one ran
    // exactly once.
    std::sort(counts->ended.begin(), counts->ended.end());
    EXPECT_EQ(counts->ended, items) << c.name;
  }
}

TEST(ForEachBounded, ACancelledTokenStartsNoFurtherItemButWaitsForTheStartedOnes) {
  Runtime runtime(4);
  auto counts = std::make_shared<Counts>();
  CancellationToken token;
  std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Items 0, 1 and 2 fill the three places, and item 2 cancels before its sleep, while the
  // shortest sleep of the others is 10 ms.
  run_to_end(runtime, for_each_bounded(runtime.executor(), items, 3, token, counted_work(counts, token, true)));
  std::sort(counts->started.begin(), counts->started.end());
  EXPECT_EQ(counts->started, (std::vector<int>{0, 1, 2})) << "the third item cancels before any place frees";
  EXPECT_EQ(counts->ended.size(), 3u);
  EXPECT_EQ(counts->running.load(), 0);

  // Cancelled before the call: nothing starts.
  counts = std::make_shared<Counts>();
  // `token` is still cancelled from the run above; the fresh `Counts` keeps that run's items out
  // of this check.
  run_to_end(runtime, for_each_bounded(runtime.executor(), items, 3, token, counted_work(counts)));
  EXPECT_TRUE(counts->started.empty());
}

TEST(ForEachBounded, AFailingItemLetsTheOthersEndAndIsRethrown) {
  Runtime runtime(4);
  auto counts = std::make_shared<Counts>();
  auto work = [counts, inner = counted_work(counts)](int item) -> asio::awaitable<void> {
    // The inner work is awaited first, so item 1 is already in `ended` when it throws and counts
    // among the five.
    co_await inner(item);
    if (item == 1) throw std::runtime_error("item 1 failed");
  };
  EXPECT_THROW(run_to_end(runtime, for_each_bounded(runtime.executor(), std::vector<int>{0, 1, 2, 3, 4}, 2, {}, work)),
               std::runtime_error);
  // With two places, item 1 fails after about 17 ms, when items 3 and 4 would normally not have
  // started; five ends show that a failure does not hold back later items.
  EXPECT_EQ(counts->ended.size(), 5u);
}
