#pragma once
// The core as the shell starts it: the shared application state, the background task that forwards
// the held-message counts to the page, and the command dispatcher. The state is built on the
// runtime while the shell's main loop goes on serving the page; commands that arrive before it is
// ready wait for it, but for the ones answered at once ("get_startup_progress",
// "get_log_directory"), which are answered from what is known already. Meanwhile the page hears
// of each step of the store's update ("startup-progress"), and of the end of start-up.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app_state/app_state.hpp"
#include "application/dispatcher.hpp"
#include "records/lifecycle.hpp"
#include "support/async.hpp"
#include "support/command_bridge.hpp"

namespace ombrel::application {

// How far start-up has come: kept for "get_startup_progress" and sent to the page as
// "startup-progress" at each change. Told from the store's worker thread and the runtime, read from
// the shell's thread.
class StartupTracker {
 public:
  explicit StartupTracker(std::shared_ptr<support::EventSink> events);

  void report(const records::StartupProgress& progress);
  records::StartupProgress current() const;

 private:
  std::shared_ptr<support::EventSink> events_;
  mutable std::mutex mutex_;
  records::StartupProgress progress_;
};

class CoreStarter {
 public:
  CoreStarter(support::Runtime& runtime, std::shared_ptr<support::EventSink> events,
              std::shared_ptr<support::ExitControl> exit);

  // Starts building the state on the data folder `lock` holds. On failure the program stops: the
  // error is logged and printed as "Failed to initialize application state: {error}" and the exit
  // control ends it with code 1.
  void start(app_state::DataDirLock lock);

  // Answers a command answered at once from the data folder and the start-up's progress, and hands
  // every other invocation to the dispatcher (at once, or once the state is ready); a name the
  // dispatcher does not know is refused with "Command {name} not found".
  void invoke(support::Invocation invocation);

  // True once the state is built and the dispatcher answers. Until then the store may be in the
  // middle of its update on a worker thread of its own.
  bool state_built() const;

 private:
  void ready(app_state::AppStatePtr state);

  support::Runtime& runtime_;
  std::shared_ptr<support::EventSink> events_;
  std::shared_ptr<support::ExitControl> exit_;
  std::shared_ptr<StartupTracker> tracker_;
  mutable std::mutex mutex_;
  std::filesystem::path data_dir_;
  app_state::AppStatePtr state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  // Each command is numbered as it arrives here, so one that waited for the state keeps its place
  // before those that came after it, however they meet at the dispatcher.
  std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
  struct Waiting {
    support::Invocation invocation;
    std::uint64_t arrival;
  };
  std::vector<Waiting> waiting_;
};

// Hands one invocation, numbered `arrival` as it arrived, to the dispatcher; a name it does not
// know is refused with "Command {name} not found".
void invoke_handler(Dispatcher& dispatcher, support::Invocation invocation, std::uint64_t arrival);

}  // namespace ombrel::application
