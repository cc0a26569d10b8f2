#include "database/database.hpp"
#include "database/migrations.hpp"
#include "database/rows.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <initializer_list>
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
    "DROP TABLE IF EXISTS message_facet_values;"
    "DROP TABLE IF EXISTS message_facet_sets;"
    "DROP TABLE IF EXISTS facet_value_counts;"
    "DROP TABLE IF EXISTS facet_name_counts;"
    "DROP TABLE IF EXISTS facet_names;"
    "DROP TABLE IF EXISTS staged_action_history;"
    "DROP TABLE IF EXISTS publish_runs;"
    "DROP TABLE IF EXISTS staged_actions;"
    "DROP TABLE IF EXISTS queue_ui_state;"
    "DROP TABLE IF EXISTS messages;"
    "DROP TABLE IF EXISTS queues;";

// The columns of a table; none when the file has no such table. The names are constants of ours.
DbResult<std::vector<std::string>> table_columns(Connection& c, std::string_view table) {
  std::vector<std::string> names;
  for (const auto& row : OMBREL_TRY(c.fetch_all("PRAGMA table_info(" + std::string(table) + ")"))) {
    names.push_back(OMBREL_TRY(row.text("name")));
  }
  return names;
}

DbResult<bool> has_columns(Connection& c, std::string_view table, std::initializer_list<std::string_view> wanted) {
  const auto names = OMBREL_TRY(table_columns(c, table));
  for (auto column : wanted) {
    if (std::find(names.begin(), names.end(), column) == names.end()) return false;
  }
  return true;
}

// Whether the file may be Ombrel's own: a new file has no table at all, and every file Ombrel has
// written holds its settings table or its migrations table (the first migration creates both, and
// the incompatible-schema reset keeps both). Another program's database (placed at the path, or
// the file behind a link that was followed) has neither; its tables could look like an older
// layout of ours to the probe, which would drop them, so such a file is refused as it is.
DbResult<bool> is_ombrel_file(Connection& c) {
  const auto tables = OMBREL_TRY(c.fetch_optional(
      "SELECT COUNT(*) AS tables FROM sqlite_master WHERE type = 'table' AND name NOT GLOB 'sqlite_*'"));
  if (!tables || OMBREL_TRY(tables->integer("tables")) == 0) return true;
  if (OMBREL_TRY(has_columns(c, migrations_table, {"version", "success", "checksum"}))) return true;
  return has_columns(c, "app_settings", {"key", "value", "updated_at"});
}

// True when a table of the current schema is there in an older, incompatible layout.
DbResult<bool> has_incompatible_layout(Connection& c) {
  for (const auto& [table, column] : schema_probe) {
    const auto exists = OMBREL_TRY(
        c.fetch_optional("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?) AS found",
                         {std::string(table)}));
    if (!exists || !OMBREL_TRY(exists->boolean("found"))) continue;
    if (!OMBREL_TRY(has_columns(c, table, {column}))) return true;
  }
  return false;
}

// The page's words for a step of bringing the store up to date.
std::string migration_label(const Migration& migration) {
  return fmt::format("Updating the message cache to version {}", migration.version);
}
constexpr std::string_view compaction_label = "Giving the space the update freed back to the disk";
constexpr std::string_view owed_room_label = "Giving the space a cleared cache freed back to the disk";

// The steps of a start after its migrations: the compaction of an update, and the room of a clear
// that an earlier process left owed; each one's number, none when it is not to run.
struct WorkAfterMigrations {
  std::size_t steps = 0;
  std::optional<std::size_t> compaction;
  std::optional<std::size_t> owed_room;
};

// Tells `report` how far the store's update has come, when there is one to tell.
void tell(const UpgradeReporter& report, std::size_t step, std::size_t steps, std::string label,
          std::optional<double> fraction) {
  if (!report) return;
  records::StartupProgress progress;
  progress.step = static_cast<std::uint32_t>(step);
  progress.steps = static_cast<std::uint32_t>(steps);
  progress.label = std::move(label);
  progress.step_fraction = fraction;
  report(progress);
}

