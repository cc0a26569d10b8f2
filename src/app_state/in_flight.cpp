// Stopping the work that runs in the background of the commands (live tails, fetches, queue
// summary hydration) before held messages are released, the connection changes, local data is
// purged or the program ends. No lock is held while waiting, and never two at once.
#include "app_state/app_state.hpp"

#include "records/events.hpp"
#include "records/fetch.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <functional>
#include <vector>

namespace ombrel::app_state {

namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::app_state";

// Tells the page that the queue's live tail no longer runs; an empty reason: it was stopped on request.
void announce_live_tail_stop(support::EventSink& events, const std::string& queue_id, std::string reason) {
  if (!records::emit(events, records::events::live_tail_stopped,
                     records::LiveTailStoppedEvent{queue_id, std::move(reason)})) {
    support::log::warn("ombrel_lib::commands", "Failed to emit live tail stopped event: {}",
                       "the page did not take the event");
  }
}

// Waits until `idle()` holds, looking again each time `wake` is notified; false when the deadline
// passed first. Registering before looking means a change made in between still wakes the wait.
support::awaitable<bool> wait_until_idle(support::Notification& wake, const std::function<bool()>& idle,
                                         std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto waiter = wake.register_waiter(executor);
    if (idle()) co_return true;
    const bool woken = co_await waiter->wait_until(deadline);
    if (!woken) co_return false;
  }
}

// The wait for fetches, bounded by `wait`: a fetch whose token is cancelled may still be storing
// what it received.
support::awaitable<void> wait_for_fetches(AppState& state, const std::function<bool()>& idle,
                                          std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool ended = co_await wait_until_idle(state.fetch_finished, idle, deadline);
  if (!ended) support::log::warn(kLogTarget, "Timed out waiting for in-flight fetches to finish");
}

}  // namespace

bool live_tail_running(const AppState& state, const std::string& queue_id) {
  return state.live_tail_sessions.read([&](const auto& sessions) {
    auto it = sessions.find(queue_id);
    return it != sessions.end() && !it->second.cancel.is_cancelled();
  });
}

support::awaitable<std::optional<support::CancellationToken>> begin_live_tail(AppStatePtr state, std::string queue_id) {
  support::CancellationToken token;
  // One critical section: a running tail is kept, a stopped one is taken out and the new one put in.
  auto outcome = state->live_tail_sessions.write(
      [&](auto& sessions) -> std::optional<std::optional<LiveTailSession>> {
        auto it = sessions.find(queue_id);
        if (it != sessions.end() && !it->second.cancel.is_cancelled()) return std::nullopt;
        std::optional<LiveTailSession> replaced;
        if (it != sessions.end()) {
          replaced = std::move(it->second);
          sessions.erase(it);
        }
        sessions.emplace(queue_id, LiveTailSession{token, std::nullopt});
        return replaced;
      });
  if (!outcome) co_return std::nullopt;
  // The replaced tail stopped on its own; its task has ended or is about to.
  if (auto& replaced = *outcome; replaced && replaced->task) co_await replaced->task->wait();
  co_return token;
}

void attach_live_tail_task(AppState& state, const std::string& queue_id, const support::CancellationToken& token,
                           support::TaskHandle task) {
  const bool attached = state.live_tail_sessions.write([&](auto& sessions) {
    auto it = sessions.find(queue_id);
    if (it == sessions.end() || !it->second.cancel.same_token(token)) return false;
    it->second.task = std::move(task);
    return true;
  });
  if (!attached) token.cancel();
}

bool mark_live_tail_stopped(AppState& state, support::EventSink& events, const std::string& queue_id,
                            const support::CancellationToken& token, std::string reason) {
  // A stop from outside takes the entry out under the write lock, and it looks at the token there:
  // of the two, exactly one finds the tail running and announces it.
  const bool marked = state.live_tail_sessions.read([&](const auto& sessions) {
    auto it = sessions.find(queue_id);
    if (it == sessions.end() || !it->second.cancel.same_token(token)) return false;
    it->second.cancel.cancel();
    return true;
  });
  if (marked) announce_live_tail_stop(events, queue_id, std::move(reason));
  return marked;
}

