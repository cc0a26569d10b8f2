// The store's operations on staged actions that the commands call by name: listing, removing and
// clearing them, the history listing and clearing, resolving an outcome-unknown action and
// abandoning an owed delete. Each works on a real cache.db seeded with plain SQL.
#include "testing/store_fixture.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace ombrel::database;
using namespace ombrel::database::testing;
using ombrel::records::StagedAction;
using ombrel::records::StagedActionOutcome;
using ombrel::records::StagedActionType;
using ombrel::records::StagedExecutionState;
using Rows = std::vector<std::vector<std::string>>;

// Tests that walk this list cover only the states in it, so a state added to the store needs
// adding here too. The entries are C strings: comparing one with == needs the std::string wrapper
// used below, otherwise pointers are compared.
constexpr const char* kStates[] = {"pending",        "failed",         "sending",
                                   "send_confirmed", "delete_pending", "outcome_unknown"};

// GoogleTest builds a new fixture object for each test, so rows left by one test are not seen by
// the next. Seeding and checking go through plain SQL on `store.file`, the operations under test
// through `store.db`, so an operation is judged by what it left in the database and not by its own
// reading of it.
class StagedActionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inserts below need the tables, so the store is initialised first. A fatal failure here
    // leaves SetUp, and GoogleTest then skips the test body.
    ASSERT_TRUE(store.open_and_initialize());
    insert_queue(store.file, "q1");
    insert_queue(store.file, "q2");
  }

  // One staged action with every optional column filled; `set` is an extra SET list for it.
  void insert_action(const std::string& id, const std::string& queue, const std::string& message,
                     const std::string& type = "send", const std::string& state = "pending",
                     const std::string& set = "") {
    // The arguments are placed by index: with id "a" and queue "q1", {0} also makes 'op-a' and
    // 'dedup-a', and {1} also makes the queue's name and URL. Values are pasted in as they are, so
    // they must not contain a single quote. `publisher_run_id` is not set, which leaves the action
    // unclaimed, and `delete_original` is 0 unless `set` changes it.
    exec_sql(store.file,
             fmt::format("INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, "
                         "action_type, target_queue_id, target_queue_url, target_queue_name, delete_original, "
                         "operation_id, execution_state, deduplication_id, created_at, updated_at, last_attempted_at) "
                         "VALUES ('{0}', '{1}', '{1}', 'https://sqs.local/{1}', 'us-east-1', '{2}', '{3}', 'q2', "
                         "'https://sqs.local/q2', 'q2', 0, 'op-{0}', '{4}', 'dedup-{0}', '2026-01-01 00:00:00', "
                         "'2026-01-01 00:00:00', '2026-01-02 00:00:00');",
                         id, queue, message, type, state));
    // Runs after the insert so that it can override the fixed values above, such as `updated_at`
    // or `delete_original`.
    if (!set.empty()) exec_sql(store.file, fmt::format("UPDATE staged_actions SET {} WHERE id = '{}';", set, id));
  }

  // `run_id` is pasted as SQL, not as text: the default carries its own quotes, and passing NULL
  // stores a real null.
  void insert_history(const std::string& id, const std::string& queue, const std::string& completed_at,
                      const std::string& run_id = "'run'") {
    exec_sql(store.file,
             fmt::format("INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at) "
                         "VALUES ('{}', {}, '{}', '{}', '{}');",
                         id, run_id, queue, ombrel::records::to_json(StagedAction{.id = id, .queue_id = queue}),
                         completed_at));
  }

  std::vector<std::string> listed_ids(const std::optional<std::string>& queue_id) {
    auto listed = store.await(store.db->list_staged_actions(queue_id));
    // A failed listing is recorded as a test failure and then gives an empty list, so a caller
    // that expects no ids still fails. The error is read only when the check fails, since
    // GoogleTest evaluates the streamed message only then.
    EXPECT_TRUE(listed) << listed.error().display_text();
    std::vector<std::string> ids;
    if (listed)
      for (const auto& action : *listed) ids.push_back(action.id);
    return ids;
  }

  // Values come back as text, and an SQL null reads as "NULL", which is how the expected rows
  // below spell it.
  Rows rows(const std::string& sql) { return query_sql(store.file, sql); }
  std::string scalar(const std::string& sql) { return scalar_sql(store.file, sql); }

  StoreFixture store;
};

