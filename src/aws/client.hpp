#pragma once
// What every service client shares: endpoint resolution, credentials, SigV4 signing, sending,
// error parsing by protocol, and the standard AWS retry mode.
//
// Retries: at most three attempts; between them a jittered exponential back-off (a random share of
// base * 2^n, at most 20 s); retried are throttling errors, 5xx answers, timeouts and failed
// connections. A call that is not safe to repeat is retried only when its request never left.
#include "aws/credentials/environment.hpp"
#include "aws/credentials/provider.hpp"
#include "aws/endpoints.hpp"
#include "aws/error.hpp"
#include "aws/http.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::aws {

struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_backoff{20000};
};

// Everything a client is built from. Clients built from one configuration share its credential
// provider and HTTP client.
struct ClientConfig {
  std::string region;
  CredentialsProviderPtr credentials;
  std::optional<std::string> endpoint_url;  // overrides the standard and the environment's endpoint
  bool force_path_style = false;            // S3: bucket in the path, never in the host
  HttpClientPtr http;                       // the shared client when null
  std::optional<Environment> env;           // the process environment when absent
  RetryPolicy retry;
  // A long poll (ReceiveMessage with WaitTimeSeconds) may take its wait plus this long in all; any
  // other call is bounded by the HTTP client's total_timeout.
  std::chrono::milliseconds long_poll_margin{30000};
};

// One operation's request as a protocol builds it, before endpoint, date and signature.
struct OperationRequest {
  std::string name;  // operation name for logs: "ReceiveMessage"
  std::string method = "POST";
  std::string path = "/";  // encoded; appended to the endpoint's base path
  std::string query;       // encoded, without '?'
  Headers headers;
  std::string body;
  std::optional<std::string> host_prefix;  // prepended to the endpoint host with a dot (S3 buckets)
  // Whether the call may reach the service twice. When false, each attempt's request leaves at
  // most once (Request::repeatable), and no further attempt is made once it may have left.
  bool idempotent = true;
  std::optional<std::chrono::milliseconds> timeout;
  // Once cancelled, no further attempt is made: the back-off ends at once and the call answers the
  // failure of its last attempt. Unlike the call's own token it never abandons the attempt under
  // way, whose answer may carry what the service has done (messages a receive handed out).
  std::optional<support::CancellationToken> no_further_attempt;
  std::optional<std::size_t> max_body_bytes;  // see Request::max_body_bytes
  std::optional<std::size_t> max_response_bytes;  // see Request::max_response_bytes
};

// Turns an error response into the service error of its protocol.
using ErrorParser = AwsError (*)(const Response& response);

class ServiceClient {
 public:
  ServiceClient(Service service, ClientConfig config);

  support::awaitable<std::expected<Response, AwsError>> send(OperationRequest operation, ErrorParser parse_error,
                                                             support::CancellationToken cancel);

  Service service() const { return service_; }
  const ClientConfig& config() const { return config_; }
  // The endpoint this client sends to, or why it has none (reported by every call).
  const std::expected<ResolvedEndpoint, std::string>& endpoint() const { return endpoint_; }

 private:
  Service service_;
  ClientConfig config_;
  std::expected<ResolvedEndpoint, std::string> endpoint_;
  std::atomic<int> retry_tokens_{500};
};

using ServiceClientPtr = std::shared_ptr<ServiceClient>;

// Whether the standard retry mode retries this failure.
bool is_retryable(const AwsError& error);
bool is_throttling_code(std::string_view code);

// Error parsers of the protocols.
AwsError parse_json_error(const Response& response);  // SQS JSON
AwsError parse_xml_error(const Response& response);   // IAM/STS Query, S3 REST

// Builds the error of a failed transfer.
AwsError transport_error(const HttpError& error);

}  // namespace ombrel::aws
