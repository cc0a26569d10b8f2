/*
 * Exercises the bookkeeping of work under way in an AppState: fetches, live tails, held receipts
 * and publish runs, and the functions that stop them or wait for them. The InFlight fixture runs
 * that work on a two-thread runtime, while the test's own thread blocks in run() or waits for an
 * event in EventLog. Fetches and tails are imitated by coroutines that end a set time after
 * cancellation, so a stop that returned too early would be noticed. Waits that must end have
 * generous upper bounds.
 */
#include "app_state/app_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace app_state = ombrel::app_state;
namespace lr = ombrel::live_receipts;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A live tail that ends a little after its token is cancelled.
asio::awaitable<void> live_tail_task(ombrel::support::CancellationToken token, std::atomic<bool>* ended) {
  // The hour stands for a tail that runs until stopped; cancelling the token cuts this sleep
  // short.
  co_await ombrel::support::sleep_for(1h, token);
  // A fresh token that nobody cancels makes the task outlive its cancellation by 30 ms. A caller
  // that cancels without waiting for the task would therefore still find ended false.
  co_await ombrel::support::sleep_for(30ms, ombrel::support::CancellationToken());
  *ended = true;
}

// The events a test's state emits, with a wait for one that matches.
class EventLog : public ombrel::support::EventSink {
 public:
  using Event = std::pair<std::string, nlohmann::json>;

  // Runs on whichever thread emits, while the test's thread reads, hence the lock. The payload is
  // parsed on arrival, so text that is not JSON throws out of emit.
  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
    changed_.notify_all();
    return true;
  }

  // Returns copies in order of arrival, so the caller can sort or compare them after the lock is
  // released.
  std::vector<nlohmann::json> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  // How many events came so far.
  std::size_t mark() const {
    // The count is also the index of the next event, so passing it as from to wait_for leaves out
    // what has already come.
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Waits until an event of that name, from the `from`th on, carries `payload`; false when `limit`
  // passed first.
  bool wait_for(std::string_view name, const nlohmann::json& payload, Clock::duration limit, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep too, so an event that arrived before the
    // call counts. After a wake-up it scans again from the same starting index.
    return changed_.wait_for(lock, limit, [&] {
      // The min keeps the start inside the vector when from lies beyond the events received so
      // far.
      return std::any_of(events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end(),
                         [&](const Event& e) { return e.first == name && e.second == payload; });
    });
  }

 private:
  // Mutable so that the const readers named and mark can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class InFlight : public ::testing::Test {
 protected:
  // Declared before state, which takes its executor: the runtime is built first and destroyed
  // after the fixture's reference to the state is gone.
  ombrel::support::Runtime runtime{2};
  app_state::AppStatePtr state = std::make_shared<app_state::AppState>("data", nullptr, runtime.executor());
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test's thread until the coroutine has ended on the runtime, so the lines after a
    // run() see its effects.
    return ombrel::testing::run_to_end(runtime, std::move(op));
  }

  // A fetch as the fetch command runs one: registered under its queue URL, ending when its token is
  // cancelled (or never, when it ignores the token), then removing its entry and waking waiters.
  void start_fetch(const std::string& url, bool honours_cancel, Clock::duration ends_after = 20ms) {
    app_state::ActiveFetch fetch;
    // This copy shares its cancellation with the token in the registered entry, which is how a
    // stop that cancels the entry reaches the coroutine below.
    auto token = fetch.cancel;
    // emplace leaves an existing entry for the URL as it is, so a second fetch of the same URL
    // would run with a token that is not in the registry.
    state->active_fetches.write([&](auto& fetches) { fetches.emplace(url, fetch); });
    // The coroutine holds the state through its own pointer and captures no this, because a fetch
    // may still be sleeping when the case that started it ends.
    auto s = state;
    asio::co_spawn(
        runtime.executor(),
        [s, url, token, honours_cancel, ends_after]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          if (honours_cancel) {
            // Polls every 5 ms instead of waiting on the token. The time in ends_after starts once
            // cancellation is noticed, or at once for a fetch that ignores it.
            while (!token.is_cancelled()) {
              timer.expires_after(5ms);
              co_await timer.async_wait(asio::use_awaitable);
            }
          }
          timer.expires_after(ends_after);
          co_await timer.async_wait(asio::use_awaitable);
          // The entry goes before the waiters are woken: one woken earlier could look, still find
          // the fetch registered and go back to waiting with no further wake-up to come.
          s->active_fetches.write([&](auto& fetches) { fetches.erase(url); });
          s->fetch_finished.notify_waiters();
        },
        asio::detached);
  }
};

}  // namespace

