// The store's side of a publish run on a real cache.db: the run row, the claim, the guarded state
// changes written around each AWS call, the move of a finished action into the history, and the
// removal of a deleted message from the cache.
#include "testing/store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <vector>
#include <regex>

namespace {

using namespace ombrel::database;
using namespace ombrel::database::testing;
using Rows = std::vector<std::vector<std::string>>;

// Each test gets its own store with two queues. The second one shows that an operation on q1
// leaves rows of another queue alone, even where message ids are the same.
class PublishStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.open_and_initialize());
    insert_queue(store.file, "q1");
    insert_queue(store.file, "q2");
  }

  // One staged action row; `run` is its claim ("NULL" for none).
  void insert_action(const std::string& id, const std::string& queue, const std::string& message_id,
                     const std::string& state, const std::string& run = "NULL", const std::string& type = "send") {
    // NULL is written bare to give an SQL null, any other claim as a quoted string. The same word
    // comes back when a null column is read, so a test can compare a claim with what it inserted.
    const std::string claim = run == "NULL" ? run : "'" + run + "'";
    exec_sql(store.file,
             fmt::format("INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id,"
                         " action_type, target_queue_url, operation_id, deduplication_id, execution_state,"
                         " publisher_run_id) VALUES ('{0}', '{1}', '{1}', 'https://sqs.local/{1}', 'us-east-1', '{2}',"
                         " '{3}', 'https://sqs.local/dest', 'op-{0}', 'dedup-{0}', '{4}', {5});",
                         id, queue, message_id, type, state, claim));
  }

  std::string scalar(const std::string& sql) { return scalar_sql(store.file, sql); }
  std::string column(const std::string& id, const std::string& name) {
    return scalar(fmt::format("SELECT {} FROM staged_actions WHERE id = '{}'", name, id));
  }
  Rows rows_of(const std::string& sql) { return query_sql(store.file, sql); }

  StoreFixture store;
};

// ---- the run row -----------------------------------------------------------------------------

TEST_F(PublishStore, OneRunningRunPerQueue) {
  auto first = store.await(store.db->create_publish_run("q1"));
  ASSERT_TRUE(first) << first.error().display_text();
  // The id must be a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *first;
  EXPECT_EQ(rows_of("SELECT queue_id, status, completed_at IS NULL FROM publish_runs WHERE id = '" + *first + "'"),
            (Rows{{"q1", "running", "1"}}));

  auto second = store.await(store.db->create_publish_run("q1"));
  ASSERT_FALSE(second);
  // The database's own constraint refuses the second run, so the rule holds even if two callers
  // try at the same moment. The caller sees SQLite's text in the error.
  EXPECT_NE(second.error().display_text().find("UNIQUE constraint failed"), std::string::npos)
      << second.error().display_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM publish_runs WHERE queue_id = 'q1'"), "1");

  auto other_queue = store.await(store.db->create_publish_run("q2"));
  ASSERT_TRUE(other_queue) << other_queue.error().display_text();
  EXPECT_NE(*other_queue, *first);

  // Once the first run is finished the queue may run again.
  ASSERT_TRUE(store.await(store.db->finish_publish_run(*first, "completed")));
  // Works only because finishing changed the first row's status: the row is still there, but it no
  // longer counts as a running one.
  auto third = store.await(store.db->create_publish_run("q1"));
  ASSERT_TRUE(third) << third.error().display_text();
}

// A run's end settles what it leaves as start-up recovery does, its own actions only.
TEST_F(PublishStore, EndingARunRecordsItsStatusAndSettlesOnlyItsOwnActions) {
  auto run = store.await(store.db->create_publish_run("q1"));
  ASSERT_TRUE(run);
  // A second run in progress on the other queue. Its actions b1 and b2 must come through the end
  // of the first run unchanged.
  exec_sql(store.file, "INSERT INTO publish_runs (id, queue_id, status) VALUES ('other', 'q2', 'running');");
  insert_action("a1", "q1", "m1", "pending", *run);
  insert_action("a2", "q1", "m2", "delete_pending", *run);
  insert_action("a3", "q1", "m3", "sending", *run);
  insert_action("a4", "q1", "m4", "send_confirmed", *run);
  insert_action("a5", "q1", "m5", "send_confirmed", *run);
  // a4 and a5 now differ only in this flag, which decides whether a confirmed send still has a
  // delete to do.
  exec_sql(store.file, "UPDATE staged_actions SET delete_original = 1 WHERE id = 'a4';");
  insert_action("b1", "q2", "m1", "pending", "other");
  insert_action("b2", "q2", "m2", "sending", "other");
  insert_action("c1", "q2", "m3", "sending");

  ASSERT_TRUE(store.await(store.db->finish_publish_run(*run, "partial")));
  EXPECT_EQ(rows_of("SELECT status, completed_at IS NOT NULL FROM publish_runs WHERE id = '" + *run + "'"),
            (Rows{{"partial", "1"}}));
  // The claim is dropped from all five actions of the run, but only two change state. a3 was
  // caught while sending, so nobody can tell whether the copy arrived: it becomes outcome_unknown.
  // a4 was sent and still owes the delete of its original, so it becomes delete_pending. c1 is
  // sending too, but belongs to no run and stays as it is.
  EXPECT_EQ(rows_of("SELECT id, execution_state, publisher_run_id FROM staged_actions ORDER BY id"),
            (Rows{{"a1", "pending", "NULL"},
                  {"a2", "delete_pending", "NULL"},
                  {"a3", "outcome_unknown", "NULL"},
                  {"a4", "delete_pending", "NULL"},
                  {"a5", "send_confirmed", "NULL"},
                  {"b1", "pending", "other"},
                  {"b2", "sending", "other"},
                  {"c1", "sending", "NULL"}}));
  EXPECT_EQ(rows_of("SELECT status, completed_at FROM publish_runs WHERE id = 'other'"), (Rows{{"running", "NULL"}}));

  // A run ended already keeps its status.
  ASSERT_TRUE(store.await(store.db->finish_publish_run(*run, "interrupted")));
  // The second call still answers success, so ending a run twice is harmless to the caller and
  // cannot replace "partial" with "interrupted".
  EXPECT_EQ(scalar("SELECT status FROM publish_runs WHERE id = '" + *run + "'"), "partial");
}

