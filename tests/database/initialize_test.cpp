#include "database/message_query.hpp"
#include "database/migrations.hpp"
#include "testing/full_disk.hpp"
#include "testing/store_fixture.hpp"
#include "testing/run.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace ombrel::database;
using namespace ombrel::database::testing;
using ombrel::testing::run_to_end;

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

std::string record_migration_sql(const Migration& migration) {
  return fmt::format(
      "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES ({}, '{}', TRUE, X'{}', 1);",
      migration.version, migration.description, hex(migration_checksum(migration.sql)));
}

constexpr const char* migrations_table_sql =
    "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
    "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
    "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);";

std::set<std::string> names(const std::filesystem::path& file, const std::string& type) {
  std::set<std::string> out;
  for (auto& row : query_sql(file, "SELECT name FROM sqlite_master WHERE type = '" + type + "'")) out.insert(row[0]);
  return out;
}

std::vector<std::string> columns(const std::filesystem::path& file, const std::string& table) {
  std::vector<std::string> out;
  for (auto& row : query_sql(file, "SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(row[0]);
  return out;
}

// The tables a reset rebuilds are all back, staged_actions with its current columns.
void expect_rebuilt_tables(const std::filesystem::path& file) {
  auto tables = names(file, "table");
  for (const char* table : {"queues", "messages", "facet_names", "message_facet_values", "message_facet_sets",
                            "facet_value_counts", "facet_name_counts", "message_search", "queue_ui_state",
                            "staged_actions", "publish_runs", "staged_action_history"}) {
    EXPECT_TRUE(tables.contains(table)) << table;
  }
  auto staged = columns(file, "staged_actions");
  EXPECT_NE(std::find(staged.begin(), staged.end(), "execution_state"), staged.end());
}

std::vector<std::string> recorded_versions(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (auto& row : query_sql(file, "SELECT version FROM schema_migrations ORDER BY version")) out.push_back(row[0]);
  return out;
}

// The versions an initialised store records: every embedded migration, in order.
std::vector<std::string> every_migration() {
  std::vector<std::string> versions;
  for (const auto& migration : embedded_migrations()) versions.push_back(std::to_string(migration.version));
  return versions;
}

TEST(DatabaseInitialize, FreshFileGetsTheWholeSchema) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  EXPECT_EQ(recorded_versions(store.file), every_migration());
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM schema_migrations WHERE execution_time < 0 OR success <> 1"),
            "0");
  auto tables = names(store.file, "table");
  for (const char* table :
       {"queues", "messages", "facet_names", "message_facet_values", "message_facet_sets", "facet_value_counts",
        "facet_name_counts", "message_search", "app_settings", "queue_ui_state", "staged_actions", "publish_runs",
        "staged_action_history", "schema_migrations"}) {
    EXPECT_TRUE(tables.contains(table)) << table;
  }
  EXPECT_FALSE(tables.contains("staged_action_history_rebuilt"));
  EXPECT_FALSE(tables.contains("message_facets"));
  auto indexes = names(store.file, "index");
  for (const char* index :
       {"idx_queues_queue_arn", "idx_queues_name", "idx_messages_queue_sent_ms", "idx_messages_sent_timestamp",
        "idx_messages_queue_cached_at", "idx_message_facet_values_lookup", "idx_facet_value_counts_top",
        "idx_message_facet_sets_queue_sent",
        "idx_staged_actions_queue_id", "idx_staged_actions_updated_at", "idx_publish_runs_active_queue",
        "idx_staged_action_history_queue_completed"}) {
    EXPECT_TRUE(indexes.contains(index)) << index;
  }
  EXPECT_FALSE(indexes.contains("idx_messages_cached_at"));
  EXPECT_EQ(names(store.file, "trigger"),
            (std::set<std::string>{"messages_forget_facets", "messages_forget_facet_sets"}));
  EXPECT_EQ(columns(store.file, "messages"),
            (std::vector<std::string>{"id", "queue_id", "queue_name", "message_id", "receipt_handle", "body",
                                      "preview_text", "searchable_text", "system_attributes", "message_attributes",
                                      "sent_timestamp", "sent_timestamp_ms", "approximate_receive_count", "cached_at",
                                      "resolved_body", "external_payload_ref", "external_payload_status",
                                      "external_payload_size_bytes", "external_payload_error",
                                      "external_payload_not_utf8"}));
  EXPECT_EQ(columns(store.file, "staged_action_history"),
            (std::vector<std::string>{"id", "run_id", "queue_id", "action_json", "completed_at"}));
  EXPECT_EQ(scalar_sql(store.file,
                       "SELECT \"notnull\" FROM pragma_table_info('staged_action_history') WHERE name = 'run_id'"),
            "0");
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA journal_mode"), "wal");
}

TEST(DatabaseInitialize, SecondStartChangesNothing) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  const auto installed = query_sql(store.file, "SELECT version, installed_on, execution_time FROM schema_migrations");
  ASSERT_TRUE(store.await(store.db->initialize()));
  EXPECT_EQ(query_sql(store.file, "SELECT version, installed_on, execution_time FROM schema_migrations"), installed);
}

