// Staged actions through ombrel-cmd: the refusals of a request to stage, staging and replacing an
// action, staging several at once (all or nothing), listing, removing and clearing, the history,
// resolving an action whose send outcome is unknown, and abandoning an owed delete. The data
// folder's cache.db is seeded through the store before the runner starts; started states, claims and
// history rows are set with plain SQL, as a publish run would leave them.
#include "command_runner.hpp"

#include "testing/store_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;
using ombrel::testing::CommandRunner;

namespace {

namespace db = ombrel::database;
namespace records = ombrel::records;
using db::testing::exec_sql;
using db::testing::query_sql;
using db::testing::scalar_sql;
using Rows = std::vector<std::vector<std::string>>;

// The two numbers are the same for every message, so the seeded rows differ only in queue, id and
// body.
records::CachedMessage message(const std::string& queue_id, const std::string& message_id, std::string body) {
  return db::testing::make_message(queue_id, message_id, 1714564800000, std::move(body), {}, 1714564860000);
}

// Queues (all with URL https://sqs.local/<id>):
//   q1, q2     Standard  us-east-1
//   fifo       FIFO      us-east-1
//   west       Standard  eu-west-1
//   fifo-west  FIFO      eu-west-1
// Cached in q1: m1 to m4 (JSON bodies) and "ctl", whose body holds U+0001; in q2: n1.
class Staging : public ::testing::Test {
 protected:
  // The order matters: the schema comes first, then the queues, then the messages that name them.
  // A failed step ends the set-up through its ASSERT, so no test body runs on a half-filled cache.
  void SetUp() override {
    ASSERT_TRUE(store.open_and_initialize());
    auto queues = [](db::Connection& c) -> db::DbResult<void> {
      // The rows live inside the lambda, which is moved into the store's call and so holds no
      // reference to this function's locals.
      const std::tuple<const char*, const char*, const char*> rows[] = {{"q1", "Standard", "us-east-1"},
                                                                        {"q2", "Standard", "us-east-1"},
                                                                        {"fifo", "FIFO", "us-east-1"},
                                                                        {"west", "Standard", "eu-west-1"},
                                                                        {"fifo-west", "FIFO", "eu-west-1"}};
      // The id doubles as the queue's name and as the last part of its URL, which is what lets the
      // tests build a matching identity from the id alone.
      for (const auto& [id, type, region] : rows) {
        OMBREL_TRY_VOID(c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, ?, ?, ?, ?)",
                                  {std::string(id), std::string(id), "https://sqs.local/" + std::string(id),
                                   std::string(region), std::string(type)}));
      }
      return {};
    };
    ASSERT_TRUE(store.await(store.db->run_on_connection(std::move(queues))));
    std::vector<records::CachedMessage> messages{
        message("q1", "m1", R"({"n":1})"), message("q1", "m2", R"({"n":2})"),      message("q1", "m3", R"({"n":3})"),
        message("q1", "m4", R"({"n":4})"), message("q1", "ctl", "bell \x01 here"), message("q2", "n1", R"({"n":5})"),
    };
    for (auto& m : messages)
      m.attributes = records::message_attribute_text_map(m.system_attributes, m.message_attributes);
    auto written = store.await(store.db->cache_messages(messages));
    // All six messages must have been written; a smaller count would make later refusals about
    // uncached messages misleading.
    ASSERT_TRUE(written && *written == messages.size());
    // The fixture gives up its own database object here, before a test starts the runner on the
    // same folder. The helpers below go through the file's path and do not need it.
    store.db.reset();
  }

  // These three work on the database file directly while the runner is in use, so a test can set
  // states that no command sets and look at rows without relying on the command under test.
  void sql(const std::string& text) { exec_sql(store.file, text); }
  Rows rows(const std::string& text) { return query_sql(store.file, text); }
  std::string scalar(const std::string& text) { return scalar_sql(store.file, text); }

  db::testing::StoreFixture store;
};

// A request to stage on q1; `extra` adds or replaces fields.
json stage(const std::string& message_id, const std::string& type, json extra = json::object()) {
  json r{{"queue_id", "q1"},
         {"queue_name", "q1"},
         {"queue_url", "https://sqs.local/q1"},
         {"queue_region", "us-east-1"},
         {"message_id", message_id},
         {"action_type", type}};
  // A plain delete names no destination. The other types get q2, which has the same type and
  // region as q1, so the request passes unless `extra` spoils it.
  if (type != "delete") {
    r.update({{"target_queue_id", "q2"}, {"target_queue_url", "https://sqs.local/q2"}, {"target_queue_name", "q2"}});
  }
  if (type == "edit_send") r["edited_body"] = R"({"edited":true})";
  // `extra` is applied last and so wins over the defaults. A null in it stays in the request as
  // null: {"edited_body", nullptr} sends the key with no value and does not remove it.
  r.update(extra);
  return r;
}

// An error answer holds one key naming its kind, with the text inside. The tests compare the whole
// object, so a right text under the wrong kind fails too.
json configuration(const std::string& message) { return {{"err", {{"Configuration", {{"message", message}}}}}}; }
json database(const std::string& message) { return {{"err", {{"Database", {{"message", message}}}}}}; }
// The whole answer of a command that succeeds and has nothing to return.
const json kNull = {{"ok", nullptr}};

