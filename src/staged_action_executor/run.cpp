// The publish run and the command's tracked run around it.
#include "staged_action_executor/executor.hpp"

#include "database/database.hpp"
#include "sqs_service/errors.hpp"
#include "sqs_service/messages.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace ombrel::staged_action_executor {

namespace {

// A confirm statement that fails after SQS took the copy is tried again this many times, so that a
// moment of database contention does not leave a sent copy looking unconfirmed.
constexpr int kConfirmAttempts = 4;
constexpr auto kConfirmRetryDelay = std::chrono::milliseconds(250);

// The store's refusal of an action that changed outside the run, as a command error.
AppError changed_outside_run(std::string text) {
  return AppError::from_database_error(database::DbError::invalid_data(std::move(text)).display_text());
}

// A send or edit-and-send whose copy has not been sent yet: one that a run sends.
bool copy_unsent(const StagedAction& action) {
  using records::StagedExecutionState;
  return action.action_type != records::StagedActionType::Delete &&
         (action.execution_state == StagedExecutionState::Pending ||
          action.execution_state == StagedExecutionState::Failed);
}

// A send whose copy may not be at its destination and that this run does not make: one left
// `sending` or `outcome_unknown`, or (staged or retried after the claim) one another run may take.
bool unsent_outside_run(const StagedAction& action, const std::string& run_id) {
  using records::StagedExecutionState;
  if (action.publisher_run_id == run_id) return false;
  return copy_unsent(action) || (action.action_type != records::StagedActionType::Delete &&
                                 (action.execution_state == StagedExecutionState::Sending ||
                                  action.execution_state == StagedExecutionState::OutcomeUnknown));
}

bool nothing_left_to_send(const StagedAction& action) {
  using records::StagedExecutionState;
  return action.action_type != records::StagedActionType::Delete && !action.delete_original &&
         (action.execution_state == StagedExecutionState::SendConfirmed ||
          action.execution_state == StagedExecutionState::DeletePending);
}

// The SendMessage request of a prepared send, or the failure of a message attribute that does not
// convert.
std::expected<aws::SendMessageInput, AppError> send_request(const PreparedSend& prepared) {
  aws::SendMessageInput input;
  input.queue_url = prepared.destination_queue_url;
  input.message_body = prepared.body;
  input.message_group_id = prepared.message_group_id;
  input.message_deduplication_id = prepared.message_deduplication_id;
  if (prepared.message_attributes) {
    for (const auto& [name, attribute] : *prepared.message_attributes) {
      input.message_attributes.emplace(name, OMBREL_TRY(sqs_service::build_message_attribute(attribute)));
    }
  }
  return input;
}

struct Run {
  app_state::AppStatePtr state;
  sqs_service::SqsService service;
  std::string queue_id;
  std::string run_id;
  const PublishProgressEmitter* emitter = nullptr;
  std::uint64_t total = 0;
  std::vector<PublishActionResult> results;
  // Whether the action being carried out has its copy confirmed at the destination.
  bool copy_sent = false;