TEST(DatabaseInitialize, FileWithOnlyTheFirstMigrationIsResetAndKeepsSettings) {
  StoreFixture store;
  const Migration& first = embedded_migrations()[0];
  exec_sql(store.file,
           std::string(first.sql) + migrations_table_sql + record_migration_sql(first) +
               "INSERT INTO app_settings (key, value) VALUES "
               "('policy_acceptance', '{\"version\":\"2026-08-28\",\"accepted_at\":\"x\"}'),"
               "('s3_auto_retrieve_max_bytes', '42');"
               "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q', 'n', 'u', 'r', 'Standard');");
  ASSERT_TRUE(store.open_and_initialize());
  EXPECT_EQ(recorded_versions(store.file), every_migration());
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM app_settings"), "2");
  EXPECT_EQ(scalar_sql(store.file, "SELECT value FROM app_settings WHERE key = 'policy_acceptance'"),
            "{\"version\":\"2026-08-28\",\"accepted_at\":\"x\"}");
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM queues"), "0");
  auto message_columns = columns(store.file, "messages");
  EXPECT_NE(std::find(message_columns.begin(), message_columns.end(), "message_attributes"), message_columns.end());
}

TEST(DatabaseInitialize, IncompatibleLayoutsAreReset) {
  struct Case {
    const char* name;
    std::string fixture;
  };
  const Case cases[] = {
      {"older layout without migrations table",
       "CREATE TABLE queues (id TEXT PRIMARY KEY, name TEXT);"
       "CREATE TABLE messages (id TEXT PRIMARY KEY, attributes TEXT);"
       "INSERT INTO queues VALUES ('old', 'old');"},
      {"column differing in letter case",
       "CREATE TABLE messages (id TEXT PRIMARY KEY, Message_Attributes TEXT);"
       "INSERT INTO messages VALUES ('old', '{}');"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture store;
    exec_sql(store.file, c.fixture + "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                                     "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                                     "INSERT INTO app_settings (key, value) VALUES ('k', 'v');");
    ASSERT_TRUE(store.open_and_initialize());
    EXPECT_EQ(recorded_versions(store.file), every_migration());
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM queues"), "0");
    EXPECT_EQ(scalar_sql(store.file, "SELECT value FROM app_settings WHERE key = 'k'"), "v");
  }
}

// Another program's SQLite database at the path (placed there, or reached through a link) is
// refused as it is: the probe would take its tables for an older layout of ours and drop them, or
// the migrations would add ours beside them.
TEST(DatabaseInitialize, AnotherProgramsDatabaseIsRefusedAsItIs) {
  struct Case {
    const char* name;
    const char* fixture;
  };
  const Case cases[] = {
      {"a table the probe takes for an older layout",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, sender TEXT, body TEXT);"
       "INSERT INTO messages (sender, body) VALUES ('ann', 'hello'), ('bob', 'world');"},
      {"tables the probe passes",
       "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
       "INSERT INTO notes (body) VALUES ('keep me');"},
      {"a migrations table of another kind beside a messages table",
       "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY);"
       "INSERT INTO schema_migrations VALUES ('20240101000000');"
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT);"
       "INSERT INTO messages (body) VALUES ('hello');"},
  };
  const std::string schema = "SELECT type, name, sql FROM sqlite_master ORDER BY type, name";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture store;
    exec_sql(store.file, c.fixture);
    const auto schema_before = query_sql(store.file, schema);
    std::vector<std::vector<std::vector<std::string>>> rows_before;
    for (const auto& table : names(store.file, "table")) {
      rows_before.push_back(query_sql(store.file, "SELECT * FROM " + table));
    }

    auto result = store.open_and_initialize();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display_text(),
              "encountered unexpected or invalid data: the database file belongs to another program (it holds "
              "neither Ombrel's settings nor its migrations); it is left as it is");
    EXPECT_EQ(query_sql(store.file, schema), schema_before);
    std::vector<std::vector<std::vector<std::string>>> rows_after;
    for (const auto& table : names(store.file, "table")) {
      rows_after.push_back(query_sql(store.file, "SELECT * FROM " + table));
    }
    EXPECT_EQ(rows_after, rows_before);
  }
}

TEST(DatabaseInitialize, ResetOfAFullyMigratedFileRebuildsItsTables) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  // A file whose migrations are all recorded but whose staged_actions lost a column.
  exec_sql(store.file,
           "INSERT INTO app_settings (key, value) VALUES ('k', 'v');"
           "DROP TABLE staged_actions;"
           "CREATE TABLE staged_actions (id TEXT PRIMARY KEY, queue_id TEXT);");
  ASSERT_TRUE(store.await(store.db->initialize()));
  EXPECT_EQ(recorded_versions(store.file), every_migration());
  expect_rebuilt_tables(store.file);
  EXPECT_EQ(scalar_sql(store.file, "SELECT value FROM app_settings WHERE key = 'k'"), "v");
  auto message_columns = columns(store.file, "messages");
  EXPECT_NE(std::find(message_columns.begin(), message_columns.end(), "message_attributes"), message_columns.end());
}

