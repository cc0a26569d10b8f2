#include "aws/sqs.hpp"

#include "support/base64.hpp"
#include "support/json_depth.hpp"
#include "support/json_member.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ombrel::aws {
namespace {

using nlohmann::json;

// Every SQS operation the client calls, and whether its request may reach SQS twice. A repeated
// SendMessage leaves two copies of the message, a repeated StartMessageMoveTask starts a second
// task or fails though the first one started: those go out at most once per call. The others come
// to the same when repeated (a lost ReceiveMessage answer only keeps its messages hidden until
// their visibility runs out).
struct Operation {
  std::string_view name;
  bool idempotent;
};
constexpr Operation kListQueues{"ListQueues", true};
constexpr Operation kGetQueueAttributes{"GetQueueAttributes", true};
constexpr Operation kReceiveMessage{"ReceiveMessage", true};
constexpr Operation kSendMessage{"SendMessage", false};
constexpr Operation kDeleteMessage{"DeleteMessage", true};
constexpr Operation kChangeMessageVisibilityBatch{"ChangeMessageVisibilityBatch", true};
constexpr Operation kListDeadLetterSourceQueues{"ListDeadLetterSourceQueues", true};
constexpr Operation kStartMessageMoveTask{"StartMessageMoveTask", false};
constexpr Operation kListMessageMoveTasks{"ListMessageMoveTasks", true};
constexpr Operation kCancelMessageMoveTask{"CancelMessageMoveTask", true};

std::optional<std::int64_t> opt_int(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  return std::nullopt;
}

std::vector<std::string> string_list(const json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

json attribute_json(const SqsMessageAttributeValue& value) {
  json out = json::object();
  out["DataType"] = value.data_type;
  if (value.string_value) out["StringValue"] = *value.string_value;
  if (value.binary_value) out["BinaryValue"] = support::base64_encode(*value.binary_value);
  if (!value.string_list_values.empty()) out["StringListValues"] = value.string_list_values;
  if (!value.binary_list_values.empty()) {
    json list = json::array();
    for (const auto& bytes : value.binary_list_values) list.push_back(support::base64_encode(bytes));
    out["BinaryListValues"] = list;
  }
  return out;
}

SqsMessageAttributeValue attribute_from_json(const json& object) {
  SqsMessageAttributeValue value;
  value.data_type = support::string_member(object, "DataType").value_or("");
  value.string_value = support::string_member(object, "StringValue");
  if (auto binary = support::string_member(object, "BinaryValue")) {
    auto decoded = support::base64_decode(*binary);
    value.binary_value = decoded ? *decoded : *binary;
  }
  value.string_list_values = string_list(object, "StringListValues");
  for (const auto& item : string_list(object, "BinaryListValues")) {
    auto decoded = support::base64_decode(item);
    value.binary_list_values.push_back(decoded ? *decoded : item);
  }
  return value;
}

SqsMessage message_from_json(const json& object) {
  SqsMessage message;
  message.message_id = support::string_member(object, "MessageId");
  message.receipt_handle = support::string_member(object, "ReceiptHandle");
  message.body = support::string_member(object, "Body");
  message.md5_of_body = support::string_member(object, "MD5OfBody");
  if (auto it = object.find("Attributes"); it != object.end() && it->is_object()) {
    std::map<std::string, std::string> attributes;
    for (const auto& [name, value] : it->items()) {
      if (value.is_string()) attributes[name] = value.get<std::string>();
    }
    message.attributes = std::move(attributes);
  }
  if (auto it = object.find("MessageAttributes"); it != object.end() && it->is_object()) {
    std::map<std::string, SqsMessageAttributeValue> attributes;
    for (const auto& [name, value] : it->items()) {
      if (value.is_object()) attributes[name] = attribute_from_json(value);
    }
    message.message_attributes = std::move(attributes);
  }
  return message;
}

// The largest ReceiveMessage answer read. Ten messages of up to 1 MiB each (body and message
// attributes together: names, types and values), and JSON escaping can make every byte of them six
// ("\u0001"); the rest (ids, receipt handles, digests, system attributes, the attributes' JSON
// structure) is far below the 4 MiB left over. Any other SQS answer keeps the HTTP client's cap.
constexpr std::size_t kReceiveMessageAnswerBytes = std::size_t{64} << 20;

// Per-call limits beyond the client's: `timeout` bounds the whole exchange when the call waits on
// purpose (a long poll), `max_response_bytes` the answer read whole.
struct CallLimits {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::size_t> max_response_bytes;
};

support::awaitable<std::expected<json, AwsError>> call(const ServiceClientPtr& core, Operation operation,
                                                       const json& input, support::CancellationToken cancel,
                                                       CallLimits limits = {}) {
  if (!core) co_return std::unexpected(construction_error("the SQS client is not configured"));
  OperationRequest request;
  request.name = std::string(operation.name);
  request.method = "POST";
  request.path = "/";
  request.headers = {{"Content-Type", "application/x-amz-json-1.0"},
                     {"X-Amz-Target", "AmazonSQS." + std::string(operation.name)},
                     {"x-amzn-query-mode", "true"}};
  request.body = input.dump(-1, ' ', false, json::error_handler_t::replace);
  request.idempotent = operation.idempotent;
  request.timeout = limits.timeout;
  request.max_response_bytes = limits.max_response_bytes;
  OMBREL_CO_TRY(auto response, co_await core->send(std::move(request), parse_json_error, std::move(cancel)));
  if (response.body.empty()) co_return json::object();
  auto body = support::parse_json_within_depth(response.body);
  // A peer may send bytes that are not UTF-8, or escapes of lone surrogates, in a message body or
  // an attribute: such text is read with U+FFFD in their place instead of failing the call.
  if (!body && body.error() == support::JsonFault::malformed) {
    body = support::parse_json_within_depth(support::repair_json_text(response.body));
  }
  if (!body && body.error() == support::JsonFault::too_deep) {
    co_return std::unexpected(response_error(
        fmt::format("the SQS response nests deeper than {} levels", support::kJsonDepthLimit), response.status));
  }
  if (!body || !body->is_object())
    co_return std::unexpected(response_error("the SQS response is not a JSON object", response.status));
  co_return std::move(*body);
}

}  // namespace

SqsClient::SqsClient(ClientConfig config) : core_(std::make_shared<ServiceClient>(Service::sqs, std::move(config))) {}

SqsClient::Result<ListQueuesOutput> SqsClient::list_queues(ListQueuesInput input,
                                                           support::CancellationToken cancel) const {
  json body = json::object();
  if (input.queue_name_prefix) body["QueueNamePrefix"] = *input.queue_name_prefix;
  if (input.next_token) body["NextToken"] = *input.next_token;
  if (input.max_results) body["MaxResults"] = *input.max_results;
  OMBREL_CO_TRY(auto response, co_await call(core_, kListQueues, body, std::move(cancel)));
  co_return ListQueuesOutput{string_list(response, "QueueUrls"), support::string_member(response, "NextToken")};
}

SqsClient::Result<GetQueueAttributesOutput> SqsClient::get_queue_attributes(std::string queue_url,
                                                                            std::vector<std::string> names,
                                                                            support::CancellationToken cancel) const {
  json body = {{"QueueUrl", queue_url}, {"AttributeNames", names}};
  OMBREL_CO_TRY(auto response, co_await call(core_, kGetQueueAttributes, body, std::move(cancel)));
  GetQueueAttributesOutput output;
  if (auto it = response.find("Attributes"); it != response.end() && it->is_object()) {
    std::map<std::string, std::string> attributes;
    for (const auto& [name, value] : it->items()) {
      if (value.is_string()) attributes[name] = value.get<std::string>();
    }
    output.attributes = std::move(attributes);
  }
  co_return output;
}

SqsClient::Result<ReceiveMessageOutput> SqsClient::receive_message(ReceiveMessageInput input,
                                                                   support::CancellationToken cancel) const {
  json body = {{"QueueUrl", input.queue_url}};
  if (input.max_number_of_messages) body["MaxNumberOfMessages"] = *input.max_number_of_messages;
  if (input.wait_time_seconds) body["WaitTimeSeconds"] = *input.wait_time_seconds;
  if (input.visibility_timeout) body["VisibilityTimeout"] = *input.visibility_timeout;
  if (!input.message_system_attribute_names.empty())
    body["MessageSystemAttributeNames"] = input.message_system_attribute_names;
  if (!input.message_attribute_names.empty()) body["MessageAttributeNames"] = input.message_attribute_names;
  if (input.receive_request_attempt_id) body["ReceiveRequestAttemptId"] = *input.receive_request_attempt_id;
  CallLimits limits{.timeout = std::nullopt, .max_response_bytes = kReceiveMessageAnswerBytes};
  // A long poll is silent on purpose for up to its wait; it may take that long plus a margin.
  if (input.wait_time_seconds && core_) {
    limits.timeout = std::chrono::seconds(std::max(0, *input.wait_time_seconds)) + core_->config().long_poll_margin;
  }
  OMBREL_CO_TRY(auto response, co_await call(core_, kReceiveMessage, body, std::move(cancel), limits));
  ReceiveMessageOutput output;
  if (auto it = response.find("Messages"); it != response.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_object()) output.messages.push_back(message_from_json(item));
    }
  }
  co_return output;
}

