// "quit_app" and "leave_app": the first request of the run stops in-flight work, releases every held
// message with progress events, empties the store's write-ahead log into its file, and then exits
// with code 0 or relaunches; later requests answer at once and change nothing. From its start until
// the process ends, the leave says what it waits for ("leave-progress"): only its own steps, so that
// the page's dialog follows this leave and no other command's release.
#include "app_state/secret_store.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "records/events.hpp"
#include "records/lifecycle.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"

namespace ombrel::commands {
namespace {

support::awaitable<void> shut_down(Context context, records::LeaveIntent intent) {
  if (!context.state->work->begin_shutdown()) co_return;
  // The leaving never waits for a person: a save or a purge waiting at a keyring prompt gives up on
  // it now (the prompt is withdrawn), and answers.
  app_state::stop_waiting_for_keyring_prompts();
  // The stage and the latest progress of this leave's own release, which every later stage keeps.
  auto reported = std::make_shared<support::Guarded<records::LeaveProgress>>();
  const std::shared_ptr<support::EventSink> events = context.events;
  const StageFollower follower = [reported, events](records::LeaveStage stage,
                                                    std::optional<records::ReleaseProgress> release) {
    // Emitted under the lock, so that the reports leave in the order of their stages.
    reported->write([&](records::LeaveProgress& progress) {
      progress.stage = stage;
      if (release) progress.release = release;
      if (events) records::emit(*events, records::events::leave_progress, progress);
    });
  };
  // From here on no fetch or live tail begins (the work registry refuses them).
  co_await stop_work_and_release_all(
      context, intent == records::LeaveIntent::Relaunch ? kTailStopRelaunching : kTailStopQuitting, follower);
  follower(records::LeaveStage::Leaving, std::nullopt);
  // The process ends without closing the store, which would leave the log, as large as the largest
  // transaction since the start, beside the file until the next start.
  if (auto emptied = co_await context.state->database->truncate_log(); !emptied) {
    support::log::warn(kLogTarget, "The store's log could not be emptied before leaving: {}",
                       emptied.error().display_text());
  }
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
