#pragma once
// The STS calls the credential chain makes: AssumeRole, signed with the source credentials and
// sent through the shared service client (endpoint resolution, retries, error parsing), and
// AssumeRoleWithWebIdentity, which carries its own proof and is sent unsigned. Both use the Query
// protocol and answer in XML.
#include "aws/credentials/environment.hpp"
#include "aws/credentials/provider.hpp"
#include "aws/http.hpp"

#include <optional>
#include <string>

namespace ombrel::aws {

struct StsTarget {
  HttpClientPtr http;
  Environment env;     // for the endpoint: AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL
  std::string region;  // the region of the endpoint and of the signature
};

struct AssumeRoleRequest {
  std::string role_arn;
  std::string session_name;
  std::optional<std::string> external_id;
  std::optional<int> duration_seconds;
};

support::awaitable<CredentialsResult> assume_role(const StsTarget& target, const AssumeRoleRequest& request,
                                                  const Credentials& source, const support::CancellationToken& cancel);

support::awaitable<CredentialsResult> assume_role_with_web_identity(const StsTarget& target,
                                                                    const AssumeRoleRequest& request,
                                                                    const std::string& web_identity_token,
                                                                    const support::CancellationToken& cancel);

// "ombrel-session-{seconds since the epoch}", the session name when none is configured.
std::string default_role_session_name();

// The endpoint of a service the shared endpoint resolver does not know (SSO, SSO-OIDC):
// AWS_ENDPOINT_URL_{service_key}, else AWS_ENDPOINT_URL (both off when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true), else `default_url`. A trailing slash is dropped.
std::string credentials_endpoint(const Environment& env, std::string_view service_key, std::string default_url);

}  // namespace ombrel::aws