// The rows are inserted as a, b, c but updated at seconds 1, 3 and 2, so the expected b, c, a
// matches neither the insertion order nor the order of the ids.
TEST_F(StagedActionStore, ListingIsMostRecentlyUpdatedFirstAndFailsOnARowThatDoesNotDecode) {
  insert_action("a", "q1", "m1", "delete", "pending", "updated_at = '2026-01-01 00:00:01'");
  insert_action("b", "q1", "m2", "send", "outcome_unknown", "updated_at = '2026-01-01 00:00:03'");
  insert_action("c", "q2", "m3", "edit_send", "sending", "updated_at = '2026-01-01 00:00:02'");

  EXPECT_EQ(listed_ids("q1"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(listed_ids(std::nullopt), (std::vector<std::string>{"b", "c", "a"}));
  // A queue with nothing staged gives an empty list, not an error.
  EXPECT_EQ(listed_ids("q-without-actions"), std::vector<std::string>{});

  auto listed = store.await(store.db->list_staged_actions("q2"));
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().execution_state, StagedExecutionState::Sending);
  EXPECT_EQ(listed->front().action_type, StagedActionType::EditSend);
  EXPECT_EQ(listed->front().last_attempted_at, "2026-01-02 00:00:00");

  // One row the program cannot read fails the listing of its queue and of all queues; others list.
  exec_sql(store.file, "UPDATE staged_actions SET execution_state = 'paused' WHERE id = 'a';");
  // The second element is an empty optional, which asks for all queues. Both listings include row
  // a, so both must fail.
  for (const auto& queue : {std::optional<std::string>("q1"), std::optional<std::string>()}) {
    auto failed = store.await(store.db->list_staged_actions(queue));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display_text(), "error occurred while decoding: Unknown staged execution state: paused");
  }
  // Row a is not part of this queue's listing, so its unreadable state does no harm here.
  EXPECT_EQ(listed_ids("q2"), std::vector<std::string>{"c"});
}

TEST_F(StagedActionStore, RemovingDeletesOnlyAnIdleActionOfThatMessage) {
  for (const char* state : kStates) {
    SCOPED_TRACE(state);
    insert_action("a", "q1", "m1", "send", state);
    insert_action("other", "q1", "m2");
    // The call succeeds in all six states. An action that is not idle is left in place without an
    // error, so the result alone does not tell whether a row was removed.
    ASSERT_TRUE(store.await(store.db->delete_idle_staged_action("q1", "m1")));
    const bool idle = std::string(state) == "pending" || std::string(state) == "failed";
    // The inner query fixes the order before the ids are joined; group_concat by itself promises
    // none.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM staged_actions ORDER BY id)"),
              idle ? "other" : "a,other");
    // The next round inserts the same ids again, so the table has to be empty by then.
    exec_sql(store.file, "DELETE FROM staged_actions;");
  }
  // Nothing staged for the message: nothing to do, no error.
  EXPECT_TRUE(store.await(store.db->delete_idle_staged_action("q1", "absent")));
}

