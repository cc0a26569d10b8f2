/*
 * Runs the message cache against a real database file and checks the outcome mostly by reading its
 * tables with plain SQL. Changes go through the store's asynchronous operations, which a test
 * waits on before it looks at the file, so each check sees finished work. Some tests first alter
 * rows directly by SQL to set up stored states the next operation has to cope with. Rows, search
 * entries, facet tables and cache figures are checked together because one write or delete has to
 * keep them all in step. The last test opens a pool of its own to check waiting for a connection.
 */
#include "testing/store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

namespace {

using namespace ombrel::database;
using namespace ombrel::database::testing;
using ombrel::records::CachedMessage;
using ombrel::records::ExternalPayloadStatus;

class MessageCache : public ::testing::Test {
 protected:
  // The queues have to exist before a message is cached, since a message of an unknown queue fails
  // its whole batch. A failed assertion here also keeps the test's body from running.
  void SetUp() override {
    ASSERT_TRUE(store.open_and_initialize());
    insert_queue(store.file, "q1");
    insert_queue(store.file, "q2");
  }

  // Blocks until the batch is done, so the vector outlives the operation. The answer is the number
  // of messages written, which is lower than the number given when older copies are skipped.
  DbResult<std::uint64_t> cache(std::vector<CachedMessage> messages) {
    return store.await(store.db->cache_messages(messages));
  }

  // The value comes back as text whatever its type, so numbers are compared with strings such as
  // "2".
  std::string count(const std::string& sql) { return scalar_sql(store.file, sql); }

  // The delete step of publishing: the message's search entry, then its row, in one transaction.
  DbResult<void> delete_as_publishing(const std::string& queue_id, const std::string& message_id) {
    auto removal = [queue_id, message_id](Connection& c) -> DbResult<void> {
      // The row has to be read before it is deleted: its search entry is removed by rowid and
      // searchable text, and both are gone after the DELETE. A missing row ends the job before
      // anything is removed.
      const auto state = OMBREL_TRY(Database::get_message_row_state(c, queue_id, message_id));
      if (!state) return std::unexpected(DbError::invalid_data("missing"));
      OMBREL_TRY_VOID(Database::delete_search_entry(c, state->rowid, state->searchable_text));
      // Nothing here touches the facet tables, yet the tests expect the message's facet values and
      // counts to be gone afterwards.
      OMBREL_TRY(c.execute("DELETE FROM messages WHERE queue_id = ? AND message_id = ?", {queue_id, message_id}));
      return {};
    };
    return store.await(store.db->run_in_transaction(std::move(removal)));
  }

