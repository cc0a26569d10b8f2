#include "sqs_service/s3_objects.hpp"

#include "records/json_writer.hpp"
#include "sqs_service/errors.hpp"

#include <fmt/format.h>

namespace ombrel::sqs_service {

std::optional<std::string> utf8_error(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto continuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    unsigned char first = byte(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3 : first >= 0xF0 && first <= 0xF4 ? 4 : 0;
    auto invalid = [&](std::size_t length) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
    };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    unsigned char second = byte(i + 1);
    bool second_ok = false;
    switch (width) {
      case 2: second_ok = continuation(second); break;
      case 3:
        second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                    (first >= 0xE1 && first <= 0xEC && continuation(second)) ||
                    (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                    (first >= 0xEE && continuation(second));
        break;
      case 4:
        second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                    (first >= 0xF1 && first <= 0xF3 && continuation(second)) ||
                    (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        break;
    }
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!continuation(byte(i + k))) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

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
  if (utf8_error(object->body)) co_return records::json::sanitize_utf8(object->body);
  co_return std::move(object->body);
}

}  // namespace ombrel::sqs_service
