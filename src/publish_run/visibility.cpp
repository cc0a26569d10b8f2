// Keeping the messages a run will delete invisible until the run reaches them.
#include "publish_run/publish_run.hpp"

#include "database/database.hpp"
#include "sqs_service/visibility.hpp"
#include "support/fan_out.hpp"
#include "support/log.hpp"
#include "support/signal.hpp"
#include "support/task.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <numeric>
#include <span>

namespace ombrel::publish_run {

namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::publish_run";

// SQS hides a received message for at most 12 hours from its receive.
constexpr std::int64_t kVisibilityLimitSeconds = 43'200;
// A message this close to the limit cannot be kept for the shortest run.
constexpr std::int64_t kLatestAgeSeconds = 43'140;

bool deletes_its_source(const StagedAction& action) {
  return action.action_type == records::StagedActionType::Delete || action.delete_original;
}

// The receipt of each message of `covered` and the timeout asked for it: `requested` (long enough
// for the run to reach the last message it will delete), never past SQS's limit from the receive.
// An action whose message cannot be kept is named in `failures` instead.
support::awaitable<std::vector<sqs_service::VisibilityChange>> plan_extensions(
    app_state::AppStatePtr state, std::span<const StagedAction> covered, std::int64_t requested,
    VisibilityFailures& failures) {
  std::vector<sqs_service::VisibilityChange> changes;
  for (const StagedAction& action : covered) {
    auto loaded = co_await state->database->get_cached_message(action.queue_id, action.message_id);
    if (!loaded) {
      failures[action.id] = "Could not load message: " + loaded.error().display_text();
      continue;
    }
    if (!*loaded) continue;  // the run finds it missing and fails the action itself
    const CachedMessage& message = **loaded;
    auto receipt = state->held->actionable(action.queue_url, action.message_id, message.receipt_handle);
    if (!receipt) {
      failures[action.id] = "No valid live receipt handle is available";
      continue;
    }
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(held_messages::now() - receipt->received_at).count();
    if (age > kLatestAgeSeconds) {
      failures[action.id] = "Message is too close to SQS's 12-hour visibility limit";
      continue;
    }
    const auto timeout =
        static_cast<std::int32_t>(std::min(kVisibilityLimitSeconds - std::max<std::int64_t>(age, 0), requested));
    changes.push_back(sqs_service::VisibilityChange{action.id, message.receipt_handle, timeout});
  }
  co_return changes;
}

// Moves the deadlines of the receipts SQS extended (`extended`: action ids) to the timeouts asked
// for in `changes`; a receipt that cannot be tracked is named in `failures`.
support::awaitable<void> track_extensions(app_state::AppStatePtr state, std::span<const StagedAction> covered,
                                          const std::vector<sqs_service::VisibilityChange>& changes,
                                          const std::vector<std::string>& extended, VisibilityFailures& failures) {
  // By action id: the timeout asked for and the receipt handle it was asked under.
  std::unordered_map<std::string, const sqs_service::VisibilityChange*> asked;
  for (const auto& change : changes) asked.insert_or_assign(change.id, &change);
  for (const std::string& id : extended) {
    auto covered_action =
        std::find_if(covered.begin(), covered.end(), [&](const StagedAction& a) { return a.id == id; });
    auto change = asked.find(id);
    if (covered_action == covered.end() || change == asked.end()) continue;
    const StagedAction& action = *covered_action;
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

// The calls of one run's extension, shared by the task that makes them and the actions that wait.
struct VisibilityExtension::State {
  app_state::AppStatePtr app;
  sqs_service::SqsService service;
  // The actions that delete their source, in the run's order; call `c` covers those from
  // c * kMaxVisibilityBatch on.
  std::vector<StagedAction> covered;
  std::unordered_map<std::string, std::size_t> call_of;  // action id -> its call
  std::int64_t requested = 0;
  support::CancellationToken stop;
  support::TaskHandle task;

  enum class Call { Waiting, Started, Answered };
  mutable std::mutex mutex;
  std::vector<Call> calls;
  VisibilityFailures failures;
  // The reason of the first call that failed: the calls not yet made end with it.
  std::optional<std::string> call_failure;
  // Woken whenever a call is answered.
  support::Notification answered;

  std::span<const StagedAction> covered_by(std::size_t call) const {
    const std::size_t first = call * sqs_service::kMaxVisibilityBatch;
    return std::span<const StagedAction>(covered).subspan(
        first, std::min(sqs_service::kMaxVisibilityBatch, covered.size() - first));
  }

  // Takes the call on, unless a call has failed meanwhile (then it ends with that failure).
  bool begin(std::size_t call) {
    std::lock_guard lock(mutex);
    if (calls[call] != Call::Waiting || call_failure) return false;
    calls[call] = Call::Started;
    return true;
  }

  // Ends the call with what it could not extend; with `failed`, also every call not yet made.
  void answer(std::size_t call, VisibilityFailures refused, std::optional<std::string> failed = std::nullopt) {
    {
      std::lock_guard lock(mutex);
      calls[call] = Call::Answered;
      failures.merge(refused);
      if (failed && !call_failure) call_failure = std::move(failed);
    }
    if (failed) {
      stop.cancel();
      end_unanswered(false);
    }
    answered.notify_waiters();
  }

  // Ends the calls not made (with `started_too`, also those under way) with the first failure, or,
  // when none failed, as not extended: their actions must not proceed.
  void end_unanswered(bool started_too) {
    {
      std::lock_guard lock(mutex);
      const std::string reason = call_failure.value_or("Visibility extension failed: the run ended before it");
      for (std::size_t call = 0; call < calls.size(); ++call) {
        if (calls[call] == Call::Answered || (!started_too && calls[call] == Call::Started)) continue;
        calls[call] = Call::Answered;
        for (const StagedAction& action : covered_by(call)) failures.try_emplace(action.id, reason);
      }
    }
    answered.notify_waiters();
  }
};

namespace {

// One ChangeMessageVisibilityBatch call: its receipts checked, the call made, the deadlines of what
// SQS extended moved.
support::awaitable<void> extend_call(std::shared_ptr<VisibilityExtension::State> shared, std::size_t call) {
  if (!shared->begin(call)) co_return;
  const std::span<const StagedAction> covered = shared->covered_by(call);
  VisibilityFailures failures;
  const std::vector<sqs_service::VisibilityChange> changes =
      co_await plan_extensions(shared->app, covered, shared->requested, failures);
  if (changes.empty()) {
    shared->answer(call, std::move(failures));
    co_return;
  }
  const sqs_service::VisibilityChanges answer =
      co_await sqs_service::change_message_visibility(shared->service, covered.front().queue_url, changes);
  if (answer.failure) {
    // Nothing of this call moves, and no further call is made: what failed one call would likely
    // fail the next.
    std::string reason = "Visibility extension failed: " + answer.failure->display_text();
    for (const auto& change : changes) failures[change.id] = reason;
    shared->answer(call, std::move(failures), std::move(reason));
    co_return;
  }
  for (const auto& [id, text] : answer.refused) failures[id] = "Visibility extension failed: " + text;
  co_await track_extensions(shared->app, covered, changes, answer.changed, failures);
  shared->answer(call, std::move(failures));
}

support::awaitable<void> extend_all(std::shared_ptr<VisibilityExtension::State> shared) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::size_t> calls(shared->calls.size());
  std::iota(calls.begin(), calls.end(), std::size_t{0});
  auto work = [shared](std::size_t call) -> support::awaitable<void> { co_await extend_call(shared, call); };
  try {
    co_await support::for_each_bounded(executor, std::move(calls), kExtensionCallsInFlight, shared->stop,
                                       std::move(work));
  } catch (const std::exception& error) {
    support::log::error(kLogTarget, "The visibility extension stopped: {}", error.what());
  }
  // Stopped, or a call broke off: no action waits for an answer that will not come.
  shared->end_unanswered(true);
}

}  // namespace

VisibilityExtension VisibilityExtension::start(support::Executor executor, app_state::AppStatePtr state,
                                               sqs_service::SqsService service,
                                               const std::vector<StagedAction>& actions) {
  auto shared = std::make_shared<State>();
  shared->app = std::move(state);
  shared->service = std::move(service);
  for (const auto& action : actions) {
    if (!deletes_its_source(action)) continue;
    shared->call_of.emplace(action.id, shared->covered.size() / sqs_service::kMaxVisibilityBatch);
    shared->covered.push_back(action);
  }
  // Long enough for the run to reach the last of them: 5 s each plus 30, at least 60 s.
  const auto n = static_cast<std::int64_t>(shared->covered.size());
  shared->requested = 5 * n < 31 ? 60 : 5 * n + 30;
  const std::size_t call_count =
      (shared->covered.size() + sqs_service::kMaxVisibilityBatch - 1) / sqs_service::kMaxVisibilityBatch;
  shared->calls.assign(call_count, State::Call::Waiting);
  if (call_count > 0) shared->task = support::TaskHandle::spawn(executor, extend_all(shared));
  VisibilityExtension extension;
  extension.state_ = std::move(shared);
  return extension;
}

support::awaitable<std::optional<std::string>> VisibilityExtension::refusal(const std::string& action_id) const {
  const auto placed = state_->call_of.find(action_id);
  if (placed == state_->call_of.end()) co_return std::nullopt;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Registered before the look, so an answer given after it still wakes this wait.
    auto wakeup = state_->answered.register_waiter(executor);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->calls[placed->second] == State::Call::Answered) {
        const auto failed = state_->failures.find(action_id);
        if (failed == state_->failures.end()) co_return std::nullopt;
        co_return failed->second;
      }
    }
    co_await wakeup->wait_until(std::chrono::steady_clock::time_point::max());
  }
}

void VisibilityExtension::stop() const { state_->stop.cancel(); }

support::awaitable<void> VisibilityExtension::finished() const { co_await state_->task.wait(); }

VisibilityFailures VisibilityExtension::failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

}  // namespace ombrel::publish_run
