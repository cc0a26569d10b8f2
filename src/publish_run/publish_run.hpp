#pragma once
// Publishing the staged actions of one queue in a tracked run.
//
// A run claims the queue's idle actions (its run id in `publisher_run_id`), orders them (FIFO
// sources by message group and sequence number first) and carries the actions out while it extends
// the visibility of the messages it will delete (an action that deletes its source waits for its
// own message's extension), up to ten side by side where order allows: one message
// group's actions strictly one after the other, different groups, and the actions of a Standard
// source, at the same time. A send whose message group has an earlier message not sent (refused,
// its outcome unknown, or waiting outside the run) is left as it is for a later run, so that each
// group reaches its destination in order. Each action's state is committed before each AWS call
// that depends on it (`sending` before SendMessage, `delete_pending` before DeleteMessage) and after
// it (`send_confirmed`; a copy's confirmation together with its move into the history), so that a
// crash at any point leaves every started action where start-up recovery and the resolution
// commands can take it: nothing is lost, and nothing is sent twice without the user's say. The
// states of actions going side by side share commits (`Database::write_run_state`).
#include "app_state/app_state.hpp"
#include "records/app_error.hpp"
#include "records/messages.hpp"
#include "records/staged.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"
#include "support/command_bridge.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel::publish_run {

using records::AppError;
using records::CachedMessage;
using records::PublishActionResult;
using records::PublishActionStatus;
using records::PublishSummary;
using records::StagedAction;

// ---- what a send puts on the wire ----

struct PreparedSend {
  std::string destination_queue_url;
  std::string body;
  std::optional<std::string> message_group_id;
  std::optional<std::string> message_deduplication_id;
  std::optional<records::MessageAttributeMap> message_attributes;
};

// The send of a `send` or `edit_send` action, or Configuration "Send action is missing a
// destination queue" / "Edit & Send action is missing an edited body".
std::expected<PreparedSend, AppError> prepare_send(const StagedAction& action, const CachedMessage& source);

// Whether a failed send proves that SQS did not take the message (safe to send again); otherwise
// the outcome is unknown and a retry may deliver a second copy.
bool is_definite_send_rejection(const AppError& error);

// ---- FIFO order ----

struct FifoPosition {
  std::string message_group_id;
  std::string sequence_number;
};
using FifoPositions = std::unordered_map<std::string, FifoPosition>;  // by action id

// Numeric order of sequence numbers of any length, without converting them: leading zeros
// dropped, then the shorter is smaller, then bytes decide.
std::strong_ordering compare_sequence_numbers(std::string_view x, std::string_view y);

// Positioned actions first, by (group bytes, sequence number); the others after them.
bool fifo_order_less(const FifoPositions& positions, const StagedAction& a, const StagedAction& b);

// The message's place in its FIFO queue: its "MessageGroupId" and "SequenceNumber", when it has both.
std::optional<FifoPosition> fifo_position_of(const CachedMessage& message);

// The message groups that have a message whose copy has not reached its destination (refused, its
// outcome unknown, or not yet sent), each by the lowest such sequence number. A later message of
// such a group is not sent, so that the destination receives the group in its order.
class UnsentGroups {
 public:
  void add(const FifoPosition& position);
  // Whether an earlier message of the position's group has not been sent.
  bool behind(const FifoPosition& position) const;

 private:
  std::unordered_map<std::string, std::string> first_unsent_;  // group -> sequence number
};

// The reason recorded on a send left for a later run because of an earlier one of its group.
inline constexpr std::string_view kBehindUnsentInGroup =
    "Not sent: an earlier message of its message group has not been published";

// ---- progress ----

// Receives one progress record after each action of a run.
class PublishProgressEmitter {
 public:
  explicit PublishProgressEmitter(std::shared_ptr<support::EventSink> events) : events_(std::move(events)) {}
  virtual ~PublishProgressEmitter() = default;
  // Emits "publish-progress"; a failed emit is dropped.
  virtual void emit(const records::PublishProgress& progress) const;

 private:
  std::shared_ptr<support::EventSink> events_;
};

// Reports the last of `results` as {queue_id, completed, total, message_id, status}.
void report_progress(const PublishProgressEmitter* emitter, const std::string& queue_id, std::uint64_t total,
                     const std::vector<PublishActionResult>& results);

// ---- the steps ----

// A queue keeps the outcomes of its last 100 actions.
inline constexpr std::int64_t kHistoryLimit = 100;

