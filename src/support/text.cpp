#include "support/text.hpp"

#include <cstdint>

namespace ombrel::support {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `p`.
std::uint32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  std::uint32_t c = p[0] & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // From the front: whole white-space characters.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = sequence_length(bytes[begin]);
    if (length == 0 || begin + length > text.size()) break;
    bool whole = true;
    for (std::size_t i = 1; i < length; ++i) whole = whole && continuation(bytes[begin + i]);
    if (!whole || !is_white_space(decode(bytes + begin, length))) break;
    begin += length;
  }
  // From the back: step to the lead byte of the last character.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && continuation(bytes[lead])) --lead;
    std::size_t length = sequence_length(bytes[lead]);
    if (length != end - lead) break;
    bool whole = true;
    for (std::size_t i = 1; i < length; ++i) whole = whole && continuation(bytes[lead + i]);
    if (!whole || !is_white_space(decode(bytes + lead, length))) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

int utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned { return i < text.size() ? std::uint8_t(text[i]) : 0x100u; };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  unsigned lo = 0x80, hi = 0xBF;
  int length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned b = byte(at + i);
    const unsigned min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return -i;
  }
  return length;
}

void append_utf8_character(std::string& out, std::string_view text, std::size_t& at) {
  const int n = utf8_sequence_length(text, at);
  if (n > 0) {
    out.append(text, at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  } else {
    out += "\xEF\xBF\xBD";  // U+FFFD
    at += static_cast<std::size_t>(-n);
  }
}

}  // namespace ombrel::support
