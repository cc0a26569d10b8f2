// Whole publish runs against a loopback SQS and a real cache.db: the order of the calls, what each
// outcome leaves in the store, and the progress reported after each action.
#include "publish_run_fixture.hpp"

#include "testing/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace ombrel::publish_run::testing {
namespace {

using namespace std::chrono_literals;
using records::StagedActionType;

// A SendMessage answer that breaks off: SQS may well have taken the message.
StubResponse broken_answer() {
  StubResponse broken(200, R"({"MessageId":"de)",
                      {{"Content-Type", "application/x-amz-json-1.0"}, {"Content-Length", "200"}});
  broken.close_after = true;
  return broken;
}

class PublishRun : public PublishRunTest {
 protected:
  std::expected<PublishSummary, AppError> publish(const std::string& run_id = "run-1") {
    const std::string queue_id = "q1";
    return await(run_publish(state, *service, queue_id, run_id, &emitter));
  }

  // The operations in the order SQS received them.
  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call.operation);
    return names;
  }

  // A tracked run of q1, registered as the command registers it.
  std::expected<PublishSummary, AppError> tracked_publish() {
    auto registration = state->work->register_publish("q1");
    if (!registration) return std::unexpected(registration.error());
    return await(run_tracked_publish(state, *service, *registration, &emitter));
  }

  Rows staged_rows() {
    return rows(
        "SELECT id, execution_state, publisher_run_id, last_status, last_reason FROM staged_actions ORDER BY id");
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  PublishProgressEmitter emitter{sink};
};

TEST_F(PublishRun, NothingClaimableGivesAnEmptySummary) {
  stage({send_of("a1", "m1"), delete_of("a2", "m2")});
  set_row("a1", "sending", "NULL");
  set_row("a2", "outcome_unknown", "NULL");
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(*summary, PublishSummary{});
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(PublishRun, FifoSourcesGoInSequenceOrderBeforeTheRest) {
  cache("del", "to delete");
  hold("del");
  cache("s20", "twenty", std::pair<std::string, std::string>("g", "20"));
  cache("s3", "three", std::pair<std::string, std::string>("g", "3"));
  cache("s100", "hundred", std::pair<std::string, std::string>("g", "100"));
  // Listed (by id) delete first, then the sends in the order 20, 3, 100.
  stage({delete_of("a0", "del"), send_of("a1", "s20", kFifoDestinationUrl), send_of("a2", "s3", kFifoDestinationUrl),
         send_of("a3", "s100", kFifoDestinationUrl)});

  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->total, 4u);
  EXPECT_EQ(summary->success, 4u);
  EXPECT_EQ(summary->failed, 0u);
  std::vector<std::string> order;
  for (const auto& detail : summary->details) order.push_back(detail.staged_action_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a2", "a1", "a3", "a0"}));

  // The visibility of the message to delete is extended beside the sends, before its delete.
  auto calls_in_order = operations();
  const auto extension = std::find(calls_in_order.begin(), calls_in_order.end(), "ChangeMessageVisibilityBatch");
  ASSERT_NE(extension, calls_in_order.end());
  EXPECT_LT(extension - calls_in_order.begin(),
            std::find(calls_in_order.begin(), calls_in_order.end(), "DeleteMessage") - calls_in_order.begin());
  calls_in_order.erase(extension);
  EXPECT_EQ(calls_in_order, (std::vector<std::string>{"SendMessage", "SendMessage", "SendMessage", "DeleteMessage"}));
  const auto sends = calls_of("SendMessage");
  ASSERT_EQ(sends.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"three", "dedup-a2"}, {"twenty", "dedup-a1"}, {"hundred", "dedup-a3"}};
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].input["QueueUrl"], kFifoDestinationUrl);
    EXPECT_EQ(sends[i].input["MessageBody"], expected[i].first);
    EXPECT_EQ(sends[i].input["MessageGroupId"], "g");
    EXPECT_EQ(sends[i].input["MessageDeduplicationId"], expected[i].second);
    EXPECT_FALSE(sends[i].input.contains("MessageAttributes"));
  }
  EXPECT_EQ(calls_of("DeleteMessage").at(0).input["ReceiptHandle"], "rh-del");

  // One event per action, in the run's order.
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 4u);
  const std::vector<std::string> messages{"s3", "s20", "s100", "del"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "publish-progress");
    EXPECT_EQ(events[i].second, (json{{"queue_id", "q1"},
                                      {"completed", i + 1},
                                      {"total", 4},
                                      {"message_id", messages[i]},
                                      {"status", "success"}}));
  }

  // Every action is in the history with the copy SQS confirmed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
  EXPECT_FALSE(cached("del"));
  const auto history = rows("SELECT action_json FROM staged_action_history WHERE run_id = 'run-1'"
                            " AND json_extract(action_json, '$.id') = 'a2'");
  ASSERT_EQ(history.size(), 1u);
  const auto recorded = json::parse(history[0][0]);
  EXPECT_EQ(recorded["execution_state"], "send_confirmed");
  EXPECT_EQ(recorded["destination_message_id"], "dest-1");
  EXPECT_EQ(recorded["destination_body_md5"], "md5");
  EXPECT_EQ(recorded["destination_sequence_number"], "00000000000000000001");
  EXPECT_EQ(recorded["last_status"], "success");
}