TEST_F(InFlight, NothingRunningReturnsAtOnceAndRenewsTheHydrationToken) {
  // Taken before the stop, which puts a new token in the state. The copy shows that the old token
  // was cancelled, and the state's token afterwards that later hydration does not start out
  // cancelled.
  auto old = state->hydration_cancel.copy();
  auto start = Clock::now();
  run(app_state::stop_in_flight_work(state, events));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(old.is_cancelled());
  EXPECT_FALSE(state->hydration_cancel.copy().is_cancelled());
}

TEST_F(InFlight, CancelsFetchesAndReturnsWhenTheLastEnds) {
  // The two fetches end about 30 ms apart after cancellation, so a wait that returned at the first
  // one's end would find q2 still registered.
  start_fetch("q1", true, 10ms);
  start_fetch("q2", true, 40ms);
  auto start = Clock::now();
  run(app_state::stop_in_flight_work(state, events));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(state->active_fetches.read([](const auto& f) { return f.empty(); }));
}

TEST_F(InFlight, AFetchThatIgnoresCancellationEndsTheWaitAtTheDeadline) {
  start_fetch("stubborn", false, 10s);
  auto start = Clock::now();
  // The fetch stays registered for 10 s, so this wait can end only by its 150 ms bound. The lower
  // limit shows that it did wait, and the upper one that it did not stay for the fetch.
  run(app_state::stop_in_flight_work(state, events, 150ms));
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
  app_state::LiveTailSession stopped_on_its_own;  // announced when it stopped
  // A cancelled token in a registered session marks a tail that has already stopped, so the stop
  // below removes queue-c without a second announcement.
  stopped_on_its_own.cancel.cancel();
  state->live_tail_sessions.write([&](auto& sessions) {
    sessions.emplace("queue-a", with_task);
    sessions.emplace("queue-b", without_task);
    sessions.emplace("queue-c", stopped_on_its_own);
  });
  run(app_state::stop_in_flight_work(state, events));
  // Set 30 ms after the cancellation, so it is true here only because the stop waited for the
  // attached task.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(token2.is_cancelled());
  EXPECT_TRUE(state->live_tail_sessions.read([](const auto& s) { return s.empty(); }));
  // Each running tail is announced once, with the empty reason of a stop on request.
  auto stopped = events->named("live-tail-stopped");
  // The order in which the sessions are stopped is no part of what is checked, so the events are
  // sorted by queue before the comparison.
  std::ranges::sort(stopped, {}, [](const nlohmann::json& e) { return e["queue_id"].get<std::string>(); });
  EXPECT_EQ(stopped, (std::vector<nlohmann::json>{{{"queue_id", "queue-a"}, {"reason", ""}},
                                                  {{"queue_id", "queue-b"}, {"reason", ""}}}));
  // Stopping a queue without a live tail does nothing.
  run(app_state::stop_live_tail(state, events, "no-such-queue"));
  EXPECT_EQ(events->named("live-tail-stopped").size(), 2u);
}

TEST_F(InFlight, HeldStatusIsSentOnlyWhenACountChanges) {
  // Subscribed before anything is published, so that an update sent for the unchanged zero counts
  // would show up as the first change instead of {2, 2}.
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
  // Three receipts were recorded, but c was received 40 s ago with 30 s of visibility and ended 10
  // s ago. What is left is a in q1 and b in q2: two messages in two queues.
  EXPECT_EQ(run(receiver.changed()), std::optional(app_state::HeldMessageStatus{2, 2}));
  EXPECT_EQ(app_state::held_message_status(*state, std::string("q2"), now), (app_state::HeldMessageStatus{1, 1}));
  // At now + 30s the deadlines of a and b are exactly reached, so a receipt no longer counts at
  // the instant of its deadline.
  EXPECT_EQ(app_state::held_message_status(*state, std::nullopt, now + 30s), (app_state::HeldMessageStatus{0, 0}));
}

// ---- held receipts running out ------------------------------------------------------------------

