#pragma once
// Sizing and reading an S3-held message payload, at most a given number of bytes, as UTF-8 text.
// Bucket and key are taken from message bodies: the S3 client encodes them into the path (or, for a
// plain DNS-label bucket, a sub-domain of the endpoint), so they never choose another host.
#include "records/app_error.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ombrel::sqs_service {

// The object's content length; absent when the answer carries none.
support::awaitable<std::expected<std::optional<std::int64_t>, records::AppError>> head_s3_object(
    SqsService service, std::string bucket, std::string key, support::CancellationToken cancel = {});

// At most max_bytes bytes of the object, as text (each invalid UTF-8 sequence replaced by U+FFFD).
// Reads one byte more than the limit to recognise a longer object, and never more than that even if
// the server ignores the range.
support::awaitable<std::expected<std::string, records::AppError>> get_s3_object_text(
    SqsService service, std::string bucket, std::string key, std::int64_t max_bytes,
    support::CancellationToken cancel = {});

}  // namespace ombrel::sqs_service
