#pragma once
// Where a service's requests go and which region signs them: the standard AWS host of the region's
// partition, unless an endpoint is configured for the client or, as the AWS tools read it, in the
// environment (AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL; AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
// turns both off).
#include "aws/credentials/environment.hpp"
#include "aws/url.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::aws {

enum class Service { sqs, s3, iam, sts };

struct Partition {
  std::string name;        // "aws", "aws-cn", "aws-us-gov"
  std::string dns_suffix;  // "amazonaws.com", "amazonaws.com.cn"
  std::string global_region;  // IAM's signing region: "us-east-1", "cn-north-1", "us-gov-west-1"
};

Partition partition_of(std::string_view region);

struct ResolvedEndpoint {
  Url url;                 // scheme, host, port and a base path ("/" for the standard hosts)
  std::string signing_region;
  bool custom = false;     // an override, not a standard AWS host
};

// Whether `region` is a region name: lower-case ASCII letters, digits and '-', at least one. A
// region goes into host names and, on every endpoint, into the signature's credential scope in the
// Authorization header, so nothing else may reach a request.
bool is_region_name(std::string_view region);

// The client's own override wins, then the environment's. IAM signs for the partition's global
// region on its standard endpoint and for the client's region on an override. The region is checked
// first, whichever endpoint is used: "no region is set", "invalid region '{region}'"; an endpoint that
// is no http(s) URL: "invalid endpoint URL '{url}': {reason}". The region and the URL are shown as
// `support::shown_text` shows a name (escaped, cut), the URL without its password.
std::expected<ResolvedEndpoint, std::string> resolve_endpoint(Service service, std::string_view region,
                                                              const std::optional<std::string>& endpoint_override,
                                                              const Environment& env);

std::string_view signing_name(Service service);

}  // namespace ombrel::aws
