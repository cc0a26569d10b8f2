// Staged actions and their history, settings, and queue rows.
#include "testing/store_fixture.hpp"
#include "testing/log_capture.hpp"
#include "support/result.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <sstream>

namespace {

using namespace ombrel::database;
using namespace ombrel::database::testing;
using ombrel::records::StagedAction;
using ombrel::records::StagedActionOutcome;
using ombrel::records::StagedActionType;
using ombrel::records::StagedExecutionState;

// Each test starts on its own store holding two queues, q1 and q2. Tests act through the store's
// own calls, but set up odd rows and check results with raw SQL on the same database file, so a
// wrong write can't be hidden by a matching wrong read.
class StoreOperations : public ::testing::Test {
 protected:
  // The queue rows can only go in once the schema exists, hence the order. A fatal failure here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(store.open_and_initialize());
    insert_queue(store.file, "q1");
    insert_queue(store.file, "q2");
  }
  // Results come back as text whatever the column type: a count of zero is "0" and an SQL NULL is
  // the word "NULL".
  std::string scalar(const std::string& sql) { return scalar_sql(store.file, sql); }
  StoreFixture store;
};

// Builds a pending action of q1 aimed at q2, the two queues SetUp inserts. The operation id is
// derived from the action id (a2 gives op-a2), so a row read back shows which staging supplied it.
StagedAction action_for(std::string message_id, std::string id, StagedActionType type = StagedActionType::Send) {
  StagedAction action;
  action.id = std::move(id);
  action.queue_id = "q1";
  action.queue_name = "q1";
  action.queue_url = "https://sqs.local/q1";
  action.queue_region = "us-east-1";
  action.message_id = std::move(message_id);
  action.action_type = type;
  action.target_queue_id = "q2";
  action.target_queue_url = "https://sqs.local/q2";
  action.target_queue_name = "q2";
  // Reads action.id rather than the parameter, which has been moved from by now.
  action.operation_id = "op-" + action.id;
  action.deduplication_id = action.operation_id;
  action.execution_state = StagedExecutionState::Pending;
  return action;
}

// Staging goes by queue and message: a second action for q1/m1 takes the place of the first as
// long as no run has begun it. Once it has begun, the new action is dropped without an error.
TEST_F(StoreOperations, StagingReplacesOnlyActionsThatHaveNotStarted) {
  // An empty list is a valid request and succeeds.
  ASSERT_TRUE(store.await(store.db->upsert_staged_actions(std::vector<StagedAction>{})));
  auto first = action_for("m1", "a1");
  // A map with no entries is not the same as no map. It has to be stored as "{}" and read back as
  // a present but empty value, whereas an action without edits reads back as nullopt.
  first.edited_attributes = ombrel::records::MessageAttributeMap{};
  ASSERT_TRUE(store.await(store.db->upsert_staged_actions(std::vector{first})));
  // The old dates make a change of timestamp visible even when the whole test runs within one
  // second. The run and result columns are filled so that the replacement has something to clear;
  // the state stays pending, so the row may still be replaced.
  exec_sql(store.file,
           "UPDATE staged_actions SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00', "
           "publisher_run_id = 'run', destination_message_id = 'd', last_status = 'failed', last_reason = 'r';");
  auto read = store.await(store.db->get_staged_action_for_message("q1", "m1"));
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->edited_attributes.has_value());
  EXPECT_TRUE((*read)->edited_attributes->empty());
  EXPECT_EQ(scalar("SELECT edited_attributes FROM staged_actions"), "{}");

  auto second = action_for("m1", "a2", StagedActionType::Delete);
  // Without a target the column must go back to NULL, which shows that the replacement writes
  // absent fields too instead of keeping the earlier q2.
  second.target_queue_id.reset();
  ASSERT_TRUE(store.await(store.db->upsert_staged_actions(std::vector{second})));
  read = store.await(store.db->get_staged_action_for_message("q1", "m1"));
  ASSERT_TRUE(read && *read);
  const auto& replaced = **read;
  EXPECT_EQ(replaced.id, "a2");
  EXPECT_EQ(replaced.operation_id, "op-a2");
  EXPECT_EQ(replaced.action_type, StagedActionType::Delete);
  EXPECT_FALSE(replaced.edited_attributes.has_value());
  EXPECT_FALSE(replaced.target_queue_id.has_value());
  EXPECT_FALSE(replaced.publisher_run_id.has_value());
  EXPECT_FALSE(replaced.destination_message_id.has_value());
  EXPECT_FALSE(replaced.last_status.has_value());
  // The creation time belongs to the message's staging as a whole and outlives the replacement,
  // even though the id changes; only updated_at moves.
  EXPECT_EQ(replaced.created_at, "2000-01-01 00:00:00");
  EXPECT_NE(replaced.updated_at, "2000-01-01 00:00:00");

  // In these states a run has already acted on the message, or may have done so, and overwriting
  // the row would lose that record.
  for (const char* state : {"sending", "send_confirmed", "delete_pending", "outcome_unknown"}) {
    SCOPED_TRACE(state);
    exec_sql(store.file,
             fmt::format("UPDATE staged_actions SET execution_state = '{}', publisher_run_id = 'run';", state));
    // Comparing the whole row catches a change in any column, updated_at included.
    const auto before = query_sql(store.file, "SELECT * FROM staged_actions");
    // The call still reports success here; that the new action was ignored shows only in the
    // unchanged row.
    ASSERT_TRUE(store.await(store.db->upsert_staged_actions(std::vector{action_for("m1", "a3")})));
    EXPECT_EQ(query_sql(store.file, "SELECT * FROM staged_actions"), before);
  }
}

