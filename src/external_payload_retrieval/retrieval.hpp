#pragma once
// Reading an S3-held payload: the bounded read raced against a cancellation token (automatic
// retrieval during fetches and live tails), the retrieval of one cached message's payload by hand,
// and the one-line error text stored when a retrieval fails.
#include "app_state/connection.hpp"
#include "database/database.hpp"
#include "records/app_error.hpp"
#include "records/fetch.hpp"
#include "records/messages.hpp"
#include "sqs_service/s3_objects.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::external_payload_retrieval {

using records::AppError;
using records::CachedMessage;

// The longest error text stored with a message, in bytes ("..." included).
inline constexpr std::size_t kMaxErrorTextBytes = 280;

// An error's display text on one line (each line feed a space), cut to at most 280 bytes: a longer
// text keeps its first 277 bytes or fewer, ending on a character boundary, followed by "...".
std::string single_line_error(std::string_view display_text);
std::string single_line_error(const AppError& error);

// The read's outcome (the object's text or its failure), or none when the token was cancelled
// first. A read that loses the race is abandoned.
using PayloadReadOutcome = std::optional<std::expected<sqs_service::S3ObjectText, AppError>>;

// Reads the object that HeadObject sized at `size` bytes as text (`get_s3_object_text_of_size`: at
// most one byte more, and refused when it is not that size) while watching `cancel`; when both end
// at once, either may be the answer, with even odds.
support::awaitable<PayloadReadOutcome> retrieve_payload(sqs_service::SqsService service, std::string bucket,
                                                        std::string key, std::int64_t size,
                                                        support::CancellationToken cancel);

// Retrieves the payload of one cached message by hand (at most kManualRetrievalCap bytes; when
// HeadObject gives a size, an object of exactly that size) and stores it as the message's resolved
// body ("manual_resolved") with its size in bytes, or stores the failure
// ("retrieval_failed" with the one-line text) and answers it. Either write happens under the cache's
// write lock on the message as stored then, and only while it still carries the reference that was
// read; the S3 calls run without the lock. A message of a queue that the connection in use did not
// list (`app_state::listed_through`) is refused as QueueNotFound before anything is read.
support::awaitable<std::expected<CachedMessage, AppError>> retrieve_message_payload(
    std::shared_ptr<database::Database> database, std::shared_ptr<app_state::Connection> connection,
    records::RetrieveMessagePayloadRequest request);

}  // namespace ombrel::external_payload_retrieval
