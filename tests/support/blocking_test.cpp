// Work run on a thread of its own (`run_blocking`): the runtime's stop returns only once the work
// has ended and posted its result, so that none is posted into a runtime gone.
#include "support/blocking.hpp"

#include "support/async.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BlockingWork, TheRuntimesStopWaitsUntilTheWorkHasEnded) {
  std::atomic<bool> ended{false};
  {
    ombrel::support::Runtime runtime(1);
    asio::co_spawn(runtime.executor(), ombrel::support::run_blocking([&ended] {
                     std::this_thread::sleep_for(300ms);
                     ended = true;
                     return 0;
                   }),
                   asio::detached);
    // Taken up by the runtime's thread before the stop.
    ombrel::testing::run_to_end(runtime, []() -> ombrel::support::awaitable<void> { co_return; }());
    runtime.stop();
    EXPECT_TRUE(ended) << "the stop returned while the work was still out";
  }
}
