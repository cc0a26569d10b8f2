// The first start of this version on a store of the version before the compact facets: the page
// says the cache is being updated while the core migrates and compacts it, and then shows the
// workspace; cache.db afterwards records every migration and keeps every row.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "journey.hpp"
#include "testing/store_fixture.hpp"

namespace ombrel::e2e {
namespace {

// Enough facets that the update lasts well beyond the page's load (seconds under the sanitizers),
// so the page is there to show it.
constexpr int kMessages = 30'000;
constexpr int kFacetsPerMessage = 40;

// Fills the store (today's layout, made by the program's first start) with messages and their
// facets, then turns it into the older layout.
void fill_as_an_older_store(const std::filesystem::path& file) {
  database::testing::exec_sql(
      file,
      fmt::format(
          "INSERT INTO queues (id, name, url, region, queue_type) VALUES"
          " ('older-queue', 'older-queue', 'http://127.0.0.1:1/000000000000/older-queue', 'us-east-1', 'Standard');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
          " INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, searchable_text,"
          " system_attributes, message_attributes, sent_timestamp, sent_timestamp_ms, approximate_receive_count)"
          " SELECT 'older-queue#m' || i, 'older-queue', 'older-queue', 'm' || i, 'h', printf('{{\"order\":%d}}', i),"
          " 'order ' || i, '{{}}', '{{}}', '2026-01-01T00:00:00Z', 1767225600000 + i, 1 FROM n;"
          "INSERT INTO message_search (message_search) VALUES ('rebuild');"
          "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < {1})"
          " INSERT INTO facet_names (scope, facet_key_normalized, facet_label) SELECT 'body', 'key' || j, 'key' || j FROM k;"
          "INSERT INTO message_facet_values (message_rowid, name_id, facet_value)"
          " SELECT m.rowid, f.id, 'value ' || ((m.rowid * f.id) % 101) FROM messages AS m, facet_names AS f;",
          kMessages, kFacetsPerMessage));
  database::testing::turn_into_older_facet_layout(file);
}

TEST_F(Journey, AnOlderStoreIsUpdatedBehindANoticeAndTheWorkspaceFollows) {
  accept_policy();
  stop_program();
  fill_as_an_older_store(cache_db());
  ASSERT_EQ(cache_value("SELECT max(version) FROM schema_migrations"), "6");

  start_program();
  page().wait_for(text_containing("Updating the message cache"));
  const auto step = page().text_of(page().find(css("[data-testid=startup-step]")));
  EXPECT_NE(step.find("of 2:"), std::string::npos) << step;
  page().screenshot("upgrade-notice");

  // The notice gives way to the page once the core is ready: the first-run card.
  page().wait_for(button("Set Up AWS Credentials"), std::chrono::seconds(240));
  EXPECT_FALSE(page().try_find(css("[data-testid=startup-notice]")).has_value());
  EXPECT_EQ(cache_rows("SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}}));
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = 'older-queue'"), std::to_string(kMessages));
  EXPECT_EQ(cache_value("SELECT count(*) FROM message_facet_values"), std::to_string(kMessages * kFacetsPerMessage));
  EXPECT_EQ(cache_value("SELECT sum(message_count) FROM facet_name_counts"),
            std::to_string(kMessages * kFacetsPerMessage));
  EXPECT_EQ(cache_value("SELECT count(*) FROM sqlite_master WHERE name = 'message_facets'"), "0");
  EXPECT_EQ(cache_value("PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(cache_value("PRAGMA freelist_count"), "0");

  // Then the workspace.
  connect_through_setup();
}

}  // namespace
}  // namespace ombrel::e2e
