// The publish run and the command's tracked run around it.
#include "publish_run/publish_run.hpp"

#include "app_state/listed_queues.hpp"
#include "database/database.hpp"
#include "sqs_service/errors.hpp"
#include "sqs_service/messages.hpp"
#include "support/fan_out.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_set>

namespace ombrel::publish_run {

namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::publish_run";

// How often a store write that must not be lost is tried, and the pause after each failure.
struct Retries {
  int attempts;
  std::chrono::milliseconds pause;
  bool growing;  // the pause doubles after each failure
};

// A confirm statement that fails after SQS took the copy is tried again, so that a moment of
// database contention does not leave a sent copy looking unconfirmed.
constexpr Retries kConfirmRetries{4, std::chrono::milliseconds(250), false};
// The end of a run is tried again for longer (about 20 s with the store's own 5 s wait for a lock
// each time), so that a store another process holds locked for a while still gets it.
constexpr Retries kEndRetries{4, std::chrono::milliseconds(500), true};

// Runs `write` until it succeeds or has been tried `retries.attempts` times; gives the last
// answer. Each failure that is tried again is logged with `what`.
template <class T>
support::awaitable<database::DbResult<T>> retry_store_write(
    std::string_view what, const std::function<support::awaitable<database::DbResult<T>>()>& write, Retries retries) {
  auto pause = retries.pause;
  for (int attempt = 1;; ++attempt) {
    auto written = co_await write();
    if (written || attempt == retries.attempts) co_return written;
    support::log::warn(kLogTarget, "Could not record {} (attempt {} of {}): {}; trying again", what, attempt,
                       retries.attempts, written.error().display_text());
    const support::CancellationToken never;
    co_await support::sleep_for(pause, never);
    if (retries.growing) pause *= 2;
  }
}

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

// Actions carried out one after the other: a message group of a FIFO source, or one action.
using Lane = std::vector<const StagedAction*>;

struct Run {
  app_state::AppStatePtr state;
  sqs_service::SqsService service;
  std::string queue_id;
  std::string run_id;
  const PublishProgressEmitter* emitter = nullptr;
  std::uint64_t total = 0;
  const FifoPositions& positions;
  const VisibilityExtension& visibility;
  UnsentGroups unsent;
  std::vector<PublishActionResult> results;
  // The error that ends the run, the first one met; no action starts after it.
  std::optional<AppError> failure;
  support::CancellationToken stop;

  void record(const StagedAction& action, ActionOutcome outcome) {
    results.push_back(PublishActionResult{action.id, action.message_id, action.action_type, outcome.status,
                                          std::move(outcome.reason)});
    report_progress(emitter, queue_id, total, results);
  }