namespace {

// The payload of a held-messages-changed event. wait_for compares whole JSON values, so a further
// field in the event would keep it from matching.
nlohmann::json held(int messages, int queues) { return {{"message_count", messages}, {"queue_count", queues}}; }

// Records a receipt received so that its visibility of `timeout` whole seconds ends `ends_in` from
// `now`, as a fetch records one.
void hold(lr::LiveReceiptRegistry& registry, const std::string& queue_url, const std::string& message_id,
          lr::Time now, Clock::duration ends_in, std::chrono::seconds timeout = 30s) {
  // Visibility is given in whole seconds, so a shorter remainder comes from moving the receive
  // back: with ends_in 300 ms and a timeout of 30 s, the message was received 29.7 s before now.
  const auto received_at = now + std::chrono::duration_cast<lr::Time::duration>(ends_in - timeout);
  lr::record_receipt(registry, lr::receipt_key(queue_url, message_id), "us-east-1", "h-" + message_id, received_at,
                     static_cast<std::int32_t>(timeout.count()), now);
}

// Far beyond any wait of these tests: a receipt expiring then must never be what a test sees.
constexpr auto kFar = 600s;
// An upper bound for events that are expected: a wait returns as soon as its event is there, so a
// long bound costs time only when a case fails.
constexpr auto kEventWait = 10s;

}  // namespace

TEST_F(InFlight, EachReceiptThatRunsOutLowersTheHeldCountsWithoutAnyCommand) {
  // Started before the first publish, so the counts of the three receipts reach the log as an
  // event of their own.
  app_state::start_held_status_forwarder(state, events);
  const auto now = lr::now();
  state->live_receipts.write([&](lr::LiveReceiptRegistry& r) {
    // Receipt a is the only one of q1, so its end lowers both counts, from (3, 2) to (2, 1).
    // Receipt b shares q2 with c, so its end lowers only the messages, to (1, 1).
    hold(r, "q1", "a", now, 300ms);
    hold(r, "q2", "b", now, 1500ms);
    hold(r, "q2", "c", now, kFar);
    app_state::publish_held_status(*state, r);
  });
  ASSERT_TRUE(events->wait_for("held-messages-changed", held(3, 2), kEventWait));
  EXPECT_TRUE(events->wait_for("held-messages-changed", held(2, 1), kEventWait)) << "the first receipt ran out";
  EXPECT_TRUE(events->wait_for("held-messages-changed", held(1, 1), kEventWait)) << "then the next one";
  // Expiry must remove the entries as well as lower the published counts; c is the one that stays.
  state->live_receipts.read([](const lr::LiveReceiptRegistry& r) {
    EXPECT_EQ(r.receipts.size(), 1u) << "the receipts that ran out are gone";
  });
}