// The actions of one list share a single outcome: if one can't be stored, the ones before it are
// undone as well.
TEST_F(StoreOperations, StagingAListIsAllOrNothing) {
  auto bad = action_for("m3", "a3");
  // Names a queue that has no row. The action stands last in the list, so two valid ones have been
  // handled before the failure and must leave no trace.
  bad.queue_id = "missing-queue";
  auto result =
      store.await(store.db->upsert_staged_actions(std::vector{action_for("m1", "a1"), action_for("m2", "a2"), bad}));
  ASSERT_FALSE(result);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");

  // Two actions for the same message in one list follow the same rule as two separate calls: the
  // later one, a2, replaces a1.
  ASSERT_TRUE(
      store.await(store.db->upsert_staged_actions(std::vector{action_for("m1", "a1"), action_for("m1", "a2")})));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM staged_actions"), "a2");
}

// Stored text is matched exactly against the known names, and a value outside them fails the read
// with a message that quotes it, instead of falling back to a default.
TEST_F(StoreOperations, DecodingStoredActions) {
  ASSERT_TRUE(store.await(store.db->upsert_staged_actions(std::vector{action_for("m1", "a1")})));
  // A flag counts as set for 2 as well as for 1.
  exec_sql(store.file, "UPDATE staged_actions SET last_status = 'skipped', delete_original = 2;");
  auto read = store.await(store.db->get_staged_action_for_message("q1", "m1"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->last_status, StagedActionOutcome::Skipped);
  EXPECT_TRUE((*read)->delete_original);

  // The changes pile up, since the row isn't reset between cases. In the second case both the type
  // and the state are bad and the type is reported; in the third the state is still 'paused' from
  // before, yet the status is reported. So the order of decoding is status, type, state, and
  // reordering it changes these messages. 'Success' with a capital is unknown, although 'skipped'
  // was read above.
  const std::pair<const char*, const char*> faults[] = {
      {"execution_state = 'paused'", "error occurred while decoding: Unknown staged execution state: paused"},
      {"action_type = 'move', execution_state = 'paused'",
       "error occurred while decoding: Unknown staged action type: move"},
      {"last_status = 'Success', action_type = 'move'",
       "error occurred while decoding: Unknown staged action status: Success"},
  };
  for (auto [change, message] : faults) {
    exec_sql(store.file, std::string("UPDATE staged_actions SET ") + change + ";");
    auto failed = store.await(store.db->get_staged_action_for_message("q1", "m1"));
    ASSERT_FALSE(failed) << change;
    EXPECT_EQ(failed.error().display_text(), message);
  }
  exec_sql(store.file, "UPDATE staged_actions SET edited_attributes = '[1]';");
  auto failed = store.await(store.db->get_staged_action_for_message("q1", "m1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DbError::Kind::Decode);
}

// An update made for a run matches a row only while that run's id is on it, and answers with the
// number of rows changed. A run that has lost its claim gets 0, not an error. The value_or(99)
// keeps a failed call apart from both 0 and 1.
TEST_F(StoreOperations, RunScopedUpdatesAreGuardedByTheClaim) {
  ASSERT_TRUE(
      store.await(store.db->upsert_staged_actions(std::vector{action_for("m1", "a1"), action_for("m2", "a2")})));
  // The same run holds both actions, but at different points: a1's send is already confirmed while
  // a2 is still sending. What a failure does to the state depends on this.
  exec_sql(store.file,
           "UPDATE staged_actions SET publisher_run_id = 'run-1', execution_state = 'send_confirmed' WHERE id = 'a1';"
           "UPDATE staged_actions SET publisher_run_id = 'run-1', execution_state = 'sending' WHERE id = 'a2';");

  // Another run's id matches nothing, so a1 keeps its claim for the next call.
  EXPECT_EQ(store.await(store.db->fail_staged_action_in_run("a1", "run-2", "nope")).value_or(99), 0u);
  EXPECT_EQ(store.await(store.db->fail_staged_action_in_run("a1", "run-1", "boom")).value_or(99), 1u);
  // After a confirmed send, a failure is recorded in the status and reason and the claim is
  // released, but the state stays send_confirmed. Turning it into 'failed' would lose the fact
  // that the message has already gone out.
  EXPECT_EQ(
      query_sql(
          store.file,
          "SELECT execution_state, publisher_run_id, last_status, last_reason FROM staged_actions WHERE id = 'a1'"),
      (std::vector<std::vector<std::string>>{{"send_confirmed", "NULL", "failed", "boom"}}));
  EXPECT_EQ(store.await(store.db->fail_staged_action_in_run("a2", "run-1", "boom")).value_or(99), 1u);
  // An action that was still sending does move to 'failed'.
  EXPECT_EQ(scalar("SELECT execution_state FROM staged_actions WHERE id = 'a2'"), "failed");
  // The claim is gone: a second report of the same run changes nothing.
  EXPECT_EQ(store.await(store.db->fail_staged_action_in_run("a2", "run-1", "again")).value_or(99), 0u);

  // The failure above released the claim, so a1 needs a new one before a run may update it. The
  // old status and reason are there to be wiped.
  exec_sql(store.file,
           "UPDATE staged_actions SET publisher_run_id = 'run-3', last_status = 'failed', last_reason = 'x' WHERE id = "
           "'a1';");
  // Without a reason the step is a clean transition: status and reason go back to NULL and the
  // claim stays with the run.
  EXPECT_EQ(store.await(store.db->mark_delete_pending("a1", "run-3", std::nullopt)).value_or(99), 1u);
  EXPECT_EQ(
      query_sql(
          store.file,
          "SELECT execution_state, publisher_run_id, last_status, last_reason FROM staged_actions WHERE id = 'a1'"),
      (std::vector<std::vector<std::string>>{{"delete_pending", "run-3", "NULL", "NULL"}}));
  // The same run may call this again while the row is already delete_pending, and it still counts
  // as one row changed. Passing a reason marks the status as failed and keeps the text.
  EXPECT_EQ(store.await(store.db->mark_delete_pending("a1", "run-3", std::string("Original was not deleted: gone")))
                .value_or(99),
            1u);
  EXPECT_EQ(query_sql(store.file, "SELECT last_status, last_reason FROM staged_actions WHERE id = 'a1'"),
            (std::vector<std::vector<std::string>>{{"failed", "Original was not deleted: gone"}}));
  EXPECT_EQ(store.await(store.db->mark_delete_pending("a1", "run-4", std::nullopt)).value_or(99), 0u);
}

// Finishing takes the action out of staged_actions and puts it into staged_action_history. Pruning
// then cuts one queue's history down to a given number of rows, oldest first.
TEST_F(StoreOperations, FinishingMovesTheActionToHistoryAndPruningKeepsTheNewest) {
  ASSERT_TRUE(store.await(store.db->upsert_staged_actions(std::vector{action_for("m1", "a1")})));
  // The action is read back rather than reused from action_for, so that it carries the timestamps
  // of the stored row and can be compared field by field with the history entry later.
  auto stored = store.await(store.db->get_staged_action_for_message("q1", "m1"));
  ASSERT_TRUE(stored && *stored);
  auto action = **stored;
  action.last_status = StagedActionOutcome::Success;
  // The action is captured by value because the job is handed over to the store. It takes the
  // connection of the surrounding transaction, so removing the staged row and writing the history
  // row stand or fall together.
  auto finish = [action](Connection& c) { return Database::finish_staged_action(c, action); };
  ASSERT_TRUE(store.await(store.db->run_in_transaction(std::move(finish))));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
  // No run ever claimed this action, so its history row has no run id either.
  EXPECT_EQ(scalar("SELECT run_id FROM staged_action_history"), "NULL");

  // Decodes each history row and gives up at the first one that can't be read, passing that error
  // on. The test uses it twice: once when the only row is valid, and once when rows with an empty
  // JSON object are present.
  auto history = [](Connection& c) -> DbResult<std::vector<ombrel::records::StagedActionHistoryEntry>> {
    auto rows = c.fetch_all("SELECT * FROM staged_action_history");
    if (!rows) return std::unexpected(rows.error());
    std::vector<ombrel::records::StagedActionHistoryEntry> entries;
    for (const auto& row : *rows) {
      auto entry = Database::history_entry_from_row(row);
      if (!entry) return std::unexpected(entry.error());
      entries.push_back(std::move(*entry));
    }
    return entries;
  };
  auto entries = store.await(store.db->run_on_connection(history));
  ASSERT_TRUE(entries) << entries.error().display_text();
  ASSERT_EQ(entries->size(), 1u);
  // The action kept as JSON must come back equal in every compared field, the outcome set just
  // before finishing included.
  EXPECT_EQ(entries->front().action, action);
  EXPECT_EQ(entries->front().queue_id, "q1");

  std::string fixture;
  // Three rows share each minute (h000 to h002 at 00:00, h147 to h149 at 00:49), which keeps the
  // minutes below 60. The padded ids sort as text in the same order as the times, so MIN(id) finds
  // the oldest row left.
  for (int i = 0; i < 150; ++i) {
    fixture += fmt::format("INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at) "
                           "VALUES ('h{:03}', 'r', 'q1', '{{}}', '2026-01-01 00:{:02}:00');",
                           i, i / 3);
  }
  // A row of q2, to show that pruning q1 leaves other queues alone.
  fixture += "INSERT INTO staged_action_history (id, run_id, queue_id, action_json) VALUES ('other', 'r', 'q2', '{}');";
  exec_sql(store.file, fixture);
  auto pruned = store.await(store.db->prune_staged_action_history("q1", 100));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 51u);  // 151 rows of q1, the finished action's among them (newest)
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q1'"), "100");
  // The 100 rows kept are the finished action and h051 to h149. The cut falls between two minutes
  // (h050 is at 00:16, h051 at 00:17), so the result doesn't depend on how rows with equal times
  // are ordered.
  EXPECT_EQ(scalar("SELECT MIN(id) FROM staged_action_history WHERE queue_id = 'q1' AND id LIKE 'h%'"), "h051");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q2'"), "1");
  // With exactly 100 rows left there is nothing more to remove, so repeating the call is harmless.
  EXPECT_EQ(store.await(store.db->prune_staged_action_history("q1", 100)).value_or(99), 0u);

  // The remaining fixture rows hold '{}', which is not a complete action. Pruning worked on them
  // all the same, as it doesn't need to decode them, while reading them fails.
  auto broken = store.await(store.db->run_on_connection(history));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DbError::Kind::Decode);
}

// Settings are stored as text. A value that can't be read as the wanted type yields the caller's
// default and a log line, not an error, so one bad row doesn't stop the caller.
TEST_F(StoreOperations, IntegerAndStringListSettings) {
  // Has to exist before the first read, as the log lines checked below are written during the
  // reads.
  ombrel::testing::LogCapture log;

  // One sign and leading zeros are accepted; spaces, fractions, a lone sign and empty text are
  // not. The smallest 64-bit value is still read, while 9223372036854775808, one above the
  // largest, gives the default instead of wrapping round.
  const std::pair<const char*, std::int64_t> integers[] = {
      {"+5", 5}, {"007", 7}, {"-9223372036854775808", INT64_MIN}, {"", -1}, {" 5", -1}, {"1.5", -1},
      {"9223372036854775808", -1}, {"+-5", -1}, {"-", -1}, {"5 ", -1},
  };
  for (auto [stored, expected] : integers) {
    exec_sql(store.file, fmt::format("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('n', '{}');", stored));
    // The default is -1 and a failed call would show as 42, so the two can't be mixed up.
    EXPECT_EQ(store.await(store.db->get_integer_setting("n", -1)).value_or(42), expected) << stored;
  }
  EXPECT_NE(log.text().find("app setting is not a valid integer; using the shipped default key=n stored=1.5"),
            std::string::npos);
  // A missing key gives the default as well.
  EXPECT_EQ(store.await(store.db->get_integer_setting("absent", 9)).value_or(42), 9);
  // A value stored as a blob isn't taken for text, so it falls back too.
  exec_sql(store.file, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('blob', X'3132');");
  EXPECT_EQ(store.await(store.db->get_integer_setting("blob", 9)).value_or(42), 9);

  ASSERT_TRUE(store.await(store.db->set_setting("n", -5)));
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'n'"), "-5");
  ASSERT_TRUE(store.await(store.db->set_setting("n", 0)));
  // Joins the value "0" and the row count 1 into "01": the setting was overwritten in place, with
  // no second row for the key.
  EXPECT_EQ(scalar("SELECT value || COUNT(*) FROM app_settings WHERE key = 'n'"), "01");

  const std::vector<std::string> fallback{"default"};
  // Only a JSON array made up of strings is accepted, and blanks around it don't matter. An empty
  // array is a real value and must not be replaced by the default; null, an object, a number in
  // the array, a nested array, a bare string or text after the array all are.
  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {"[]", {}}, {" [\"a\", \"b\"] ", {"a", "b"}}, {"null", fallback}, {"{}", fallback},
      {"[1]", fallback}, {"[\"a\"] x", fallback}, {"[[\"a\"]]", fallback}, {"\"a\"", fallback},
  };
  for (const auto& [stored, expected] : lists) {
    exec_sql(store.file, fmt::format("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('l', '{}');", stored));
    EXPECT_EQ(store.await(store.db->get_string_list_setting("l", fallback)).value_or(std::vector<std::string>{"?"}),
              expected)
        << stored;
  }
  EXPECT_NE(log.text().find("app setting is not a valid string list; using the shipped default key=l stored=null"),
            std::string::npos);
  ASSERT_TRUE(store.await(store.db->set_string_list_setting("l", {"a", "b"})));
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'l'"), "[\"a\",\"b\"]");
}

// The acceptance is one JSON setting, compared with the version in force. Neither a missing row
// nor unreadable JSON is an error; both simply mean not accepted.
TEST_F(StoreOperations, PolicyAcceptance) {
  auto status = store.await(store.db->get_policy_acceptance());
  ASSERT_TRUE(status);
  // This date is written out here and again in the accepted case below, so a new policy version
  // has to be changed in both places.
  EXPECT_EQ(status->current_version, "2026-08-28");
  EXPECT_FALSE(status->accepted);
  EXPECT_FALSE(status->accepted_at);

  // Acceptance needs the current version and a time together. For an older version the stored time
  // is withheld too, so accepted_at is present only when accepted is true.
  const std::tuple<const char*, bool, std::optional<std::string>> cases[] = {
      {R"({"version":"2026-08-28","accepted_at":"2026-09-01T10:00:00+00:00"})", true, "2026-09-01T10:00:00+00:00"},
      {R"({"version":"2025-01-01","accepted_at":"2026-09-01T10:00:00+00:00"})", false, std::nullopt},
      {R"({"version":"2026-08-28"})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& [stored, accepted, at] : cases) {
    exec_sql(
        store.file,
        fmt::format("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('policy_acceptance', '{}');", stored));
    status = store.await(store.db->get_policy_acceptance());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->accepted, accepted) << stored;
    EXPECT_EQ(status->accepted_at, at) << stored;
  }
}

// Reading and updating a queue: "no such row" is a successful call with an empty optional, to be
// told apart from a failed one, which is why the result is checked in two steps.
TEST_F(StoreOperations, QueueRows) {
  auto none = store.await(store.db->get_queue("nope"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Fills columns that the update below leaves out, to show which of them survive it, and
  // backdates the timestamps so that a change is visible.
  exec_sql(store.file,
           "UPDATE queues SET queue_arn = 'arn:q1', dead_letter_queue = 'dlq', approximate_message_count = 4, "
           "last_fetched = '2026-01-01T10:00:00+00:00', created_at = '2000-01-01 00:00:00', "
           "updated_at = '2000-01-01 00:00:00' WHERE id = 'q1';");
  auto row = store.await(store.db->get_queue("q1"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->queue_arn, "arn:q1");
  ASSERT_TRUE((*row)->last_fetched);
  // The stored offset +00:00 is parsed into a point in time and printed as Z, so the comparison is
  // between times rather than between the original texts.
  EXPECT_EQ(ombrel::support::format_rfc3339(*(*row)->last_fetched), "2026-01-01T10:00:00Z");

  // Has no ARN, dead letter queue or message count. The row is found by its URL, and its id isn't
  // part of the record.
  ombrel::records::QueueRecord record;
  record.url = "https://sqs.local/q1";
  record.name = "renamed";
  record.region = "eu-west-1";
  record.queue_type = "Standard";
  record.visibility_timeout = 30;
  record.message_retention_period = 4;
  auto updated = store.await(store.db->update_queue_by_url(record));
  ASSERT_TRUE(updated && *updated);
  // Absent fields are not all treated alike: a missing ARN keeps the stored one, whereas a missing
  // dead letter queue or message count clears the column. The fetch time isn't touched by this
  // update.
  EXPECT_EQ((*updated)->queue_arn, "arn:q1");
  EXPECT_EQ((*updated)->name, "renamed");
  EXPECT_FALSE((*updated)->dead_letter_queue);
  EXPECT_FALSE((*updated)->approximate_message_count);
  EXPECT_EQ((*updated)->visibility_timeout, 30);
  EXPECT_EQ((*updated)->last_fetched, (*row)->last_fetched);
  EXPECT_EQ(scalar("SELECT created_at FROM queues WHERE id = 'q1'"), "2000-01-01 00:00:00");
  EXPECT_NE(scalar("SELECT updated_at FROM queues WHERE id = 'q1'"), "2000-01-01 00:00:00");

  // The call updates only and never inserts: an unknown URL gives an empty optional and there are
  // still two queues.
  record.url = "https://sqs.local/unknown";
  auto missing = store.await(store.db->update_queue_by_url(record));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM queues"), "2");

  // Another URL with the same ARN takes it over (see QueueArn.TheRowWrittenLastTakesIt).
  record.url = "https://sqs.local/q2";
  record.queue_arn = "arn:q1";
  auto taken = store.await(store.db->update_queue_by_url(record));
  ASSERT_TRUE(taken && *taken) << taken.error().display_text();
  EXPECT_EQ((*taken)->queue_arn, "arn:q1");
  EXPECT_EQ(scalar("SELECT queue_arn FROM queues WHERE id = 'q1'"), "NULL");

  // CURRENT_TIMESTAMP writes a date and time separated by a blank and without an offset. That
  // isn't accepted as a fetch time, so the field reads as absent while the rest of the row is
  // still returned.
  exec_sql(store.file, "UPDATE queues SET last_fetched = CURRENT_TIMESTAMP WHERE id = 'q2';");
  auto unparsable = store.await(store.db->get_queue("q2"));
  ASSERT_TRUE(unparsable && *unparsable);
  EXPECT_FALSE((*unparsable)->last_fetched);
}

// The same queue reached under a second URL (the emulator on another port, localhost for
// 127.0.0.1, a changed endpoint) has one ARN: the row written last takes it from the row that held
// it, in both directions, and the other row keeps everything else.
TEST(QueueArn, TheRowWrittenLastTakesIt) {
  const std::string arn = "arn:aws:sqs:us-east-1:000000000000:orders";
  const std::string first_url = "http://127.0.0.1:4566/000000000000/orders";
  const std::string second_url = "http://localhost:4566/000000000000/orders";
  using Write =
      std::function<DbResult<std::optional<QueueRow>>(Database&, StoreFixture&, const ombrel::records::QueueRecord&)>;
  const Write details = [](Database& db, StoreFixture& store,
                           const ombrel::records::QueueRecord& queue) -> DbResult<std::optional<QueueRow>> {
    // The id passed here is only for a row that doesn't exist yet. When the URL is already listed,
    // the row keeps its own id, as the checks for "second" and "first" below show.
    auto row = OMBREL_TRY(store.await(db.upsert_queue_details("fresh-" + queue.url, queue)));
    return std::optional<QueueRow>(std::move(row));
  };
  const Write summary = [](Database& db, StoreFixture& store, const ombrel::records::QueueRecord& queue) {
    return store.await(db.update_queue_by_url(queue));
  };
  struct Case {
    const char* name;
    Write write;
    bool second_listed;  // the second URL has a row (a listing) before the write
  };
  // There is no summary case for an unstored URL, because a summary doesn't create rows; the end
  // of the loop covers that.
  const Case cases[] = {
      {"queue details of a listed URL", details, true},
      {"queue details of a URL not stored yet", details, false},
      {"summary of a listed URL", summary, true},
  };
  // Everything but the ARN and updated_at, and what hangs off the row.
  const std::string kept =
      "SELECT id, name, url, region, queue_type, approximate_message_count, visibility_timeout, "
      "message_retention_period, dead_letter_queue, last_fetched, created_at, "
      "(SELECT COUNT(*) FROM messages WHERE queue_id = queues.id), "
      "(SELECT COUNT(*) FROM queue_ui_state WHERE queue_id = queues.id) FROM queues WHERE url = ";
  auto quoted = [](const std::string& text) { return "'" + text + "'"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that the ARN starts out with the first URL every time.
    StoreFixture store;
    ASSERT_TRUE(store.open_and_initialize());
    // The values match the record built below, so writing that record to the first URL later must
    // leave this row as it was. The fetch and creation times aren't in the record and have to
    // survive by themselves.
    exec_sql(store.file, fmt::format("INSERT INTO queues (id, queue_arn, name, url, region, queue_type, "
                                     "approximate_message_count, visibility_timeout, message_retention_period, "
                                     "dead_letter_queue, last_fetched, created_at) VALUES ('first', {}, 'orders', "
                                     "{}, 'us-east-1', 'Standard', 7, 30, 4, 'orders-dlq', "
                                     "'2026-01-01T10:00:00+00:00', '2000-01-01 00:00:00');"
                                     "INSERT INTO queue_ui_state (queue_id) VALUES ('first');",
                                     quoted(arn), quoted(first_url)));
    ASSERT_TRUE(store.await(store.db->cache_messages(std::vector{make_message("first", "m1", 1000, "body")})));
    if (c.second_listed) {
      exec_sql(store.file, "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('second', 'orders', " +
                               quoted(second_url) + ", 'us-east-1', 'Standard');");
    }
    // Taken before the other URL is written, as the reference for both directions.
    const auto first_before = query_sql(store.file, kept + quoted(first_url));

    ombrel::records::QueueRecord queue;
    queue.name = "orders";
    queue.region = "us-east-1";
    queue.queue_type = "Standard";
    queue.queue_arn = arn;
    queue.approximate_message_count = 7;
    queue.visibility_timeout = 30;
    queue.message_retention_period = 4;
    queue.dead_letter_queue = "orders-dlq";
    queue.url = second_url;
    auto second = c.write(*store.db, store, queue);
    ASSERT_TRUE(second) << second.error().display_text();
    ASSERT_TRUE(*second);
    EXPECT_EQ((*second)->queue_arn, arn);
    EXPECT_EQ((*second)->url, second_url);
    if (c.second_listed) {
      EXPECT_EQ((*second)->id, "second");
    }
    EXPECT_EQ(scalar_sql(store.file, "SELECT queue_arn FROM queues WHERE url = " + quoted(first_url)), "NULL");
    EXPECT_EQ(query_sql(store.file, kept + quoted(first_url)), first_before);
    // Can only be taken now, since in one case the second row didn't exist before the write.
    const auto second_before = query_sql(store.file, kept + quoted(second_url));

    // And back: the first URL read again takes the ARN back.
    queue.url = first_url;
    auto first = c.write(*store.db, store, queue);
    ASSERT_TRUE(first) << first.error().display_text();
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->id, "first");
    EXPECT_EQ((*first)->queue_arn, arn);
    EXPECT_EQ(scalar_sql(store.file, "SELECT queue_arn FROM queues WHERE url = " + quoted(second_url)), "NULL");
    EXPECT_EQ(query_sql(store.file, kept + quoted(second_url)), second_before);
    EXPECT_EQ(query_sql(store.file, kept + quoted(first_url)), first_before);
    EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM queues"), "2");

    // A summary of a URL that has no row stores nothing, so the ARN stays where it is.
    queue.url = "http://127.0.0.1:9999/000000000000/orders";
    auto unknown = store.await(store.db->update_queue_by_url(queue));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_EQ(scalar_sql(store.file, "SELECT id FROM queues WHERE queue_arn = " + quoted(arn)), "first");
  }
}

// The store with every operation on one connection, whose settings a test may change.
class OneConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    store.options.max_connections = 1;
    ASSERT_TRUE(store.open_and_initialize());
  }
  void pragma(const std::string& text) {
    auto set = store.await(store.db->run_on_connection([text](Connection& c) -> DbResult<void> {
      OMBREL_TRY(c.fetch_optional("PRAGMA " + text));
      return {};
    }));
    ASSERT_TRUE(set) << set.error().display_text();
  }
  std::int64_t pragma_value(const std::string& name) {
    auto value = store.await(store.db->run_on_connection([name](Connection& c) -> DbResult<std::int64_t> {
      const auto row = OMBREL_TRY(c.fetch_optional("PRAGMA " + name));
      if (!row) return std::unexpected(DbError::row_not_found());
      return row->integer(name);
    }));
    EXPECT_TRUE(value) << value.error().display_text();
    return value.value_or(0);
  }
  // SQLite's answer to a write that stops short ("database or disk is full") or that the file
  // system refuses outright (a disk I/O error, for a write past the limit).
  static void expect_full_disk(const DbError& error) {
    EXPECT_EQ(error.kind, DbError::Kind::Database);
    // SQLite's extended codes keep the primary code in their low byte: the I/O error for a write
    // is 778, and 778 & 0xff is 10, SQLITE_IOERR.
    EXPECT_TRUE((error.code & 0xff) == SQLITE_FULL || (error.code & 0xff) == SQLITE_IOERR) << error.display_text();
  }
  StoreFixture store;
};

// A disk that fills up at a chosen size: every file the process writes is limited to `bytes`
// (RLIMIT_FSIZE) while the guard lives, with SIGXFSZ ignored, so that a write past the limit
// stops short (SQLite's "database or disk is full") instead of ending the process.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered; the other way round, a write in between
  // could end the process.
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action_), 0);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
    rlimit limit = saved_limit_;
    // Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft one
    // again without special rights.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Undoes the constructor in reverse: the limit is lifted while the signal is still ignored, and
  // only then does the signal get its old handling back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  // A copy would restore the saved limit and signal handling a second time, possibly in the middle
  // of another guard's life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct sigaction saved_action_ {};
  rlimit saved_limit_{};
};