support::awaitable<void> stop_live_tail(AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                        std::string queue_id) {
  struct Taken {
    LiveTailSession session;
    bool was_running = false;
  };
  auto taken = state->live_tail_sessions.write([&](auto& sessions) -> std::optional<Taken> {
    auto it = sessions.find(queue_id);
    if (it == sessions.end()) return std::nullopt;
    Taken out{std::move(it->second), false};
    out.was_running = !out.session.cancel.is_cancelled();
    sessions.erase(it);
    return out;
  });
  if (!taken) co_return;
  taken->session.cancel.cancel();
  // How the task ended does not matter here.
  if (taken->session.task) co_await taken->session.task->wait();
  if (taken->was_running) announce_live_tail_stop(*events, queue_id, std::string());
}

std::expected<ActiveFetch, AppError> register_fetch(AppState& state, const std::string& queue_url) {
  return state.active_fetches.write([&](auto& fetches) -> std::expected<ActiveFetch, AppError> {
    if (fetches.contains(queue_url)) {
      return std::unexpected(AppError::configuration("A message fetch is already in progress for this queue"));
    }
    ActiveFetch registration{support::new_uuid_v4_bytes(), support::CancellationToken()};
    fetches.emplace(queue_url, registration);
    return registration;
  });
}

void finish_fetch(AppState& state, const std::string& queue_url, const std::array<std::uint8_t, 16>& fetch_id) {
  state.active_fetches.write([&](auto& fetches) {
    if (auto it = fetches.find(queue_url); it != fetches.end() && it->second.fetch_id == fetch_id) fetches.erase(it);
    // Under the lock: a waiter that registered and then finds the entry under the read lock sees it
    // gone, and one that saw it still there is woken.
    state.fetch_finished.notify_waiters();
  });
}

bool cancel_fetch(AppState& state, const std::string& queue_url) {
  return state.active_fetches.read([&](const auto& fetches) {
    auto it = fetches.find(queue_url);
    if (it == fetches.end() || it->second.cancel.is_cancelled()) return false;
    it->second.cancel.cancel();
    return true;
  });
}

support::awaitable<void> wait_for_fetch_to_finish(AppStatePtr state, std::string queue_url,
                                                  std::chrono::steady_clock::duration wait) {
  const std::function<bool()> no_fetch = [&state, &queue_url] {
    return state->active_fetches.read([&](const auto& fetches) { return !fetches.contains(queue_url); });
  };
  co_await wait_for_fetches(*state, no_fetch, wait);
}

void register_publish(AppState& state, const std::string& queue_id) {
  state.active_publishes.write([&](auto& runs) { ++runs[queue_id]; });
}

void finish_publish(AppState& state, const std::string& queue_id) {
  state.active_publishes.write([&](auto& runs) {
    if (auto it = runs.find(queue_id); it != runs.end() && --it->second == 0) runs.erase(it);
    state.publish_finished.notify_waiters();
  });
}

support::awaitable<void> wait_for_publishes(AppStatePtr state, std::optional<std::string> queue_id) {
  const std::function<bool()> none_running = [&state, &queue_id] {
    return state->active_publishes.read(
        [&](const auto& runs) { return queue_id ? !runs.contains(*queue_id) : runs.empty(); });
  };
  // A run ends by itself; there is no deadline.
  const auto never = std::chrono::steady_clock::time_point::max();
  co_await wait_until_idle(state->publish_finished, none_running, never);
}

support::awaitable<void> stop_in_flight_work(AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                             std::chrono::steady_clock::duration fetch_wait) {
  auto queue_ids = state->live_tail_sessions.read([](const auto& sessions) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& [id, session] : sessions) ids.push_back(id);
    return ids;
  });
  for (auto& id : queue_ids) co_await stop_live_tail(state, events, std::move(id));

  state->active_fetches.read([](const auto& fetches) {
    for (const auto& [url, fetch] : fetches) fetch.cancel.cancel();
  });

  const std::function<bool()> no_fetch = [&state] {
    return state->active_fetches.read([](const auto& fetches) { return fetches.empty(); });
  };
  co_await wait_for_fetches(*state, no_fetch, fetch_wait);

  state->hydration_cancel.write([](support::CancellationToken& token) {
    token.cancel();
    token = support::CancellationToken();
  });
}

}  // namespace ombrel::app_state
