/*
 * Fetches AWS credentials over HTTP from the machine the program runs on, by two independent
 * routes. The container route takes its URL from the environment, adds an authorization token if
 * one is configured, and sends a single GET. The instance route sends three requests in a fixed
 * order: a PUT for a session token, a GET for the role name and a GET for that role's keys, with
 * the token on both GETs. Both routes finish in detail::credentials_from_json. The instance route
 * does not consult instance_metadata_disabled itself, so a caller that honours the setting must
 * ask first.
 */
#include "aws/credentials/metadata.hpp"

#include "aws/credentials/detail.hpp"
#include "aws/error.hpp"
#include "support/result.hpp"
#include "aws/sigv4.hpp"
#include "aws/url.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace ombrel::aws {

namespace {

constexpr std::string_view kContainerHost = "http://169.254.170.2";
constexpr std::string_view kInstanceMetadataEndpoint = "http://169.254.169.254";
// Kept short because off EC2 nothing may answer at the link-local address, and the lookup would
// otherwise hang while connecting.
constexpr std::chrono::milliseconds kMetadataConnectTimeout{1000};
constexpr std::chrono::milliseconds kMetadataTimeout{5000};

// Compares literal addresses and resolves no names, so a host name other than "localhost" is
// refused even if it points at loopback. IPv6 hosts must come without brackets, which inet_pton
// rejects.
bool allowed_plain_http_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto address = ntohl(v4.s_addr);
    if ((address >> 24) == 127) return true;
    // The ECS and EKS container credential agents.
    return host == "169.254.170.2" || host == "169.254.170.23";
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Compared as bytes, not text, so that other spellings such as fd00:ec2:0:0:0:0:0:23 match
    // too.
    in6_addr eks{};
    ::inet_pton(AF_INET6, "fd00:ec2::23", &eks);
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(eks.s6_addr));
  }
  return false;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Strips the end only. A line break further in survives, so has_line_break can still find it
// afterwards.
std::string trim_trailing(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// Each request here is built through this function, which is what gives them all the two time
// limits.
Request metadata_request(std::string method, std::string url) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = kMetadataConnectTimeout;
  request.timeout = kMetadataTimeout;
  return request;
}

}  // namespace

bool container_credentials_configured(const Environment& env) {
  return env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") || env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
}

// The relative URI wins when both variables are set, and the full one is then not even checked.
std::expected<std::string, CredentialsError> container_credentials_url(const Environment& env) {
  if (auto relative = env.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    if (!relative->starts_with('/')) {
      return std::unexpected(credentials_error("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must begin with '/'"));
    }
    return std::string(kContainerHost) + *relative;
  }
  auto full = env.get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!full) return std::unexpected(credentials_error("no container credentials endpoint is configured"));
  auto url = parse_url(*full);
  if (!url)
    return std::unexpected(credentials_error("AWS_CONTAINER_CREDENTIALS_FULL_URI is not a valid URL: {}", url.error()));
  // Plain http would carry the token and the returned keys unencrypted, so it is limited to hosts
  // on this machine or the known agents.
  if (url->scheme == "http" && !allowed_plain_http_host(url->host)) {
    return std::unexpected(credentials_error(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container agent address, not {}",
        url->host));
  }
  return *full;
}

// The token is optional, and its file takes precedence over the variable. A file that is named but
// unreadable is an error; it does not fall back to the variable.
support::awaitable<CredentialsResult> container_credentials(const MetadataContext& context,
                                                            const support::CancellationToken& cancel) {
  OMBREL_CO_TRY(auto url, container_credentials_url(context.env));
  auto request = metadata_request("GET", url);
  std::optional<std::string> token;
  if (auto token_file = context.env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto text = detail::read_text_file(*token_file);
    if (!text) {
      co_return std::unexpected(credentials_error("the container authorization token file {} could not be read: {}",
                                                  *token_file, text.error()));
    }
    // Token files commonly end in a line feed, which the check below would refuse. The variable's
    // value is not trimmed, so a line break at its end is an error.
    token = trim_trailing(std::move(*text));
  } else {
    token = context.env.get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) {
    // The token goes into a header: a line break in it would end the header early.
    if (has_line_break(*token)) {
      co_return std::unexpected(credentials_error("the container authorization token contains a line break"));
    }
    request.headers.emplace_back("Authorization", *token);
  }
  auto response = co_await context.http->send(std::move(request), cancel);
  if (!response) {
    co_return std::unexpected(credentials_error("the container credentials endpoint could not be reached: {}",
                                                response.error().text));
  }
  if (response->status != 200) {
    co_return std::unexpected(
        credentials_error("the container credentials endpoint answered HTTP {}", response->status));
  }
  auto json = detail::parse_json(response->body);
  if (!json) {
    co_return std::unexpected(credentials_error("the container credentials endpoint's answer {}",
                                                detail::json_fault_text(json.error())));
  }
  co_return detail::credentials_from_json(*json, "Token", "the container credentials endpoint", "EcsContainer");
}

