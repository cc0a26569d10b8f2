#pragma once
// The core as the shell starts it: the shared application state, the background task that forwards
// the held-message counts to the page, and the command dispatcher. The state is built on the
// runtime while the shell's main loop goes on serving the page; commands that arrive before it is
// ready wait for it.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app_state/app_state.hpp"
#include "support/command_bridge.hpp"
#include "application/dispatcher.hpp"
#include "support/async.hpp"

namespace ombrel::application {

class CoreStarter {
 public:
  CoreStarter(support::Runtime& runtime, std::shared_ptr<support::EventSink> events, std::shared_ptr<support::ExitControl> exit);

  // Starts building the state on the data folder `lock` holds. On failure the program stops: the
  // error is logged and printed as "Failed to initialize application state: {error}" and the exit
  // control ends it with code 1.
  void start(app_state::DataDirLock lock);

  // Hands one invocation to the dispatcher (at once, or once the state is ready); a name the
  // dispatcher does not know is refused with "Command {name} not found".
  void invoke(support::Invocation invocation);

 private:
  void ready(app_state::AppStatePtr state);

  support::Runtime& runtime_;
  std::shared_ptr<support::EventSink> events_;
  std::shared_ptr<support::ExitControl> exit_;
  std::mutex mutex_;
  app_state::AppStatePtr state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<support::Invocation> waiting_;
};

// Hands one invocation to the dispatcher; a name it does not know is refused with
// "Command {name} not found".
void invoke_handler(Dispatcher& dispatcher, support::Invocation invocation);

}  // namespace ombrel::application
