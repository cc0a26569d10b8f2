/*
 * Models staged queue actions from request to history: plain aggregates first, then the traits
 * that map them to JSON keys and spellings. An action is described by an upsert request, held as a
 * full record with its execution state, and reported through publish results, progress payloads
 * and history entries, the last of which embed the whole record. Each struct and enumeration here
 * has a specialization in the codec namespace below, so a change to a member or enumerator needs a
 * matching change there. C++ requires those specializations to be declared before any use that
 * would instantiate the primary template, so they belong in the same header as the types.
 */
#pragma once
// The staged action record with its three enumerations, the requests of the staged-action commands,
// the publish summary, the "publish-progress" payload and the history entry.
#include "records/codec.hpp"
#include "records/messages.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::records {

// "delete", "send", "edit_send" (also the text of staged_actions.action_type).
enum class StagedActionType { Delete, Send, EditSend };

// "pending", "sending", "send_confirmed", "delete_pending", "outcome_unknown", "failed".
enum class StagedExecutionState { Pending, Sending, SendConfirmed, DeletePending, OutcomeUnknown, Failed };

// "success", "skipped", "failed"; "skipped" is read but never written by the program.
enum class StagedActionOutcome { Success, Skipped, Failed };

// One staged action; its 26 keys are the 26 columns of staged_actions. Written with every key (none
// as null); stored as compact JSON text in staged_action_history.action_json and read back with
// `from_json<StagedAction>(text)`.
struct StagedAction {
  std::string id{};
  std::string queue_id{};
  std::string queue_name{};
  std::string queue_url{};
  std::string queue_region{};
  std::string message_id{};
  // The initializer matters for enumerations and bools: without it a default-constructed record
  // would hold an indeterminate value. It also means that a record whose type is never set reads
  // as a delete.
  StagedActionType action_type = StagedActionType::Delete;
  std::optional<std::string> target_queue_id{};
  std::optional<std::string> target_queue_url{};
  std::optional<std::string> target_queue_name{};
  // No value and an empty string are different states: the first says there is no edited body, the
  // second that the edited body is empty. The attributes below make the same distinction between
  // no map and an empty map.
  std::optional<std::string> edited_body{};
  std::optional<MessageAttributeMap> edited_attributes{};
  bool delete_original = false;
  std::string operation_id{};
  // Tracks progress through execution separately from last_status, which has its own enumeration.
  // The two share the spelling "failed", so a reader of the JSON must go by the key and not by the
  // word alone.
  StagedExecutionState execution_state = StagedExecutionState::Pending;
  std::optional<std::string> publisher_run_id{};
  std::optional<std::string> destination_message_id{};
  std::optional<std::string> destination_body_md5{};
  std::optional<std::string> destination_sequence_number{};
  std::string deduplication_id{};
  std::optional<std::string> send_confirmed_at{};
  std::string created_at{};
  std::string updated_at{};
  // No value stands apart from the three outcomes, so an action without a recorded outcome is not
  // mistaken for a skipped or failed one.
  std::optional<StagedActionOutcome> last_status{};
  std::optional<std::string> last_reason{};
  std::optional<std::string> last_attempted_at{};
  // Compares member by member, timestamps included, so two records that differ only in updated_at
  // are unequal. It needs MessageAttributeMap to be comparable too, otherwise the defaulted
  // operator is deleted.
  bool operator==(const StagedAction&) const = default;
};

// The argument "request" of "upsert_staged_action", and each element of UpsertStagedActionsRequest.
struct UpsertStagedActionRequest {
  // The request has 12 members, each with the name and type of its counterpart in StagedAction.
  // The other 14, such as id, operation_id, execution_state and the timestamps, have no place here
  // and so cannot come from the request.
  std::string queue_id{};
  std::string queue_name{};
  std::string queue_url{};
  std::string queue_region{};
  std::string message_id{};
  StagedActionType action_type = StagedActionType::Delete;
  std::optional<std::string> target_queue_id{};
  std::optional<std::string> target_queue_url{};
  std::optional<std::string> target_queue_name{};
  std::optional<std::string> edited_body{};
  std::optional<MessageAttributeMap> edited_attributes{};
  bool delete_original = false;  // absent gives false
  bool operator==(const UpsertStagedActionRequest&) const = default;
};