TEST(DatabaseInitialize, InstancesStartedTogetherOnANewFileAllSucceed) {
  constexpr int instances = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ombrel::testing::TempDir dir;
    const auto file = dir / "cache.db";
    std::ofstream(file).close();
    std::latch ready(instances);
    std::vector<std::string> failures(instances);
    std::vector<std::thread> threads;
    for (int i = 0; i < instances; ++i) {
      threads.emplace_back([&, i] {
        ombrel::support::Runtime runtime(1);
        auto opened = run_to_end(runtime, Database::open(file, runtime.executor()));
        ready.arrive_and_wait();
        if (!opened) {
          failures[i] = opened.error().display_text();
          return;
        }
        auto initialized = run_to_end(runtime, (*opened)->initialize());
        if (!initialized) failures[i] = initialized.error().display_text();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(instances));
    EXPECT_EQ(recorded_versions(file), every_migration());
  }
}

TEST(DatabaseInitialize, AResetThatFailsMidwayLeavesTheFileAsItWas) {
  // Each stray table makes one migration fail while the incompatible file is being reset: the
  // first migration (an index cannot take the name of a table) or a later one (a table it creates).
  struct Case {
    const char* name;
    const char* stray;
    const char* removal;
  };
  const Case cases[] = {
      {"first migration", "DROP INDEX idx_queues_name; CREATE TABLE idx_queues_name (x);",
       "DROP TABLE idx_queues_name;"},
      {"fifth migration", "CREATE TABLE staged_action_history_rebuilt (x);",
       "DROP TABLE staged_action_history_rebuilt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture store;
    ASSERT_TRUE(store.open_and_initialize());
    exec_sql(store.file, std::string("INSERT INTO queues (id, name, url, region, queue_type) VALUES "
                                     "('q', 'n', 'u', 'r', 'Standard');"
                                     "INSERT INTO app_settings (key, value) VALUES ('k', 'v');"
                                     "DROP TABLE staged_actions;"
                                     "CREATE TABLE staged_actions (id TEXT PRIMARY KEY, queue_id TEXT);") +
                             c.stray);
    const std::string schema = "SELECT type, name, sql FROM sqlite_master ORDER BY type, name";
    const auto before = query_sql(store.file, schema);

    auto failed = store.await(store.db->initialize());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("while executing migration"), std::string::npos) << failed.error().message;
    EXPECT_EQ(query_sql(store.file, schema), before);
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM queues"), "1");
    EXPECT_EQ(columns(store.file, "staged_actions"), (std::vector<std::string>{"id", "queue_id"}));

    // Once the cause is gone, the next start resets the file and rebuilds every table.
    exec_sql(store.file, c.removal);
    ASSERT_TRUE(store.await(store.db->initialize()));
    expect_rebuilt_tables(store.file);
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM queues"), "0");
    EXPECT_EQ(scalar_sql(store.file, "SELECT value FROM app_settings WHERE key = 'k'"), "v");
    EXPECT_EQ(recorded_versions(store.file), every_migration());
  }
}

TEST(DatabaseInitialize, RefusesARecordedMigrationThatIsNotEmbedded) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  exec_sql(store.file,
           "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
           "VALUES (99, 'future', TRUE, X'00', 1);");
  auto result = store.await(store.db->initialize());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display_text(),
            "encountered unexpected or invalid data: migration 99 was previously applied but is missing in the "
            "resolved migrations");
}

TEST(DatabaseInitialize, RefusesAModifiedMigrationAndRunsNothingAfterIt) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  exec_sql(store.file,
           "DELETE FROM schema_migrations WHERE version >= 4;"
           "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 3;");
  auto result = store.await(store.db->initialize());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display_text(),
            "encountered unexpected or invalid data: migration 3 was previously applied but has been modified");
  EXPECT_EQ(recorded_versions(store.file), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(DatabaseInitialize, RefusesAPartiallyAppliedMigration) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  exec_sql(store.file, "UPDATE schema_migrations SET success = FALSE WHERE version = 2;");
  auto result = store.await(store.db->initialize());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DbError::Kind::InvalidData);
  EXPECT_NE(result.error().message.find("migration 2 is partially applied"), std::string::npos);
}

TEST(DatabaseInitialize, BackfillsSentMillisecondsAndDropsUnreadableTimes) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  exec_sql(store.file,
           "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q', 'n', 'u', 'r', 'Standard');"
           "INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, searchable_text, "
           "system_attributes, message_attributes, sent_timestamp, approximate_receive_count) VALUES "
           "('a', 'q', 'n', 'm1', 'h', 'b', 'alpha words', '{}', '{}', '2024-05-01T12:34:56+02:00', 1),"
           "('b', 'q', 'n', 'm2', 'h', 'b', 'beta words', '{}', '{}', '1970-01-01T00:00:01Z', 1),"
           "('c', 'q', 'n', 'm3', 'h', 'b', 'gamma words', '{}', '{}', 'not a time', 1);"
           "INSERT INTO message_search (message_search) VALUES ('rebuild');"
           "INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at) "
           "VALUES ('h1', 'run-1', 'q', '{}', '2026-01-01 00:00:00');"
           "DELETE FROM schema_migrations WHERE version IN (4, 5);");
  ASSERT_TRUE(store.await(store.db->initialize()));
  EXPECT_EQ(query_sql(store.file, "SELECT message_id, sent_timestamp_ms FROM messages ORDER BY message_id"),
            (std::vector<std::vector<std::string>>{{"m1", "1714559696000"}, {"m2", "999"}}));
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'gamma'"), "0");
  exec_sql(store.file, "INSERT INTO message_search (message_search, rank) VALUES ('integrity-check', 1);");
  EXPECT_EQ(query_sql(store.file, "SELECT id, run_id, queue_id, action_json, completed_at FROM staged_action_history"),
            (std::vector<std::vector<std::string>>{{"h1", "run-1", "q", "{}", "2026-01-01 00:00:00"}}));
  exec_sql(store.file,
           "INSERT INTO staged_action_history (id, run_id, queue_id, action_json) VALUES ('h2', NULL, 'q', '{}');");
}