// A new, empty file gives the pages its deletions free back to the file system
// (`auto_vacuum = INCREMENTAL`: clearing a queue cuts them from the file). SQLite takes the mode
// only before the file's first page is written, which the migrations' transaction does as it
// begins; a file that has pages keeps the mode it was made with.
DbResult<void> give_free_pages_back_when_new(Connection& c) {
  const auto pages = OMBREL_TRY(c.fetch_optional("PRAGMA page_count"));
  if (pages && OMBREL_TRY(pages->integer("page_count")) > 0) return {};
  return c.execute_batch("PRAGMA auto_vacuum = INCREMENTAL");
}

}  // namespace

// Gives back the pages that the migrations of an upgrade freed (a migration that moves a table
// leaves the old one's pages free inside the file), and sets the store to give back what later
// deletions free (`auto_vacuum` INCREMENTAL, which only a VACUUM can switch on for a file that has
// tables). VACUUM runs in a transaction of its own: a process killed during it leaves the file as
// it was, and a kill after its commit leaves the new file in the log, which the next open reads.
// The copy it builds goes to a temporary file (every connection keeps temporary data in memory,
// and the copy is as large as the store). In write-ahead logging the VACUUM writes the whole store
// into the log: the caller's checkpoint (`settle_owed_work`) copies it into the file and empties
// the log, so it does not stay as large as the file.
DbResult<void> compact_file(Connection& c) {
  OMBREL_TRY_VOID(c.execute_batch("PRAGMA temp_store = FILE; PRAGMA auto_vacuum = INCREMENTAL"));
  auto vacuumed = c.execute_batch("VACUUM");
  auto memory_again = c.execute_batch("PRAGMA temp_store = MEMORY");
  OMBREL_TRY_VOID(std::move(vacuumed));
  OMBREL_TRY_VOID(std::move(memory_again));
  return {};
}

asio::awaitable<DbResult<std::shared_ptr<Database>>> Database::open(std::filesystem::path file,
                                                                     support::Executor executor,
                                                                     Pool::Options options) {
  auto pool = Pool::create(std::move(file), options);
  OMBREL_CO_TRY_VOID(co_await pool->acquire());
  co_return std::make_shared<Database>(std::move(pool), std::move(executor));
}

