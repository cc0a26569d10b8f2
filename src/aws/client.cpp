/*
 * Sends one AWS operation and turns whatever goes wrong into a single error type. The constructor
 * fills in defaults and resolves the endpoint once; each call then loops over fetching
 * credentials, building and signing a request, sending it and classifying the outcome. Failed
 * transfers and error answers go through separate converters, and the resulting error decides
 * whether another attempt is worthwhile. Retries draw on a token quota shared by all calls on the
 * same client, so a service that keeps failing soon stops being retried.
 */
#include "aws/client.hpp"

#include "aws/sigv4.hpp"
#include "support/json_depth.hpp"
#include "support/log.hpp"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <random>

namespace ombrel::aws {
namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::aws";
// Prices in the client's quota of 500 tokens. At 5 each, 100 retries with no success between them
// empty it; a timeout costs double, and a successful answer earns back just one.
constexpr int kRetryCost = 5;
constexpr int kTimeoutRetryCost = 10;

// A value from 0 up to but not including 1. The engine is per thread, so concurrent calls need no
// lock.
double random_unit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Common end of both protocol parsers. The code is what callers classify by, while the name is
// what people see; the two can differ for SQS.
AwsError service_error(const Response& response, std::optional<std::string> code, std::optional<std::string> name,
                       std::optional<std::string> message) {
  AwsError error;
  error.form = AwsErrorForm::service;
  error.http_status = response.status;
  // Everything here is the peer's text; it reaches logs and the page.
  for (auto* text : {&code, &name, &message}) {
    if (*text) **text = clean_peer_text(**text);
  }
  // Tested after the cleaning, so text that cleaning leaves empty counts as absent too.
  if (code && code->empty()) code.reset();
  if (message && message->empty()) message.reset();
  error.code = code;
  error.message = message;
  // The name wins over the code: name "QueueDoesNotExist" with message "gone" shows as
  // "QueueDoesNotExist: gone", and without a message as the name alone.
  std::string shown = name ? *name : code.value_or("");
  if (shown.empty())
    error.display = "unhandled error";
  else
    error.display = message ? shown + ": " + *message : shown;
  if (auto id = response.header("x-amzn-requestid")) error.request_id = clean_peer_text(*id);
  else if (auto s3_id = response.header("x-amz-request-id")) error.request_id = clean_peer_text(*s3_id);
  return error;
}

// Stands in for the code when an answer has no body to read it from; other statuses stay without
// one.
std::optional<std::string> bodyless_code(long status) {
  switch (status) {
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 412: return "PreconditionFailed";
    default: return std::nullopt;
  }
}

}  // namespace

// Exact and case-sensitive. The prefixed SQS entry is needed because the parser prefers the
// query-compatible code to the short name.
bool is_throttling_code(std::string_view code) {
  static constexpr std::array<std::string_view, 16> codes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled", "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException", "AWS.SimpleQueueService.RequestThrottled",
      "RequestThrottledException"};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool is_retryable(const AwsError& error) {
  // Must come first: a cancelled transfer has the dispatch form, which would otherwise be retried.
  if (error.cancelled) return false;
  switch (error.form) {
    case AwsErrorForm::timeout:
    case AwsErrorForm::dispatch:
      return true;
    case AwsErrorForm::construction:
    case AwsErrorForm::response:
      return false;
    case AwsErrorForm::service:
      break;
  }
  // The code is looked at before the status, since throttling is often answered with 400, which
  // the status test below would not retry.
  if (error.code) {
    if (is_throttling_code(*error.code)) return true;
    if (*error.code == "RequestTimeout" || *error.code == "RequestTimeoutException" || *error.code == "InternalError")
      return true;
  }
  return error.http_status == 429 || error.http_status == 500 || error.http_status == 502 ||
         error.http_status == 503 || error.http_status == 504;
}

AwsError transport_error(const HttpError& http) {
  AwsError error;
  switch (http.kind) {
    case HttpErrorKind::timeout: error.form = AwsErrorForm::timeout; break;
    // An answer too large to read is not retried: the same request would get the same answer.
    case HttpErrorKind::too_large: error.form = AwsErrorForm::response; break;
    default: error.form = AwsErrorForm::dispatch; break;
  }
  // Cancellation has no form of its own; it falls under dispatch above and is told apart by this
  // flag.
  error.cancelled = http.kind == HttpErrorKind::cancelled;
  error.http_status = http.status;
  error.display = error.short_description();
  if (!http.text.empty()) error.causes.push_back(clean_peer_text(http.text));
  return error;
}

