/*
 * Splits an absolute http or https URL into its parts and joins them again into request URLs.
 * parse_url cuts from the left and returns a reason at the first part it refuses. The Url methods
 * build on one another: request_url() starts from origin(), which contains authority().
 */
#include "aws/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ombrel::aws {
namespace {
unsigned default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::string Url::authority() const {
  // A host with a colon is an IPv6 literal and gets its brackets back, or its colons would run
  // into the port's: "::1" with port 8080 gives "[::1]:8080".
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port && *port != default_port(scheme)) text += ":" + std::to_string(*port);
  return text;
}

std::string Url::origin() const { return scheme + "://" + authority(); }

std::string Url::request_url(std::string_view request_path) const {
  std::string_view base = path;
  if (base.ends_with('/')) base.remove_suffix(1);
  return origin() + std::string(base) + std::string(request_path);
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("URL has no scheme");
  url.scheme = ascii_lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") return std::unexpected("URL scheme must be http or https");
  auto rest = text.substr(scheme_end + 3);
  // The authority is cut off first, so an '@' or ':' in the path or query is not taken for user
  // information or a port.
  auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  auto tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("URL must not carry user information");
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected("URL has an unclosed IPv6 address");
    auto after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("URL has text after its IPv6 address");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected("URL has no host");
  url.host = ascii_lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit without an error, so the check of `end` is what
    // refuses "80x".
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::unexpected("URL has an invalid port");
    url.port = value;
  }
  // The fragment is dropped before the '?' is looked for: "/a#b?c" gives the path "/a" and no
  // query.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  auto question = tail.find('?');
  url.path = std::string(tail.substr(0, question));
  if (question != std::string_view::npos) url.query = std::string(tail.substr(question + 1));
  if (url.path.empty()) url.path = "/";
  return url;
}

}  // namespace ombrel::aws
