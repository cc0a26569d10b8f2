#include "app_state/app_state.hpp"
#include "app_state/event_log.hpp"
#include "testing/log_capture.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace app_state = ombrel::app_state;
using ombrel::testing::EventLog;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace ombrel::app_state {

// Takes the two steps of a live tail start one at a time, and looks at the registry's entries.
struct WorkRegistryProbe {
  // The registry's refusal of a start during a shutdown counts as no token.
  static asio::awaitable<std::optional<support::CancellationToken>> begin(WorkRegistry& work, std::string queue_id) {
    auto begun = co_await work.begin_live_tail(std::move(queue_id));
    co_return begun ? *begun : std::nullopt;
  }
  static void attach(WorkRegistry& work, const std::string& queue_id, const support::CancellationToken& token,
                     support::TaskHandle task) {
    work.attach_live_tail_task(queue_id, token, std::move(task));
  }
  // Puts an entry in as it stands between the two steps (no task) or after them.
  static void enter(WorkRegistry& work, const std::string& queue_id, support::CancellationToken cancel,
                    std::optional<support::TaskHandle> task = std::nullopt) {
    work.live_tail_sessions_.write([&](auto& sessions) {
      sessions.emplace(queue_id, WorkRegistry::LiveTailSession{std::move(cancel), std::move(task)});
    });
  }
  static bool no_live_tails(const WorkRegistry& work) {
    return work.live_tail_sessions_.read([](const auto& sessions) { return sessions.empty(); });
  }
  // The token registered for the queue, if any.
  static std::optional<support::CancellationToken> registered_token(const WorkRegistry& work,
                                                                    const std::string& queue_id) {
    return work.live_tail_sessions_.read([&](const auto& sessions) -> std::optional<support::CancellationToken> {
      auto it = sessions.find(queue_id);
      if (it == sessions.end()) return std::nullopt;
      return it->second.cancel;
    });
  }
  static bool has_task(const WorkRegistry& work, const std::string& queue_id) {
    return work.live_tail_sessions_.read([&](const auto& sessions) {
      auto it = sessions.find(queue_id);
      return it != sessions.end() && it->second.task.has_value();
    });
  }
  static void finish_publish(WorkRegistry& work, const std::string& queue_id) { work.finish_publish(queue_id); }
  static bool clearing(const WorkRegistry& work, const std::string& queue_id) { return work.clearing(queue_id); }
};

}  // namespace ombrel::app_state

namespace {

using Probe = app_state::WorkRegistryProbe;

// A live tail that ends a little after its token is cancelled.
asio::awaitable<void> live_tail_task(ombrel::support::CancellationToken token, std::atomic<bool>* ended) {
  co_await ombrel::support::sleep_for(1h, token);
  co_await ombrel::support::sleep_for(30ms, ombrel::support::CancellationToken());
  *ended = true;
}

class WorkRegistryTest : public ::testing::Test {
 protected:
  ombrel::support::Runtime runtime{2};
  app_state::AppStatePtr state = std::make_shared<app_state::AppState>("data", nullptr, runtime.executor());
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

  template <class T>
  T run(asio::awaitable<T> op) {
    return ombrel::testing::run_to_end(runtime, std::move(op));
  }

  // A fetch as the fetch command runs one: registered under its queue URL, ending when its token is
  // cancelled (or never, when it ignores the token), then removing its entry and waking waiters. It
  // tells that its receiving is over after `receives_for` (at once by default: what it does then is
  // storing what it received), or never when that is none.
  void start_fetch(const std::string& url, bool honours_cancel, Clock::duration ends_after = 20ms,
                   std::optional<Clock::duration> receives_for = Clock::duration::zero()) {
    // The state outlives the registration, which ends first.
    struct Fetch {
      app_state::AppStatePtr state;
      std::optional<app_state::WorkRegistry::FetchRegistration> registration;
    };
    auto fetch = std::make_shared<Fetch>(Fetch{state, std::nullopt});
    auto registering =
        [](app_state::AppStatePtr state,
           std::string url) -> asio::awaitable<std::optional<app_state::WorkRegistry::FetchRegistration>> {
      auto registered = co_await state->work->register_fetch(url, url);
      co_return std::move(registered).value();
    };
    fetch->registration.emplace(*run(registering(state, url)));
    auto token = fetch->registration->cancel();
    if (receives_for) {
      asio::co_spawn(
          runtime.executor(),
          [fetch, receives_for]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(*receives_for);
            co_await timer.async_wait(asio::use_awaitable);
            if (fetch->registration) fetch->registration->receiving_over();
          },
          asio::detached);
    }
    asio::co_spawn(
        runtime.executor(),
        [fetch, token, honours_cancel, ends_after]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          if (honours_cancel) {
            while (!token.is_cancelled()) {
              timer.expires_after(5ms);
              co_await timer.async_wait(asio::use_awaitable);
            }
          }
          timer.expires_after(ends_after);
          co_await timer.async_wait(asio::use_awaitable);
          fetch->registration.reset();
        },
        asio::detached);
  }
};

}  // namespace

