// Throwing cached data away: one queue's messages, or the whole local cache. Both take the message
// cache's write lock, so a write that was decided before (a payload retrieved by hand, a fetch's
// last group) lands before the rows go, never after them.
#include "database/database.hpp"
#include "database/shared_map.hpp"
#include "support/log.hpp"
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

// One placeholder for each kept setting's key: "?, ?".
std::string kept_keys() {
  std::string list;
  for (std::size_t i = 0; i < kKeptSettings.size(); ++i) list += i == 0 ? "?" : ", ?";
  return list;
}

std::string kept_settings_statement() {
  return "SELECT key, value, updated_at FROM app_settings WHERE key IN (" + kept_keys() + ")";
}

// Deletes the store's files through the store's own file layer, as SQLite deletes its journals:
// the write-ahead log and the rollback journal first, then the file itself, so that a log or
// journal is never left beside a file it was not written for.
DbResult<void> remove_store_files(const std::filesystem::path& file) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(shared_map_vfs_name());
  for (const char* suffix : {"-wal", "-journal", "-shm", ""}) {
    const auto path = file.string() + suffix;
    const int rc = vfs->xDelete(vfs, path.c_str(), 0);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_DELETE_NOENT) {
      return std::unexpected(DbError::sqlite(rc, fmt::format("could not delete {}", path)));
    }
  }
  return {};
}

std::string delete_settings_statement() { return "DELETE FROM app_settings WHERE key NOT IN (" + kept_keys() + ")"; }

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
  auto purged = co_await run_in_transaction(std::move(job));
  if (purged) {
    // VACUUM cannot run inside a transaction; the deletions are committed whatever it answers.
    auto vacuum = [](Connection& c) -> DbResult<void> { return c.execute_batch("VACUUM"); };
    purged = co_await run_on_connection(std::move(vacuum));
  }
  if (purged || !purged.error().is_full_disk()) co_return purged;
  // A full disk: the deletions need room for their journal or log, and the compaction for a copy
  // of the file. Deleting the file frees its room instead.
  support::log::warn(log_target, "Purging on a full disk ({}): the store is made anew", purged.error().display_text());
  co_return co_await replace_with_empty_store();
}

asio::awaitable<DbResult<void>> Database::replace_with_empty_store() {
  // The kept settings are read while the old file is there (a read needs no room).
  auto read_kept = [](Connection& c) -> DbResult<std::vector<Row>> {
    std::vector<Value> kept;
    for (std::string_view key : kKeptSettings) kept.emplace_back(std::string(key));
    return c.fetch_all(kept_settings_statement(), kept);
  };
  OMBREL_CO_TRY(auto kept, co_await run_on_connection(std::move(read_kept)));
  // No connection may hold the old file (nor its log or journal) once it is gone: they are all
  // closed first, and the pool stays closed until the new store is ready.
  OMBREL_CO_TRY_VOID(co_await pool_->close_all());
  const std::filesystem::path file = pool_->path();
  DbResult<void> made = remove_store_files(file);
  if (made) made = create_store_file(file);
  if (made) {
    // Initialised through a store of its own on the new file; its one connection closes with it,
    // before the pool opens again.
    Pool::Options one_connection;
    one_connection.max_connections = 1;
    auto opened = co_await Database::open(file, executor_, one_connection);
    if (!opened) {
      made = std::unexpected(std::move(opened).error());
    } else {
      std::shared_ptr<Database> fresh = std::move(*opened);
      made = co_await fresh->initialize();
      if (made && !kept.empty()) {
        auto restore = [kept = std::move(kept)](Connection& c) -> DbResult<void> {
          for (const Row& row : kept) {
            OMBREL_TRY_VOID(c.execute("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?, ?, ?)",
                                      {row.at(0), row.at(1), row.at(2)}));
          }
          return {};
        };
        made = co_await fresh->run_in_transaction(std::move(restore));
      }
    }
  }
  pool_->reopen();
  co_return made;
}

}  // namespace ombrel::database
