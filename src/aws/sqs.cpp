#include "aws/sqs.hpp"

#include "support/base64.hpp"
#include "support/json_depth.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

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

// The JSON types the members of an answer take, by the C++ type they are read as, with the phrase
// that names the type in an error.
template <class T>
struct Shape;

template <>
struct Shape<std::string> {
  static constexpr std::string_view name = "a string";
  static std::optional<std::string> read(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }
};

template <>
struct Shape<std::int64_t> {
  static constexpr std::string_view name = "a number";
  static std::optional<std::int64_t> read(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    return std::nullopt;
  }
};

template <>
struct Shape<bool> {
  static constexpr std::string_view name = "true or false";
  static std::optional<bool> read(const json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
  }
};

template <>
struct Shape<std::vector<std::string>> {
  static constexpr std::string_view name = "an array of strings";
  static std::optional<std::vector<std::string>> read(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : value) {
      if (!item.is_string()) return std::nullopt;
      items.push_back(item.get<std::string>());
    }
    return items;
  }
};

template <>
struct Shape<std::map<std::string, std::string>> {
  static constexpr std::string_view name = "an object of strings";
  static std::optional<std::map<std::string, std::string>> read(const json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> members;
    for (const auto& [key, item] : value.items()) {
      if (!item.is_string()) return std::nullopt;
      members.emplace(key, item.get<std::string>());
    }
    return members;
  }
};

class Answer;

// One object of an SQS answer, with where it lies in the answer ("" for the answer itself,
// "Messages[2]"), read member by member through its Answer.
class AnswerObject {
 public:
  AnswerObject(const Answer& answer, const json& object, std::string path)
      : answer_(&answer), object_(&object), path_(std::move(path)) {}

  // The member `key` as the type its shape gives it; nothing when it is absent (or null), or when
  // it is of another type, which makes the whole answer a fault.
  template <class T>
  std::optional<T> get(std::string_view key) const;
  // The objects of the array `key`, in order; nothing as for get.
  std::optional<std::vector<AnswerObject>> objects(std::string_view key) const;
  // The member `key` when it has the type its shape gives it; nothing otherwise, without refusing
  // the answer. For the entries of a batch answer, each of which stands for itself alone.
  template <class T>
  std::optional<T> get_if_shaped(std::string_view key) const;
  // The elements of the array `key` that are objects, in order; the others are left out without
  // refusing the answer (a batch entry SQS wrote oddly concerns that entry alone). An array of
  // another type is refused as for get.
  std::optional<std::vector<AnswerObject>> objects_among(std::string_view key) const;
  // The members of the object `key`, each an object, by name; nothing as for get.
  std::optional<std::vector<std::pair<std::string, AnswerObject>>> named_objects(std::string_view key) const;

 private:
  const json* find(std::string_view key) const;
  std::string where(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const Answer* answer_;
  const json* object_;
  std::string path_;
};

// The answer of one SQS call, read through AnswerObject. A member SQS leaves out (or sends as null)
// reads as absent, as it always has; one present with another type than the answer's shape gives
// it refuses the whole answer with an error naming the first such member ("unexpected answer from
// SQS ListQueues: QueueUrls is not an array of strings"), since reading it as empty would hide what
// SQS answered (queues that exist, messages it now keeps invisible).
class Answer {
 public:
  Answer(std::string_view operation, json body, long status)
      : operation_(operation), body_(std::move(body)), status_(status) {}
  // The objects read from an answer point into it: it is moved only before it is read.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  Answer(Answer&&) = default;

  AnswerObject root() const { return AnswerObject(*this, body_, ""); }

  // The output read from the answer, or the fault that refuses it.
  template <class T>
  std::expected<T, AwsError> result(T output) const {
    if (fault_) return std::unexpected(response_error(*fault_, status_));
    return output;
  }

  void refuse(const std::string& field, std::string_view shape) const {
    if (!fault_) fault_ = fmt::format("unexpected answer from SQS {}: {} is not {}", operation_, field, shape);
  }

