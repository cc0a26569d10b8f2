// Throwing cached data away: one queue's messages with their facets and search entries, the room
// they took given back, and the purge of the whole local cache.
#include "database/message_query.hpp"
#include "database/migrations.hpp"
#include "testing/full_disk.hpp"
#include "testing/store_fixture.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <csignal>

namespace {

using namespace ombrel::database;
using namespace ombrel::database::testing;
using Rows = std::vector<std::vector<std::string>>;

class CacheClearing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.open_and_initialize());
    for (const char* queue : {"q1", "q2", "q3"}) insert_queue(store.file, queue);
    std::vector<ombrel::records::CachedMessage> messages{
        make_message("q1", "a", 1000, R"({"kind":"walrus","tags":["x","y"]})", {{"SenderId", "alice"}}),
        make_message("q1", "b", 2000, "plain walrus text"),
        make_message("q2", "a", 1000, R"({"kind":"walrus"})", {{"SenderId", "bob"}}),
        make_message("q2", "c", 3000, "narwhal"),
    };
    auto written = store.await(store.db->cache_messages(messages));
    ASSERT_TRUE(written) << written.error().display_text();
    exec_sql(store.file,
             "INSERT INTO queue_ui_state (queue_id) VALUES ('q1'), ('q2');"
             "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type,"
             " target_queue_id, operation_id, deduplication_id) VALUES"
             " ('s1', 'q1', 'q1', 'https://sqs.local/q1', 'us-east-1', 'a', 'send', 'q2', 'op1', 'op1'),"
             " ('s2', 'q2', 'q2', 'https://sqs.local/q2', 'us-east-1', 'a', 'delete', NULL, 'op2', 'op2');"
             "INSERT INTO publish_runs (id, queue_id, status) VALUES ('r1', 'q1', 'completed'), ('r2', 'q2', 'failed');"
             "INSERT INTO staged_action_history (id, run_id, queue_id, action_json) VALUES"
             " ('h1', 'r1', 'q1', '{}'), ('h2', NULL, 'q2', '{}');"
             "INSERT INTO app_settings (key, value) VALUES ('policy_acceptance', '{\"accepted\":true}'),"
             " ('payload_settings', '{}'), ('theme', 'dark');");
  }

  std::string scalar(const std::string& sql) { return scalar_sql(store.file, sql); }

  // The search's total and message ids for one queue, as the message list asks for them.
  std::pair<std::int64_t, std::vector<std::string>> search(const std::string& queue_id, const std::string& term) {
    ombrel::records::QueryCachedMessagesRequest request;
    request.queue_id = queue_id;
    request.page_size = 50;
    request.search_term = term;
    auto plan = plan_message_query(request);
    EXPECT_TRUE(plan);
    if (!plan) return {};
    auto page = store.await(store.db->query_cached_messages(*plan));
    EXPECT_TRUE(page) << (page ? "" : page.error().display_text());
    if (!page) return {};
    std::vector<std::string> ids;
    for (const auto& item : page->items) ids.push_back(item.message_id);
    std::sort(ids.begin(), ids.end());
    return {page->total_count, ids};
  }

  // Every row of the tables a clearing may touch, by table.
  Rows rows_of(const std::string& table, const std::string& where = "1") {
    return query_sql(store.file, fmt::format("SELECT * FROM {} WHERE {} ORDER BY 1", table, where));
  }

  StoreFixture store;
};