// The argument "request" of "upsert_staged_actions".
struct UpsertStagedActionsRequest {
  // Each element carries its own queue fields, so the type itself does not tie a batch to one
  // queue.
  std::vector<UpsertStagedActionRequest> actions{};
  bool operator==(const UpsertStagedActionsRequest&) const = default;
};

// The argument "request" of "list_staged_actions"; none lists every queue's actions.
struct ListStagedActionsRequest {
  std::optional<std::string> queue_id{};
  bool operator==(const ListStagedActionsRequest&) const = default;
};

// The argument "request" of "remove_staged_action".
struct RemoveStagedActionRequest {
  // Removal names the action by queue and message together, while the retry, cancel and abandon
  // requests carry an action_id instead.
  std::string queue_id{};
  std::string message_id{};
  bool operator==(const RemoveStagedActionRequest&) const = default;
};

// The argument "request" of "clear_staged_actions".
struct ClearStagedActionsRequest {
  std::string queue_id{};
  bool operator==(const ClearStagedActionsRequest&) const = default;
};

// The argument "request" of "publish_staged_actions".
struct PublishStagedActionsRequest {
  std::string queue_id{};
  bool operator==(const PublishStagedActionsRequest&) const = default;
};

// The argument "request" of "list_staged_action_history" and "clear_staged_action_history".
struct StagedActionHistoryRequest {
  std::string queue_id{};
  bool operator==(const StagedActionHistoryRequest&) const = default;
};

// The argument "request" of "retry_outcome_unknown_action" and "cancel_outcome_unknown_action".
struct ResolveOutcomeUnknownRequest {
  std::string action_id{};
  bool acknowledge_possible_duplicate = false;  // absent gives false
  bool operator==(const ResolveOutcomeUnknownRequest&) const = default;
};

// The argument "request" of "abandon_staged_action_delete".
struct AbandonStagedActionDeleteRequest {
  std::string action_id{};
  bool operator==(const AbandonStagedActionDeleteRequest&) const = default;
};

// "success", "failed".
enum class PublishActionStatus { Success, Failed };

// One action's line in PublishSummary::details. It holds both the action's id and the message's
// id, so a result can be matched to either; PublishProgress carries only the message's id.
struct PublishActionResult {
  std::string staged_action_id{};
  std::string message_id{};
  StagedActionType action_type = StagedActionType::Delete;
  // A default-constructed result already reads as a success, so code that reports a failure has to
  // set this as well as the reason.
  PublishActionStatus status = PublishActionStatus::Success;
  std::optional<std::string> reason{};  // null for a successful action
  bool operator==(const PublishActionResult&) const = default;
};

// The result of "publish_staged_actions".
struct PublishSummary {
  // The counters are stored, not computed from details: filling the list does not change them, so
  // the code that builds the summary must keep all four members in step. For one success and one
  // failure that means total 2, success 1, failed 1 and two details.
  std::uint64_t total = 0;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::vector<PublishActionResult> details{};
  bool operator==(const PublishSummary&) const = default;
};

// The payload of "publish-progress".
struct PublishProgress {
  std::string queue_id{};
  // Read together with total, as in 3 of 10; the message_id and status below belong to one action,
  // not to the run as a whole.
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string message_id{};
  PublishActionStatus status = PublishActionStatus::Success;
  bool operator==(const PublishProgress&) const = default;
};

// One element of the result of "list_staged_action_history".
struct StagedActionHistoryEntry {
  std::string id{};
  // May be absent, and is then still part of the entry as an empty optional; the nested action has
  // its own optional publisher_run_id.
  std::optional<std::string> run_id{};
  std::string queue_id{};
  // Held by value, so the entry owns a complete copy and does not change when another StagedAction
  // is edited. Both levels have id and queue_id, which do not clash because the action is nested
  // under its own key.
  StagedAction action{};  // written as a nested object
  std::string completed_at{};
  bool operator==(const StagedActionHistoryEntry&) const = default;
};

}  // namespace ombrel::records

