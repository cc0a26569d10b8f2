#pragma once
// Wraps a provider so that a connection resolves its credentials once and refreshes them shortly
// before they expire. Concurrent callers that find the credentials missing or due share one
// refresh: the inner provider is called once and every waiter gets its result.
#include "aws/credentials/provider.hpp"

#include <chrono>
#include <functional>

namespace ombrel::aws {

struct CachingOptions {
  // Credentials are refreshed once they are this close to their expiry.
  std::chrono::seconds refresh_window{300};
  // The clock, replaceable in tests.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

CredentialsProviderPtr make_caching_provider(CredentialsProviderPtr inner, CachingOptions options = {});

}  // namespace ombrel::aws