// ---- a FIFO group whose send fails ----

// How the send of g's second message fails.
struct GroupFailure {
  std::string name;
  std::function<StubResponse()> answer;  // the one failed answer
  std::string failed_state;              // what the failed action becomes
};

std::vector<GroupFailure> group_failures() {
  return {
      {"DefiniteRejection", [] { return sqs_refusal("InvalidParameterValue", "refused"); }, "failed"},
      {"UnknownOutcome", broken_answer, "outcome_unknown"},
  };
}

void PrintTo(const GroupFailure& c, std::ostream* os) { *os << c.name; }

class GroupOrder : public PublishRun, public ::testing::WithParamInterface<GroupFailure> {
 protected:
  // The bodies of the SendMessage requests SQS received of one message group, in order. (The
  // groups go side by side: only each group's own order is fixed.)
  std::vector<std::string> sent_bodies(const std::string& group) const {
    std::vector<std::string> bodies;
    for (const auto& call : calls_of("SendMessage")) {
      if (call.input["MessageGroupId"] == group) bodies.push_back(call.input["MessageBody"]);
    }
    return bodies;
  }

  // Ids of the summary's actions with the given status and reason, in the run's order.
  static std::vector<std::string> ids_with(const PublishSummary& summary, PublishActionStatus status,
                                           const std::optional<std::string>& reason) {
    std::vector<std::string> ids;
    for (const auto& detail : summary.details) {
      if (detail.status == status && detail.reason == reason) ids.push_back(detail.staged_action_id);
    }
    return ids;
  }
};