  StoreFixture store;
};

// An empty batch is a success with a count of 0, not an error.
TEST_F(MessageCache, EmptyBatchWritesNothing) {
  auto written = cache({});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
}

TEST_F(MessageCache, WriteUpdateAndDeleteKeepTheSearchIndexConsistent) {
  auto first = make_message("q1", "m1", 1000, R"({"orderId":"A-1","colour":"red"})", {{"SenderId", "alice"}});
  auto second = make_message("q1", "m2", 2000, "plain walrus text");
  auto written = cache({first, second});
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(written) << written.error().display_text();
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), "2");
  // Three facets: orderId and colour from the JSON body, and SenderId from the attributes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_facet_values WHERE message_rowid = "
                  "(SELECT rowid FROM messages WHERE id = 'q1/m1')"),
            "3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'walrus'"), "1");
  // The preview is the orderId value, not the raw body. The message was made with 1000 ms and no
  // separate cache time, so both times read one second after the epoch.
  EXPECT_EQ(
      count("SELECT preview_text || '|' || sent_timestamp || '|' || cached_at FROM messages WHERE message_id = 'm1'"),
      "A-1|1970-01-01T00:00:01+00:00|1970-01-01T00:00:01+00:00");
  // Facet rows point at their message by rowid, so a rewrite that gave the row a new one would cut
  // them off from it.
  const auto rowid_before = count("SELECT rowid FROM messages WHERE message_id = 'm2'");

  // A later receive of the same messages replaces everything but the cache id and the rowid.
  auto newer = make_message("q1", "m2", 2000, "plain narwhal text", {}, 5000);
  // Queue and message id decide which row is rewritten. The differing cache id must neither add a
  // second row nor replace the stored q1/m2.
  newer.id = "another-id";
  auto newer_first = make_message("q1", "m1", 1000, R"({"orderId":"A-1"})", {}, 5000);
  ASSERT_TRUE(cache({newer, newer_first}));
  EXPECT_EQ(count("SELECT id FROM messages WHERE message_id = 'm2'"), "q1/m2");
  EXPECT_EQ(count("SELECT rowid FROM messages WHERE message_id = 'm2'"), rowid_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'walrus'"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'narwhal'"), "1");
  // The rewritten m1 has no colour and no SenderId, so those two facet rows must go and not pile
  // up next to the new one.
  EXPECT_EQ(count("SELECT group_concat(n.facet_label) FROM message_facet_values AS f INNER JOIN facet_names AS n"
                  " ON n.id = f.name_id WHERE f.message_rowid = (SELECT rowid FROM messages WHERE id = 'q1/m1')"),
            "orderId");
  // The values red and alice are no longer used by a message of q1, so they must vanish from the
  // counts. The plain text of m2 adds no facet.
  EXPECT_EQ(count("SELECT group_concat(facet_value) FROM facet_value_counts WHERE queue_id = 'q1'"), "A-1");
  expect_search_index_consistent(store.file);

  // m1 was the last message with facets, so all three facet tables must end up empty although m2
  // is still stored.
  ASSERT_TRUE(delete_as_publishing("q1", "m1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_facet_values"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM facet_value_counts"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM facet_name_counts"), "0");
  // The text left in m2 has no word "a", so a hit here would be a leftover of m1's "A-1".
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'a'"), "0");
  expect_search_index_consistent(store.file);
}

TEST_F(MessageCache, OlderWritesAreSkippedEqualOnesWritten) {
  ASSERT_TRUE(cache({make_message("q1", "m1", 1000, "stored", {}, 5000)}));
  // The last argument is the cache time: 4000 is older than the stored 5000, so the copy is
  // skipped and the batch still succeeds with 0. An equal time, as in the next write, replaces the
  // row.
  auto older = cache({make_message("q1", "m1", 1000, "older", {}, 4000)});
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, 0u);
  EXPECT_EQ(count("SELECT body FROM messages"), "stored");
  auto equal = cache({make_message("q1", "m1", 1000, "equal", {}, 5000)});
  ASSERT_TRUE(equal);
  EXPECT_EQ(*equal, 1u);
  EXPECT_EQ(count("SELECT body FROM messages"), "equal");

  // Copies of one message in one batch are written in order. With equal times the second
  // overwrites the first and both count, giving 2 for a single row.
  auto twice =
      cache({make_message("q1", "m2", 1000, "first", {}, 6000), make_message("q1", "m2", 1000, "second", {}, 6000)});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, 2u);
  EXPECT_EQ(count("SELECT body FROM messages WHERE message_id = 'm2'"), "second");
  expect_search_index_consistent(store.file);
}

