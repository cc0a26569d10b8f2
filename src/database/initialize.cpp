#include "database/database.hpp"
#include "database/migrations.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace ombrel::database {

namespace {

// Each pair names a column that the current schema has and an older, incompatible layout of the
// same table lacks. The table names are constants: they are the only text written into SQL here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> schema_probe{{
    {"queues", "id"},
    {"messages", "message_attributes"},
    {"message_facets", "message_cache_id"},
    {"queue_ui_state", "queue_id"},
    {"staged_actions", "queue_id"},
    {"staged_actions", "execution_state"},
}};

// Drops the cache tables; app_settings and the migrations table stay.
constexpr std::string_view reset_batch =
    "DROP TABLE IF EXISTS message_search;"
    "DROP TABLE IF EXISTS message_facets;"
    "DROP TABLE IF EXISTS staged_action_history;"
    "DROP TABLE IF EXISTS publish_runs;"
    "DROP TABLE IF EXISTS staged_actions;"
    "DROP TABLE IF EXISTS queue_ui_state;"
    "DROP TABLE IF EXISTS messages;"
    "DROP TABLE IF EXISTS queues;";

constexpr std::array<std::string_view, 4> recovery_statements{
    "UPDATE staged_actions SET execution_state = 'outcome_unknown', publisher_run_id = NULL "
    "WHERE execution_state = 'sending'",
    "UPDATE staged_actions SET execution_state = 'delete_pending', publisher_run_id = NULL "
    "WHERE execution_state = 'send_confirmed' AND delete_original = 1",
    "UPDATE staged_actions SET publisher_run_id = NULL "
    "WHERE execution_state IN ('pending', 'failed', 'delete_pending', 'send_confirmed')",
    "UPDATE publish_runs SET status = 'interrupted', completed_at = CURRENT_TIMESTAMP WHERE status = 'running'",
};

}  // namespace

asio::awaitable<DbResult<std::shared_ptr<Database>>> Database::open(std::filesystem::path file,
                                                                     support::Executor executor,
                                                                     Pool::Options options) {
  auto pool = Pool::create(std::move(file), options);
  {
    auto first = co_await pool->acquire();
    if (!first) co_return std::unexpected(std::move(first).error());
  }
  co_return std::make_shared<Database>(std::move(pool), std::move(executor));
}

asio::awaitable<DbResult<void>> Database::initialize() {
  // Phase 1: probe the layout, one statement at a time; reset the cache when it is incompatible.
  bool incompatible = false;
  for (const auto& [table, column] : schema_probe) {
    // Jobs are named before they are awaited: g++ 12 relocates a class-type temporary that lives
    // across a co_await bytewise, which breaks the strings such a lambda captures.
    auto probe_table = [table = std::string(table)](Connection& c) -> DbResult<bool> {
      auto row = c.fetch_optional("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?) AS found",
                                  {table});
      if (!row) return std::unexpected(std::move(row).error());
      auto found = (*row)->boolean("found");
      if (!found) return std::unexpected(std::move(found).error());
      return *found;
    };
    auto exists = co_await run_on_connection(std::move(probe_table));
    if (!exists) co_return std::unexpected(std::move(exists).error());
    if (!*exists) continue;

    auto probe_column = [table = std::string(table), column = std::string(column)](Connection& c) -> DbResult<bool> {
          auto rows = c.fetch_all("PRAGMA table_info(" + table + ")");
          if (!rows) return std::unexpected(std::move(rows).error());
          for (const auto& row : *rows) {
            auto name = row.text("name");
            if (!name) return std::unexpected(std::move(name).error());
            if (*name == column) return true;
          }
          return false;
    };
    auto has_column = co_await run_on_connection(std::move(probe_column));
    if (!has_column) co_return std::unexpected(std::move(has_column).error());
    if (!*has_column) {
      incompatible = true;
      break;
    }
  }
  if (incompatible) {
    auto reset = co_await run_on_connection([](Connection& c) { return c.execute_batch(reset_batch); });
    if (!reset) co_return std::unexpected(std::move(reset).error());
  }

  // Phase 2: the migrations, on one connection for the whole run. After a reset, the recorded
  // migrations run again so that the dropped tables exist again.
  auto migrated = co_await run_on_connection([incompatible](Connection& c) { return run_migrations(c, incompatible); });
  if (!migrated) co_return std::unexpected(std::move(migrated).error());

  // Phase 3: recover publishing that an earlier run left in flight, in one transaction.
  co_return co_await run_in_transaction([](Connection& c) -> DbResult<void> {
    for (auto statement : recovery_statements) {
      if (auto changed = c.execute(statement); !changed) return std::unexpected(std::move(changed).error());
    }
    return {};
  });
}

}  // namespace ombrel::database