TEST_P(GroupOrder, TheRestOfTheGroupWaitsForTheFailedSend) {
  const GroupFailure& failure = GetParam();
  // Group g: m0..m4, whose sequence numbers sort otherwise as text; group h goes on meanwhile.
  const std::vector<std::pair<std::string, std::string>> g{{"a0", "9"}, {"a1", "10"}, {"a2", "11"}, {"a3", "100"},
                                                           {"a4", "101"}};
  std::vector<StagedAction> actions;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const std::string message = "m" + std::to_string(i);
    cache(message, message, std::pair<std::string, std::string>("g", g[i].second));
    actions.push_back(send_of(g[i].first, message, kFifoDestinationUrl));
  }
  cache("h0", "h0", std::pair<std::string, std::string>("h", "1"));
  cache("h1", "h1", std::pair<std::string, std::string>("h", "2"));
  actions.push_back(send_of("b0", "h0", kFifoDestinationUrl));
  actions.push_back(send_of("b1", "h1", kFifoDestinationUrl));
  std::reverse(actions.begin(), actions.end());
  stage(actions);

  bool failed_once = false;
  script([&failure, &failed_once](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation != "SendMessage" || call.input["MessageBody"] != "m1" || failed_once) return std::nullopt;
    failed_once = true;
    return failure.answer();
  });
  auto first = publish("run-1");
  ASSERT_TRUE(first) << first.error().display_text();
  // m1 failed (refused, or perhaps landed): of g only m0 reached the destination for sure, and
  // nothing after m1 was sent; h went on.
  EXPECT_EQ(sent_bodies("g"), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(sent_bodies("h"), (std::vector<std::string>{"h0", "h1"}));
  EXPECT_EQ(first->total, 7u);
  EXPECT_EQ(ids_with(*first, PublishActionStatus::Success, std::nullopt), (std::vector<std::string>{"a0", "b0", "b1"}));
  const std::string behind(kBehindUnsentInGroup);
  EXPECT_EQ(ids_with(*first, PublishActionStatus::Failed, behind), (std::vector<std::string>{"a2", "a3", "a4"}));
  EXPECT_EQ(sink->events().size(), 7u) << "every claimed action is reported, the ones left included";
  // Left as they were, unclaimed, with the reason the staged table shows.
  const Rows left{{"a2", "pending", "NULL", "failed", behind},
                  {"a3", "pending", "NULL", "failed", behind},
                  {"a4", "pending", "NULL", "failed", behind}};
  auto after_first = staged_rows();
  ASSERT_EQ(after_first.size(), 4u);
  EXPECT_EQ(after_first[0][0], "a1");
  EXPECT_EQ(after_first[0][1], failure.failed_state);
  EXPECT_EQ(after_first[0][2], "NULL");
  EXPECT_TRUE(after_first[0][4].starts_with("Send failed: ")) << after_first[0][4];
  EXPECT_EQ(Rows(after_first.begin() + 1, after_first.end()), left);

  if (failure.failed_state == "outcome_unknown") {
    // Until the user settles m1, a later run leaves the rest of g where it is.
    auto waiting = publish("run-2");
    ASSERT_TRUE(waiting) << waiting.error().display_text();
    EXPECT_EQ(waiting->total, 3u);
    EXPECT_EQ(ids_with(*waiting, PublishActionStatus::Failed, behind), (std::vector<std::string>{"a2", "a3", "a4"}));
    EXPECT_EQ(calls_of("SendMessage").size(), 4u) << "nothing more sent";
    const auto after_waiting = staged_rows();
    EXPECT_EQ(Rows(after_waiting.begin() + 1, after_waiting.end()), left);
    auto retried = await(store.db->retry_outcome_unknown_action("a1", "op-again"));
    ASSERT_TRUE(retried) << retried.error().display_text();
  }

  auto next = publish("run-3");
  ASSERT_TRUE(next) << next.error().display_text();
  EXPECT_EQ(ids_with(*next, PublishActionStatus::Success, std::nullopt),
            (std::vector<std::string>{"a1", "a2", "a3", "a4"}))
      << "the failed send first, then the ones it held back";
  EXPECT_EQ(sent_bodies("g"), (std::vector<std::string>{"m0", "m1", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(sent_bodies("h"), (std::vector<std::string>{"h0", "h1"}));
  // A repeat of a send that may have landed carries the same deduplication id, so SQS keeps one.
  std::vector<json> m1_sends;
  for (const auto& call : calls_of("SendMessage")) {
    if (call.input["MessageBody"] == "m1") m1_sends.push_back(call.input["MessageDeduplicationId"]);
  }
  EXPECT_EQ(m1_sends, (std::vector<json>{"dedup-a1", "dedup-a1"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupOrder, ::testing::ValuesIn(group_failures()),
                         [](const auto& info) { return info.param.name; });

TEST_F(PublishRun, AMoveSendsThenDeletesItsOriginal) {
  cache("m1", "moving");
  hold("m1");
  stage({send_of("a1", "m1", kDestinationUrl, true)});
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 1u);
  EXPECT_EQ(operations(), (std::vector<std::string>{"ChangeMessageVisibilityBatch", "SendMessage", "DeleteMessage"}));
  EXPECT_FALSE(cached("m1"));
  EXPECT_FALSE(receipt("m1"));
  EXPECT_EQ(scalar("SELECT json_extract(action_json, '$.destination_message_id') FROM staged_action_history"),
            "dest-1");
}

TEST_F(PublishRun, ASendSqsRefusesFailsTheAction) {
  cache("m1", "x");
  stage({send_of("a1", "m1")});
  script([](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation == "SendMessage") return sqs_refusal("InvalidParameterValue", "attribute value is empty");
    return std::nullopt;
  });
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->failed, 1u);
  const auto& detail = summary->details.at(0);
  EXPECT_EQ(detail.status, PublishActionStatus::Failed);
  ASSERT_TRUE(detail.reason);
  EXPECT_TRUE(detail.reason->starts_with("Send failed: ")) << *detail.reason;
  EXPECT_NE(detail.reason->find("attribute value is empty"), std::string::npos) << *detail.reason;
  EXPECT_EQ(staged_rows(), (Rows{{"a1", "failed", "NULL", "failed", *detail.reason}}));
  EXPECT_EQ(calls_of("SendMessage").size(), 1u);
  EXPECT_TRUE(cached("m1"));
}

TEST_F(PublishRun, ASendWhoseAttributeCannotBeWrittenFailsBeforeAnythingIsSent) {
  cache("m1", "x");
  StagedAction edit = action("a1", "m1", StagedActionType::EditSend, std::string(kDestinationUrl));
  edit.edited_body = "{}";
  records::SqsMessageAttribute attribute;
  attribute.data_type = "Binary";
  attribute.binary_value_base64 = "not base64!";
  edit.edited_attributes = records::MessageAttributeMap{{"blob", attribute}};
  stage({edit});
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  ASSERT_EQ(summary->failed, 1u);
  const auto& reason = summary->details.at(0).reason;
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("Send failed: ")) << *reason;
  // Nothing reached SQS, so the action may simply be published again.
  EXPECT_TRUE(calls_of("SendMessage").empty());
  EXPECT_EQ(staged_rows(), (Rows{{"a1", "failed", "NULL", "failed", *reason}}));
}

TEST_F(PublishRun, AConfirmationThatFailsAfterSqsTookTheCopyIsTriedAgain) {
  cache("m1", "x");
  stage({send_of("a1", "m1")});
  // While SQS answers, another process takes the database for longer than the busy timeout: the
  // first confirmation fails, a later one lands once the lock is gone.
  sqlite3* locker = nullptr;
  std::thread release;
  script([&](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation != "SendMessage") return std::nullopt;
    EXPECT_EQ(sqlite3_open(store.file.c_str(), &locker), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    release = std::thread([&locker] {
      std::this_thread::sleep_for(6500ms);
      sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(locker);
    });
    return std::nullopt;  // the default answer: the copy was taken
  });
  auto summary = publish();
  if (release.joinable()) release.join();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 1u);
  EXPECT_EQ(calls_of("SendMessage").size(), 1u);
  EXPECT_EQ(scalar("SELECT json_extract(action_json, '$.execution_state') FROM staged_action_history"),
            "send_confirmed");
}

TEST_F(PublishRun, ASendWithoutAnAnswerHasAnUnknownOutcome) {
  cache("m1", "x");
  stage({send_of("a1", "m1")});
  script([](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation != "SendMessage") return std::nullopt;
    return broken_answer();
  });
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  const auto& detail = summary->details.at(0);
  EXPECT_EQ(detail.status, PublishActionStatus::Failed);
  ASSERT_TRUE(detail.reason);
  EXPECT_TRUE(detail.reason->starts_with("Send failed: ")) << *detail.reason;
  EXPECT_EQ(staged_rows(), (Rows{{"a1", "outcome_unknown", "NULL", "failed", *detail.reason}}));
  // Never sent again by the run itself.
  EXPECT_EQ(calls_of("SendMessage").size(), 1u);
}

