#pragma once
// The HTTP client every AWS call goes through: libcurl's multi interface driven by one thread of
// its own, awaited from asio coroutines. HTTP/1.1 and HTTP/2, pooled connections, certificate
// verification, the proxy environment variables. Redirects are never followed, and the URL's path
// goes out exactly as given (the caller encodes it; see uri_encode_path in sigv4.hpp).
#include "support/async.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::aws {

// Header names keep the caller's spelling; lookups ignore ASCII case. Order and duplicates are kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without regard to ASCII case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  Request() = default;
  Request(std::string method_, std::string url_, Headers headers_ = {}, std::string body_ = {})
      : method(std::move(method_)), url(std::move(url_)), headers(std::move(headers_)), body(std::move(body_)) {}

  std::string method = "GET";
  std::string url;  // scheme://host[:port]/path[?query], path and query already encoded
  Headers headers;
  std::string body;
  // Limits for this request only; the client's defaults apply when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole exchange, however steadily bytes arrive; the client's total_timeout when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // Stop receiving once a 2xx body holds this many bytes (the response is then marked truncated),
  // so a server that ignores a Range header cannot make us read an unbounded body. Without it a 2xx
  // body past max_response_bytes (the request's, else the client's) fails the request; an error
  // answer past the client's max_error_bytes always does.
  std::optional<std::size_t> max_body_bytes;
  // The largest 2xx body this request reads whole, in place of the client's max_response_bytes (an
  // answer known to run larger, such as a batch of the largest SQS messages).
  std::optional<std::size_t> max_response_bytes;
  // Whether the request may reach the server twice. libcurl sends a request again by itself when a
  // reused connection closes before any answer, though the server may have carried it out. A
  // request that may not be repeated never goes out a second time from one send: its body is handed
  // to libcurl through a reader that cannot start over, so such a transfer fails instead (marked
  // request_sent); one without a body goes on a fresh connection, where libcurl does not retry.
  bool repeatable = true;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response; names as the server wrote them
  std::string body;
  bool body_truncated = false;  // the body reached the request's max_body_bytes and the rest was not read

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

enum class HttpErrorKind {
  connect,    // no connection: refused, unresolvable host, TLS handshake or certificate failure
  timeout,    // connect, read or whole-request time limit passed
  cancelled,  // the caller's cancellation token fired
  too_large,  // the response body passed its size limit ("response body exceeds 8 MiB")
  other,      // anything else (malformed response, connection reset mid-transfer, ...)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string text;
  // True once the request may have reached the server (its bytes were at least partly written).
  // A call that is not safe to repeat must not be retried when this is set.
  bool request_sent = false;
  // The status of a response whose headers had arrived when the transfer failed (0 when none had):
  // a 2xx here means the body broke off part-way.
  long status = 0;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  // A transfer that receives nothing for this long is abandoned. Long enough for a 20-second
  // SQS long poll plus a slow network.
  std::chrono::milliseconds read_timeout{60000};
  // The whole exchange of a request that sets no timeout of its own, so that a server trickling a
  // byte now and then cannot hold a call open for hours.
  std::chrono::milliseconds total_timeout{90000};
  // The largest body read whole: an answer of the JSON and XML protocols, and an error answer.
  std::size_t max_response_bytes = std::size_t{8} << 20;
  std::size_t max_error_bytes = std::size_t{1} << 20;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends one request and completes with the response (any status) or the transport failure.
  // Cancelling the token abandons the transfer at once and completes with HttpErrorKind::cancelled.
  // The token is taken by value: a coroutine must not hold references to its caller's temporaries.
  virtual support::awaitable<std::expected<Response, HttpError>> send(Request request,
                                                                      support::CancellationToken cancel) = 0;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// A new client with its own transfer thread and connection pool.
HttpClientPtr make_http_client(HttpClientOptions options = {});

// The process-wide client, created on first use; AWS clients share it so connections are reused.
HttpClientPtr shared_http_client();

}  // namespace ombrel::aws
