#pragma once
// The credential-provider chain of an AWS connection, resolving credentials the way the AWS
// command-line tools do:
//   1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN;
//   2. the profile (AWS_PROFILE, else "default") of the shared config and credentials files:
//      role_arn with source_profile or credential_source, role_arn with web_identity_token_file,
//      single sign-on, static keys, credential_process;
//   3. web identity from AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN;
//   4. the container credentials endpoint;
//   5. the EC2 instance metadata service (unless AWS_EC2_METADATA_DISABLED=true).
// When a profile is chosen explicitly, only that profile is used: keys in the environment do not
// override a profile the user picked.
#include "aws/credentials/environment.hpp"
#include "aws/credentials/provider.hpp"
#include "aws/http.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ombrel::aws {

struct ChainOptions {
  Environment env;
  // The profile the user chose; absent for the default chain.
  std::optional<std::string> profile;
  // The region of STS calls (role assumption); when empty, the profile's region, else us-east-1.
  std::string region;
  HttpClientPtr http;  // the shared client when null
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Resolves credentials once, without caching.
support::awaitable<CredentialsResult> resolve_credentials(const ChainOptions& options,
                                                          const support::CancellationToken& cancel);

// The chain as a provider for a connection: resolved on first use, kept, and refreshed five
// minutes before the credentials expire, one refresh serving all concurrent callers.
CredentialsProviderPtr make_credentials_chain(ChainOptions options);

}  // namespace ombrel::aws
