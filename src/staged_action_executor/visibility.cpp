// Keeping the messages a run will delete invisible until the run reaches them.
#include "staged_action_executor/executor.hpp"

#include "database/database.hpp"
#include "held_messages/release.hpp"
#include "sqs_service/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace ombrel::staged_action_executor {

namespace {

// SQS hides a received message for at most 12 hours from its receive.
constexpr std::int64_t kVisibilityLimitSeconds = 43'200;
// A message this close to the limit cannot be kept for the shortest run.
constexpr std::int64_t kLatestAgeSeconds = 43'140;
constexpr std::size_t kBatchSize = 10;

bool deletes_its_source(const StagedAction& action) {
  return action.action_type == records::StagedActionType::Delete || action.delete_original;
}

struct Entry {
  std::string id;
  std::string receipt_handle;
  std::int32_t visibility_timeout = 0;
};

}  // namespace

support::awaitable<VisibilityFailures> extend_visibility(app_state::AppStatePtr state, sqs_service::SqsService service,
                                                         const std::vector<StagedAction>& actions) {
  VisibilityFailures failures;
  std::vector<const StagedAction*> covered;
  for (const auto& action : actions) {
    if (deletes_its_source(action)) covered.push_back(&action);
  }
  if (covered.empty()) co_return failures;

  // Long enough for the run to reach the last of them: 5 s each plus 30, at least 60 s.
  const auto n = static_cast<std::int64_t>(covered.size());
  const std::int64_t requested = 5 * n < 31 ? 60 : 5 * n + 30;

  std::vector<Entry> entries;
  // By action id: the timeout asked for and the receipt handle it was asked under.
  std::unordered_map<std::string, std::int32_t> timeouts;
  std::unordered_map<std::string, std::string> extended_handles;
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
    entries.push_back(Entry{action->id, message.receipt_handle, timeout});
    timeouts[action->id] = timeout;
    extended_handles[action->id] = message.receipt_handle;
  }
  if (entries.empty()) co_return failures;

  const std::string& queue_url = covered.front()->queue_url;
  std::vector<std::string> extended;
  std::vector<aws::BatchFailure> refused;
  for (std::size_t start = 0; start < entries.size(); start += kBatchSize) {
    std::vector<aws::VisibilityEntry> batch;
    std::optional<AppError> failure;
    for (std::size_t i = start; i < std::min(entries.size(), start + kBatchSize) && !failure; ++i) {
      auto built = held_messages::build_batch_entry(entries[i].id, entries[i].receipt_handle,
                                                        entries[i].visibility_timeout);
      if (built) {
        batch.push_back(std::move(*built));
      } else {
        failure = std::move(built).error();
      }
    }
    if (!failure) {
      auto answer = co_await service.sqs.change_message_visibility_batch(queue_url, std::move(batch));
      if (answer) {
        extended.insert(extended.end(), answer->successful.begin(), answer->successful.end());
        refused.insert(refused.end(), answer->failed.begin(), answer->failed.end());
        continue;
      }
      failure = sqs_service::map_change_message_visibility_error(queue_url, answer.error());
    }
    // One group failed: the run cannot rely on any of them, and no deadline moves.
    const std::string reason = "Visibility extension failed: " + failure->display_text();
    for (const StagedAction* action : covered) failures[action->id] = reason;
    co_return failures;
  }
  for (const auto& [id, text] : held_messages::index_batch_entries(refused)) {
    failures[id] = "Visibility extension failed: " + text;
  }

  for (const std::string& id : extended) {
    auto covered_action = std::find_if(covered.begin(), covered.end(), [&](const StagedAction* a) { return a->id == id; });
    auto timeout = timeouts.find(id);
    if (covered_action == covered.end() || timeout == timeouts.end()) continue;
    const StagedAction& action = **covered_action;
    auto reloaded = co_await state->database->get_cached_message(action.queue_id, action.message_id);
    if (!reloaded || !*reloaded) continue;
    // Only the receipt SQS extended moves: a newer receive (a fetch in between) holds another
    // handle, whose visibility this call did not change.
    const std::string& extended_handle = extended_handles[id];
    const std::string& handle = (*reloaded)->receipt_handle == extended_handle ? extended_handle : std::string();
    auto tracked = state->held->extend(action.queue_url, action.message_id, handle, timeout->second);
    if (!tracked) failures[id] = "Could not track visibility: " + tracked.error().display_text();
  }
  co_return failures;
}

}  // namespace ombrel::staged_action_executor
