// Keeping the messages a run will delete invisible until the run reaches them.
#include "publish_run/publish_run.hpp"

#include "database/database.hpp"
#include "sqs_service/visibility.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace ombrel::publish_run {

namespace {

// SQS hides a received message for at most 12 hours from its receive.
constexpr std::int64_t kVisibilityLimitSeconds = 43'200;
// A message this close to the limit cannot be kept for the shortest run.
constexpr std::int64_t kLatestAgeSeconds = 43'140;

bool deletes_its_source(const StagedAction& action) {
  return action.action_type == records::StagedActionType::Delete || action.delete_original;
}

// The receipt of each message the run will delete and the timeout asked for it: long enough for
// the run to reach the last of them (5 s each plus 30, at least 60 s), never past SQS's limit from
// the receive. An action whose message cannot be kept is named in `failures` instead.
support::awaitable<std::vector<sqs_service::VisibilityChange>> plan_extensions(
    app_state::AppStatePtr state, const std::vector<const StagedAction*>& covered, VisibilityFailures& failures) {
  const auto n = static_cast<std::int64_t>(covered.size());
  const std::int64_t requested = 5 * n < 31 ? 60 : 5 * n + 30;

  std::vector<sqs_service::VisibilityChange> changes;
  for (const StagedAction* action : covered) {
    auto loaded = co_await state->database->get_cached_message(action->queue_id, action->message_id);
    if (!loaded) {
      failures[action->id] = "Could not load message: " + loaded.error().display_text();
      continue;
    }
    if (!*loaded) continue;  // the run finds it missing and fails the action itself
    const CachedMessage& message = **loaded;
    auto receipt = state->held->actionable(action->queue_url, action->message_id, message.receipt_handle);
    if (!receipt) {
      failures[action->id] = "No valid live receipt handle is available";
      continue;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(held_messages::now() - receipt->received_at).count();
    if (age > kLatestAgeSeconds) {
      failures[action->id] = "Message is too close to SQS's 12-hour visibility limit";
      continue;
    }
    const auto timeout = static_cast<std::int32_t>(std::min(kVisibilityLimitSeconds - std::max<std::int64_t>(age, 0), requested));
    changes.push_back(sqs_service::VisibilityChange{action->id, message.receipt_handle, timeout});
  }
  co_return changes;
}

// Moves the deadlines of the receipts SQS extended (`extended`: action ids) to the timeouts asked
// for in `changes`; a receipt that cannot be tracked is named in `failures`.
support::awaitable<void> track_extensions(app_state::AppStatePtr state, const std::vector<const StagedAction*>& covered,
                                          const std::vector<sqs_service::VisibilityChange>& changes,
                                          const std::vector<std::string>& extended, VisibilityFailures& failures) {
  // By action id: the timeout asked for and the receipt handle it was asked under.
  std::unordered_map<std::string, const sqs_service::VisibilityChange*> asked;
  for (const auto& change : changes) asked.insert_or_assign(change.id, &change);
  for (const std::string& id : extended) {
    auto covered_action = std::find_if(covered.begin(), covered.end(), [&](const StagedAction* a) { return a->id == id; });
    auto change = asked.find(id);
    if (covered_action == covered.end() || change == asked.end()) continue;
    const StagedAction& action = **covered_action;
    auto reloaded = co_await state->database->get_cached_message(action.queue_id, action.message_id);
    if (!reloaded || !*reloaded) continue;
    // Only the receipt SQS extended moves: a newer receive (a fetch in between) holds another
    // handle, whose visibility this call did not change.
    const std::string& extended_handle = change->second->receipt_handle;
    const std::string& handle = (*reloaded)->receipt_handle == extended_handle ? extended_handle : std::string();
    auto tracked = state->held->extend(action.queue_url, action.message_id, handle, change->second->visibility_timeout);
    if (!tracked) failures[id] = "Could not track visibility: " + tracked.error().display_text();
  }
}

}  // namespace

support::awaitable<VisibilityFailures> extend_visibility(app_state::AppStatePtr state, sqs_service::SqsService service,
                                                         const std::vector<StagedAction>& actions) {
  VisibilityFailures failures;
  std::vector<const StagedAction*> covered;
  for (const auto& action : actions) {
    if (deletes_its_source(action)) covered.push_back(&action);
  }
  if (covered.empty()) co_return failures;

  const std::vector<sqs_service::VisibilityChange> changes = co_await plan_extensions(state, covered, failures);
  if (changes.empty()) co_return failures;

  std::string queue_url = covered.front()->queue_url;
  std::vector<sqs_service::VisibilityChange> to_send = changes;
  const sqs_service::VisibilityChanges answer =
      co_await sqs_service::change_message_visibility(std::move(service), std::move(queue_url), std::move(to_send));
  if (answer.failure) {
    // One group failed: the run cannot rely on any of them, and no deadline moves.
    const std::string reason = "Visibility extension failed: " + answer.failure->display_text();
    for (const StagedAction* action : covered) failures[action->id] = reason;
    co_return failures;
  }
  for (const auto& [id, text] : answer.refused) failures[id] = "Visibility extension failed: " + text;

  co_await track_extensions(state, covered, changes, answer.changed, failures);
  co_return failures;
}

}  // namespace ombrel::publish_run
