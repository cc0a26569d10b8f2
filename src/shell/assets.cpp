/*
 * Serves the page's files from a compiled-in table of Brotli-compressed entries. A request path is
 * normalized and tried as several candidate names; the first one present is decompressed and given
 * a content type, and HTML also gets a security policy listing its script hashes.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "support/result.hpp"

namespace ombrel::shell {

const AssetEntry* EmbeddedAssets::find(std::string_view path) const {
  for (const AssetEntry& entry : table_.entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::expected<std::optional<std::string>, std::string> EmbeddedAssets::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::optional<std::string>{};
  std::string body(entry->served_size, '\0');
  std::size_t decoded = body.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(entry->stored_size, entry->stored, &decoded,
                                                             reinterpret_cast<std::uint8_t*>(body.data()));
  // decoded goes in as the buffer's capacity and comes out as the bytes written. Longer data fails
  // for lack of room, but shorter data decodes successfully, so the size is compared too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->served_size) {
    return std::unexpected(fmt::format("Embedded asset {} is corrupt: it does not decompress", path));
  }
  return std::optional<std::string>{std::move(body)};
}

std::vector<std::string> EmbeddedAssets::hashes(std::string_view page) const {
  std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const PageHashes& entry : table_.page_hashes) {
    if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

std::string EmbeddedAssets::content_security_policy(std::string_view page) const {
  std::string policy(kContentSecurityPolicy);
  // The policy constant must contain this exact text, because the hashes are inserted right after
  // it to join the same directive.
  constexpr std::string_view directive = "script-src 'self'";
  const std::size_t at = policy.find(directive);
  std::string added;
  for (const std::string& hash : hashes(page)) added += " " + hash;
  policy.insert(at + directive.size(), added);
  return policy;
}

std::expected<ServedAsset, std::string> EmbeddedAssets::serve(std::string_view request_path) const {
  std::string path(request_path);
  // The trailing slash goes first, so "/" becomes empty and then index.html. "/docs/" becomes
  // "docs", which tries /docs, /docs.html, /docs/index.html and finally /index.html.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string base = "/" + path;
  const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    // An unknown path ends at /index.html and is served as that page, so the error below is
    // reached only when that entry is absent too.
    if (find(candidate) == nullptr) continue;
    auto body = OMBREL_TRY(get(candidate));
    ServedAsset served;
    served.path = candidate;
    // Dereferencing is valid because find() has just succeeded, and get() returns an empty
    // optional only for an absent path.
    served.body = std::move(*body);
    served.content_type = std::string(content_type_for(candidate));
    if (served.content_type.starts_with("text/html"))
      served.content_security_policy = content_security_policy(candidate);
    return served;
  }
  return std::unexpected(std::string("The page's files are missing from this build"));
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Kind, 16> kinds = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const Kind& kind : kinds) {
    // The match is case-sensitive, so "a.PNG" falls through to the generic binary type.
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

}  // namespace ombrel::shell