  void record(const StagedAction& action, ActionOutcome outcome) {
    results.push_back(PublishActionResult{action.id, action.message_id, action.action_type, outcome.status,
                                          std::move(outcome.reason)});
    report_progress(emitter, queue_id, total, results);
  }
};

// Fails the action in the run: `failed` (or, when it owes a delete, its state kept), claim cleared.
support::awaitable<std::expected<ActionOutcome, AppError>> fail_in_run(Run& run, const StagedAction& action,
                                                                        std::string reason) {
  OMBREL_CO_TRY_VOID(co_await run.state->database->fail_staged_action_in_run(action.id, run.run_id, reason));
  co_return ActionOutcome{PublishActionStatus::Failed, std::move(reason)};
}

// Leaves an action unsent for a later run: its state kept, its claim released, the reason recorded.
support::awaitable<std::expected<ActionOutcome, AppError>> defer(Run& run, const StagedAction& action,
                                                                  std::string reason) {
  OMBREL_CO_TRY_VOID(co_await run.state->database->defer_staged_action_in_run(action.id, run.run_id, reason));
  co_return ActionOutcome{PublishActionStatus::Failed, std::move(reason)};
}

support::awaitable<std::expected<std::uint64_t, AppError>> confirm_send(Run& run, const StagedAction& action,
                                                                         const database::Database::SentCopy& copy) {
  database::Database& database = *run.state->database;
  for (int attempt = 1;; ++attempt) {
    auto confirmed = co_await database.confirm_staged_action_send(action.id, run.run_id, copy, action.delete_original);
    if (confirmed) co_return *confirmed;
    if (attempt == kConfirmAttempts) co_return std::unexpected(AppError(confirmed.error()));
    const support::CancellationToken never;
    co_await support::sleep_for(kConfirmRetryDelay, never);
  }
}

support::awaitable<std::expected<ActionOutcome, AppError>> send(Run& run, const StagedAction& action,
                                                                 const CachedMessage& source) {
  database::Database& database = *run.state->database;
  // The request is made before anything is written: a send that cannot be made provably sent
  // nothing, so the action may simply be published again.
  auto prepared = prepare_send(action, source);
  if (!prepared) {
    const auto* refusal = prepared.error().get_if<AppError::Configuration>();
    std::string reason = refusal != nullptr ? refusal->message : prepared.error().display_text();
    auto refused = co_await fail_in_run(run, action, std::move(reason));
    co_return refused;
  }
  auto request = send_request(*prepared);
  if (!request) {
    std::string reason = "Send failed: " + request.error().display_text();
    auto refused = co_await fail_in_run(run, action, std::move(reason));
    co_return refused;
  }

  OMBREL_CO_TRY(const auto begun, co_await database.begin_staged_action_send(action.id, run.run_id));
  if (begun != 1) co_return std::unexpected(changed_outside_run(fmt::format("Action {} could not transition to sending", action.id)));

  auto answer = co_await run.service.sqs.send_message(std::move(*request));
  if (answer && answer->message_id && !answer->message_id->empty()) {
    const database::Database::SentCopy copy{*answer->message_id, answer->md5_of_message_body, answer->sequence_number};
    OMBREL_CO_TRY(const auto confirmed, co_await confirm_send(run, action, copy));
    if (confirmed != 1) {
      co_return std::unexpected(changed_outside_run(fmt::format("Action {} could not record send confirmation", action.id)));
    }
    run.copy_sent = true;
    if (action.delete_original) {
      // The confirmation marked the delete owed already.
      auto deleted = co_await delete_original(run.run_id, run.state, run.service, action, source, true);
      co_return deleted;
    }
    OMBREL_CO_TRY_VOID(co_await record_outcome(run.state, run.run_id, action));
    co_return ActionOutcome{PublishActionStatus::Success, std::nullopt};
  }

  const AppError failure = answer ? AppError::aws_sdk("SendMessage succeeded without a destination message ID")
                                  : sqs_service::map_send_message_error(prepared->destination_queue_url, answer.error());
  std::string reason = "Send failed: " + failure.display_text();
  if (is_definite_send_rejection(failure)) {
    auto refused = co_await fail_in_run(run, action, std::move(reason));
    co_return refused;
  }
  // The message may have reached SQS: only the user may send it again.
  OMBREL_CO_TRY_VOID(co_await database.mark_staged_action_outcome_unknown(action.id, run.run_id, reason));
  co_return ActionOutcome{PublishActionStatus::Failed, std::move(reason)};
}

support::awaitable<std::expected<ActionOutcome, AppError>> carry_out(Run& run, const StagedAction& action,
                                                                      const VisibilityFailures& visibility) {
  if (auto failed = visibility.find(action.id); failed != visibility.end()) {
    std::string reason = failed->second;
    auto refused = co_await fail_in_run(run, action, std::move(reason));
    co_return refused;
  }
  if (nothing_left_to_send(action)) {
    // An earlier run sent the copy and stopped before recording it.
    OMBREL_CO_TRY_VOID(co_await record_outcome(run.state, run.run_id, action));
    co_return ActionOutcome{PublishActionStatus::Success, std::nullopt};
  }
  OMBREL_CO_TRY(const auto source, co_await run.state->database->get_cached_message(action.queue_id, action.message_id));
  if (!source) {
    std::string reason = "Message not found in local cache";
    auto missing = co_await fail_in_run(run, action, std::move(reason));
    co_return missing;
  }
  using records::StagedExecutionState;
  const bool copy_exists = action.execution_state == StagedExecutionState::SendConfirmed ||
                           action.execution_state == StagedExecutionState::DeletePending;
  if (action.action_type == records::StagedActionType::Delete || copy_exists) {
    auto deleted = co_await delete_original(run.run_id, run.state, run.service, action, *source);
    co_return deleted;
  }
  auto sent = co_await send(run, action, *source);
  co_return sent;
}

}  // namespace