// At most this many actions of a run are under way at once.
inline constexpr std::size_t kActionsInFlight = 10;

// Action id -> why it must not proceed.
using VisibilityFailures = std::unordered_map<std::string, std::string>;

// At most this many ChangeMessageVisibilityBatch calls of a run are under way at once.
inline constexpr std::size_t kExtensionCallsInFlight = 4;

// Keeps the messages that the run will delete invisible for the run (60 s, or 5 s per such action
// plus 30 when more, never past SQS's 12 hours from the receive) through their live receipts, and
// moves the receipts' deadlines. The actions that delete their source go in the run's order, ten to
// a ChangeMessageVisibilityBatch call (each message's receipt checked just before its call), at
// most kExtensionCallsInFlight calls at once, while the run's actions are under way: each action
// waits only for the answer about its own message. Entries SQS refuses fail their actions; a call
// that fails fails the actions of its entries and of every call not yet made, and no further call
// is made. Never fails as a whole: what could not be extended is named by action id.
class VisibilityExtension {
 public:
  // Starts the calls on `executor` for those of `actions` that delete their source.
  static VisibilityExtension start(support::Executor executor, app_state::AppStatePtr state,
                                   sqs_service::SqsService service, const std::vector<StagedAction>& actions);

  // Waits for the answer about the action's message: nothing when the action may go on (its
  // receipt extended, or nothing of it to extend), otherwise why it must not.
  support::awaitable<std::optional<std::string>> refusal(const std::string& action_id) const;

  // Makes no further call; the calls under way finish. For when no action will wait any more.
  void stop() const;

  // Waits until no call is under way and none will be made.
  support::awaitable<void> finished() const;

  // The actions answered so far that must not proceed, with why.
  VisibilityFailures failures() const;

  // What the task that makes the calls shares with the actions that wait (visibility.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct ActionOutcome {
  PublishActionStatus status = PublishActionStatus::Success;
  std::optional<std::string> reason;
};

// Moves a finished action into the history (success) and trims the queue's history to 100; with
// `source_deleted`, its source message leaves the cache in the same transaction.
support::awaitable<std::expected<void, AppError>> record_outcome(app_state::AppStatePtr state, std::string run_id,
                                                                 const StagedAction& action,
                                                                 bool source_deleted = false);

// Deletes the action's source message from SQS and then from the cache, marking the action
// `delete_pending` first (unless `already_owed`: a move's confirmation marked it); a failed delete
// leaves it owed. An error ends the run.
support::awaitable<std::expected<ActionOutcome, AppError>> delete_original(std::string run_id,
                                                                            app_state::AppStatePtr state,
                                                                            sqs_service::SqsService service,
                                                                            const StagedAction& action,
                                                                            const CachedMessage& message,
                                                                            bool already_owed = false);

// One run over the queue's claimable actions; the caller has created the run's row.
support::awaitable<std::expected<PublishSummary, AppError>> run_publish(app_state::AppStatePtr state,
                                                                        sqs_service::SqsService service,
                                                                        std::string queue_id, std::string run_id,
                                                                        const PublishProgressEmitter* emitter);

// The run of the registration's queue with its row: created "running" (a unique-index refusal is
// Configuration `app_state::kPublishAlreadyRunning`), ended "completed", "partial" or "failed" with
// what it leaves settled (`Database::finish_publish_run`, tried again for a while when the store
// refuses). A run whose end is still refused then is noted in the registration, and the queue's
// next tracked run ends it "interrupted" before creating its own row.
support::awaitable<std::expected<PublishSummary, AppError>> run_tracked_publish(
    app_state::AppStatePtr state, sqs_service::SqsService service,
    app_state::WorkRegistry::PublishRegistration& registration, const PublishProgressEmitter* emitter);

// "publish_staged_actions": refused with `app_state::kPublishAlreadyRunning` while a publish of the
// queue is registered; nothing staged gives the empty summary; otherwise the region's service
// (from the most recently updated action) and the tracked run. A source or destination row that
// the service's connection did not list (`app_state::listed_through`) is refused as QueueNotFound
// before anything is claimed or sent. Clearing and purging wait for it.
support::awaitable<std::expected<PublishSummary, AppError>> publish_queue(app_state::AppStatePtr state,
                                                                          std::shared_ptr<support::EventSink> events,
                                                                          std::string queue_id);

}  // namespace ombrel::publish_run
