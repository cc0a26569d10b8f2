// Throwing cached data away: one queue's messages ("clear_queue_cache") or all local data
// ("purge_local_data"). Both first settle what could still write into the cache or hold messages
// of the queues concerned (publish runs, live tails, fetches, held messages), then delete.
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "in_flight_release/in_flight_release.hpp"
#include "support/result.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> clear_queue_cache(Context context, std::string queue_id) {
  auto& state = *context.state;
  OMBREL_CO_TRY(const auto row, co_await state.database->get_queue(queue_id));

  // Only this queue's work is stopped; other queues go on.
  if (row) {
    co_await app_state::wait_for_publishes(context.state, queue_id);
    co_await app_state::stop_live_tail(context.state, context.events, queue_id);
    app_state::cancel_fetch(state, row->url);
    co_await app_state::wait_for_fetch_to_finish(context.state, row->url);
    std::optional<in_flight_release::ReleaseProgressEmitter> progress(context.events);
    co_await in_flight_release::release_held_messages(context.state, row->url, std::move(progress));
  }
  OMBREL_CO_TRY_VOID(co_await state.database->delete_queue_messages(queue_id));
  co_return ok_null();
}

support::awaitable<Outcome> purge_local_data(Context context) {
  auto& state = *context.state;
  const std::optional<std::string> every_run;
  co_await app_state::wait_for_publishes(context.state, every_run);
  co_await app_state::stop_in_flight_work(context.state, context.events);
  // Released silently: the page reloads once the purge answers.
  const std::optional<std::string> every_queue;
  const std::optional<in_flight_release::ReleaseProgressEmitter> silently;
  co_await in_flight_release::release_held_messages(context.state, every_queue, silently);
  // What could not be released is forgotten all the same.
  app_state::forget_live_receipts(state);
  OMBREL_CO_TRY_VOID(co_await state.database->purge_cache());
  OMBREL_CO_TRY_VOID(app_state::forget_connection(state));
  co_return ok_null();
}

}  // namespace ombrel::commands
