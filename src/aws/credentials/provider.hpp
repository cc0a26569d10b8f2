#pragma once
// Credentials and the providers that resolve them. A provider is shared per connection; callers ask
// it for credentials before every signed request and it refreshes them before they expire.
#include "support/async.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never logged
  std::optional<std::string> session_token;  // never logged
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string provider_name;  // e.g. "static-credentials", "Environment", "Profile", "SSO"
};

// Why credentials could not be resolved. The text is shown to the user and classified by the AWS
// error mapping, so it always names the problem in credential terms.
struct CredentialsError {
  std::string message;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual support::awaitable<std::expected<Credentials, CredentialsError>> credentials(
      const support::CancellationToken& cancel) = 0;
};

using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

}  // namespace ombrel::aws
