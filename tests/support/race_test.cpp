// Racing work against a cancellation token: which side wins, what the loser is told, and what
// reaches the caller.
#include "support/race.hpp"

#include "support/async.hpp"
#include "testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ombrel::support::CancellationToken;
using ombrel::support::race_cancellation;
using ombrel::support::Runtime;
using ombrel::testing::run_to_end;
using Clock = std::chrono::steady_clock;

namespace {

// Work that answers `value` after `delay`, or gives up when `abandon` is cancelled first; `*ended`
// becomes 1 when it slept its full delay, 2 when it was abandoned.
asio::awaitable<int> slow_work(int value, Clock::duration delay, CancellationToken abandon,
                               std::shared_ptr<std::atomic<int>> ended) {
  const bool slept = co_await ombrel::support::sleep_for(delay, abandon);
  *ended = slept ? 1 : 2;
  co_return value;
}

asio::awaitable<int> ready_work(int value) { co_return value; }

asio::awaitable<int> failing_work() {
  co_await ombrel::support::sleep_for(5ms, CancellationToken());
  throw std::runtime_error("receive failed");
}

bool wait_for(const std::function<bool()>& condition, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

TEST(RaceCancellation, WorkThatEndsFirstGivesItsResult) {
  Runtime runtime(2);
  CancellationToken cancel, abandon;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto result = run_to_end(runtime, race_cancellation(slow_work(42, 10ms, abandon, ended), cancel, abandon));
  EXPECT_EQ(result, std::optional<int>(42));
  EXPECT_EQ(ended->load(), 1);
  EXPECT_FALSE(abandon.is_cancelled());
  // A cancellation after the race has ended changes nothing it gave.
  cancel.cancel();
  EXPECT_FALSE(abandon.is_cancelled());
}

TEST(RaceCancellation, ACancellationFirstAbandonsTheWork) {
  Runtime runtime(2);
  CancellationToken cancel, abandon;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto race = asio::co_spawn(runtime.executor(), race_cancellation(slow_work(42, 1h, abandon, ended), cancel, abandon),
                             asio::use_future);
  EXPECT_EQ(race.wait_for(30ms), std::future_status::timeout) << "the race waits while neither side has ended";
  cancel.cancel();
  ASSERT_EQ(race.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(race.get(), std::nullopt);
  EXPECT_TRUE(abandon.is_cancelled());
  // The work honoured `abandon` and stopped rather than sleeping its hour.
  EXPECT_TRUE(wait_for([&] { return ended->load() != 0; }, 10s));
  EXPECT_EQ(ended->load(), 2);
}

TEST(RaceCancellation, ACancellationBeforeTheRaceStillEndsIt) {
  Runtime runtime(2);
  CancellationToken cancel, abandon;
  cancel.cancel();
  auto ended = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(run_to_end(runtime, race_cancellation(slow_work(42, 1h, abandon, ended), cancel, abandon)), std::nullopt);
  EXPECT_TRUE(abandon.is_cancelled());
  EXPECT_TRUE(wait_for([&] { return ended->load() == 2; }, 10s));
}

TEST(RaceCancellation, WhenBothAreReadyEitherMayWin) {
  // One thread: the work, started before the race looks, has always ended by then.
  Runtime runtime(1);
  int work_won = 0, cancel_won = 0;
  for (int round = 0; round < 200 && (work_won == 0 || cancel_won == 0); ++round) {
    CancellationToken cancel, abandon;
    cancel.cancel();
    auto result = run_to_end(runtime, race_cancellation(ready_work(7), cancel, abandon));
    if (result) {
      EXPECT_EQ(*result, 7);
      EXPECT_FALSE(abandon.is_cancelled());
      ++work_won;
    } else {
      EXPECT_TRUE(abandon.is_cancelled());
      ++cancel_won;
    }
  }
  EXPECT_GT(work_won, 0);
  EXPECT_GT(cancel_won, 0);
}

TEST(RaceCancellation, AnExceptionOfTheWorkIsRethrown) {
  Runtime runtime(2);
  CancellationToken cancel, abandon;
  try {
    run_to_end(runtime, race_cancellation(failing_work(), cancel, abandon));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "receive failed");
  }
  EXPECT_FALSE(abandon.is_cancelled());
}