TEST(DatabaseInitialize, MessagesGainTheMarkOfAPayloadThatIsNotUtf8) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  // A file from before the mark: the column absent, the migration not recorded, a resolved payload.
  exec_sql(store.file,
           "ALTER TABLE messages DROP COLUMN external_payload_not_utf8;"
           "DELETE FROM schema_migrations WHERE version = 6;"
           "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q', 'n', 'u', 'r', 'Standard');"
           "INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, system_attributes, "
           "message_attributes, sent_timestamp, sent_timestamp_ms, approximate_receive_count, resolved_body, "
           "external_payload_status) VALUES "
           "('a', 'q', 'n', 'm1', 'h', 'b', '{}', '{}', '2024-05-01T12:00:00Z', 1714564800000, 1, 'payload', "
           "'manual_resolved');");
  ASSERT_TRUE(store.await(store.db->initialize()));
  EXPECT_EQ(recorded_versions(store.file), every_migration());
  EXPECT_EQ(query_sql(store.file, "SELECT message_id, resolved_body, external_payload_not_utf8 FROM messages"),
            (std::vector<std::vector<std::string>>{{"m1", "payload", "0"}}));
  EXPECT_EQ(scalar_sql(store.file, "SELECT \"notnull\" FROM pragma_table_info('messages') "
                                   "WHERE name = 'external_payload_not_utf8'"),
            "1");
}