SqsClient::Result<SendMessageOutput> SqsClient::send_message(SendMessageInput input,
                                                             support::CancellationToken cancel) const {
  json body = {{"QueueUrl", input.queue_url}, {"MessageBody", input.message_body}};
  if (input.delay_seconds) body["DelaySeconds"] = *input.delay_seconds;
  if (!input.message_attributes.empty()) {
    json attributes = json::object();
    for (const auto& [name, value] : input.message_attributes) attributes[name] = attribute_json(value);
    body["MessageAttributes"] = attributes;
  }
  if (!input.message_system_attributes.empty()) {
    json attributes = json::object();
    for (const auto& [name, value] : input.message_system_attributes) attributes[name] = attribute_json(value);
    body["MessageSystemAttributes"] = attributes;
  }
  if (input.message_group_id) body["MessageGroupId"] = *input.message_group_id;
  if (input.message_deduplication_id) body["MessageDeduplicationId"] = *input.message_deduplication_id;
  OMBREL_CO_TRY(auto response, co_await call(core_, kSendMessage, body, std::move(cancel)));
  co_return SendMessageOutput{support::string_member(response, "MessageId"), support::string_member(response, "MD5OfMessageBody"),
                              support::string_member(response, "MD5OfMessageAttributes"), support::string_member(response, "SequenceNumber")};
}

