#pragma once
// Byte counts: a size limit as people read it in an error text, and sums that stop at the largest
// count instead of wrapping.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace ombrel::support {

// a + b, or the largest 64-bit count when the sum would not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  return b > largest - a ? largest : a + b;
}

// "8 MiB" for whole mebibytes, else "1500 bytes".
inline std::string byte_size_text(std::size_t bytes) {
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace ombrel::support
