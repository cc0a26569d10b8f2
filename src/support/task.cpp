#include "support/task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <mutex>

namespace ombrel::support {

namespace asio = boost::asio;

struct TaskHandle::State {
  std::mutex mutex;
  bool done = false;
  Notification ended;
};

TaskHandle TaskHandle::spawn(Executor executor, awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  auto state = handle.state_;
  asio::co_spawn(executor, std::move(task), [state](std::exception_ptr) {
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->ended.notify_waiters();
  });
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

}  // namespace ombrel::support
