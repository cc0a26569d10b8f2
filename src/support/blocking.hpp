#pragma once
// Work that blocks for as long as someone else takes (a Secret Service call waiting at a keyring's
// unlock prompt, which a person may leave open for minutes), run on a thread of its own so that no
// thread of the runtime waits with it: the awaiting coroutine is suspended meanwhile and resumes on
// its executor with the result. The runtime counts such work (`BlockingWork`, a service of its
// io_context) and its stop waits until none is out, so that no result is posted to a runtime that
// has gone; work that may wait for ever needs a way to be told to stop before the runtime stops
// (the keyring's: `app_state::stop_waiting_for_keyring_prompts`).
#include "support/async.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace ombrel::support {

// The blocking work out on a runtime's io_context. Its count is shared with the threads, which may
// still end their work while a context no runtime owns goes.
class BlockingWork final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  class Count {
   public:
    void begin() {
      std::lock_guard lock(mutex_);
      ++out_;
    }
    void end() {
      std::lock_guard lock(mutex_);
      --out_;
      ended_.notify_all();
    }
    // Returns once no work is out.
    void wait_until_none() {
      std::unique_lock lock(mutex_);
      ended_.wait(lock, [this] { return out_ == 0; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t out_ = 0;
  };

  explicit BlockingWork(asio::execution_context& context) : service(context) {}

  const std::shared_ptr<Count>& count() const { return count_; }
  void wait_until_none() { count_->wait_until_none(); }

 private:
  void shutdown() override {}

  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

namespace detail {

// Runs `work` on a thread of its own and resumes the awaiting coroutine on its executor with what
// it returns; the work is counted in `works` while it is out, unless that is null.
template <class Work>
awaitable<std::invoke_result_t<Work>> run_on_a_thread(Work work, std::shared_ptr<BlockingWork::Count> works) {
  using Result = std::invoke_result_t<Work>;
  // What the work needs is passed, not captured: g++ 12 mishandles the captures of a lambda inside
  // a co_await expression (docs/architecture.md).
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [](auto handler, Work work, std::shared_ptr<BlockingWork::Count> works) {
        if (works != nullptr) works->begin();
        try {
          std::thread([works, handler = std::move(handler), work = std::move(work)]() mutable {
            Result result = work();
            auto resume_on = asio::get_associated_executor(handler);
            asio::post(resume_on, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
            // Posted first: the runtime stays until then.
            if (works != nullptr) works->end();
          }).detach();
        } catch (...) {
          if (works != nullptr) works->end();
          throw;
        }
      },
      asio::use_awaitable, std::move(work), std::move(works));
}

}  // namespace detail

// Runs `work` on a thread of its own and resumes the awaiting coroutine on its executor with what
// it returns; the runtime's stop waits for it.
template <class Work>
awaitable<std::invoke_result_t<Work>> run_blocking(Work work) {
  const Executor executor = co_await asio::this_coro::executor;
  co_return co_await detail::run_on_a_thread(
      std::move(work), asio::use_service<BlockingWork>(asio::query(executor, asio::execution::context)).count());
}

// As run_blocking, but uncounted, for work that may never end (a child process that never exits):
// the runtime's stop does not wait for it.
template <class Work>
awaitable<std::invoke_result_t<Work>> run_blocking_uncounted(Work work) {
  co_return co_await detail::run_on_a_thread(std::move(work), nullptr);
}

}  // namespace ombrel::support
