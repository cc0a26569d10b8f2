#include "sqs_service/s3_objects.hpp"

#include "records/json_writer.hpp"
#include "sqs_service/errors.hpp"

#include <fmt/format.h>

namespace ombrel::sqs_service {

support::awaitable<std::expected<std::optional<std::int64_t>, records::AppError>> head_s3_object(
    SqsService service, std::string bucket, std::string key, support::CancellationToken cancel) {
  auto head = co_await service.s3.head_object(bucket, key, std::move(cancel));
  if (!head) co_return std::unexpected(map_head_object_error(bucket, head.error()));
  co_return head->content_length;
}

support::awaitable<std::expected<std::string, records::AppError>> get_s3_object_text(
    SqsService service, std::string bucket, std::string key, std::int64_t max_bytes, support::CancellationToken cancel) {
  if (max_bytes <= 0) co_return std::unexpected(records::AppError::configuration("max_bytes must be greater than zero"));
  aws::GetObjectInput input;
  input.bucket = bucket;
  input.key = key;
  input.range = fmt::format("bytes=0-{}", max_bytes);
  input.max_body_bytes = static_cast<std::size_t>(max_bytes) + 1;
  auto object = co_await service.s3.get_object(std::move(input), std::move(cancel));
  if (!object) {
    // A zero-length object has no byte 0, so its ranged read is refused as not satisfiable.
    if (object.error().form == aws::AwsErrorForm::service && object.error().http_status == 416) co_return std::string();
    const auto& error = object.error();
    bool body_broke_off = (error.form == aws::AwsErrorForm::dispatch || error.form == aws::AwsErrorForm::timeout) &&
                          error.http_status >= 200 && error.http_status < 300;
    if (body_broke_off)
      co_return std::unexpected(classify_aws_error("s3:GetObject", bucket, std::nullopt, true,
                                                   fmt::format("s3:GetObject failed for {}: streaming error", bucket)));
    co_return std::unexpected(map_get_object_error(bucket, error));
  }
  auto received = static_cast<std::int64_t>(object->body.size());
  if (received > max_bytes)
    co_return std::unexpected(records::AppError::configuration(
        fmt::format("S3 object exceeded retrieval limit: {} bytes > {} bytes", received, max_bytes)));
  // The payload is shown and searched as text: bytes that are not UTF-8 become U+FFFD.
  if (!records::json::is_valid_utf8(object->body)) co_return records::json::sanitize_utf8(object->body);
  co_return std::move(object->body);
}

}  // namespace ombrel::sqs_service
