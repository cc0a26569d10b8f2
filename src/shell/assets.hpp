#pragma once
// The page's files, built into the program: a table of Brotli-compressed entries keyed by path, the
// content-security hashes of the script files (added to every HTML page's policy) and the hashes
// of each HTML page's inline scripts. The table is generated at build time by ombrel_embed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::shell {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  const std::uint8_t* stored;
  std::size_t stored_size;
  std::size_t served_size;  // the size once decompressed
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", one per script file
  std::span<const PageHashes> page_hashes;          // one entry per HTML page
};

// What the shell serves for one request.
struct ServedAsset {
  std::string path;  // the entry that answered (after the fallbacks)
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The base policy of every served HTML page; the script hashes are appended to "script-src". The
// page reaches the shell through a script message handler, not a fetch, so connect-src needs no
// endpoint beyond the page's own origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' asset: data: blob:; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: data: blob:; font-src 'self' data:; connect-src 'self';";

class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(AssetTable table) : table_(table) {}

  // The decompressed content of the entry with exactly this path; none when there is no entry.
  // Stored bytes that do not decompress to their recorded size are an error.
  std::expected<std::optional<std::string>, std::string> get(std::string_view path) const;

  // Every entry in table order.
  std::span<const AssetEntry> list() const { return table_.entries; }

  // The global script hashes followed by the page's own hashes when the page has an entry.
  std::vector<std::string> hashes(std::string_view page) const;

  // The page's content security policy: the base policy with hashes(page) appended to script-src.
  std::string content_security_policy(std::string_view page) const;

  // Serves a request path: a trailing "/" is dropped and an empty path means "index.html"; the path
  // is tried as is, then with ".html", then with "/index.html", and last "/index.html" itself. A
  // corrupt entry is an error, not a reason to fall back.
  std::expected<ServedAsset, std::string> serve(std::string_view request_path) const;

 private:
  const AssetEntry* find(std::string_view path) const;
  AssetTable table_;
};

// The MIME type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

// The page's own files (generated from the front end's build output; linked into the program).
AssetTable page_asset_table();
// The application icons (generated from icons/).
AssetTable icon_asset_table();

}  // namespace ombrel::shell
