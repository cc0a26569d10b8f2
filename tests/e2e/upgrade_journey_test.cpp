// The first start of this version on a store of the version before the compact facets: the page
// says the cache is being updated while the core migrates and compacts it, and then shows the
// workspace; cache.db afterwards records every migration and keeps every row. A start that finds a
// clear's room owed says so the same way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "database/migrations.hpp"
#include "journey.hpp"
#include "testing/store_fixture.hpp"

namespace ombrel::e2e {
namespace {

// The versions recorded by a store migrated up to `last`, one per row.
std::vector<std::vector<std::string>> versions_up_to(std::size_t last) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t version = 1; version <= last; ++version) rows.push_back({std::to_string(version)});
  return rows;
}

// Every embedded migration recorded.
std::vector<std::vector<std::string>> every_version() { return versions_up_to(database::embedded_migrations().size()); }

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
          " INSERT INTO facet_names (scope, facet_key_normalized, facet_label) SELECT 'body', 'key' || j, 'key' || j "
          "FROM k;"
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
  // Each migration after the sixth is a step, and the compaction one more.
  const auto steps = database::embedded_migrations().size() - 6 + 1;
  EXPECT_NE(step.find(fmt::format("of {}:", steps)), std::string::npos) << step;
  page().screenshot("upgrade-notice");

  // The notice gives way to the page once the core is ready: the first-run card.
  page().wait_for(button("Set Up AWS Credentials"), std::chrono::seconds(240));
  EXPECT_FALSE(page().try_find(css("[data-testid=startup-notice]")).has_value());
  EXPECT_EQ(cache_rows("SELECT version FROM schema_migrations ORDER BY version"),
            every_version());
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = 'older-queue'"), std::to_string(kMessages));
  EXPECT_EQ(cache_value("SELECT count(*) FROM message_facet_values"), std::to_string(kMessages * kFacetsPerMessage));
  EXPECT_EQ(cache_value("SELECT sum(message_count) FROM facet_name_counts"),
            std::to_string(kMessages * kFacetsPerMessage));
  EXPECT_EQ(cache_value("SELECT count(*) FROM message_facet_sets"), std::to_string(kMessages));
  EXPECT_EQ(cache_value("SELECT count(*) FROM sqlite_master WHERE name = 'message_facets'"), "0");
  EXPECT_EQ(cache_value("PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(cache_value("PRAGMA freelist_count"), "0");

  // Then the workspace.
  connect_through_setup();
}

// The window closed while the update runs: the program ends at once with code 0 (no signal, no
// teardown under the running update), the store is whole and still of the older layout (the
// update's transaction never committed), and the next start updates it and goes on.
TEST_F(Journey, ClosingTheWindowDuringTheUpdateEndsTheProgramAndTheNextStartUpdatesAgain) {
  accept_policy();
  stop_program();
  fill_as_an_older_store(cache_db());
  ASSERT_EQ(cache_value("SELECT max(version) FROM schema_migrations"), "6");

  // The program lingers a few seconds after its exit handlers, so a teardown that ran while the
  // update goes on would show (a read of a freed object or a crash), not only now and then.
  record_exit_status(
      {"LD_PRELOAD=" OMBREL_LINGERING_EXIT_SHIM, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
  start_program();
  page().wait_for(text_containing("Updating the message cache"));
  end_session();
  EXPECT_EQ(wait_for_exit(), 0);
  stop_program();

  EXPECT_EQ(cache_value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(cache_rows("SELECT version FROM schema_migrations ORDER BY version"),
            versions_up_to(6));
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = 'older-queue'"), std::to_string(kMessages));
  EXPECT_EQ(cache_value("SELECT count(*) FROM message_facets"), std::to_string(kMessages * kFacetsPerMessage));

  start_program();
  page().wait_for(button("Set Up AWS Credentials"), std::chrono::seconds(240));
  EXPECT_EQ(cache_value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(cache_rows("SELECT version FROM schema_migrations ORDER BY version"),
            every_version());
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = 'older-queue'"), std::to_string(kMessages));
  EXPECT_EQ(cache_value("SELECT count(*) FROM message_facet_values"), std::to_string(kMessages * kFacetsPerMessage));
}

// A clear whose process ended before it gave its room back (the messages deleted and the room
// recorded as owed, the freed pages still holding their text): the next start gives the room back
// behind the same notice as an update's compaction, then shows the workspace; cache.db afterwards
// holds no free page and none of the cleared text, and the other queue whole.
TEST_F(Journey, AClearsOwedRoomIsGivenBackBehindTheNoticeAtTheNextStart) {
  accept_policy();
  stop_program();
  // Large enough that writing the store anew lasts well beyond the page's load.
  constexpr int kKept = 60'000, kCleared = 40'000;
  database::testing::exec_sql(
      cache_db(),
      fmt::format(
          "INSERT INTO queues (id, name, url, region, queue_type) VALUES"
          " ('kept', 'kept', 'http://127.0.0.1:1/000000000000/kept', 'us-east-1', 'Standard'),"
          " ('cleared', 'cleared', 'http://127.0.0.1:1/000000000000/cleared', 'us-east-1', 'Standard');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0} + {1})"
          " INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, searchable_text,"
          " system_attributes, message_attributes, sent_timestamp, sent_timestamp_ms, approximate_receive_count)"
          " SELECT q || '#m' || i, q, q, 'm' || i, 'h',"
          " printf('{{\"order\":%d,\"note\":\"%s %s\"}}', i, upper(q) || '-TEXT', hex(randomblob(4000))),"
          " 'order ' || i, '{{}}', '{{}}', '2026-01-01T00:00:00Z', 1767225600000 + i, 1"
          " FROM (SELECT i, CASE WHEN i <= {0} THEN 'kept' ELSE 'cleared' END AS q FROM n);"
          "PRAGMA secure_delete = OFF;"
          "BEGIN; DELETE FROM messages WHERE queue_id = 'cleared';"
          " INSERT INTO app_settings (key, value) VALUES ('owed_room_of_a_clear', '1'); COMMIT;"
          "PRAGMA wal_checkpoint(TRUNCATE);",
          kKept, kCleared));
  ASSERT_NE(cache_value("PRAGMA freelist_count"), "0");

  start_program();
  page().wait_for(text_containing("Giving the space a cleared cache freed back to the disk"));
  const auto step = page().text_of(page().find(css("[data-testid=startup-step]")));
  EXPECT_EQ(step, "Step 1 of 1: Giving the space a cleared cache freed back to the disk");
  // The step cannot count its work: its bar has no value and moves, its indicator running an
  // animation and standing elsewhere at a later look.
  const std::string where_the_indicator_is = R"(
    const bar = document.querySelector('[data-testid=startup-notice] [role=progressbar]');
    const indicator = bar?.firstElementChild;
    if (!indicator) return null;
    return {valued: bar.hasAttribute('aria-valuenow'), left: indicator.getBoundingClientRect().left,
            running: indicator.getAnimations().filter((a) => a.playState === 'running').length};)";
  const auto first_look = page().execute(where_the_indicator_is);
  ASSERT_TRUE(first_look.is_object()) << first_look;
  EXPECT_EQ(first_look["valued"], false) << first_look;
  EXPECT_EQ(first_look["running"], 1) << first_look;
  page().screenshot("owed-room-notice");
  page().wait_until("the bar of the owed room's step to move", [&](std::string& seen) {
    const auto look = page().execute(where_the_indicator_is);
    seen = look.dump();
    return look.is_object() && look["left"] != first_look["left"];
  });

  page().wait_for(button("Set Up AWS Credentials"), std::chrono::seconds(240));
  EXPECT_FALSE(page().try_find(css("[data-testid=startup-notice]")).has_value());
  stop_program();
  EXPECT_EQ(cache_value("SELECT count(*) FROM app_settings WHERE key = 'owed_room_of_a_clear'"), "0");
  EXPECT_EQ(cache_value("PRAGMA freelist_count"), "0");
  EXPECT_EQ(cache_value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = 'kept'"), std::to_string(kKept));
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = 'cleared'"), "0");
  for (const char* suffix : {"", "-wal"}) {
    const auto bytes = testing::read_file(cache_db().string() + suffix);
    EXPECT_EQ(bytes.find("CLEARED-TEXT"), std::string::npos) << suffix;
    if (*suffix == '\0') {
      EXPECT_NE(bytes.find("KEPT-TEXT"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ombrel::e2e
