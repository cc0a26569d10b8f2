#pragma once
// Received SQS messages as the rest of the program keeps them, and stored message attributes back
// into the form SendMessage takes.
#include "aws/sqs.hpp"
#include "records/app_error.hpp"
#include "records/messages.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ombrel::sqs_service {

struct ReceivedMessage {
  std::string message_id;
  std::string receipt_handle;
  std::string body;
  records::TextMap system_attributes;
  records::MessageAttributeMap message_attributes;
  records::TextMap attributes;  // both maps flattened; a message attribute wins over a system one
  support::UtcTime sent_timestamp{};  // millisecond precision; the conversion time when SQS gave none
  std::int32_t approximate_receive_count = 0;
};

// Nothing for a message without an id or a receipt handle.
std::optional<ReceivedMessage> convert_received_message(const aws::SqsMessage& message);

// Fails with Serialization "Invalid base64 message attribute: ..." for a binary value that is not
// canonical padded base64.
std::expected<aws::SqsMessageAttributeValue, records::AppError> build_message_attribute(
    const records::SqsMessageAttribute& attribute);

}  // namespace ombrel::sqs_service