// The three hints are set into the middle of the sentence that started() builds, so they begin in
// lower case and carry no final full stop.
const std::string kSendingHint =
    "wait for the publish to finish, or restart Ombrel if it did not \u2014 the action becomes resolvable in Staged "
    "Actions either way";
const std::string kOwedDeleteHint =
    "publish again to finish the delete, or choose Keep the copy on the action in Staged Actions to stop trying";
const std::string kOutcomeUnknownHint = "choose Retry (may duplicate) or Keep original on the action in Staged Actions";

// The hint depends on the state of the action already there: sending, delete_pending and
// outcome_unknown each have their own.
std::string started(const std::string& message_id, const std::string& hint) {
  return "Message " + message_id + " has a staged action that already started executing. To stage a new one, " + hint +
         ".";
}

// Every refused request goes through both the single and the batch command, which must give the
// same text, and the table is compared at the end to show that no refusal wrote anything.
TEST_F(Staging, RequestsThatCannotBeStagedAreRefusedWithTheirTexts) {
  CommandRunner runner(store.dir.path());
  // Started actions on m2 to m4 (m2 sending, m3 delete_pending, m4 outcome_unknown).
  ASSERT_EQ(
      runner.call("upsert_staged_actions",
                  {{"request", {{"actions", {stage("m2", "delete"), stage("m3", "delete"), stage("m4", "delete")}}}}}),
      kNull);
  // The actions are staged through the command first and moved on with SQL afterwards, since
  // staging itself only produces pending actions.
  sql("UPDATE staged_actions SET execution_state = 'sending' WHERE message_id = 'm2';"
      "UPDATE staged_actions SET execution_state = 'delete_pending' WHERE message_id = 'm3';"
      "UPDATE staged_actions SET execution_state = 'outcome_unknown' WHERE message_id = 'm4';");
  // Ordering by id makes the two snapshots comparable row by row.
  const auto before = rows("SELECT * FROM staged_actions ORDER BY id");

  // Gives a destination whose id, URL and name agree, so a request gets past the identity check
  // and reaches the rules on queue type and region.
  const auto to = [](const std::string& id) {
    return json{{"target_queue_id", id}, {"target_queue_url", "https://sqs.local/" + id}, {"target_queue_name", id}};
  };
  // Eleven attributes, one more than the ten allowed, each valid by itself so that only the count
  // can be refused.
  json eleven = json::object();
  for (int i = 0; i < 11; ++i) eleven["a" + std::to_string(i)] = {{"data_type", "String"}, {"string_value", "v"}};
  // The boundaries are exact. The long body is 1048575 letters plus two quotes, 1048577 bytes, one
  // more than 1 MiB. In "{} x" the stray x is the fourth character, hence column 4, and the
  // control character after the quote and the a gives column 3. That literal is written in two
  // pieces because \x0b followed directly by b would be read as one longer hex escape.
  const std::pair<json, std::string> cases[] = {
      {stage("m1", "send", {{"target_queue_name", nullptr}}), "Send actions require a destination queue"},
      {stage("m1", "edit_send", {{"target_queue_url", nullptr}, {"edited_body", nullptr}}),
       "Send actions require a destination queue"},
      {stage("m1", "edit_send", {{"edited_body", nullptr}}), "edit_send requires edited_body"},
      {stage("m1", "edit_send", {{"edited_body", ""}}),
       "edited_body must be valid JSON: EOF while parsing a value at line 1 column 0"},
      {stage("m1", "edit_send", {{"edited_body", "{} x"}}),
       "edited_body must be valid JSON: trailing characters at line 1 column 4"},
      {stage("m1", "edit_send",
             {{"edited_body",
               "\"a\x0b"
               "b\""}}),
       "edited_body must be valid JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {stage("m1", "edit_send", {{"edited_body", "\"\uffff\""}}),
       "Message body contains characters that SQS does not accept"},
      {stage("m1", "edit_send", {{"edited_body", "\"" + std::string(1048575, 'x') + "\""}}),
       "SQS message bodies must be between 1 byte and 1 MiB"},
      {stage("m1", "edit_send", {{"edited_attributes", eleven}}), "SQS messages support at most 10 message attributes"},
      {stage("m1", "delete", {{"queue_id", "gone"}}), "Source queue is no longer available locally"},
      {stage("m1", "delete", {{"queue_url", "https://sqs.local/Q1"}}),
       "Source queue identity no longer matches the staged action"},
      {stage("m1", "delete", {{"queue_region", "us-east-2"}}),
       "Source queue identity no longer matches the staged action"},
      {stage("m1", "delete", {{"target_queue_id", "gone"}}), "Destination queue is no longer available locally"},
      {stage("m1", "send", {{"target_queue_url", "https://sqs.local/fifo"}}),
       "Destination queue identity no longer matches the staged action"},
      {stage("m1", "delete", {{"target_queue_id", "q2"}}),
       "Destination queue identity no longer matches the staged action"},
      {stage("m1", "send", to("fifo")), "Source and destination queue types must match"},
      {stage("m1", "send", to("fifo-west")), "Source and destination queue types must match"},
      {stage("m1", "send", to("west")), "Send destinations must be in the same AWS region"},
      {stage("gone", "delete"), "Message is no longer available in the local cache"},
      {stage("ctl", "send"), "Message body contains characters that SQS does not accept"},
      {stage("m2", "delete"), started("m2", kSendingHint)},
      {stage("m3", "send"), started("m3", kOwedDeleteHint)},
      {stage("m4", "edit_send"), started("m4", kOutcomeUnknownHint)},
  };
  // Some requests break two rules, and the expected text then fixes which is checked first. A
  // missing destination is reported before a missing edited_body, and fifo-west, which differs
  // from q1 in both type and region, gets the text about types.
  for (const auto& [request, refusal] : cases) {
    EXPECT_EQ(runner.call("upsert_staged_action", {{"request", request}}), configuration(refusal))
        << request.dump().substr(0, 300);
    // A batch of one also keeps the edit_send cases clear of the rule that an edit-and-send must
    // be the only entry.
    EXPECT_EQ(runner.call("upsert_staged_actions", {{"request", {{"actions", {request}}}}}), configuration(refusal))
        << request.dump().substr(0, 300);
  }
  // The three started actions are unchanged, and none of the refused requests added a row.
  EXPECT_EQ(rows("SELECT * FROM staged_actions ORDER BY id"), before);

  // What passes: an edit-and-send of the message whose own body SQS would refuse, a destination
  // that is the source queue itself, and a delete naming a destination that checks out.
  EXPECT_TRUE(runner.call("upsert_staged_action", {{"request", stage("ctl", "edit_send")}}).contains("ok"));
  // Source and destination are both q1 here; sending a message back to its own queue is allowed.
  EXPECT_TRUE(runner.call("upsert_staged_action", {{"request", stage("m1", "send", to("q1"))}}).contains("ok"));
  // The delete above that gave only target_queue_id q2 was refused as a mismatch; to("q2") adds
  // the URL and name that match. The request also replaces the send just staged for m1.
  EXPECT_TRUE(runner.call("upsert_staged_action", {{"request", stage("m1", "delete", to("q2"))}}).contains("ok"));

  // A request that does not decode is refused with the reader's text.
  auto undecoded = runner.call("upsert_staged_action", {{"request", stage("m1", "move")}});
  // A request that cannot be decoded has a plain string under err, not an object with a kind, so
  // configuration() cannot be used for it.
  ASSERT_TRUE(undecoded["err"].is_string()) << undecoded;
  // Only the fixed opening is compared; what follows is the reader's own wording.
  EXPECT_TRUE(
      undecoded["err"].get<std::string>().starts_with("invalid args `request` for command `upsert_staged_action`: "));
  // The runner must still end with 0: refused calls are ordinary answers and do not count as a
  // failure of the program.
  EXPECT_EQ(runner.finish(), 0);
}

