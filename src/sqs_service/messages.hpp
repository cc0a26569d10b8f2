#pragma once
// Received SQS messages as the rest of the program keeps them, and stored message attributes back
// into the form SendMessage takes.
#include "aws/sqs.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"
#include "records/app_error.hpp"
#include "records/messages.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

// The largest batch one ReceiveMessage call may ask for.
inline constexpr int kMaxReceiveBatch = 10;

// One ReceiveMessage call for at most `batch_size` (1 to 10) messages with every system and message
// attribute; the messages in the order SQS returned them, less those without an id or a receipt
// handle (each skipped with a debug line). A batch size out of range fails with Configuration before
// any call. Cancelling `cancel` abandons the call; cancelling `no_further_attempt` lets the attempt
// under way end and makes no other (what SQS hands out to an answer already on its way is kept).
support::awaitable<std::expected<std::vector<ReceivedMessage>, records::AppError>> receive_messages(
    SqsService service, std::string queue_url, int batch_size, std::optional<int> visibility_timeout,
    std::optional<int> wait_time, support::CancellationToken cancel = {},
    std::optional<support::CancellationToken> no_further_attempt = {});

// Fails with Serialization "Invalid base64 message attribute: ..." for a binary value that is not
// canonical padded base64.
std::expected<aws::SqsMessageAttributeValue, records::AppError> build_message_attribute(
    const records::SqsMessageAttribute& attribute);

}  // namespace ombrel::sqs_service
