/*
 * Exercises a cache that builds a service per key, remembers successes, and holds back retries
 * after failures for a growing time. Each call passes a key, a build function and the cache's
 * current generation, which a clear changes. Timing tests move a hand-driven clock and count
 * builds, so a result can be traced to the build that made it. Concurrency tests instead spawn
 * several calls on one shared single-threaded context and use short real timers to make them
 * overlap. That context must be restarted before each further direct run.
 */
#include "service_cache/service_cache.hpp"
#include "testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace asio = boost::asio;
namespace sc = ombrel::service_cache;
using namespace std::chrono_literals;

namespace {

struct Service {
  std::string name;
};
using Cache = sc::BasicServiceCache<Service, std::string>;
using Result = Cache::Result;

// A clock the test moves by hand.
struct FakeClock {
  sc::Clock::time_point now = sc::Clock::time_point(1000h);
  Cache::Now fn() {
    // The returned function points back at this clock, so the clock must outlive the cache and
    // stay in place. The tests ensure this by declaring the clock first.
    return [this] { return now; };
  }
};

// The context outlives every cache of a test: the caches' build locks belong to its executor.
asio::io_context& test_context() {
  // Being static, the context is created on first use and destroyed at program exit, after the
  // tests' local caches have gone.
  static asio::io_context context;
  return context;
}

// Runs one coroutine to its end on the single-threaded test context.
template <class T>
T run(asio::awaitable<T> op) {
  return ombrel::testing::run_to_end(test_context(), std::move(op));
}

// Numbers its builds and puts that number into the service name or the error text. A remembered
// answer therefore differs visibly from a fresh one. The flag can be flipped between calls, since
// it is read when the build runs.
struct CountingBuild {
  int builds = 0;
  bool fail = false;
  Cache::Build build() {
    // The coroutine reaches its captures through the function object, so that object must live
    // until the build ends. Within a single run(...) expression it does.
    return [this]() -> asio::awaitable<Result> {
      ++builds;
      if (fail) co_return std::unexpected(std::string("probe failed #") + std::to_string(builds));
      co_return Service{"svc #" + std::to_string(builds)};
    };
  }
};

}  // namespace

TEST(ServiceCache, RetryDelays) {
  // The delay is 2 to the power of attempts, capped at 60 seconds: 5 gives 32, and 6 would give 64
  // but is cut to 60. The entry for 40 guards against a shift or product that overflows before the
  // cap applies.
  const std::vector<std::pair<std::uint32_t, int>> table{{1, 2},  {2, 4},  {3, 8},  {4, 16},
                                                         {5, 32}, {6, 60}, {7, 60}, {40, 60}};
  for (auto [attempts, seconds] : table)
    EXPECT_EQ(sc::retry_delay(attempts), std::chrono::seconds(seconds)) << attempts;
}

TEST(ServiceCache, BuiltServiceIsReusedWithoutBuilding) {
  FakeClock clock;
  Cache cache(clock.fn());
  CountingBuild b;
  for (int i = 0; i < 3; ++i) {
    auto got = run(cache.get_or_build("aws-env-us-east-1", b.build(), cache.generation()));
    ASSERT_TRUE(got);
    // The name still carries number 1 on the third round, so the stored service answered.
    EXPECT_EQ(got->name, "svc #1");
  }
  EXPECT_EQ(b.builds, 1);
}

TEST(ServiceCache, FailedBuildsBackOffTwoFourEightSixteenThirtyTwoThenSixty) {
  FakeClock clock;
  Cache cache(clock.fn());
  CountingBuild b;
  b.fail = true;
  const std::string key = "aws-profile-dev-eu-west-1";
  const std::vector<int> waits{2, 4, 8, 16, 32, 60, 60, 60};
  // Each round fails once, asks again 1 ns too early, then moves to the exact retry time. The next
  // round therefore builds at once and its wait is the next in the list.
  for (std::size_t i = 0; i < waits.size(); ++i) {
    int before = b.builds;
    auto first = run(cache.get_or_build(key, b.build(), cache.generation()));
    ASSERT_FALSE(first);
    ASSERT_EQ(b.builds, before + 1) << "failure " << i + 1 << " should have built";
    // Just before the retry time: the same error, no build.
    clock.now += std::chrono::seconds(waits[i]) - 1ns;
    auto cached = run(cache.get_or_build(key, b.build(), cache.generation()));
    ASSERT_FALSE(cached);
    // Error texts contain the build number, so equality means the earlier failure was returned,
    // not a new one that looks alike.
    EXPECT_EQ(cached.error(), first.error());
    EXPECT_EQ(b.builds, before + 1) << "no build before the retry time after failure " << i + 1;
    EXPECT_EQ(cache.cached_failure(key), first.error());
    clock.now += 1ns;  // exactly the retry time: builds again
    // At the retry time the failure no longer blocks, yet its attempt count must survive, or the
    // waits would not grow from round to round.
    EXPECT_FALSE(cache.cached_failure(key));
  }
}

TEST(ServiceCache, FailuresCountEvenWhenTheRetryTimeIsLongPast) {
  FakeClock clock;
  Cache cache(clock.fn());
  CountingBuild b;
  b.fail = true;
  for (int i = 0; i < 3; ++i) {
    run(cache.get_or_build("k", b.build(), cache.generation()));
    // Five hours is far beyond the longest wait of 60 seconds. The clock stays put after the third
    // failure, so the retry time below can be compared with now plus 8 seconds.
    if (i < 2) clock.now += 5h;
  }
  auto record = cache.failure_record("k");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attempts, 3u);
  EXPECT_EQ(record->retry_at, clock.now + 8s);
}

