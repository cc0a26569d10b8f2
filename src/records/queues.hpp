/*
 * Declares the plain aggregates that queue, identity and move-task commands carry and, in the
 * codec namespace below them, the traits that tie each member to its JSON key. The records have no
 * behaviour beyond equality and check nothing, so whoever fills one must keep the rules stated
 * beside its members. An empty optional is kept apart from zero, false and empty text. The
 * move-task records follow one flow: a start request gives back a handle, a listing reports the
 * tasks of a source queue, and a cancel request names that queue and the handle.
 */
#pragma once
// The queue catalogue, identity and message move (redrive) records: the queue record and the
// "queue-summary-update" payload, the AWS profile, the caller identity, the identity-policy context,
// and the requests and results of the move-task commands.
#include "records/app_error.hpp"
#include "records/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::records {

// A queue as the page sees it: 20 keys, none ever left out. A "list_queues" element fills only the
// first five; "get_queue_details" fills what the attribute read gives.
struct QueueRecord {
  std::string id{};
  std::string name{};
  std::string url{};
  std::string region{};
  // Filled separately from `name`: changing the name does not update it, so take it from
  // queue_type_of again.
  std::string queue_type{};  // "FIFO" when the name ends in ".fifo", else "Standard"
  // None and 0 differ: a "list_queues" element has no count at all, while 0 is a count that was
  // read.
  std::optional<std::int64_t> approximate_message_count{};
  // SQS gives this in seconds, as it does the retention period, delay and wait time below;
  // max_message_size is in bytes. The longest retention, 14 days, is 1,209,600 seconds, well
  // within 32 bits.
  std::optional<std::int32_t> visibility_timeout{};
  std::optional<std::int32_t> message_retention_period{};
  std::optional<std::string> dead_letter_queue{};
  std::optional<std::string> queue_arn{};
  std::optional<std::string> redrive_policy_json{};
  std::optional<std::string> policy_json{};
  std::optional<std::string> kms_master_key_id{};
  std::optional<bool> sqs_managed_sse_enabled{};
  std::optional<std::int32_t> delay_seconds{};
  std::optional<std::int32_t> receive_message_wait_time_seconds{};
  std::optional<std::int32_t> max_message_size{};
  // This and the two members below mirror attributes that only FIFO queues have, so they stay none
  // for a standard queue.
  std::optional<bool> content_based_deduplication{};
  std::optional<std::string> deduplication_scope{};
  std::optional<std::string> fifo_throughput_limit{};
  // Compares all 20 members, so the short "list_queues" form of a queue differs from its detailed
  // form although the id is the same. Match queues by id or url instead.
  bool operator==(const QueueRecord&) const = default;
};

// "FIFO" when the queue name ends in ".fifo", else "Standard".
std::string_view queue_type_of(std::string_view queue_name);

// The payload of "queue-summary-update": a summary on success; the error's display text and the
// error itself on failure.
struct QueueSummaryUpdateEvent {
  std::string queue_load_session{};
  // Kept outside `summary` so that a failed update, which has no summary, still tells which queue
  // it is about.
  std::string queue_url{};
  // The type does not tie these three optionals together: the sender must set either `summary`
  // alone, or `error` and `error_detail` together.
  std::optional<QueueRecord> summary{};
  std::optional<std::string> error{};
  std::optional<AppError> error_detail{};
  bool operator==(const QueueSummaryUpdateEvent&) const = default;
};

// The argument "request" of "list_queues".
struct ListQueuesRequest {
  std::string region{};
  std::optional<std::string> queue_name_prefix{};
  bool operator==(const ListQueuesRequest&) const = default;
};

struct AwsProfile {
  std::string name{};
  std::optional<std::string> region{};
  std::optional<std::string> output{};
  bool operator==(const AwsProfile&) const = default;
};

// The result of "get_aws_identity"; "account_name" is left out (not null) when none.
struct CallerIdentity {
  std::string account_id{};
  std::optional<std::string> account_name{};
  std::string arn{};
  std::string user_id{};
  bool operator==(const CallerIdentity&) const = default;
};

// One policy found for the identity of an IdentityPolicyContext. `policy_type` and `source` are
// plain strings, not enums, so the compiler does not catch a misspelled value.
struct IdentityPolicy {
  std::string name{};
  std::string policy_type{};  // "inline" or "managed"
  std::string source{};       // "role" or "user"
  // In IAM an inline policy has no ARN of its own, so only a managed one can fill this.
  std::optional<std::string> policy_arn{};
  std::optional<std::string> document_json{};
  bool operator==(const IdentityPolicy&) const = default;
};