// One message is staged three times, over a pending, then a claimed, then a failed state, and a
// fourth time over an unknown outcome. SQL between the calls puts the row into each state, and the
// answers are compared to see what carries over.
TEST_F(Staging, StagingAgainReplacesAnIdleActionAndKeepsItsCreationTime) {
  CommandRunner runner(store.dir.path());
  auto first = runner.call("upsert_staged_action", {{"request", stage("m1", "delete")}});
  ASSERT_TRUE(first.contains("ok")) << first;
  // A reference into `first`, which therefore has to stay unchanged while the later answers are
  // compared with it.
  const json& a = first["ok"];
  EXPECT_EQ(a["execution_state"], "pending");
  EXPECT_EQ(a["action_type"], "delete");
  // A fresh action has one value for both ids. They part only when an unknown outcome is retried,
  // which renews operation_id alone.
  EXPECT_EQ(a["operation_id"], a["deduplication_id"]);
  EXPECT_NE(a["id"], a["operation_id"]);
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(a["created_at"].get<std::string>().empty());
  EXPECT_FALSE(a["updated_at"].get<std::string>().empty());
  // Null fields are counted too, so a field added to or dropped from the answer has to be
  // reflected here.
  EXPECT_EQ(a.size(), 26u);
  EXPECT_EQ(a["target_queue_id"], nullptr);
  EXPECT_EQ(a["last_status"], nullptr);
  // The listing must return the very object that staging answered with, field for field.
  EXPECT_EQ(a, runner.call("list_staged_actions", {{"request", {{"queue_id", "q1"}}}})["ok"][0]);

  // Pending, with a claim and figures a run would leave: replaced by a new action.
  sql("UPDATE staged_actions SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00', "
      "publisher_run_id = 'run-1', destination_message_id = 'd';");
  // The row was dated back to 2000 first. Without that, both stagings could fall within the same
  // second, and a kept creation time would look the same as a new one.
  auto second = runner.call("upsert_staged_action", {{"request", stage("m1", "send", {{"delete_original", true}})}});
  ASSERT_TRUE(second.contains("ok")) << second;
  const json& b = second["ok"];
  // The replacement is a new action under new ids, so an id remembered from the first staging no
  // longer finds it.
  for (const char* key : {"id", "operation_id", "deduplication_id"}) EXPECT_NE(b[key], a[key]) << key;
  EXPECT_EQ(b["operation_id"], b["deduplication_id"]);
  // Only the creation time survives the replacement; updated_at is set anew.
  EXPECT_EQ(b["created_at"], "2000-01-01 00:00:00");
  EXPECT_NE(b["updated_at"], "2000-01-01 00:00:00");
  EXPECT_EQ(b["action_type"], "send");
  EXPECT_EQ(b["delete_original"], true);
  EXPECT_EQ(b["target_queue_id"], "q2");
  // The claim was only a value in the column, with no row in publish_runs behind it. It did not
  // prevent the replacement and is gone from the new action.
  EXPECT_EQ(b["publisher_run_id"], nullptr);
  EXPECT_EQ(b["destination_message_id"], nullptr);

  // Failed after a run: staged again as pending, the failure forgotten.
  sql("UPDATE staged_actions SET execution_state = 'failed', last_status = 'failed', last_reason = 'Access denied', "
      "last_attempted_at = '2026-01-01 00:00:00';");
  auto third = runner.call("upsert_staged_action", {{"request", stage("m1", "edit_send")}});
  ASSERT_TRUE(third.contains("ok")) << third;
  EXPECT_EQ(third["ok"]["execution_state"], "pending");
  EXPECT_EQ(third["ok"]["edited_body"], R"({"edited":true})");
  // Staging anew clears last_attempted_at as well, unlike a retry of an unknown outcome, which
  // keeps it.
  for (const char* key : {"last_status", "last_reason", "last_attempted_at"})
    EXPECT_EQ(third["ok"][key], nullptr) << key;
  // Three stagings leave one row, since a message has its earlier action replaced and not joined
  // by another.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "1");

  // Outcome unknown: refused, the row as it was.
  sql("UPDATE staged_actions SET execution_state = 'outcome_unknown';");
  // The whole row is kept for comparison, so a refusal that touched only updated_at would be
  // noticed.
  const auto before = rows("SELECT * FROM staged_actions");
  EXPECT_EQ(runner.call("upsert_staged_action", {{"request", stage("m1", "delete")}}),
            configuration(started("m1", kOutcomeUnknownHint)));
  EXPECT_EQ(rows("SELECT * FROM staged_actions"), before);
  EXPECT_EQ(runner.finish(), 0);
}