asio::awaitable<DbResult<void>> Database::initialize(UpgradeReporter report) {
  // The layout probe, the reset and the migrations form one write transaction. An instance that
  // starts at the same time waits for it, then finds the migrations recorded and runs none; and
  // an interruption anywhere rolls the reset back with the rest, so the cache tables are never
  // left dropped (a later start would find them missing, not incompatible, and go on without them).
  // Each migration to run is a step for `report`, and so is the compaction after an upgrade; the
  // answer is the compaction's step, none when the file is not to be compacted, and the step of the
  // room an earlier clear left owed (a VACUUM of a large store takes seconds: it is shown as the
  // compaction is). The compaction is recorded as owed in the migrations' transaction: a start that
  // ends before it is done leaves it to the next, which runs it as its one step.
  auto bring_to_current_schema = [&report](Connection& c) -> DbResult<WorkAfterMigrations> {
    if (!OMBREL_TRY(is_ombrel_file(c))) {
      return std::unexpected(DbError::invalid_data(
          "the database file belongs to another program (it holds neither Ombrel's settings nor its "
          "migrations); it is left as it is"));
    }
    const bool incompatible = OMBREL_TRY(has_incompatible_layout(c));
    if (incompatible) OMBREL_TRY_VOID(c.execute_batch(reset_batch));
    // After a reset, the recorded migrations run again so that the dropped tables exist again.
    const MigrationPlan plan = OMBREL_TRY(plan_migrations(c, incompatible));
    // A new store has nothing to give back; a store in use has what its migrations freed.
    const bool updated = plan.had_records && !plan.entries.empty();
    const bool compact = updated || (plan.entries.empty() && OMBREL_TRY(owed_work(c, kOwedCompactionSetting)));
    const bool owed_room = OMBREL_TRY(owed_work(c, kOwedRoomSetting)).has_value();
    WorkAfterMigrations after;
    after.steps = plan.entries.size();
    if (compact) after.compaction = ++after.steps;
    if (owed_room) after.owed_room = ++after.steps;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      const std::string label = migration_label(*plan.entries[i].migration);
      tell(report, i + 1, after.steps, label, 0.0);
      OMBREL_TRY_VOID(apply_migration(c, plan.entries[i], [&](std::size_t done, std::size_t total) {
        tell(report, i + 1, after.steps, label, static_cast<double>(done) / static_cast<double>(total));
      }));
    }
    if (updated) OMBREL_TRY_VOID(owe_work(c, kOwedCompactionSetting, "1"));
    return after;
  };
  auto migrate = [bring = std::move(bring_to_current_schema)](Connection& c) mutable {
    using Answer = std::invoke_result_t<decltype(bring)&, Connection&>;
    if (auto made = give_free_pages_back_when_new(c); !made) return Answer(std::unexpected(std::move(made).error()));
    return run_in_transaction_on(c, bring);
  };
  OMBREL_CO_TRY(const auto after, co_await run_on_connection(std::move(migrate)));
  if (after.compaction) {
    tell(report, *after.compaction, after.steps, std::string(compaction_label), std::nullopt);
    co_await compact_after_upgrade();
  }
  // The room of a clear that a process ending midway left owed: its freed pages may still hold the
  // cleared messages. A failure is logged (the room stays owed) and the start goes on.
  if (after.owed_room) tell(report, *after.owed_room, after.steps, std::string(owed_room_label), std::nullopt);
  if (auto given_back = co_await run_on_connection(&give_owed_room_back); !given_back) {
    support::log::warn(log_target, "The room of an earlier clear could not be given back: {}",
                       given_back.error().display_text());
  }

  // Write-ahead logging: a write never waits for the reads running, nor the reads for a write (with
  // the rollback journal a commit waits for every read, and the reads behind it are turned away
  // and retried). Commits stay durable (`synchronous` FULL); a checkpoint runs in the writer after
  // its commit, beside the reads. The mode is stored in the file; a file system without the shared
  // memory it needs keeps the rollback journal, and so does a file held busy meanwhile (the next
  // start tries again): neither stops the start. The switch itself only marks the file; whether
  // the log can run shows at the next read, which maps the shared memory of the log's index. Where
  // it cannot, the file goes back to the rollback journal at once, never left in a mode that no
  // connection could read.
  auto write_ahead = [](Connection& c) -> DbResult<void> {
    auto switched = c.fetch_optional("PRAGMA journal_mode = WAL");
    std::string mode;
    if (switched && *switched) mode = (*switched)->text("journal_mode").value_or("");
    if (mode != "wal") {
      support::log::warn(log_target,
                         "Write-ahead logging could not be turned on ({}); the store keeps the rollback journal",
                         switched ? "journal mode " + mode : switched.error().display_text());
      return {};
    }
    auto read = c.fetch_optional("SELECT count(*) FROM sqlite_schema");
    if (read) return {};
    if (!Connection::lacks_shared_memory(read.error())) return std::unexpected(read.error());
    support::log::warn(log_target,
                       "Write-ahead logging cannot run on this file system, which cannot share memory for the log's "
                       "index ({}); the store keeps the rollback journal",
                       read.error().display_text());
    return c.leave_write_ahead_logging();
  };
  OMBREL_CO_TRY_VOID(co_await run_on_connection(std::move(write_ahead)));

  // Then recover publishing that an earlier run left in flight, in one transaction.
  co_return co_await run_in_transaction(
      [](Connection& c) { return end_publish_runs(c, std::nullopt, "interrupted"); });
}

asio::awaitable<void> Database::compact_after_upgrade() {
  // The migrations are committed: a compaction that fails (a full disk has no room for the copy)
  // leaves the store as the migrations made it, larger than it need be, and the start goes on; the
  // compaction stays owed to the next start.
  auto compact = [](Connection& c) -> DbResult<void> {
    OMBREL_TRY_VOID(compact_file(c));
    return settle_owed_work(c, kOwedCompactionSetting);
  };
  auto compacted = co_await run_on_connection(std::move(compact));
  if (!compacted) {
    support::log::warn(log_target, "The store could not be compacted after its update: {}",
                       compacted.error().display_text());
  }
}

}  // namespace ombrel::database
