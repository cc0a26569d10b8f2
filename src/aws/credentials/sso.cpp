/*
 * Turns a profile's single sign-on settings into temporary role credentials. sso_settings gathers
 * and checks the settings; sso_credentials reads the cached token, has refresh_token renew it when
 * it is close to its end and can be renewed, and then trades it at the portal for role
 * credentials. Settings should come from sso_settings, because the region goes into host names
 * without a second check. The clock and the HTTP client come from SsoContext, and failures travel
 * back as error values.
 */
#include "aws/credentials/sso.hpp"

#include "aws/credentials/detail.hpp"
#include "aws/credentials/sts.hpp"
#include "aws/endpoints.hpp"
#include "aws/error.hpp"
#include "support/result.hpp"
#include "aws/sigv4.hpp"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace ombrel::aws {

namespace {

using Clock = std::chrono::system_clock;

// A cached token is renewed this long before it runs out, when it can be renewed.
constexpr std::chrono::minutes kTokenRefreshWindow{5};

// Closes the errors that a fresh login can cure, so the wording stays the same in all of them.
std::string login_advice(const SsoSettings& settings) {
  return fmt::format("run `aws sso login --profile {}` and retry", settings.profile);
}

// The whole parsed cache file is kept next to the two values taken from it, so that rewriting the
// file after a renewal preserves fields this code never reads. refresh_token must update both the
// document and the extracted values, or the file and the token in use would differ.
struct CachedToken {
  nlohmann::json document;
  std::string access_token;
  Clock::time_point expires_at;
};

// Decides whether refresh_token may be called. That function dereferences clientId, clientSecret
// and refreshToken without checking, so a token that fails this test must not reach it.
bool refreshable(const SsoSettings& settings, const CachedToken& token, Clock::time_point now) {
  if (!settings.session_name) return false;
  if (!detail::json_string(token.document, "clientId") || !detail::json_string(token.document, "clientSecret") ||
      !detail::json_string(token.document, "refreshToken")) {
    return false;
  }
  // A cache without a registration expiry is accepted, but one whose expiry cannot be parsed is
  // treated as ended, as is one that ends exactly now.
  if (auto registration = detail::json_string(token.document, "registrationExpiresAt")) {
    auto until = detail::parse_timestamp(*registration);
    if (!until || *until <= now) return false;
  }
  return true;
}

// SSO-OIDC CreateToken with the refresh_token grant; on success `token` is renewed in place and
// the cache file rewritten, on failure `token` is left as it was.
support::awaitable<std::expected<void, std::string>> refresh_token(const SsoContext& context,
                                                                   const SsoSettings& settings, CachedToken& token,
                                                                   const std::filesystem::path& cache_file,
                                                                   const support::CancellationToken& cancel) {
  // These dereferences rely on refreshable having returned true for the same token.
  nlohmann::json body = {{"clientId", *detail::json_string(token.document, "clientId")},
                         {"clientSecret", *detail::json_string(token.document, "clientSecret")},
                         {"grantType", "refresh_token"},
                         {"refreshToken", *detail::json_string(token.document, "refreshToken")}};
  Request request;
  request.method = "POST";
  request.url =
      credentials_endpoint(context.env, "SSO_OIDC", fmt::format("https://oidc.{}.amazonaws.com", settings.region)) +
      "/token";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  auto response = co_await context.http->send(std::move(request), cancel);
  if (!response)
    co_return std::unexpected(fmt::format("the token service could not be reached: {}", response.error().text));
  if (response->status != 200) {
    // The error code is optional: a 400 whose body holds the error invalid_grant reads "the token
    // service answered 400 invalid_grant", and a body that is not JSON leaves just the status. The
    // code is outside text, so it is cleaned before it enters a message.
    auto error = detail::parse_json(response->body);
    auto code = error ? detail::json_string(*error, "error") : std::nullopt;
    co_return std::unexpected(fmt::format("the token service answered {}{}", response->status,
                                          code ? " " + clean_peer_text(*code) : ""));
  }
  auto answer = detail::parse_json(response->body);
  // Only excessive nesting gets its own message; other parse faults fall through to the
  // "unreadable answer" error below.
  if (!answer && answer.error() == support::JsonFault::too_deep) {
    co_return std::unexpected(fmt::format("the token service's answer {}", detail::json_fault_text(answer.error())));
  }
  auto access_token = answer ? detail::json_string(*answer, "accessToken") : std::nullopt;
  // A set access_token implies that the answer was parsed, so the later tests may dereference it;
  // the order of these conditions matters.
  if (!access_token || !answer->contains("expiresIn") || !(*answer)["expiresIn"].is_number_integer()) {
    co_return std::unexpected(std::string("the token service gave an unreadable answer"));
  }
  // The token is changed only from here on, after the checks have passed, because the caller may
  // go on using the old token when a renewal fails.
  token.access_token = std::move(*access_token);
  // The lifetime is relative and counted from a fresh clock reading: 3600 received at 10:00 gives
  // 11:00.
  token.expires_at = context.now() + std::chrono::seconds((*answer)["expiresIn"].get<long long>());
  token.document["accessToken"] = token.access_token;
  token.document["expiresAt"] = detail::format_timestamp(token.expires_at);
  // The answer may carry a replacement refresh token; without one the old token stays in the
  // document for the next renewal.
  if (auto renewed = detail::json_string(*answer, "refreshToken")) token.document["refreshToken"] = *renewed;
  // A cache that cannot be rewritten only costs a renewal next time.
  (void)detail::write_private_file(cache_file, token.document.dump(2));
  co_return std::expected<void, std::string>{};
}

}  // namespace

