/*
 * Hands out credentials that were fixed when the provider was made. Both factories end in the same
 * class, which repeats its stored value without renewing it or contacting a service.
 */
#include "aws/credentials/provider.hpp"

namespace ombrel::aws {

namespace {

class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials credentials) : credentials_(std::move(credentials)) {}

  // Returns a copy, so the provider can be asked repeatedly; an expiration in the stored value is
  // not checked.
  support::awaitable<CredentialsResult> credentials(const support::CancellationToken&) override {
    co_return credentials_;
  }

 private:
  Credentials credentials_;
};

}  // namespace

CredentialsProviderPtr make_static_provider(std::string access_key_id, std::string secret_access_key) {
  Credentials credentials;
  credentials.access_key_id = std::move(access_key_id);
  credentials.secret_access_key = std::move(secret_access_key);
  credentials.provider_name = "static-credentials";
  return make_fixed_provider(std::move(credentials));
}

CredentialsProviderPtr make_fixed_provider(Credentials credentials) {
  return std::make_shared<StaticProvider>(std::move(credentials));
}

}  // namespace ombrel::aws
