#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace ombrel::support {

// A random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid_v4();
// The same, as its 16 bytes.
std::array<std::uint8_t, 16> new_uuid_v4_bytes();

}  // namespace ombrel::support