TEST_F(CacheClearing, DeletingOneQueuesMessagesLeavesEverythingElse) {
  ASSERT_EQ(search("q1", "walrus").first, 2);
  const auto q2_messages = rows_of("messages", "queue_id = 'q2'");
  const auto q2_facets =
      rows_of("message_facet_values", "message_rowid IN (SELECT rowid FROM messages WHERE queue_id = 'q2')");
  const auto q2_counts = rows_of("facet_value_counts", "queue_id = 'q2'");
  const auto q2_name_counts = rows_of("facet_name_counts", "queue_id = 'q2'");
  ASSERT_NE(scalar("SELECT COUNT(*) FROM facet_value_counts WHERE queue_id = 'q1'"), "0");
  ASSERT_FALSE(q2_facets.empty());
  ASSERT_NE(scalar("SELECT COUNT(*) FROM message_facet_values WHERE message_rowid IN (SELECT rowid FROM messages WHERE "
                   "queue_id = 'q1')"),
            "0");
  const auto queues = rows_of("queues");
  const auto view_state = rows_of("queue_ui_state");
  const auto staged = rows_of("staged_actions");
  const auto runs = rows_of("publish_runs");
  const auto history = rows_of("staged_action_history");
  const auto settings = rows_of("app_settings");

  auto deleted = store.await(store.db->delete_queue_messages("q1"));
  ASSERT_TRUE(deleted) << deleted.error().display_text();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE queue_id = 'q1'"), "0");
  // Only q2's messages keep facet rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_facet_values WHERE message_rowid NOT IN (SELECT rowid FROM messages)"),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facet_value_counts WHERE queue_id = 'q1'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facet_name_counts WHERE queue_id = 'q1'"), "0");
  EXPECT_EQ(search("q1", "walrus"), (std::pair<std::int64_t, std::vector<std::string>>{0, {}}));
  EXPECT_EQ(search("q1", "alice"), (std::pair<std::int64_t, std::vector<std::string>>{0, {}}));
  // Only q2's text is left in the index: a match over the whole table finds its messages alone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'walrus'"), "1");
  expect_search_index_consistent(store.file);

  EXPECT_EQ(rows_of("messages", "queue_id = 'q2'"), q2_messages);
  EXPECT_EQ(rows_of("message_facet_values", "message_rowid IN (SELECT rowid FROM messages WHERE queue_id = 'q2')"),
            q2_facets);
  EXPECT_EQ(rows_of("facet_value_counts", "queue_id = 'q2'"), q2_counts);
  EXPECT_EQ(rows_of("facet_name_counts", "queue_id = 'q2'"), q2_name_counts);
  EXPECT_EQ(search("q2", "walrus"), (std::pair<std::int64_t, std::vector<std::string>>{1, {"a"}}));
  EXPECT_EQ(search("q2", "narwhal"), (std::pair<std::int64_t, std::vector<std::string>>{1, {"c"}}));
  EXPECT_EQ(rows_of("queues"), queues);
  EXPECT_EQ(rows_of("queue_ui_state"), view_state);
  EXPECT_EQ(rows_of("staged_actions"), staged);
  EXPECT_EQ(rows_of("publish_runs"), runs);
  EXPECT_EQ(rows_of("staged_action_history"), history);
  EXPECT_EQ(rows_of("app_settings"), settings);

  // The queue can be cached into again and found by its new text.
  ASSERT_TRUE(store.await(store.db->cache_messages(std::vector{make_message("q1", "a", 5000, "walrus again")})));
  EXPECT_EQ(search("q1", "walrus"), (std::pair<std::int64_t, std::vector<std::string>>{1, {"a"}}));
  expect_search_index_consistent(store.file);
}

TEST_F(CacheClearing, DeletingAQueueWithoutMessagesSucceeds) {
  const auto messages = rows_of("messages");
  for (const char* queue : {"q3", "not-a-queue"}) {
    auto deleted = store.await(store.db->delete_queue_messages(queue));
    EXPECT_TRUE(deleted) << queue;
  }
  EXPECT_EQ(rows_of("messages"), messages);
  ASSERT_TRUE(store.await(store.db->delete_queue_messages("q1")));
  EXPECT_TRUE(store.await(store.db->delete_queue_messages("q1"))) << "a second time finds nothing to delete";
  expect_search_index_consistent(store.file);
}

// The store's three files, in bytes.
std::uintmax_t disk_use(const std::filesystem::path& file) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

std::uintmax_t log_size(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file.string() + "-wal", ec);
  return ec ? 0 : size;
}

