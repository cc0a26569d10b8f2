#include "sqs_service/clients.hpp"

#include "aws/credentials/chain.hpp"
#include "aws/endpoints.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace ombrel::sqs_service {
namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::sqs_service";

aws::ClientConfig client_config(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings) {
  aws::ClientConfig config;
  config.region = sdk_config.region;
  config.credentials = sdk_config.credentials;
  config.http = sdk_config.http;
  config.endpoint_url = settings.endpoint_url;
  return config;
}

// The first `count` bytes, cut back to the last whole UTF-8 character.
std::string utf8_prefix(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);
  std::size_t end = count;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

SdkConfigPtr load_sdk_config(const records::AwsConfig& aws_config) {
  auto settings = records::AwsConnectionSettings::from_config(aws_config);
  support::log::debug(kLogTarget, "Loading AWS SDK config for region {}", settings.region);
  auto config = std::make_shared<SdkConfig>();
  config->region = settings.region;
  config->http = aws::shared_http_client();
  std::visit(
      [&](const auto& source) {
        using T = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<T, records::AwsCredentialSource::StaticKeys>) {
          config->credentials = aws::make_static_provider(source.access_key_id, source.secret_access_key);
        } else {
          aws::ChainOptions options;
          options.env = aws::Environment::from_process();
          options.region = settings.region;
          options.http = config->http;
          if constexpr (std::is_same_v<T, records::AwsCredentialSource::NamedProfile>) options.profile = source.name;
          config->credentials = aws::make_credentials_chain(std::move(options));
        }
      },
      settings.credential_source.value);
  return config;
}

aws::SqsClient build_sqs_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings) {
  return aws::SqsClient(client_config(sdk_config, settings));
}

aws::S3Client build_s3_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings) {
  auto config = client_config(sdk_config, settings);
  // Path-style is forced only together with an endpoint of our own.
  config.force_path_style = settings.endpoint_url.has_value() && settings.force_path_style;
  return aws::S3Client(std::move(config));
}

aws::IamClient build_iam_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings) {
  // Without an override the IAM endpoint is global and signs for the partition's global region
  // (us-east-1 on AWS); with one, every call goes there signed with the connection's region.
  return aws::IamClient(client_config(sdk_config, settings));
}

aws::StsClient build_sts_client(const SdkConfig& sdk_config, const records::AwsConnectionSettings& settings) {
  return aws::StsClient(client_config(sdk_config, settings));
}

namespace {

// The key of the choice, with `endpoint` written for an SQS-compatible one's endpoint.
std::string cache_key(const records::AwsConfig& aws_config, std::string (*endpoint)(std::string_view)) {
  if (const auto* aws = aws_config.aws()) {
    if (const auto* profile = aws->credential_type.profile_name())
      return "aws-profile-" + *profile + "-" + aws->region;
    return "aws-env-" + aws->region;
  }
  const auto& compatible = *aws_config.aws_compatible();
  return "aws-compatible-" + endpoint(compatible.endpoint_url) + "-" + compatible.region + "-" +
         utf8_prefix(compatible.access_key_id, 8);
}

}  // namespace

std::string service_cache_key(const records::AwsConfig& aws_config) {
  return cache_key(aws_config, [](std::string_view endpoint) { return std::string(endpoint); });
}

std::string shown_service_cache_key(const records::AwsConfig& aws_config) {
  return cache_key(aws_config, support::url_without_password);
}

std::string connection_identity(const records::AwsConfig& aws_config) {
  const auto settings = records::AwsConnectionSettings::from_config(aws_config);
  const auto resolved = aws::resolve_endpoint(aws::Service::sqs, settings.region, settings.endpoint_url,
                                              aws::Environment::from_process());
  // A choice whose endpoint does not resolve makes no call: its identity matches no other's.
  if (!resolved) return "unresolved " + resolved.error();
  // The URL its calls are sent to, as the client builds it: spellings of one endpoint that the
  // client sends to the same URL share one identity.
  return resolved->url.request_url("/") + " " + resolved->signing_region;
}

}  // namespace ombrel::sqs_service
