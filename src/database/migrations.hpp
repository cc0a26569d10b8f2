#pragma once
// The schema migrations embedded in the program, and the migrator that applies and records them.
#include "database/sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::database {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// The table in which the migrator records each applied migration.
inline constexpr std::string_view migrations_table = "schema_migrations";

// The embedded migrations, in ascending version order.
std::span<const Migration> embedded_migrations();

// The SHA-384 digest (48 raw bytes) of a migration's exact SQL text.
std::string migration_checksum(std::string_view sql);

// The migrations a file needs, read on the caller's open write transaction (BEGIN IMMEDIATE), which
// creates the migrations table when the file has none: the records are read inside it, so a migration that another
// connection has applied meanwhile is seen as applied. Recorded migrations must still be embedded and unchanged; the
// plan is refused when one is not, before anything runs, so a refused file stays as it is. The plan holds each embedded
// migration the file has not recorded, in version order; with `rerun_recorded` (after the
// incompatible-schema reset has dropped the cache tables) the recorded ones too, run again without
// a new record, so the tables exist again. Failures are the layer's invalid-data error carrying the
// migrator's text.
struct MigrationPlan {
  struct Entry {
    const Migration* migration = nullptr;
    bool record = true;  // false for a recorded migration run again after the reset
  };
  std::vector<Entry> entries;
  // The file had migrations recorded before this start: what runs now changes a store in use.
  bool had_records = false;
};
DbResult<MigrationPlan> plan_migrations(Connection& transaction, bool rerun_recorded);

// Runs one planned migration on the caller's open write transaction, statement by statement, and
// its record with it; `after_statement(done, total)` is told after each statement (may be empty).
// A failure leaves the whole run to the caller's rollback.
DbResult<void> apply_migration(Connection& transaction, const MigrationPlan::Entry& entry,
                               const std::function<void(std::size_t done, std::size_t total)>& after_statement = {});

}  // namespace ombrel::database
