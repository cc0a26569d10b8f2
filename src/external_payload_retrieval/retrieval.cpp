#include "external_payload_retrieval/retrieval.hpp"

#include "app_state/listed_queues.hpp"
#include "external_payload_retrieval/detection.hpp"
#include "external_payload_retrieval/settings.hpp"
#include "support/race.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace ombrel::external_payload_retrieval {

namespace {

constexpr std::size_t kCutErrorTextBytes = 277;

bool same_reference(const CachedMessage& now, const CachedMessage& before) {
  return now.external_payload_ref && before.external_payload_ref &&
         *now.external_payload_ref == *before.external_payload_ref;
}

}  // namespace

std::string single_line_error(std::string_view display_text) {
  std::string text(display_text);
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (text.size() <= kMaxErrorTextBytes) return text;
  // Cut before a character that the 277-byte mark would split (a UTF-8 character spans at most
  // three continuation bytes).
  std::size_t cut = kCutErrorTextBytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u; ++back) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

std::string single_line_error(const AppError& error) { return single_line_error(error.display_text()); }

support::awaitable<PayloadReadOutcome> retrieve_payload(sqs_service::SqsService service, std::string bucket,
                                                        std::string key, std::int64_t size,
                                                        support::CancellationToken cancel) {
  support::CancellationToken abandon;
  auto read =
      sqs_service::get_s3_object_text_of_size(std::move(service), std::move(bucket), std::move(key), size, abandon);
  co_return co_await support::race_cancellation(std::move(read), std::move(cancel), abandon);
}

support::awaitable<std::expected<CachedMessage, AppError>> retrieve_message_payload(
    std::shared_ptr<database::Database> database_ptr, std::shared_ptr<app_state::Connection> connection,
    records::RetrieveMessagePayloadRequest request) {
  database::Database& database = *database_ptr;
  OMBREL_CO_TRY(auto found, co_await database.get_cached_message(request.queue_id, request.message_id));
  if (!found) co_return std::unexpected(AppError::message_not_found(request.message_id));
  const CachedMessage read = std::move(*found);
  if (!read.external_payload_ref) {
    co_return std::unexpected(AppError::configuration("Message does not contain external payload metadata"));
  }
  const auto ref = parse_payload_ref(*read.external_payload_ref);
  if (!ref) co_return std::unexpected(AppError::configuration("Message external payload metadata is malformed"));

  OMBREL_CO_TRY(auto service, co_await connection->sqs_service(request.region));
  // The payload is read through the connection that listed the message's queue: another server's
  // bucket of the same name would otherwise fill this server's message.
  OMBREL_CO_TRY(const auto row, co_await app_state::cached_queue_row(database, request.queue_id, read.queue_name));
  OMBREL_CO_TRY_VOID(app_state::listed_through(row, read.queue_name, service.connection));
  OMBREL_CO_TRY(const auto length, co_await sqs_service::head_s3_object(service, ref->bucket, ref->key));
  if (length && *length > kManualRetrievalCap) {
    co_return std::unexpected(AppError::configuration(fmt::format(
        "Payload size ({} bytes) exceeds manual retrieval cap of {} bytes", *length, kManualRetrievalCap)));
  }
  // With a size from HeadObject the object must have that size, as an automatic retrieval's must;
  // without one the cap bounds the read and the read tells the size.
  std::expected<sqs_service::S3ObjectText, AppError> text;
  if (length) {
    text = co_await sqs_service::get_s3_object_text_of_size(service, ref->bucket, ref->key, *length);
  } else {
    text = co_await sqs_service::get_s3_object_text(service, ref->bucket, ref->key, kManualRetrievalCap);
  }
  std::optional<AppError> failure;
  if (!text) failure = std::move(text).error();

  // Fetches and live tails store messages meanwhile: the outcome is written onto the message as it
  // is stored now, and only while it still carries the reference that was read.
  auto guard = co_await database.write_lock().lock();
  OMBREL_CO_TRY(auto current, co_await database.get_cached_message(request.queue_id, request.message_id));
  if (!current || !same_reference(*current, read)) {
    if (failure) co_return std::unexpected(std::move(*failure));
    if (!current) co_return std::unexpected(AppError::message_not_found(request.message_id));
    co_return std::move(*current);
  }

  CachedMessage message = std::move(*current);
  if (length) message.external_payload_size_bytes = *length;
  if (failure) {
    // The resolved body stays; so does an earlier retrieval of the same reference (the store keeps a
    // resolved body over an incoming failure).
    message.external_payload_status = records::ExternalPayloadStatus::RetrievalFailed;
    message.external_payload_error = single_line_error(*failure);
  } else {
    message.resolved_body = std::move(text->text);
    message.external_payload_size_bytes = text->size_bytes;
    message.external_payload_not_utf8 = text->replaced_invalid_utf8;
    message.external_payload_status = records::ExternalPayloadStatus::ManualResolved;
    message.external_payload_error.reset();
  }
  const std::span<const CachedMessage> batch(&message, 1);
  OMBREL_CO_TRY_VOID(co_await database.cache_message_rows(batch));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return message;
}

}  // namespace ombrel::external_payload_retrieval