// A queue holding most of the store is cleared by keeping the rest (its facet rows set aside, the
// search index rebuilt), one holding few by deleting its own rows: either way what is left is the
// other queues' cache, whole and searchable, and the cleared queue has nothing left.
TEST(CacheClearingForms, EitherFormLeavesTheOtherQueuesWholeAndSearchable) {
  struct Case {
    const char* name;
    int cleared_messages;
    int kept_messages;
  };
  const Case cases[] = {{"the queue holds most messages", 30, 6}, {"the queue holds few messages", 6, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture store;
    ASSERT_TRUE(store.open_and_initialize());
    insert_queue(store.file, "gone");
    insert_queue(store.file, "kept");
    std::vector<ombrel::records::CachedMessage> messages;
    for (int i = 0; i < std::max(c.cleared_messages, c.kept_messages); ++i) {
      const auto body = [i](const char* word) {
        return fmt::format(R"({{"kind":"{}","n":{},"tags":["t{}","u{}"],"note":"{} {}"}})", word, i, i % 3, i % 5,
                           word, i % 2 ? "odd" : "even");
      };
      if (i < c.cleared_messages)
        messages.push_back(make_message("gone", fmt::format("g{}", i), 1000 + i, body("walrus")));
      if (i < c.kept_messages)
        messages.push_back(make_message("kept", fmt::format("k{}", i), 1000 + i, body("narwhal")));
    }
    ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
    const auto kept_query = [](const std::string& table, const std::string& column) {
      return fmt::format(
          "SELECT * FROM {} WHERE {} IN (SELECT rowid FROM messages WHERE queue_id = 'kept') ORDER BY 1, 2, 3", table,
          column);
    };
    const auto kept_messages =
        query_sql(store.file, "SELECT rowid, * FROM messages WHERE queue_id = 'kept' ORDER BY 1");
    const auto kept_facets = query_sql(store.file, kept_query("message_facet_values", "message_rowid"));
    const auto kept_sets = query_sql(store.file, "SELECT * FROM message_facet_sets WHERE queue_id = 'kept' ORDER BY 1");
    ASSERT_EQ(kept_sets.size(), static_cast<std::size_t>(c.kept_messages));
    const auto kept_counts =
        query_sql(store.file, "SELECT * FROM facet_value_counts WHERE queue_id = 'kept' ORDER BY 1, 2, 3, 4");
    const auto kept_name_counts =
        query_sql(store.file, "SELECT * FROM facet_name_counts WHERE queue_id = 'kept' ORDER BY 1, 2");
    const auto kept_matches =
        query_sql(store.file, "SELECT rowid FROM message_search WHERE message_search MATCH 'narwhal odd' ORDER BY 1");
    ASSERT_EQ(kept_matches.size(), static_cast<std::size_t>(c.kept_messages / 2));

    auto deleted = store.await(store.db->delete_queue_messages("gone"));
    ASSERT_TRUE(deleted) << deleted.error().display_text();

    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM messages WHERE queue_id = 'gone'"), "0");
    EXPECT_EQ(
        scalar_sql(store.file,
                   "SELECT COUNT(*) FROM message_facet_values WHERE message_rowid NOT IN (SELECT rowid FROM messages)"),
        "0");
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM facet_value_counts WHERE queue_id = 'gone'"), "0");
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM facet_name_counts WHERE queue_id = 'gone'"), "0");
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'walrus'"), "0");
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM message_search_docsize"), std::to_string(c.kept_messages));
    expect_search_index_consistent(store.file);

    EXPECT_EQ(query_sql(store.file, "SELECT rowid, * FROM messages WHERE queue_id = 'kept' ORDER BY 1"), kept_messages);
    EXPECT_EQ(query_sql(store.file, kept_query("message_facet_values", "message_rowid")), kept_facets);
    EXPECT_EQ(query_sql(store.file, "SELECT * FROM message_facet_sets WHERE queue_id = 'kept' ORDER BY 1"), kept_sets);
    EXPECT_EQ(
        scalar_sql(store.file,
                   "SELECT COUNT(*) FROM message_facet_sets WHERE message_rowid NOT IN (SELECT rowid FROM messages)"),
        "0");
    EXPECT_EQ(query_sql(store.file, "SELECT * FROM facet_value_counts WHERE queue_id = 'kept' ORDER BY 1, 2, 3, 4"),
              kept_counts);
    EXPECT_EQ(query_sql(store.file, "SELECT * FROM facet_name_counts WHERE queue_id = 'kept' ORDER BY 1, 2"),
              kept_name_counts);
    EXPECT_EQ(
        query_sql(store.file, "SELECT rowid FROM message_search WHERE message_search MATCH 'narwhal odd' ORDER BY 1"),
        kept_matches);

    // Deleting one kept message alone (as publishing does) still takes its facets and counts along.
    exec_sql(store.file, "DELETE FROM messages WHERE queue_id = 'kept' AND message_id = 'k0'");
    EXPECT_EQ(
        scalar_sql(store.file,
                   "SELECT COUNT(*) FROM message_facet_values WHERE message_rowid NOT IN (SELECT rowid FROM messages)"),
        "0");
    EXPECT_EQ(scalar_sql(store.file,
                         "SELECT message_count FROM facet_name_counts AS c INNER JOIN facet_names AS n "
                         "ON n.id = c.name_id WHERE c.queue_id = 'kept' AND n.facet_key_normalized = 'kind'"),
              std::to_string(c.kept_messages - 1));
  }
}

// Clearing gives the room it freed back: the store's files (the file, its write-ahead log and the
// log's shared memory) take no more room afterwards than before, the log is empty, and no free
// page is left where the file can give them back: in a store made by this program (auto_vacuum),
// and in a store made before it gave pages back, which a clear that frees most of it writes anew.
TEST(CacheClearingRoom, TheFreedRoomIsGivenBack) {
  struct Case {
    const char* name;
    bool made_before;       // the file's first page written before the store set auto_vacuum
    const char* queue;      // "big" holds most of the cache, "small" a tenth of it
    bool no_free_page_left;
  };
  const Case cases[] = {
      {"a new store, most of it cleared", false, "big", true},
      {"a new store, a small queue cleared", false, "small", true},
      {"an older store, most of it cleared", true, "big", true},
      {"an older store, a small queue cleared", true, "small", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture store;
    if (c.made_before) exec_sql(store.file, "PRAGMA user_version = 0;");
    ASSERT_TRUE(store.open_and_initialize());
    EXPECT_EQ(scalar_sql(store.file, "PRAGMA auto_vacuum"), c.made_before ? "0" : "2");
    insert_queue(store.file, "big");
    insert_queue(store.file, "small");
    std::vector<ombrel::records::CachedMessage> messages;
    for (int i = 0; i < 220; ++i) {
      const char* queue = i % 11 == 0 ? "small" : "big";
      messages.push_back(make_message(queue, fmt::format("m{}", i), 1000 + i,
                                      fmt::format(R"({{"n":{},"note":"{}"}})", i, std::string(6000, 'a' + i % 26))));
    }
    ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
    // Measured with the log emptied into the file: the room the cache itself takes.
    ASSERT_TRUE(store.await(store.db->truncate_log()));
    ASSERT_EQ(log_size(store.file), 0u);
    const auto before = disk_use(store.file);

    auto deleted = store.await(store.db->delete_queue_messages(c.queue));
    ASSERT_TRUE(deleted) << deleted.error().display_text();

    EXPECT_LE(disk_use(store.file), before);
    EXPECT_EQ(log_size(store.file), 0u);
    if (c.no_free_page_left) {
      EXPECT_EQ(scalar_sql(store.file, "PRAGMA freelist_count"), "0");
    }
    if (std::string_view(c.queue) == "big") {
      EXPECT_LT(disk_use(store.file), before / 2) << "most of the file was freed";
      EXPECT_EQ(scalar_sql(store.file, "PRAGMA auto_vacuum"), "2") << "a file written anew gives its pages back";
    }
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM messages"),
              std::to_string(std::string_view(c.queue) == "big" ? 20 : 200));
    expect_search_index_consistent(store.file);
    // Closing the store leaves no log behind.
    store.db.reset();
    EXPECT_EQ(log_size(store.file), 0u);
  }
}

// Every connection cuts the write-ahead log back to a bounded size whenever the log starts anew, so a
// large transaction does not leave a log of its size beside the file for the life of the store.
TEST(CacheClearingRoom, TheLogIsCutBackToABoundedSize) {
  StoreFixture store;
  store.options.max_connections = 3;
  ASSERT_TRUE(store.open_and_initialize());
  for (int i = 0; i < 3; ++i) {
    auto limit = store.await(store.db->run_on_connection([](Connection& c) -> DbResult<std::string> {
      const auto row = OMBREL_TRY(c.fetch_optional("PRAGMA journal_size_limit"));
      return row ? std::to_string(OMBREL_TRY(row->integer("journal_size_limit"))) : std::string();
    }));
    ASSERT_TRUE(limit);
    EXPECT_EQ(*limit, std::to_string(Connection::log_size_limit_bytes));
  }
}

// A reader still holding the log when the clear ends keeps the log from being emptied: the clear is
// done all the same, and the next emptying, once the reader has gone, empties it.
TEST(CacheClearingRoom, AReaderHoldingTheLogDoesNotFailTheClear) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  insert_queue(store.file, "q1");
  insert_queue(store.file, "q2");
  std::vector<ombrel::records::CachedMessage> messages;
  for (int i = 0; i < 40; ++i) {
    messages.push_back(make_message(i % 4 ? "q1" : "q2", fmt::format("m{}", i), 1000 + i, std::string(3000, 'x')));
  }
  ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(store.file.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM messages;", nullptr, nullptr, nullptr), SQLITE_OK);

  auto deleted = store.await(store.db->delete_queue_messages("q1"));
  EXPECT_TRUE(deleted) << deleted.error().display_text();
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM messages"), "10");
  EXPECT_GT(log_size(store.file), 0u) << "the reader's snapshot is still in the log";

  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  ASSERT_TRUE(store.await(store.db->truncate_log()));
  EXPECT_EQ(log_size(store.file), 0u);
  expect_search_index_consistent(store.file);
}

// Whether a byte of the store's file or of its log holds `text`.
bool store_files_hold(const std::filesystem::path& file, std::string_view text) {
  for (const char* suffix : {"", "-wal"}) {
    if (ombrel::testing::read_file(file.string() + suffix).find(text) != std::string::npos) return true;
  }
  return false;
}

// How a clear of `queue` in a process of its own ended: its wait status. With `kill_after`, the
// process is killed (SIGKILL) at the write that takes the bytes written from the first write into
// the file itself (a checkpoint, after the deletion's commit) past that; with `measured`, the bytes
// written from there to the clear's end are written there.
int clear_in_a_process(const std::filesystem::path& file, const std::string& queue,
                       std::optional<std::int64_t> kill_after, const std::filesystem::path& measured = {}) {
  return ombrel::testing::status_of_a_process([&] {
    ombrel::support::Runtime runtime(1);
    auto opened = ombrel::testing::run_to_end(runtime, Database::open(file, runtime.executor()));
    if (!opened || !ombrel::testing::run_to_end(runtime, (*opened)->initialize())) return 1;
    ombrel::testing::KillAfterWrites writes(kill_after,
                                            ombrel::testing::KillAfterWrites::CountFrom::first_database_write);
    if (!ombrel::testing::run_to_end(runtime, (*opened)->delete_queue_messages(queue))) return 2;
    if (!measured.empty()) std::ofstream(measured) << writes.written();
    return 0;
  });
}

// A clear that cuts the pages it frees from the file afterwards (a store with auto_vacuum, or most
// of the store cleared) does not zero them, and its deletion commits before they are cut. A process
// killed after that commit, before or while the room is given back, leaves the rest of the clear
// to the next start: after it, no byte of the store's file or log holds a cleared message's text,
// no free page is left, and the other queue is whole.
TEST(CacheClearingRoom, AClearKilledBeforeItsRoomIsGivenBackIsFinishedByTheNextStart) {
  struct Case {
    const char* name;
    bool made_before;  // the file's first page written before the store set auto_vacuum
    std::string queue;
    std::string other;
  };
  const Case cases[] = {
      {"a new store, most of it cleared", false, "big", "small"},
      {"a new store, a small queue cleared", false, "small", "big"},
      {"an older store, most of it cleared", true, "big", "small"},
  };
  // Each queue's messages carry their queue's own text, which no search term holds.
  const auto text_of = [](const std::string& queue) { return fmt::format("Body-Of:{}!", queue); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrel::testing::TempDir dir;
    const auto made = dir / "made.db";
    {
      StoreFixture store;
      if (c.made_before) exec_sql(store.file, "PRAGMA user_version = 0;");
      ASSERT_TRUE(store.open_and_initialize());
      insert_queue(store.file, "big");
      insert_queue(store.file, "small");
      std::vector<ombrel::records::CachedMessage> messages;
      for (int i = 0; i < 220; ++i) {
        const std::string queue = i % 11 == 0 ? "small" : "big";
        messages.push_back(make_message(queue, fmt::format("m{}", i), 1000 + i,
                                        fmt::format(R"({{"n":{},"note":"{} {} {}"}})", i, text_of(queue),
                                                    std::string(6000, 'a' + i % 26), text_of(queue))));
      }
      ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
      ASSERT_TRUE(store.await(store.db->truncate_log()));
      store.db.reset();
      std::filesystem::copy_file(store.file, made);
    }
    const auto other_rows =
        query_sql(made, fmt::format("SELECT rowid, * FROM messages WHERE queue_id = '{}' ORDER BY 1", c.other));
    ASSERT_FALSE(other_rows.empty());

    // The bytes a whole clear writes from its first checkpoint on.
    const auto whole = dir / "whole" / "cache.db";
    std::filesystem::create_directories(whole.parent_path());
    std::filesystem::copy_file(made, whole);
    const int whole_status = clear_in_a_process(whole, c.queue, std::nullopt, dir / "written");
    ASSERT_TRUE(WIFEXITED(whole_status) && WEXITSTATUS(whole_status) == 0) << whole_status;
    const auto written = static_cast<double>(std::stoll(ombrel::testing::read_file(dir / "written")));
    ASSERT_GT(written, 0);

    for (const double share : {0.0, 0.5, 0.95}) {
      SCOPED_TRACE(share);
      const auto file = dir / fmt::format("killed-{}", share) / "cache.db";
      std::filesystem::create_directories(file.parent_path());
      std::filesystem::copy_file(made, file);
      const int status = clear_in_a_process(file, c.queue, static_cast<std::int64_t>(share * written));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the clear was not killed: " << status;
      if (share == 0.0) {
        EXPECT_TRUE(store_files_hold(file, text_of(c.queue))) << "the freed pages still hold the cleared text";
      }

      {
        // The next start, the store open as the program keeps it.
        ombrel::support::Runtime runtime(1);
        auto opened = ombrel::testing::run_to_end(runtime, Database::open(file, runtime.executor()));
        ASSERT_TRUE(opened);
        // The room given back is the start's one step, shown as a compaction is: its share unknown.
        std::vector<std::string> told;
        auto report = [&told](const ombrel::records::StartupProgress& progress) {
          told.push_back(fmt::format("{}/{} {} {}", progress.step, progress.steps, progress.label,
                                     progress.step_fraction ? "share" : "no share"));
        };
        ASSERT_TRUE(ombrel::testing::run_to_end(runtime, (*opened)->initialize(report)));
        EXPECT_EQ(told,
                  std::vector<std::string>{"1/1 Giving the space a cleared cache freed back to the disk no share"});
        EXPECT_FALSE(store_files_hold(file, text_of(c.queue)));
        EXPECT_TRUE(store_files_hold(file, text_of(c.other)));
      }
      EXPECT_EQ(scalar_sql(file, fmt::format("SELECT COUNT(*) FROM messages WHERE queue_id = '{}'", c.queue)), "0");
      EXPECT_EQ(query_sql(file, fmt::format("SELECT rowid, * FROM messages WHERE queue_id = '{}' ORDER BY 1", c.other)),
                other_rows);
      EXPECT_EQ(scalar_sql(file, "PRAGMA freelist_count"), "0");
      EXPECT_EQ(scalar_sql(file, "PRAGMA integrity_check"), "ok");
      expect_search_index_consistent(file);
    }
  }
}

// A purge writes the file anew but keeps its auto_vacuum mode: an update's compaction that an
// earlier start left owed is still owed after it, and the next start does it.
TEST(CacheClearingRoom, APurgeLeavesOwedWorkToTheNextStart) {
  StoreFixture store;
  exec_sql(store.file, "PRAGMA user_version = 0;");  // a file made before the store set auto_vacuum
  ASSERT_TRUE(store.open_and_initialize());
  exec_sql(store.file, "INSERT INTO app_settings (key, value) VALUES ('owed_compaction_of_an_update', '1');");
  ASSERT_TRUE(store.await(store.db->purge_cache()));
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA auto_vacuum"), "0");
  ASSERT_TRUE(store.await(store.db->initialize()));
  EXPECT_EQ(scalar_sql(store.file, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM app_settings WHERE key = 'owed_compaction_of_an_update'"),
            "0");
}

TEST_F(CacheClearing, PurgeEmptiesEveryTableButThePolicyAcceptance) {
  const auto migrations = rows_of("schema_migrations");
  ASSERT_EQ(migrations.size(), embedded_migrations().size());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("purge {}", round));
    auto purged = store.await(store.db->purge_cache());
    ASSERT_TRUE(purged) << purged.error().display_text();
    for (const char* table : {"queues", "messages", "facet_names", "message_facet_values", "message_facet_sets",
                              "facet_value_counts", "facet_name_counts", "queue_ui_state", "staged_actions",
                              "publish_runs", "staged_action_history"}) {
      EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
    }
    EXPECT_EQ(rows_of("app_settings").size(), 1u);
    EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'policy_acceptance'"), R"({"accepted":true})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'walrus'"), "0");
    expect_search_index_consistent(store.file);
    EXPECT_EQ(rows_of("schema_migrations"), migrations);
  }

  // The store is usable afterwards: a queue and its messages can be cached and searched again.
  insert_queue(store.file, "q1");
  ASSERT_TRUE(store.await(store.db->cache_messages(std::vector{make_message("q1", "z", 1000, "walrus anew")})));
  EXPECT_EQ(search("q1", "walrus"), (std::pair<std::int64_t, std::vector<std::string>>{1, {"z"}}));
  expect_search_index_consistent(store.file);
}

}  // namespace
