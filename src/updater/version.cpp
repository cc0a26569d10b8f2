/*
 * Reads a version as three unsigned numbers parted by dots and writes one back in the same form; a
 * refused text is quoted in the error.
 */
#include "updater/version.hpp"

#include <charconv>

#include <fmt/format.h>

namespace ombrel::updater {

std::expected<Version, std::string> parse_version(std::string_view text) {
  Version version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::unexpected("invalid version: " + std::string(text));
      ++at;
    }
    // A sign or a space is no digit to from_chars, and a number too large for unsigned sets ec.
    auto [next, ec] = std::from_chars(at, end, *parts[i]);
    if (ec != std::errc() || next == at) return std::unexpected("invalid version: " + std::string(text));
    at = next;
  }
  if (at != end) return std::unexpected("invalid version: " + std::string(text));
  return version;
}

std::string to_string(const Version& version) {
  return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

}  // namespace ombrel::updater