SqsClient::Result<void> SqsClient::delete_message(std::string queue_url, std::string receipt_handle,
                                                  support::CancellationToken cancel) const {
  json body = {{"QueueUrl", queue_url}, {"ReceiptHandle", receipt_handle}};
  OMBREL_CO_TRY_VOID(co_await call(core_, kDeleteMessage, body, std::move(cancel)));
  co_return std::expected<void, AwsError>{};
}

SqsClient::Result<ChangeMessageVisibilityBatchOutput> SqsClient::change_message_visibility_batch(
    std::string queue_url, std::vector<VisibilityEntry> entries, support::CancellationToken cancel) const {
  json list = json::array();
  for (const auto& entry : entries) {
    json item = {{"Id", entry.id}, {"ReceiptHandle", entry.receipt_handle}};
    if (entry.visibility_timeout) item["VisibilityTimeout"] = *entry.visibility_timeout;
    list.push_back(item);
  }
  json body = {{"QueueUrl", queue_url}, {"Entries", list}};
  OMBREL_CO_TRY(auto response, co_await call(core_, kChangeMessageVisibilityBatch, body, std::move(cancel)));
  ChangeMessageVisibilityBatchOutput output;
  if (auto it = response.find("Successful"); it != response.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (auto id = item.is_object() ? support::string_member(item, "Id") : std::nullopt) output.successful.push_back(*id);
    }
  }
  if (auto it = response.find("Failed"); it != response.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      BatchFailure failure;
      failure.id = support::string_member(item, "Id").value_or("");
      failure.code = support::string_member(item, "Code").value_or("");
      failure.message = support::string_member(item, "Message");
      if (auto fault = item.find("SenderFault"); fault != item.end() && fault->is_boolean())
        failure.sender_fault = fault->get<bool>();
      output.failed.push_back(std::move(failure));
    }
  }
  co_return output;
}