// A row a publish run holds stays, whatever its state: the run still records what it did with it.
TEST_F(StagedActionStore, ClearingDeletesEveryUnclaimedActionOfTheQueueAndKeepsClaimedOnes) {
  // One unclaimed action per state, each for its own message; all six must go, those still sending
  // or owing a delete included.
  for (const char* state : kStates)
    insert_action(std::string("u-") + state, "q1", std::string("m-") + state, "send", state);
  // Same state as `u-pending` above, differing in the claim, so it is the claim and not the state
  // that keeps this row.
  insert_action("claimed-pending", "q1", "c1", "send", "pending", "publisher_run_id = 'run-1'");
  insert_action("claimed-sending", "q1", "c2", "send", "sending", "publisher_run_id = 'run-1'");
  insert_action("other-queue", "q2", "m1", "delete", "outcome_unknown");
  insert_history("h1", "q1", "2026-01-01 00:00:00");
  exec_sql(store.file, "INSERT INTO publish_runs (id, queue_id, status) VALUES ('run-1', 'q1', 'running');");

  ASSERT_TRUE(store.await(store.db->clear_staged_actions("q1")));
  // Of the nine rows seeded, six unclaimed ones of q1 are gone. The two claimed ones stay, and so
  // does the unclaimed one of q2.
  EXPECT_EQ(rows("SELECT id FROM staged_actions ORDER BY id"),
            (Rows{{"claimed-pending"}, {"claimed-sending"}, {"other-queue"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM publish_runs"), "1");
  EXPECT_TRUE(store.await(store.db->clear_staged_actions("q-without-actions")));
}

TEST_F(StagedActionStore, HistoryListsTheHundredNewestWithTiesByIdDescending) {
  // 120 entries of q1, three per second, inserted oldest first: within a second the table's own
  // order would put the smallest id first, the listing puts the greatest.
  for (int i = 0; i < 120; ++i) {
    // Three entries share a second because i / 3 is a whole-number division: 117, 118 and 119 all
    // give 39. The id is padded to three digits so that its text order is also its number order.
    insert_history(fmt::format("h{:03}", i), "q1", fmt::format("2026-01-01 00:{:02}:{:02}", i / 3 / 60, i / 3 % 60));
  }
  insert_history("abandoned", "q2", "2026-01-01 00:00:00", "NULL");

  auto listed = store.await(store.db->list_staged_action_history("q1"));
  ASSERT_TRUE(listed) << listed.error().display_text();
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->front().id, "h119");
  // The limit cuts through a tie: h018, h019 and h020 share second 6, and only h020, the greatest
  // id, still fits among the hundred. Without the tie rule any of the three could be last.
  EXPECT_EQ(listed->back().id, "h020");
  EXPECT_EQ((*listed)[0].completed_at, (*listed)[2].completed_at);  // h119, h118, h117: one second
  EXPECT_EQ(listed->front().run_id, "run");
  // This id comes out of the stored JSON, the entry's own id from its column; the seed gives both
  // the same value.
  EXPECT_EQ(listed->front().action.id, "h119");
  EXPECT_EQ(listed->front().queue_id, "q1");

  auto other = store.await(store.db->list_staged_action_history("q2"));
  ASSERT_TRUE(other && other->size() == 1);
  EXPECT_FALSE(other->front().run_id.has_value());
  // The fallback holds one entry, so a failed call compares unequal to the empty list and cannot
  // pass for an empty history.
  EXPECT_EQ(store.await(store.db->list_staged_action_history("unknown"))
                .value_or(std::vector<ombrel::records::StagedActionHistoryEntry>(1)),
            std::vector<ombrel::records::StagedActionHistoryEntry>{});

  // An entry whose action does not read fails the listing whole.
  exec_sql(store.file, "UPDATE staged_action_history SET action_json = '{\"id\":1}' WHERE id = 'h050';");
  // h050 lies within the hundred newest, so the listing has to read it; its id is now a number
  // where the action has a string.
  auto broken = store.await(store.db->list_staged_action_history("q1"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DbError::Kind::Decode);

  // Clearing takes only that queue's entries; staged actions stay.
  insert_action("a", "q1", "m1");
  // Clearing does not depend on the entries being readable: broken h050 goes as well, and so do
  // the twenty that the listing leaves out.
  ASSERT_TRUE(store.await(store.db->clear_staged_action_history("q1")));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM staged_action_history"), "abandoned");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "1");
  EXPECT_TRUE(store.await(store.db->clear_staged_action_history("unknown")));
}

TEST_F(StagedActionStore, RetryMakesAnOutcomeUnknownActionPendingUnderANewOperationId) {
  // The fields a retry must clear are filled first, since a null found afterwards would otherwise
  // prove nothing.
  insert_action("a", "q1", "m1", "send", "outcome_unknown",
                "destination_message_id = 'd', destination_body_md5 = 'md5', destination_sequence_number = '7', "
                "send_confirmed_at = '2026-01-02 00:00:00', last_status = 'failed', last_reason = 'timed out'");
  ASSERT_TRUE(store.await(store.db->retry_outcome_unknown_action("a", "op-new")));
  // What the earlier attempt left behind is cleared, while the deduplication id, the last attempt
  // time, the creation time and the target survive. The new `updated_at` is not known in advance,
  // so the query compares it with the seeded time and expects 1.
  EXPECT_EQ(rows("SELECT execution_state, operation_id, deduplication_id, publisher_run_id, destination_message_id, "
                 "destination_body_md5, destination_sequence_number, send_confirmed_at, last_status, last_reason, "
                 "last_attempted_at, created_at, updated_at != '2026-01-01 00:00:00', target_queue_id "
                 "FROM staged_actions"),
            (Rows{{"pending", "op-new", "dedup-a", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
                   "2026-01-02 00:00:00", "2026-01-01 00:00:00", "1", "q2"}}));

  // Now pending: a second retry, any other state and an unknown id are refused and change nothing.
  insert_action("b", "q1", "m2", "send", "pending");
  for (const char* state : kStates) {
    if (std::string(state) == "outcome_unknown") continue;
    SCOPED_TRACE(state);
    exec_sql(store.file, fmt::format("UPDATE staged_actions SET execution_state = '{}' WHERE id = 'b';", state));
    // Taken after the state of b was changed, so the comparison below covers just the three
    // refused calls. It takes in all columns, so even a touched `updated_at` would show.
    const auto before = rows("SELECT * FROM staged_actions ORDER BY id");
    for (const char* id : {"a", "b", "absent"}) {
      auto refused = store.await(store.db->retry_outcome_unknown_action(id, "op-other"));
      ASSERT_FALSE(refused) << id;
      EXPECT_EQ(refused.error().kind, DbError::Kind::InvalidData);
      EXPECT_EQ(refused.error().display_text(),
                "encountered unexpected or invalid data: Only an outcome-unknown action can be retried");
    }
    EXPECT_EQ(rows("SELECT * FROM staged_actions ORDER BY id"), before);
  }
}

TEST_F(StagedActionStore, CancelDeletesOnlyAnOutcomeUnknownActionAndRecordsNoHistory) {
  insert_action("a", "q1", "m1", "send", "outcome_unknown");
  insert_action("b", "q1", "m2", "send", "pending");
  ASSERT_TRUE(store.await(store.db->cancel_outcome_unknown_action("a")));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM staged_actions"), "b");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "0");

  for (const char* state : kStates) {
    if (std::string(state) == "outcome_unknown") continue;
    SCOPED_TRACE(state);
    exec_sql(store.file, fmt::format("UPDATE staged_actions SET execution_state = '{}' WHERE id = 'b';", state));
    // a was cancelled above and stands for an id that no longer exists; b exists, but in a state
    // that cannot be cancelled.
    for (const char* id : {"a", "b"}) {
      auto refused = store.await(store.db->cancel_outcome_unknown_action(id));
      ASSERT_FALSE(refused) << id;
      EXPECT_EQ(refused.error().display_text(),
                "encountered unexpected or invalid data: Only an outcome-unknown action can be cancelled");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "1");
  }
}

TEST_F(StagedActionStore, AbandoningMovesAnUnclaimedOwedDeleteToTheHistoryAsFailed) {
  struct Case {
    const char* type;
    const char* state;
    const char* set;
    const char* reason;  // null: refused
  };
  // The accepted rows are in state delete_pending or send_confirmed, have no claim, and owe a
  // delete: a delete action by its type, a send or edit_send through `delete_original` = 1. The
  // refused rows each miss one of these conditions.
  const Case cases[] = {
      {"delete", "delete_pending", "", "Delete abandoned; the message was left on the queue"},
      {"delete", "send_confirmed", "", "Delete abandoned; the message was left on the queue"},
      {"send", "send_confirmed", "delete_original = 1", "Delete abandoned; the copy at the destination was kept"},
      {"edit_send", "delete_pending", "delete_original = 1", "Delete abandoned; the copy at the destination was kept"},
      {"send", "send_confirmed", "", nullptr},
      {"edit_send", "delete_pending", "", nullptr},
      {"delete", "delete_pending", "publisher_run_id = 'run-1'", nullptr},
      {"delete", "pending", "", nullptr},
      {"delete", "sending", "", nullptr},
      {"delete", "failed", "", nullptr},
      {"send", "outcome_unknown", "delete_original = 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.type, c.state, c.set));
    // Both tables are emptied because each case reuses id a and counts the history entries it
    // produced.
    exec_sql(store.file, "DELETE FROM staged_actions; DELETE FROM staged_action_history;");
    insert_action("a", "q1", "m1", c.type, c.state, c.set);
    // Read through the store before the row goes, to be compared later with the action kept in the
    // history.
    auto stored = store.await(store.db->get_staged_action_for_message("q1", "m1"));
    ASSERT_TRUE(stored && *stored);
    const auto before = rows("SELECT * FROM staged_actions");

    auto abandoned = store.await(store.db->abandon_staged_action_delete("a"));
    if (c.reason == nullptr) {
      ASSERT_FALSE(abandoned);
      EXPECT_EQ(abandoned.error().kind, DbError::Kind::InvalidData);
      EXPECT_EQ(
          abandoned.error().display_text(),
          "encountered unexpected or invalid data: Only an idle action that still owes a delete can be abandoned");
      EXPECT_EQ(rows("SELECT * FROM staged_actions"), before);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "0");
      continue;
    }
    ASSERT_TRUE(abandoned) << abandoned.error().display_text();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
    auto history = store.await(store.db->list_staged_action_history("q1"));
    ASSERT_TRUE(history && history->size() == 1);
    const auto& entry = history->front();
    EXPECT_FALSE(entry.run_id.has_value());
    EXPECT_EQ(entry.queue_id, "q1");
    // The history entry gets an id of its own, which the test cannot predict, so only its length
    // and its difference from the action's id are checked.
    EXPECT_NE(entry.id, "a");
    EXPECT_EQ(entry.id.size(), 36u);
    auto expected = **stored;  // as read, but for its outcome
    expected.last_status = StagedActionOutcome::Failed;
    expected.last_reason = c.reason;
    EXPECT_EQ(entry.action, expected);
    // Twice: the action is gone.
    EXPECT_FALSE(store.await(store.db->abandon_staged_action_delete("a")));
  }
}

TEST_F(StagedActionStore, AbandoningKeepsTheQueuesHundredNewestHistoryEntries) {
  // The queue starts exactly at its limit, so the entry added by abandoning is number 101 and one
  // has to go.
  for (int i = 0; i < 100; ++i) insert_history(fmt::format("h{:03}", i), "q1", "2020-01-01 00:00:00");
  // Older than all entries of q1: it would be the first to go if the limit were counted across
  // queues.
  insert_history("other", "q2", "2019-01-01 00:00:00");
  insert_action("a", "q1", "m1", "delete", "delete_pending");
  ASSERT_TRUE(store.await(store.db->abandon_staged_action_delete("a")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q1'"), "100");
  // Within one second the smallest id is the oldest: h000 went, the new entry stays.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE id = 'h000'"), "0");
  // The seeded entries carry a run id, so the one without is the entry that abandoning added.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q1' AND run_id IS NULL"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q2'"), "1");
}

}  // namespace
