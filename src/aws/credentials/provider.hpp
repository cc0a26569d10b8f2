#pragma once
// Credentials and the providers that resolve them. A provider is shared per connection; callers ask
// it for credentials before every signed request and it refreshes them before they expire.
#include "support/async.hpp"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ombrel::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never logged
  std::optional<std::string> session_token;  // never logged
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string provider_name;  // e.g. "static-credentials", "Environment", "Profile", "SSO"
};

// Why credentials could not be resolved. The text is shown to the user and classified by the AWS
// error mapping, so it always names the problem in credential terms: every message begins with
// "failed to load credentials: ", which the mapping recognises as a credentials failure.
struct CredentialsError {
  std::string message;
};

inline constexpr std::string_view kCredentialsErrorPrefix = "failed to load credentials: ";

// A CredentialsError whose message is the prefix above followed by the formatted reason.
template <class... Args>
CredentialsError credentials_error(fmt::format_string<Args...> format, Args&&... args) {
  return CredentialsError{std::string(kCredentialsErrorPrefix) + fmt::format(format, std::forward<Args>(args)...)};
}

using CredentialsResult = std::expected<Credentials, CredentialsError>;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual support::awaitable<std::expected<Credentials, CredentialsError>> credentials(
      const support::CancellationToken& cancel) = 0;
};

using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

// Fixed credentials with no expiry, for endpoints configured with an explicit key pair. The
// provider name is "static-credentials".
CredentialsProviderPtr make_static_provider(std::string access_key_id, std::string secret_access_key);

// A provider that always answers with the given credentials (for a call signed with credentials
// already resolved, such as role assumption with a source profile's keys).
CredentialsProviderPtr make_fixed_provider(Credentials credentials);

}  // namespace ombrel::aws
