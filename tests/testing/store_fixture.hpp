#pragma once
// Helpers for the store's tests: a real database file in a scratch folder, opened on a runtime,
// and plain SQL access for building fixtures and checking what a file holds.
#include "database/database.hpp"
#include "support/async.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::database::testing {

// Runs SQL on the file through a connection of its own (fixture building and inspection).
inline void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The rows of a query, each row's columns as text ("NULL" for NULL). `read_only` opens the file
// without write access (a file that a running program still uses), waiting out its writers.
inline std::vector<std::vector<std::string>> query_sql(const std::filesystem::path& file, const std::string& sql,
                                                       bool read_only = false) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// What scalar_sql answers for a query that gives no row.
inline constexpr const char* kNoRow = "<none>";

inline std::string scalar_sql(const std::filesystem::path& file, const std::string& sql, bool read_only = false) {
  auto rows = query_sql(file, sql, read_only);
  return rows.empty() || rows[0].empty() ? std::string(kNoRow) : rows[0][0];
}

// A scratch folder with cache.db, a runtime and (once opened) the store.
struct StoreFixture {
  ombrel::testing::TempDir dir;
  std::filesystem::path file = dir / "cache.db";
  support::Runtime runtime{2};
  std::shared_ptr<Database> db;
  Pool::Options options{};  // max_connections 1 keeps every operation on one connection

  StoreFixture() { std::ofstream(file).close(); }

  DbResult<void> open_and_initialize() {
    auto opened = await(Database::open(file, runtime.executor(), options));
    if (!opened) return std::unexpected(opened.error());
    db = *opened;
    return await(db->initialize());
  }

  template <class T>
  T await(asio::awaitable<T> work) {
    return ombrel::testing::run_to_end(runtime, std::move(work));
  }
};

}  // namespace ombrel::database::testing

#include "records/messages.hpp"

namespace ombrel::database::testing {

inline support::UtcTime at_ms(std::int64_t ms) { return support::UtcTime(std::chrono::milliseconds(ms)); }

inline void insert_queue(const std::filesystem::path& file, const std::string& id) {
  exec_sql(file, "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('" + id + "', '" + id +
                     "', 'https://sqs.local/" + id + "', 'us-east-1', 'Standard');");
}

inline records::CachedMessage make_message(const std::string& queue_id, const std::string& message_id,
                                           std::int64_t sent_ms, std::string body,
                                           records::TextMap system_attributes = {}, std::int64_t cached_ms = 1000) {
  records::CachedMessage m;
  m.id = queue_id + "/" + message_id;
  m.queue_id = queue_id;
  m.queue_name = queue_id;
  m.message_id = message_id;
  m.receipt_handle = "rh-" + message_id;
  m.body = std::move(body);
  m.system_attributes = std::move(system_attributes);
  m.attributes = records::message_attribute_text_map(m.system_attributes, m.message_attributes);
  m.sent_timestamp = at_ms(sent_ms);
  m.cached_at = at_ms(cached_ms);
  m.approximate_receive_count = 1;
  return m;
}

// Turns the store in `file` (today's layout) into the layout of the version before the compact
// facets, its messages and facets kept (`older_facet_layout.sql`, which the start-up benchmark
// runs too).
inline void turn_into_older_facet_layout(const std::filesystem::path& file) {
  const std::string sql =
      ombrel::testing::read_file(ombrel::testing::source_dir() / "tests/testing/older_facet_layout.sql");
  ASSERT_FALSE(sql.empty());
  exec_sql(file, sql);
}

// FTS5's own consistency check of the search index against the messages table.
inline void expect_search_index_consistent(const std::filesystem::path& file) {
  exec_sql(file, "INSERT INTO message_search (message_search, rank) VALUES ('integrity-check', 1);");
}

}  // namespace ombrel::database::testing