// A new file gives the pages its deletions free back to the file system (auto_vacuum INCREMENTAL,
// which SQLite takes only before the file's first page); a file that already has pages keeps the
// mode it was made with, a store of its own or a file made before the store set the mode.
TEST(DatabaseInitialize, ANewFileGivesItsFreePagesBackAndAFileWithPagesKeepsItsMode) {
  struct Case {
    const char* name;
    const char* before;  // SQL run on the empty file before the store opens it
    const char* mode;
  };
  const Case cases[] = {
      {"a new file", nullptr, "2"},
      {"a file whose first page was written without the mode", "PRAGMA user_version = 0;", "0"},
      {"a file made with the mode in full", "PRAGMA auto_vacuum = FULL; PRAGMA user_version = 0;", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture store;
    if (c.before) exec_sql(store.file, c.before);
    ASSERT_TRUE(store.open_and_initialize());
    EXPECT_EQ(scalar_sql(store.file, "PRAGMA auto_vacuum"), c.mode);
    ASSERT_TRUE(store.await(store.db->initialize())) << "a second start";
    EXPECT_EQ(scalar_sql(store.file, "PRAGMA auto_vacuum"), c.mode);
  }
}

// A store from before the compact facets keeps its facets: each message's rows under its rowid,
// the names once, a value held twice by a message (an array, two labels of one key) once, and the
// counts of each queue.
TEST(DatabaseInitialize, FacetsOfAnOlderStoreAreCarriedForward) {
  StoreFixture store;
  std::string older = migrations_table_sql;
  for (const auto& migration : embedded_migrations()) {
    if (migration.version > 6) break;
    older += std::string(migration.sql) + record_migration_sql(migration);
  }
  older +=
      "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q1', 'q1', 'u1', 'r', 'Standard'),"
      " ('q2', 'q2', 'u2', 'r', 'Standard');"
      "INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, system_attributes,"
      " message_attributes, sent_timestamp, sent_timestamp_ms, approximate_receive_count) VALUES"
      " ('q1/a', 'q1', 'q1', 'a', 'h', 'b', '{}', '{}', '1970-01-01T00:00:03Z', 3000, 1),"
      " ('q1/b', 'q1', 'q1', 'b', 'h', 'b', '{}', '{}', '1970-01-01T00:00:02Z', 2000, 1),"
      " ('q2/a', 'q2', 'q2', 'a', 'h', 'b', '{}', '{}', '1970-01-01T00:00:01Z', 1000, 1);"
      "INSERT INTO message_facets (message_cache_id, scope, facet_key_normalized, facet_label, facet_value) VALUES"
      " ('q1/a', 'attribute', 'colour', 'Colour', 'red'), ('q1/a', 'attribute', 'colour', 'colour', 'red'),"
      " ('q1/a', 'body', 'tags', 'tags', 'x'), ('q1/a', 'body', 'tags', 'tags', 'x'),"
      " ('q1/a', 'body', 'tags', 'tags', 'y'),"
      " ('q1/b', 'attribute', 'colour', 'colour', 'red'), ('q1/b', 'body', 'tags', 'tags', 'y'),"
      " ('q2/a', 'attribute', 'colour', 'Colour', 'blue');";
  exec_sql(store.file, older);
  ASSERT_TRUE(store.open_and_initialize());
  EXPECT_EQ(recorded_versions(store.file), every_migration());
  EXPECT_FALSE(names(store.file, "table").contains("message_facets"));
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM facet_names"), "3");
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM message_facet_values"), "7");

  using ombrel::records::FacetGroup;
  using ombrel::records::MessageFacetsResponse;
  auto listing = [&](const char* queue, std::optional<std::string> search = std::nullopt) {
    ombrel::records::QueryCachedMessagesRequest request;
    request.queue_id = queue;
    request.page_size = 10;
    request.date_range_end = search ? std::optional<std::string>("1970-01-01T00:00:02.5Z") : std::nullopt;
    return store.await(store.db->message_facets(plan_message_query(request).value())).value();
  };
  // Both labels of "colour" list the values of the key: "red" is held by two messages.
  EXPECT_EQ(listing("q1"), (MessageFacetsResponse{{FacetGroup{"colour", "Colour", "attribute", {{"red", 2}}, false},
                                                   FacetGroup{"colour", "colour", "attribute", {{"red", 2}}, false},
                                                   FacetGroup{"tags", "tags", "body", {{"y", 2}, {"x", 1}}, false}},
                                                  false}));
  EXPECT_EQ(listing("q1", "narrowed"),
            (MessageFacetsResponse{{FacetGroup{"colour", "colour", "attribute", {{"red", 1}}, false},
                                    FacetGroup{"tags", "tags", "body", {{"y", 1}}, false}},
                                   false}));
  EXPECT_EQ(listing("q2"), (MessageFacetsResponse{{FacetGroup{"colour", "Colour", "attribute", {{"blue", 1}}, false}},
                                                  false}));
  // Deleting a queue takes its messages' facets and counts along.
  exec_sql(store.file, "PRAGMA foreign_keys = ON; DELETE FROM queues WHERE id = 'q1';");
  EXPECT_EQ(query_sql(store.file, "SELECT queue_id, facet_value, message_count FROM facet_value_counts"),
            (std::vector<std::vector<std::string>>{{"q2", "blue", "1"}}));
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM message_facet_values"), "1");
}

// A store of the version before the compact facets, in write-ahead logging as that version kept
// it: `messages` messages of one queue, each with 20 facets (names of the old layout) of random
// values, and its search index. The migration to the compact facets leaves the old rows' pages free.
void make_older_store(const std::filesystem::path& file, int messages) {
  std::string older = migrations_table_sql;
  for (const auto& migration : embedded_migrations()) {
    if (migration.version > 6) break;
    older += std::string(migration.sql) + record_migration_sql(migration);
  }
  older += fmt::format(
      "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q', 'q', 'u', 'r', 'Standard');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
      " INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, searchable_text,"
      " system_attributes, message_attributes, sent_timestamp, sent_timestamp_ms, approximate_receive_count)"
      " SELECT 'q/' || i, 'q', 'q', 'm' || i, 'h', printf('{{\"order\":%d,\"note\":\"%s\"}}', i, hex(randomblob(150))),"
      " 'order ' || i, '{{}}', '{{}}', '1970-01-01T00:00:01Z', i, 1 FROM n;"
      "INSERT INTO message_search (message_search) VALUES ('rebuild');"
      "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 20)"
      " INSERT INTO message_facets (message_cache_id, scope, facet_key_normalized, facet_label, facet_value)"
      " SELECT m.id, 'body', 'key' || j, 'Key' || j, 'value ' || hex(randomblob(12)) FROM messages AS m, k;"
      "PRAGMA journal_mode = WAL;",
      messages);
  exec_sql(file, older);
}

// What a store holds that an upgrade and its compaction must keep, as text.
std::vector<std::vector<std::string>> store_contents(const std::filesystem::path& file) {
  return query_sql(file,
                   "SELECT (SELECT COUNT(*) FROM messages), (SELECT COUNT(*) FROM message_facet_values),"
                   " (SELECT COUNT(*) FROM facet_names), (SELECT SUM(message_count) FROM facet_value_counts),"
                   " (SELECT SUM(message_count) FROM facet_name_counts),"
                   " (SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'order')");
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// Each report of a start, as the page gets it.
struct Reports {
  std::mutex mutex;
  std::vector<ombrel::records::StartupProgress> told;
  UpgradeReporter reporter() {
    return [this](const ombrel::records::StartupProgress& progress) {
      std::lock_guard lock(mutex);
      told.push_back(progress);
    };
  }
  // The steps told, each once: "step/steps label".
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& progress : told) {
      auto line = fmt::format("{}/{} {}", progress.step, progress.steps, progress.label);
      if (out.empty() || out.back() != line) out.push_back(std::move(line));
    }
    return out;
  }
};

constexpr const char* kCompactionStep = "Giving the space the update freed back to the disk";