// Covers the order of the checks, the undoing of a batch whose later entry fails, and what happens
// when a message is named twice in one batch.
TEST_F(Staging, StagingSeveralIsAllOrNothing) {
  CommandRunner runner(store.dir.path());
  const auto many = [](std::vector<json> actions) { return json{{"request", {{"actions", std::move(actions)}}}}; };
  const std::string edit_rule = "Edit & Send requires exactly one message";
  // The count rule comes before any other check: here every entry would also be refused.
  EXPECT_EQ(runner.call("upsert_staged_actions", many({stage("m1", "edit_send"), stage("m2", "edit_send")})),
            configuration(edit_rule));
  // One edit_send among four entries is enough to refuse the batch: the rule looks at the size of
  // the batch, not at the number of edit_send entries.
  EXPECT_EQ(runner.call("upsert_staged_actions", many({stage("m1", "send"), stage("m2", "edit_send"),
                                                       stage("m3", "send"), stage("m4", "send")})),
            configuration(edit_rule));
  // The first entry names a queue that does not exist and would be refused for that alone; the
  // text shows that the count was looked at earlier.
  EXPECT_EQ(runner.call("upsert_staged_actions",
                        many({stage("gone", "edit_send", {{"queue_id", "gone"}}), stage("m2", "delete")})),
            configuration(edit_rule));
  // An empty batch is accepted and stages nothing.
  EXPECT_EQ(runner.call("upsert_staged_actions", many({})), kNull);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");

  // The second of three names a message no longer cached: none is staged.
  EXPECT_EQ(runner.call("upsert_staged_actions",
                        many({stage("m1", "delete"), stage("gone", "delete"), stage("m3", "delete")})),
            configuration("Message is no longer available in the local cache"));
  // m1 came before the bad entry and was valid, yet it is not left behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");

  // One edit-and-send alone passes; two entries for one message leave the second staged.
  EXPECT_EQ(runner.call("upsert_staged_actions", many({stage("m1", "edit_send")})), kNull);
  // The entries apply in order: m2 is first staged as a delete, then replaced by the send that
  // follows it in the same batch.
  EXPECT_EQ(
      runner.call("upsert_staged_actions", many({stage("m2", "delete"), stage("m2", "send"), stage("m3", "send")})),
      kNull);
  // In SQLite a comparison yields 1 when it holds, so the fourth and fifth columns state that the
  // two ids are equal and that no last status is set.
  EXPECT_EQ(rows("SELECT message_id, action_type, execution_state, operation_id = deduplication_id, "
                 "last_status IS NULL FROM staged_actions ORDER BY message_id"),
            (Rows{{"m1", "edit_send", "pending", "1", "1"},
                  {"m2", "send", "pending", "1", "1"},
                  {"m3", "send", "pending", "1", "1"}}));
  // The two counts are joined as text: 3 distinct ids and 3 distinct operation ids give "33".
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT id) || COUNT(DISTINCT operation_id) FROM staged_actions"), "33");
  EXPECT_EQ(runner.finish(), 0);
}