bool profile_wants_sso(const ConfigSection& profile) {
  return section_value(profile, "sso_session") || section_value(profile, "sso_start_url");
}

// Collects the absent keys instead of stopping at the first, so one error names them all. A
// profile that has only sso_session, pointing to a complete section, is told it lacks
// "sso_account_id, sso_role_name".
std::expected<SsoSettings, CredentialsError> sso_settings(const SharedConfig& config, const std::string& profile_name,
                                                          const ConfigSection& profile) {
  SsoSettings settings;
  settings.profile = profile_name;
  std::vector<std::string> missing;
  auto take = [&](const ConfigSection& section, const char* key, std::string& out) {
    if (auto value = section_value(section, key)) {
      out = *value;
    } else {
      missing.emplace_back(key);
    }
  };
  // The session form wins: when a profile has both sso_session and its own sso_start_url, the
  // start URL and region are read from the session section alone.
  if (auto session = section_value(profile, "sso_session")) {
    const auto* section = config.sso_session(*session);
    if (section == nullptr) {
      return std::unexpected(credentials_error("profile '{}' names the sso-session '{}', which is not defined",
                                               profile_name, *session));
    }
    settings.session_name = *session;
    take(*section, "sso_start_url", settings.start_url);
    take(*section, "sso_region", settings.region);
  } else {
    take(profile, "sso_start_url", settings.start_url);
    take(profile, "sso_region", settings.region);
  }
  take(profile, "sso_account_id", settings.account_id);
  take(profile, "sso_role_name", settings.role_name);
  // Must precede the region check: a missing region is still an empty string, which is_region_name
  // refuses, so it would be reported as invalid rather than missing.
  if (!missing.empty()) {
    return std::unexpected(credentials_error("the SSO settings of profile '{}' lack {}", profile_name,
                                             fmt::join(missing, ", ")));
  }
  // The region becomes part of the portal's and token service's host names.
  if (!is_region_name(settings.region)) {
    return std::unexpected(
        credentials_error("profile '{}' has an invalid sso_region '{}'", profile_name, settings.region));
  }
  return settings;
}

// Hashing makes a plain file name of any key, including a start URL with its slashes.
std::filesystem::path sso_token_cache_file(const std::filesystem::path& home, std::string_view key) {
  return home / ".aws" / "sso" / "cache" / (detail::sha1_hex(key) + ".json");
}

