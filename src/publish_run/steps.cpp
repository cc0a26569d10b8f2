// Two steps of a run: recording a finished action, and deleting an action's source message.
#include "publish_run/publish_run.hpp"

#include "database/database.hpp"
#include "sqs_service/errors.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

namespace ombrel::publish_run {

support::awaitable<std::expected<void, AppError>> record_outcome(app_state::AppStatePtr state, std::string run_id,
                                                                 const StagedAction& action, bool source_deleted) {
  OMBREL_CO_TRY_VOID(co_await state->database->finish_staged_action_in_run(action.id, run_id, source_deleted,
                                                                           kHistoryLimit));
  co_return std::expected<void, AppError>();
}

support::awaitable<std::expected<ActionOutcome, AppError>> delete_original(std::string run_id,
                                                                            app_state::AppStatePtr state,
                                                                            sqs_service::SqsService service,
                                                                            const StagedAction& action,
                                                                            const CachedMessage& message,
                                                                            bool already_owed) {
  database::Database& database = *state->database;
  // Owed from here on: a crash after the delete reached SQS leaves it to be finished, never lost.
  const std::optional<std::string> no_reason;
  std::uint64_t marked = 1;
  if (!already_owed) {
    OMBREL_CO_TRY(const auto changed, co_await database.mark_delete_pending(action.id, run_id, no_reason));
    marked = changed;
  }
  if (marked != 1) {
    // The action changed outside the run (re-staged or cleared): it is no longer this run's to delete.
    co_return std::unexpected(AppError::from_database_error(
        database::DbError::invalid_data(fmt::format("Action {} could not transition to delete_pending", action.id))
            .display_text()));
  }
  // The run may have taken long since the visibility step: a receipt that no longer holds could
  // delete nothing, or a message SQS has handed out again.
  auto receipt = state->held->actionable(action.queue_url, action.message_id, message.receipt_handle);
  if (!receipt) {
    std::optional<std::string> reason("No valid live receipt handle is available");
    OMBREL_CO_TRY_VOID(co_await database.mark_delete_pending(action.id, run_id, reason));
    co_return ActionOutcome{PublishActionStatus::Failed, std::move(reason)};
  }

  auto deleted = co_await service.sqs.delete_message(action.queue_url, message.receipt_handle);
  if (!deleted) {
    const AppError failure = sqs_service::map_delete_message_error(action.queue_url, deleted.error());
    std::optional<std::string> reason("Original was not deleted: " + failure.display_text());
    OMBREL_CO_TRY_VOID(co_await database.mark_delete_pending(action.id, run_id, reason));
    co_return ActionOutcome{PublishActionStatus::Failed, std::move(reason)};
  }

  // The message is gone from SQS: it leaves the cache together with the action's move into the
  // history. Should that fail, the action stays owed and the receipt held for the next run.
  OMBREL_CO_TRY_VOID(co_await record_outcome(state, run_id, action, true));
  state->held->forget(action.queue_url, action.message_id);
  co_return ActionOutcome{PublishActionStatus::Success, std::nullopt};
}

}  // namespace ombrel::publish_run
