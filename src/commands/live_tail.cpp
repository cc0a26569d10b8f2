// Following a queue live ("toggle_live_tail") and asking which held messages an action can still
// use ("get_live_message_status").
#include "app_state/listed_queues.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "live_tail/live_tail.hpp"
#include "records/fetch.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> toggle_live_tail(Context context, records::LiveTailRequest request) {
  // The queue's commands sent before this one act first: a tail started after a clear of its queue
  // is not stopped by that clear, and a stop after a start finds the tail.
  co_await wait_for_turn(context);
  if (!request.active) {
    auto stop = context.state->work->stop_live_tail(context.events, request.queue_id, std::string(kTailStopTurnedOff));
    co_await std::move(stop);
    co_return std::string("false");
  }

  // A tail that is running keeps going as it was started, whatever this request names.
  live_tail::LiveTailTarget target{request.queue_id, request.queue_name, request.queue_url, request.region};
  // Built and started in statements of their own, then awaited (see the note on g++ 12's coroutine
  // temporaries in docs/architecture.md).
  app_state::WorkRegistry::LiveTailRun run = [state = context.state, events = context.events,
                                              target = std::move(target)](support::CancellationToken cancel) {
    return live_tail::run_live_tail(state, events, target, std::move(cancel));
  };
  // Only a row that the current connection listed takes what the tail receives; asked once the
  // clears and connection changes written before are over (a purge deletes every row).
  app_state::WorkRegistry::LiveTailAdmission admit = [state = context.state,
                                                      request]() -> support::awaitable<std::expected<void, AppError>> {
    OMBREL_CO_TRY(const auto row,
                  co_await app_state::cached_queue_row(*state->database, request.queue_id, request.queue_name));
    co_await state->connection->loaded();
    co_return app_state::listed_through(row, request.queue_name, state->connection->identity_in(request.region),
                                        request.queue_url);
  };
  auto start = context.state->work->start_live_tail(request.queue_id, std::move(run), std::move(admit));
  auto started = co_await std::move(start);
  if (!started) co_return failed(std::move(started).error());
  co_return std::string("true");
}

support::awaitable<Outcome> get_live_message_status(Context context, records::GetLiveMessageStatusRequest request) {
  auto& held = *context.state->held;
  std::vector<records::LiveMessageStatus> statuses;
  statuses.reserve(request.message_ids.size());
  for (const std::string& id : request.message_ids) {
    records::LiveMessageStatus status{id, false, std::nullopt, std::nullopt};
    // The check compares the handle the lookup saw: a receipt replaced in between is not vouched for.
    if (auto found = held.find(request.queue_url, id)) {
      if (auto receipt = held.actionable(request.queue_url, id, found->receipt_handle)) {
        status.actionable = true;
        status.received_at = receipt->received_at;
        status.visibility_deadline = receipt->visibility_deadline;
      }
    }
    statuses.push_back(std::move(status));
  }
  co_return records::to_json(statuses);
}

}  // namespace ombrel::commands
