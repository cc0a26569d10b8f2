// "quit_app" and "leave_app": the first request of the run stops in-flight work, releases every held
// message with progress events, and then exits with code 0 or relaunches; later requests answer at
// once and change nothing.
#include "commands/handlers.hpp"
#include "records/lifecycle.hpp"

namespace ombrel::commands {
namespace {

support::awaitable<void> shut_down(Context context, records::LeaveIntent intent) {
  if (!context.state->work->begin_shutdown()) co_return;
  co_await stop_work_and_release_all(context);
  if (intent == records::LeaveIntent::Relaunch) {
    context.exit->restart();
  } else {
    context.exit->exit(0);
  }
}

}  // namespace

support::awaitable<Outcome> quit_app(Context context) {
  co_await shut_down(std::move(context), records::LeaveIntent::Quit);
  co_return ok_null();
}

support::awaitable<Outcome> leave_app(Context context, records::LeaveIntent intent) {
  co_await shut_down(std::move(context), intent);
  co_return ok_null();
}

}  // namespace ombrel::commands