TEST_F(WorkRegistryTest, NothingRunningReturnsAtOnceAndRenewsTheHydrationToken) {
  auto old = state->work->hydration_token();
  auto start = Clock::now();
  run(state->work->stop_in_flight_work(events, "stopped for the test"));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(old.is_cancelled());
  EXPECT_FALSE(state->work->hydration_token().is_cancelled());
}

TEST_F(WorkRegistryTest, CancelsFetchesAndReturnsWhenTheLastEnds) {
  start_fetch("q1", true, 10ms);
  start_fetch("q2", true, 40ms);
  auto start = Clock::now();
  run(state->work->stop_in_flight_work(events, "stopped for the test"));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(state->work->fetch_registered(std::nullopt));
}

TEST_F(WorkRegistryTest, AFetchThatIgnoresCancellationEndsTheWaitAtTheDeadline) {
  start_fetch("stubborn", false, 10s);
  auto start = Clock::now();
  run(state->work->stop_in_flight_work(events, "stopped for the test", 150ms));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
}

TEST_F(WorkRegistryTest, StopsLiveTailsAndWaitsForTheirTasks) {
  std::atomic<bool> ended{false};
  ombrel::support::CancellationToken token;
  Probe::enter(*state->work, "queue-a", token,
               ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(token, &ended)));
  ombrel::support::CancellationToken token2;
  Probe::enter(*state->work, "queue-b", token2);  // entered, its task not started yet
  ombrel::support::CancellationToken stopped_on_its_own;  // announced when it stopped
  stopped_on_its_own.cancel();
  Probe::enter(*state->work, "queue-c", stopped_on_its_own);
  run(state->work->stop_in_flight_work(events, "stopped for the test"));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(token2.is_cancelled());
  EXPECT_TRUE(Probe::no_live_tails(*state->work));
  // Each running tail is announced once, with the reason of the stop on request.
  auto stopped = events->named("live-tail-stopped");
  std::ranges::sort(stopped, {}, [](const nlohmann::json& e) { return e["queue_id"].get<std::string>(); });
  EXPECT_EQ(stopped, (std::vector<nlohmann::json>{{{"queue_id", "queue-a"}, {"reason", "stopped for the test"}},
                                                  {{"queue_id", "queue-b"}, {"reason", "stopped for the test"}}}));
  // Stopping a queue without a live tail does nothing.
  run(state->work->stop_live_tail(events, "no-such-queue", "stopped for the test"));
  EXPECT_EQ(events->named("live-tail-stopped").size(), 2u);
}

// ---- live tail registry -------------------------------------------------------------------------