// Works in three stages: load the cached token, renew it if needed, exchange it for role
// credentials. Each stage returns early with an error that names the profile, where a profile is
// involved.
support::awaitable<CredentialsResult> sso_credentials(const SsoContext& context, const SsoSettings& settings,
                                                      const support::CancellationToken& cancel) {
  auto home = context.env.home_dir();
  if (!home)
    co_return std::unexpected(credentials_error("could not determine the home folder for the SSO token cache"));
  auto cache_file = sso_token_cache_file(*home, settings.session_name ? *settings.session_name : settings.start_url);
  auto text = detail::read_text_file(cache_file);
  if (!text) {
    co_return std::unexpected(credentials_error("no SSO token is cached for profile '{}': {}", settings.profile,
                                                login_advice(settings)));
  }
  CachedToken token;
  auto document = detail::parse_json(*text);
  if (!document && document.error() == support::JsonFault::too_deep) {
    co_return std::unexpected(credentials_error("the cached SSO token of profile '{}' {}: {}", settings.profile,
                                                detail::json_fault_text(document.error()), login_advice(settings)));
  }
  // An unparsed document passes through as empty optionals, so bad JSON, a missing field and a
  // malformed timestamp all end in the single error below.
  auto access_token = document ? detail::json_string(*document, "accessToken") : std::nullopt;
  auto expires_text = document ? detail::json_string(*document, "expiresAt") : std::nullopt;
  auto expires_at = expires_text ? detail::parse_timestamp(*expires_text) : std::nullopt;
  if (!access_token || !expires_at) {
    co_return std::unexpected(credentials_error("the cached SSO token of profile '{}' is unreadable: {}",
                                                settings.profile, login_advice(settings)));
  }
  token.document = std::move(*document);
  token.access_token = std::move(*access_token);
  token.expires_at = *expires_at;

  // One clock reading serves both the decision to renew and the judgement of a failed renewal, so
  // the two agree on whether the old token had expired.
  auto now = context.now();
  // With the five-minute window, a token that ends at 12:00 is renewed from 11:55 onwards.
  if (now + kTokenRefreshWindow >= token.expires_at && refreshable(settings, token, now)) {
    auto renewed = co_await refresh_token(context, settings, token, cache_file, cancel);
    // A failed renewal is fatal only once the old token has run out. Between 11:55 and 12:00 the
    // error is dropped and the old token, left unchanged, is used.
    if (!renewed && now >= token.expires_at) {
      co_return std::unexpected(credentials_error("the SSO token of profile '{}' has expired and could not be renewed "
                                                  "({}): {}",
                                                  settings.profile, renewed.error(), login_advice(settings)));
    }
  }
  // The clock is read again because the renewal attempt takes time. This also catches an expired
  // token that refreshable turned down.
  if (context.now() >= token.expires_at) {
    co_return std::unexpected(
        credentials_error("the SSO session token has expired for profile '{}': {}", settings.profile,
                          login_advice(settings)));
  }

  Request request;
  // The account and role are encoded because they are query values; the region was already limited
  // to host-name characters by sso_settings.
  request.url = fmt::format(
      "{}/federation/credentials?account_id={}&role_name={}",
      credentials_endpoint(context.env, "SSO", fmt::format("https://portal.sso.{}.amazonaws.com", settings.region)),
      uri_encode(settings.account_id), uri_encode(settings.role_name));
  request.headers.emplace_back("x-amz-sso_bearer_token", token.access_token);
  auto response = co_await context.http->send(std::move(request), cancel);
  if (!response) {
    co_return std::unexpected(credentials_error("SSO GetRoleCredentials for profile '{}' could not be sent: {}",
                                                settings.profile, response.error().text));
  }
  // These two statuses mean the token itself was refused, so they come with login advice; other
  // failures do not.
  if (response->status == 401 || response->status == 403) {
    co_return std::unexpected(credentials_error("SSO refused the cached token of profile '{}' (HTTP {}): {}",
                                                settings.profile, response->status, login_advice(settings)));
  }
  if (response->status != 200) {
    co_return std::unexpected(credentials_error("SSO GetRoleCredentials for profile '{}' failed with HTTP {}",
                                                settings.profile, response->status));
  }
  auto answer = detail::parse_json(response->body);
  if (!answer && answer.error() == support::JsonFault::too_deep) {
    co_return std::unexpected(credentials_error("SSO GetRoleCredentials for profile '{}' gave an answer that {}",
                                                settings.profile, detail::json_fault_text(answer.error())));
  }
  // This points into the parsed answer, which must therefore stay alive and unmoved while role is
  // in use. The contains test comes first because operator[] on a non-const object would insert a
  // null for an absent key.
  const nlohmann::json* role = nullptr;
  if (answer && answer->is_object() && answer->contains("roleCredentials")) role = &(*answer)["roleCredentials"];
  auto key_id = role ? detail::json_string(*role, "accessKeyId") : std::nullopt;
  auto secret = role ? detail::json_string(*role, "secretAccessKey") : std::nullopt;
  if (!key_id || !secret) {
    co_return std::unexpected(
        credentials_error("SSO GetRoleCredentials for profile '{}' answered without credentials", settings.profile));
  }
  Credentials credentials;
  credentials.access_key_id = std::move(*key_id);
  credentials.secret_access_key = std::move(*secret);
  credentials.session_token = detail::json_string(*role, "sessionToken");
  // The portal's expiration is in milliseconds since the epoch, unlike expiresIn above:
  // 1700000000000 stands for second 1700000000. If it is absent or not an integer, the credentials
  // carry no expiration.
  if (role->contains("expiration") && (*role)["expiration"].is_number_integer()) {
    credentials.expiration = Clock::time_point(std::chrono::milliseconds((*role)["expiration"].get<long long>()));
  }
  credentials.provider_name = "SSO";
  co_return credentials;
}

}  // namespace ombrel::aws
