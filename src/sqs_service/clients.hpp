#pragma once
// From a connection choice to AWS clients. The loaded configuration holds the region, the credential
// provider (the default chain, a named profile's chain, or the fixed key pair of an SQS-compatible
// endpoint) and the shared HTTP client; the builders add each client's endpoint override, S3
// path-style addressing and, for IAM on AWS itself, the partition's global signing region.
#include "aws/credentials/provider.hpp"
#include "aws/http.hpp"
#include "aws/iam.hpp"
#include "aws/s3.hpp"
#include "aws/sqs.hpp"
#include "aws/sts.hpp"
#include "records/connection.hpp"

#include <memory>
#include <string>

namespace ombrel::sqs_service {

// A loaded configuration: immutable, shared by every client built from it.
struct SdkConfig {
  std::string region;
  aws::CredentialsProviderPtr credentials;
  aws::HttpClientPtr http;
};

using SdkConfigPtr = std::shared_ptr<const SdkConfig>;

// Never fails: an unknown profile or missing credentials surface on the first call.
SdkConfigPtr load_sdk_config(const records::AwsConfig& aws_config);

aws::SqsClient build_sqs_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings);
aws::S3Client build_s3_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings);
aws::IamClient build_iam_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings);
aws::StsClient build_sts_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings);

// "aws-env-{region}", "aws-profile-{name}-{region}" or
// "aws-compatible-{endpoint}-{region}-{first 8 bytes of the access key id}". Holds no secret.
std::string service_cache_key(const records::AwsConfig& aws_config);
// The same for a log line: the endpoint without its password (`support::url_without_password`).
std::string shown_service_cache_key(const records::AwsConfig& aws_config);

// Where the SQS calls of a choice go, as its clients resolve it (the choice's endpoint, else the
// environment's, else the region's standard host) and send to (scheme and host in lower case, the
// default port left out, the base path without its trailing slash), with the region they are
// signed for: "https://sqs.eu-west-1.amazonaws.com/ eu-west-1". The credentials play no part: a receipt is
// known to the endpoint and region that handed it out. Holds no secret (an endpoint with user
// information is refused).
std::string connection_identity(const records::AwsConfig& aws_config);

}  // namespace ombrel::sqs_service