// Only the word "true", in any letter case, disables the lookup; "1" or "yes" leaves it on.
bool instance_metadata_disabled(const Environment& env) {
  auto value = env.get("AWS_EC2_METADATA_DISABLED");
  if (!value) return false;
  std::string lower = *value;
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true";
}

// Has three outcomes: credentials, nullopt when the first request gets no HTTP answer, and an
// error for cancellation or any failure after that answer.
support::awaitable<std::expected<std::optional<Credentials>, CredentialsError>> instance_metadata_credentials(
    const MetadataContext& context, const support::CancellationToken& cancel) {
  using Result = std::expected<std::optional<Credentials>, CredentialsError>;
  // Trailing slashes are dropped because each path below starts with one.
  auto endpoint = context.env.get("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(std::string(kInstanceMetadataEndpoint));
  while (endpoint.ends_with('/')) endpoint.pop_back();

  auto token_request = metadata_request("PUT", endpoint + "/latest/api/token");
  // Asks for a token lasting 21600 seconds, which is six hours, though it is used only for the two
  // GETs below.
  token_request.headers.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = co_await context.http->send(std::move(token_request), cancel);
  if (!token) {
    // Cancellation has to be told apart first, or it would be reported as nullopt, as if there
    // were no metadata service.
    if (token.error().kind == HttpErrorKind::cancelled) {
      co_return Result(std::unexpected(credentials_error("the instance metadata request was cancelled")));
    }
    co_return Result(std::nullopt);
  }
  // The token is sent back as a header value, so a line break inside it is refused, while one at
  // its end is trimmed off.
  if (token->status != 200 || token->body.empty() || has_line_break(trim_trailing(token->body))) {
    co_return Result(std::unexpected(
        credentials_error("the instance metadata service refused a session token (HTTP {})", token->status)));
  }
  auto session = trim_trailing(token->body);
  // Captures by reference, which holds because each call is awaited at once while this coroutine's
  // frame keeps endpoint and session alive.
  auto get = [&](const std::string& path) {
    auto request = metadata_request("GET", endpoint + path);
    request.headers.emplace_back("x-aws-ec2-metadata-token", session);
    return context.http->send(std::move(request), cancel);
  };

  const std::string roles_path = "/latest/meta-data/iam/security-credentials/";
  auto roles = co_await get(roles_path);
  if (!roles || roles->status != 200) {
    co_return Result(std::unexpected(credentials_error(
        "the instance metadata service names no instance role{}",
        roles ? fmt::format(" (HTTP {})", roles->status) : fmt::format(": {}", roles.error().text))));
  }
  // Only the first line counts: "role-a\r\nrole-b" is cut to "role-a\r" and trimmed to "role-a".
  // Without a line feed, find gives npos and the whole body is taken.
  auto role = trim_trailing(roles->body.substr(0, roles->body.find('\n')));
  // The role becomes one path segment of the next URL, so a slash in it would ask for a different
  // path.
  if (role.empty() || role.find('/') != std::string::npos) {
    co_return Result(std::unexpected(credentials_error("the instance metadata service names no usable instance role")));
  }
  auto role_path = "/latest/meta-data/iam/security-credentials/" + uri_encode(role);
  auto answer = co_await get(role_path);
  if (!answer || answer->status != 200) {
    co_return Result(std::unexpected(credentials_error(
        "the instance metadata service gave no credentials for the instance role{}",
        answer ? fmt::format(" (HTTP {})", answer->status) : fmt::format(": {}", answer.error().text))));
  }
  auto json = detail::parse_json(answer->body);
  if (!json) {
    co_return Result(std::unexpected(
        credentials_error("the instance metadata service's answer {}", detail::json_fault_text(json.error()))));
  }
  // An HTTP 200 answer can still carry a failure code, so this is checked before any keys are
  // read. An answer without "Code" is accepted.
  if (auto code = detail::json_string(*json, "Code"); code && *code != "Success") {
    co_return Result(
        std::unexpected(credentials_error("the instance metadata service reported {}", clean_peer_text(*code))));
  }
  OMBREL_CO_TRY(auto credentials,
                detail::credentials_from_json(*json, "Token", "the instance metadata service", "Ec2InstanceMetadata"));
  co_return Result(std::move(credentials));
}

}  // namespace ombrel::aws
