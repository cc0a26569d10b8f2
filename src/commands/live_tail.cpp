// Following a queue live ("toggle_live_tail") and asking which held messages an action can still
// use ("get_live_message_status").
#include "commands/handlers.hpp"
#include "live_tail/live_tail.hpp"
#include "records/fetch.hpp"
#include "support/task.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> toggle_live_tail(Context context, records::LiveTailRequest request) {
  if (!request.active) {
    co_await app_state::stop_live_tail(context.state, context.events, request.queue_id);
    co_return std::string("false");
  }

  // A tail that is running keeps going as it was started, whatever this request names.
  auto token = co_await app_state::begin_live_tail(context.state, request.queue_id);
  if (!token) co_return std::string("true");
  live_tail::LiveTailTarget target{request.queue_id, request.queue_name, request.queue_url, request.region};
  auto task = support::TaskHandle::spawn(context.state->executor,
                                         live_tail::run_live_tail(context.state, context.events, std::move(target), *token));
  app_state::attach_live_tail_task(*context.state, request.queue_id, *token, std::move(task));
  co_return std::string("true");
}

support::awaitable<Outcome> get_live_message_status(Context context, records::GetLiveMessageStatusRequest request) {
  auto& state = *context.state;
  std::vector<records::LiveMessageStatus> statuses;
  statuses.reserve(request.message_ids.size());
  for (const std::string& id : request.message_ids) {
    records::LiveMessageStatus status{id, false, std::nullopt, std::nullopt};
    // The check compares the handle the lookup saw: a receipt replaced in between is not vouched for.
    if (auto found = app_state::live_receipt(state, request.queue_url, id)) {
      if (auto receipt = app_state::actionable_live_receipt(state, request.queue_url, id, found->receipt_handle)) {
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
