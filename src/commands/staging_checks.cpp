// The checks of a request to stage an action, and the record built from it.
#include "commands/staging.hpp"

#include "records/json_source.hpp"
#include "support/result.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace ombrel::commands {
namespace {

using records::AppError;
using records::StagedActionType;
using records::StagedExecutionState;

constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxMessageAttributes = 10;

std::unexpected<AppError> refuse(std::string message) {
  return std::unexpected(AppError::configuration(std::move(message)));
}

// What is wrong with `text` as one JSON text (a value with nothing but JSON whitespace around it),
// or none. The strict reader takes exactly that and nothing else (no byte order mark, nothing after
// the value, not even a NUL byte), refuses nesting past the shared depth limit before it could run
// out of stack, and names the line and column of the fault.
std::optional<std::string> json_text_fault(std::string_view text) {
  auto document = records::json::parse_text(text);
  if (!document) return std::move(document).error();
  if (auto end = records::json::check_end(*document); !end) return std::move(end).error();
  return std::nullopt;
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t code_point(std::string_view text, std::size_t at, int length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// The characters SQS accepts in a message body.
bool sqs_accepts(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The hint of a started action's refusal: what the user can do about it.
std::string_view started_action_hint(StagedExecutionState state) {
  switch (state) {
    case StagedExecutionState::Sending:
      return "wait for the publish to finish, or restart Ombrel if it did not \u2014 the action becomes resolvable "
             "in Staged Actions either way";
    case StagedExecutionState::SendConfirmed:
    case StagedExecutionState::DeletePending:
      return "publish again to finish the delete, or choose Keep the copy on the action in Staged Actions to stop "
             "trying";
    default:
      return "choose Retry (may duplicate) or Keep original on the action in Staged Actions";
  }
}

bool is_started(StagedExecutionState state) {
  return state != StagedExecutionState::Pending && state != StagedExecutionState::Failed;
}

}  // namespace

Checked validate_staged_action(const records::UpsertStagedActionRequest& request) {
  if (request.action_type == StagedActionType::Delete) return {};
  if (!request.target_queue_id || !request.target_queue_url || !request.target_queue_name) {
    return refuse("Send actions require a destination queue");
  }
  // A plain send carries the cached body, which the revalidation checks.
  if (request.action_type == StagedActionType::Send) return {};

  if (!request.edited_body) return refuse("edit_send requires edited_body");
  if (auto fault = json_text_fault(*request.edited_body)) {
    return refuse(fmt::format("edited_body must be valid JSON: {}", *fault));
  }
  OMBREL_TRY_VOID(validate_sqs_body(*request.edited_body));
  if (request.edited_attributes && request.edited_attributes->size() > kMaxMessageAttributes) {
    return refuse("SQS messages support at most 10 message attributes");
  }
  return {};
}

Checked validate_sqs_body(std::string_view body) {
  if (body.empty() || body.size() > kMaxBodyBytes) return refuse("SQS message bodies must be between 1 byte and 1 MiB");
  for (std::size_t at = 0; at < body.size();) {
    const int length = support::utf8_sequence_length(body, at);
    // Bytes that are not UTF-8 cannot be sent either.
    if (length <= 0 || !sqs_accepts(code_point(body, at, length))) {
      return refuse("Message body contains characters that SQS does not accept");
    }
    at += static_cast<std::size_t>(length);
  }
  return {};
}

support::awaitable<Checked> revalidate_staged_action(database::Database& database,
                                                     const records::UpsertStagedActionRequest& request) {
  OMBREL_CO_TRY(const auto source, co_await database.get_queue(request.queue_id));
  if (!source) co_return refuse("Source queue is no longer available locally");
  if (source->url != request.queue_url || source->region != request.queue_region) {
    co_return refuse("Source queue identity no longer matches the staged action");
  }

  // Whatever the action's type: a named destination must still be one a send could reach.
  if (request.target_queue_id) {
    OMBREL_CO_TRY(const auto destination, co_await database.get_queue(*request.target_queue_id));
    if (!destination) co_return refuse("Destination queue is no longer available locally");
    if (request.target_queue_url != destination->url) {
      co_return refuse("Destination queue identity no longer matches the staged action");
    }
    if (source->queue_type != destination->queue_type)
      co_return refuse("Source and destination queue types must match");
    if (source->region != destination->region) co_return refuse("Send destinations must be in the same AWS region");
  }

  OMBREL_CO_TRY(const auto message, co_await database.get_cached_message(request.queue_id, request.message_id));
  if (!message) co_return refuse("Message is no longer available in the local cache");
  // A send puts the body as received on the wire (never one resolved from S3).
  if (request.action_type == StagedActionType::Send) {
    OMBREL_CO_TRY_VOID(validate_sqs_body(message->body));
  }
  co_return Checked();
}

support::awaitable<Checked> ensure_action_not_started(database::Database& database, const std::string& queue_id,
                                                      const std::string& message_id) {
  OMBREL_CO_TRY(const auto action, co_await database.get_staged_action_for_message(queue_id, message_id));
  if (!action || !is_started(action->execution_state)) co_return Checked();
  co_return refuse(fmt::format("Message {} has a staged action that already started executing. To stage a new one, {}.",
                               message_id, started_action_hint(action->execution_state)));
}

records::StagedAction build_staged_action(records::UpsertStagedActionRequest request) {
  records::StagedAction action;
  action.id = support::new_uuid_v4();
  action.queue_id = std::move(request.queue_id);
  action.queue_name = std::move(request.queue_name);
  action.queue_url = std::move(request.queue_url);
  action.queue_region = std::move(request.queue_region);
  action.message_id = std::move(request.message_id);
  action.action_type = request.action_type;
  action.target_queue_id = std::move(request.target_queue_id);
  action.target_queue_url = std::move(request.target_queue_url);
  action.target_queue_name = std::move(request.target_queue_name);
  action.edited_body = std::move(request.edited_body);
  action.edited_attributes = std::move(request.edited_attributes);
  action.delete_original = request.delete_original;
  action.operation_id = support::new_uuid_v4();
  action.execution_state = StagedExecutionState::Pending;
  // The same key for the life of the action: a retry gets a new operation id but keeps this one.
  action.deduplication_id = action.operation_id;
  return action;
}

}  // namespace ombrel::commands
