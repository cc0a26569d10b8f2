/*
 * Turns SQS receive results into the program's own message records, and stored attributes back
 * into the SDK form. receive_messages checks the batch size, makes the call and passes each
 * returned message through convert_received_message, dropping those that cannot be converted.
 * build_message_attribute goes the opposite way for a single attribute, so binary values are
 * base64 text in records and raw bytes towards AWS.
 */
#include "sqs_service/messages.hpp"

#include "sqs_service/errors.hpp"
#include "sqs_service/parse.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace ombrel::sqs_service {
namespace {

// Milliseconds since the epoch as an instant, when the date-time type can hold it.
std::optional<support::UtcTime> instant_from_millis(std::int64_t millis) {
  // The bound keeps the count within 64 bits even when it is expressed in nanoseconds, a million
  // to the millisecond: the largest value let through is 9,223,372,036,854.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (millis > limit || millis < -limit) return std::nullopt;
  return support::UtcTime(std::chrono::milliseconds(millis));
}

}  // namespace

std::optional<ReceivedMessage> convert_received_message(const aws::SqsMessage& message) {
  // The receipt handle is what SQS needs to delete a message or change its visibility, so a
  // message without one could not be handled further.
  if (!message.message_id || !message.receipt_handle) return std::nullopt;
  ReceivedMessage out;
  out.message_id = *message.message_id;
  out.receipt_handle = *message.receipt_handle;
  out.body = message.body.value_or("");

  std::optional<support::UtcTime> sent;
  if (message.attributes) {
    for (const auto& [name, value] : *message.attributes) out.system_attributes.emplace(name, value);
    if (auto it = message.attributes->find("SentTimestamp"); it != message.attributes->end()) {
      // A timestamp that is not a number or is out of range leaves `sent` empty, the same as a
      // missing one, and the clock is used below.
      if (auto millis = detail::parse_decimal<std::int64_t>(it->second)) sent = instant_from_millis(*millis);
    }
    if (auto it = message.attributes->find("ApproximateReceiveCount"); it != message.attributes->end())
      out.approximate_receive_count = detail::parse_decimal<std::int32_t>(it->second).value_or(0);
  }
  out.sent_timestamp = sent ? *sent
                            : std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());

  if (message.message_attributes) {
    for (const auto& [name, value] : *message.message_attributes) {
      records::SqsMessageAttribute attribute;
      attribute.data_type = value.data_type;
      attribute.string_value = value.string_value;
      // The raw bytes may not be valid text, so they are kept as base64; build_message_attribute
      // decodes them again.
      if (value.binary_value) attribute.binary_value_base64 = support::base64_encode(*value.binary_value);
      out.message_attributes.emplace(name, std::move(attribute));
    }
  }
  // This must come after both maps are filled, since the flattened map is computed from their
  // contents at this moment.
  out.attributes = records::message_attribute_text_map(out.system_attributes, out.message_attributes);
  return out;
}

support::awaitable<std::expected<std::vector<ReceivedMessage>, records::AppError>> receive_messages(
    SqsService service, std::string queue_url, int batch_size, std::optional<int> visibility_timeout,
    std::optional<int> wait_time, support::CancellationToken cancel,
    std::optional<support::CancellationToken> no_further_attempt) {
  if (batch_size < 1 || batch_size > kMaxReceiveBatch) {
    co_return std::unexpected(records::AppError::configuration(
        fmt::format("SQS receive batch size must be between 1 and {} messages", kMaxReceiveBatch)));
  }
  aws::ReceiveMessageInput input;
  // The URL is copied, not moved, because the error mapping below still needs it.
  input.queue_url = queue_url;
  input.max_number_of_messages = batch_size;
  input.visibility_timeout = visibility_timeout;
  input.wait_time_seconds = wait_time;
  // SQS returns attributes only when they are asked for; without these two lines the sent time and
  // receive count would be missing from the answer.
  input.message_attribute_names = {"All"};
  input.message_system_attribute_names = {"All"};
  auto response = co_await service.sqs.receive_message(std::move(input), std::move(cancel), std::move(no_further_attempt));
  if (!response) co_return std::unexpected(map_receive_message_error(queue_url, response.error()));

  std::vector<ReceivedMessage> messages;
  messages.reserve(response->messages.size());
  for (const auto& message : response->messages) {
    if (auto converted = convert_received_message(message)) {
      messages.push_back(std::move(*converted));
    } else {
      support::log::debug("ombrel_lib::sqs_service",
                          "Skipped an SQS message that arrived with no id or receipt handle");
    }
  }
  co_return messages;
}

std::expected<aws::SqsMessageAttributeValue, records::AppError> build_message_attribute(
    const records::SqsMessageAttribute& attribute) {
  aws::SqsMessageAttributeValue value;
  value.data_type = attribute.data_type;
  value.string_value = attribute.string_value;
  // An attribute without a binary value leaves that field unset, while an empty base64 text is
  // still handed to the decoder.
  if (attribute.binary_value_base64) {
    auto bytes = support::base64_decode(*attribute.binary_value_base64);
    if (!bytes)
      return std::unexpected(records::AppError::serialization("Invalid base64 message attribute: " + bytes.error()));
    value.binary_value = std::move(*bytes);
  }
  return value;
}

}  // namespace ombrel::sqs_service
