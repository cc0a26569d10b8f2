#pragma once
// A background task started on the runtime whose end can be awaited.
#include "support/signal.hpp"
#include "support/async.hpp"

#include <memory>

namespace ombrel::support {

class TaskHandle {
 public:
  // Starts `task` detached on `executor`.
  static TaskHandle spawn(Executor executor, awaitable<void> task);

  // Waits until the task has ended, however it ended.
  awaitable<void> wait() const;
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::support
