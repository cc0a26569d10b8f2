/*
 * Turns bytes into base64 text and back, with one encoder and one decoder shared by the standard
 * and URL-safe forms. The public functions choose the alphabet and whether padding is written and
 * required. Decoding is strict: text the matching encoder would not produce is refused with a
 * reason.
 */
#include "support/base64.hpp"

#include <array>

namespace ombrel::support {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Each started group of 3 bytes gives 4 letters; without padding this reserves up to 2 too many.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives 2 letters and two give 3: M becomes TQ, or TQ== with padding.
  if (rest > 0) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[std::uint8_t(alphabet[i])] = int(i);

  if (padded) {
    if (text.size() % 4 != 0) return std::unexpected("invalid length");
    // At most two = are removed; a third stays in the text and fails as an invalid symbol.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A single leftover letter carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected("invalid length");

  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = table[std::uint8_t(text[i])];
    if (v < 0) return std::unexpected("invalid symbol at offset " + std::to_string(i));
    // High bits shifted out belong to bytes already written. TQ gives 19 * 64 + 16 = 1232 in 12
    // bits: the top 8 are 77, M, and the low 4 are zero; TR would leave 1 and be refused.
    buffer = (buffer << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or the text is not a canonical encoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::unexpected("invalid trailing bits");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
std::expected<std::string, std::string> base64_decode(std::string_view text) { return decode(text, kStandard, true); }
std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafe, false);
}

}  // namespace ombrel::support