TEST_F(WorkRegistryTest, ARunningTailIsNotStartedTwice) {
  auto first = run(Probe::begin(*state->work, "q1"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(state->work->live_tail_running("q1"));
  EXPECT_FALSE(run(Probe::begin(*state->work, "q1")));
  ASSERT_TRUE(Probe::registered_token(*state->work, "q1"));
  EXPECT_TRUE(Probe::registered_token(*state->work, "q1")->same_token(*first));
  EXPECT_FALSE(first->is_cancelled());
  // Another queue has a tail of its own.
  auto other = run(Probe::begin(*state->work, "q2"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->same_token(*first));
  EXPECT_FALSE(state->work->live_tail_running("q3"));
}

TEST_F(WorkRegistryTest, ATailThatStoppedOnItsOwnIsReplacedOnceItsTaskHasEnded) {
  auto first = run(Probe::begin(*state->work, "q1"));
  ASSERT_TRUE(first);
  std::atomic<bool> ended{false};
  Probe::attach(*state->work, "q1", *first,
                ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(*first, &ended)));
  EXPECT_TRUE(Probe::has_task(*state->work, "q1"));

  EXPECT_TRUE(state->work->mark_live_tail_stopped(*events, "q1", *first, "the receive failed"));
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_FALSE(state->work->live_tail_running("q1"));
  // The stopped entry stays until a new start replaces it.
  ASSERT_TRUE(Probe::registered_token(*state->work, "q1"));
  EXPECT_TRUE(Probe::registered_token(*state->work, "q1")->same_token(*first));

  auto second = run(Probe::begin(*state->work, "q1"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(ended) << "the new start waits for the stopped tail's task";
  EXPECT_FALSE(second->same_token(*first));
  EXPECT_FALSE(second->is_cancelled());
  EXPECT_TRUE(state->work->live_tail_running("q1"));
  EXPECT_TRUE(Probe::registered_token(*state->work, "q1")->same_token(*second));
  EXPECT_FALSE(Probe::has_task(*state->work, "q1"));

  // A stopped tail whose task was never attached is replaced at once.
  EXPECT_TRUE(state->work->mark_live_tail_stopped(*events, "q1", *second, "the queue is gone"));
  auto third = run(Probe::begin(*state->work, "q1"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(Probe::registered_token(*state->work, "q1")->same_token(*third));

  // Each stop on its own was announced with its reason; a stop on request of a tail that had
  // already stopped on its own announces nothing more.
  EXPECT_TRUE(state->work->mark_live_tail_stopped(*events, "q1", *third, "a message keeps coming back"));
  run(state->work->stop_live_tail(events, "q1", "stopped for the test"));
  EXPECT_EQ(events->named("live-tail-stopped"),
            (std::vector<nlohmann::json>{{{"queue_id", "q1"}, {"reason", "the receive failed"}},
                                         {{"queue_id", "q1"}, {"reason", "the queue is gone"}},
                                         {{"queue_id", "q1"}, {"reason", "a message keeps coming back"}}}));
}

TEST_F(WorkRegistryTest, MarkingStoppedNeedsTheEntrysOwnToken) {
  auto token = run(Probe::begin(*state->work, "q1"));
  ASSERT_TRUE(token);
  ombrel::support::CancellationToken stranger;
  EXPECT_FALSE(state->work->mark_live_tail_stopped(*events, "q1", stranger, "the receive failed"));
  EXPECT_FALSE(stranger.is_cancelled());
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(state->work->live_tail_running("q1"));
  EXPECT_FALSE(state->work->mark_live_tail_stopped(*events, "no-such-queue", *token, "the receive failed"));
  EXPECT_FALSE(token->is_cancelled());

  // A token of an earlier session of the same queue is a stranger too.
  run(state->work->stop_live_tail(events, "q1", "stopped for the test"));
  auto renewed = run(Probe::begin(*state->work, "q1"));
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(state->work->mark_live_tail_stopped(*events, "q1", *token, "the receive failed"));
  EXPECT_FALSE(renewed->is_cancelled());
  EXPECT_TRUE(state->work->live_tail_running("q1"));
  // Only the stop on request was announced: a stranger's mark tells the page nothing.
  EXPECT_EQ(events->named("live-tail-stopped"),
            (std::vector<nlohmann::json>{{{"queue_id", "q1"}, {"reason", "stopped for the test"}}}));
}

TEST_F(WorkRegistryTest, SimultaneousStartsRegisterOneTail) {
  constexpr int kStarters = 8;
  ombrel::support::Runtime many(kStarters);
  auto shared = std::make_shared<app_state::AppState>("data", nullptr, many.executor());
  for (int round = 0; round < 40; ++round) {
    const std::string queue_id = "q" + std::to_string(round);
    if (round % 2 == 1) {
      // Odd rounds race through the replacement of a tail that stopped on its own.
      ombrel::support::CancellationToken stopped;
      stopped.cancel();
      Probe::enter(*shared->work, queue_id, stopped);
    }
    std::latch go(kStarters);
    std::vector<std::optional<ombrel::support::CancellationToken>> tokens(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        go.arrive_and_wait();
        tokens[i] = ombrel::testing::run_to_end(many, Probe::begin(*shared->work, queue_id));
      });
    }
    for (auto& starter : starters) starter.join();
    int started = 0;
    for (const auto& token : tokens) {
      if (!token) continue;
      ++started;
      ASSERT_TRUE(Probe::registered_token(*shared->work, queue_id));
      EXPECT_TRUE(Probe::registered_token(*shared->work, queue_id)->same_token(*token)) << "round " << round;
    }
    EXPECT_EQ(started, 1) << "round " << round;
  }
}

TEST_F(WorkRegistryTest, ATaskAttachedToAnEntryThatIsNotItsOwnIsCancelled) {
  // The tail's own entry takes the task and leaves the token alone.
  auto own = run(Probe::begin(*state->work, "own"));
  ASSERT_TRUE(own);
  std::atomic<bool> own_ended{false};
  Probe::attach(*state->work, "own", *own,
                ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(*own, &own_ended)));
  EXPECT_TRUE(Probe::has_task(*state->work, "own"));
  EXPECT_FALSE(own->is_cancelled());
  run(state->work->stop_live_tail(events, "own", "stopped for the test"));
  EXPECT_TRUE(own_ended) << "stopping waits for the attached task";

  // No entry ever registered.
  ombrel::support::CancellationToken unregistered;
  std::atomic<bool> unregistered_ended{false};
  Probe::attach(
      *state->work, "none", unregistered,
      ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(unregistered, &unregistered_ended)));
  EXPECT_TRUE(unregistered.is_cancelled());
  EXPECT_FALSE(Probe::registered_token(*state->work, "none")) << "attaching never creates an entry";

  // Stopped (entry removed) before the task was attached.
  auto removed = run(Probe::begin(*state->work, "removed"));
  ASSERT_TRUE(removed);
  run(state->work->stop_live_tail(events, "removed", "stopped for the test"));
  EXPECT_FALSE(Probe::registered_token(*state->work, "removed"));
  Probe::attach(*state->work, "removed", *removed,
                ombrel::support::TaskHandle::spawn(runtime.executor(), []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_TRUE(removed->is_cancelled());
  EXPECT_FALSE(Probe::registered_token(*state->work, "removed"));

  // Stopped and started anew before the old task was attached.
  auto old = run(Probe::begin(*state->work, "renewed"));
  ASSERT_TRUE(old);
  run(state->work->stop_live_tail(events, "renewed", "stopped for the test"));
  auto renewed = run(Probe::begin(*state->work, "renewed"));
  ASSERT_TRUE(renewed);
  std::atomic<bool> old_ended{false};
  Probe::attach(*state->work, "renewed", *old,
                ombrel::support::TaskHandle::spawn(runtime.executor(), live_tail_task(*old, &old_ended)));
  EXPECT_TRUE(old->is_cancelled());
  EXPECT_FALSE(renewed->is_cancelled());
  EXPECT_FALSE(Probe::has_task(*state->work, "renewed"));
  EXPECT_TRUE(Probe::registered_token(*state->work, "renewed")->same_token(*renewed));
  EXPECT_TRUE(state->work->live_tail_running("renewed"));
  for (auto* ended : {&unregistered_ended, &old_ended}) {
    const auto deadline = Clock::now() + 10s;
    while (!*ended && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*ended) << "a task attached nowhere ends through its cancelled token";
  }
}

// ---- waiting for one queue's fetch --------------------------------------------------------------

namespace {

using ombrel::testing::LogCapture;

constexpr std::string_view kTimedOut = "Timed out waiting for in-flight fetches to finish";

}  // namespace

namespace {

// The fetch of `url` that arrived as `arrived`, registered; none when refused.
asio::awaitable<std::optional<app_state::WorkRegistry::FetchRegistration>> register_arrived(
    app_state::AppStatePtr state, std::string url, std::shared_ptr<app_state::WorkRegistry::ArrivedFetch> arrived) {
  auto registered = co_await state->work->register_fetch(url, url, std::move(arrived));
  if (!registered) co_return std::nullopt;
  co_return std::move(*registered);
}

}  // namespace

// A fetch is known by its queue URL from the moment it arrives: a cancel that arrived after it
// cancels it before it has registered, and its registration takes the cancelled token; a cancel
// that arrived before it leaves it alone, registered or not. Once it has ended no cancel finds it.
TEST_F(WorkRegistryTest, ACancelActsOnTheFetchesOfItsUrlThatArrivedBeforeIt) {
  const std::string url = "https://sqs.local/mine";
  auto& work = *state->work;
  {
    auto arrived = work.fetch_arrived(url, 7);
    EXPECT_FALSE(work.cancel_fetch_sent_before(url, 6)) << "a cancel that came first";
    EXPECT_FALSE(work.cancel_fetch_sent_before("https://sqs.local/other", 8));
    EXPECT_TRUE(work.cancel_fetch_sent_before(url, 8));
    EXPECT_FALSE(work.cancel_fetch_sent_before(url, 9)) << "cancelled already";
    auto registered = run(register_arrived(state, url, arrived));
    ASSERT_TRUE(registered.has_value());
    EXPECT_TRUE(registered->cancel().is_cancelled());
  }
  {
    auto arrived = work.fetch_arrived(url, 10);
    auto registered = run(register_arrived(state, url, arrived));
    ASSERT_TRUE(registered.has_value());
    EXPECT_FALSE(work.cancel_fetch_sent_before(url, 9)) << "a cancel that came first";
    EXPECT_FALSE(registered->cancel().is_cancelled());
    EXPECT_TRUE(work.cancel_fetch_sent_before(url, 11));
    EXPECT_TRUE(registered->cancel().is_cancelled());
  }
  { auto arrived = work.fetch_arrived(url, 12); }
  EXPECT_FALSE(work.cancel_fetch_sent_before(url, 13)) << "every fetch has ended";
}

// A receive under way may still bring messages that the stop's release must find held: the stop
// waits for the receives past its deadline (they end by their own limit), not for the storing after.
TEST_F(WorkRegistryTest, AStopWaitsPastItsDeadlineUntilTheFetchesHaveStoppedReceiving) {
  start_fetch("receiving", false, 1h, 600ms);
  LogCapture log;
  auto start = Clock::now();
  run(state->work->stop_in_flight_work(events, "stopped for the test", 150ms));
  auto waited = Clock::now() - start;
  EXPECT_FALSE(state->work->fetch_receiving(std::nullopt)) << "the stop waited for the receive";
  EXPECT_LT(waited, 5s) << "and not for the storing after it";
  EXPECT_TRUE(state->work->fetch_registered(std::nullopt));
  EXPECT_NE(log.text().find(kTimedOut), std::string::npos) << log.text();
}

TEST_F(WorkRegistryTest, WaitingForOneQueuesFetch) {
  struct Case {
    const char* what;
    std::optional<std::string> fetching;  // the URL a fetch runs for
    Clock::duration fetch_lasts;
    Clock::duration bound;
    bool times_out;
  };
  const Case cases[] = {
      {"no fetch", std::nullopt, 0ms, 30s, false},
      {"a fetch of that queue ending soon", "https://sqs.local/mine", 200ms, 30s, false},
      {"a fetch of another queue", "https://sqs.local/other", 1h, 30s, false},
      {"a fetch of that queue that never ends", "https://sqs.local/mine", 1h, 300ms, true},
  };
  // A fetch of that queue still receiving past the bound is waited for until its receives are over.
  {
    SCOPED_TRACE("a fetch of that queue receiving past the bound");
    start_fetch("https://sqs.local/receiving", false, 1h, 600ms);
    const auto start = Clock::now();
    run(state->work->wait_for_fetch_to_finish("https://sqs.local/receiving", 150ms));
    EXPECT_FALSE(state->work->fetch_receiving(std::string("https://sqs.local/receiving")));
    EXPECT_LT(Clock::now() - start, 5s);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fetching) start_fetch(*c.fetching, false, c.fetch_lasts);
    LogCapture log;
    const auto start = Clock::now();
    run(state->work->wait_for_fetch_to_finish("https://sqs.local/mine", c.bound));
    const auto waited = Clock::now() - start;
    EXPECT_LT(waited, 10s);
    const bool mine_registered = state->work->fetch_registered(std::string("https://sqs.local/mine"));
    EXPECT_EQ(mine_registered, c.times_out);
    if (c.times_out) {
      EXPECT_GE(waited, c.bound);
    }
    EXPECT_EQ(log.text().find(kTimedOut) != std::string::npos, c.times_out) << log.text();
  }
}

// ---- publish runs -------------------------------------------------------------------------------

TEST_F(WorkRegistryTest, WaitingForPublishRuns) {
  auto wait = [&](std::optional<std::string> queue_id) {
    return asio::co_spawn(runtime.executor(), state->work->wait_for_publishes(std::move(queue_id)),
                          asio::use_future);
  };
  // None running: every wait returns at once.
  EXPECT_EQ(wait("q1").wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait(std::nullopt).wait_for(10s), std::future_status::ready);
  // Finishing a queue without a run changes nothing.
  Probe::finish_publish(*state->work, "q9");
  EXPECT_EQ(wait(std::nullopt).wait_for(10s), std::future_status::ready);

  // A run of q1 and one of q2.
  using Registration = std::optional<app_state::WorkRegistry::PublishRegistration>;
  auto registered = [&](const std::string& queue_id) {
    auto registration = state->work->register_publish(queue_id);
    EXPECT_TRUE(registration) << queue_id;
    return registration ? Registration(std::move(*registration)) : Registration();
  };
  Registration q1 = registered("q1");
  Registration q2 = registered("q2");
  auto for_q1 = wait("q1");
  auto for_all = wait(std::nullopt);
  EXPECT_EQ(wait("q3").wait_for(10s), std::future_status::ready) << "runs of other queues do not count";
  EXPECT_EQ(for_q1.wait_for(50ms), std::future_status::timeout);

  // A second publish of q1 meanwhile is refused, and its refusal ends nothing.
  const auto second = state->work->register_publish("q1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display_text(), "Configuration error: A publish is already running for this queue");
  EXPECT_EQ(for_q1.wait_for(50ms), std::future_status::timeout) << "q1's run is still going";

  q1.reset();
  EXPECT_EQ(for_q1.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(for_all.wait_for(50ms), std::future_status::timeout) << "q2's run is still going";
  EXPECT_EQ(wait("q1").wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(state->work->register_publish("q1")) << "once its run has ended, q1 is published again";

  q2.reset();
  EXPECT_EQ(for_all.wait_for(10s), std::future_status::ready);
}

// The runs whose end the store refused outlive their publish: the queue's next publish finds them.
TEST_F(WorkRegistryTest, UnfinishedPublishRunsStayWithTheirQueue) {
  {
    auto first = state->work->register_publish("q1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->unfinished_runs().empty());
    first->leave_unfinished("run-1");
    first->leave_unfinished("run-2");
  }
  auto other = state->work->register_publish("q2");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->unfinished_runs().empty()) << "another queue's runs are not its own";
  auto next = state->work->register_publish("q1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->unfinished_runs(), (std::vector<std::string>{"run-1", "run-2"}));
  next->mark_ended("run-1");
  EXPECT_EQ(next->unfinished_runs(), (std::vector<std::string>{"run-2"}));
  next->mark_ended("run-2");
  EXPECT_TRUE(next->unfinished_runs().empty());
}

// The places of one queue's commands: a command waits until the one that came before it has acted,
// and a place of another queue waits for nothing. On one thread, the later command's wait is given
// its chance to run before the earlier command acts, so a wait that did not hold would act first.
TEST_F(WorkRegistryTest, AQueuesCommandsActInTheOrderTheyCame) {
  auto first = state->work->take_turn("q1");
  auto second = state->work->take_turn("q1");
  auto other = state->work->take_turn("q2");
  ombrel::support::Runtime one_thread(1);
  std::vector<std::string> acted;
  ombrel::testing::run_to_end(one_thread, other->wait());
  acted.push_back("other queue");
  const auto in_order = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool second_acted = false;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          co_await second->wait();
          acted.push_back("second");
          second->done();
          second_acted = true;
        },
        asio::detached);
    co_await asio::post(executor, asio::use_awaitable);
    acted.push_back("first");
    first->done();
    while (!second_acted) co_await asio::post(executor, asio::use_awaitable);
  };
  ombrel::testing::run_to_end(one_thread, in_order());
  EXPECT_EQ(acted, (std::vector<std::string>{"other queue", "first", "second"}));
  // A place given up without acting (its command refused early) holds up nobody either.
  auto third = state->work->take_turn("q1");
  auto fourth = state->work->take_turn("q1");
  third.reset();
  ombrel::testing::run_to_end(one_thread, fourth->wait());
}

// A place among the commands of every queue (the release of everything held) waits for the earlier
// commands of each queue, and every later command, of any queue, waits for it. On one thread each
// waiting command is given its chances to run before the one ahead of it acts.
TEST_F(WorkRegistryTest, APlaceAmongEveryQueuesCommandsActsAfterTheEarlierOnesAndBeforeTheLaterOnes) {
  auto first = state->work->take_turn("q1");
  auto second = state->work->take_turn("q2");
  auto every_queue = state->work->take_turn_of_every_queue();
  auto later = state->work->take_turn("q3");
  ombrel::support::Runtime one_thread(1);
  std::vector<std::string> acted;
  const auto in_order = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const auto give_chances = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
    };
    int waiting = 2;
    const auto act_in_turn = [&](std::shared_ptr<app_state::WorkRegistry::QueueTurn> turn,
                                 std::string name) -> asio::awaitable<void> {
      co_await turn->wait();
      acted.push_back(std::move(name));
      turn->done();
      --waiting;
    };
    asio::co_spawn(executor, act_in_turn(later, "later"), asio::detached);
    asio::co_spawn(executor, act_in_turn(every_queue, "every queue"), asio::detached);
    co_await give_chances();
    acted.push_back("first");
    first->done();
    co_await give_chances();
    acted.push_back("second");
    second->done();
    while (waiting > 0) co_await asio::post(executor, asio::use_awaitable);
  };
  ombrel::testing::run_to_end(one_thread, in_order());
  EXPECT_EQ(acted, (std::vector<std::string>{"first", "second", "every queue", "later"}));
}

// A place among every queue's commands that lets the queues go but one: a later command of another
// queue goes on at once, one of the queue still held, and a later place among every queue's, wait
// until the place lets that queue go or is given up. The later place among every queue's then
// stops what it finds at once, and acts once the earlier one is given up (its answer). A mark kept
// on a place ends once the command has answered, not with the place's giving up before it.
TEST_F(WorkRegistryTest, APlaceAmongEveryQueuesCommandsLetsEachQueueGoOnItsOwn) {
  auto every_queue = state->work->take_turn_of_every_queue();
  auto free_queue = state->work->take_turn("q1");
  auto held_queue = state->work->take_turn("q2");
  auto next_every_queue = state->work->take_turn_of_every_queue();
  ombrel::support::Runtime one_thread(1);
  std::vector<std::string> acted;
  const auto in_order = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const auto give_chances = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
    };
    int waiting = 3;
    const auto act_in_turn = [&](std::shared_ptr<app_state::WorkRegistry::QueueTurn> turn,
                                 std::string name) -> asio::awaitable<void> {
      co_await turn->wait();
      acted.push_back(std::move(name));
      turn->done();
      --waiting;
    };
    const auto stop_then_act = [&]() -> asio::awaitable<void> {
      co_await next_every_queue->wait();
      acted.push_back("next every queue stops");
      next_every_queue->let_queues_go({});
      co_await next_every_queue->wait_for_earlier_answers();
      acted.push_back("next every queue acts");
      next_every_queue->done();
      --waiting;
    };
    asio::co_spawn(executor, stop_then_act(), asio::detached);
    asio::co_spawn(executor, act_in_turn(held_queue, "q2"), asio::detached);
    asio::co_spawn(executor, act_in_turn(free_queue, "q1"), asio::detached);
    co_await every_queue->wait();
    co_await give_chances();
    acted.push_back("still all");
    every_queue->let_queues_go({"q2"});
    co_await give_chances();
    acted.push_back("q2 still held");
    every_queue->let_queues_go({"q1", "q2", "q3"});
    co_await give_chances();
    acted.push_back("none held back once");
    every_queue->let_queues_go({});
    co_await give_chances();
    acted.push_back("every queue's done");
    every_queue->done();
    while (waiting > 0) co_await asio::post(executor, asio::use_awaitable);
  };
  ombrel::testing::run_to_end(one_thread, in_order());
  EXPECT_EQ(acted, (std::vector<std::string>{"still all", "q1", "q2 still held", "none held back once", "q2",
                                             "next every queue stops", "every queue's done", "next every queue acts"}));

  auto clear = state->work->take_turn("q4");
  clear->keep_until_answered(
      std::make_shared<app_state::WorkRegistry::ClearingRegistration>(state->work->begin_clearing(std::string("q4"))));
  clear->done();
  EXPECT_TRUE(app_state::WorkRegistryProbe::clearing(*state->work, "q4")) << "the mark outlives the place";
  clear->answered();
  EXPECT_FALSE(app_state::WorkRegistryProbe::clearing(*state->work, "q4")) << "and ends once the answer has left";
}
