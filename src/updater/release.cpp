/*
 * Picks this build's package out of the JSON update manifest. read_release checks the document
 * from the outside in, the version first, then the platform's entry and its members, and returns
 * at the first fault with a text naming it. platform_key supplies the key under which that entry
 * is looked up, fixed at compile time.
 */
#include "updater/release.hpp"

#include <nlohmann/json.hpp>

#include "support/json_depth.hpp"
#include "support/json_member.hpp"

namespace ombrel::updater {

using nlohmann::json;
using support::string_member;

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

std::expected<Release, std::string> read_release(std::string_view manifest_json, std::string_view platform) {
  auto parsed = support::parse_json_within_depth(manifest_json);
  if (!parsed || !parsed->is_object()) return std::unexpected("the update manifest is not a JSON object");
  const json& manifest = *parsed;
  auto version_text = string_member(manifest, "version");
  if (!version_text) return std::unexpected("the update manifest has no version");
  auto version = parse_version(*version_text);
  if (!version) return std::unexpected("the update manifest's " + version.error());

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return std::unexpected("the update manifest has no platforms");
  // The key must match exactly; there is no fallback to another platform's package.
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the update manifest has no package for " + std::string(platform));
  }
  auto url = string_member(*entry, "url");
  auto signature = string_member(*entry, "signature");
  if (!url || !signature) return std::unexpected("the update manifest's package lacks its url or signature");
  if (!url->starts_with("https://")) return std::unexpected("the update package is not served over https");

  // Date and notes may be empty optionals; their absence is no error.
  return Release{*version, *url, *signature, string_member(manifest, "pub_date"), string_member(manifest, "notes")};
}

}  // namespace ombrel::updater
