#include "support/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <chrono>

namespace ombrel::support {

namespace asio = boost::asio;

struct TaskHandle::State {
  explicit State(Executor executor) : executor(std::move(executor)) {}
  Executor executor;
  std::mutex mutex;
  bool done = false;
  Notification ended;
  asio::cancellation_signal abort;
};

TaskHandle TaskHandle::spawn(Executor executor, awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(executor);
  auto state = handle.state_;
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(state->abort.slot(), [state](std::exception_ptr) {
                   {
                     std::lock_guard lock(state->mutex);
                     state->done = true;
                   }
                   state->ended.notify_waiters();
                 }));
  return handle;
}

awaitable<void> TaskHandle::wait() const {
  if (!state_) co_return;
  for (;;) {
    auto waiter = state_->ended.register_waiter(co_await asio::this_coro::executor);
    if (finished()) co_return;
    co_await waiter->wait_until(std::chrono::steady_clock::time_point::max());
  }
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void TaskHandle::abort() const {
  if (!state_) return;
  // The signal belongs to the task's executor; emit it there.
  auto state = state_;
  asio::dispatch(state->executor, [state] { state->abort.emit(asio::cancellation_type::terminal); });
}

}  // namespace ombrel::support