// Each migration to run is a step told to the start's reporter, and so is the compaction after the
// upgrade of a store in use; a migration's share grows statement by statement from 0 to 1, and the
// compaction's share is not known. A start with nothing to migrate tells nothing.
TEST(DatabaseInitialize, EachStepOfTheStoresUpdateIsTold) {
  const int last = static_cast<int>(embedded_migrations().size());
  // Migrations from `first` to the last, then the compaction when `compacted`.
  const auto steps_from = [last](int first, bool compacted) {
    const int steps = last - first + 1 + (compacted ? 1 : 0);
    std::vector<std::string> out;
    for (int version = first; version <= last; ++version) {
      out.push_back(fmt::format("{}/{} Updating the message cache to version {}", version - first + 1, steps, version));
    }
    if (compacted) out.push_back(fmt::format("{}/{} {}", steps, steps, kCompactionStep));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(StoreFixture&)> make;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"a new store", [](StoreFixture&) {}, steps_from(1, false)},
      {"a store of the previous version", [](StoreFixture& store) { make_older_store(store.file, 10); },
       steps_from(7, true)},
      {"a store of an incompatible layout, reset",
       [](StoreFixture& store) {
         const Migration& first = embedded_migrations()[0];
         exec_sql(store.file, std::string(first.sql) + migrations_table_sql + record_migration_sql(first));
       },
       steps_from(1, true)},
      {"a store up to date",
       [](StoreFixture& store) {
         ASSERT_TRUE(store.open_and_initialize());
         store.db.reset();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture store;
    c.make(store);
    Reports reports;
    auto opened = store.await(Database::open(store.file, store.runtime.executor()));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(store.await((*opened)->initialize(reports.reporter())));
    EXPECT_EQ(reports.steps(), c.steps);
    std::optional<double> last_share;
    std::uint32_t last_step = 0;
    for (const auto& progress : reports.told) {
      EXPECT_FALSE(progress.ready);
      const bool compaction = progress.label == kCompactionStep;
      EXPECT_EQ(progress.step_fraction.has_value(), !compaction) << progress.step;
      if (progress.step != last_step) {
        // A migration's first report is its start, after the previous one's last statement.
        if (last_share) {
          EXPECT_EQ(*last_share, 1.0) << last_step;
        }
        if (!compaction) {
          EXPECT_EQ(progress.step_fraction, 0.0) << progress.step;
        }
      } else if (last_share && progress.step_fraction) {
        EXPECT_GT(*progress.step_fraction, *last_share) << progress.step;
      }
      last_step = progress.step;
      last_share = progress.step_fraction;
    }
  }
}

// A queue row stored before rows recorded the connection that listed them belongs to none after the
// upgrade (a fetch or a tail of it is refused until a listing claims it); the next listing of its
// URL claims it under its id. A later listing of the URL through another connection does not take
// it: that connection gets a row of its own, and each connection's next listing gives back its own
// row, whichever listed last; a row set aside belongs to neither meanwhile.
TEST(DatabaseInitialize, AnOlderStoresQueueRowBelongsToNoConnectionUntilAListingClaimsIt) {
  StoreFixture store;
  make_older_store(store.file, 1);
  ASSERT_TRUE(store.open_and_initialize());
  const auto before = store.await(store.db->get_queue("q"));
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->listed_by, std::nullopt);

  ombrel::records::QueueRecord listed;
  listed.name = "q";
  listed.url = "u";
  listed.region = "r";
  listed.queue_type = "Standard";
  const std::string first = "http://127.0.0.1:4566/ r";
  const std::string second = "http://127.0.0.1:4567/ r";
  struct Listing {
    std::string connection;
    std::string offered_id;
    std::string row_id;  // the row the listing gives
    std::string other;   // the row set aside meanwhile, if any
  };
  for (const Listing& listing : {Listing{first, "new-1", "q", ""}, Listing{second, "new-2", "new-2", "q"},
                                 Listing{first, "new-3", "q", "new-2"}, Listing{second, "new-4", "new-2", "q"}}) {
    SCOPED_TRACE(listing.connection + " offered " + listing.offered_id);
    const auto rows = store.await(store.db->upsert_listed_queues(listing.connection, {{listing.offered_id, listed}}));
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows->front().id, listing.row_id);
    EXPECT_EQ(rows->front().url, "u");
    EXPECT_EQ(rows->front().listed_by, listing.connection);
    if (listing.other.empty()) continue;
    const auto other = store.await(store.db->get_queue(listing.other));
    ASSERT_TRUE(other && *other);
    EXPECT_NE((*other)->url, "u");
    EXPECT_NE((*other)->listed_by, first);
    EXPECT_NE((*other)->listed_by, second);
  }
  EXPECT_EQ(scalar_sql(store.file, "SELECT count(*) FROM queues"), "2");
}