// The steps build on one another: each removal or change of state decides what the next listing
// and the final clearing find.
TEST_F(Staging, ListingRemovingAndClearing) {
  CommandRunner runner(store.dir.path());
  ASSERT_EQ(
      runner.call("upsert_staged_actions",
                  {{"request",
                    {{"actions",
                      {stage("m1", "delete"), stage("m2", "delete"), stage("m3", "delete"), stage("m4", "delete")}}}}}),
      kNull);
  // All three queue fields are replaced, because an id of q2 with the URL of q1 would be refused
  // as a mismatch. The region stays, as both queues are in us-east-1.
  const json n1 =
      stage("n1", "delete", {{"queue_id", "q2"}, {"queue_name", "q2"}, {"queue_url", "https://sqs.local/q2"}});
  ASSERT_EQ(runner.call("upsert_staged_action", {{"request", n1}})["ok"]["message_id"], "n1");
  // Each action gets its own second, since actions staged together could share one time and leave
  // their order open. The n1 of q2 is placed between m1 and m2 so that the listing over all queues
  // has to mix the two.
  sql("UPDATE staged_actions SET updated_at = CASE message_id WHEN 'm1' THEN '2026-01-01 00:00:01' "
      "WHEN 'n1' THEN '2026-01-01 00:00:02' WHEN 'm2' THEN '2026-01-01 00:00:03' WHEN 'm3' THEN '2026-01-01 00:00:04' "
      "ELSE '2026-01-01 00:00:05' END;"
      "UPDATE staged_actions SET execution_state = 'sending' WHERE message_id = 'm2';"
      "UPDATE staged_actions SET execution_state = 'failed' WHERE message_id = 'm3';");
  // Returns the message ids in the order of the answer, so the comparisons below check the sorting
  // as well as the content.
  const auto listed = [&](json request) {
    std::vector<std::string> ids;
    auto answer = runner.call("list_staged_actions", {{"request", std::move(request)}});
    EXPECT_TRUE(answer.contains("ok")) << answer;
    for (const auto& action : answer["ok"]) ids.push_back(action["message_id"].get<std::string>());
    return ids;
  };
  // The latest updated_at comes first: m4 has second 5 and m1 has second 1.
  EXPECT_EQ(listed({{"queue_id", "q1"}}), (std::vector<std::string>{"m4", "m3", "m2", "m1"}));
  // Without a queue_id the actions of every queue are listed in one order by time, so n1 (second
  // 2) stands between m2 and m1.
  EXPECT_EQ(listed(json::object()), (std::vector<std::string>{"m4", "m3", "m2", "n1", "m1"}));
  EXPECT_EQ(listed({{"queue_id", "q1"}})[2], "m2");  // started actions are listed too
  EXPECT_EQ(listed({{"queue_id", "fifo"}}), std::vector<std::string>{});

  const auto remove = [&](const std::string& message_id) {
    return runner.call("remove_staged_action", {{"request", {{"queue_id", "q1"}, {"message_id", message_id}}}});
  };
  EXPECT_EQ(remove("m3"), kNull);  // failed
  EXPECT_EQ(remove("m3"), kNull);  // nothing left to remove
  // Removing a started action is refused with the same sentence as staging over it.
  EXPECT_EQ(remove("m2"), configuration(started("m2", kSendingHint)));
  EXPECT_EQ(listed({{"queue_id", "q1"}}), (std::vector<std::string>{"m4", "m2", "m1"}));

  // A state the program does not know: the listing and the removal of that message fail alike.
  sql("UPDATE staged_actions SET execution_state = 'paused' WHERE message_id = 'm4';");
  // One row that cannot be read fails the listing as a whole; the readable actions are not
  // returned without it.
  const json unknown = database("error occurred while decoding: Unknown staged execution state: paused");
  EXPECT_EQ(runner.call("list_staged_actions", {{"request", {{"queue_id", "q1"}}}}), unknown);
  EXPECT_EQ(runner.call("list_staged_actions", {{"request", json::object()}}), unknown);
  // Removal depends on the stored state, so a state that cannot be read ends in the error, and the
  // row stays.
  EXPECT_EQ(remove("m4"), unknown);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions WHERE message_id = 'm4'"), "1");

  // Clearing takes the queue's actions in every state, except those a running publish run holds.
  sql("UPDATE staged_actions SET execution_state = 'outcome_unknown' WHERE message_id = 'm4';"
      "UPDATE staged_actions SET execution_state = 'delete_pending' WHERE message_id = 'm2';"
      "UPDATE staged_actions SET publisher_run_id = 'run-1' WHERE message_id = 'm1';"
      "INSERT INTO publish_runs (id, queue_id, status) VALUES ('run-1', 'q1', 'running');"
      "INSERT INTO staged_action_history (id, run_id, queue_id, action_json) VALUES ('h1', 'run-0', 'q1', '{}');");
  // m1 is kept because its publisher_run_id names a row of publish_runs whose status is running.
  // m2 and m4 have started states but no such run, so they go, although removing them one by one
  // is not the way for a started action.
  EXPECT_EQ(runner.call("clear_staged_actions", {{"request", {{"queue_id", "q1"}}}}), kNull);
  // n1 is left because it belongs to q2, the only other queue with an action.
  EXPECT_EQ(rows("SELECT message_id FROM staged_actions ORDER BY message_id"), (Rows{{"m1"}, {"n1"}}));
  // Clearing the staged actions does not touch the history of the same queue.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "1");
  // A queue that does not exist is not an error here: there is simply nothing to clear.
  EXPECT_EQ(runner.call("clear_staged_actions", {{"request", {{"queue_id", "no-such-queue"}}}}), kNull);
  EXPECT_EQ(runner.finish(), 0);
}