TEST_F(PublishRun, ASentCopyThatOwesNothingIsFinishedWithoutACall) {
  cache("m1", "x");
  stage({send_of("a1", "m1")});
  set_row("a1", "send_confirmed", "NULL");
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 1u);
  EXPECT_EQ(stub.request_count(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
  EXPECT_EQ(scalar("SELECT json_extract(action_json, '$.last_status') FROM staged_action_history"), "success");
}

TEST_F(PublishRun, AnOwedDeleteOfAMoveIsNotSentAgain) {
  cache("m1", "x");
  hold("m1");
  stage({send_of("a1", "m1", kDestinationUrl, true)});
  set_row("a1", "delete_pending", "NULL");
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 1u);
  EXPECT_EQ(operations(), (std::vector<std::string>{"ChangeMessageVisibilityBatch", "DeleteMessage"}));
  EXPECT_FALSE(cached("m1"));
}

TEST_F(PublishRun, ARefusedPreparationFailsTheActionWithoutACall) {
  cache("m1", "x");
  // Staging never stores this; an older or damaged file may.
  exec_sql(store.file, "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id,"
                       " action_type, operation_id, deduplication_id) VALUES ('a1', 'q1', 'source', '" +
                           std::string(kSourceUrl) + "', 'us-east-1', 'm1', 'send', 'op', 'dedup');");
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->details.at(0).reason, std::optional<std::string>("Send action is missing a destination queue"));
  EXPECT_EQ(staged_rows(), (Rows{{"a1", "failed", "NULL", "failed", "Send action is missing a destination queue"}}));
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(PublishRun, AnActionWhoseMessageWasClearedFails) {
  cache("kept", "x");
  stage({send_of("a1", "gone-1"), send_of("a2", "gone-2", kDestinationUrl, true), send_of("a3", "kept")});
  set_row("a2", "delete_pending", "NULL");
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->total, 3u);
  EXPECT_EQ(summary->failed, 2u);
  for (const auto& detail : summary->details) {
    if (detail.staged_action_id == "a3") continue;
    EXPECT_EQ(detail.reason, std::optional<std::string>("Message not found in local cache")) << detail.staged_action_id;
  }
  EXPECT_EQ(staged_rows(), (Rows{{"a1", "failed", "NULL", "failed", "Message not found in local cache"},
                                 {"a2", "delete_pending", "NULL", "failed", "Message not found in local cache"}}));
  EXPECT_EQ(operations(), (std::vector<std::string>{"SendMessage"}));
}

