/*
 * Chooses the URL and the signing region for a service request. resolve_endpoint checks the region
 * first, then takes the caller's override, then one from the environment, and only without either
 * builds a standard host from the region's partition. The functions keep no state; settings are
 * read from the Environment on each call.
 */
#include "aws/endpoints.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <cctype>

namespace ombrel::aws {
namespace {

// Gives the suffix of the service's own variable, so Service::sqs is looked up as
// AWS_ENDPOINT_URL_SQS.
std::string_view env_service_id(Service service) {
  switch (service) {
    case Service::sqs: return "SQS";
    case Service::s3: return "S3";
    case Service::iam: return "IAM";
    case Service::sts: return "STS";
  }
  return "";
}

std::optional<std::string> configured_endpoint(Service service, const Environment& env) {
  if (auto ignore = env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    std::string value = *ignore;
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (value == "true") return std::nullopt;
  }
  if (auto specific = env.get("AWS_ENDPOINT_URL_" + std::string(env_service_id(service)))) return specific;
  return env.get("AWS_ENDPOINT_URL");
}

}  // namespace

std::string_view signing_name(Service service) {
  switch (service) {
    case Service::sqs: return "sqs";
    case Service::s3: return "s3";
    case Service::iam: return "iam";
    case Service::sts: return "sts";
  }
  return "";
}

// Goes by prefix alone, so cn-northwest-1 also gets cn-north-1 as its global region, and a name
// with neither prefix falls into the standard partition.
Partition partition_of(std::string_view region) {
  if (region.starts_with("cn-")) return {"aws-cn", "amazonaws.com.cn", "cn-north-1"};
  if (region.starts_with("us-gov-")) return {"aws-us-gov", "amazonaws.com", "us-gov-west-1"};
  return {"aws", "amazonaws.com", "us-east-1"};
}

// Dots, slashes, '@' and capitals are refused, so a region cannot add a label, path or user part
// to a host name; "US-East-1" fails too.
bool is_region_name(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::expected<ResolvedEndpoint, std::string> resolve_endpoint(Service service, std::string_view region,
                                                              const std::optional<std::string>& endpoint_override,
                                                              const Environment& env) {
  // Checked before any endpoint is chosen: an SQS-compatible endpoint signs with the region too.
  if (region.empty()) return std::unexpected("no region is set");
  // The refused texts are shown and logged: outside text in them is escaped and cut, and a URL
  // loses its password.
  if (!is_region_name(region)) {
    return std::unexpected("invalid region '" + support::shown_text(region, support::kShownNameBytes) + "'");
  }
  std::optional<std::string> custom = endpoint_override;
  if (!custom) custom = configured_endpoint(service, env);
  if (custom) {
    auto url = parse_url(*custom);
    auto refused = [&](std::string_view reason) {
      return std::unexpected("invalid endpoint URL '" +
                             support::shown_text(support::url_without_password(*custom), support::kShownNameBytes) +
                             "': " + std::string(reason));
    };
    if (!url) return refused(url.error());
    // A query is refused because request paths are built on top of this URL.
    if (!url->query.empty()) return refused("it must not have a query");
    // The client's region is kept for signing here, even for IAM; only the standard IAM host
    // switches to the global region.
    return ResolvedEndpoint{std::move(*url), std::string(region), true};
  }
  auto partition = partition_of(region);
  Url url;
  url.scheme = "https";
  url.path = "/";
  std::string signing_region(region);
  switch (service) {
    // IAM has one host per partition. For eu-west-1 this gives iam.amazonaws.com signed for
    // us-east-1; for cn-northwest-1 it gives iam.cn-north-1.amazonaws.com.cn signed for
    // cn-north-1.
    case Service::iam:
      signing_region = partition.global_region;
      if (partition.name == "aws")
        url.host = "iam.amazonaws.com";
      else if (partition.name == "aws-us-gov")
        url.host = "iam.us-gov.amazonaws.com";
      else
        url.host = "iam." + partition.global_region + "." + partition.dns_suffix;
      break;
    default:
      // For example, SQS in eu-west-1 becomes sqs.eu-west-1.amazonaws.com.
      url.host = std::string(signing_name(service)) + "." + std::string(region) + "." + partition.dns_suffix;
      break;
  }
  return ResolvedEndpoint{std::move(url), std::move(signing_region), false};
}

}  // namespace ombrel::aws
