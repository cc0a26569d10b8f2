#pragma once
// The update manifest the updater fetches from its endpoint, and the release it offers:
//
//   {"version": "1.2.4", "notes": "…", "pub_date": "2026-12-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/ombrel-1.2.4", "signature": "<Base64 .minisig>"}}}
//
// "notes" and "pub_date" are optional; other members are ignored. The package at "url" is the new
// program file itself.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updater/version.hpp"

namespace ombrel::updater {

struct Release {
  Version version;
  std::string url;
  std::string signature;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};

// The platform key of this build: "linux-x86_64", "linux-aarch64", …
std::string_view platform_key();

// Reads the manifest's release for `platform`. A manifest without an entry for the platform, or
// with a package address that is not https://, is refused.
std::expected<Release, std::string> read_release(std::string_view manifest_json, std::string_view platform);

}  // namespace ombrel::updater
