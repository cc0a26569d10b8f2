// Throwing cached data away: one queue's messages ("clear_queue_cache") or all local data
// ("purge_local_data"). Both first settle what could still write into the cache or hold messages
// of the queues concerned (publish runs, live tails, fetches, held messages), then delete.
#include "app_state/connection_secrets.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "held_messages/held_messages.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

namespace ombrel::commands {

namespace {

constexpr const char* kFullDiskClearing =
    "The disk is full: free some space, or purge local data to remove the whole cache";

}  // namespace

support::awaitable<Outcome> clear_queue_cache(Context context, std::string queue_id) {
  auto& state = *context.state;
  // The queue's commands sent before this one act first (a fetch registers, a tail starts), so that
  // the clear then stops them; those sent after it wait for the mark below.
  co_await wait_for_turn(context);
  // From here until the answer has left, a fetch of the queue waits to register: one sent now is
  // stored after the deletion instead of being deleted by it.
  const auto clearing = keep_until_answered(context, state.work->begin_clearing(queue_id));
  turn_taken(context);
  OMBREL_CO_TRY(const auto row, co_await state.database->get_queue(queue_id));

  // Only this queue's work is stopped; other queues go on.
  if (row) {
    co_await state.work->wait_for_publishes(queue_id);
    // Built in a statement of its own, then awaited (see the note on g++ 12's coroutine temporaries
    // in docs/architecture.md).
    auto stop_tail = state.work->stop_live_tail(context.events, queue_id, std::string(kTailStopClearing));
    co_await std::move(stop_tail);
    // What the fetch receives from here on is given back, not cached: it would land in the cache
    // being cleared, after the release below.
    state.work->drop_fetch(row->url);
    co_await state.work->wait_for_fetch_to_finish(row->url);
    std::optional<held_messages::ReleaseProgressEmitter> progress(context.events);
    auto release = state.held->release(state.service_lookup(), row->url, std::move(progress));
    co_await std::move(release);
  }
  auto deleted = co_await state.database->delete_queue_messages(queue_id);
  if (!deleted && deleted.error().is_full_disk()) {
    // Deleting rows needs room for the journal or log; the purge needs none.
    co_return failed(records::AppError::database(kFullDiskClearing));
  }
  OMBREL_CO_TRY_VOID(deleted);
  co_return ok_null();
}

support::awaitable<Outcome> purge_local_data(Context context) {
  auto& state = *context.state;
  // The fetches and tails of every queue written before this purge register or start first, so that
  // its stop finds them; the clears and tail stops written after it wait until it has stopped their
  // queue's work and taken what their queue holds; the releases, saves and purges written after it
  // act after its answer.
  co_await wait_for_turn(context);
  // From here until the answer has left, every fetch and tail waits to register: none receives
  // messages that the purge would delete, or leave held once it has forgotten the receipts and the
  // connection.
  const auto purging = keep_until_answered(context, state.work->begin_clearing(std::nullopt));
  // Released silently: the page reloads once the purge answers. The release also waits for the
  // saves written before the purge to answer.
  auto release = stop_work_and_release_all(context, kTailStopPurging, {}, false);
  co_await std::move(release);
  // No save changes the connection while the purge runs: one landing between the store's clear and
  // the forgetting of the connection would write its records into the store being replaced. Taken
  // after the release, which waits for the earlier saves' answers: those saves take it too.
  const auto one_at_a_time = co_await state.connection_change.lock();
  // What could not be released is forgotten all the same.
  state.held->forget_all();
  OMBREL_CO_TRY_VOID(co_await state.database->purge_cache());
  // The local data is deleted: a secret the keyring kept is said so, and whether its deletion is
  // owed to the next starts or it stays. The Secret Service's failure is outside text, shown as such.
  OMBREL_CO_TRY(const auto kept, co_await app_state::forget_connection_and_secrets(state, one_at_a_time));
  if (kept) {
    co_return records::to_json(
        records::SecretLeftInKeyring{support::shown_text(kept->reason, support::kShownMessageBytes), kept->stays});
  }
  co_return ok_null();
}

}  // namespace ombrel::commands
