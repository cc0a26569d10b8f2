// Staged actions: staging one or several ("upsert_staged_action", "upsert_staged_actions"), listing,
// removing and clearing them, the history of finished ones, resolving an action whose send outcome
// is unknown, and giving up a delete an action still owes. The checks and the store's guards on the
// execution state keep a started action from being overwritten or removed. Nothing here logs.
#include "commands/staging.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "records/staged.hpp"
#include "support/result.hpp"
#include "support/uuid.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ombrel::commands {
namespace {

using records::StagedAction;
using records::StagedActionType;
using records::UpsertStagedActionRequest;

// Every check a request to stage passes before anything is written, in order.
support::awaitable<Checked> check_staging_request(database::Database& database,
                                                  const UpsertStagedActionRequest& request) {
  OMBREL_CO_TRY_VOID(validate_staged_action(request));
  OMBREL_CO_TRY_VOID(co_await revalidate_staged_action(database, request));
  OMBREL_CO_TRY_VOID(co_await ensure_action_not_started(database, request.queue_id, request.message_id));
  co_return Checked();
}

}  // namespace

support::awaitable<Outcome> upsert_staged_action(Context context, records::UpsertStagedActionRequest request) {
  auto& database = *context.state->database;
  OMBREL_CO_TRY_VOID(co_await check_staging_request(database, request));

  // The ids are kept before the request is moved into the record.
  const std::string queue_id = request.queue_id;
  const std::string message_id = request.message_id;
  const std::vector<StagedAction> built{build_staged_action(std::move(request))};
  OMBREL_CO_TRY_VOID(co_await database.upsert_staged_actions(built));

  // The row as stored, with the times the store set. A publish run that started the action
  // meanwhile kept its row, and that row is the answer; a removal meanwhile leaves the built record.
  OMBREL_CO_TRY(const auto stored, co_await database.get_staged_action_for_message(queue_id, message_id));
  co_return records::to_json(stored ? *stored : built.front());
}

support::awaitable<Outcome> upsert_staged_actions(Context context, records::UpsertStagedActionsRequest request) {
  auto& actions = request.actions;
  const bool has_edit_send = std::ranges::any_of(actions, [](const UpsertStagedActionRequest& action) {
    return action.action_type == StagedActionType::EditSend;
  });
  if (has_edit_send && actions.size() != 1) {
    co_return failed(AppError::configuration("Edit & Send requires exactly one message"));
  }

  // Every entry passes every check before anything is written: all or nothing.
  auto& database = *context.state->database;
  std::vector<StagedAction> built;
  built.reserve(actions.size());
  for (auto& action : actions) {
    OMBREL_CO_TRY_VOID(co_await check_staging_request(database, action));
    built.push_back(build_staged_action(std::move(action)));
  }
  OMBREL_CO_TRY_VOID(co_await database.upsert_staged_actions(built));
  co_return ok_null();
}

support::awaitable<Outcome> list_staged_actions(Context context, records::ListStagedActionsRequest request) {
  OMBREL_CO_TRY(const auto actions, co_await context.state->database->list_staged_actions(request.queue_id));
  co_return records::to_json(actions);
}

support::awaitable<Outcome> remove_staged_action(Context context, records::RemoveStagedActionRequest request) {
  auto& database = *context.state->database;
  OMBREL_CO_TRY_VOID(co_await ensure_action_not_started(database, request.queue_id, request.message_id));
  // The delete keeps its own guard: a run that starts the action in between keeps it.
  OMBREL_CO_TRY_VOID(co_await database.delete_idle_staged_action(request.queue_id, request.message_id));
  co_return ok_null();
}

support::awaitable<Outcome> clear_staged_actions(Context context, records::ClearStagedActionsRequest request) {
  OMBREL_CO_TRY_VOID(co_await context.state->database->clear_staged_actions(request.queue_id));
  co_return ok_null();
}

support::awaitable<Outcome> list_staged_action_history(Context context, records::StagedActionHistoryRequest request) {
  OMBREL_CO_TRY(const auto entries, co_await context.state->database->list_staged_action_history(request.queue_id));
  co_return records::to_json(entries);
}

support::awaitable<Outcome> clear_staged_action_history(Context context, records::StagedActionHistoryRequest request) {
  OMBREL_CO_TRY_VOID(co_await context.state->database->clear_staged_action_history(request.queue_id));
  co_return ok_null();
}

support::awaitable<Outcome> retry_outcome_unknown_action(Context context,
                                                         records::ResolveOutcomeUnknownRequest request) {
  // A retry may deliver a second copy: the user must have said so before anything is looked at.
  if (!request.acknowledge_possible_duplicate) {
    co_return failed(AppError::configuration("Retry requires acknowledging that the first send may have succeeded"));
  }
  const std::string operation_id = support::new_uuid_v4();
  OMBREL_CO_TRY_VOID(co_await context.state->database->retry_outcome_unknown_action(request.action_id, operation_id));
  co_return ok_null();
}

support::awaitable<Outcome> cancel_outcome_unknown_action(Context context,
                                                          records::ResolveOutcomeUnknownRequest request) {
  OMBREL_CO_TRY_VOID(co_await context.state->database->cancel_outcome_unknown_action(request.action_id));
  co_return ok_null();
}

support::awaitable<Outcome> abandon_staged_action_delete(Context context,
                                                         records::AbandonStagedActionDeleteRequest request) {
  OMBREL_CO_TRY_VOID(co_await context.state->database->abandon_staged_action_delete(request.action_id));
  co_return ok_null();
}

}  // namespace ombrel::commands
