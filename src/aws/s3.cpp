/*
 * Turns S3 head and get calls into HTTP requests and maps the response headers and body to output
 * structs. Both calls go through object_request, which checks the client, bucket and key and picks
 * the addressing style before anything is sent. The core then sends the request, with
 * parse_xml_error passed along for error bodies.
 */
#include "aws/s3.hpp"

#include "aws/sigv4.hpp"
#include "support/result.hpp"

#include <charconv>

namespace ombrel::aws {
namespace {

// Accepts 3 to 63 characters with no hyphen at either end. A dot is refused, so "my.bucket" is
// addressed by path.
bool is_dns_label(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name.front() != '-' && name.back() != '-';
}

// An IP address can't take a bucket name in front of it as a subdomain. The digits-and-dots test
// is loose: "1.2" counts as an address too.
bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The whole text must be a number that fits: "120" gives 120, while "120x" or an overflowing value
// gives nullopt.
std::optional<std::int64_t> parse_length(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::expected<OperationRequest, AwsError> object_request(const ServiceClientPtr& core, std::string_view name,
                                                         std::string method, const std::string& bucket,
                                                         const std::string& key) {
  if (!core) return std::unexpected(construction_error("the S3 client is not configured"));
  if (bucket.empty()) return std::unexpected(construction_error("bucket name must not be empty"));
  if (key.empty()) return std::unexpected(construction_error("object key must not be empty"));
  OperationRequest request;
  request.name = std::string(name);
  request.method = std::move(method);
  // With bucket "logs" and key "a/b c", the path is "/a/b%20c" under a virtual host and
  // "/logs/a/b%20c" otherwise. Slashes in the key are kept as separators, but one in the bucket
  // becomes %2F, so the bucket stays a single segment.
  if (uses_virtual_host(*core, bucket)) {
    request.host_prefix = bucket;
    request.path = "/" + uri_encode_path(key);
  } else {
    request.path = "/" + uri_encode(bucket) + "/" + uri_encode_path(key);
  }
  return request;
}

}  // namespace

bool uses_virtual_host(const ServiceClient& client, std::string_view bucket) {
  if (client.config().force_path_style || !is_dns_label(bucket)) return false;
  const auto& endpoint = client.endpoint();
  return endpoint && !is_ip_literal(endpoint->url.host);
}

S3Client::S3Client(ClientConfig config) : core_(std::make_shared<ServiceClient>(Service::s3, std::move(config))) {}

S3Client::Result<HeadObjectOutput> S3Client::head_object(std::string bucket, std::string key,
                                                         support::CancellationToken cancel) const {
  OMBREL_CO_TRY(auto request, object_request(core_, "HeadObject", "HEAD", bucket, key));
  // core_ may be null in a default-constructed client; object_request has already refused that
  // case.
  OMBREL_CO_TRY(auto response, co_await core_->send(std::move(request), parse_xml_error, std::move(cancel)));
  co_return HeadObjectOutput{parse_length(response.header("content-length")), response.header("content-type"),
                             response.header("etag")};
}

S3Client::Result<GetObjectOutput> S3Client::get_object(GetObjectInput input, support::CancellationToken cancel) const {
  OMBREL_CO_TRY(auto request, object_request(core_, "GetObject", "GET", input.bucket, input.key));
  if (input.range) request.headers.emplace_back("Range", *input.range);
  request.max_body_bytes = input.max_body_bytes;
  OMBREL_CO_TRY(auto response, co_await core_->send(std::move(request), parse_xml_error, std::move(cancel)));
  GetObjectOutput output;
  output.status = response.status;
  // This is the length the server declared, so it can exceed body.size() when the body was
  // truncated.
  output.content_length = parse_length(response.header("content-length"));
  output.content_range = response.header("content-range");
  output.body = std::move(response.body);
  output.body_truncated = response.body_truncated;
  co_return output;
}

}  // namespace ombrel::aws