// The result of "get_identity_policy_context".
struct IdentityPolicyContext {
  std::string identity_arn{};
  std::string account_id{};
  std::string principal_type{};  // "root", "assumed_role", "role", "user", "federated_user", "unknown"
  std::optional<std::string> principal_name{};
  std::vector<IdentityPolicy> policies{};
  std::vector<std::string> warnings{};
  bool operator==(const IdentityPolicyContext&) const = default;
};

// The argument "request" of "start_message_move_task".
struct StartMessageMoveTaskRequest {
  std::string source_queue_id{};
  // Given no destination, SQS itself moves messages back to the queues they came from.
  std::optional<std::string> destination_queue_id{};
  // Without a rate SQS chooses one itself, so none does not mean 0.
  std::optional<std::int32_t> max_number_of_messages_per_second{};
  bool operator==(const StartMessageMoveTaskRequest&) const = default;
};

struct StartMessageMoveTaskResponse {
  std::string task_handle{};
  bool operator==(const StartMessageMoveTaskResponse&) const = default;
};

// The argument "request" of "list_message_move_tasks".
struct ListMessageMoveTasksRequest {
  std::string source_queue_id{};
  bool operator==(const ListMessageMoveTasksRequest&) const = default;
};

// One entry of the SQS ListMessageMoveTasks result.
struct MessageMoveTask {
  // SQS gives a handle only for a running task, and a cancel request cannot be filled without one.
  std::optional<std::string> task_handle{};
  std::optional<std::string> status{};
  std::optional<std::string> source_arn{};
  std::optional<std::string> destination_arn{};
  std::optional<std::int32_t> max_number_of_messages_per_second{};
  // Starts at 0, while the number to move below can be unknown. 40 moved of 200 is a fifth, but
  // when the second number is none or 0 there is no fraction to work out.
  std::int64_t approximate_number_of_messages_moved = 0;
  std::optional<std::int64_t> approximate_number_of_messages_to_move{};
  std::optional<std::string> failure_reason{};
  // SQS reports the start in milliseconds since the Unix epoch, a number around 1.7 trillion, far
  // past the 32-bit limit of 2,147,483,647; hence the 64-bit type.
  std::int64_t started_timestamp = 0;
  bool operator==(const MessageMoveTask&) const = default;
};

// The argument "request" of "cancel_message_move_task".
struct CancelMessageMoveTaskRequest {
  std::string source_queue_id{};
  std::string task_handle{};
  bool operator==(const CancelMessageMoveTaskRequest&) const = default;
};

// Tells how many messages had been moved when the task was cancelled. Cancelling in SQS does not
// bring them back, so a count above 0 means the queue's messages are now split.
struct CancelMessageMoveTaskResponse {
  std::int64_t approximate_number_of_messages_moved = 0;
  bool operator==(const CancelMessageMoveTaskResponse&) const = default;
};

}  // namespace ombrel::records

namespace ombrel::records::codec {

// A specialization must be declared before the first use that would instantiate the template for
// its type, which is why the traits share a header with the records. A member added to a struct
// needs an entry in its `fields` too; otherwise equality sees the member and the table does not.
template <>
struct RecordTraits<QueueRecord> {
  using R = QueueRecord;
  static constexpr std::string_view expecting = "struct QueueRecord";
  // No entry here is marked omitted_when_none(), in keeping with the rule that all 20 keys are
  // present.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("url", &R::url),
      field("region", &R::region),
      field("queue_type", &R::queue_type),
      field("approximate_message_count", &R::approximate_message_count),
      field("visibility_timeout", &R::visibility_timeout),
      field("message_retention_period", &R::message_retention_period),
      field("dead_letter_queue", &R::dead_letter_queue),
      field("queue_arn", &R::queue_arn),
      field("redrive_policy_json", &R::redrive_policy_json),
      field("policy_json", &R::policy_json),
      field("kms_master_key_id", &R::kms_master_key_id),
      field("sqs_managed_sse_enabled", &R::sqs_managed_sse_enabled),
      field("delay_seconds", &R::delay_seconds),
      field("receive_message_wait_time_seconds", &R::receive_message_wait_time_seconds),
      field("max_message_size", &R::max_message_size),
      field("content_based_deduplication", &R::content_based_deduplication),
      field("deduplication_scope", &R::deduplication_scope),
      field("fifo_throughput_limit", &R::fifo_throughput_limit),
  };
};

template <>
struct RecordTraits<QueueSummaryUpdateEvent> {
  using R = QueueSummaryUpdateEvent;
  static constexpr std::string_view expecting = "struct QueueSummaryUpdateEvent";
  // `summary` and `error_detail` are records themselves, so the JSON of this event also changes
  // when the fields of QueueRecord or AppError do.
  static constexpr auto fields = std::tuple{field("queue_load_session", &R::queue_load_session),
                                            field("queue_url", &R::queue_url), field("summary", &R::summary),
                                            field("error", &R::error), field("error_detail", &R::error_detail)};
};