  void end(AppError error) {
    if (!failure) failure = std::move(error);
    stop.cancel();
  }
};

// Fails the action in the run: `failed` (or, when it owes a delete, its state kept), claim cleared.
support::awaitable<std::expected<ActionOutcome, AppError>> fail_in_run(Run& run, const StagedAction& action,
                                                                        std::string reason) {
  OMBREL_CO_TRY_VOID(co_await run.state->database->fail_staged_action_in_run(action.id, run.run_id, reason));
  co_return ActionOutcome{PublishActionStatus::Failed, std::move(reason)};
}

// Fails an action whose source message is no longer cached.
support::awaitable<std::expected<ActionOutcome, AppError>> fail_without_source(Run& run, const StagedAction& action) {
  std::string reason = "Message not found in local cache";
  auto missing = co_await fail_in_run(run, action, std::move(reason));
  co_return missing;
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
  const std::function<support::awaitable<database::DbResult<std::uint64_t>>()> confirm = [&] {
    return database.confirm_staged_action_send(action.id, run.run_id, copy, action.delete_original);
  };
  OMBREL_CO_TRY(const auto confirmed,
                co_await retry_store_write(fmt::format("the send of action {}", action.id), confirm, kConfirmRetries));
  co_return confirmed;
}

// A copy that owes nothing more is confirmed and moved into the history in one commit. Should that
// commit fail, the two are written one after the other as any confirmation is (retried, then
// recorded), so a copy SQS took is never left looking unconfirmed for want of the second step.
support::awaitable<std::expected<ActionOutcome, AppError>> confirm_copy(Run& run, const StagedAction& action,
                                                                         const database::Database::SentCopy& copy) {
  database::Database& database = *run.state->database;
  auto finished = co_await database.confirm_and_finish_staged_action_send(action.id, run.run_id, copy, kHistoryLimit);
  if (finished) {
    if (*finished != 1) {
      co_return std::unexpected(
          changed_outside_run(fmt::format("Action {} could not record send confirmation", action.id)));
    }
    co_return ActionOutcome{PublishActionStatus::Success, std::nullopt};
  }
  OMBREL_CO_TRY(const auto confirmed, co_await confirm_send(run, action, copy));
  if (confirmed != 1) {
    co_return std::unexpected(
        changed_outside_run(fmt::format("Action {} could not record send confirmation", action.id)));
  }
  OMBREL_CO_TRY_VOID(co_await record_outcome(run.state, run.run_id, action));
  co_return ActionOutcome{PublishActionStatus::Success, std::nullopt};
}

support::awaitable<std::expected<ActionOutcome, AppError>> send(Run& run, const StagedAction& action, bool& copy_sent) {
  database::Database& database = *run.state->database;
  // The source is read and the action marked `sending` in one commit, but only once the request
  // has been made of it: a send that cannot be made provably sent nothing, so the action may
  // simply be published again.
  std::function<bool(const CachedMessage&)> may_begin = [action](const CachedMessage& source) {
    auto prepared = prepare_send(action, source);
    return prepared && send_request(*prepared).has_value();
  };
  OMBREL_CO_TRY(auto begun, co_await database.read_source_and_begin_send(action.id, run.run_id, action.queue_id,
                                                                         action.message_id, std::move(may_begin)));
  if (!begun.source) {
    auto missing = co_await fail_without_source(run, action);
    co_return missing;
  }
  const CachedMessage& source = *begun.source;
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
  if (begun.marked != 1)
    co_return std::unexpected(changed_outside_run(fmt::format("Action {} could not transition to sending", action.id)));

  auto answer = co_await run.service.sqs.send_message(std::move(*request));
  if (answer && answer->message_id && !answer->message_id->empty()) {
    const database::Database::SentCopy copy{*answer->message_id, answer->md5_of_message_body, answer->sequence_number};
    if (!action.delete_original) {
      auto confirmed = co_await confirm_copy(run, action, copy);
      // Sent, even should the store fail from here on.
      copy_sent = true;
      co_return confirmed;
    }
    OMBREL_CO_TRY(const auto confirmed, co_await confirm_send(run, action, copy));
    if (confirmed != 1) {
      co_return std::unexpected(
          changed_outside_run(fmt::format("Action {} could not record send confirmation", action.id)));
    }
    copy_sent = true;
    // The confirmation marked the delete owed already.
    auto deleted = co_await delete_original(run.run_id, run.state, run.service, action, source, true);
    co_return deleted;
  }

  const AppError failure = answer
                               ? AppError::aws_sdk("SendMessage succeeded without a destination message ID")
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
                                                                      bool& copy_sent) {
  // An action that deletes its source goes on only once its message's visibility is extended.
  if (auto refusal = co_await run.visibility.refusal(action.id)) {
    auto refused = co_await fail_in_run(run, action, std::move(*refusal));
    co_return refused;
  }
  if (nothing_left_to_send(action)) {
    // An earlier run sent the copy and stopped before recording it.
    OMBREL_CO_TRY_VOID(co_await record_outcome(run.state, run.run_id, action));
    co_return ActionOutcome{PublishActionStatus::Success, std::nullopt};
  }
  using records::StagedExecutionState;
  const bool copy_exists = action.execution_state == StagedExecutionState::SendConfirmed ||
                           action.execution_state == StagedExecutionState::DeletePending;
  if (action.action_type != records::StagedActionType::Delete && !copy_exists) {
    auto sent = co_await send(run, action, copy_sent);
    co_return sent;
  }
  OMBREL_CO_TRY(const auto source,
                co_await run.state->database->get_cached_message(action.queue_id, action.message_id));
  if (!source) {
    auto missing = co_await fail_without_source(run, action);
    co_return missing;
  }
  auto deleted = co_await delete_original(run.run_id, run.state, run.service, action, *source);
  co_return deleted;
}

// One action of the run, its result recorded; an error ends the run.
support::awaitable<void> take(Run& run, const StagedAction& action) {
  const auto placed = copy_unsent(action) ? run.positions.find(action.id) : run.positions.end();
  const FifoPosition* position = placed != run.positions.end() ? &placed->second : nullptr;
  if (position != nullptr && run.unsent.behind(*position)) {
    auto deferred = co_await defer(run, action, std::string(kBehindUnsentInGroup));
    if (!deferred) {
      run.end(std::move(deferred).error());
      co_return;
    }
    run.record(action, std::move(*deferred));
    co_return;
  }
  bool copy_sent = false;
  auto outcome = co_await carry_out(run, action, copy_sent);
  if (position != nullptr && !copy_sent) run.unsent.add(*position);
  if (!outcome) {
    run.end(std::move(outcome).error());
    co_return;
  }
  run.record(action, std::move(*outcome));
}

// The lanes side by side, at most kActionsInFlight at once; each lane's actions in its order. The
// lanes run on one strand, so the run's record is theirs without a lock.
support::awaitable<void> take_side_by_side(Run& run, std::vector<Lane> lanes) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const support::Executor strand = boost::asio::make_strand(executor);
  auto lane_work = [&run](Lane lane) -> support::awaitable<void> {
    for (const StagedAction* action : lane) {
      if (run.stop.is_cancelled()) co_return;
      co_await take(run, *action);
    }
  };
  co_await support::for_each_bounded(strand, std::move(lanes), kActionsInFlight, run.stop, std::move(lane_work));
}

