#include "aws/credentials/sts.hpp"

#include "aws/credentials/detail.hpp"
#include "aws/sigv4.hpp"

#include <pugixml.hpp>

namespace ombrel::aws {

namespace {

std::string form_field(std::string_view name, std::string_view value) {
  return fmt::format("&{}={}", name, uri_encode(value));
}

std::string request_body(std::string_view action, const AssumeRoleRequest& request) {
  std::string body = fmt::format("Action={}&Version=2011-06-15", action);
  body += form_field("RoleArn", request.role_arn);
  body += form_field("RoleSessionName", request.session_name);
  if (request.external_id) body += form_field("ExternalId", *request.external_id);
  if (request.duration_seconds) body += form_field("DurationSeconds", std::to_string(*request.duration_seconds));
  return body;
}

std::string child_text(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

// Reads an STS answer: the Credentials element of a 200 answer, or the Error element of a failure.
CredentialsResult read_answer(std::string_view action, std::string_view role_arn,
                              const std::expected<Response, HttpError>& response, std::string provider_name) {
  if (!response) {
    return std::unexpected(
        credentials_error("STS {} for role {} could not be sent: {}", action, role_arn, response.error().text));
  }
  pugi::xml_document document;
  bool parsed = static_cast<bool>(document.load_buffer(response->body.data(), response->body.size()));
  if (response->status != 200) {
    std::string code, message;
    if (parsed) {
      auto error = document.select_node("//*[local-name()='Error']").node();
      code = child_text(error, "Code");
      message = child_text(error, "Message");
    }
    if (code.empty()) code = fmt::format("HTTP {}", response->status);
    return std::unexpected(credentials_error("STS {} for role {} failed: {}{}{}", action, role_arn, code,
                                             message.empty() ? "" : ": ", message));
  }
  auto node = parsed ? document.select_node("//*[local-name()='Credentials']").node() : pugi::xml_node();
  Credentials credentials;
  credentials.access_key_id = child_text(node, "AccessKeyId");
  credentials.secret_access_key = child_text(node, "SecretAccessKey");
  auto token = child_text(node, "SessionToken");
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return std::unexpected(credentials_error("STS {} for role {} answered without credentials", action, role_arn));
  }
  if (!token.empty()) credentials.session_token = std::move(token);
  auto expiration = child_text(node, "Expiration");
  if (!expiration.empty()) {
    auto time = detail::parse_timestamp(expiration);
    if (!time) {
      return std::unexpected(credentials_error("STS {} for role {} gave an unreadable expiration", action, role_arn));
    }
    credentials.expiration = *time;
  }
  credentials.provider_name = std::move(provider_name);
  return credentials;
}

Request form_request(const StsTarget& target, std::string body) {
  Request request;
  request.method = "POST";
  request.url = target.endpoint + "/";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = std::move(body);
  return request;
}

}  // namespace

std::string credentials_endpoint(const Environment& env, std::string_view service_key, std::string default_url) {
  auto url = env.get(fmt::format("AWS_ENDPOINT_URL_{}", service_key));
  if (!url) url = env.get("AWS_ENDPOINT_URL");
  std::string chosen = url ? *url : std::move(default_url);
  while (chosen.ends_with('/')) chosen.pop_back();
  return chosen;
}

StsTarget sts_target(const Environment& env, HttpClientPtr http, std::string region) {
  auto endpoint = credentials_endpoint(env, "STS", fmt::format("https://sts.{}.amazonaws.com", region));
  return StsTarget{std::move(http), std::move(endpoint), std::move(region)};
}

std::string default_role_session_name() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("ombrel-session-{}", seconds.count());
}

support::awaitable<CredentialsResult> assume_role(const StsTarget& target, const AssumeRoleRequest& request,
                                                  const Credentials& source, const support::CancellationToken& cancel) {
  auto http_request = form_request(target, request_body("AssumeRole", request));
  auto signed_request = sign_request(http_request, source,
                                     SigningParams{.region = target.region,
                                                   .service = "sts",
                                                   .time = std::chrono::system_clock::now()});
  if (!signed_request) {
    co_return std::unexpected(credentials_error("STS AssumeRole for role {} could not be signed: {}", request.role_arn,
                                                signed_request.error().message));
  }
  auto response = co_await target.http->send(std::move(http_request), cancel);
  co_return read_answer("AssumeRole", request.role_arn, response, "AssumeRole");
}

support::awaitable<CredentialsResult> assume_role_with_web_identity(const StsTarget& target,
                                                                    const AssumeRoleRequest& request,
                                                                    const std::string& web_identity_token,
                                                                    const support::CancellationToken& cancel) {
  auto body = request_body("AssumeRoleWithWebIdentity", request);
  body += form_field("WebIdentityToken", web_identity_token);
  auto response = co_await target.http->send(form_request(target, std::move(body)), cancel);
  co_return read_answer("AssumeRoleWithWebIdentity", request.role_arn, response, "WebIdentityToken");
}

}  // namespace ombrel::aws
