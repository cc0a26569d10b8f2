/*
 * Guards and mends JSON text from outside by scanning its characters before a parser sees them.
 * The depth check runs first and the parser builds a value only if it passes, so deep text costs
 * one linear scan. The repair is a separate pass that the parse here does not call.
 */
#include "support/json_depth.hpp"

#include "support/text.hpp"

namespace ombrel::support {

std::optional<std::size_t> json_nesting_past(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string; a backslash at the very end
      // just ends the loop.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[[" returns offset 2.
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

std::expected<nlohmann::json, JsonFault> parse_json_within_depth(std::string_view text, int limit) {
  if (json_nesting_past(text, limit)) return std::unexpected(JsonFault::too_deep);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(JsonFault::malformed);
  return value;
}

namespace {

// The value of the four hexadecimal digits after "\\u" at `at`, or -1.
long escape_value(std::string_view text, std::size_t at) {
  // The length check comes first because the caller also probes six characters further on, which
  // may lie past the end.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::string repair_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // The loop has no increment of its own, so this call must move i forward.
      append_utf8_character(out, text, i);
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      const long value = escape_value(text, i);
      if (value >= 0xD800 && value <= 0xDBFF) {
        const long low = escape_value(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text, i, 12);
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      if (value >= 0xDC00 && value <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      // Any other escape: the backslash and the character it escapes are kept as they are.
      out += text[i];
      if (i + 1 < text.size()) out += text[i + 1];
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace ombrel::support
