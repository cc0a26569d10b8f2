#pragma once
// The schema migrations embedded in the program, and the migrator that applies and records them.
#include "database/sqlite.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Applies the embedded migrations that the file has not recorded yet, each together with its
// record, on the caller's open write transaction (BEGIN IMMEDIATE): the records are read inside
// it, so a migration that another connection has applied meanwhile is seen as applied, and a
// failure leaves the whole run to the caller's rollback. Recorded migrations must still be
// embedded and unchanged; nothing runs when one is not. With `rerun_recorded` (after the
// incompatible-schema reset has dropped the cache tables), the recorded migrations run again
// first so the tables exist again. Failures are the layer's invalid-data error carrying the
// migrator's text.
DbResult<void> run_migrations(Connection& transaction, bool rerun_recorded);

}  // namespace ombrel::database
