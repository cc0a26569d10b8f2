#pragma once
// A small URL splitter for the URLs the AWS layer builds and the endpoint URLs users type.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::aws {

struct Url {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case (ASCII), without brackets for IPv6 literals
  std::optional<unsigned> port;
  std::string path;    // as written, "/" when empty
  std::string query;   // without the '?', as written

  // host, with ":port" when a port is given and it is not the scheme's default.
  std::string authority() const;
  // scheme://authority
  std::string origin() const;
  // Where a request for `request_path` ("/", "/bucket/key") under this base URL goes: the origin,
  // the base path without its trailing slash, then `request_path`. "http://h/sqs/" and
  // "http://h/sqs" thus send to the same URL.
  std::string request_url(std::string_view request_path) const;
};

// Splits an absolute http(s) URL; the scheme and the host are case-insensitive and kept in lower
// case, so two spellings of one endpoint give the same URL. Refuses other schemes, a missing host, user information and a
// bad port with a short reason.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace ombrel::aws
