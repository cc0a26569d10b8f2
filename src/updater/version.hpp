#pragma once
// Program versions: "MAJOR.MINOR.PATCH", no pre-release and no build metadata, ordered part by part.
#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::updater {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Parses "MAJOR.MINOR.PATCH"; anything else (a leading "v", a fourth part, a suffix) is refused.
std::expected<Version, std::string> parse_version(std::string_view text);

std::string to_string(const Version& version);

}  // namespace ombrel::updater