// Each name is 604 characters long and is repeated in the URL, so a row takes over 1,200
// characters and a hundred of them fill many pages. The number in front keeps names and URLs
// distinct, and the padded ids sort in list order, which the check of the kept queues relies on.
std::vector<std::pair<std::string, ombrel::records::QueueRecord>> long_named_queues(int count) {
  std::vector<std::pair<std::string, ombrel::records::QueueRecord>> listed;
  for (int i = 0; i < count; ++i) {
    ombrel::records::QueueRecord queue;
    queue.name = fmt::format("{:03}-{}", i, std::string(600, 'q'));
    queue.url = "http://127.0.0.1:4566/000000000000/" + queue.name;
    queue.region = "us-east-1";
    queue.queue_type = "Standard";
    listed.emplace_back(fmt::format("id-{:03}", i), std::move(queue));
  }
  return listed;
}

// The queues of a listing share one commit. When the disk fills up, SQLite loses that commit: at
// a statement that must write pages out early (a small page cache), which rolls the transaction
// back by itself, or at the commit. Either way the listing keeps what separate statements would
// have kept (the queues before the one that does not fit) and answers with the error of the
// statement that failed.
TEST_F(OneConnection, AListingOnAFullDiskKeepsTheQueuesBeforeTheOneThatDidNotFit) {
  struct Case {
    const char* name;
    int cache_pages;
  };
  // A positive cache_size counts pages. Eight are used up after a few of these long rows, so pages
  // must be written out while the listing runs; 8192 hold the whole listing until the commit.
  const Case cases[] = {{"pages written out during the listing", 8}, {"pages written at the commit", 8192}};
  // The full disk is a limit on every file's size, which stands for the room left on a disk only
  // while the pages go into the file itself: with the rollback journal, the mode the store keeps
  // where write-ahead logging cannot run. (Write-ahead logging appends them to its log first.)
  pragma("journal_mode = DELETE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql(store.file, "DELETE FROM queues;");
    pragma(fmt::format("cache_size = {}", c.cache_pages));
    const auto listed = long_named_queues(100);
    const auto page_size = pragma_value("page_size");
    // Measured anew for each case, as the file may have grown. With pages of 4096 bytes the room
    // is 3 * 4096 + 100 = 12388 bytes beyond the present size; the odd 100 bytes put the limit
    // inside a page.
    const auto room = static_cast<rlim_t>(std::filesystem::file_size(store.file) + 3 * page_size + 100);
    // The limit holds only around the store's calls: the test's own output may go to a file.
    auto list_on_full_disk = [&](std::vector<std::pair<std::string, ombrel::records::QueueRecord>> queues) {
      // Lives until the awaited result is back. The limit holds for the whole process, so it also
      // covers writes the store makes on another thread.
      FileSizeLimit disk(room);
      return store.await(store.db->upsert_listed_queues("http://127.0.0.1:4566/ us-east-1", std::move(queues)));
    };
    const auto stored = list_on_full_disk(listed);
    ASSERT_FALSE(stored) << "the limit leaves room for a few queues only";
    expect_full_disk(stored.error());
    const auto ids = query_sql(store.file, "SELECT id FROM queues ORDER BY id");
    // Some queues but not all must be there; otherwise the comparison below would prove nothing
    // about where the listing stopped.
    ASSERT_FALSE(ids.empty()) << "the queues before the one that did not fit are kept";
    ASSERT_LT(ids.size(), listed.size());
    // The kept ids must be an unbroken run from the start of the list, not just any queues that
    // happened to fit.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i][0], listed[i].first);
    // No more room: the next queue alone does not fit either.
    const auto next = list_on_full_disk({listed[ids.size()]});
    ASSERT_FALSE(next);
    expect_full_disk(next.error());
  }
}

