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

// An object read as text. The text may be longer than the object: each invalid UTF-8 sequence
// becomes U+FFFD (three bytes), so the object's own size and whether anything was replaced are kept
// beside it.
struct S3ObjectText {
  std::string text;
  std::int64_t size_bytes = 0;         // the object's bytes as read
  bool replaced_invalid_utf8 = false;  // the object is not UTF-8 text; the text shows U+FFFD for it
  bool operator==(const S3ObjectText&) const = default;
};

// The object's content length; absent when the answer carries none.
support::awaitable<std::expected<std::optional<std::int64_t>, records::AppError>> head_s3_object(
    SqsService service, std::string bucket, std::string key, support::CancellationToken cancel = {});

// At most max_bytes bytes of the object, as text. Reads one byte more than the limit to recognise a
// longer object, and never more than that even if the server ignores the range.
support::awaitable<std::expected<S3ObjectText, records::AppError>> get_s3_object_text(
    SqsService service, std::string bucket, std::string key, std::int64_t max_bytes,
    support::CancellationToken cancel = {});

// The object that HeadObject sized at `size` bytes, as text: reads at most size + 1 bytes, and
// refuses an object that turns out longer or shorter (it changed between the two calls, or the
// server misreports it), so what is stored always has the size that is recorded with it.
support::awaitable<std::expected<S3ObjectText, records::AppError>> get_s3_object_text_of_size(
    SqsService service, std::string bucket, std::string key, std::int64_t size, support::CancellationToken cancel = {});

}  // namespace ombrel::sqs_service
