#pragma once
// The command dispatcher: the one entry of the page's commands into the core. It finds each command
// in the commands' table, answers a command the table answers at once ("get_log_directory",
// "get_startup_progress", which then answers that start-up is over) on the calling thread, and starts every other one
// as a detached task on the runtime, which reads the arguments, runs the handler and answers through the invocation's
// responder; the answers and events of the commands that take a place leave in the order kept by
// `AnswerOrder`. It holds no other state of its own besides what it hands to the tasks.
#include "app_state/app_state.hpp"
#include "application/answer_order.hpp"
#include "support/async.hpp"
#include "support/command_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace ombrel::application {

// The order in which commands reach the core: each is numbered once, as it arrives (later ones get
// larger numbers), whether it is handled at once or waits for the core to be ready.
class Arrivals {
 public:
  std::uint64_t next() { return ++count_; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

class Dispatcher {
 public:
  // `arrivals` numbers the commands; the caller shares it when it numbers some of them itself.
  Dispatcher(support::Runtime& runtime, app_state::AppStatePtr state, std::shared_ptr<support::EventSink> events,
             std::shared_ptr<support::ExitControl> exit,
             std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>());

  // True when the name is a command of the table: the invocation has then been answered (a command
  // answered at once) or will be answered by the command's task. False for any other name: the
  // invocation is left unanswered, and the caller answers it with `records::command_not_found_text`.
  // The invocation is numbered as it arrives here.
  bool invoke(support::Invocation invocation);
  // The same for an invocation numbered earlier, as it arrived (`arrival`, from the shared `Arrivals`).
  bool invoke(support::Invocation invocation, std::uint64_t arrival);

 private:
  support::Runtime& runtime_;
  app_state::AppStatePtr state_;
  std::shared_ptr<support::EventSink> events_;
  std::shared_ptr<support::ExitControl> exit_;
  std::shared_ptr<Arrivals> arrivals_;
  std::shared_ptr<AnswerOrder> order_;
};

}  // namespace ombrel::application
