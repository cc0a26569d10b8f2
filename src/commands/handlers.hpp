#pragma once
// The handlers of the commands, each named after its command.
#include "commands/command.hpp"

namespace ombrel::commands {

// A command whose subsystem is not built yet.
support::awaitable<Outcome> not_available(Context context, std::string_view command, Payload payload);

}  // namespace ombrel::commands
