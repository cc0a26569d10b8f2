#pragma once
#include <string>

namespace ombrel::support {

// A random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid_v4();

}  // namespace ombrel::support
