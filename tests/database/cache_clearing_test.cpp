// Throwing cached data away: one queue's messages with their facets and search entries, and the
// purge of the whole local cache.
#include "database/message_query.hpp"
#include "testing/store_fixture.hpp"

#include <fmt/format.h>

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
  const auto q2_facets = rows_of("message_facet_values", "message_rowid IN (SELECT rowid FROM messages WHERE queue_id = 'q2')");
  const auto q2_counts = rows_of("facet_value_counts", "queue_id = 'q2'");
  const auto q2_name_counts = rows_of("facet_name_counts", "queue_id = 'q2'");
  ASSERT_NE(scalar("SELECT COUNT(*) FROM facet_value_counts WHERE queue_id = 'q1'"), "0");
  ASSERT_FALSE(q2_facets.empty());
  ASSERT_NE(scalar("SELECT COUNT(*) FROM message_facet_values WHERE message_rowid IN (SELECT rowid FROM messages WHERE queue_id = 'q1')"), "0");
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
  EXPECT_EQ(rows_of("message_facet_values", "message_rowid IN (SELECT rowid FROM messages WHERE queue_id = 'q2')"), q2_facets);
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

TEST_F(CacheClearing, PurgeEmptiesEveryTableButThePolicyAcceptance) {
  const auto migrations = rows_of("schema_migrations");
  ASSERT_EQ(migrations.size(), 8u);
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
