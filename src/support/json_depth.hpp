#pragma once
// How deep JSON text from outside may nest. A parsed value is copied and destroyed by recursion, so
// text nested thousands of levels deep would run a thread out of stack long after it was parsed;
// such text is refused before any value is built.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::support {

// The deepest nesting of arrays and objects any reader takes.
inline constexpr int kJsonDepthLimit = 128;

// The offset of the first '[' or '{' (outside strings) that opens a level deeper than `limit`;
// nullopt when the text stays within it. Only brackets and strings are looked at: the text need not
// be valid JSON.
std::optional<std::size_t> json_nesting_past(std::string_view text, int limit = kJsonDepthLimit);

enum class JsonFault {
  too_deep,   // nested deeper than the limit
  malformed,  // not JSON
};

// Parses JSON text from outside without throwing, refusing nesting deeper than `limit`.
std::expected<nlohmann::json, JsonFault> parse_json_within_depth(std::string_view text, int limit = kJsonDepthLimit);


// JSON text from a peer made readable: every ill-formed UTF-8 sequence becomes U+FFFD, and so does
// every \u escape of a lone surrogate inside a string. Everything else is kept byte for byte.
std::string repair_json_text(std::string_view text);

}  // namespace ombrel::support