TEST_F(InFlight, ADeadlineThatComesNearerIsWaitedForInsteadOfTheEarlierOne) {
  // In the table below, bring_nearer changes a state that already waits for a deadline 600 s away,
  // and after_expiry is the payload due once the nearer deadline has passed.
  struct Case {
    const char* what;
    std::function<void(app_state::AppState&, lr::Time now)> bring_nearer;
    nlohmann::json after_expiry;
  };
  // The new receipt of q2 raises the counts to (2, 2) and falls back to (1, 1) when it ends, as
  // far is still held. The other two rows shorten far itself, the one receipt there is, so nothing
  // remains.
  const Case cases[] = {
      {"a new receipt of another queue",
       [](app_state::AppState& s, lr::Time now) {
         s.live_receipts.write([&](lr::LiveReceiptRegistry& r) {
           hold(r, "q2", "near", now, 300ms);
           app_state::publish_held_status(s, r);
         });
       },
       held(1, 1)},
      {"a newer receive of the same message, counts unchanged",
       [](app_state::AppState& s, lr::Time now) {
         s.live_receipts.write([&](lr::LiveReceiptRegistry& r) {
           // With a timeout of 1 s this receive lies 700 ms before now, and the first one 60 s
           // before, so it is the newer and its deadline takes over. The counts stay at (1, 1), so
           // the wait must be set anew even though no count changes.
           hold(r, "q1", "far", now, 300ms, 1s);
           app_state::publish_held_status(s, r);
         });
       },
       held(0, 0)},
      {"the receipt's visibility set to one second",
       [](app_state::AppState& s, lr::Time) { ASSERT_TRUE(app_state::extend_live_receipt(s, "q1", "far", "h-far", 1)); },
       held(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A state and a log of its own for each row, so that no deadline or event of an earlier row
    // can satisfy this one.
    auto fresh = std::make_shared<app_state::AppState>("data", nullptr, runtime.executor());
    auto log = std::make_shared<EventLog>();
    app_state::start_held_status_forwarder(fresh, log);
    fresh->live_receipts.write([&](lr::LiveReceiptRegistry& r) {
      // Received well before now, so that a newer receive of it can end sooner.
      hold(r, "q1", "far", lr::now(), kFar, kFar + 60s);
      app_state::publish_held_status(*fresh, r);
    });
    ASSERT_TRUE(log->wait_for("held-messages-changed", held(1, 1), kEventWait));
    // The first row expects (1, 1) again after the expiry, the very payload just seen. Without
    // this mark the wait below would be met by the old event.
    const auto from = log->mark();
    c.bring_nearer(*fresh, lr::now());
    EXPECT_TRUE(log->wait_for("held-messages-changed", c.after_expiry, kEventWait, from));
  }
}

// ---- live tail registry -------------------------------------------------------------------------

namespace {

// The token registered for the queue, if any.
std::optional<ombrel::support::CancellationToken> registered_token(const app_state::AppState& state,
                                                                   const std::string& queue_id) {
  // The token is copied out under the registry's lock, so the caller compares it without holding
  // the lock.
  return state.live_tail_sessions.read([&](const auto& sessions) -> std::optional<ombrel::support::CancellationToken> {
    auto it = sessions.find(queue_id);
    if (it == sessions.end()) return std::nullopt;
    return it->second.cancel;
  });
}

bool has_task(const app_state::AppState& state, const std::string& queue_id) {
  // False both for a queue without an entry and for an entry whose task is not attached yet, so a
  // case that must tell them apart also looks at registered_token.
  return state.live_tail_sessions.read([&](const auto& sessions) {
    auto it = sessions.find(queue_id);
    return it != sessions.end() && it->second.task.has_value();
  });
}

}  // namespace

TEST_F(InFlight, ARunningTailIsNotStartedTwice) {
  // A start yields the token it registered, or nothing when the queue already has a running tail.
  // The refused second start must leave the first token registered and uncancelled.
  auto first = run(app_state::begin_live_tail(state, "q1"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(app_state::live_tail_running(*state, "q1"));
  EXPECT_FALSE(run(app_state::begin_live_tail(state, "q1")));
  ASSERT_TRUE(registered_token(*state, "q1"));
  EXPECT_TRUE(registered_token(*state, "q1")->same_token(*first));
  EXPECT_FALSE(first->is_cancelled());
  // Another queue has a tail of its own.
  auto other = run(app_state::begin_live_tail(state, "q2"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->same_token(*first));
  EXPECT_FALSE(app_state::live_tail_running(*state, "q3"));
}

TEST_F(InFlight, ATailThatStoppedOnItsOwnIsReplacedOnceItsTaskHasEnded) {
  auto first = run(app_state::begin_live_tail(state, "q1"));
  ASSERT_TRUE(first);
  std::atomic<bool> ended{false};
  // Starting takes two steps: begin_live_tail registers the entry and its token, then the task is
  // attached under that same token, which shows that the entry is still its own.
  app_state::attach_live_tail_task(*state, "q1", *first,
                                   ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(*first, &ended)));
  EXPECT_TRUE(has_task(*state, "q1"));

  // Marking cancels the token, which also lets live_tail_task leave its long sleep; the task then
  // needs another 30 ms to end.
  EXPECT_TRUE(app_state::mark_live_tail_stopped(*state, *events, "q1", *first, "the receive failed"));
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_FALSE(app_state::live_tail_running(*state, "q1"));
  // The stopped entry stays until a new start replaces it.
  ASSERT_TRUE(registered_token(*state, "q1"));
  EXPECT_TRUE(registered_token(*state, "q1")->same_token(*first));

  // The old entry still holds its task, so this start has to wait for that task before it
  // registers a new token. Otherwise two tails of one queue could overlap.
  auto second = run(app_state::begin_live_tail(state, "q1"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(ended) << "the new start waits for the stopped tail's task";
  EXPECT_FALSE(second->same_token(*first));
  EXPECT_FALSE(second->is_cancelled());
  EXPECT_TRUE(app_state::live_tail_running(*state, "q1"));
  EXPECT_TRUE(registered_token(*state, "q1")->same_token(*second));
  // The new entry must not inherit the ended task: it has none until one is attached under the
  // second token.
  EXPECT_FALSE(has_task(*state, "q1"));

  // A stopped tail whose task was never attached is replaced at once.
  EXPECT_TRUE(app_state::mark_live_tail_stopped(*state, *events, "q1", *second, "the queue is gone"));
  auto third = run(app_state::begin_live_tail(state, "q1"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(registered_token(*state, "q1")->same_token(*third));

  // Each stop on its own was announced with its reason; a stop on request of a tail that had
  // already stopped on its own announces nothing more.
  EXPECT_TRUE(app_state::mark_live_tail_stopped(*state, *events, "q1", *third, "a message keeps coming back"));
  run(app_state::stop_live_tail(state, events, "q1"));
  // Three marks give three events, in the order they were made. A fourth entry, with an empty
  // reason, would mean that the stop on request had announced the third tail again.
  EXPECT_EQ(events->named("live-tail-stopped"),
            (std::vector<nlohmann::json>{{{"queue_id", "q1"}, {"reason", "the receive failed"}},
                                         {{"queue_id", "q1"}, {"reason", "the queue is gone"}},
                                         {{"queue_id", "q1"}, {"reason", "a message keeps coming back"}}}));
}

TEST_F(InFlight, MarkingStoppedNeedsTheEntrysOwnToken) {
  auto token = run(app_state::begin_live_tail(state, "q1"));
  ASSERT_TRUE(token);
  // A token that belongs to no entry. The call must return false and cancel neither this token nor
  // the registered one, or a leftover task could end a tail that is not its own.
  ombrel::support::CancellationToken stranger;
  EXPECT_FALSE(app_state::mark_live_tail_stopped(*state, *events, "q1", stranger, "the receive failed"));
  EXPECT_FALSE(stranger.is_cancelled());
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(app_state::live_tail_running(*state, "q1"));
  // The reverse mismatch: a valid token under a queue that has no entry.
  EXPECT_FALSE(app_state::mark_live_tail_stopped(*state, *events, "no-such-queue", *token, "the receive failed"));
  EXPECT_FALSE(token->is_cancelled());

  // A token of an earlier session of the same queue is a stranger too.
  run(app_state::stop_live_tail(state, events, "q1"));
  auto renewed = run(app_state::begin_live_tail(state, "q1"));
  ASSERT_TRUE(renewed);
  // The queue matches, but its entry now carries the renewed token. A late report from the old
  // session must not stop the new one.
  EXPECT_FALSE(app_state::mark_live_tail_stopped(*state, *events, "q1", *token, "the receive failed"));
  EXPECT_FALSE(renewed->is_cancelled());
  EXPECT_TRUE(app_state::live_tail_running(*state, "q1"));
  // Only the stop on request was announced: a stranger's mark tells the page nothing.
  EXPECT_EQ(events->named("live-tail-stopped"), (std::vector<nlohmann::json>{{{"queue_id", "q1"}, {"reason", ""}}}));
}

TEST_F(InFlight, SimultaneousStartsRegisterOneTail) {
  constexpr int kStarters = 8;
  // As many runtime threads as starters, so the eight coroutines can really run side by side
  // instead of queuing for the fixture's two threads.
  ombrel::support::Runtime many(kStarters);
  auto shared = std::make_shared<app_state::AppState>("data", nullptr, many.executor());
  for (int round = 0; round < 40; ++round) {
    const std::string queue_id = "q" + std::to_string(round);
    // Even rounds race for a queue that has no entry at all, since each round uses a queue id of
    // its own.
    if (round % 2 == 1) {
      // Odd rounds race through the replacement of a tail that stopped on its own.
      app_state::LiveTailSession stopped;
      stopped.cancel.cancel();
      shared->live_tail_sessions.write([&](auto& sessions) { sessions.emplace(queue_id, stopped); });
    }
    // Holds the threads until the eighth arrives, so that the starts fall close together.
    std::latch go(kStarters);
    std::vector<std::optional<ombrel::support::CancellationToken>> tokens(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        go.arrive_and_wait();
        // Each thread writes its own element of a vector that is not resized, and the joins come
        // before the reading, so no lock is needed.
        tokens[i] = ombrel::testing::run_to_end(many, app_state::begin_live_tail(shared, queue_id));
      });
    }
    for (auto& starter : starters) starter.join();
    int started = 0;
    for (const auto& token : tokens) {
      if (!token) continue;
      ++started;
      // A starter that got a token must find that very token registered. Two winners would show up
      // here as well as in the count, since one entry cannot carry both tokens.
      ASSERT_TRUE(registered_token(*shared, queue_id));
      EXPECT_TRUE(registered_token(*shared, queue_id)->same_token(*token)) << "round " << round;
    }
    EXPECT_EQ(started, 1) << "round " << round;
  }
}

TEST_F(InFlight, ATaskAttachedToAnEntryThatIsNotItsOwnIsCancelled) {
  // The tail's own entry takes the task and leaves the token alone.
  auto own = run(app_state::begin_live_tail(state, "own"));
  ASSERT_TRUE(own);
  std::atomic<bool> own_ended{false};
  // The baseline for the mismatches below: queue and token both match, so the entry takes the task
  // and a later stop can wait for it.
  app_state::attach_live_tail_task(*state, "own", *own,
                                   ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(*own, &own_ended)));
  EXPECT_TRUE(has_task(*state, "own"));
  EXPECT_FALSE(own->is_cancelled());
  run(app_state::stop_live_tail(state, events, "own"));
  EXPECT_TRUE(own_ended) << "stopping waits for the attached task";

  // No entry ever registered.
  ombrel::support::CancellationToken unregistered;
  std::atomic<bool> unregistered_ended{false};
  app_state::attach_live_tail_task(
      *state, "none", unregistered,
      ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(unregistered, &unregistered_ended)));
  // With no entry to hold the task, nobody could stop it later, so attaching cancels its token and
  // the task ends by itself.
  EXPECT_TRUE(unregistered.is_cancelled());
  EXPECT_FALSE(registered_token(*state, "none")) << "attaching never creates an entry";

  // Stopped (entry removed) before the task was attached.
  auto removed = run(app_state::begin_live_tail(state, "removed"));
  ASSERT_TRUE(removed);
  run(app_state::stop_live_tail(state, events, "removed"));
  EXPECT_FALSE(registered_token(*state, "removed"));
  // The token was already cancelled by the stop, so what matters here is that no entry reappears.
  // The lambda captures nothing, so its coroutine does not depend on the closure, which is gone
  // after this statement.
  app_state::attach_live_tail_task(*state, "removed", *removed, ombrel::support::TaskHandle::spawn(runtime.executor(), []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_TRUE(removed->is_cancelled());
  EXPECT_FALSE(registered_token(*state, "removed"));

  // Stopped and started anew before the old task was attached.
  auto old = run(app_state::begin_live_tail(state, "renewed"));
  ASSERT_TRUE(old);
  run(app_state::stop_live_tail(state, events, "renewed"));
  auto renewed = run(app_state::begin_live_tail(state, "renewed"));
  ASSERT_TRUE(renewed);
  std::atomic<bool> old_ended{false};
  // The queue has an entry, but with the renewed token. Storing the old task there would make a
  // later stop wait for the wrong task, so the entry must stay without one.
  app_state::attach_live_tail_task(*state, "renewed", *old,
                                   ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(*old, &old_ended)));
  EXPECT_TRUE(old->is_cancelled());
  EXPECT_FALSE(renewed->is_cancelled());
  EXPECT_FALSE(has_task(*state, "renewed"));
  EXPECT_TRUE(registered_token(*state, "renewed")->same_token(*renewed));
  EXPECT_TRUE(app_state::live_tail_running(*state, "renewed"));
  for (auto* ended : {&unregistered_ended, &old_ended}) {
    // No entry holds these tasks, so no stop can wait for them and the test polls. They write to
    // atomics on this function's stack, so they also have to end before it returns.
    const auto deadline = Clock::now() + 10s;
    while (!*ended && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*ended) << "a task attached nowhere ends through its cancelled token";
  }
}

// ---- live receipts ------------------------------------------------------------------------------

TEST_F(InFlight, AnActionNeedsTheSameHandleAndMoreThanFiveSecondsOfVisibility) {
  const std::string url = "https://sqs.local/q1";
  struct Case {
    const char* what;
    bool present;
    std::chrono::seconds deadline_in;  // from the moment it is recorded
    std::string expected_handle;
    bool actionable;
    bool kept;
  };
  // Two rules cross here. Five seconds or less left refuses the action and drops the receipt
  // whichever handle is given; a different handle with enough time left refuses but keeps it. A
  // little time passes before the check, so the six-second row has about a second to spare.
  const Case cases[] = {
      {"six seconds left, same handle", true, 6s, "h1", true, true},
      {"exactly five seconds left", true, 5s, "h1", false, false},
      {"one second left", true, 1s, "h1", false, false},
      {"visibility already over", true, -10s, "h1", false, false},
      {"another handle, long visibility", true, 600s, "h2", false, true},
      {"another handle, visibility nearly over", true, 3s, "h2", false, false},
      {"no receipt", false, 600s, "h1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_shared<app_state::AppState>("data", nullptr, runtime.executor());
    const auto now = lr::now();
    fresh->live_receipts.write([&](lr::LiveReceiptRegistry& r) {
      // A receipt of another queue that no check here touches.
      lr::record_receipt(r, lr::receipt_key("https://sqs.local/q2", "m1"), "eu-west-1", "other", now, 600, now);
      app_state::publish_held_status(*fresh, r);
      if (!c.present) return;
      // Received 30 seconds before the deadline with a visibility timeout of 30 seconds.
      const auto received_at = now + c.deadline_in - 30s;
      // received_at is passed as the current time too, a moment at which the deadline still lies
      // 30 s ahead, so the row with a past deadline is recorded like the others.
      lr::record_receipt(r, lr::receipt_key(url, "m1"), "us-east-1", "h1", received_at, 30, received_at);
      // A deadline in the past would be pruned by publishing; the count is published only for live ones.
      if (c.deadline_in > 0s) app_state::publish_held_status(*fresh, r);
    });
    const auto held_before = fresh->held_status.current();
    // Two messages in two queues when the checked receipt is live. Otherwise just the one of q2:
    // the receipt already over was recorded, but its count was not published.
    EXPECT_EQ(held_before, (app_state::HeldMessageStatus{c.present && c.deadline_in > 0s ? 2u : 1u,
                                                         c.present && c.deadline_in > 0s ? 2u : 1u}));

    auto result = app_state::actionable_live_receipt(*fresh, url, "m1", c.expected_handle);
    if (c.actionable) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->receipt_handle, "h1");
      EXPECT_EQ(result->region, "us-east-1");
      // An exact comparison is possible because the deadline is computed from received_at: now +
      // deadline_in - 30 s + 30 s, with no clock read in between.
      EXPECT_EQ(result->visibility_deadline, std::optional(now + c.deadline_in));
    } else {
      ASSERT_FALSE(result);
      // The refused rows share one error, whether the receipt is absent, nearly over or held under
      // another handle.
      EXPECT_EQ(result.error(), ombrel::records::AppError::live_receipt_handle_required(url, "m1"));
    }
    const auto stored = app_state::live_receipt(*fresh, url, "m1");
    EXPECT_EQ(stored.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(stored->receipt_handle, "h1");
    }
    // When the check drops a receipt it must also publish the lower counts; for the six-second and
    // the long rows they stay at two.
    EXPECT_EQ(fresh->held_status.current(), (app_state::HeldMessageStatus{c.kept ? 2u : 1u, c.kept ? 2u : 1u}));
    // The other queue's receipt is never touched.
    auto other = app_state::live_receipt(*fresh, "https://sqs.local/q2", "m1");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->receipt_handle, "other");
    EXPECT_FALSE(app_state::live_receipt(*fresh, url, "m2"));
  }
}

TEST_F(InFlight, ForgettingLiveReceiptsEmptiesTheRegistryAndPublishesZero) {
  const auto now = lr::now();
  state->live_receipts.write([&](lr::LiveReceiptRegistry& r) {
    lr::record_receipt(r, lr::receipt_key("q1", "a"), "us-east-1", "h", now, 60, now);
    lr::record_receipt(r, lr::receipt_key("q1", "b"), "us-east-1", "h", now, 60, now);
    lr::record_receipt(r, lr::receipt_key("q2", "c"), "us-east-1", "h", now, 60, now);
    app_state::publish_held_status(*state, r);
  });
  EXPECT_EQ(state->held_status.current(), (app_state::HeldMessageStatus{3, 2}));
  app_state::forget_live_receipts(*state);
  EXPECT_EQ(state->held_status.current(), (app_state::HeldMessageStatus{0, 0}));
  state->live_receipts.read([](const lr::LiveReceiptRegistry& r) {
    EXPECT_TRUE(r.receipts.empty());
    // The registry keeps held_counts beside the receipts, so emptying one without the other would
    // leave it contradicting itself.
    EXPECT_TRUE(r.held_counts.empty());
  });
  EXPECT_FALSE(app_state::live_receipt(*state, "q1", "a"));
}

// ---- waiting for one queue's fetch --------------------------------------------------------------

namespace {

using ombrel::testing::LogCapture;

// Searched for in the captured log, so it has to match the wording of the warning.
constexpr std::string_view kTimedOut = "Timed out waiting for in-flight fetches to finish";

}  // namespace

TEST_F(InFlight, WaitingForOneQueuesFetch) {
  struct Case {
    const char* what;
    std::optional<std::string> fetching;  // the URL a fetch runs for
    Clock::duration fetch_lasts;
    Clock::duration bound;
    bool times_out;
  };
  // The fetches are started with honours_cancel false, so fetch_lasts runs from the start of the
  // row. In the last row the fetch outlasts the 300 ms bound, and the warning is due.
  const Case cases[] = {
      {"no fetch", std::nullopt, 0ms, 30s, false},
      {"a fetch of that queue ending soon", "https://sqs.local/mine", 200ms, 30s, false},
      {"a fetch of another queue", "https://sqs.local/other", 1h, 30s, false},
      {"a fetch of that queue that never ends", "https://sqs.local/mine", 1h, 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The one-hour fetch of the third row is still registered when the fourth begins. Its
    // coroutine goes on sleeping, but it erases its entry long after this case is over.
    state->active_fetches.write([](auto& fetches) { fetches.clear(); });
    if (c.fetching) start_fetch(*c.fetching, false, c.fetch_lasts);
    LogCapture log;
    const auto start = Clock::now();
    run(app_state::wait_for_fetch_to_finish(state, "https://sqs.local/mine", c.bound));
    const auto waited = Clock::now() - start;
    EXPECT_LT(waited, 10s);
    const bool mine_registered =
        state->active_fetches.read([](const auto& fetches) { return fetches.contains("https://sqs.local/mine"); });
    // The wait neither cancels nor removes a fetch: after a timeout the entry is still there, and
    // after a normal return it is gone or was never present.
    EXPECT_EQ(mine_registered, c.times_out);
    if (c.times_out) {
      EXPECT_GE(waited, c.bound);
    }
    EXPECT_EQ(log.text().find(kTimedOut) != std::string::npos, c.times_out) << log.text();
  }
}

// ---- publish runs -------------------------------------------------------------------------------

TEST_F(InFlight, WaitingForPublishRuns) {
  auto wait = [&](std::optional<std::string> queue_id) {
    // Starts the wait on the runtime and hands back a future, so the test can see a wait still
    // pending while it finishes runs from its own thread.
    return asio::co_spawn(runtime.executor(), app_state::wait_for_publishes(state, std::move(queue_id)),
                          asio::use_future);
  };
  // None running: every wait returns at once.
  EXPECT_EQ(wait("q1").wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait(std::nullopt).wait_for(10s), std::future_status::ready);
  // Finishing a queue without a run changes nothing.
  app_state::finish_publish(*state, "q9");
  EXPECT_EQ(wait(std::nullopt).wait_for(10s), std::future_status::ready);

  // Two runs of q1 at once and one of q2.
  app_state::register_publish(*state, "q1");
  // Runs are counted per queue: the second registration of q1 needs a finish of its own, which a
  // plain set of queue ids would lose.
  app_state::register_publish(*state, "q1");
  app_state::register_publish(*state, "q2");
  // Both waits start while runs are registered, so they have to be woken by a later finish_publish
  // and not merely find nothing to wait for.
  auto for_q1 = wait("q1");
  auto for_all = wait(std::nullopt);
  EXPECT_EQ(wait("q3").wait_for(10s), std::future_status::ready) << "runs of other queues do not count";
  // Pending is the expected answer here, so a slow machine cannot make this check fail; 50 ms only
  // gives a wrong early return time to show.
  EXPECT_EQ(for_q1.wait_for(50ms), std::future_status::timeout);

  app_state::finish_publish(*state, "q1");
  EXPECT_EQ(for_q1.wait_for(50ms), std::future_status::timeout) << "one of q1's two runs is still going";
  app_state::finish_publish(*state, "q1");
  EXPECT_EQ(for_q1.wait_for(10s), std::future_status::ready);
  // A wait without a queue id covers the runs of every queue, so it outlasts the end of q1's
  // second run and ends with q2's.
  EXPECT_EQ(for_all.wait_for(50ms), std::future_status::timeout) << "q2's run is still going";
  EXPECT_EQ(wait("q1").wait_for(10s), std::future_status::ready);

  app_state::finish_publish(*state, "q2");
  EXPECT_EQ(for_all.wait_for(10s), std::future_status::ready);
}