// A stored payload is kept when four things hold: the incoming copy failed or needs a manual
// retrieval, its reference equals the stored one, the stored body is not empty, and the stored
// status is exactly a resolved one. Each case marked false breaks one of them.
TEST_F(MessageCache, ResolvedPayloadSurvivesAnUnresolvedCopy) {
  struct Case {
    const char* name;
    ExternalPayloadStatus incoming_status;
    std::string incoming_ref;
    std::string stored_body;
    std::string stored_status;
    bool preserved;
  };
  const Case cases[] = {
      {"retrieval failed, same reference", ExternalPayloadStatus::RetrievalFailed, "R", "B", "manual_resolved", true},
      {"manual required, same reference", ExternalPayloadStatus::ManualRequired, "R", "B", "auto_resolved", true},
      {"different reference", ExternalPayloadStatus::RetrievalFailed, "R2", "B", "manual_resolved", false},
      {"incoming none", ExternalPayloadStatus::None, "R", "B", "manual_resolved", false},
      {"incoming auto resolved", ExternalPayloadStatus::AutoResolved, "R", "B", "manual_resolved", false},
      {"stored body empty", ExternalPayloadStatus::RetrievalFailed, "R", "", "manual_resolved", false},
      {"stored status unknown", ExternalPayloadStatus::RetrievalFailed, "R", "B", "Manual_Resolved", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a message of its own, so no case sees the row another one left.
    const std::string id = "p" + std::to_string(n++);
    ASSERT_TRUE(cache({make_message("q1", id, 1000, "pointer", {}, 1000)}));
    // Written by SQL because the status column must also take a text the enum has no value for,
    // such as "Manual_Resolved". The stored reference is R in every case, and incoming_ref is
    // compared with it.
    exec_sql(store.file, "UPDATE messages SET resolved_body = '" + c.stored_body + "', external_payload_ref = 'R', "
                         "external_payload_status = '" + c.stored_status + "', external_payload_error = NULL, "
                         "external_payload_not_utf8 = 1 WHERE message_id = '" + id + "';");
    // The cache time of 2000 is later than the stored 1000. Otherwise the copy would be skipped as
    // older and every case would look preserved.
    auto incoming = make_message("q1", id, 1000, "pointer", {}, 2000);
    incoming.external_payload_ref = c.incoming_ref;
    incoming.external_payload_status = c.incoming_status;
    // Shows which side won: a kept payload must also drop this error and leave the column NULL.
    incoming.external_payload_error = "E";
    ASSERT_TRUE(cache({incoming}));
    auto row = query_sql(store.file,
                         "SELECT resolved_body, external_payload_status, external_payload_error, preview_text, "
                         "external_payload_not_utf8 FROM messages WHERE message_id = '" +
                             id + "'");
    ASSERT_EQ(row.size(), 1u);
    if (c.preserved) {
      // The kept body keeps its mark of an object that was not UTF-8 text.
      EXPECT_EQ(row[0], (std::vector<std::string>{"B", c.stored_status, "NULL", "B", "1"}));
    } else {
      // The incoming copy has no resolved body, so NULL, its error E and a cleared mark show that
      // all of the old payload was replaced, not just its status.
      EXPECT_EQ(row[0][0], "NULL");
      EXPECT_EQ(row[0][2], "E");
      EXPECT_EQ(row[0][4], "0");
    }
  }
  expect_search_index_consistent(store.file);
}

// What a fetch keeps of a payload resolved earlier: body, status, size and the mark of an object that
// was not UTF-8 text; only resolved payloads of the queue's given messages.
TEST_F(MessageCache, ResolvedPayloadsOfTheGivenMessages) {
  struct Stored {
    const char* id;
    const char* queue;
    const char* status;
    const char* body;
    int not_utf8;
  };
  // Only a and b qualify: c has a status that is not a resolved one, and d belongs to q2 although
  // its id is asked for as well.
  const Stored stored[] = {
      {"a", "q1", "manual_resolved", "caf\xEF\xBF\xBD", 1}, {"b", "q1", "auto_resolved", "text", 0},
      {"c", "q1", "retrieval_failed", "old", 0},              {"d", "q2", "manual_resolved", "other queue", 1},
  };
  for (const auto& row : stored) {
    ASSERT_TRUE(cache({make_message(row.queue, row.id, 1000, "pointer")}));
    exec_sql(store.file, std::string("UPDATE messages SET external_payload_ref = 'R', resolved_body = '") + row.body +
                             "', external_payload_status = '" + row.status + "', external_payload_size_bytes = 4, "
                             "external_payload_not_utf8 = " + std::to_string(row.not_utf8) + " WHERE message_id = '" +
                             row.id + "'");
  }
  auto found = store.await(store.db->resolved_payloads("q1", {"a", "b", "c", "d"}));
  ASSERT_TRUE(found) << found.error().display_text();
  // Sorted by id so that the checks below do not depend on the order of the answer.
  std::sort(found->begin(), found->end(), [](const auto& x, const auto& y) { return x.message_id < y.message_id; });
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].message_id, "a");
  EXPECT_EQ((*found)[0].resolved_body, "caf\xEF\xBF\xBD");
  EXPECT_EQ((*found)[0].external_payload_status, ExternalPayloadStatus::ManualResolved);
  EXPECT_EQ((*found)[0].external_payload_size_bytes, 4);
  EXPECT_TRUE((*found)[0].external_payload_not_utf8);
  EXPECT_EQ((*found)[1].message_id, "b");
  EXPECT_FALSE((*found)[1].external_payload_not_utf8);
}