namespace ombrel::records::codec {

template <>
struct EnumTraits<StagedActionType> {
  // The strings name no enumerator, so position is the only link: index 0 is Delete, 1 is Send, 2
  // is EditSend. Reordering either side alone would swap meanings without a compile error. The
  // same words are stored in the database, so changing one leaves existing rows with the old word.
  static constexpr std::array<std::string_view, 3> spellings{"delete", "send", "edit_send"};
};

template <>
struct EnumTraits<StagedExecutionState> {
  // A new enumerator needs a new spelling at the same position and a larger count. Too many
  // strings for the count fail to compile, but too few do not: the remaining elements become empty
  // views.
  static constexpr std::array<std::string_view, 6> spellings{"pending",        "sending",         "send_confirmed",
                                                             "delete_pending", "outcome_unknown", "failed"};
};

template <>
struct EnumTraits<StagedActionOutcome> {
  // "failed" is at index 2 here but at index 1 in PublishActionStatus, so the two enumerations
  // must be converted by name. Casting the number 1 from PublishActionStatus::Failed would give
  // Skipped.
  static constexpr std::array<std::string_view, 3> spellings{"success", "skipped", "failed"};
};

template <>
struct EnumTraits<PublishActionStatus> {
  static constexpr std::array<std::string_view, 2> spellings{"success", "failed"};
};

template <>
struct RecordTraits<StagedAction> {
  using R = StagedAction;
  static constexpr std::string_view expecting = "struct StagedAction";
  // History rows keep JSON text written from this table, so renaming a key or adding one affects
  // how older rows read back. The compiler does not check the table against the struct: a member
  // left out still compiles, as does a key paired with the wrong string member. Unlike in the
  // upsert request, delete_original has no with_default() here.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("queue_id", &R::queue_id),
      field("queue_name", &R::queue_name),
      field("queue_url", &R::queue_url),
      field("queue_region", &R::queue_region),
      field("message_id", &R::message_id),
      field("action_type", &R::action_type),
      field("target_queue_id", &R::target_queue_id),
      field("target_queue_url", &R::target_queue_url),
      field("target_queue_name", &R::target_queue_name),
      field("edited_body", &R::edited_body),
      field("edited_attributes", &R::edited_attributes),
      field("delete_original", &R::delete_original),
      field("operation_id", &R::operation_id),
      field("execution_state", &R::execution_state),
      field("publisher_run_id", &R::publisher_run_id),
      field("destination_message_id", &R::destination_message_id),
      field("destination_body_md5", &R::destination_body_md5),
      field("destination_sequence_number", &R::destination_sequence_number),
      field("deduplication_id", &R::deduplication_id),
      field("send_confirmed_at", &R::send_confirmed_at),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
      field("last_status", &R::last_status),
      field("last_reason", &R::last_reason),
      field("last_attempted_at", &R::last_attempted_at),
  };
};

template <>
struct RecordTraits<UpsertStagedActionRequest> {
  using R = UpsertStagedActionRequest;
  static constexpr std::string_view expecting = "struct UpsertStagedActionRequest";
  // Only delete_original is marked with_default(), so a request may leave it out and get false.
  // The key names repeat those of StagedAction and should change together with them.
  static constexpr auto fields = std::tuple{
      field("queue_id", &R::queue_id),
      field("queue_name", &R::queue_name),
      field("queue_url", &R::queue_url),
      field("queue_region", &R::queue_region),
      field("message_id", &R::message_id),
      field("action_type", &R::action_type),
      field("target_queue_id", &R::target_queue_id),
      field("target_queue_url", &R::target_queue_url),
      field("target_queue_name", &R::target_queue_name),
      field("edited_body", &R::edited_body),
      field("edited_attributes", &R::edited_attributes),
      field("delete_original", &R::delete_original).with_default(),
  };
};

template <>
struct RecordTraits<UpsertStagedActionsRequest> {
  static constexpr std::string_view expecting = "struct UpsertStagedActionsRequest";
  // The list sits under a key, so the request is an object such as {"actions": [...]} and not a
  // bare array.
  static constexpr auto fields = std::tuple{field("actions", &UpsertStagedActionsRequest::actions)};
};

