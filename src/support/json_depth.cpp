#include "support/json_depth.hpp"

namespace ombrel::support {

std::optional<std::size_t> json_nesting_past(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

std::expected<nlohmann::json, JsonFault> parse_json_within_depth(std::string_view text) {
  if (json_nesting_past(text)) return std::unexpected(JsonFault::too_deep);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(JsonFault::malformed);
  return value;
}

}  // namespace ombrel::support
