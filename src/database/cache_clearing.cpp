// Throwing cached data away: one queue's messages, or the whole local cache. Both take the message
// cache's write lock, so a write that was decided before (a payload retrieved by hand, a fetch's
// last group) lands before the rows go, never after them.
#include "database/database.hpp"
#include "support/result.hpp"

#include <array>

#include <fmt/format.h>

namespace ombrel::database {

namespace {

// The settings a purge keeps: the acceptance of the policy documents.
constexpr std::array<std::string_view, 1> kKeptSettings{"policy_acceptance"};

// message_search keeps its own copy of the indexed text (external content): a row's entry is
// removed with an FTS5 'delete' command that carries the text it was built from, read before the
// row goes.
constexpr std::string_view kDeleteQueueSearchEntries =
    "INSERT INTO message_search(message_search, rowid, searchable_text)\n"
    "SELECT 'delete', rowid, searchable_text FROM messages WHERE queue_id = ?";

std::string delete_settings_statement() {
  std::string sql = "DELETE FROM app_settings WHERE key NOT IN (";
  for (std::size_t i = 0; i < kKeptSettings.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return sql;
}

}  // namespace

asio::awaitable<DbResult<void>> Database::delete_queue_messages(const std::string& queue_id) {
  auto guard = co_await write_lock().lock();
  // A message's facets and counts go with it (a trigger); taken away here as a whole first, they
  // leave the trigger nothing to do for each message.
  auto job = [queue_id](Connection& c) -> DbResult<void> {
    OMBREL_TRY_VOID(c.execute(kDeleteQueueSearchEntries, {queue_id}));
    OMBREL_TRY_VOID(c.execute(
        "DELETE FROM message_facet_values WHERE message_rowid IN (SELECT rowid FROM messages WHERE queue_id = ?)",
        {queue_id}));
    OMBREL_TRY_VOID(c.execute("DELETE FROM facet_value_counts WHERE queue_id = ?", {queue_id}));
    OMBREL_TRY_VOID(c.execute("DELETE FROM facet_name_counts WHERE queue_id = ?", {queue_id}));
    OMBREL_TRY_VOID(c.execute("DELETE FROM messages WHERE queue_id = ?", {queue_id}));
    return {};
  };
  co_return co_await run_in_transaction(std::move(job));
}

asio::awaitable<DbResult<void>> Database::purge_cache() {
  auto guard = co_await write_lock().lock();
  // Publish runs and the staged-action history go with their queues (ON DELETE CASCADE).
  auto job = [](Connection& c) -> DbResult<void> {
    for (const char* table : {"message_facet_values", "facet_value_counts", "facet_name_counts", "facet_names"}) {
      OMBREL_TRY_VOID(c.execute(fmt::format("DELETE FROM {}", table)));
    }
    OMBREL_TRY_VOID(c.execute("DELETE FROM messages"));
    OMBREL_TRY_VOID(c.execute("INSERT INTO message_search(message_search) VALUES('rebuild')"));
    OMBREL_TRY_VOID(c.execute("DELETE FROM queues"));
    OMBREL_TRY_VOID(c.execute("DELETE FROM queue_ui_state"));
    OMBREL_TRY_VOID(c.execute("DELETE FROM staged_actions"));
    std::vector<Value> kept;
    for (std::string_view key : kKeptSettings) kept.emplace_back(std::string(key));
    OMBREL_TRY_VOID(c.execute(delete_settings_statement(), kept));
    return {};
  };
  OMBREL_CO_TRY_VOID(co_await run_in_transaction(std::move(job)));
  // VACUUM cannot run inside a transaction; the deletions are committed whatever it answers.
  auto vacuum = [](Connection& c) -> DbResult<void> { return c.execute_batch("VACUUM"); };
  co_return co_await run_on_connection(std::move(vacuum));
}

}  // namespace ombrel::database
