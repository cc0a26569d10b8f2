#pragma once
// A size limit as people read it in an error text: "8 MiB" for whole mebibytes, else "1500 bytes".
#include <cstddef>
#include <string>

namespace ombrel::support {

inline std::string byte_size_text(std::size_t bytes) {
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace ombrel::support