template <>
struct RecordTraits<ListStagedActionsRequest> {
  static constexpr std::string_view expecting = "struct ListStagedActionsRequest";
  static constexpr auto fields = std::tuple{field("queue_id", &ListStagedActionsRequest::queue_id)};
};

template <>
struct RecordTraits<RemoveStagedActionRequest> {
  using R = RemoveStagedActionRequest;
  static constexpr std::string_view expecting = "struct RemoveStagedActionRequest";
  static constexpr auto fields = std::tuple{field("queue_id", &R::queue_id), field("message_id", &R::message_id)};
};

template <>
struct RecordTraits<ClearStagedActionsRequest> {
  static constexpr std::string_view expecting = "struct ClearStagedActionsRequest";
  static constexpr auto fields = std::tuple{field("queue_id", &ClearStagedActionsRequest::queue_id)};
};

template <>
struct RecordTraits<PublishStagedActionsRequest> {
  static constexpr std::string_view expecting = "struct PublishStagedActionsRequest";
  static constexpr auto fields = std::tuple{field("queue_id", &PublishStagedActionsRequest::queue_id)};
};

template <>
struct RecordTraits<StagedActionHistoryRequest> {
  static constexpr std::string_view expecting = "struct StagedActionHistoryRequest";
  static constexpr auto fields = std::tuple{field("queue_id", &StagedActionHistoryRequest::queue_id)};
};

template <>
struct RecordTraits<ResolveOutcomeUnknownRequest> {
  using R = ResolveOutcomeUnknownRequest;
  static constexpr std::string_view expecting = "struct ResolveOutcomeUnknownRequest";
  // An object with just an action_id is enough, and the flag is then false: leaving the
  // acknowledgement out never counts as giving it.
  static constexpr auto fields =
      std::tuple{field("action_id", &R::action_id),
                 field("acknowledge_possible_duplicate", &R::acknowledge_possible_duplicate).with_default()};
};

template <>
struct RecordTraits<AbandonStagedActionDeleteRequest> {
  static constexpr std::string_view expecting = "struct AbandonStagedActionDeleteRequest";
  static constexpr auto fields = std::tuple{field("action_id", &AbandonStagedActionDeleteRequest::action_id)};
};

template <>
struct RecordTraits<PublishActionResult> {
  using R = PublishActionResult;
  static constexpr std::string_view expecting = "struct PublishActionResult";
  // status goes through the two-word PublishActionStatus spellings, so "skipped" has no
  // counterpart in a publish result.
  static constexpr auto fields =
      std::tuple{field("staged_action_id", &R::staged_action_id), field("message_id", &R::message_id),
                 field("action_type", &R::action_type), field("status", &R::status), field("reason", &R::reason)};
};

template <>
struct RecordTraits<PublishSummary> {
  using R = PublishSummary;
  static constexpr std::string_view expecting = "struct PublishSummary";
  static constexpr auto fields = std::tuple{field("total", &R::total), field("success", &R::success),
                                            field("failed", &R::failed), field("details", &R::details)};
};

template <>
struct RecordTraits<PublishProgress> {
  using R = PublishProgress;
  static constexpr std::string_view expecting = "struct PublishProgress";
  static constexpr auto fields =
      std::tuple{field("queue_id", &R::queue_id), field("completed", &R::completed), field("total", &R::total),
                 field("message_id", &R::message_id), field("status", &R::status)};
};

template <>
struct RecordTraits<StagedActionHistoryEntry> {
  using R = StagedActionHistoryEntry;
  static constexpr std::string_view expecting = "struct StagedActionHistoryEntry";
  // The "action" key nests the record through RecordTraits<StagedAction>, so a key added to that
  // table also appears inside each history entry.
  static constexpr auto fields = std::tuple{field("id", &R::id), field("run_id", &R::run_id),
                                            field("queue_id", &R::queue_id), field("action", &R::action),
                                            field("completed_at", &R::completed_at)};
};

}  // namespace ombrel::records::codec
