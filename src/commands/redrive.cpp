// Redrive: starting an SQS message move task out of a cached queue ("start_message_move_task"),
// listing the queue's move tasks ("list_message_move_tasks") and cancelling one
// ("cancel_message_move_task"). Move tasks name queues by ARN; a cached row that lacks its ARN has
// it read from SQS and stored on first use.
#include "app_state/listed_queues.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "sqs_service/catalogue.hpp"
#include "support/result.hpp"

namespace ombrel::commands {
namespace {

// The cached row of a queue id that the current connection listed in the row's region; otherwise
// QueueNotFound (named by the id as given): the row's URL or ARN would reach another endpoint's
// queue of the same name.
support::awaitable<std::expected<database::QueueRow, AppError>> cached_queue(app_state::AppState& state,
                                                                             const std::string& queue_id) {
  OMBREL_CO_TRY(auto row, co_await app_state::cached_queue_row(*state.database, queue_id, queue_id));
  co_await state.connection->loaded();
  OMBREL_CO_TRY_VOID(app_state::listed_through(row, queue_id, state.connection->identity_in(row.region)));
  co_return row;
}

// The ARN of a cached queue: the stored one, or read from SQS in the row's region and stored.
support::awaitable<std::expected<std::string, AppError>> resolve_queue_arn(app_state::AppStatePtr state,
                                                                           database::QueueRow row) {
  if (row.queue_arn) co_return *row.queue_arn;
  OMBREL_CO_TRY(auto service, co_await state->connection->sqs_service(row.region));
  OMBREL_CO_TRY(auto live, co_await sqs_service::get_queue_attributes(std::move(service), row.url));
  if (!live.queue_arn) co_return std::unexpected(AppError::configuration("AWS did not return a queue ARN"));
  OMBREL_CO_TRY_VOID(co_await state->database->update_queue_by_url(live));
  co_return *live.queue_arn;
}

}  // namespace

support::awaitable<Outcome> start_message_move_task(Context context, records::StartMessageMoveTaskRequest request) {
  auto& state = context.state;
  OMBREL_CO_TRY(auto source, co_await cached_queue(*state, request.source_queue_id));
  OMBREL_CO_TRY(auto source_arn, co_await resolve_queue_arn(state, source));
  std::optional<std::string> destination_arn;
  if (request.destination_queue_id) {
    OMBREL_CO_TRY(auto destination, co_await cached_queue(*state, *request.destination_queue_id));
    if (destination.queue_type != source.queue_type) {
      co_return failed(AppError::configuration("Queue redrive requires a destination of the same queue type"));
    }
    OMBREL_CO_TRY(destination_arn, co_await resolve_queue_arn(state, std::move(destination)));
  }
  OMBREL_CO_TRY(auto service, co_await state->connection->sqs_service(source.region));
  OMBREL_CO_TRY(auto handle,
                co_await sqs_service::start_message_move_task(std::move(service), std::move(source_arn),
                                                              std::move(destination_arn),
                                                              request.max_number_of_messages_per_second));
  co_return records::to_json(records::StartMessageMoveTaskResponse{std::move(handle)});
}

support::awaitable<Outcome> list_message_move_tasks(Context context, records::ListMessageMoveTasksRequest request) {
  auto& state = context.state;
  OMBREL_CO_TRY(auto source, co_await cached_queue(*state, request.source_queue_id));
  OMBREL_CO_TRY(auto source_arn, co_await resolve_queue_arn(state, source));
  OMBREL_CO_TRY(auto service, co_await state->connection->sqs_service(source.region));
  OMBREL_CO_TRY(auto tasks, co_await sqs_service::list_message_move_tasks(std::move(service), std::move(source_arn)));
  co_return records::to_json(tasks);
}

support::awaitable<Outcome> cancel_message_move_task(Context context, records::CancelMessageMoveTaskRequest request) {
  auto& state = context.state;
  // The source row only chooses the region; SQS judges the handle.
  OMBREL_CO_TRY(auto source, co_await cached_queue(*state, request.source_queue_id));
  OMBREL_CO_TRY(auto service, co_await state->connection->sqs_service(source.region));
  OMBREL_CO_TRY(auto moved,
                co_await sqs_service::cancel_message_move_task(std::move(service), std::move(request.task_handle)));
  co_return records::to_json(records::CancelMessageMoveTaskResponse{moved});
}

}  // namespace ombrel::commands
