#pragma once
// The core as the shell starts it: the shared application state (built while start-up waits), the
// background task that forwards the held-message counts to the page, and the command dispatcher.
#include <expected>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "lib/command_bridge.hpp"
#include "lib/dispatcher.hpp"
#include "support/async.hpp"

namespace ombrel::lib {

struct Core {
  app_state::AppStatePtr state;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Builds the state on the runtime and waits for it, starts the held-status forwarder and creates
// the dispatcher. The error is the state's failure in its diagnostic form.
std::expected<Core, std::string> start_core(support::Runtime& runtime, std::shared_ptr<EventSink> events,
                                            std::shared_ptr<ExitControl> exit);

// Hands one invocation to the dispatcher; a name it does not know is refused with
// "Command {name} not found".
void invoke_handler(Dispatcher& dispatcher, Invocation invocation);

}  // namespace ombrel::lib