template <>
struct RecordTraits<ListQueuesRequest> {
  using R = ListQueuesRequest;
  static constexpr std::string_view expecting = "struct ListQueuesRequest";
  static constexpr auto fields =
      std::tuple{field("region", &R::region), field("queue_name_prefix", &R::queue_name_prefix)};
};

template <>
struct RecordTraits<AwsProfile> {
  static constexpr std::string_view expecting = "struct AwsProfile";
  static constexpr auto fields = std::tuple{field("name", &AwsProfile::name), field("region", &AwsProfile::region),
                                            field("output", &AwsProfile::output)};
};

template <>
struct RecordTraits<CallerIdentity> {
  using R = CallerIdentity;
  static constexpr std::string_view expecting = "struct CallerIdentity";
  // Only account_name is marked to be left out: without it the object has three keys, with it
  // four.
  static constexpr auto fields =
      std::tuple{field("account_id", &R::account_id), field("account_name", &R::account_name).omitted_when_none(),
                 field("arn", &R::arn), field("user_id", &R::user_id)};
};

template <>
struct RecordTraits<IdentityPolicy> {
  using R = IdentityPolicy;
  static constexpr std::string_view expecting = "struct IdentityPolicy";
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("policy_type", &R::policy_type), field("source", &R::source),
                 field("policy_arn", &R::policy_arn), field("document_json", &R::document_json)};
};

template <>
struct RecordTraits<IdentityPolicyContext> {
  using R = IdentityPolicyContext;
  static constexpr std::string_view expecting = "struct IdentityPolicyContext";
  // The elements of `policies` go by the IdentityPolicy traits above, so a key renamed there
  // changes the JSON nested here.
  static constexpr auto fields = std::tuple{
      field("identity_arn", &R::identity_arn),     field("account_id", &R::account_id),
      field("principal_type", &R::principal_type), field("principal_name", &R::principal_name),
      field("policies", &R::policies),             field("warnings", &R::warnings),
  };
};

template <>
struct RecordTraits<StartMessageMoveTaskRequest> {
  using R = StartMessageMoveTaskRequest;
  static constexpr std::string_view expecting = "struct StartMessageMoveTaskRequest";
  static constexpr auto fields =
      std::tuple{field("source_queue_id", &R::source_queue_id), field("destination_queue_id", &R::destination_queue_id),
                 field("max_number_of_messages_per_second", &R::max_number_of_messages_per_second)};
};

template <>
struct RecordTraits<StartMessageMoveTaskResponse> {
  static constexpr std::string_view expecting = "struct StartMessageMoveTaskResponse";
  static constexpr auto fields = std::tuple{field("task_handle", &StartMessageMoveTaskResponse::task_handle)};
};

template <>
struct RecordTraits<ListMessageMoveTasksRequest> {
  static constexpr std::string_view expecting = "struct ListMessageMoveTasksRequest";
  static constexpr auto fields = std::tuple{field("source_queue_id", &ListMessageMoveTasksRequest::source_queue_id)};
};

template <>
struct RecordTraits<MessageMoveTask> {
  using R = MessageMoveTask;
  static constexpr std::string_view expecting = "struct MessageMoveTask";
  // The compiler does not check that a key matches its member. Take care with the two counts,
  // whose keys differ only in "moved" and "to_move" but whose types are a plain integer and an
  // optional.
  static constexpr auto fields = std::tuple{
      field("task_handle", &R::task_handle),
      field("status", &R::status),
      field("source_arn", &R::source_arn),
      field("destination_arn", &R::destination_arn),
      field("max_number_of_messages_per_second", &R::max_number_of_messages_per_second),
      field("approximate_number_of_messages_moved", &R::approximate_number_of_messages_moved),
      field("approximate_number_of_messages_to_move", &R::approximate_number_of_messages_to_move),
      field("failure_reason", &R::failure_reason),
      field("started_timestamp", &R::started_timestamp),
  };
};

template <>
struct RecordTraits<CancelMessageMoveTaskRequest> {
  using R = CancelMessageMoveTaskRequest;
  static constexpr std::string_view expecting = "struct CancelMessageMoveTaskRequest";
  static constexpr auto fields =
      std::tuple{field("source_queue_id", &R::source_queue_id), field("task_handle", &R::task_handle)};
};

template <>
struct RecordTraits<CancelMessageMoveTaskResponse> {
  static constexpr std::string_view expecting = "struct CancelMessageMoveTaskResponse";
  // The key is the same as in MessageMoveTask, so the moved count has one name in a listing and in
  // a cancel result.
  static constexpr auto fields = std::tuple{field(
      "approximate_number_of_messages_moved", &CancelMessageMoveTaskResponse::approximate_number_of_messages_moved)};
};

}  // namespace ombrel::records::codec