// ---- the claim -------------------------------------------------------------------------------

TEST_F(PublishStore, ClaimTakesTheQueuesIdleActionsInIdOrder) {
  // Listed out of id order, in every state, claimed or not, on two queues.
  insert_action("f", "q1", "m6", "send_confirmed");
  insert_action("b", "q1", "m2", "failed");
  insert_action("e", "q1", "m5", "sending");
  insert_action("a", "q1", "m1", "delete_pending", "NULL", "delete");
  insert_action("d", "q1", "m4", "outcome_unknown");
  insert_action("c", "q1", "m3", "pending");
  insert_action("g", "q1", "m7", "pending", "another-run");
  insert_action("h", "q2", "m1", "pending");
  // Staged at different times, the latest first: the claim stamps them all alike.
  exec_sql(store.file, "UPDATE staged_actions SET updated_at = datetime('2020-01-01', '-' || rowid || ' days');");

  // The update above moves each row back by its rowid in days: f, inserted first, gets 2019-12-31
  // and h, the eighth, 2019-12-24. Among the claimable rows, insertion order would be f, b, a, c
  // and oldest first c, a, b, f. Only sorting by id gives the order expected below.
  auto claimed = store.await(store.db->claim_staged_actions("q1", "run-1"));
  ASSERT_TRUE(claimed) << claimed.error().display_text();
  std::vector<std::string> ids;
  for (const auto& action : *claimed) {
    ids.push_back(action.id);
    // The returned records already carry the new claim, so the run can work from them without
    // reading the rows again.
    EXPECT_EQ(action.publisher_run_id, std::optional<std::string>("run-1"));
  }
  // Idle means pending, failed, send_confirmed or delete_pending. d and e are left out because a
  // send may be under way or may have arrived, g because another run holds it, and h because it is
  // on q2.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "f"}));
  EXPECT_EQ(rows_of("SELECT id, publisher_run_id FROM staged_actions ORDER BY id"),
            (Rows{{"a", "run-1"},
                  {"b", "run-1"},
                  {"c", "run-1"},
                  {"d", "NULL"},
                  {"e", "NULL"},
                  {"f", "run-1"},
                  {"g", "another-run"},
                  {"h", "NULL"}}));

  // A second claim finds nothing left.
  auto again = store.await(store.db->claim_staged_actions("q1", "run-2"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// Finding nothing to claim is a success with an empty list, not an error, and it leaves no claim
// behind on the rows it passed over.
TEST_F(PublishStore, ClaimOfAQueueWithNothingIdleIsEmpty) {
  insert_action("a", "q1", "m1", "sending");
  insert_action("b", "q1", "m2", "outcome_unknown");
  auto claimed = store.await(store.db->claim_staged_actions("q1", "run-1"));
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions WHERE publisher_run_id IS NOT NULL"), "0");
}

// ---- the guarded state changes ----------------------------------------------------------------

struct GuardCase {
  // State and claim the row is inserted with. The calls are all made as run-1, so any other claim
  // stands for an action the caller does not hold.
  std::string state;
  std::string claim;
  // Rows the call reports as changed. A guard that does not hold gives 0 inside a successful
  // result, so callers must look at the number and not only at success.
  std::uint64_t changed;
};

TEST_F(PublishStore, BeginningASendNeedsTheClaimAndAnIdleState) {
  // Only the first two cases meet both conditions. The next three have an idle state but not the
  // claim; the last four have the claim but a state from which a send must not start, since a copy
  // may already be out.
  const std::vector<GuardCase> cases{
      {"pending", "run-1", 1},          {"failed", "run-1", 1},         {"pending", "NULL", 0},
      {"pending", "run-2", 0},          {"failed", "run-2", 0},         {"sending", "run-1", 0},
      {"send_confirmed", "run-1", 0},   {"delete_pending", "run-1", 0}, {"outcome_unknown", "run-1", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case works on a row of its own (a0 with m0, a1 with m1 and so on), so one case cannot
    // change the outcome of the next.
    const std::string id = fmt::format("a{}", i);
    insert_action(id, "q1", fmt::format("m{}", i), c.state, c.claim);
    auto begun = store.await(store.db->begin_staged_action_send(id, "run-1"));
    ASSERT_TRUE(begun) << begun.error().display_text();
    EXPECT_EQ(*begun, c.changed) << c.state << " claimed by " << c.claim;
    EXPECT_EQ(column(id, "execution_state"), c.changed == 1 ? "sending" : c.state) << c.state << " / " << c.claim;
    // Beginning a send keeps the claim, which confirming it needs again. A refused call leaves the
    // other run's claim in place.
    EXPECT_EQ(column(id, "publisher_run_id"), c.claim);
  }
}

TEST_F(PublishStore, ConfirmingASendNeedsTheClaimAndTheSendingState) {
  // Besides the wrong claims, this covers states in which no send of this run is open. An action
  // already marked outcome_unknown cannot be confirmed afterwards.
  const std::vector<GuardCase> cases{
      {"sending", "run-1", 1}, {"sending", "run-2", 0}, {"sending", "NULL", 0},
      {"pending", "run-1", 0}, {"failed", "run-1", 0},  {"outcome_unknown", "run-1", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = fmt::format("a{}", i);
    insert_action(id, "q1", fmt::format("m{}", i), c.state, c.claim);
    // Values built from the row's id show that each row received its own data: a0 gets "dest-a0",
    // "md5-a0" and "0001a0".
    const Database::SentCopy copy{"dest-" + id, "md5-" + id, "0001" + id};
    auto confirmed = store.await(store.db->confirm_staged_action_send(id, "run-1", copy));
    ASSERT_TRUE(confirmed) << confirmed.error().display_text();
    EXPECT_EQ(*confirmed, c.changed) << c.state << " claimed by " << c.claim;
    const auto row = rows_of("SELECT execution_state, destination_message_id, destination_body_md5,"
                             " destination_sequence_number, send_confirmed_at IS NOT NULL FROM staged_actions"
                             " WHERE id = '" + id + "'");
    if (c.changed == 1) {
      EXPECT_EQ(row, (Rows{{"send_confirmed", "dest-" + id, "md5-" + id, "0001" + id, "1"}}));
    } else {
      // After a refusal the destination columns and the confirmation time must still be null, so
      // no part of the copy's data was written.
      EXPECT_EQ(row, (Rows{{c.state, "NULL", "NULL", "NULL", "0"}})) << c.state << " / " << c.claim;
    }
  }
}

TEST_F(PublishStore, AConfirmedMoveOwesItsDeleteInTheSameCommit) {
  insert_action("move", "q1", "m1", "sending", "run-1");
  insert_action("elsewhere", "q1", "m2", "pending", "run-1");
  const Database::SentCopy copy{"dest-1", std::nullopt, std::nullopt};
  // The last argument says that the original has to be deleted too. An error would turn into 99,
  // which matches neither of the expected counts 1 and 0.
  EXPECT_EQ(store.await(store.db->confirm_staged_action_send("move", "run-1", copy, true)).value_or(99), 1u);
  // An action that was not sending is neither confirmed nor marked.
  EXPECT_EQ(store.await(store.db->confirm_staged_action_send("elsewhere", "run-1", copy, true)).value_or(99), 0u);
  // The move goes from sending straight to delete_pending, with the destination id and
  // confirmation time set. A reader of the database therefore never finds it confirmed with the
  // delete forgotten. Its last_status stays null because the action is not finished yet.
  EXPECT_EQ(rows_of("SELECT id, execution_state, destination_message_id, send_confirmed_at IS NOT NULL, last_status"
                    " FROM staged_actions ORDER BY id"),
            (Rows{{"elsewhere", "pending", "NULL", "0", "NULL"}, {"move", "delete_pending", "dest-1", "1", "NULL"}}));
}

TEST_F(PublishStore, AConfirmedCopyWithoutDigestOrSequenceStoresNulls) {
  insert_action("a", "q1", "m1", "sending", "run-1");
  // SQS returns a sequence number only for FIFO queues, so the field may be absent. Absent values
  // must be stored as nulls and not as empty strings.
  const Database::SentCopy copy{"dest-1", std::nullopt, std::nullopt};
  auto confirmed = store.await(store.db->confirm_staged_action_send("a", "run-1", copy));
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, 1u);
  EXPECT_EQ(rows_of("SELECT destination_message_id, destination_body_md5, destination_sequence_number"
                    " FROM staged_actions WHERE id = 'a'"),
            (Rows{{"dest-1", "NULL", "NULL"}}));
}

TEST_F(PublishStore, OutcomeUnknownReleasesTheClaimAndRecordsTheFailure) {
  insert_action("mine", "q1", "m1", "sending", "run-1");
  insert_action("theirs", "q1", "m2", "sending", "run-2");
  ASSERT_TRUE(store.await(store.db->mark_staged_action_outcome_unknown("mine", "run-1", "Send failed: reset")));
  // Marking an action of another run also answers success and reports no count. Only the
  // comparison of the rows below shows that it changed nothing.
  ASSERT_TRUE(store.await(store.db->mark_staged_action_outcome_unknown("theirs", "run-1", "Send failed: reset")));
  // The claim is released, but the state is not one that claim_staged_actions takes, so no later
  // run sends the message again by itself.
  EXPECT_EQ(rows_of("SELECT id, execution_state, publisher_run_id, last_status, last_reason,"
                    " last_attempted_at IS NOT NULL FROM staged_actions ORDER BY id"),
            (Rows{{"mine", "outcome_unknown", "NULL", "failed", "Send failed: reset", "1"},
                  {"theirs", "sending", "run-2", "NULL", "NULL", "0"}}));
}

TEST_F(PublishStore, ADeferredActionKeepsItsStateAndLosesTheClaim) {
  insert_action("pending", "q1", "m1", "pending", "run-1");
  insert_action("failed", "q1", "m2", "failed", "run-1");
  insert_action("theirs", "q1", "m3", "pending", "run-2");
  // Only one row gets an earlier attempt time. This way the comparison below covers both a time
  // that must be kept and a null that must stay null.
  exec_sql(store.file, "UPDATE staged_actions SET last_attempted_at = '2026-01-01 00:00:00' WHERE id = 'failed';");
  for (const char* id : {"pending", "failed", "theirs"}) {
    auto deferred = store.await(store.db->defer_staged_action_in_run(id, "run-1", "Not sent: later"));
    ASSERT_TRUE(deferred) << deferred.error().display_text();
    // Another run's action gives 0 and no error, as with the other guarded changes.
    EXPECT_EQ(*deferred, std::string(id) == "theirs" ? 0u : 1u) << id;
  }
  // Nothing was attempted: the time of the last attempt stays.
  EXPECT_EQ(rows_of("SELECT id, execution_state, publisher_run_id, last_status, last_reason, last_attempted_at"
                    " FROM staged_actions ORDER BY id"),
            (Rows{{"failed", "failed", "NULL", "failed", "Not sent: later", "2026-01-01 00:00:00"},
                  {"pending", "pending", "NULL", "failed", "Not sent: later", "NULL"},
                  {"theirs", "pending", "run-2", "NULL", "NULL", "NULL"}}));
}

// ---- finishing an action ---------------------------------------------------------------------

TEST_F(PublishStore, AFinishedActionMovesIntoTheHistory) {
  insert_action("a", "q1", "m1", "send_confirmed", "run-1");
  // Leftovers of an earlier failure, so that the checks below can tell values written on finishing
  // from values that were merely absent.
  exec_sql(store.file, "UPDATE staged_actions SET last_status = 'failed', last_reason = 'earlier' WHERE id = 'a';");
  // The flag is false here: no cached message is to be removed, as the original of a plain copy
  // stays in its queue.
  auto finished = store.await(store.db->finish_staged_action_in_run("a", "run-1", false, 100));
  ASSERT_TRUE(finished) << finished.error().display_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
  const auto history = rows_of("SELECT run_id, queue_id, action_json FROM staged_action_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0][0], "run-1");
  EXPECT_EQ(history[0][1], "q1");
  // The history keeps the whole action as JSON. The snapshot holds the new success status together
  // with the state and claim the action had when it finished, so it is taken after the result is
  // recorded and before the row is gone.
  const auto action = nlohmann::json::parse(history[0][2]);
  EXPECT_EQ(action["id"], "a");
  EXPECT_EQ(action["last_status"], "success");
  // Success clears the reason; otherwise the history would show "earlier" next to a successful
  // action.
  EXPECT_TRUE(action["last_reason"].is_null());
  EXPECT_TRUE(action["last_attempted_at"].is_string());
  EXPECT_EQ(action["execution_state"], "send_confirmed");
  EXPECT_EQ(action["publisher_run_id"], "run-1");
}

TEST_F(PublishStore, AnActionTheRunNoLongerHoldsIsNotMoved) {
  insert_action("released", "q1", "m1", "send_confirmed");
  insert_action("taken", "q1", "m2", "send_confirmed", "run-2");
  // Three ways to have lost an action: its claim was released, another run took it, or the row
  // does not exist, as "deleted" was never inserted.
  for (const std::string id : {"released", "taken", "deleted"}) {
    auto finished = store.await(store.db->finish_staged_action_in_run(id, "run-1", true, 100));
    ASSERT_FALSE(finished) << id;
    // Unlike the guarded changes, which answer 0, finishing an action that is not held is an
    // error. Its text is the same in all three cases, so a caller cannot tell them apart by it.
    EXPECT_EQ(ombrel::records::AppError(finished.error()).display_text(),
              "Database error: no rows returned by a query that expected to return at least one row");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "0");
  EXPECT_EQ(rows_of("SELECT id, execution_state, publisher_run_id FROM staged_actions ORDER BY id"),
            (Rows{{"released", "send_confirmed", "NULL"}, {"taken", "send_confirmed", "run-2"}}));
}

// ---- removing a deleted message --------------------------------------------------------------

TEST_F(PublishStore, AFinishedDeleteTakesItsCachedMessageWithItsFacetsAndSearchEntry) {
  // "gone" exists in both queues, so the removal has to match the queue as well as the message id.
  // All three bodies contain the search word, and only the message to be removed has the sender
  // alice.
  std::vector<ombrel::records::CachedMessage> messages{
      make_message("q1", "gone", 1000, R"({"kind":"walrus","tags":["x"]})", {{"SenderId", "alice"}}),
      make_message("q1", "kept", 2000, R"({"kind":"walrus"})", {{"SenderId", "bob"}}),
      make_message("q2", "gone", 1000, R"({"kind":"walrus"})"),
  };
  ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
  const auto walrus_entries = [&] {
    return scalar("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'walrus'");
  };
  // A starting point for the later counts: without three entries now, finding two afterwards would
  // prove nothing.
  ASSERT_EQ(walrus_entries(), "3");
  ASSERT_NE(scalar("SELECT COUNT(*) FROM message_facet_values WHERE message_rowid = (SELECT rowid FROM messages WHERE "
                   "id = 'q1/gone')"),
            "0");
  const auto facet_rows = scalar("SELECT COUNT(*) FROM message_facet_values");

  insert_action("a", "q1", "gone", "delete_pending", "run-1", "delete");
  ASSERT_TRUE(store.await(store.db->finish_staged_action_in_run("a", "run-1", true, 100)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "1");
  EXPECT_EQ(rows_of("SELECT queue_id, message_id FROM messages ORDER BY queue_id, message_id"),
            (Rows{{"q1", "kept"}, {"q2", "gone"}}));
  // The deleted message's facet rows went with it (the rows of q1/gone are no longer reachable by
  // its id, so their number is checked against the whole table).
  EXPECT_LT(std::stoi(scalar("SELECT COUNT(*) FROM message_facet_values")), std::stoi(facet_rows));
  // No facet row may point at a missing message. SQLite can give a freed rowid to a new row, which
  // would then inherit the old facets.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_facet_values WHERE message_rowid NOT IN (SELECT rowid FROM messages)"),
            "0");
  EXPECT_NE(scalar("SELECT COUNT(*) FROM message_facet_values WHERE message_rowid = (SELECT rowid FROM messages WHERE "
                   "id = 'q1/kept')"),
            "0");
  // From three entries to two: q1/kept and q2/gone are still found.
  EXPECT_EQ(walrus_entries(), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'alice'"), "0");
  // The search index is stored apart from the messages, so correct match counts alone do not show
  // that the two agree.
  expect_search_index_consistent(store.file);

  // A message that is not cached (any more) is no failure.
  insert_action("b", "q1", "never-cached", "delete_pending", "run-1", "delete");
  // The message may have left the cache before its delete finished. The action must still reach
  // its end, or it would remain staged for good.
  ASSERT_TRUE(store.await(store.db->finish_staged_action_in_run("b", "run-1", true, 100)));
  EXPECT_EQ(walrus_entries(), "2");
  expect_search_index_consistent(store.file);
}

// ---- shared commits ----------------------------------------------------------------------------

// The commits in the store's write-ahead log: each ends with a frame that records the database's
// size in pages. Frames left from an earlier pass over the log carry other salts and end the count.
std::uint32_t commit_count(const std::filesystem::path& file) {
  // If there is no log file the stream yields no bytes, and the size check below returns 0.
  std::ifstream in(file.string() + "-wal", std::ios::binary);
  const std::vector<unsigned char> log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads a big-endian 32-bit number. It does no bounds check: the header test and the loop
  // condition ensure that four bytes follow each offset used.
  const auto word = [&log](std::size_t at) {
    return (std::uint32_t{log[at]} << 24) | (std::uint32_t{log[at + 1]} << 16) | (std::uint32_t{log[at + 2]} << 8) |
           log[at + 3];
  };
  constexpr std::size_t header = 32;
  constexpr std::size_t frame_header = 24;
  if (log.size() < header) return 0;
  // The word at offset 8 is the page size. With 4096-byte pages a frame takes 24 + 4096 = 4120
  // bytes, so the frames start at 32, 4152, 8272 and so on.
  const std::size_t frame = frame_header + word(8);
  std::uint32_t commits = 0;
  for (std::size_t at = header; at + frame <= log.size(); at += frame) {
    // The two salts of a frame must equal those in the log's header. Callers subtract two counts,
    // which is meaningful only while the log is not started over between them.
    if (word(at + 8) != word(16) || word(at + 12) != word(20)) break;
    // A transaction may write many frames, but only its last one has a non-zero size here, so this
    // counts transactions and not pages.
    if (word(at + 4) != 0) ++commits;
  }
  return commits;
}

TEST_F(PublishStore, StateWritesMadeDuringACommitShareTheNextAndFailAlone) {
  std::vector<ombrel::records::CachedMessage> messages{make_message("q1", "m1", 1000, "one")};
  ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
  // The four rows serve four different operations, named after what should become of them.
  // "refused" has no claim, so finishing it for run-1 must fail inside the shared transaction.
  insert_action("first", "q1", "m1", "delete_pending", "run-1", "delete");
  insert_action("refused", "q1", "m2", "send_confirmed");
  insert_action("sent", "q1", "m3", "pending", "run-1");
  insert_action("unknown", "q1", "m4", "sending", "run-1");

  // The first write waits for the message cache's lock, which the test holds: the writes that
  // arrive meanwhile queue behind its commit. The strand starts them in this order, then lets the
  // lock go.
  auto cache_lock = store.db->write_lock().try_lock();
  // Without the lock in hand the first write could commit at once, and how the others are grouped
  // would depend on timing.
  ASSERT_TRUE(cache_lock);
  // Read after the setup has made its own commits, so that only the four writes below are counted.
  const auto before = commit_count(store.file);
  // A strand runs its handlers one at a time and in the order they were posted. The writes
  // therefore queue up in a known order even if the executor has several threads.
  const auto strand = boost::asio::make_strand(store.runtime.executor());
  Database& db = *store.db;
  // The operations take their arguments by reference: these outlive them.
  const std::string run = "run-1";
  const std::vector<std::string> ids{"first", "refused", "sent", "unknown"};
  const std::string reason = "lost";
  // The flag asks for the cached message to be removed as well, which is why this write needs the
  // message cache's lock.
  auto first = boost::asio::co_spawn(strand, db.finish_staged_action_in_run(ids[0], run, true, 100),
                                     boost::asio::use_future);
  // Not the run's any more: fails, alone.
  auto refused = boost::asio::co_spawn(strand, db.finish_staged_action_in_run(ids[1], run, false, 100),
                                       boost::asio::use_future);
  auto sent = boost::asio::co_spawn(strand, db.begin_staged_action_send(ids[2], run), boost::asio::use_future);
  auto unknown = boost::asio::co_spawn(strand, db.mark_staged_action_outcome_unknown(ids[3], run, reason),
                                       boost::asio::use_future);
  // Posted behind the four starts, so it runs after each of them has gone as far as it can.
  // Unlocking directly from the test's thread could let the first write commit before the others
  // were queued.
  boost::asio::post(strand, [&cache_lock] { cache_lock.unlock(); });

  EXPECT_TRUE(first.get());
  const auto refusal = refused.get();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(ombrel::records::AppError(refusal.error()).display_text(),
            "Database error: no rows returned by a query that expected to return at least one row");
  // "sent" shares its transaction with the failed "refused" and comes after it. Its success shows
  // that one refused write does not take its neighbours down.
  const auto began = sent.get();
  ASSERT_TRUE(began) << began.error().display_text();
  EXPECT_EQ(*began, 1u);
  EXPECT_TRUE(unknown.get());

  EXPECT_EQ(commit_count(store.file) - before, 2u) << "the first write's commit, then one for the three after it";
  // "first" is missing because it moved into the history. The other rows show that "refused" was
  // left untouched while the two writes after it took effect.
  EXPECT_EQ(rows_of("SELECT id, execution_state, publisher_run_id FROM staged_actions ORDER BY id"),
            (Rows{{"refused", "send_confirmed", "NULL"},
                  {"sent", "sending", "run-1"},
                  {"unknown", "outcome_unknown", "NULL"}}));
  EXPECT_EQ(scalar("SELECT json_extract(action_json, '$.id') FROM staged_action_history"), "first");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(PublishStore, ASendBeginsWithItsSourceReadInTheSameCommit) {
  std::vector<ombrel::records::CachedMessage> messages{make_message("q1", "m1", 1000, "one"),
                                                       make_message("q1", "m2", 1000, "two")};
  ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
  insert_action("accepted", "q1", "m1", "failed", "run-1");
  insert_action("refused", "q1", "m2", "pending", "run-1");
  insert_action("uncached", "q1", "gone", "pending", "run-1");
  insert_action("theirs", "q2", "m1", "pending", "run-2");
  struct Case {
    std::string id;
    std::string queue;
    std::string message;
    // What the may_begin callback answers when it is shown the cached source.
    bool accept;
    // Empty when the message is not cached, in which case there is nothing to show the callback.
    std::optional<std::string> body;  // of the source read
    std::uint64_t marked;
    std::string state_after;
  };
  // One case passes and three fail for different reasons: the callback declines, the source is not
  // cached, or run-2 holds the action. A declined or unheld action still returns the source that
  // was read, so the caller can look at it. The action "theirs" belongs to q2, yet the read finds
  // q1/m1: the source is chosen by the queue and message passed in, not by the action's row.
  const std::vector<Case> cases{
      {"accepted", "q1", "m1", true, "one", 1, "sending"},
      {"refused", "q1", "m2", false, "two", 0, "pending"},
      {"uncached", "q1", "gone", true, std::nullopt, 0, "pending"},
      {"theirs", "q1", "m1", true, "one", 0, "pending"},
  };
  const std::string run = "run-1";
  for (const auto& c : cases) {
    const auto before = commit_count(store.file);
    // Captures the case by reference, which holds because the call is awaited within the same pass
    // of the loop.
    std::function<bool(const ombrel::records::CachedMessage&)> may_begin = [&c](const auto&) { return c.accept; };
    auto begun = store.await(store.db->read_source_and_begin_send(c.id, run, c.queue, c.message, std::move(may_begin)));
    ASSERT_TRUE(begun) << c.id << ": " << begun.error().display_text();
    EXPECT_EQ(begun->source ? std::optional<std::string>(begun->source->body) : std::nullopt, c.body) << c.id;
    EXPECT_EQ(begun->marked, c.marked) << c.id;
    EXPECT_EQ(column(c.id, "execution_state"), c.state_after) << c.id;
    // The number of marked rows serves as the expected number of commits: 1 for "accepted" and 0
    // for the rest, since a transaction that only reads adds no frames to the log.
    EXPECT_EQ(commit_count(store.file) - before, c.marked) << c.id << ": a commit only when something was written";
  }
}

TEST_F(PublishStore, ACopyIsConfirmedAndFinishedInOneCommit) {
  insert_action("copy", "q1", "m1", "sending", "run-1");
  insert_action("gone", "q1", "m2", "pending", "run-1");
  const Database::SentCopy copy{"dest-1", std::string("md5"), std::nullopt};
  const auto before = commit_count(store.file);
  auto finished = store.await(store.db->confirm_and_finish_staged_action_send("copy", "run-1", copy, 100));
  ASSERT_TRUE(finished) << finished.error().display_text();
  EXPECT_EQ(*finished, 1u);
  // Confirming and finishing separately would take two commits, and a stop between them would
  // leave a confirmed action still staged. Here both take effect or neither does.
  EXPECT_EQ(commit_count(store.file) - before, 1u);
  const auto action = nlohmann::json::parse(scalar("SELECT action_json FROM staged_action_history"));
  // The state passed through send_confirmed on the way, although no reader could see it in
  // staged_actions: the row left the table in the same commit.
  EXPECT_EQ(action["execution_state"], "send_confirmed");
  EXPECT_EQ(action["destination_message_id"], "dest-1");
  EXPECT_EQ(action["last_status"], "success");

  // An action not `sending` is not confirmed, and nothing is finished.
  auto refused = store.await(store.db->confirm_and_finish_staged_action_send("gone", "run-1", copy, 100));
  ASSERT_TRUE(refused) << refused.error().display_text();
  // The guard fails at the confirming step, so the answer is a count of 0. The error for a missing
  // row, which finishing alone would give, does not appear.
  EXPECT_EQ(*refused, 0u);
  EXPECT_EQ(rows_of("SELECT id, execution_state FROM staged_actions"), (Rows{{"gone", "pending"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "1");
}


// A batch of state writes in which one meets a full disk: SQLite rolls the whole transaction back
// by itself, the writes before it with it. The writes after it are not run (outside the
// transaction each would be committed by itself), so every write of the batch answers the failure
// and none of them is committed.
TEST(PublishStoreOnAFullDisk, AWriteThatLosesTheTransactionFailsTheRestOfTheBatchUnrun) {
  StoreFixture store;
  // Has to be set before the store opens, so the fixture used above, which opens it in SetUp, does
  // not fit. With a single connection the limit applies to whichever write runs.
  store.options.max_connections = 1;  // the limit below is the connection's own
  ASSERT_TRUE(store.open_and_initialize());
  insert_queue(store.file, "q1");
  std::vector<ombrel::records::CachedMessage> messages{make_message("q1", "m1", 1000, "one")};
  ASSERT_TRUE(store.await(store.db->cache_messages(messages)));
  exec_sql(
      store.file,
      "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type,"
      " target_queue_url, operation_id, deduplication_id, execution_state, publisher_run_id) VALUES"
      " ('before', 'q1', 'q1', 'u', 'us-east-1', 'm2', 'send', 'd', 'op-1', 'dd-1', 'pending', 'run-1'),"
      " ('after', 'q1', 'q1', 'u', 'us-east-1', 'm3', 'send', 'd', 'op-2', 'dd-2', 'pending', 'run-1'),"
      " ('deleted', 'q1', 'q1', 'u', 'us-east-1', 'm1', 'delete', NULL, 'op-3', 'dd-3', 'delete_pending', 'run-1');");
  // The rollback journal (the mode the store keeps where write-ahead logging cannot run), and a
  // file that may grow by a few pages: a write that needs more meets SQLITE_FULL.
  auto pragma = [&](std::string text) {
    auto set = store.await(store.db->run_on_connection([text](Connection& c) -> DbResult<void> {
      OMBREL_TRY(c.fetch_optional("PRAGMA " + text));
      return {};
    }));
    ASSERT_TRUE(set) << set.error().display_text();
  };
  pragma("journal_mode = DELETE");
  // Leaves room for four more pages: a file of 60 pages may grow to 64. The limit is set after the
  // change of journal mode and belongs to the connection, not to the file.
  pragma(fmt::format("max_page_count = {}", std::stoi(scalar_sql(store.file, "PRAGMA page_count")) + 4));
  // A hundred values of 2000 bytes are about 200 000 bytes, or roughly 49 pages of 4096 bytes, far
  // beyond the four allowed. The first insert that finds no room returns its error and ends the
  // loop, with some inserts already done.
  const auto fill_the_disk = [](Connection& c) -> DbResult<std::uint64_t> {
    for (int i = 0; i < 100; ++i) {
      OMBREL_TRY(c.execute("INSERT INTO app_settings (key, value) VALUES (?, ?)",
                           {fmt::format("key-{}", i), std::string(2000, 'v')}));
    }
    return std::uint64_t{0};
  };

  // A first write waits for the message cache's lock, which the test holds, so that the four after
  // it queue up and share the next transaction, in this order.
  auto cache_lock = store.db->write_lock().try_lock();
  ASSERT_TRUE(cache_lock);
  const auto strand = boost::asio::make_strand(store.runtime.executor());
  Database& db = *store.db;
  const std::string run = "run-1";
  const std::vector<std::string> ids{"before", "after", "deleted"};
  // Writes nothing; it only has to occupy the writer, so that the writes that follow collect
  // behind it.
  const Database::RunStateWrite nothing = [](Connection&) -> DbResult<std::uint64_t> { return std::uint64_t{0}; };
  // The second argument makes this write take the message cache's lock, so it waits until the
  // unlock posted below.
  auto first = boost::asio::co_spawn(strand, db.write_run_state(nothing, true), boost::asio::use_future);
  // Runs before the disk fills and succeeds at first. It is here to show that a write already
  // carried out is reported as failed once its transaction is lost.
  auto before = boost::asio::co_spawn(strand, db.begin_staged_action_send(ids[0], run), boost::asio::use_future);
  auto full = boost::asio::co_spawn(strand, db.write_run_state(fill_the_disk), boost::asio::use_future);
  // Would fit on the disk and has a valid claim. If it ran after the rollback it would commit on
  // its own, while the batch around it reports failure.
  auto after = boost::asio::co_spawn(strand, db.begin_staged_action_send(ids[1], run), boost::asio::use_future);
  auto deleted = boost::asio::co_spawn(strand, db.finish_staged_action_in_run(ids[2], run, true, 100),
                                       boost::asio::use_future);
  boost::asio::post(strand, [&cache_lock] { cache_lock.unlock(); });

  // The first write has a transaction of its own, finished before the batch begins, so the full
  // disk does not touch it.
  ASSERT_TRUE(first.get());
  const std::string disk_full = "error returned from database: (13) database or disk is full";
  // Takes any of the result types, which differ between the operations. A write that wrongly
  // succeeded shows up as "committed" in the failure message.
  auto failure_of = [](auto result) {
    return result ? std::string("committed") : result.error().display_text();
  };
  EXPECT_EQ(failure_of(before.get()), disk_full);
  EXPECT_EQ(failure_of(full.get()), disk_full);
  EXPECT_EQ(failure_of(after.get()), disk_full);
  EXPECT_EQ(failure_of(deleted.get()), disk_full);

  // The rows are as inserted. "before" is pending again although its change to sending had been
  // made, and the claims are intact, so the run still holds its actions.
  EXPECT_EQ(
      query_sql(store.file, "SELECT id, execution_state, publisher_run_id FROM staged_actions ORDER BY id"),
      (Rows{{"after", "pending", "run-1"}, {"before", "pending", "run-1"}, {"deleted", "delete_pending", "run-1"}}));
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM staged_action_history"), "0");
  // The cached message survives together with its staged delete. Losing only one of them would
  // leave the cache and the action at odds.
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM messages"), "1");
  // The inserts that found room before the limit was reached are gone as well, so the rollback
  // covered the whole transaction and not just the failing statement.
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM app_settings WHERE key LIKE 'key-%'"), "0");
}

}  // namespace