// The batch is one transaction: m1 is valid and comes first, yet it must not stay when m2 breaks
// the constraint on its queue.
TEST_F(MessageCache, BatchWithAnUnknownQueueStoresNothing) {
  auto result = cache({make_message("q1", "m1", 1000, "a"), make_message("missing", "m2", 1000, "b")});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_constraint_violation());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_facet_values"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM facet_value_counts"), "0");
  // The write lock was given back: the next write goes through.
  EXPECT_TRUE(cache({make_message("q1", "m1", 1000, "a")}));
}

TEST_F(MessageCache, UnreadableStoredCachedAtFailsTheBatch) {
  ASSERT_TRUE(cache({make_message("q1", "m1", 1000, "a")}));
  // This time has no offset at its end, so it cannot be parsed when the next write of m1 has to
  // compare cache times.
  exec_sql(store.file, "UPDATE messages SET cached_at = '2026-01-01 10:00:00';");
  auto result = cache({make_message("q1", "m1", 1000, "b"), make_message("q1", "m2", 1000, "c")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display_text(), "error occurred while decoding: premature end of input");
  // m2 has nothing wrong with it but shares the batch, so it is not stored either and the one row
  // is the old m1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), "1");
}

TEST_F(MessageCache, SixHundredBodyFacetsStoreFiveHundred) {
  std::string body = "{";
  // Builds {"k0":1,"k1":1,...}, with a comma before every member but the first. Of the 600 facets,
  // 500 are stored and the write still succeeds.
  for (int i = 0; i < 600; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  body += "}";
  ASSERT_TRUE(cache({make_message("q1", "m1", 1000, body)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_facet_values"), "500");
}

TEST_F(MessageCache, ReadsMessagesBack) {
  auto message = make_message("q1", "m1", 1500, "body", {{"SenderId", "alice"}, {"Shared", "system"}});
  // Shared is also a system attribute, and the message attribute's value must win in the merged
  // map. Bin shows up there as its base64 text, and Empty, having no value, is left out.
  message.message_attributes = {{"Shared", {"String", "attribute", std::nullopt}},
                                {"Bin", {"Binary", std::nullopt, "AAE="}},
                                {"Empty", {"String", std::nullopt, std::nullopt}}};
  // The merged map is derived from the two maps above, so it has to be built after them for the
  // comparison of the whole message to hold.
  message.attributes =
      ombrel::records::message_attribute_text_map(message.system_attributes, message.message_attributes);
  message.external_payload_ref = "not json {";
  message.external_payload_size_bytes = 12;
  message.external_payload_not_utf8 = true;
  ASSERT_TRUE(cache({message}));

  auto read = store.await(store.db->get_cached_message("q1", "m1"));
  ASSERT_TRUE(read) << read.error().display_text();
  // The outer result tells whether the read worked, the inner optional whether the message exists.
  // A message id looked up under another queue is a success with no value.
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, message);
  EXPECT_EQ((*read)->attributes.at("Shared"), "attribute");
  EXPECT_EQ((*read)->attributes.at("Bin"), "AAE=");
  EXPECT_FALSE((*read)->attributes.contains("Empty"));

  auto other_queue = store.await(store.db->get_cached_message("q2", "m1"));
  ASSERT_TRUE(other_queue);
  EXPECT_FALSE(*other_queue);

  // A status text that is not known, here with a leading space, reads as None and does not fail.
  // The time is turned to UTC: 12:34:56 at +02:00 becomes 10:34:56.
  exec_sql(store.file,
           "UPDATE messages SET external_payload_status = ' none', sent_timestamp = '2024-05-01T12:34:56+02:00', "
           "system_attributes = '{}', message_attributes = '{}';");
  auto changed = store.await(store.db->get_cached_message("q1", "m1"));
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->external_payload_status, ExternalPayloadStatus::None);
  EXPECT_EQ(ombrel::support::format_rfc3339((*changed)->sent_timestamp), "2024-05-01T10:34:56Z");
  EXPECT_TRUE((*changed)->attributes.empty());

  // Valid JSON, but an array where an object of attributes is needed, so the read must fail and
  // not return an empty map.
  exec_sql(store.file, "UPDATE messages SET system_attributes = '[1]';");
  auto broken = store.await(store.db->get_cached_message("q1", "m1"));
  ASSERT_FALSE(broken);
  // rfind from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(broken.error().display_text().rfind("error occurred while decoding: ", 0), 0u);
}

TEST_F(MessageCache, WritersOnDifferentConnectionsBothSucceed) {
  // Two write transactions that overlap in time, on two connections: the second waits for the
  // first (busy timeout) instead of failing with "database is locked".
  auto slow_insert = [](std::string id) {
    // The id is captured by copy because the job runs after slow_insert has returned.
    return [id](Connection& c) -> DbResult<void> {
      auto inserted =
          c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, ?, ?, 'r', 'Standard')",
                    {id, id, "https://sqs.local/" + id});
      if (!inserted) return std::unexpected(inserted.error());
      // The transaction ends after the job returns, so sleeping here holds the write lock for 300
      // ms and makes the writers overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {};
    };
  };
  auto a = asio::co_spawn(store.runtime.executor(), store.db->run_in_transaction(slow_insert("w1")), asio::use_future);
  auto b = asio::co_spawn(store.runtime.executor(), store.db->run_in_transaction(slow_insert("w2")), asio::use_future);
  // A named vector that lives past c.get(), so the batch stays valid while the operation runs.
  std::vector<CachedMessage> batch{make_message("q1", "m1", 1000, "x")};
  auto c = asio::co_spawn(store.runtime.executor(), store.db->cache_messages(batch), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  auto rc = c.get();
  EXPECT_TRUE(ra) << ra.error().display_text();
  EXPECT_TRUE(rb) << rb.error().display_text();
  EXPECT_TRUE(rc) << rc.error().display_text();
  // q1 and q2 from the set-up, plus w1 and w2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM queues"), "4");
  EXPECT_GE(store.db->pool().open_connections(), 2u);
}

// The cache figures of each queue after each change, as the store answers them and as the plain
// statement reads them from the messages' rows: the count and the latest cache time.
TEST_F(MessageCache, CacheStatsFollowWritesRewritesDeletesAndClearing) {
  // q3 never gets a message, so it checks the figures of an empty queue next to filled ones.
  insert_queue(store.file, "q3");
  // The steps build on each other: each change starts from the rows the previous one left, so
  // their order matters.
  struct Step {
    const char* name;
    std::function<void()> change;
    // Per queue q1, q2, q3: the count and the latest cache time in ms (0 for none).
    std::array<std::pair<std::int64_t, std::int64_t>, 3> expected;
  };
  // In q1 the latest time goes 3000 (m2), then 7000 once m1 is received again, with the count
  // still 3. Deleting m1 takes it back to 3000, so the figure has to be found again among the
  // remaining rows. The older copy of m3, 1500 against 2000, changes nothing.
  const std::vector<Step> steps{
      {"nothing cached", [] {}, {{{0, 0}, {0, 0}, {0, 0}}}},
      {"fetch-like writes",
       [&] {
         ASSERT_TRUE(cache({make_message("q1", "m1", 100, "a", {}, 1000), make_message("q1", "m2", 200, "b", {}, 3000),
                            make_message("q1", "m3", 300, "c", {}, 2000)}));
         ASSERT_TRUE(cache({make_message("q2", "m1", 100, "d", {}, 5000)}));
       },
       {{{3, 3000}, {1, 5000}, {0, 0}}}},
      {"a message received again",
       [&] { ASSERT_TRUE(cache({make_message("q1", "m1", 100, "a again", {}, 7000)})); },
       {{{3, 7000}, {1, 5000}, {0, 0}}}},
      {"an older copy skipped", [&] { ASSERT_TRUE(cache({make_message("q1", "m3", 300, "old", {}, 1500)})); },
       {{{3, 7000}, {1, 5000}, {0, 0}}}},
      {"the latest deleted by publishing", [&] { ASSERT_TRUE(delete_as_publishing("q1", "m1")); },
       {{{2, 3000}, {1, 5000}, {0, 0}}}},
      {"another deleted by publishing", [&] { ASSERT_TRUE(delete_as_publishing("q1", "m3")); },
       {{{1, 3000}, {1, 5000}, {0, 0}}}},
      {"the queue cleared", [&] { ASSERT_TRUE(store.await(store.db->delete_queue_messages("q1"))); },
       {{{0, 0}, {1, 5000}, {0, 0}}}},
      {"cached again after clearing", [&] { ASSERT_TRUE(cache({make_message("q1", "m9", 900, "e", {}, 9000)})); },
       {{{1, 9000}, {1, 5000}, {0, 0}}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // An assertion that fails inside the change leaves that function but not the test, so the
    // figures are still compared.
    step.change();
    const std::array<std::string, 3> queues{"q1", "q2", "q3"};
    for (std::size_t i = 0; i < queues.size(); ++i) {
      SCOPED_TRACE(queues[i]);
      auto stats = store.await(store.db->get_cache_stats(queues[i]));
      ASSERT_TRUE(stats) << stats.error().display_text();
      ombrel::records::CacheStats expected{step.expected[i].first, std::nullopt};
      if (step.expected[i].second != 0) expected.last_cached = at_ms(step.expected[i].second);
      EXPECT_EQ(*stats, expected);
      // NOT INDEXED makes this statement read the rows themselves, so an index out of step with
      // the table would show as a difference. MAX works on text here, which follows time order
      // because the stored times share one format and offset.
      const auto plain = query_sql(
          store.file, "SELECT COUNT(*), MAX(cached_at) FROM messages NOT INDEXED WHERE queue_id = '" + queues[i] + "'");
      ASSERT_EQ(plain.size(), 1u);
      EXPECT_EQ(plain[0][0], std::to_string(stats->message_count));
      // Stored times end in +00:00 and not in Z, so the offset form is needed to match. MAX over
      // no rows gives NULL.
      EXPECT_EQ(plain[0][1], stats->last_cached ? ombrel::support::format_rfc3339(
                                                      *stats->last_cached, ombrel::support::UtcDesignator::Offset)
                                                : "NULL");
    }
  }
}

// The cache figures read only the index of the queue's cache times: neither the messages' rows
// (large: bodies, search text) nor every entry of another queue.
TEST_F(MessageCache, CacheStatsReadTheIndexOfTheQueuesCacheTimes) {
  const auto plan = query_sql(store.file, "EXPLAIN QUERY PLAN " + std::string(Database::cache_stats_statement));
  // A single step: an extra scan or a sort would add a row to the plan.
  ASSERT_EQ(plan.size(), 1u);
  // The last column holds the plan's text. COVERING means the table's rows are not read, and
  // queue_id=? that the search is limited to one queue's entries. The exact match also ties the
  // test to the index's name.
  EXPECT_EQ(plan[0].back(), "SEARCH messages USING COVERING INDEX idx_messages_queue_cached_at (queue_id=?)");
}

TEST(DatabasePool, WaitsForAFreeConnectionAndTimesOut) {
  StoreFixture store;
  // One connection and a wait of at most 200 ms. The jobs touch no table, so the store needs no
  // initialising.
  auto opened = store.await(Database::open(store.file, store.runtime.executor(),
                                           Pool::Options{1, std::chrono::milliseconds(200), std::chrono::minutes(10),
                                                         std::chrono::minutes(30), nullptr}));
  ASSERT_TRUE(opened);
  auto db = *opened;
  auto hold = [](Connection&) -> DbResult<int> {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return 1;
  };
  auto quick = [](Connection&) -> DbResult<int> { return 2; };
  auto first = asio::co_spawn(store.runtime.executor(), db->run_on_connection(hold), asio::use_future);
  // Gives the first job time to take the connection. The second then asks at about 50 ms and gives
  // up at about 250 ms, well before the connection is free at about 600 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = asio::co_spawn(store.runtime.executor(), db->run_on_connection(quick), asio::use_future);
  auto waited = second.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display_text(), "pool timed out while waiting for an open connection");
  // The timeout of the waiting job must not disturb the one holding the connection, and once that
  // is done the next job is served.
  EXPECT_EQ(first.get().value_or(0), 1);
  EXPECT_EQ(store.await(db->run_on_connection(quick)).value_or(0), 2);
}

}  // namespace
