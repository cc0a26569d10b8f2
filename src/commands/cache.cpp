// Throwing cached data away: one queue's messages ("clear_queue_cache") or all local data
// ("purge_local_data"). Both first settle what could still write into the cache or hold messages
// of the queues concerned (publish runs, live tails, fetches, held messages), then delete.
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
  OMBREL_CO_TRY(const auto row, co_await state.database->get_queue(queue_id));

  // Only this queue's work is stopped; other queues go on.
  if (row) {
    co_await state.work->wait_for_publishes(queue_id);
    co_await state.work->stop_live_tail(context.events, queue_id);
    state.work->cancel_fetch(row->url);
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
  const std::optional<std::string> every_run;
  co_await state.work->wait_for_publishes(every_run);
  co_await state.work->stop_in_flight_work(context.events);
  // Released silently: the page reloads once the purge answers.
  const std::optional<std::string> every_queue;
  const std::optional<held_messages::ReleaseProgressEmitter> silently;
  auto release = state.held->release(state.service_lookup(), every_queue, silently);
  co_await std::move(release);
  // What could not be released is forgotten all the same.
  state.held->forget_all();
  OMBREL_CO_TRY_VOID(co_await state.database->purge_cache());
  // A saved SQS-compatible choice keeps its secret in the Secret Service. Its deletion is owed from
  // before it is asked for until it is made, so that neither a refusal nor a process ending midway
  // leaves the secret behind for good: the next start deletes it then.
  const auto previous = state.connection->credential_preferences();
  const bool saved_secret = previous.saved_config && previous.saved_config->aws_compatible() != nullptr;
  bool owed = co_await app_state::secret_deletion_owed(*state.database);
  const bool secret_at_stake = saved_secret || owed;
  if (saved_secret && !owed) owed = co_await app_state::owe_secret_deletion(*state.database);
  // The cache is gone whatever follows. The empty preferences may not be written (on a full disk
  // either): the saved connection then stays, file and choice alike, and the answer says so.
  auto forgotten = state.connection->forget_connection();
  if (!forgotten) {
    co_return failed(records::AppError::internal(
        "The local cache was purged, but the saved connection could not be removed (" + forgotten.error().display_text() +
        "): free some space and purge again"));
  }
  if (secret_at_stake) {
    // The Secret Service's failure is outside text, shown as such.
    if (forgotten->secrets_not_deleted) {
      co_return failed(records::AppError::internal(
          "The local data was deleted, but the connection's secret could not be removed from the system keyring (" +
          support::shown_text(*forgotten->secrets_not_deleted, support::kShownMessageBytes) +
          (owed ? "): Ombrel removes it at its next start" : "): purge again to remove it")));
    }
    co_await app_state::settle_secret_deletion(*state.database);
  }
  co_return ok_null();
}

}  // namespace ombrel::commands