// The ordered actions as lanes: first those with a FIFO position, one lane per message group (the
// group's actions in order); then each of the others alone.
std::pair<std::vector<Lane>, std::vector<Lane>> lanes_of(const std::vector<StagedAction>& ordered,
                                                        const FifoPositions& positions) {
  std::vector<Lane> grouped;
  std::vector<Lane> alone;
  const std::string* group = nullptr;
  for (const auto& action : ordered) {
    const auto placed = positions.find(action.id);
    if (placed == positions.end()) {
      alone.push_back(Lane{&action});
      continue;
    }
    if (group == nullptr || *group != placed->second.message_group_id) grouped.emplace_back();
    group = &placed->second.message_group_id;
    grouped.back().push_back(&action);
  }
  return {std::move(grouped), std::move(alone)};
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

  // The visibility of the messages to delete is extended while the actions go on.
  const VisibilityExtension visibility =
      VisibilityExtension::start(co_await boost::asio::this_coro::executor, state, service, actions);
  Run run{state, service, std::move(queue_id), std::move(run_id), emitter, actions.size(), positions, visibility,
          std::move(unsent), {}, std::nullopt, {}};
  run.results.reserve(actions.size());
  // The FIFO groups first, side by side, then the actions without a position. The run's first
  // action goes alone: a run whose actions all meet the same refusal, or a store that cannot
  // write, learns it from one action rather than from ten under way.
  auto [grouped, alone] = lanes_of(actions, positions);
  bool first = true;
  for (auto* lanes : {&grouped, &alone}) {
    if (lanes->empty() || run.failure) continue;
    if (first) {
      first = false;
      Lane& lane = lanes->front();
      co_await take(run, *lane.front());
      lane.erase(lane.begin());
      if (lane.empty()) lanes->erase(lanes->begin());
      if (run.failure) break;
    }
    co_await take_side_by_side(run, std::move(*lanes));
  }
  // No action waits any more: the calls not yet made are not needed.
  visibility.stop();
  co_await visibility.finished();
  if (run.failure) co_return std::unexpected(std::move(*run.failure));

  PublishSummary summary;
  summary.total = run.results.size();
  summary.success = static_cast<std::uint64_t>(std::count_if(
      run.results.begin(), run.results.end(), [](const auto& r) { return r.status == PublishActionStatus::Success; }));
  summary.failed = summary.total - summary.success;
  summary.details = std::move(run.results);
  co_return summary;
}

