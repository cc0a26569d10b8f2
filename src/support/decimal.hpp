#pragma once
// Reading a whole decimal text: one optional sign, then one or more ASCII digits and nothing else,
// within the type's range; anything else reads as absent.
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace ombrel::support {

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a '-' but not a '+'.
  text = negative ? text : digits;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace ombrel::support