support::awaitable<std::expected<PublishSummary, AppError>> run_publish(app_state::AppStatePtr state,
                                                                        sqs_service::SqsService service,
                                                                        std::string queue_id, std::string run_id,
                                                                        const PublishProgressEmitter* emitter) {
  database::Database& database = *state->database;
  OMBREL_CO_TRY(auto actions, co_await database.claim_staged_actions(queue_id, run_id));
  if (actions.empty()) co_return PublishSummary{};

  FifoPositions positions;
  for (const auto& action : actions) {
    OMBREL_CO_TRY(const auto source, co_await database.get_cached_message(action.queue_id, action.message_id));
    if (!source) continue;
    if (auto position = fifo_position_of(*source)) positions.emplace(action.id, std::move(*position));
  }
  if (!positions.empty() && actions.size() > 1) {
    std::stable_sort(actions.begin(), actions.end(),
                     [&](const StagedAction& a, const StagedAction& b) { return fifo_order_less(positions, a, b); });
  }

  // A message group's copies reach their destination in the group's order: a message of a group
  // with an earlier message not sent (refused, its outcome unknown, or not this run's to send)
  // waits, unsent, for a later run.
  UnsentGroups unsent;
  if (!positions.empty()) {
    const std::optional<std::string> listed_queue(queue_id);
    OMBREL_CO_TRY(const auto staged, co_await database.list_staged_actions(listed_queue));
    for (const auto& other : staged) {
      if (!unsent_outside_run(other, run_id)) continue;
      OMBREL_CO_TRY(const auto source, co_await database.get_cached_message(other.queue_id, other.message_id));
      if (!source) continue;
      if (auto position = fifo_position_of(*source)) unsent.add(*position);
    }
  }

  const VisibilityFailures visibility = co_await extend_visibility(state, service, actions);

  Run run{state, service, std::move(queue_id), std::move(run_id), emitter, actions.size(), {}};
  run.results.reserve(actions.size());
  for (const auto& action : actions) {
    const auto placed = copy_unsent(action) ? positions.find(action.id) : positions.end();
    const FifoPosition* position = placed != positions.end() ? &placed->second : nullptr;
    if (position != nullptr && unsent.behind(*position)) {
      OMBREL_CO_TRY(auto outcome, co_await defer(run, action, std::string(kBehindUnsentInGroup)));
      run.record(action, std::move(outcome));
      continue;
    }
    run.copy_sent = false;
    OMBREL_CO_TRY(auto outcome, co_await carry_out(run, action, visibility));
    if (position != nullptr && !run.copy_sent) unsent.add(*position);
    run.record(action, std::move(outcome));
  }

  PublishSummary summary;
  summary.total = run.results.size();
  summary.success = static_cast<std::uint64_t>(std::count_if(
      run.results.begin(), run.results.end(), [](const auto& r) { return r.status == PublishActionStatus::Success; }));
  summary.failed = summary.total - summary.success;
  summary.details = std::move(run.results);
  co_return summary;
}

support::awaitable<std::expected<PublishSummary, AppError>> run_tracked_publish(app_state::AppStatePtr state,
                                                                                sqs_service::SqsService service,
                                                                                std::string queue_id,
                                                                                const PublishProgressEmitter* emitter) {
  database::Database& database = *state->database;
  OMBREL_CO_TRY(const std::string run_id, co_await database.create_publish_run(queue_id));
  auto result = co_await run_publish(state, std::move(service), queue_id, run_id, emitter);
  const std::string status = !result ? "failed" : result->failed > 0 ? "partial" : "completed";
  OMBREL_CO_TRY_VOID(co_await database.finish_publish_run(run_id, status));
  co_return result;
}

namespace {

// A publish run of the queue in progress, from the command's first step to its answer.
class PublishRegistration {
 public:
  PublishRegistration(app_state::AppState& state, std::string queue_id) : state_(state), queue_id_(std::move(queue_id)) {
    app_state::register_publish(state_, queue_id_);
  }
  ~PublishRegistration() { app_state::finish_publish(state_, queue_id_); }
  PublishRegistration(const PublishRegistration&) = delete;
  PublishRegistration& operator=(const PublishRegistration&) = delete;

 private:
  app_state::AppState& state_;
  std::string queue_id_;
};

}  // namespace

support::awaitable<std::expected<PublishSummary, AppError>> publish_queue(app_state::AppStatePtr state,
                                                                          std::shared_ptr<support::EventSink> events,
                                                                          std::string queue_id) {
  // Registered before anything else, so that clearing the queue's cache, purging or quitting never
  // starts while this command is on its way to the run.
  const PublishRegistration registration(*state, queue_id);
  const std::optional<std::string> listed_queue(queue_id);
  OMBREL_CO_TRY(const auto staged, co_await state->database->list_staged_actions(listed_queue));
  if (staged.empty()) co_return PublishSummary{};
  // Every action of a queue carries its region; the most recently updated one is listed first.
  OMBREL_CO_TRY(auto service, co_await app_state::sqs_service(state, staged.front().queue_region));
  const PublishProgressEmitter emitter(std::move(events));
  auto result = co_await run_tracked_publish(state, std::move(service), queue_id, &emitter);
  co_return result;
}

}  // namespace ombrel::staged_action_executor