 private:
  std::string_view operation_;
  json body_;
  long status_;
  mutable std::optional<std::string> fault_;
};

const json* AnswerObject::find(std::string_view key) const {
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
std::optional<T> AnswerObject::get(std::string_view key) const {
  const json* member = find(key);
  if (member == nullptr) return std::nullopt;
  auto value = Shape<T>::read(*member);
  if (!value) answer_->refuse(where(key), Shape<T>::name);
  return value;
}

template <class T>
std::optional<T> AnswerObject::get_if_shaped(std::string_view key) const {
  const json* member = find(key);
  if (member == nullptr) return std::nullopt;
  return Shape<T>::read(*member);
}

std::optional<std::vector<AnswerObject>> AnswerObject::objects_among(std::string_view key) const {
  const json* member = find(key);
  if (member == nullptr) return std::nullopt;
  if (!member->is_array()) {
    answer_->refuse(where(key), "an array");
    return std::nullopt;
  }
  std::vector<AnswerObject> items;
  for (std::size_t i = 0; i < member->size(); ++i) {
    if ((*member)[i].is_object()) items.emplace_back(*answer_, (*member)[i], fmt::format("{}[{}]", where(key), i));
  }
  return items;
}

std::optional<std::vector<AnswerObject>> AnswerObject::objects(std::string_view key) const {
  const json* member = find(key);
  if (member == nullptr) return std::nullopt;
  if (!member->is_array() ||
      !std::all_of(member->begin(), member->end(), [](const json& item) { return item.is_object(); })) {
    answer_->refuse(where(key), "an array of objects");
    return std::nullopt;
  }
  std::vector<AnswerObject> items;
  for (std::size_t i = 0; i < member->size(); ++i) {
    items.emplace_back(*answer_, (*member)[i], fmt::format("{}[{}]", where(key), i));
  }
  return items;
}

std::optional<std::vector<std::pair<std::string, AnswerObject>>> AnswerObject::named_objects(
    std::string_view key) const {
  const json* member = find(key);
  if (member == nullptr) return std::nullopt;
  if (!member->is_object() ||
      !std::all_of(member->begin(), member->end(), [](const json& item) { return item.is_object(); })) {
    answer_->refuse(where(key), "an object of objects");
    return std::nullopt;
  }
  std::vector<std::pair<std::string, AnswerObject>> members;
  for (const auto& [name, item] : member->items()) {
    members.emplace_back(name, AnswerObject(*answer_, item, where(key) + "." + name));
  }
  return members;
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

// Binary values travel in base64; one that is not is kept as the text it came as.
std::string decoded_binary(const std::string& text) {
  auto decoded = support::base64_decode(text);
  return decoded ? *decoded : text;
}

SqsMessageAttributeValue attribute_from(const AnswerObject& object) {
  SqsMessageAttributeValue value;
  value.data_type = object.get<std::string>("DataType").value_or("");
  value.string_value = object.get<std::string>("StringValue");
  if (auto binary = object.get<std::string>("BinaryValue")) value.binary_value = decoded_binary(*binary);
  value.string_list_values =
      object.get<std::vector<std::string>>("StringListValues").value_or(std::vector<std::string>{});
  for (const auto& item :
       object.get<std::vector<std::string>>("BinaryListValues").value_or(std::vector<std::string>{})) {
    value.binary_list_values.push_back(decoded_binary(item));
  }
  return value;
}

SqsMessage message_from(const AnswerObject& object) {
  SqsMessage message;
  message.message_id = object.get<std::string>("MessageId");
  message.receipt_handle = object.get<std::string>("ReceiptHandle");
  message.body = object.get<std::string>("Body");
  message.md5_of_body = object.get<std::string>("MD5OfBody");
  message.attributes = object.get<std::map<std::string, std::string>>("Attributes");
  if (auto attributes = object.named_objects("MessageAttributes")) {
    message.message_attributes.emplace();
    for (const auto& [name, value] : *attributes) (*message.message_attributes)[name] = attribute_from(value);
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
  std::optional<support::CancellationToken> no_further_attempt;
};

support::awaitable<std::expected<Answer, AwsError>> call(const ServiceClientPtr& core, Operation operation,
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
  request.no_further_attempt = std::move(limits.no_further_attempt);
  OMBREL_CO_TRY(auto response, co_await core->send(std::move(request), parse_json_error, std::move(cancel)));
  if (response.body.empty()) co_return Answer(operation.name, json::object(), response.status);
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
  co_return Answer(operation.name, std::move(*body), response.status);
}

}  // namespace

SqsClient::SqsClient(ClientConfig config) : core_(std::make_shared<ServiceClient>(Service::sqs, std::move(config))) {}

SqsClient::Result<ListQueuesOutput> SqsClient::list_queues(ListQueuesInput input,
                                                           support::CancellationToken cancel) const {
  json body = json::object();
  if (input.queue_name_prefix) body["QueueNamePrefix"] = *input.queue_name_prefix;
  if (input.next_token) body["NextToken"] = *input.next_token;
  if (input.max_results) body["MaxResults"] = *input.max_results;
  OMBREL_CO_TRY(auto answer, co_await call(core_, kListQueues, body, std::move(cancel)));
  const auto root = answer.root();
  ListQueuesOutput output{root.get<std::vector<std::string>>("QueueUrls").value_or(std::vector<std::string>{}),
                          root.get<std::string>("NextToken")};
  co_return answer.result(std::move(output));
}

SqsClient::Result<GetQueueAttributesOutput> SqsClient::get_queue_attributes(std::string queue_url,
                                                                            std::vector<std::string> names,
                                                                            support::CancellationToken cancel) const {
  json body = {{"QueueUrl", queue_url}, {"AttributeNames", names}};
  OMBREL_CO_TRY(auto answer, co_await call(core_, kGetQueueAttributes, body, std::move(cancel)));
  GetQueueAttributesOutput output{answer.root().get<std::map<std::string, std::string>>("Attributes")};
  co_return answer.result(std::move(output));
}

SqsClient::Result<ReceiveMessageOutput> SqsClient::receive_message(
    ReceiveMessageInput input, support::CancellationToken cancel,
    std::optional<support::CancellationToken> no_further_attempt) const {
  json body = {{"QueueUrl", input.queue_url}};
  if (input.max_number_of_messages) body["MaxNumberOfMessages"] = *input.max_number_of_messages;
  if (input.wait_time_seconds) body["WaitTimeSeconds"] = *input.wait_time_seconds;
  if (input.visibility_timeout) body["VisibilityTimeout"] = *input.visibility_timeout;
  if (!input.message_system_attribute_names.empty())
    body["MessageSystemAttributeNames"] = input.message_system_attribute_names;
  if (!input.message_attribute_names.empty()) body["MessageAttributeNames"] = input.message_attribute_names;
  if (input.receive_request_attempt_id) body["ReceiveRequestAttemptId"] = *input.receive_request_attempt_id;
  CallLimits limits{.timeout = std::nullopt,
                    .max_response_bytes = kReceiveMessageAnswerBytes,
                    .no_further_attempt = std::move(no_further_attempt)};
  // A long poll is silent on purpose for up to its wait; it may take that long plus a margin.
  if (input.wait_time_seconds && core_) {
    limits.timeout = std::chrono::seconds(std::max(0, *input.wait_time_seconds)) + core_->config().long_poll_margin;
  }
  OMBREL_CO_TRY(auto answer, co_await call(core_, kReceiveMessage, body, std::move(cancel), limits));
  ReceiveMessageOutput output;
  if (auto messages = answer.root().objects("Messages")) {
    for (const auto& item : *messages) output.messages.push_back(message_from(item));
  }
  co_return answer.result(std::move(output));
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
  OMBREL_CO_TRY(auto answer, co_await call(core_, kSendMessage, body, std::move(cancel)));
  const auto root = answer.root();
  SendMessageOutput output{root.get<std::string>("MessageId"), root.get<std::string>("MD5OfMessageBody"),
                           root.get<std::string>("MD5OfMessageAttributes"), root.get<std::string>("SequenceNumber")};
  co_return answer.result(std::move(output));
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
  OMBREL_CO_TRY(auto answer, co_await call(core_, kChangeMessageVisibilityBatch, body, std::move(cancel)));
  const auto root = answer.root();
  ChangeMessageVisibilityBatchOutput output;
  // Each entry is read for itself: one SQS wrote oddly (not an object, an Id that is not text) is
  // left out, so that it counts as unanswered alone instead of refusing the answers of the others.
  if (auto successful = root.objects_among("Successful")) {
    for (const auto& item : *successful) {
      if (auto id = item.get_if_shaped<std::string>("Id")) output.successful.push_back(*id);
    }
  }
  if (auto failed = root.objects_among("Failed")) {
    for (const auto& item : *failed) {
      auto id = item.get_if_shaped<std::string>("Id");
      if (!id) continue;
      BatchFailure failure;
      failure.id = std::move(*id);
      failure.code = item.get_if_shaped<std::string>("Code").value_or("");
      failure.message = item.get_if_shaped<std::string>("Message");
      failure.sender_fault = item.get_if_shaped<bool>("SenderFault").value_or(false);
      output.failed.push_back(std::move(failure));
    }
  }
  co_return answer.result(std::move(output));
}

SqsClient::Result<ListDeadLetterSourceQueuesOutput> SqsClient::list_dead_letter_source_queues(
    std::string queue_url, std::optional<std::string> next_token, std::optional<int> max_results,
    support::CancellationToken cancel) const {
  json body = {{"QueueUrl", queue_url}};
  if (next_token) body["NextToken"] = *next_token;
  if (max_results) body["MaxResults"] = *max_results;
  OMBREL_CO_TRY(auto answer, co_await call(core_, kListDeadLetterSourceQueues, body, std::move(cancel)));
  const auto root = answer.root();
  ListDeadLetterSourceQueuesOutput output{
      root.get<std::vector<std::string>>("queueUrls").value_or(std::vector<std::string>{}),
      root.get<std::string>("NextToken")};
  co_return answer.result(std::move(output));
}

SqsClient::Result<std::string> SqsClient::start_message_move_task(StartMessageMoveTaskInput input,
                                                                  support::CancellationToken cancel) const {
  json body = {{"SourceArn", input.source_arn}};
  if (input.destination_arn) body["DestinationArn"] = *input.destination_arn;
  if (input.max_number_of_messages_per_second)
    body["MaxNumberOfMessagesPerSecond"] = *input.max_number_of_messages_per_second;
  OMBREL_CO_TRY(auto answer, co_await call(core_, kStartMessageMoveTask, body, std::move(cancel)));
  co_return answer.result(answer.root().get<std::string>("TaskHandle").value_or(""));
}

SqsClient::Result<std::vector<MessageMoveTask>> SqsClient::list_message_move_tasks(
    std::string source_arn, std::optional<int> max_results, support::CancellationToken cancel) const {
  json body = {{"SourceArn", source_arn}};
  if (max_results) body["MaxResults"] = *max_results;
  OMBREL_CO_TRY(auto answer, co_await call(core_, kListMessageMoveTasks, body, std::move(cancel)));
  std::vector<MessageMoveTask> tasks;
  if (auto results = answer.root().objects("Results")) {
    for (const auto& item : *results) {
      MessageMoveTask task;
      task.task_handle = item.get<std::string>("TaskHandle");
      task.status = item.get<std::string>("Status");
      task.source_arn = item.get<std::string>("SourceArn");
      task.destination_arn = item.get<std::string>("DestinationArn");
      if (auto rate = item.get<std::int64_t>("MaxNumberOfMessagesPerSecond"))
        task.max_number_of_messages_per_second = static_cast<int>(*rate);
      task.approximate_number_of_messages_moved = item.get<std::int64_t>("ApproximateNumberOfMessagesMoved");
      task.approximate_number_of_messages_to_move = item.get<std::int64_t>("ApproximateNumberOfMessagesToMove");
      task.failure_reason = item.get<std::string>("FailureReason");
      task.started_timestamp = item.get<std::int64_t>("StartedTimestamp");
      tasks.push_back(std::move(task));
    }
  }
  co_return answer.result(std::move(tasks));
}

SqsClient::Result<std::optional<std::int64_t>> SqsClient::cancel_message_move_task(
    std::string task_handle, support::CancellationToken cancel) const {
  json body = {{"TaskHandle", task_handle}};
  OMBREL_CO_TRY(auto answer, co_await call(core_, kCancelMessageMoveTask, body, std::move(cancel)));
  co_return answer.result(answer.root().get<std::int64_t>("ApproximateNumberOfMessagesMoved"));
}

}  // namespace ombrel::aws
