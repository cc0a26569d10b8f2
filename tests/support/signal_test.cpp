#include "support/signal.hpp"

#include "support/async.hpp"
#include "testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ombrel::support::Notification;
using ombrel::support::Watch;
using ombrel::support::Wakeup;
using Clock = std::chrono::steady_clock;

using ombrel::testing::run_to_end;

TEST(Signal, AWakeupFiredBeforeTheWaitIsNotLost) {
  ombrel::support::Runtime runtime(2);
  Notification notification;
  auto waiter = notification.register_waiter(runtime.executor());
  notification.notify_waiters();
  auto start = Clock::now();
  EXPECT_TRUE(run_to_end(runtime, waiter->wait_until(Clock::now() + 10s)));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Signal, ADeadlineEndsTheWait) {
  ombrel::support::Runtime runtime(2);
  Notification notification;
  auto waiter = notification.register_waiter(runtime.executor());
  EXPECT_FALSE(run_to_end(runtime, waiter->wait_until(Clock::now() + 30ms)));
}

TEST(Signal, NotificationWakesOnlyWaitersRegisteredBeforeIt) {
  ombrel::support::Runtime runtime(2);
  Notification notification;
  auto early = notification.register_waiter(runtime.executor());
  auto future = asio::co_spawn(runtime.executor(), early->wait_until(Clock::now() + 10s), asio::use_future);
  std::this_thread::sleep_for(20ms);
  notification.notify_waiters();
  EXPECT_TRUE(future.get());
  auto late = notification.register_waiter(runtime.executor());
  EXPECT_FALSE(late->fired());
}

TEST(Signal, WatchSendsOnlyChangesAndReceiversSeeTheNewest) {
  ombrel::support::Runtime runtime(2);
  Watch<int> watch(0);
  auto receiver = watch.subscribe();
  EXPECT_FALSE(watch.send_if_changed(0)) << "an equal value is not sent";
  EXPECT_TRUE(watch.send_if_changed(1));
  EXPECT_TRUE(watch.send_if_changed(2));
  EXPECT_TRUE(watch.send_if_changed(3));
  EXPECT_EQ(run_to_end(runtime, receiver.changed()), std::optional<int>(3));
  // Nothing newer: the receiver waits until the next change.
  auto next = asio::co_spawn(runtime.executor(), receiver.changed(), asio::use_future);
  EXPECT_EQ(next.wait_for(30ms), std::future_status::timeout);
  watch.send_if_changed(4);
  EXPECT_EQ(next.get(), std::optional<int>(4));
  auto after_close = asio::co_spawn(runtime.executor(), receiver.changed(), asio::use_future);
  watch.close();
  EXPECT_EQ(after_close.get(), std::nullopt);
}

// A cancel from another thread that lands while the sleep is still starting must end it: with a
// timer cancel posted to a multi-threaded runtime, the cancel could run before the wait began and the
// sleep then ran its full hour.
TEST(Signal, ASleepCancelledWhileItStartsStillEnds) {
  ombrel::support::Runtime runtime(2);
  for (int round = 0; round < 300; ++round) {
    ombrel::support::CancellationToken token;
    auto slept = asio::co_spawn(runtime.executor(), ombrel::support::sleep_for(1h, token), asio::use_future);
    if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    token.cancel();
    ASSERT_EQ(slept.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_FALSE(slept.get());
  }
}
