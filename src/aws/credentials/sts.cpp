/*
 * Obtains role credentials from STS in two ways that share their parameters and the reading of the
 * result. assume_role hands signing and sending to a ServiceClient built for the one call, while
 * assume_role_with_web_identity builds the form body, sends it and checks the answer itself. Both
 * finish in read_credentials, which decides what counts as a usable answer. The endpoint helper
 * here also serves the single sign-on code.
 */
#include "aws/credentials/sts.hpp"

#include "aws/client.hpp"
#include "aws/credentials/detail.hpp"
#include "aws/endpoints.hpp"
#include "aws/query_protocol.hpp"
#include "aws/sigv4.hpp"

#include <pugixml.hpp>

#include <algorithm>

namespace ombrel::aws {

namespace {

constexpr std::string_view kStsVersion = "2011-06-15";

// Values are left unencoded here; the web identity call encodes them as it writes its body.
// Optional parameters are omitted when unset rather than sent empty.
QueryParams role_params(const AssumeRoleRequest& request) {
  QueryParams params{{"RoleArn", request.role_arn}, {"RoleSessionName", request.session_name}};
  if (request.external_id) params.emplace_back("ExternalId", *request.external_id);
  if (request.duration_seconds) params.emplace_back("DurationSeconds", std::to_string(*request.duration_seconds));
  return params;
}

// The <Credentials> element of an AssumeRole* result.
CredentialsResult read_credentials(std::string_view action, std::string_view role_arn, pugi::xml_node result,
                                   std::string provider_name) {
  // pugixml returns a null node for a missing child, so an answer of the wrong shape ends in the
  // "without credentials" error below instead of needing its own test.
  auto node = result.child("Credentials");
  auto key_id = child_text(node, "AccessKeyId");
  auto secret = child_text(node, "SecretAccessKey");
  if (!key_id || key_id->empty() || !secret || secret->empty()) {
    return std::unexpected(credentials_error("STS {} for role {} answered without credentials", action, role_arn));
  }
  Credentials credentials;
  credentials.access_key_id = std::move(*key_id);
  credentials.secret_access_key = std::move(*secret);
  if (auto token = child_text(node, "SessionToken"); token && !token->empty()) credentials.session_token = *token;
  // No expiration is accepted and left unset, but one that cannot be parsed fails the call, so it
  // is never mistaken for credentials without an end.
  if (auto expiration = child_text(node, "Expiration"); expiration && !expiration->empty()) {
    auto time = detail::parse_timestamp(*expiration);
    if (!time) {
      return std::unexpected(credentials_error("STS {} for role {} gave an unreadable expiration", action, role_arn));
    }
    credentials.expiration = *time;
  }
  credentials.provider_name = std::move(provider_name);
  return credentials;
}

}  // namespace

std::string credentials_endpoint(const Environment& env, std::string_view service_key, std::string default_url) {
  std::optional<std::string> url;
  // The comparison ignores case: "TRUE" turns the overrides off, while "1" leaves them on.
  auto ignore = env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or("");
  std::ranges::transform(ignore, ignore.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ignore != "true") {
    url = env.get(fmt::format("AWS_ENDPOINT_URL_{}", service_key));
    if (!url) url = env.get("AWS_ENDPOINT_URL");
  }
  std::string chosen = url ? *url : std::move(default_url);
  while (chosen.ends_with('/')) chosen.pop_back();
  return chosen;
}

std::string default_role_session_name() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("ombrel-session-{}", seconds.count());
}

support::awaitable<CredentialsResult> assume_role(const StsTarget& target, const AssumeRoleRequest& request,
                                                  const Credentials& source, const support::CancellationToken& cancel) {
  ClientConfig config;
  config.region = target.region;
  // Pins the client to the source credentials, so the call is signed as that identity.
  config.credentials = make_fixed_provider(source);
  config.http = target.http;
  config.env = target.env;
  auto client = std::make_shared<ServiceClient>(Service::sts, std::move(config));
  auto params = role_params(request);
  auto answer = co_await query_call(client, "AssumeRole", std::string(kStsVersion), std::move(params), cancel);
  if (!answer) {
    co_return std::unexpected(
        credentials_error("STS AssumeRole for role {} failed: {}", request.role_arn, answer.error().chain_text()));
  }
  co_return read_credentials("AssumeRole", request.role_arn, answer->result, "AssumeRole");
}

// Sends the request directly through the HTTP client, without a credentials provider, since the
// token in the body is the proof of identity.
support::awaitable<CredentialsResult> assume_role_with_web_identity(const StsTarget& target,
                                                                    const AssumeRoleRequest& request,
                                                                    const std::string& web_identity_token,
                                                                    const support::CancellationToken& cancel) {
  constexpr std::string_view kAction = "AssumeRoleWithWebIdentity";
  // Besides choosing the host, this rejects an empty or malformed region before anything is sent.
  auto endpoint = resolve_endpoint(Service::sts, target.region, std::nullopt, target.env);
  if (!endpoint) {
    co_return std::unexpected(credentials_error("STS {} for role {}: {}", kAction, request.role_arn, endpoint.error()));
  }
  auto params = role_params(request);
  params.emplace_back("WebIdentityToken", web_identity_token);
  Request http_request;
  http_request.method = "POST";
  http_request.url = endpoint->url.request_url("/");
  http_request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  http_request.body = fmt::format("Action={}&Version={}", kAction, kStsVersion);
  // Only the values are encoded; the keys are fixed names made of plain letters. Encoding matters
  // because a role ARN contains ':' and '/', and a raw '&' in a value would start a new parameter.
  for (const auto& [key, value] : params) http_request.body += fmt::format("&{}={}", key, uri_encode(value));

  auto response = co_await target.http->send(std::move(http_request), cancel);
  if (!response) {
    co_return std::unexpected(credentials_error("STS {} for role {} could not be sent: {}", kAction, request.role_arn,
                                                response.error().text));
  }
  if (response->status < 200 || response->status >= 300) {
    auto error = parse_xml_error(*response);
    co_return std::unexpected(
        credentials_error("STS {} for role {} failed: {}", kAction, request.role_arn, error.chain_text()));
  }
  pugi::xml_document document;
  // The buffer is parsed with its explicit length, so the body needs no terminator.
  if (!document.load_buffer(response->body.data(), response->body.size())) {
    co_return std::unexpected(credentials_error("STS {} for role {} gave an answer that is not XML", kAction,
                                                request.role_arn));
  }
  // The chained lookups are harmless on XML of another shape: each yields a null node, and
  // read_credentials reports the lack of credentials.
  auto result = document.child("AssumeRoleWithWebIdentityResponse").child("AssumeRoleWithWebIdentityResult");
  co_return read_credentials(kAction, request.role_arn, result, "WebIdentityToken");
}

}  // namespace ombrel::aws
