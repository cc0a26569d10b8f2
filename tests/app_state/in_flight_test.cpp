#include "app_state/app_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
namespace app_state = ombrel::app_state;
namespace lr = ombrel::live_receipts;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A live tail that ends a little after its token is cancelled.
asio::awaitable<void> live_tail_task(ombrel::support::CancellationToken token, std::atomic<bool>* ended) {
  co_await ombrel::support::sleep_for(1h, token);
  co_await ombrel::support::sleep_for(30ms, ombrel::support::CancellationToken());
  *ended = true;
}

class InFlight : public ::testing::Test {
 protected:
  ombrel::support::Runtime runtime{2};
  app_state::AppStatePtr state = std::make_shared<app_state::AppState>("data", nullptr, runtime.executor());

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get();
  }

  // A fetch as the fetch command runs one: registered under its queue URL, ending when its token is
  // cancelled (or never, when it ignores the token), then removing its entry and waking waiters.
  void start_fetch(const std::string& url, bool honours_cancel, Clock::duration ends_after = 20ms) {
    app_state::ActiveFetch fetch;
    auto token = fetch.cancel;
    state->active_fetches.write([&](auto& fetches) { fetches.emplace(url, fetch); });
    auto s = state;
    asio::co_spawn(
        runtime.executor(),
        [s, url, token, honours_cancel, ends_after]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          if (honours_cancel) {
            while (!token.is_cancelled()) {
              timer.expires_after(5ms);
              co_await timer.async_wait(asio::use_awaitable);
            }
          }
          timer.expires_after(ends_after);
          co_await timer.async_wait(asio::use_awaitable);
          s->active_fetches.write([&](auto& fetches) { fetches.erase(url); });
          s->fetch_finished.notify_waiters();
        },
        asio::detached);
  }
};

}  // namespace

TEST_F(InFlight, NothingRunningReturnsAtOnceAndRenewsTheHydrationToken) {
  auto old = state->hydration_cancel.copy();
  auto start = Clock::now();
  run(app_state::stop_in_flight_work(state));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(old.is_cancelled());
  EXPECT_FALSE(state->hydration_cancel.copy().is_cancelled());
}

TEST_F(InFlight, CancelsFetchesAndReturnsWhenTheLastEnds) {
  start_fetch("q1", true, 10ms);
  start_fetch("q2", true, 40ms);
  auto start = Clock::now();
  run(app_state::stop_in_flight_work(state));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(state->active_fetches.read([](const auto& f) { return f.empty(); }));
}

TEST_F(InFlight, AFetchThatIgnoresCancellationEndsTheWaitAtTheDeadline) {
  start_fetch("stubborn", false, 10s);
  auto start = Clock::now();
  run(app_state::stop_in_flight_work(state, 150ms));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(InFlight, StopsLiveTailsAndWaitsForTheirTasks) {
  std::atomic<bool> ended{false};
  app_state::LiveTailSession with_task;
  auto token = with_task.cancel;
  with_task.task = ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(token, &ended));
  app_state::LiveTailSession without_task;  // entered, its task not started yet
  auto token2 = without_task.cancel;
  state->live_tail_sessions.write([&](auto& sessions) {
    sessions.emplace("queue-a", with_task);
    sessions.emplace("queue-b", without_task);
  });
  run(app_state::stop_in_flight_work(state));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(token2.is_cancelled());
  EXPECT_TRUE(state->live_tail_sessions.read([](const auto& s) { return s.empty(); }));
  // Stopping a queue without a live tail does nothing.
  run(app_state::stop_live_tail(state, "no-such-queue"));
}

TEST_F(InFlight, HeldStatusIsSentOnlyWhenACountChanges) {
  auto receiver = state->held_status.subscribe();
  auto now = lr::now();
  EXPECT_EQ(state->held_status.current(), (app_state::HeldMessageStatus{0, 0}));
  state->live_receipts.write([&](lr::LiveReceiptRegistry& r) {
    app_state::publish_held_status(*state, r);  // empty registry: nothing sent
  });
  EXPECT_EQ(state->held_status.current(), (app_state::HeldMessageStatus{0, 0}));
  state->live_receipts.write([&](lr::LiveReceiptRegistry& r) {
    lr::record_receipt(r, lr::receipt_key("q1", "a"), "us-east-1", "h", now, 30, now);
    lr::record_receipt(r, lr::receipt_key("q2", "b"), "us-east-1", "h", now, 30, now);
    lr::record_receipt(r, lr::receipt_key("q2", "c"), "us-east-1", "h", now - 40s, 30, now - 40s);  // expired
    app_state::publish_held_status(*state, r);
  });
  EXPECT_EQ(run(receiver.changed()), std::optional(app_state::HeldMessageStatus{2, 2}));
  EXPECT_EQ(app_state::held_message_status(*state, std::string("q2"), now), (app_state::HeldMessageStatus{1, 1}));
  EXPECT_EQ(app_state::held_message_status(*state, std::nullopt, now + 30s), (app_state::HeldMessageStatus{0, 0}));
}
