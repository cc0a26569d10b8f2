#pragma once
// A small URL splitter for the URLs the AWS layer builds and the endpoint URLs users type.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::aws {

struct Url {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // without brackets for IPv6 literals
  std::optional<unsigned> port;
  std::string path;    // as written, "/" when empty
  std::string query;   // without the '?', as written

  // host, with ":port" when a port is given and it is not the scheme's default.
  std::string authority() const;
  // scheme://authority
  std::string origin() const;
};

// Splits an absolute http(s) URL. Refuses other schemes, a missing host, user information and a
// bad port with a short reason.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace ombrel::aws