TEST_F(PublishRun, AnActionRestagedDuringTheRunEndsIt) {
  cache("m1", "x");
  cache("m2", "y");
  stage({send_of("a1", "m1"), send_of("a2", "m2")});
  script([this](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation == "SendMessage") {
      // The user stages the second message again while the run sends the first.
      std::vector<StagedAction> again{send_of("a2-new", "m2")};
      auto staged = await(store.db->upsert_staged_actions(again));
      EXPECT_TRUE(staged);
    }
    return std::nullopt;
  });
  auto summary = publish();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().display_text(),
            "Database error: encountered unexpected or invalid data: Action a2 could not transition to sending");
  EXPECT_EQ(calls_of("SendMessage").size(), 1u);
  // The first was finished and reported; the re-staged one waits, unclaimed, for the next run.
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["completed"], 1);
  EXPECT_EQ(events[0].second["total"], 2);
  EXPECT_EQ(staged_rows(), (Rows{{"a2-new", "pending", "NULL", "NULL", "NULL"}}));
}

TEST_F(PublishRun, AFailedVisibilityExtensionFailsTheDeleteButNotTheCopies) {
  cache("m1", "x");
  hold("m1");
  cache("m2", "y");
  stage({delete_of("a1", "m1"), send_of("a2", "m2")});
  script([](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation == "ChangeMessageVisibilityBatch") return sqs_refusal("AccessDenied", "no visibility for you");
    return std::nullopt;
  });
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 1u);
  EXPECT_EQ(summary->failed, 1u);
  ASSERT_TRUE(summary->details.at(0).reason);
  EXPECT_TRUE(summary->details.at(0).reason->starts_with("Visibility extension failed: "));
  EXPECT_EQ(operations(), (std::vector<std::string>{"ChangeMessageVisibilityBatch", "SendMessage"}));
  EXPECT_EQ(rows("SELECT id, execution_state, publisher_run_id FROM staged_actions"), (Rows{{"a1", "failed", "NULL"}}));
  EXPECT_TRUE(cached("m1"));
}

