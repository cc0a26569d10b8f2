#pragma once
// AWS Signature Version 4. The signer signs what goes on the wire: the URL's path exactly as it
// will be sent (paths are built from segments encoded with uri_encode_path, which is also the
// canonical form), the query's parameters re-encoded and sorted, and every header the request
// carries. It adds Host, X-Amz-Date, X-Amz-Security-Token (when the credentials have a session
// token), optionally X-Amz-Content-SHA256, and Authorization.
#include "aws/credentials/provider.hpp"
#include "aws/http.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::aws {

struct SigningParams {
  std::string region;
  std::string service;  // signing name: "sqs", "s3", "iam", "sts"
  std::chrono::system_clock::time_point time;
  // Remove "." and ".." segments and empty segments before signing (every service but S3).
  bool normalize_path = true;
  // Send the payload hash as X-Amz-Content-SHA256 and sign it (S3 requires it).
  bool add_content_sha256_header = false;
};

// The intermediate texts, for tests and for diagnosing signature mismatches. They hold no secret:
// the session token appears only in signed headers, which callers never log.
struct SigningDetails {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

struct SigningError {
  std::string message;
};

// Signs `request` in place with the Authorization header.
std::expected<SigningDetails, SigningError> sign_request(Request& request, const Credentials& credentials,
                                                         const SigningParams& params);

// Signs `request` in place with query parameters (a pre-signed URL valid for `expires`).
std::expected<SigningDetails, SigningError> presign_request(Request& request, const Credentials& credentials,
                                                            const SigningParams& params,
                                                            std::chrono::seconds expires);

// RFC 3986 encoding as SigV4 wants it: unreserved characters kept, every other byte as %XX (upper
// case). With keep_slash, '/' is kept (for paths).
std::string uri_encode(std::string_view text, bool keep_slash = false);

// Encodes each '/'-separated segment of a raw (unencoded) path.
inline std::string uri_encode_path(std::string_view raw_path) { return uri_encode(raw_path, true); }

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace ombrel::aws
