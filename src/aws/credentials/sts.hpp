#pragma once
// The STS calls the credential chain makes: AssumeRole, signed with the source credentials, and
// AssumeRoleWithWebIdentity, which is not signed. Both use the Query protocol and answer in XML.
#include "aws/credentials/environment.hpp"
#include "aws/credentials/provider.hpp"
#include "aws/http.hpp"

#include <optional>
#include <string>

namespace ombrel::aws {

struct StsTarget {
  HttpClientPtr http;
  std::string endpoint;  // scheme://host[:port], no trailing slash
  std::string region;    // the signing region
};

// AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else https://sts.{region}.amazonaws.com.
StsTarget sts_target(const Environment& env, HttpClientPtr http, std::string region);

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

// The endpoint for a service: AWS_ENDPOINT_URL_{service_key}, else AWS_ENDPOINT_URL, else
// `default_url`. A trailing slash is dropped.
std::string credentials_endpoint(const Environment& env, std::string_view service_key, std::string default_url);

}  // namespace ombrel::aws