// Twelve moves; SQS refuses the extension of m03 and m10 (two calls: ten and two entries). Those two
// are failed without a send, their claims released, their messages cached and their receipts'
// deadlines where they were; the others are sent and their originals deleted with their receipts.
TEST_F(PublishRun, MovesWhoseExtensionSqsRefusesAreFailedWithoutASend) {
  std::vector<StagedAction> actions;
  for (int i = 0; i < 12; ++i) {
    const std::string message = fmt::format("m{:02}", i);
    cache(message, "body " + message);
    hold(message);
    actions.push_back(send_of(fmt::format("a{:02}", i), message, kDestinationUrl, true));
  }
  stage(actions);
  const auto before_m03 = *deadline("m03");
  const auto before_m10 = *deadline("m10");
  script([](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation != "ChangeMessageVisibilityBatch") return std::nullopt;
    json successful = json::array();
    json failed = json::array();
    for (const auto& entry : call.input["Entries"]) {
      // Each entry is sent under its place in the call; its receipt names the message.
      if (entry["ReceiptHandle"] == "rh-m03" || entry["ReceiptHandle"] == "rh-m10") {
        failed.push_back({{"Id", entry["Id"]},
                          {"Code", "ReceiptHandleIsInvalid"},
                          {"Message", "The receipt handle has expired"},
                          {"SenderFault", true}});
      } else {
        successful.push_back({{"Id", entry["Id"]}});
      }
    }
    return sqs_ok({{"Successful", successful}, {"Failed", failed}});
  });
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 10u);
  EXPECT_EQ(summary->failed, 2u);
  for (const auto& detail : summary->details) {
    if (detail.status == PublishActionStatus::Success) continue;
    EXPECT_EQ(detail.reason, "Visibility extension failed: The receipt handle has expired") << detail.staged_action_id;
  }
  EXPECT_EQ(rows("SELECT id, execution_state, publisher_run_id, last_reason FROM staged_actions ORDER BY id"),
            (Rows{{"a03", "failed", "NULL", "Visibility extension failed: The receipt handle has expired"},
                  {"a10", "failed", "NULL", "Visibility extension failed: The receipt handle has expired"}}));
  std::set<std::string> sent;
  for (const auto& call : calls_of("SendMessage")) sent.insert(call.input["MessageBody"]);
  std::set<std::string> deleted;
  for (const auto& call : calls_of("DeleteMessage")) deleted.insert(call.input["ReceiptHandle"]);
  EXPECT_EQ(sent.size(), 10u);
  EXPECT_EQ(deleted.size(), 10u);
  for (const std::string refused : {"m03", "m10"}) {
    EXPECT_FALSE(sent.contains("body " + refused)) << refused;
    EXPECT_FALSE(deleted.contains("rh-" + refused)) << refused;
    EXPECT_TRUE(cached(refused)) << refused;
  }
  EXPECT_EQ(*deadline("m03"), before_m03);
  EXPECT_EQ(*deadline("m10"), before_m10);
  EXPECT_EQ(calls_of("ChangeMessageVisibilityBatch").size(), 2u);
}

TEST_F(PublishRun, ATrackedRunRecordsItsStatusAndReleasesItsClaims) {
  cache("m1", "x");
  cache("m2", "y");
  stage({send_of("a1", "m1"), send_of("a2", "m2")});
  script([](const Call& call, int nth) -> std::optional<StubResponse> {
    if (call.operation == "SendMessage" && nth == 2) return sqs_refusal("InvalidParameterValue", "no");
    return std::nullopt;
  });
  auto summary = tracked_publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(rows("SELECT status, completed_at IS NOT NULL FROM publish_runs"), (Rows{{"partial", "1"}}));
  EXPECT_EQ(rows("SELECT id, execution_state, publisher_run_id FROM staged_actions"), (Rows{{"a2", "failed", "NULL"}}));

  // A run that ends with an error is recorded as failed, its claims released.
  cache("m3", "z");
  stage({send_of("a3", "m3")});
  script([this](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation == "SendMessage") exec_sql(store.file, "DELETE FROM staged_actions WHERE id = 'a3';");
    return std::nullopt;
  });
  auto failed = tracked_publish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM publish_runs WHERE status = 'failed' AND completed_at IS NOT NULL"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions WHERE publisher_run_id IS NOT NULL"), "0");
}


// A run of the queue that another instance of the program has under way on the same store holds
// its row "running": the publish is refused with the same text as one under way here, not with the
// unique index's name, and that run's row and claims are left as they are.
TEST_F(PublishRun, AQueueAnotherInstanceIsPublishingIsRefusedPlainly) {
  cache("m1", "x");
  stage({send_of("a1", "m1")});
  exec_sql(store.file, "INSERT INTO publish_runs (id, queue_id, status) VALUES ('elsewhere', 'q1', 'running');");
  set_row("a1", "pending", "elsewhere");
  auto summary = tracked_publish();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().display_text(), "Configuration error: A publish is already running for this queue");
  EXPECT_EQ(rows("SELECT id, status FROM publish_runs"), (Rows{{"elsewhere", "running"}}));
  EXPECT_EQ(rows("SELECT id, publisher_run_id FROM staged_actions"), (Rows{{"a1", "elsewhere"}}));
  EXPECT_EQ(stub.request_count(), 0u);
}

