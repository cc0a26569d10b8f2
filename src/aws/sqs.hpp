#pragma once
// Amazon SQS over its JSON protocol (POST /, X-Amz-Target "AmazonSQS.<Operation>",
// application/x-amz-json-1.0). Every call goes to the client's endpoint, never to the host named in
// a queue URL. An answer whose members are not of the types SQS gives them fails the call as a
// response error naming the first such member; members left out read as absent.
#include "aws/client.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::aws {

struct SqsMessageAttributeValue {
  std::string data_type;
  std::optional<std::string> string_value;
  std::optional<std::string> binary_value;  // raw bytes
  std::vector<std::string> string_list_values;
  std::vector<std::string> binary_list_values;
};

struct SqsMessage {
  std::optional<std::string> message_id;
  std::optional<std::string> receipt_handle;
  std::optional<std::string> body;
  std::optional<std::string> md5_of_body;
  std::optional<std::map<std::string, std::string>> attributes;  // system attributes
  std::optional<std::map<std::string, SqsMessageAttributeValue>> message_attributes;
};

struct ListQueuesInput {
  std::optional<std::string> queue_name_prefix;
  std::optional<std::string> next_token;
  std::optional<int> max_results;
};
struct ListQueuesOutput {
  std::vector<std::string> queue_urls;
  std::optional<std::string> next_token;
};

struct GetQueueAttributesOutput {
  std::optional<std::map<std::string, std::string>> attributes;
};

struct ReceiveMessageInput {
  std::string queue_url;
  std::optional<int> max_number_of_messages;
  std::optional<int> wait_time_seconds;
  std::optional<int> visibility_timeout;
  std::vector<std::string> message_system_attribute_names;  // e.g. {"All"}
  std::vector<std::string> message_attribute_names;         // e.g. {"All"}
  std::optional<std::string> receive_request_attempt_id;
};
struct ReceiveMessageOutput {
  std::vector<SqsMessage> messages;
};

struct SendMessageInput {
  std::string queue_url;
  std::string message_body;
  std::optional<int> delay_seconds;
  std::map<std::string, SqsMessageAttributeValue> message_attributes;
  std::map<std::string, SqsMessageAttributeValue> message_system_attributes;  // AWSTraceHeader
  std::optional<std::string> message_group_id;
  std::optional<std::string> message_deduplication_id;
};
struct SendMessageOutput {
  std::optional<std::string> message_id;
  std::optional<std::string> md5_of_message_body;
  std::optional<std::string> md5_of_message_attributes;
  std::optional<std::string> sequence_number;
};

struct VisibilityEntry {
  std::string id;
  std::string receipt_handle;
  std::optional<int> visibility_timeout;
};
struct BatchFailure {
  std::string id;
  std::string code;
  std::optional<std::string> message;
  bool sender_fault = false;
};
struct ChangeMessageVisibilityBatchOutput {
  std::vector<std::string> successful;  // entry ids
  std::vector<BatchFailure> failed;
};

struct ListDeadLetterSourceQueuesOutput {
  std::vector<std::string> queue_urls;
  std::optional<std::string> next_token;
};

struct StartMessageMoveTaskInput {
  std::string source_arn;
  std::optional<std::string> destination_arn;
  std::optional<int> max_number_of_messages_per_second;
};

struct MessageMoveTask {
  std::optional<std::string> task_handle;
  std::optional<std::string> status;
  std::optional<std::string> source_arn;
  std::optional<std::string> destination_arn;
  std::optional<int> max_number_of_messages_per_second;
  std::optional<std::int64_t> approximate_number_of_messages_moved;
  std::optional<std::int64_t> approximate_number_of_messages_to_move;
  std::optional<std::string> failure_reason;
  std::optional<std::int64_t> started_timestamp;  // milliseconds since the epoch
};

class SqsClient {
 public:
  SqsClient() = default;
  explicit SqsClient(ClientConfig config);

  template <class T>
  using Result = support::awaitable<std::expected<T, AwsError>>;

  Result<ListQueuesOutput> list_queues(ListQueuesInput input, support::CancellationToken cancel = {}) const;
  Result<GetQueueAttributesOutput> get_queue_attributes(std::string queue_url, std::vector<std::string> names,
                                                        support::CancellationToken cancel = {}) const;
  // Its answer is read up to 64 MiB (ten of the largest messages, however their text is escaped);
  // every other call's up to the HTTP client's cap.
  // `no_further_attempt`: see OperationRequest::no_further_attempt.
  Result<ReceiveMessageOutput> receive_message(ReceiveMessageInput input, support::CancellationToken cancel = {},
                                               std::optional<support::CancellationToken> no_further_attempt = {}) const;
  // Its request leaves at most once (neither libcurl nor the retries repeat it once it may have
  // reached SQS): a repeat could send the message twice. A connection lost before the answer is a
  // dispatch failure, the outcome unknown.
  Result<SendMessageOutput> send_message(SendMessageInput input, support::CancellationToken cancel = {}) const;
  Result<void> delete_message(std::string queue_url, std::string receipt_handle,
                              support::CancellationToken cancel = {}) const;
  Result<ChangeMessageVisibilityBatchOutput> change_message_visibility_batch(
      std::string queue_url, std::vector<VisibilityEntry> entries, support::CancellationToken cancel = {}) const;
  Result<ListDeadLetterSourceQueuesOutput> list_dead_letter_source_queues(
      std::string queue_url, std::optional<std::string> next_token = std::nullopt,
      std::optional<int> max_results = std::nullopt, support::CancellationToken cancel = {}) const;
  // The task handle. Like SendMessage, its request leaves at most once.
  Result<std::string> start_message_move_task(StartMessageMoveTaskInput input,
                                              support::CancellationToken cancel = {}) const;
  Result<std::vector<MessageMoveTask>> list_message_move_tasks(std::string source_arn,
                                                               std::optional<int> max_results = std::nullopt,
                                                               support::CancellationToken cancel = {}) const;
  // The approximate number of messages moved before the cancel.
  Result<std::optional<std::int64_t>> cancel_message_move_task(std::string task_handle,
                                                               support::CancellationToken cancel = {}) const;

  const ServiceClientPtr& core() const { return core_; }

 private:
  ServiceClientPtr core_;
};

}  // namespace ombrel::aws