// Reads the error's name and message from a JSON body. A body that does not parse, or is not an
// object, leaves both unset, and the headers and status must then serve.
AwsError parse_json_error(const Response& response) {
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> message;
  auto parsed = support::parse_json_within_depth(response.body);
  if (parsed && parsed->is_object()) {
    const auto& body = *parsed;
    for (const char* key : {"__type", "code"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        std::string type = it->get<std::string>();
        // Strips the namespace, then anything after a colon: "ns#Name:detail" becomes
        // "Name:detail" and then "Name".
        if (auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
        if (auto colon = type.find(':'); colon != std::string::npos) type = type.substr(0, colon);
        name = type;
        break;
      }
    }
    for (const char* key : {"message", "Message"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        message = it->get<std::string>();
        break;
      }
    }
  }
  // The query-compatible code ("AWS.SimpleQueueService.NonExistentQueue;Sender") names the error as
  // the Query protocol did; it is the code callers classify.
  if (auto query_error = response.header("x-amzn-query-error")) {
    auto semicolon = query_error->find(';');
    // Without a semicolon the position is npos, and substr takes the whole header. The name keeps
    // the JSON type for display.
    code = query_error->substr(0, semicolon);
  } else {
    code = name;
  }
  if (!code && !name && response.body.empty()) code = bodyless_code(response.status);
  return service_error(response, code, name, message);
}

AwsError parse_xml_error(const Response& response) {
  std::optional<std::string> code;
  std::optional<std::string> message;
  pugi::xml_document document;
  if (!response.body.empty() && document.load_buffer(response.body.data(), response.body.size())) {
    // Three layouts are tried in turn: Error inside ErrorResponse, Error as the root as S3 sends
    // it, and Error inside Response and Errors. A missing child gives a null node, whose own
    // children are null as well, so the chains need no checks.
    pugi::xml_node error = document.child("ErrorResponse").child("Error");
    if (!error) error = document.child("Error");
    if (!error) error = document.child("Response").child("Errors").child("Error");
    if (error) {
      if (auto node = error.child("Code")) code = node.text().as_string();
      if (auto node = error.child("Message")) message = node.text().as_string();
    }
  }
  if (!code && response.body.empty()) code = bodyless_code(response.status);  // HEAD answers have no body
  // XML errors have one identifier, so it serves as both code and name.
  return service_error(response, code, code, message);
}

// The endpoint starts as a placeholder error because resolving it needs the environment, which is
// filled in only in the body. A failed resolution is kept and reported by each send().
ServiceClient::ServiceClient(Service service, ClientConfig config)
    : service_(service), config_(std::move(config)), endpoint_(std::unexpected(std::string())) {
  if (!config_.http) config_.http = shared_http_client();
  if (!config_.env) config_.env = Environment::from_process();
  endpoint_ = resolve_endpoint(service_, config_.region, config_.endpoint_url, *config_.env);
}

// Runs the operation until it succeeds, fails for good or is cancelled. The operation is taken by
// value, so it lives in the coroutine's frame across every suspension.
support::awaitable<std::expected<Response, AwsError>> ServiceClient::send(OperationRequest operation,
                                                                          ErrorParser parse_error,
                                                                          support::CancellationToken cancel) {
  if (!endpoint_) co_return std::unexpected(construction_error(endpoint_.error()));
  if (!config_.credentials)
    co_return std::unexpected(construction_error("failed to load credentials: no credentials provider is configured"));
  const ResolvedEndpoint& endpoint = *endpoint_;

  Url url = endpoint.url;
  // Only the local copy of the URL changes, so one client can serve many buckets: prefix "photos"
  // turns host "h" into "photos.h".
  if (operation.host_prefix) url.host = *operation.host_prefix + "." + url.host;
  std::string target = url.request_url(operation.path);
  if (!operation.query.empty()) target += "?" + operation.query;

  SigningParams params;
  params.region = endpoint.signing_region;
  params.service = std::string(signing_name(service_));
  // S3 signs the path as sent, since a key may contain "//" or ".." that normalizing would alter;
  // it also requires the content hash as a header.
  params.normalize_path = service_ != Service::s3;
  params.add_content_sha256_header = service_ == Service::s3;

  // Zero or a negative setting still gives one attempt.
  int max_attempts = std::max(1, config_.retry.max_attempts);
  for (int attempt = 1;; ++attempt) {
    // Asked for anew on each attempt, so a retry after a long wait does not have to reuse
    // credentials that have since expired.
    auto credentials = co_await config_.credentials->credentials(cancel);
    if (!credentials) {
      // Callers recognise a credentials failure by this phrase; keep it even if a provider forgot it.
      std::string text = credentials.error().message;
      if (text.find("load credentials") == std::string::npos) text = "failed to load credentials: " + text;
      co_return std::unexpected(construction_error(std::move(text)));
    }

    // Built afresh from the untouched operation, because signing changes the request and sending
    // consumes it. The time is also set per attempt, since the signature covers it and AWS refuses
    // one that is too old.
    Request request(operation.method, target, operation.headers, operation.body);
    request.timeout = operation.timeout;
    request.max_body_bytes = operation.max_body_bytes;
    request.max_response_bytes = operation.max_response_bytes;
    request.repeatable = operation.idempotent;
    params.time = std::chrono::system_clock::now();
    if (auto signed_request = sign_request(request, *credentials, params); !signed_request)
      co_return std::unexpected(construction_error(signed_request.error().message));

    auto response = co_await config_.http->send(std::move(request), cancel);
    AwsError error;
    // Any answer proves that the request left, so only a failed transfer can clear this.
    bool sent = true;
    if (!response) {
      error = transport_error(response.error());
      sent = response.error().request_sent;
    } else if (response->status >= 200 && response->status < 300) {
      retry_tokens_.store(std::min(500, retry_tokens_.load() + 1));
      co_return std::move(*response);
    } else {
      error = parse_error(*response);
    }

    // Once a request that may not be repeated may have left, this attempt is its only one.
    bool may_repeat = operation.idempotent || !sent;
    if (attempt >= max_attempts || !may_repeat || !is_retryable(error)) co_return std::unexpected(std::move(error));
    int cost = error.form == AwsErrorForm::timeout ? kTimeoutRetryCost : kRetryCost;
    // fetch_sub returns the balance before the charge. With 5 left a cost of 5 passes and leaves
    // 0; with 4 left it is refused, and the charge is put back before the call fails.
    if (retry_tokens_.fetch_sub(cost) < cost) {
      retry_tokens_.fetch_add(cost);
      co_return std::unexpected(std::move(error));
    }
    // With the default policy the ceiling is 1000 ms after the first attempt and 2000 ms after the
    // second; a draw of 0.25 then waits 500 ms. The draw spreads out clients that failed together.
    double ceiling = std::min<double>(static_cast<double>(config_.retry.max_backoff.count()),
                                      static_cast<double>(config_.retry.base_delay.count()) * (1 << (attempt - 1)));
    auto delay = std::chrono::milliseconds(static_cast<long>(random_unit() * ceiling));
    support::log::debug(kLogTarget, "Retrying {} after {} (attempt {} of {}, waiting {} ms)", operation.name,
                        error.code.value_or(error.short_description()), attempt + 1, max_attempts, delay.count());
    // The back-off ends early for either token, at once for one cancelled already.
    support::CancellationToken back_off;
    const auto woken = cancel.on_cancel([back_off] { back_off.cancel(); });
    support::CancellationToken::Registration no_further_woken;
    if (operation.no_further_attempt)
      no_further_woken = operation.no_further_attempt->on_cancel([back_off] { back_off.cancel(); });
    const bool slept = co_await support::sleep_for(delay, back_off);
    // If both tokens have fired, the caller's cancellation wins and this branch is skipped.
    if (!slept && !cancel.is_cancelled()) {
      // The retry is not made: its cost goes back to the quota.
      retry_tokens_.fetch_add(cost);
      support::log::debug(kLogTarget, "Not retrying {}: no further attempt is wanted", operation.name);
      co_return std::unexpected(std::move(error));
    }
    if (!slept) {
      // Replaces the last attempt's error, so the caller sees a cancellation and not the failure
      // that led to the wait.
      AwsError cancelled;
      cancelled.form = AwsErrorForm::dispatch;
      cancelled.cancelled = true;
      cancelled.display = cancelled.short_description();
      cancelled.causes.push_back("request cancelled");
      co_return std::unexpected(std::move(cancelled));
    }
  }
}

}  // namespace ombrel::aws