support::awaitable<std::expected<PublishSummary, AppError>> run_tracked_publish(
    app_state::AppStatePtr state, sqs_service::SqsService service,
    app_state::WorkRegistry::PublishRegistration& registration, const PublishProgressEmitter* emitter) {
  database::Database& database = *state->database;
  const std::string& queue_id = registration.queue_id();
  // A run of this queue whose end the store refused still stands "running" with its claims; this
  // publish, the queue's only one now, ends it as start-up recovery would before its own begins.
  for (const auto& unfinished : registration.unfinished_runs()) {
    OMBREL_CO_TRY_VOID(co_await database.finish_publish_run(unfinished, "interrupted"));
    registration.mark_ended(unfinished);
  }
  auto created = co_await database.create_publish_run(queue_id);
  if (!created) {
    // The queue's row of a run still going (another instance of the program on the same store).
    if (created.error().code == SQLITE_CONSTRAINT_UNIQUE) {
      co_return std::unexpected(AppError::configuration(std::string(app_state::kPublishAlreadyRunning)));
    }
    co_return std::unexpected(AppError(created.error()));
  }
  const std::string run_id = *created;
  auto result = co_await run_publish(state, std::move(service), queue_id, run_id, emitter);
  const std::string status = !result ? "failed" : result->failed > 0 ? "partial" : "completed";
  const std::function<support::awaitable<database::DbResult<void>>()> end = [&] {
    return database.finish_publish_run(run_id, status);
  };
  auto ended = co_await retry_store_write(fmt::format("the end of publish run {}", run_id), end, kEndRetries);
  if (!ended) {
    // Nothing of the run is under way any more: the next publish of the queue ends it.
    support::log::error(kLogTarget, "Publish run {} ended without its end recorded: {}", run_id,
                        ended.error().display_text());
    registration.leave_unfinished(run_id);
    co_return std::unexpected(AppError(ended.error()));
  }
  co_return result;
}

support::awaitable<std::expected<PublishSummary, AppError>> publish_queue(app_state::AppStatePtr state,
                                                                          std::shared_ptr<support::EventSink> events,
                                                                          std::string queue_id) {
  // Registered before anything else, so that clearing the queue's cache, purging or quitting never
  // starts while this command is on its way to the run. It lasts until the command answers.
  OMBREL_CO_TRY(auto registration, state->work->register_publish(queue_id));
  const std::optional<std::string> listed_queue(queue_id);
  OMBREL_CO_TRY(const auto staged, co_await state->database->list_staged_actions(listed_queue));
  if (staged.empty()) co_return PublishSummary{};
  // Every action of a queue carries its region; the most recently updated one is listed first.
  OMBREL_CO_TRY(auto service, co_await state->connection->sqs_service(staged.front().queue_region));
  // A queue's URL carried to another endpoint reaches that endpoint's queue of the same name: the
  // run goes only when this service's connection listed the source's row and every destination's,
  // and otherwise sends nothing and leaves every action staged.
  const std::string& source_name = staged.front().queue_name;
  OMBREL_CO_TRY(const auto source, co_await app_state::cached_queue_row(*state->database, queue_id, source_name));
  OMBREL_CO_TRY_VOID(app_state::listed_through(source, source_name, service.connection));
  std::unordered_set<std::string> destinations;
  for (const auto& action : staged) {
    if (!action.target_queue_id || !destinations.insert(*action.target_queue_id).second) continue;
    const std::string name = action.target_queue_name.value_or(*action.target_queue_id);
    OMBREL_CO_TRY(const auto target,
                  co_await app_state::cached_queue_row(*state->database, *action.target_queue_id, name));
    OMBREL_CO_TRY_VOID(app_state::listed_through(target, name, service.connection));
  }
  const PublishProgressEmitter emitter(std::move(events));
  auto result = co_await run_tracked_publish(state, std::move(service), registration, &emitter);
  co_return result;
}

}  // namespace ombrel::publish_run
