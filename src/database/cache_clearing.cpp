// Throwing cached data away: one queue's messages, or the whole local cache. Both take the message
// cache's write lock, so a write that was decided before (a payload retrieved by hand, a fetch's
// last group) lands before the rows go, never after them. The room they took is given back: the
// write-ahead log emptied into the file and truncated, the free pages cut from the file.
#include "database/database.hpp"
#include "database/rows.hpp"
#include "database/shared_map.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

#include <array>

#include <fmt/format.h>

namespace ombrel::database {

namespace {

// The settings a purge keeps: the acceptance of the policy documents, and the records of connection
// secrets stored in the Secret Service and of those whose deletion is still owed (they are not in
// the store, so a new store keeps them too).
constexpr std::array<std::string_view, 3> kKeptSettings{"policy_acceptance", kOwedSecretDeletionSetting,
                                                        kStoredSecretsSetting};
// The purge spares the records of owed work too (its VACUUM keeps the file's auto_vacuum mode, so
// an update's compaction is still owed after it); a store made anew owes nothing and gets none.
constexpr std::array<std::string_view, 2> kOwedSettings{kOwedRoomSetting, kOwedCompactionSetting};

// message_search keeps its own copy of the indexed text (external content): a row's entry is
// removed with an FTS5 'delete' command that carries the text it was built from, read before the
// row goes.
constexpr std::string_view kDeleteQueueSearchEntries =
    "INSERT INTO message_search(message_search, rowid, searchable_text)\n"
    "SELECT 'delete', rowid, searchable_text FROM messages WHERE queue_id = ?";

// When the queue holds at least half of the store's messages, the clear keeps the rest rather than
// deleting the queue's rows one by one: each deleted facet row is also taken out of the lookup
// index at its own place, and each 'delete' command writes its text's terms into the search index
// as deletions that later merges carry through every segment. A queue of 100,000 messages in a
// store of 110,000 spent 34 s of its clear on the facet rows and 64 s on the 'delete' commands.
// Instead the other messages' facet rows are set aside, the table emptied at once (SQLite frees
// its pages without visiting its rows) and the rows put back; the search index is rebuilt from
// the messages left once the queue's rows are gone.
constexpr std::string_view kSetAsideOtherFacetValues =
    "CREATE TEMP TABLE kept_facet_values AS SELECT message_rowid, name_id, facet_value FROM message_facet_values\n"
    "WHERE message_rowid IN (SELECT rowid FROM messages WHERE queue_id <> ?)";
constexpr std::string_view kPutBackOtherFacetValues =
    "INSERT INTO message_facet_values (message_rowid, name_id, facet_value)\n"
    "SELECT message_rowid, name_id, facet_value FROM temp.kept_facet_values";

// The free pages of the file below which the clear gives them back page by page
// (`incremental_vacuum`) rather than writing the file anew (`VACUUM`): the first searches the
// free list for each page it moves, so its time grows with the square of the pages freed (213,000
// free pages of 237,000 took 46 s, against 2 s for VACUUM), while VACUUM's grows with the pages
// kept. From a third of the file free on, the file is written anew.
constexpr std::int64_t kRewriteFromFreeShare = 3;

DbResult<std::int64_t> count_of(Connection& c, std::string_view sql, std::initializer_list<Value> params = {}) {
  const auto row = OMBREL_TRY(c.fetch_optional(sql, params));
  return row ? OMBREL_TRY(row->integer("n")) : 0;
}

DbResult<std::int64_t> pragma_number(Connection& c, std::string_view name) {
  const auto row = OMBREL_TRY(c.fetch_optional(fmt::format("PRAGMA {}", name)));
  return row ? OMBREL_TRY(row->integer(name)) : 0;
}

// How a queue's clear goes.
struct ClearPlan {
  bool keeps_the_rest = false;  // the queue holds at least half of the store's messages
  // The pages the clear frees are all cut from the file afterwards (the file gives its free
  // pages back, or so many are freed that it is written anew), so they need not be zeroed first.
  bool cuts_freed_pages = false;
};

// Chosen before the transaction: either form leaves the same store, so a count that changes
// meanwhile only makes the clear slower.
DbResult<ClearPlan> plan_clear(Connection& c, const std::string& queue_id) {
  const auto cleared = OMBREL_TRY(count_of(c, "SELECT COUNT(*) AS n FROM messages WHERE queue_id = ?", {queue_id}));
  const auto stored = OMBREL_TRY(count_of(c, "SELECT COUNT(*) AS n FROM messages"));
  ClearPlan plan;
  plan.keeps_the_rest = cleared > 0 && cleared * 2 >= stored;
  plan.cuts_freed_pages = plan.keeps_the_rest || OMBREL_TRY(pragma_number(c, "auto_vacuum")) != 0;
  return plan;
}

// Deletes the queue's messages with their facets, counts and search entries (in a transaction the
// caller holds). A message's facets and counts also go with it by the trigger
// `messages_forget_facets`; taken away here as a whole first, they leave the trigger nothing to do.
DbResult<void> delete_queue_rows(Connection& c, const std::string& queue_id, bool keeps_the_rest) {
  if (keeps_the_rest) {
    OMBREL_TRY_VOID(c.execute(kSetAsideOtherFacetValues, {queue_id}));
    OMBREL_TRY_VOID(c.execute("DELETE FROM message_facet_values"));
    OMBREL_TRY_VOID(c.execute(kPutBackOtherFacetValues));
    OMBREL_TRY_VOID(c.execute("DROP TABLE temp.kept_facet_values"));
  } else {
    // The facet rows first: the search index's deletion entries then take the pages they freed
    // rather than new ones at the end of the file.
    OMBREL_TRY_VOID(c.execute(
        "DELETE FROM message_facet_values WHERE message_rowid IN (SELECT rowid FROM messages WHERE queue_id = ?)",
        {queue_id}));
    OMBREL_TRY_VOID(c.execute(kDeleteQueueSearchEntries, {queue_id}));
  }
  OMBREL_TRY_VOID(c.execute("DELETE FROM message_facet_sets WHERE queue_id = ?", {queue_id}));
  OMBREL_TRY_VOID(c.execute("DELETE FROM facet_value_counts WHERE queue_id = ?", {queue_id}));
  OMBREL_TRY_VOID(c.execute("DELETE FROM facet_name_counts WHERE queue_id = ?", {queue_id}));
  OMBREL_TRY_VOID(c.execute("DELETE FROM messages WHERE queue_id = ?", {queue_id}));
  if (keeps_the_rest) OMBREL_TRY_VOID(c.execute("INSERT INTO message_search(message_search) VALUES('rebuild')"));
  return {};
}

// The clear's transaction. SQLite as Debian builds it overwrites every page a deletion frees with
// zeros (secure delete), which wrote 950 MB of zeros into the log for a queue of 100,000 messages.
// Where every page the clear frees is cut from the file right after, the clear zeros only the
// deleted content of pages that stay (secure delete FAST); the connection's own setting comes back
// afterwards. The room to give back is recorded as owed in the same transaction: a process that
// ends before it is given back leaves it to the next start, never the freed pages as they are.
DbResult<ClearPlan> clear_queue_rows(Connection& c, const std::string& queue_id) {
  const auto plan = OMBREL_TRY(plan_clear(c, queue_id));
  const auto secure_delete = OMBREL_TRY(pragma_number(c, "secure_delete"));
  if (plan.cuts_freed_pages) OMBREL_TRY_VOID(c.execute_batch("PRAGMA secure_delete = FAST"));
  auto clear = [&](Connection& transaction) -> DbResult<void> {
    OMBREL_TRY_VOID(delete_queue_rows(transaction, queue_id, plan.keeps_the_rest));
    return owe_work(transaction, kOwedRoomSetting, plan.cuts_freed_pages ? "1" : "0");
  };
  auto cleared = Database::run_in_transaction_on(c, clear);
  if (plan.cuts_freed_pages) {
    auto restored = c.execute_batch(fmt::format("PRAGMA secure_delete = {}", secure_delete));
    if (cleared && !restored) return std::unexpected(std::move(restored).error());
  }
  if (!cleared) return std::unexpected(std::move(cleared).error());
  return plan;
}

// Gives the room of a large deletion back: the log emptied into the file and truncated, then the
// free pages cut from the file (page by page, or by writing the file anew where much of it is
// free or where a file made without auto_vacuum holds pages that were not zeroed; otherwise such a
// file keeps its few free pages for later writes), then the record of the owed room deleted and
// the log emptied again.
DbResult<void> give_room_back(Connection& c, const ClearPlan& plan) {
  OMBREL_TRY(c.truncate_log());
  const auto pages = OMBREL_TRY(pragma_number(c, "page_count"));
  const auto free_pages = OMBREL_TRY(pragma_number(c, "freelist_count"));
  const auto auto_vacuum = OMBREL_TRY(pragma_number(c, "auto_vacuum"));
  const bool much_free = free_pages * kRewriteFromFreeShare >= pages;
  if (free_pages > 0 && (much_free || (auto_vacuum == 0 && plan.cuts_freed_pages))) {
    OMBREL_TRY_VOID(compact_file(c));
  } else if (free_pages > 0 && auto_vacuum != 0) {
    OMBREL_TRY_VOID(c.execute_batch("PRAGMA incremental_vacuum"));
  }
  return settle_owed_work(c, kOwedRoomSetting);
}

// One placeholder for each of `count` keys: "?, ?".
std::string key_placeholders(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "?" : ", ?";
  return list;
}

std::string kept_settings_statement() {
  return "SELECT key, value, updated_at FROM app_settings WHERE key IN (" + key_placeholders(kKeptSettings.size()) +
         ")";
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

std::string delete_settings_statement() {
  return "DELETE FROM app_settings WHERE key NOT IN (" +
         key_placeholders(kKeptSettings.size() + kOwedSettings.size()) + ")";
}

}  // namespace

DbResult<void> owe_work(Connection& transaction, std::string_view setting, std::string_view value) {
  OMBREL_TRY_VOID(transaction.execute(
      "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)\n"
      "ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value), updated_at = CURRENT_TIMESTAMP",
      {std::string(setting), std::string(value)}));
  return {};
}

DbResult<std::optional<std::string>> owed_work(Connection& c, std::string_view setting) {
  // A file that lacks the settings table (no store of ours, or not yet migrated) owes nothing.
  const auto table = OMBREL_TRY(c.fetch_optional(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'app_settings') AS found"));
  if (!table || !OMBREL_TRY(table->boolean("found"))) return std::nullopt;
  const auto row = OMBREL_TRY(c.fetch_optional("SELECT value FROM app_settings WHERE key = ?", {std::string(setting)}));
  if (!row) return std::nullopt;
  return std::optional(row->text("value").value_or(""));
}

DbResult<void> settle_owed_work(Connection& c, std::string_view setting) {
  // Until the log is emptied into the file, the file's own pages are as they were: the work stays
  // owed while a reader keeps the log.
  if (!OMBREL_TRY(c.truncate_log())) {
    support::log::warn(log_target,
                       "The write-ahead log is kept for a reader; it is cut back when it starts anew, and the next "
                       "start finishes the store's work");
    return {};
  }
  auto forget = [key = std::string(setting)](Connection& transaction) -> DbResult<void> {
    OMBREL_TRY_VOID(transaction.execute("DELETE FROM app_settings WHERE key = ?", {key}));
    return {};
  };
  OMBREL_TRY_VOID(Database::run_in_transaction_on(c, forget));
  OMBREL_TRY(c.truncate_log());
  return {};
}

DbResult<void> give_owed_room_back(Connection& c) {
  const auto owed = OMBREL_TRY(owed_work(c, kOwedRoomSetting));
  if (!owed) return {};
  ClearPlan plan;
  plan.cuts_freed_pages = *owed != "0";
  return give_room_back(c, plan);
}

asio::awaitable<DbResult<void>> Database::delete_queue_messages(const std::string& queue_id) {
  auto guard = co_await write_lock().lock();
  auto clear = [queue_id](Connection& c) { return clear_queue_rows(c, queue_id); };
  OMBREL_CO_TRY(const auto plan, co_await run_on_connection(std::move(clear)));
  // The messages are gone whatever follows: a file that cannot be compacted now (another
  // connection still reading the log, a full disk) keeps its free pages, and the room stays owed
  // to the next start; its log is cut to the connections' size limit once it starts anew.
  auto given_back = co_await run_on_connection([plan](Connection& c) { return give_room_back(c, plan); });
  if (!given_back) {
    support::log::warn(log_target, "The room of the cleared cache could not be given back: {}",
                       given_back.error().display_text());
  }
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<void>> Database::truncate_log() {
  auto truncate = [](Connection& c) -> DbResult<void> {
    if (!OMBREL_TRY(c.truncate_log())) {
      support::log::warn(log_target, "The write-ahead log could not be emptied: a reader still uses it");
    }
    return {};
  };
  co_return co_await run_on_connection(std::move(truncate));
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
    std::vector<Value> spared;
    for (std::string_view key : kKeptSettings) spared.emplace_back(std::string(key));
    for (std::string_view key : kOwedSettings) spared.emplace_back(std::string(key));
    OMBREL_TRY_VOID(c.execute(delete_settings_statement(), spared));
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
  // The files are deleted and made in the held folder (by its descriptor, wherever it is now).
  DbResult<void> made = folder_present(pool_->options().folder);
  if (made) made = remove_store_files(file);
  if (made) made = create_store_file(file);
  if (made) {
    // Initialised through a store of its own on the new file; its one connection closes with it,
    // before the pool opens again.
    Pool::Options one_connection;
    one_connection.max_connections = 1;
    one_connection.folder = pool_->options().folder;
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
