#pragma once
// Credentials from the machine the program runs on: the container credentials endpoint (ECS, EKS
// pod identity) and the EC2 instance metadata service (IMDSv2: a session token first).
#include "aws/credentials/environment.hpp"
#include "aws/credentials/provider.hpp"
#include "aws/http.hpp"

#include <expected>
#include <optional>
#include <string>

namespace ombrel::aws {

struct MetadataContext {
  Environment env;
  HttpClientPtr http;
};

// True when AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or AWS_CONTAINER_CREDENTIALS_FULL_URI is set.
bool container_credentials_configured(const Environment& env);

// The URL to ask: http://169.254.170.2 followed by the relative URI, else the full URI, which
// must be https or name a loopback or container-agent address.
std::expected<std::string, CredentialsError> container_credentials_url(const Environment& env);

support::awaitable<CredentialsResult> container_credentials(const MetadataContext& context,
                                                            const support::CancellationToken& cancel);

// AWS_EC2_METADATA_DISABLED=true turns the instance metadata lookup off.
bool instance_metadata_disabled(const Environment& env);

// Instance credentials; nullopt when no metadata service answers (not on EC2).
support::awaitable<std::expected<std::optional<Credentials>, CredentialsError>> instance_metadata_credentials(
    const MetadataContext& context, const support::CancellationToken& cancel);

}  // namespace ombrel::aws