// After the migrations of an upgrade the file gives back the pages they freed: no free page is
// left, the store gives back what later deletions free (auto_vacuum INCREMENTAL), the log is
// emptied, and every row is kept. A start with nothing to migrate leaves free pages as they are.
TEST(DatabaseInitialize, AnUpgradeGivesTheFreedPagesBackAndKeepsEveryRow) {
  StoreFixture store;
  make_older_store(store.file, 2000);
  const auto before = file_size_or_zero(store.file);
  ASSERT_EQ(scalar_sql(store.file, "PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(store.open_and_initialize());
  EXPECT_EQ(recorded_versions(store.file), every_migration());
  EXPECT_EQ(store_contents(store.file),
            (std::vector<std::vector<std::string>>{{"2000", "40000", "20", "40000", "40000", "2000"}}));
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA freelist_count"), "0");
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA integrity_check"), "ok");
  expect_search_index_consistent(store.file);
  // The file is no larger than a compacted copy of itself. (The update writes the facets anew, the
  // packed sets beside them, so the file is not smaller than the older layout's.)
  const auto after = file_size_or_zero(store.file);
  const auto copy = store.file.parent_path() / "compacted-copy.db";
  exec_sql(store.file, fmt::format("VACUUM INTO '{}'", copy.string()));
  EXPECT_LE(after, file_size_or_zero(copy));
  EXPECT_LT(file_size_or_zero(store.file.string() + "-wal"), std::max<std::uintmax_t>(before, after) / 10);

  // Freed pages of a store with nothing to migrate stay free (given back by the store's own
  // incremental vacuum, not by a start).
  exec_sql(store.file, "PRAGMA foreign_keys = ON; DELETE FROM messages WHERE sent_timestamp_ms % 2 = 0;");
  const auto free_pages = scalar_sql(store.file, "PRAGMA freelist_count");
  ASSERT_NE(free_pages, "0");
  ASSERT_TRUE(store.await(store.db->initialize()));
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA freelist_count"), free_pages);
}

// How a start on `file` in a process of its own ended: its wait status. With `kill_after`, the
// process is killed (SIGKILL) at the write of the compaction that takes the bytes it has written
// past that; with `measured`, the bytes the whole compaction wrote are written there.
int start_in_a_process(const std::filesystem::path& file, std::optional<std::int64_t> kill_after,
                       const std::filesystem::path& measured = {}) {
  return ombrel::testing::status_of_a_process([&] {
    std::optional<ombrel::testing::KillAfterWrites> writes;
    ombrel::support::Runtime runtime(1);
    auto opened = run_to_end(runtime, Database::open(file, runtime.executor()));
    if (!opened) return 1;
    auto compaction_begins = [&](const ombrel::records::StartupProgress& progress) {
      if (progress.label == kCompactionStep) writes.emplace(kill_after);
    };
    auto initialized = run_to_end(runtime, (*opened)->initialize(compaction_begins));
    if (initialized && writes && !measured.empty()) std::ofstream(measured) << writes->written();
    return initialized ? 0 : 2;
  });
}

// A process killed at any point of the compaction leaves a store that is whole: either as the
// migrations left it (the VACUUM had not committed) or compacted, every row kept. The compaction
// is owed until it is done: the next start, with nothing to migrate, compacts the store as a
// completed update would have.
TEST(DatabaseInitialize, AStoreKilledDuringItsCompactionIsWhole) {
  ombrel::testing::TempDir dir;
  const auto older = dir / "older.db";
  make_older_store(older, 1000);
  const std::vector<std::vector<std::string>> kept{{"1000", "20000", "20", "20000", "20000", "1000"}};

  // A start to its end on a copy: the bytes its compaction writes (the copy the VACUUM builds, the
  // log, the checkpoint into the file).
  const auto whole_start = dir / "whole" / "cache.db";
  std::filesystem::create_directories(whole_start.parent_path());
  std::filesystem::copy_file(older, whole_start);
  const int whole_status = start_in_a_process(whole_start, std::nullopt, dir / "written");
  ASSERT_TRUE(WIFEXITED(whole_status) && WEXITSTATUS(whole_status) == 0) << whole_status;
  EXPECT_EQ(store_contents(whole_start), kept);
  const auto written = static_cast<double>(std::stoll(ombrel::testing::read_file(dir / "written")));
  ASSERT_GT(written, 0);

  for (const double share : {0.0, 0.1, 0.5, 0.9, 0.98}) {
    SCOPED_TRACE(share);
    const auto file = dir / fmt::format("killed-{}", share) / "cache.db";
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(older, file);
    const int status = start_in_a_process(file, static_cast<std::int64_t>(share * written));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the start was not killed: " << status;

    EXPECT_EQ(scalar_sql(file, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(recorded_versions(file), every_migration());
    EXPECT_EQ(store_contents(file), kept);
    expect_search_index_consistent(file);
    // The next start opens it, with nothing to migrate, and compacts it.
    const int again = start_in_a_process(file, std::nullopt);
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    EXPECT_EQ(store_contents(file), kept);
    EXPECT_EQ(scalar_sql(file, "PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(scalar_sql(file, "PRAGMA freelist_count"), "0");
    EXPECT_EQ(scalar_sql(file, "PRAGMA integrity_check"), "ok");
  }
}

TEST(DatabaseInitialize, RecoversPublishingLeftInFlight) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  std::string fixture =
      "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q', 'n', 'u', 'r', 'Standard'),"
      "('q2', 'n2', 'u2', 'r', 'Standard');";
  struct Action {
    const char* id;
    const char* state;
    int delete_original;
  };
  const Action actions[] = {{"sending", "sending", 0},
                            {"confirmed-move", "send_confirmed", 1},
                            {"confirmed-copy", "send_confirmed", 0},
                            {"pending", "pending", 0},
                            {"failed", "failed", 0},
                            {"delete-pending", "delete_pending", 1},
                            {"unknown", "outcome_unknown", 0}};
  for (const auto& a : actions) {
    fixture += fmt::format(
        "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type, "
        "delete_original, operation_id, execution_state, publisher_run_id, deduplication_id) VALUES "
        "('{0}', 'q', 'n', 'u', 'r', 'msg-{0}', 'send', {1}, 'op', '{2}', 'run-1', 'op');",
        a.id, a.delete_original, a.state);
  }
  fixture +=
      "INSERT INTO publish_runs (id, queue_id, status) VALUES ('run-1', 'q', 'running'), ('run-0', 'q2', 'completed');";
  exec_sql(store.file, fixture);
  ASSERT_TRUE(store.await(store.db->initialize()));

  EXPECT_EQ(query_sql(store.file, "SELECT id, execution_state, publisher_run_id FROM staged_actions ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"confirmed-copy", "send_confirmed", "NULL"},
                                                   {"confirmed-move", "delete_pending", "NULL"},
                                                   {"delete-pending", "delete_pending", "NULL"},
                                                   {"failed", "failed", "NULL"},
                                                   {"pending", "pending", "NULL"},
                                                   {"sending", "outcome_unknown", "NULL"},
                                                   {"unknown", "outcome_unknown", "run-1"}}));
  auto runs = query_sql(store.file, "SELECT id, status, completed_at FROM publish_runs ORDER BY id");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"run-0", "completed", "NULL"}));
  EXPECT_EQ(runs[1][1], "interrupted");
  EXPECT_EQ(runs[1][2].size(), 19u);
  EXPECT_EQ(runs[1][2][10], ' ');
}

// The file is opened under its own name: a symbolic link at the path is refused, never followed
// (the store would write into, and a reset drop the tables of, whatever file it names), while the
// folders above the file may be links.
TEST(DatabaseOpen, ALinkAtTheDatabasePathIsRefusedAndALinkedFolderIsNot) {
  ombrel::testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  const auto target = dir / "real" / "other.db";
  exec_sql(target,
           "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO messages (body) VALUES ('hi');");
  std::filesystem::create_symlink(target, dir / "real" / "cache.db");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
  ombrel::support::Runtime runtime(1);
  for (const auto& link : {dir / "real" / "cache.db", dir / "linked" / "cache.db"}) {
    SCOPED_TRACE(link.string());
    auto opened = run_to_end(runtime, Database::open(link, runtime.executor()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, DbError::Kind::Database);
    EXPECT_EQ(opened.error().code, SQLITE_CANTOPEN_SYMLINK);
    EXPECT_EQ(opened.error().display_text(),
              fmt::format("error returned from database: ({}) unable to open database file: {} is not a regular file",
                          SQLITE_CANTOPEN_SYMLINK, (std::filesystem::canonical(dir / "real") / "cache.db").string()));
  }
  EXPECT_EQ(query_sql(target, "SELECT body FROM messages"), (std::vector<std::vector<std::string>>{{"hi"}}));

  // A regular file in a folder reached through a link opens and is initialised.
  std::filesystem::remove(dir / "real" / "cache.db");
  std::ofstream(dir / "real" / "cache.db").close();
  auto opened = run_to_end(runtime, Database::open(dir / "linked" / "cache.db", runtime.executor()));
  ASSERT_TRUE(opened) << opened.error().display_text();
  ASSERT_TRUE(run_to_end(runtime, (*opened)->initialize()));
  EXPECT_EQ(recorded_versions(dir / "real" / "cache.db"), every_migration());
}

TEST(DatabaseOpen, FolderAtTheDatabasePathFails) {
  ombrel::testing::TempDir dir;
  std::filesystem::create_directory(dir / "cache.db");
  ombrel::support::Runtime runtime(1);
  auto opened = run_to_end(runtime, Database::open(dir / "cache.db", runtime.executor()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, DbError::Kind::Database);
}

TEST(DatabaseSchema, ConstraintsOfTheFinalLayout) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  auto ok = [&](const std::string& sql) {
    auto r = store.await(store.db->run_in_transaction([sql](Connection& c) { return c.execute(sql); }));
    return r.has_value();
  };
  ASSERT_TRUE(ok("INSERT INTO queues (id, name, url, region, queue_type) VALUES ('a', 'a', 'ua', 'r', 'Standard')"));
  ASSERT_TRUE(ok("INSERT INTO queues (id, name, url, region, queue_type) VALUES ('b', 'b', 'ub', 'r', 'Standard')"));
  EXPECT_TRUE(ok("UPDATE queues SET queue_arn = 'arn:1' WHERE id = 'a'"));
  EXPECT_FALSE(ok("UPDATE queues SET queue_arn = 'arn:1' WHERE id = 'b'"));
  EXPECT_TRUE(ok("INSERT INTO publish_runs (id, queue_id, status) VALUES ('r1', 'a', 'running')"));
  EXPECT_FALSE(ok("INSERT INTO publish_runs (id, queue_id, status) VALUES ('r2', 'a', 'running')"));
  EXPECT_TRUE(ok("INSERT INTO publish_runs (id, queue_id, status) VALUES ('r3', 'b', 'running')"));
  EXPECT_TRUE(ok("UPDATE publish_runs SET status = 'completed' WHERE id = 'r1'"));
  EXPECT_TRUE(ok("INSERT INTO publish_runs (id, queue_id, status) VALUES ('r2', 'a', 'running')"));
  // Deleting a queue cascades; actions of other queues that target it lose the target only.
  EXPECT_TRUE(ok("INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, "
                 "action_type, target_queue_id, operation_id, deduplication_id) "
                 "VALUES ('s1', 'b', 'b', 'ub', 'r', 'm', 'send', 'a', 'o', 'o')"));
  EXPECT_TRUE(ok("INSERT INTO queue_ui_state (queue_id) VALUES ('a')"));
  EXPECT_TRUE(ok("DELETE FROM queues WHERE id = 'a'"));
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM publish_runs WHERE queue_id = 'a'"), "0");
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM queue_ui_state"), "0");
  EXPECT_EQ(scalar_sql(store.file, "SELECT target_queue_id FROM staged_actions WHERE id = 's1'"), "NULL");
}

}  // namespace