// 105 entries are written for q1, five more than a listing returns, so the cut at 100 and the
// order around equal times can both be seen.
TEST_F(Staging, HistoryListsTheHundredNewestAndClearsOneQueue) {
  std::string fixture;
  for (int i = 0; i < 105; ++i) {
    // Only a few fields are set; the rest keep their defaults and still have to survive the way
    // through JSON and back.
    records::StagedAction action;
    action.id = fmt::format("a{:03}", i);
    action.queue_id = "q1";
    action.message_id = fmt::format("m{:03}", i);
    action.last_status = records::StagedActionOutcome::Success;
    // Five per second, inserted oldest first.
    fixture += fmt::format(
        "INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at) "
        "VALUES ('h{:03}', {}, 'q1', '{}', '2026-01-01 00:00:{:02}');",
        i, i == 104 ? "NULL" : "'run-1'", records::to_json(action), i / 5);
  }
  // The entry of q2 and the one staged action are there to be left alone when the history of q1 is
  // cleared.
  fixture +=
      "INSERT INTO staged_action_history (id, run_id, queue_id, action_json) VALUES ('other', 'run-2', 'q2', '{}');"
      "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type, "
      "operation_id, deduplication_id) VALUES ('s1', 'q1', 'q1', 'https://sqs.local/q1', 'us-east-1', 'm1', "
      "'delete', 'o', 'o');";
  sql(fixture);

  CommandRunner runner(store.dir.path());
  auto answer = runner.call("list_staged_action_history", {{"request", {{"queue_id", "q1"}}}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const json& entries = answer["ok"];
  // h000 to h004, all completed in second 0, are the five that fall outside.
  ASSERT_EQ(entries.size(), 100u);
  std::vector<std::string> first_ids;
  // h100 to h104 share second 20, as 100 / 5 to 104 / 5 all give 20, and h099 has 19. Six ids
  // therefore cover a full group of equal times, in which the later entry comes first, and the
  // step to the next group.
  for (int i = 0; i < 6; ++i) first_ids.push_back(entries[i]["id"].get<std::string>());
  EXPECT_EQ(first_ids, (std::vector<std::string>{"h104", "h103", "h102", "h101", "h100", "h099"}));
  EXPECT_EQ(entries.back()["id"], "h005");
  // The action parsed back whole; a null run for the abandoned one.
  EXPECT_EQ(entries[0]["run_id"], nullptr);
  EXPECT_EQ(entries[1]["run_id"], "run-1");
  EXPECT_EQ(entries[1]["queue_id"], "q1");
  // Entry 1 is h103, and 103 / 5 is 20 in whole numbers.
  EXPECT_EQ(entries[1]["completed_at"], "2026-01-01 00:00:20");
  EXPECT_EQ(entries[1]["action"]["message_id"], "m103");
  EXPECT_EQ(entries[1]["action"]["last_status"], "success");
  EXPECT_EQ(runner.call("list_staged_action_history", {{"request", {{"queue_id", "unknown"}}}}),
            (json{{"ok", json::array()}}));

  EXPECT_EQ(runner.call("clear_staged_action_history", {{"request", {{"queue_id", "q1"}}}}), kNull);
  EXPECT_EQ(runner.call("list_staged_action_history", {{"request", {{"queue_id", "q1"}}}}),
            (json{{"ok", json::array()}}));
  // group_concat joins all remaining ids, so this also proves that no entry of q1 is left.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM staged_action_history"), "other");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "1");
  EXPECT_EQ(runner.call("clear_staged_action_history", {{"request", {{"queue_id", "unknown"}}}}), kNull);

  // An entry whose action does not read fails the listing whole.
  sql("UPDATE staged_action_history SET action_json = 'not json' WHERE id = 'other';");
  auto broken = runner.call("list_staged_action_history", {{"request", {{"queue_id", "q2"}}}});
  // Only the start is compared, since the rest is the JSON reader's own text.
  EXPECT_TRUE(broken["err"]["Database"]["message"].get<std::string>().starts_with("error occurred while decoding: "))
      << broken;
  EXPECT_EQ(runner.finish(), 0);
}

// Checks first the refusals for an absent id, then one retry and two cancels on real actions, and
// last that the other states are turned away without a change.
TEST_F(Staging, AnOutcomeUnknownActionIsRetriedOnlyWithAcknowledgementOrCancelled) {
  CommandRunner runner(store.dir.path());
  const std::string acknowledge = "Retry requires acknowledging that the first send may have succeeded";
  const std::string only_retry =
      "encountered unexpected or invalid data: Only an outcome-unknown action can be retried";
  const std::string only_cancel =
      "encountered unexpected or invalid data: Only an outcome-unknown action can be cancelled";
  // An empty optional leaves the field out of the request, which is a different case from sending
  // false; both are tried.
  const auto resolve = [&](const std::string& command, const std::string& id, std::optional<bool> acknowledged) {
    json request{{"action_id", id}};
    if (acknowledged) request["acknowledge_possible_duplicate"] = *acknowledged;
    return runner.call(command, {{"request", request}});
  };
  // The acknowledgement is looked at first, even for an action that does not exist.
  EXPECT_EQ(resolve("retry_outcome_unknown_action", "absent", false), configuration(acknowledge));
  EXPECT_EQ(resolve("retry_outcome_unknown_action", "absent", std::nullopt), configuration(acknowledge));
  // Once acknowledged, an absent id gets the same answer as an action in the wrong state, so the
  // text does not tell the two apart.
  EXPECT_EQ(resolve("retry_outcome_unknown_action", "absent", true), database(only_retry));
  EXPECT_EQ(resolve("cancel_outcome_unknown_action", "absent", true), database(only_cancel));

  ASSERT_EQ(runner.call("upsert_staged_actions",
                        {{"request", {{"actions", {stage("m1", "send"), stage("m2", "send"), stage("m3", "send")}}}}}),
            kNull);
  // The ids are given at staging and are not known beforehand, so they are read back by message.
  const auto id_of = [&](const std::string& message_id) {
    return scalar("SELECT id FROM staged_actions WHERE message_id = '" + message_id + "'");
  };
  const std::string a1 = id_of("m1"), a2 = id_of("m2"), a3 = id_of("m3");
  // Both times are set to the same old value so that the query after the retry can tell whether
  // updated_at alone has moved.
  sql("UPDATE staged_actions SET execution_state = 'outcome_unknown', last_status = 'failed', last_reason = 'timeout', "
      "last_attempted_at = '2026-01-01 00:00:00', created_at = '2000-01-01 00:00:00', "
      "updated_at = '2000-01-01 00:00:00';");
  const auto before = rows("SELECT operation_id, deduplication_id FROM staged_actions WHERE id = '" + a1 + "'");

  EXPECT_EQ(resolve("retry_outcome_unknown_action", a1, true), kNull);
  // The last column compares the two times and gives 1 when they differ, which avoids depending on
  // the current time.
  const auto after = rows(
      "SELECT execution_state, operation_id, deduplication_id, last_status, last_reason, "
      "last_attempted_at, created_at, updated_at != created_at FROM staged_actions WHERE id = '" +
      a1 + "'");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][0], "pending");
  // The retry gets a new operation_id but keeps its deduplication_id, so the two, equal when the
  // action was staged, now differ.
  EXPECT_NE(after[0][1], before[0][0]);
  EXPECT_EQ(after[0][1].size(), 36u);
  EXPECT_EQ(after[0][2], before[0][1]);
  // Skipping three columns leaves the results of the last run: status and reason are cleared,
  // while the time of the last attempt and the creation time are kept. The helper gives SQL nulls
  // as the text NULL.
  EXPECT_EQ((std::vector<std::string>(after[0].begin() + 3, after[0].end())),
            (std::vector<std::string>{"NULL", "NULL", "2026-01-01 00:00:00", "2000-01-01 00:00:00", "1"}));
  // Retried once: now pending, so a second retry and a cancel are refused.
  EXPECT_EQ(resolve("retry_outcome_unknown_action", a1, true), database(only_retry));
  EXPECT_EQ(resolve("cancel_outcome_unknown_action", a1, true), database(only_cancel));

  // A cancel needs no acknowledgement; the action goes without a history entry.
  EXPECT_EQ(resolve("cancel_outcome_unknown_action", a2, false), kNull);
  EXPECT_EQ(resolve("cancel_outcome_unknown_action", a3, std::nullopt), kNull);
  // The action was deleted by the first cancel, so a second one finds nothing and is refused.
  EXPECT_EQ(resolve("cancel_outcome_unknown_action", a3, true), database(only_cancel));
  auto listed = runner.call("list_staged_actions", {{"request", json::object()}});
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], a1);
  // Neither the retry nor the two cancels wrote an entry to the history.
  EXPECT_EQ(runner.call("list_staged_action_history", {{"request", {{"queue_id", "q1"}}}}),
            (json{{"ok", json::array()}}));

  // No other state is retried or cancelled.
  for (const char* state : {"pending", "failed", "sending", "send_confirmed", "delete_pending"}) {
    // Only a1 is left in the table, so the update needs no condition.
    sql(fmt::format("UPDATE staged_actions SET execution_state = '{}';", state));
    // Taken after the state is set, so the comparison covers the state itself along with all other
    // columns.
    const auto unchanged = rows("SELECT * FROM staged_actions");
    EXPECT_EQ(resolve("retry_outcome_unknown_action", a1, true), database(only_retry)) << state;
    EXPECT_EQ(resolve("cancel_outcome_unknown_action", a1, true), database(only_cancel)) << state;
    EXPECT_EQ(rows("SELECT * FROM staged_actions"), unchanged) << state;
  }
  EXPECT_EQ(runner.finish(), 0);
}