SqsClient::Result<ListDeadLetterSourceQueuesOutput> SqsClient::list_dead_letter_source_queues(
    std::string queue_url, std::optional<std::string> next_token, std::optional<int> max_results,
    support::CancellationToken cancel) const {
  json body = {{"QueueUrl", queue_url}};
  if (next_token) body["NextToken"] = *next_token;
  if (max_results) body["MaxResults"] = *max_results;
  OMBREL_CO_TRY(auto response, co_await call(core_, kListDeadLetterSourceQueues, body, std::move(cancel)));
  co_return ListDeadLetterSourceQueuesOutput{string_list(response, "queueUrls"), support::string_member(response, "NextToken")};
}

SqsClient::Result<std::string> SqsClient::start_message_move_task(StartMessageMoveTaskInput input,
                                                                  support::CancellationToken cancel) const {
  json body = {{"SourceArn", input.source_arn}};
  if (input.destination_arn) body["DestinationArn"] = *input.destination_arn;
  if (input.max_number_of_messages_per_second)
    body["MaxNumberOfMessagesPerSecond"] = *input.max_number_of_messages_per_second;
  OMBREL_CO_TRY(auto response, co_await call(core_, kStartMessageMoveTask, body, std::move(cancel)));
  co_return support::string_member(response, "TaskHandle").value_or("");
}

SqsClient::Result<std::vector<MessageMoveTask>> SqsClient::list_message_move_tasks(
    std::string source_arn, std::optional<int> max_results, support::CancellationToken cancel) const {
  json body = {{"SourceArn", source_arn}};
  if (max_results) body["MaxResults"] = *max_results;
  OMBREL_CO_TRY(auto response, co_await call(core_, kListMessageMoveTasks, body, std::move(cancel)));
  std::vector<MessageMoveTask> tasks;
  if (auto it = response.find("Results"); it != response.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      MessageMoveTask task;
      task.task_handle = support::string_member(item, "TaskHandle");
      task.status = support::string_member(item, "Status");
      task.source_arn = support::string_member(item, "SourceArn");
      task.destination_arn = support::string_member(item, "DestinationArn");
      if (auto rate = opt_int(item, "MaxNumberOfMessagesPerSecond")) task.max_number_of_messages_per_second = static_cast<int>(*rate);
      task.approximate_number_of_messages_moved = opt_int(item, "ApproximateNumberOfMessagesMoved");
      task.approximate_number_of_messages_to_move = opt_int(item, "ApproximateNumberOfMessagesToMove");
      task.failure_reason = support::string_member(item, "FailureReason");
      task.started_timestamp = opt_int(item, "StartedTimestamp");
      tasks.push_back(std::move(task));
    }
  }
  co_return tasks;
}

SqsClient::Result<std::optional<std::int64_t>> SqsClient::cancel_message_move_task(
    std::string task_handle, support::CancellationToken cancel) const {
  json body = {{"TaskHandle", task_handle}};
  OMBREL_CO_TRY(auto response, co_await call(core_, kCancelMessageMoveTask, body, std::move(cancel)));
  co_return opt_int(response, "ApproximateNumberOfMessagesMoved");
}

}  // namespace ombrel::aws
