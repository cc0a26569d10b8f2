#pragma once
// AWS single sign-on: a profile names an account and a role, and either an [sso-session] section
// or (the older form) the start URL and region itself. "aws sso login" leaves an access token in
// ~/.aws/sso/cache/<SHA-1 hex of the session name or start URL>.json; this exchanges it for role
// credentials with SSO GetRoleCredentials, first renewing an expired token through SSO-OIDC
// CreateToken when the cache holds a refresh token (session form only).
#include "aws/credentials/environment.hpp"
#include "aws/credentials/provider.hpp"
#include "aws/credentials/shared_config.hpp"
#include "aws/http.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ombrel::aws {

struct SsoSettings {
  std::string profile;
  std::optional<std::string> session_name;  // absent in the older form
  std::string start_url;
  std::string region;
  std::string account_id;
  std::string role_name;
};

// True when the profile's section asks for single sign-on (sso_session or sso_start_url).
bool profile_wants_sso(const ConfigSection& profile);

// The profile's SSO settings, or which of them are missing.
std::expected<SsoSettings, CredentialsError> sso_settings(const SharedConfig& config, const std::string& profile_name,
                                                          const ConfigSection& profile);

// The token cache file of a session name (or, in the older form, a start URL).
std::filesystem::path sso_token_cache_file(const std::filesystem::path& home, std::string_view key);

struct SsoContext {
  Environment env;
  HttpClientPtr http;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

support::awaitable<CredentialsResult> sso_credentials(const SsoContext& context, const SsoSettings& settings,
                                                      const support::CancellationToken& cancel);

}  // namespace ombrel::aws