// A job that goes on after a failed statement (as the listing does) cannot commit what SQLite
// has already rolled back: the transaction answers with the statement's own error.
TEST_F(OneConnection, ATransactionRolledBackBySqliteReportsTheStatementsError) {
  // A file that may grow by a few pages: an insert that needs more meets SQLITE_FULL, and SQLite
  // rolls the whole transaction back.
  pragma(fmt::format("max_page_count = {}", pragma_value("page_count") + 4));
  // Swallows the failed insert and returns the number of rows as a success, so the job itself
  // gives the transaction no hint that anything went wrong. A hundred values of 2000 characters
  // are far more than four more pages can hold.
  auto job = [](Connection& c) -> DbResult<int> {
    int written = 0;
    for (int i = 0; i < 100; ++i) {
      if (!c.execute("INSERT INTO app_settings (key, value) VALUES (?, ?)",
                     {fmt::format("key-{}", i), std::string(2000, 'v')})) {
        break;
      }
      ++written;
    }
    return written;
  };
  auto result = store.await(store.db->run_in_transaction(std::move(job)));
  // The count returned by the job must not get through, since none of those rows exist any more.
  ASSERT_FALSE(result) << "committed " << *result << " rows SQLite had rolled back";
  EXPECT_EQ(result.error().display_text(), "error returned from database: (13) database or disk is full");
  // Even the inserts that had succeeded before the failure are gone.
  EXPECT_EQ(scalar_sql(store.file, "SELECT COUNT(*) FROM app_settings"), "0");

  // The connection is usable again afterwards.
  auto after = store.await(store.db->run_in_transaction(
      [](Connection& c) { return c.execute("INSERT INTO app_settings (key, value) VALUES ('small', 'x')"); }));
  ASSERT_TRUE(after) << after.error().display_text();
}

}  // namespace

