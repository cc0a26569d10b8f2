// Stopping the work that runs in the background of the commands (live tails, fetches, queue
// summary hydration) before held messages are released, the connection changes, local data is
// purged or the program ends. No lock is held while waiting, and never two at once.
#include "app_state/app_state.hpp"

#include "support/log.hpp"
#include "support/uuid.hpp"

#include <vector>

namespace ombrel::app_state {

support::awaitable<void> stop_live_tail(AppStatePtr state, std::string queue_id) {
  auto session = state->live_tail_sessions.write([&](auto& sessions) -> std::optional<LiveTailSession> {
    auto it = sessions.find(queue_id);
    if (it == sessions.end()) return std::nullopt;
    LiveTailSession taken = std::move(it->second);
    sessions.erase(it);
    return taken;
  });
  if (!session) co_return;
  session->cancel.cancel();
  // How the task ended does not matter here.
  if (session->task) co_await session->task->wait();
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

support::awaitable<void> stop_in_flight_work(AppStatePtr state, std::chrono::steady_clock::duration fetch_wait) {
  auto queue_ids = state->live_tail_sessions.read([](const auto& sessions) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& [id, session] : sessions) ids.push_back(id);
    return ids;
  });
  for (auto& id : queue_ids) co_await stop_live_tail(state, std::move(id));

  state->active_fetches.read([](const auto& fetches) {
    for (const auto& [url, fetch] : fetches) fetch.cancel.cancel();
  });

  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + fetch_wait;
  for (;;) {
    // Registering before looking means a fetch that ends in between still wakes this pass.
    auto waiter = state->fetch_finished.register_waiter(executor);
    bool empty = state->active_fetches.read([](const auto& fetches) { return fetches.empty(); });
    if (empty) break;
    if (!co_await waiter->wait_until(deadline)) {
      support::log::warn("ombrel_lib::app_state", "Timed out waiting for in-flight fetches to finish");
      break;
    }
  }

  state->hydration_cancel.write([](support::CancellationToken& token) {
    token.cancel();
    token = support::CancellationToken();
  });
}

}  // namespace ombrel::app_state