TEST(ServiceCache, SuccessForgetsFailures) {
  FakeClock clock;
  Cache cache(clock.fn());
  CountingBuild b;
  b.fail = true;
  run(cache.get_or_build("k", b.build(), cache.generation()));
  // The steps of 2 and 4 seconds land exactly on the retry times of the first and second failures,
  // so each following call really builds.
  clock.now += 2s;
  run(cache.get_or_build("k", b.build(), cache.generation()));
  clock.now += 4s;
  b.fail = false;
  ASSERT_TRUE(run(cache.get_or_build("k", b.build(), cache.generation())));
  EXPECT_FALSE(cache.failure_record("k"));
  // After clearing, the next failure counts from one again: 2 seconds.
  cache.clear();
  // Without the clear above, the stored service would answer and this failing build would not run.
  b.fail = true;
  ASSERT_FALSE(run(cache.get_or_build("k", b.build(), cache.generation())));
  EXPECT_EQ(cache.failure_record("k")->retry_at, clock.now + 2s);
}

TEST(ServiceCache, ClearForgetsServicesAndCurrentFailures) {
  FakeClock clock;
  Cache cache(clock.fn());
  CountingBuild ok, bad;
  // The clock does not move in this test, so the failure is still inside its 2-second wait when
  // the key is asked for again. Only the clear can let the second build through.
  bad.fail = true;
  run(cache.get_or_build("good", ok.build(), cache.generation()));
  run(cache.get_or_build("bad", bad.build(), cache.generation()));
  cache.clear();
  EXPECT_EQ(run(cache.get_or_build("good", ok.build(), cache.generation()))->name, "svc #2");
  EXPECT_FALSE(run(cache.get_or_build("bad", bad.build(), cache.generation())));
  EXPECT_EQ(bad.builds, 2) << "a current failure is forgotten by clear";
}

TEST(ServiceCache, ConcurrentCallsForOneKeyRunOneBuild) {
  for (bool fail : {false, true}) {
    FakeClock clock;
    Cache cache(clock.fn());
    auto& context = test_context();
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // a restart.
    context.restart();
    int builds = 0;
    std::vector<Result> results;
    // The 20 ms pause keeps the first build open while the other two calls arrive. Everything runs
    // on one thread, so the counter and the results need no locking.
    Cache::Build slow = [&]() -> asio::awaitable<Result> {
      ++builds;
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(asio::use_awaitable);
      if (fail) co_return std::unexpected(std::string("denied"));
      co_return Service{"shared"};
    };
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(context, cache.get_or_build("k", slow, cache.generation()),
                     [&](std::exception_ptr, Result r) { results.push_back(r); });
    }
    context.run();
    // The two waiting calls share the outcome of the one build, failures included. The fake clock
    // stands still, so the failure is still current when they look.
    EXPECT_EQ(builds, 1);
    ASSERT_EQ(results.size(), 3u);
    for (auto& r : results) {
      EXPECT_EQ(r.has_value(), !fail);
      if (!fail) EXPECT_EQ(r->name, "shared");
      else EXPECT_EQ(r.error(), "denied");
    }
  }
}

TEST(ServiceCache, DifferentKeysBuildSideBySide) {
  Cache cache;
  auto& context = test_context();
  context.restart();
  int running = 0, most = 0;
  auto build = [&]() -> asio::awaitable<Result> {
    // Records the highest number of builds open at once. Builds run one after another would leave
    // it at 1; three overlapping pauses bring it to 3.
    most = std::max(most, ++running);
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    --running;
    co_return Service{"x"};
  };
  for (const char* key : {"a", "b", "c"})
    asio::co_spawn(context, cache.get_or_build(key, build, cache.generation()), asio::detached);
  context.run();
  EXPECT_EQ(most, 3);
}

// A build that was started before a clear() (a lookup racing a connection change) answers its own
// caller but leaves nothing behind: neither its service nor its failure outlives the clear.
TEST(ServiceCache, ABuildThatSpansAClearIsNotKept) {
  for (bool fail : {false, true}) {
    Cache cache;
    auto& context = test_context();
    context.restart();
    int builds = 0;
    Cache::Build slow = [&]() -> asio::awaitable<Result> {
      ++builds;
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(asio::use_awaitable);
      if (fail) co_return std::unexpected(std::string("old secret refused"));
      co_return Service{"built from the old choice"};
    };
    std::optional<Result> raced;
    // The generation is read before the build starts, which ties the call to the state before the
    // clear.
    const auto before = cache.generation();
    asio::co_spawn(context, cache.get_or_build("k", slow, before), [&](std::exception_ptr, Result r) { raced = r; });
    // The clear fires after 5 ms, while the build is still waiting on its 20 ms timer, so it falls
    // in the middle of the build.
    asio::steady_timer clear_soon(context, 5ms);
    clear_soon.async_wait([&](auto) { cache.clear(); });
    context.run();
    ASSERT_TRUE(raced);
    EXPECT_EQ(raced->has_value(), !fail) << "the racing caller still gets its own result";
    EXPECT_NE(cache.generation(), before);
    EXPECT_FALSE(cache.failure_record("k")) << "a failure of the old generation is not remembered";

    context.restart();
    Cache::Build fresh = [&]() -> asio::awaitable<Result> {
      ++builds;
      co_return Service{"built from the new choice"};
    };
    std::optional<Result> after;
    // Asks for the same key under the new generation. Had the old service or the old failure been
    // kept, it would answer here and the fresh build would not run.
    asio::co_spawn(context, cache.get_or_build("k", fresh, cache.generation()),
                   [&](std::exception_ptr, Result r) { after = r; });
    context.run();
    ASSERT_TRUE(after && after->has_value());
    EXPECT_EQ((*after)->name, "built from the new choice");
    // One build for the old generation and one for the new.
    EXPECT_EQ(builds, 2);
  }
}