// First come the actions that may not be abandoned, with the table unchanged after each, then
// three that may, whose history entries are compared with the action as it was listed just before.
TEST_F(Staging, AbandoningAnOwedDeleteRecordsItAsFailedWithWhatWasKept) {
  CommandRunner runner(store.dir.path());
  ASSERT_EQ(runner.call(
                "upsert_staged_actions",
                {{"request",
                  {{"actions",
                    {stage("m1", "delete"), stage("m2", "send", {{"delete_original", true}}), stage("m4", "send")}}}}}),
            kNull);
  // m3 is staged in its own call because a batch holding an edit_send may have no other entry.
  ASSERT_TRUE(runner.call("upsert_staged_action", {{"request", stage("m3", "edit_send", {{"delete_original", true}})}})
                  .contains("ok"));
  // There are two ways to owe a delete: being in delete_pending, as m1 and m3 are, or being in
  // send_confirmed with delete_original set, as m2 is. m4 is confirmed as well but lacks
  // delete_original, so it owes nothing.
  sql("UPDATE staged_actions SET execution_state = 'delete_pending', updated_at = '2000-01-01 00:00:00', "
      "last_attempted_at = '2026-01-01 00:00:00' WHERE message_id IN ('m1', 'm3');"
      "UPDATE staged_actions SET execution_state = 'send_confirmed', destination_message_id = 'dest-2' "
      "WHERE message_id IN ('m2', 'm4');");
  const auto id_of = [&](const std::string& message_id) {
    return scalar("SELECT id FROM staged_actions WHERE message_id = '" + message_id + "'");
  };
  const auto abandon = [&](const std::string& id) {
    return runner.call("abandon_staged_action_delete", {{"request", {{"action_id", id}}}});
  };
  // One text serves for an action that owes nothing, one that is claimed, one that never existed
  // and one already abandoned.
  const json refusal =
      database("encountered unexpected or invalid data: Only an idle action that still owes a delete can be abandoned");

  // A send without delete_original owes nothing; a claimed action belongs to its run.
  const std::string m4 = id_of("m4");
  EXPECT_EQ(abandon(m4), refusal);
  // A value in publisher_run_id is enough to count as claimed here; no row of publish_runs is
  // added for it.
  sql("UPDATE staged_actions SET publisher_run_id = 'run-1' WHERE message_id = 'm1';");
  const auto before = rows("SELECT * FROM staged_actions ORDER BY id");
  EXPECT_EQ(abandon(id_of("m1")), refusal);
  EXPECT_EQ(abandon("absent"), refusal);
  EXPECT_EQ(rows("SELECT * FROM staged_actions ORDER BY id"), before);
  // Releases m1, which has to be idle to be abandoned in the cases below.
  sql("UPDATE staged_actions SET publisher_run_id = NULL;");

  // The reason follows from the action type. A plain delete made no copy, so its message simply
  // stays on the queue; a send or an edit-and-send has already delivered one, and that copy is
  // what is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"m1", "Delete abandoned; the message was left on the queue"},
      {"m2", "Delete abandoned; the copy at the destination was kept"},
      {"m3", "Delete abandoned; the copy at the destination was kept"},
  };
  for (const auto& [message_id, reason] : cases) {
    const std::string id = id_of(message_id);
    // Read before abandoning, because the action leaves this listing afterwards. The expected
    // entry is this object with only last_status and last_reason changed, so it still shows
    // delete_pending or send_confirmed and the old updated_at.
    auto stored = runner.call("list_staged_actions", {{"request", {{"queue_id", "q1"}}}})["ok"];
    json expected;
    for (const auto& action : stored)
      if (action["id"] == id) expected = action;
    expected["last_status"] = "failed";
    expected["last_reason"] = reason;

    EXPECT_EQ(abandon(id), kNull) << message_id;
    // The first call removed the action, so repeating it is refused and cannot write a second
    // entry.
    EXPECT_EQ(abandon(id), refusal) << message_id;  // gone
    auto history = runner.call("list_staged_action_history", {{"request", {{"queue_id", "q1"}}}})["ok"];
    json entry;
    for (const auto& e : history)
      if (e["action"]["id"] == id) entry = e;
    // `entry` stays null if no history entry carries the id, and this stops the test before its
    // fields are read.
    ASSERT_TRUE(entry.is_object()) << message_id;
    // No publish run did this, so the entry has no run.
    EXPECT_EQ(entry["run_id"], nullptr);
    EXPECT_EQ(entry["action"], expected) << message_id;  // its state and times as stored
  }
  // m4, refused at the start, is the only action left.
  EXPECT_EQ(rows("SELECT id FROM staged_actions"), (Rows{{m4}}));
  EXPECT_EQ(runner.finish(), 0);
}

