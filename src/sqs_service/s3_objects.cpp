/*
 * Sizes an S3 object with HeadObject and reads a bounded part of it as UTF-8 text. Both text reads
 * go through one ranged GetObject helper that is asked for one byte more than the caller accepts,
 * so an object that is too long shows up in the received count. The count is checked on the raw
 * bytes, and only then are they converted to text. S3 failures come back through the shared error
 * mapping, while bad arguments and size mismatches become configuration errors.
 */
#include "sqs_service/s3_objects.hpp"

#include "records/json_writer.hpp"
#include "sqs_service/errors.hpp"

#include <fmt/format.h>

#include <limits>

namespace ombrel::sqs_service {

namespace {

// The object's first `count` bytes at most (a ranged read, and no more received even when the
// server ignores the range); `count` is at least 1.
support::awaitable<std::expected<std::string, records::AppError>> read_s3_object_bytes(
    SqsService service, std::string bucket, std::string key, std::int64_t count, support::CancellationToken cancel) {
  aws::GetObjectInput input;
  // Copied, not moved: the error paths after the call still name the bucket.
  input.bucket = bucket;
  input.key = std::move(key);
  // The range includes both ends, so a count of 11 asks for "bytes=0-10".
  input.range = fmt::format("bytes=0-{}", count - 1);
  input.max_body_bytes = static_cast<std::size_t>(count);
  auto object = co_await service.s3.get_object(std::move(input), std::move(cancel));
  if (!object) {
    // A zero-length object has no byte 0, so its ranged read is refused as not satisfiable.
    if (object.error().form == aws::AwsErrorForm::service && object.error().http_status == 416) co_return std::string();
    const auto& error = object.error();
    // A 2xx status on a dispatch or timeout error means the answer had begun and its body then
    // failed, so it is reported as a streaming error and not as a refused request.
    bool body_broke_off = (error.form == aws::AwsErrorForm::dispatch || error.form == aws::AwsErrorForm::timeout) &&
                          error.http_status >= 200 && error.http_status < 300;
    if (body_broke_off)
      co_return std::unexpected(classify_aws_error("s3:GetObject", bucket, std::nullopt, true,
                                                   fmt::format("s3:GetObject failed for {}: streaming error", bucket)));
    co_return std::unexpected(map_get_object_error(bucket, error));
  }
  co_return std::move(object->body);
}

// The payload is shown and searched as text: bytes that are not UTF-8 become U+FFFD.
S3ObjectText as_text(std::string bytes) {
  S3ObjectText object;
  // Taken before the conversion, which may lengthen the text or move the bytes away.
  object.size_bytes = static_cast<std::int64_t>(bytes.size());
  object.replaced_invalid_utf8 = !records::json::is_valid_utf8(bytes);
  object.text = object.replaced_invalid_utf8 ? records::json::sanitize_utf8(bytes) : std::move(bytes);
  return object;
}

}  // namespace

support::awaitable<std::expected<std::optional<std::int64_t>, records::AppError>> head_s3_object(
    SqsService service, std::string bucket, std::string key, support::CancellationToken cancel) {
  auto head = co_await service.s3.head_object(bucket, key, std::move(cancel));
  if (!head) co_return std::unexpected(map_head_object_error(bucket, head.error()));
  co_return head->content_length;
}

support::awaitable<std::expected<S3ObjectText, records::AppError>> get_s3_object_text(
    SqsService service, std::string bucket, std::string key, std::int64_t max_bytes,
    support::CancellationToken cancel) {
  if (max_bytes <= 0)
    co_return std::unexpected(records::AppError::configuration("max_bytes must be greater than zero"));
  // With a limit of 10 this asks for 11 bytes: 10 received pass, 11 prove the object too long.
  auto bytes = co_await read_s3_object_bytes(std::move(service), std::move(bucket), std::move(key), max_bytes + 1,
                                             std::move(cancel));
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  const auto received = static_cast<std::int64_t>(bytes->size());
  // The reported count stops at max_bytes + 1, so it is not the full size of a much larger object.
  if (received > max_bytes)
    co_return std::unexpected(records::AppError::configuration(
        fmt::format("S3 object exceeded retrieval limit: {} bytes > {} bytes", received, max_bytes)));
  co_return as_text(std::move(*bytes));
}

support::awaitable<std::expected<S3ObjectText, records::AppError>> get_s3_object_text_of_size(
    SqsService service, std::string bucket, std::string key, std::int64_t size, support::CancellationToken cancel) {
  // The largest value is refused because size + 1 would overflow. Zero is allowed: the helper
  // turns the 416 for an empty object into an empty string, which matches.
  if (size < 0 || size == std::numeric_limits<std::int64_t>::max())
    co_return std::unexpected(records::AppError::configuration("size out of range"));
  auto bytes =
      co_await read_s3_object_bytes(std::move(service), std::move(bucket), std::move(key), size + 1, std::move(cancel));
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  const auto received = static_cast<std::int64_t>(bytes->size());
  if (received > size)
    co_return std::unexpected(records::AppError::configuration(
        fmt::format("S3 object exceeded its reported size: {} bytes > {} bytes", received, size)));
  // An object emptied since it was sized also ends here, as zero bytes received.
  if (received < size)
    co_return std::unexpected(records::AppError::configuration(
        fmt::format("S3 object fell short of its reported size: {} bytes < {} bytes", received, size)));
  co_return as_text(std::move(*bytes));
}

}  // namespace ombrel::sqs_service
