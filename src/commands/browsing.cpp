// Browsing the local cache without AWS: a page of a queue's cached messages ("query_cached_messages")
// and its facet counts ("get_message_facets") under the same request, one message's full record
// ("get_message_detail"), the queue's cache figures ("get_cache_stats"), and the queue's saved view
// ("get_queue_ui_state", "save_queue_ui_state"). Each statement runs on its own on the pool: no
// transaction, no lock of the state, not the message-cache write lock. Nothing here logs.
//
// The window shows one list and one facet panel, and asks them again at each key the user types:
// a newer "query_cached_messages" stops the older ones still running, and a newer
// "get_message_facets" the older facet reads (`LatestReads`), older by the order the requests
// arrived in. A stopped request answers the store's "interrupted" error, which the page, holding a
// newer request, drops.
#include "records/browsing.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "records/messages.hpp"
#include "records/view_state.hpp"
#include "support/result.hpp"

#include <optional>
#include <string>
#include <tuple>

namespace ombrel::commands {
namespace {

// "null" for a record that is not stored.
template <class T>
std::string json_or_null(const std::optional<T>& record) {
  return record ? records::to_json(*record) : std::string("null");
}

}  // namespace

support::awaitable<Outcome> query_cached_messages(Context context, records::QueryCachedMessagesRequest request) {
  OMBREL_CO_TRY(const auto plan, database::plan_message_query(request));
  auto& database = *context.state->database;
  auto read = database.query_cached_messages(plan);
  OMBREL_CO_TRY(const auto page,
                co_await database.latest_reads().run("query_cached_messages", std::move(read), context.arrival));
  co_return records::to_json(page);
}

support::awaitable<Outcome> get_message_facets(Context context, records::QueryCachedMessagesRequest request) {
  // The same plan as the page's; its cursor and page size play no part here.
  OMBREL_CO_TRY(const auto plan, database::plan_message_query(request));
  auto& database = *context.state->database;
  auto read = database.message_facets(plan);
  OMBREL_CO_TRY(const auto facets,
                co_await database.latest_reads().run("get_message_facets", std::move(read), context.arrival));
  co_return records::to_json(facets);
}

support::awaitable<Outcome> get_message_detail(Context context, std::string queue_id, std::string message_id) {
  OMBREL_CO_TRY(const auto message, co_await context.state->database->get_cached_message(queue_id, message_id));
  co_return json_or_null(message);
}

support::awaitable<Outcome> get_cache_stats(Context context, std::string queue_id) {
  OMBREL_CO_TRY(const auto stats, co_await context.state->database->get_cache_stats(queue_id));
  co_return records::to_json(stats);
}

support::awaitable<Outcome> get_queue_ui_state(Context context, records::GetQueueUiStateRequest request) {
  OMBREL_CO_TRY(const auto state, co_await context.state->database->get_queue_ui_state(request.queue_id));
  co_return json_or_null(state);
}

support::awaitable<Outcome> save_queue_ui_state(Context context, records::SaveQueueUiStateRequest request) {
  OMBREL_CO_TRY_VOID(co_await context.state->database->save_queue_ui_state(request));
  co_return ok_null();
}

}  // namespace ombrel::commands