// The history of q1 is filled to exactly 100 entries, so the one written by abandoning is the
// 101st and one old entry has to go.
TEST_F(Staging, AbandoningLeavesTheQueuesHundredNewestHistoryEntries) {
  std::string fixture;
  for (int i = 0; i < 100; ++i) {
    // The text passes through fmt, where doubled braces stand for single ones, so the stored
    // action is {}. With i / 2 there are two entries per second: h000 and h001 share second 0, and
    // h099 has 49.
    fixture += fmt::format(
        "INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at) "
        "VALUES ('h{:03}', 'run-1', 'q1', '{{}}', '2020-01-01 00:00:{:02}');",
        i, i / 2);
  }
  // This entry is older than all of q1's. It would be the first to go if the limit were counted
  // over all queues together.
  fixture +=
      "INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at) "
      "VALUES ('old-other', 'run-2', 'q2', '{}', '2019-01-01 00:00:00');";
  sql(fixture);
  CommandRunner runner(store.dir.path());
  ASSERT_EQ(runner.call("upsert_staged_action", {{"request", stage("m1", "delete")}})["ok"]["execution_state"],
            "pending");
  // A plain delete in delete_pending, with no run holding it, is what the command accepts as an
  // owed delete.
  sql("UPDATE staged_actions SET execution_state = 'delete_pending';");
  // There is one staged action in the table, so its id can be read without a condition.
  EXPECT_EQ(runner.call("abandon_staged_action_delete",
                        {{"request", {{"action_id", scalar("SELECT id FROM staged_actions")}}}}),
            kNull);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q1'"), "100");
  // h000 is gone and h001 remains although both have the same time, so of equal entries the
  // earlier one is dropped. The pattern limits the search to the seeded entries of q1.
  EXPECT_EQ(scalar("SELECT MIN(id) FROM staged_action_history WHERE id LIKE 'h%'"), "h001");
  // The seeded entries of q1 all name run-1, so the single one without a run is the entry just
  // written, and it was not the one dropped.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q1' AND run_id IS NULL"), "1");
  // The 2019 entry is still there: the limit applies to each queue by itself.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q2'"), "1");
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
