#include "testing/emulator.hpp"

namespace ombrel::testing {

Emulator::Emulator() : peer_("emulator.mjs", {}, "the emulator") {}

Emulator::~Emulator() = default;

}  // namespace ombrel::testing
