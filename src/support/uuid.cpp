/*
 * Makes random UUIDs: sixteen random bytes get their version and variant bits, then are spelled as
 * hex text.
 */
#include "support/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace ombrel::support {

std::array<std::uint8_t, 16> new_uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  // When OpenSSL's generator fails, the bytes come from std::random_device instead.
  if (RAND_bytes(b.data(), int(b.size())) != 1) {
    std::random_device device;
    for (auto& byte : b) byte = std::uint8_t(device());
  }
  // The top four bits become 0100: 0xAB turns into 0x4B.
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  // The top two bits become 10: 0xFF turns into 0xBF.
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  return b;
}

std::string new_uuid_v4() {
  const auto b = new_uuid_v4_bytes();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace ombrel::support