namespace {

// The one mapping of the layer's error: AppError::Database with the layer's display text, taken
// by OMBREL_TRY out of a function that returns std::expected<T, AppError>.
TEST(DbErrorMapping, BecomesTheDatabaseVariantWithTheDisplayText) {
  // The lambda returns a different error type from the DbResult inside it, so the conversion takes
  // place on the way out. The + 1 compiles only because the macro yields the plain int; it isn't
  // reached here, as the error returns first.
  auto carried = []() -> std::expected<int, ombrel::records::AppError> {
    return OMBREL_TRY(DbResult<int>(std::unexpected(DbError::decode("bad JSON")))) + 1;
  }();
  ASSERT_FALSE(carried);
  const auto* database = carried.error().get_if<ombrel::records::AppError::Database>();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->message, "error occurred while decoding: bad JSON");
}

}  // namespace

namespace {

// A view state that the row already holds is not written again (its updated_at stays); any field
// that differs writes the whole state.
TEST(QueueViewState, OnlyAStateTheRowDoesNotHoldIsWritten) {
  // The state every case starts from. The date bound and facet_filter_width are left unset so that
  // cases can set them, and the width of 640.5 checks that fractions are kept.
  ombrel::records::SaveQueueUiStateRequest saved;
  saved.queue_id = "q1";
  saved.active_mode = "live";
  saved.search_term = "order";
  saved.attribute_filter = R"({"body:status":["paid"]})";
  saved.selected_message_id = "m1";
  saved.inspector_open = true;
  saved.inspector_width = 640.5;
  struct Case {
    const char* name;
    std::function<void(ombrel::records::SaveQueueUiStateRequest&)> change;
    bool written;
  };
  // Besides changed values, the cases cover a field going from a value to none and from none to a
  // value. In SQL an ordinary comparison with NULL is neither true nor false, so a plain "differs"
  // test would miss both.
  const std::vector<Case> cases{
      {"the same state", [](auto&) {}, false},
      {"another search", [](auto& s) { s.search_term = "refund"; }, true},
      {"no search", [](auto& s) { s.search_term.reset(); }, true},
      {"a date bound", [](auto& s) { s.date_range_end = "2026-01-01T00:00:00Z"; }, true},
      {"a flag", [](auto& s) { s.facet_filter_open = true; }, true},
      {"a width", [](auto& s) { s.inspector_width = 641.0; }, true},
      {"a width set", [](auto& s) { s.facet_filter_width = 480.0; }, true},
  };
  for (const auto& c : cases) {
    StoreFixture store;
    ASSERT_TRUE(store.open_and_initialize());
    insert_queue(store.file, "q1");
    ASSERT_TRUE(store.await(store.db->save_queue_ui_state(saved)));
    // A marker no real write would produce: if the next save touches the row, its new timestamp
    // replaces the word.
    exec_sql(store.file, "UPDATE queue_ui_state SET updated_at = 'then'");
    auto next = saved;
    c.change(next);
    ASSERT_TRUE(store.await(store.db->save_queue_ui_state(next))) << c.name;
    // The comparison is done in SQL and gives 1 while the marker is still there, so "1" means the
    // save wrote nothing.
    EXPECT_EQ(scalar_sql(store.file, "SELECT updated_at = 'then' FROM queue_ui_state"), c.written ? "0" : "1")
        << c.name;
    // Checks the content as well as the marker: whether or not a write took place, the row must
    // hold the state that was last asked for.
    const auto stored = store.await(store.db->get_queue_ui_state("q1"));
    ASSERT_TRUE(stored && *stored) << c.name;
    EXPECT_EQ((*stored)->search_term, next.search_term) << c.name;
    EXPECT_EQ((*stored)->date_range_end, next.date_range_end) << c.name;
    EXPECT_EQ((*stored)->facet_filter_open, next.facet_filter_open) << c.name;
    EXPECT_EQ((*stored)->inspector_width, next.inspector_width) << c.name;
    EXPECT_EQ((*stored)->facet_filter_width, next.facet_filter_width) << c.name;
  }
}

}  // namespace