// Another process's write transaction on cache.db, through a connection of its own: while it is
// open, every write of the program waits out the store's busy timeout and fails "database is
// locked".
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 30000);
  }
  ~StoreLock() {
    release();
    sqlite3_close(db_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  void take() {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

constexpr const char* kLocked = "Database error: error returned from database: (5) database is locked";
constexpr const char* kEndRetried = "Could not record the end of publish run";

class LockedStore : public PublishRun {
 protected:
  // Stages the move of m1; another process locks the store while the run extends the message's
  // visibility, after the claim and before the send.
  void stage_a_move_locked_during_the_run() {
    cache("m1", "x");
    hold("m1");
    stage({send_of("a1", "m1", kDestinationUrl, true)});
    script([this](const Call& call, int) -> std::optional<StubResponse> {
      if (call.operation == "ChangeMessageVisibilityBatch") lock.take();
      return std::nullopt;
    });
  }

  // The tracked run of q1 under way on the runtime.
  std::future<std::expected<PublishSummary, AppError>> start_tracked_publish() {
    auto registration = state->work->register_publish("q1");
    EXPECT_TRUE(registration);
    auto held = std::make_shared<app_state::WorkRegistry::PublishRegistration>(std::move(*registration));
    auto run =
        [](app_state::AppStatePtr state, sqs_service::SqsService service,
           std::shared_ptr<app_state::WorkRegistry::PublishRegistration> registration,
           const PublishProgressEmitter* emitter) -> support::awaitable<std::expected<PublishSummary, AppError>> {
      auto result = co_await run_tracked_publish(std::move(state), std::move(service), *registration, emitter);
      co_return result;
    };
    return boost::asio::co_spawn(store.runtime.executor(), run(state, *service, held, &emitter),
                                 boost::asio::use_future);
  }

  // After the lock is gone the queue publishes as ever: the move is made once.
  void expect_the_next_publish_moves_the_message() {
    script(nullptr);
    auto summary = tracked_publish();
    ASSERT_TRUE(summary) << summary.error().display_text();
    EXPECT_EQ(summary->success, 1u);
    EXPECT_EQ(calls_of("SendMessage").size(), 1u);
    EXPECT_EQ(calls_of("DeleteMessage").size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM publish_runs WHERE status = 'running'"), "0");
  }

  ombrel::testing::LogCapture log;
  StoreLock lock{store.file};
};

// The store locked by another process for longer than its busy timeout ends the run with "database
// is locked", and the write of the run's end meets the same lock; once the lock goes, that write,
// tried again, ends the run and releases its claims.
TEST_F(LockedStore, TheRunsEndIsWrittenOnceTheLockGoes) {
  stage_a_move_locked_during_the_run();
  auto running = start_tracked_publish();
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while (log.lines_with(kEndRetried).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(log.lines_with(kEndRetried).empty()) << "the end of the run was not tried again: " << log.text();
  lock.release();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display_text(), kLocked);
  EXPECT_EQ(rows("SELECT status, completed_at IS NOT NULL FROM publish_runs"), (Rows{{"failed", "1"}}));
  EXPECT_EQ(rows("SELECT id, execution_state, publisher_run_id FROM staged_actions"),
            (Rows{{"a1", "pending", "NULL"}}));
  EXPECT_TRUE(calls_of("SendMessage").empty());
  expect_the_next_publish_moves_the_message();
}

// Locked through every try of the run's end: the run answers the store's error and its row stays
// "running" with its claim, as the store refused to change them. The queue's next publish ends that
// row "interrupted" and releases its claim as start-up recovery would, then runs.
TEST_F(LockedStore, ARunWhoseEndWasRefusedIsEndedByTheQueuesNextPublish) {
  stage_a_move_locked_during_the_run();
  auto running = start_tracked_publish();
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display_text(), kLocked);
  EXPECT_EQ(log.lines_with(kEndRetried).size(), 3u) << log.text();
  lock.release();
  EXPECT_EQ(rows("SELECT status FROM publish_runs"), (Rows{{"running"}}));
  EXPECT_EQ(scalar("SELECT publisher_run_id IS NOT NULL FROM staged_actions"), "1");

  expect_the_next_publish_moves_the_message();
  EXPECT_EQ(rows("SELECT status, completed_at IS NOT NULL FROM publish_runs ORDER BY started_at, rowid"),
            (Rows{{"interrupted", "1"}, {"completed", "1"}}));
}

}  // namespace
}  // namespace ombrel::publish_run::testing
