#pragma once
// Amazon S3 object reads over its REST protocol. Buckets are addressed in the host name only when
// the name is a plain DNS label (lower-case letters, digits, hyphens) and the endpoint is a host
// name; otherwise, and always with path-style forced, the bucket is the first path segment. Bucket
// and key are always percent-encoded, so neither can change the host or the query of the request.
#include "aws/client.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::aws {

struct HeadObjectOutput {
  std::optional<std::int64_t> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
};

struct GetObjectInput {
  std::string bucket;
  std::string key;
  std::optional<std::string> range;            // "bytes=0-99"
  std::optional<std::size_t> max_body_bytes;   // stop reading after this many bytes
};

struct GetObjectOutput {
  long status = 0;
  std::string body;
  bool body_truncated = false;
  std::optional<std::int64_t> content_length;
  std::optional<std::string> content_range;
};

class S3Client {
 public:
  S3Client() = default;
  explicit S3Client(ClientConfig config);

  template <class T>
  using Result = support::awaitable<std::expected<T, AwsError>>;

  Result<HeadObjectOutput> head_object(std::string bucket, std::string key,
                                       support::CancellationToken cancel = {}) const;
  Result<GetObjectOutput> get_object(GetObjectInput input, support::CancellationToken cancel = {}) const;

  const ServiceClientPtr& core() const { return core_; }

 private:
  ServiceClientPtr core_;
};

// Whether a bucket goes into the host name of this client's requests.
bool uses_virtual_host(const ServiceClient& client, std::string_view bucket);

}  // namespace ombrel::aws
