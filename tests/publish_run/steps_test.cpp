// The steps of a publish run against a loopback SQS and a real cache.db: keeping the messages to be
// deleted invisible, deleting an original, and recording a finished action.
#include "publish_run_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <map>

namespace ombrel::publish_run::testing {
namespace {

using namespace std::chrono_literals;
using records::StagedActionType;

// The message an entry stands for: its receipt handle is "rh-<message id>" (see hold()). The
// entry's Id is its place in its call.
std::string message_of(const json& entry) { return entry["ReceiptHandle"].get<std::string>().substr(3); }

// The VisibilityTimeout of every entry of every ChangeMessageVisibilityBatch call, by message id.
std::map<std::string, int> requested_timeouts(const std::vector<Call>& batches) {
  // Assigning through the map keeps one value per message: if two calls asked for the same
  // message, the later one in the list would replace the earlier. Callers also rely on the key
  // order, since they compare whole maps.
  std::map<std::string, int> timeouts;
  for (const auto& call : batches) {
    for (const auto& entry : call.input["Entries"]) timeouts[message_of(entry)] = entry["VisibilityTimeout"];
  }
  return timeouts;
}

// Whether the deadline lies `seconds` from now (give or take the time the test took).
::testing::AssertionResult about_from_now(std::optional<lr::Time> deadline, int seconds) {
  // An empty deadline has to be turned away before the subtraction below dereferences it. It
  // becomes an ordinary test failure, so a forgotten receipt reads as "no receipt".
  if (!deadline) return ::testing::AssertionFailure() << "no receipt";
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - lr::now());
  // The window is one-sided, because time can only have passed since the deadline was set. For 60
  // it accepts 50,000 to 60,000 ms left, so a deadline of 65 s or the initial 300 s is told apart
  // from one of 60 s.
  if (left > std::chrono::seconds(seconds) || left < std::chrono::seconds(seconds) - 10s) {
    return ::testing::AssertionFailure() << left.count() << " ms left, expected about " << seconds << " s";
  }
  return ::testing::AssertionSuccess();
}

// ---- VisibilityExtension ---------------------------------------------------------------------

class Visibility : public PublishRunTest {
 protected:
  // Every call made and answered, as when no action of the run waits any more.
  VisibilityFailures extend(const std::vector<StagedAction>& actions) {
    // The failures are read only after finished() has been awaited, so what is returned covers
    // every call of the extension and not a state halfway through.
    const auto extension = VisibilityExtension::start(store.runtime.executor(), state, *service, actions);
    await(extension.finished());
    return extension.failures();
  }

  // n delete actions "<prefix>0".. on cached, held messages of the same names.
  std::vector<StagedAction> held_deletes(const std::string& prefix, int n) {
    std::vector<StagedAction> actions;
    // The number is padded to two digits so that text order equals numeric order ("m09" before
    // "m10"), which later tests need for sorting and range checks. The action takes the message's
    // id, so failures, keyed by action id, can be matched to messages directly.
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("{}{:02}", prefix, i);
      // Both steps are needed for an entry to be sent: a message that is not cached is skipped,
      // and one without a receipt is refused.
      cache(id, "body of " + id);
      hold(id);
      actions.push_back(delete_of(id, id));
    }
    return actions;
  }
};

TEST_F(Visibility, CopiesAloneNeedNoCall) {
  // Not even cached: nothing about them is looked at.
  const std::vector<StagedAction> copies{send_of("a1", "m1"),
                                         action("a2", "m2", StagedActionType::EditSend, kDestinationUrl)};
  EXPECT_TRUE(extend(copies).empty());
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(Visibility, RequestsAMinuteOrFiveSecondsPerActionAndThirty) {
  for (int n = 1; n <= 7; ++n) {
    // The stub keeps the calls of earlier rounds, so each round counts from where the previous one
    // ended. The prefix also names new messages per round, for example "n3-00" to "n3-02", which
    // leaves earlier receipts out of it.
    const auto before = calls_of("ChangeMessageVisibilityBatch").size();
    auto actions = held_deletes(fmt::format("n{}-", n), n);
    // A copy in the run neither counts nor is extended.
    actions.push_back(send_of(fmt::format("copy{}", n), fmt::format("n{}-00", n)));
    // The copy points at the same message as the round's first delete. If it were counted, the
    // round of six would ask for 7 * 5 + 30 = 65 s, not 60; if it were extended, there would be n
    // + 1 entries.
    const auto failures = extend(actions);
    EXPECT_TRUE(failures.empty()) << n;
    auto batches = calls_of("ChangeMessageVisibilityBatch");
    ASSERT_EQ(batches.size(), before + 1) << n;
    const auto& batch = batches.back().input;
    EXPECT_EQ(batch["QueueUrl"], kSourceUrl);
    ASSERT_EQ(batch["Entries"].size(), static_cast<std::size_t>(n));
    // The request is the larger of 60 s and 5 s per action plus 30. Six actions give 6 * 5 + 30 =
    // 60 and just meet the minimum; seven give 65 and are the first to exceed it.
    const int expected = n <= 6 ? 60 : 65;
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("n{}-{:02}", n, i);
      EXPECT_EQ(batch["Entries"][i]["Id"], std::to_string(i));
      EXPECT_EQ(batch["Entries"][i]["ReceiptHandle"], "rh-" + id);
      EXPECT_EQ(batch["Entries"][i]["VisibilityTimeout"], expected) << "n = " << n;
      // The registry follows the extension (the receipt was held for 300 s).
      EXPECT_TRUE(about_from_now(deadline(id), expected)) << id;
    }
  }
}

// With 3 s left the receipt counts as unusable although its deadline has not passed. The refusal
// is filed under the action's id, the registry forgets the receipt, and SQS is not asked at all.
TEST_F(Visibility, AReceiptAboutToExpireIsDroppedAndRefused) {
  cache("m1", "x");
  hold("m1", std::nullopt, 3s);
  const auto failures = extend({delete_of("a1", "m1")});
  EXPECT_EQ(failures, (VisibilityFailures{{"a1", "No valid live receipt handle is available"}}));
  EXPECT_FALSE(receipt("m1"));
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(Visibility, AReceiptOfAnotherReceiveIsKeptAndRefused) {
  cache("m1", "x");
  // The registry now holds a handle other than the one in the cached row. The action was staged on
  // the cached receive, so the newer receipt must not be used for it, however long it still lasts.
  hold("m1", std::string("rh-newer"), 600s);
  cache("m2", "y");  // never held
  // The last argument makes the copy delete its original afterwards, so it needs a live receipt
  // just as a plain delete does. Without that flag the copy would be passed over.
  const auto failures = extend({delete_of("a1", "m1"), send_of("a2", "m2", kDestinationUrl, true)});
  EXPECT_EQ(failures, (VisibilityFailures{{"a1", "No valid live receipt handle is available"},
                                          {"a2", "No valid live receipt handle is available"}}));
  // The refusal must leave the other receive's receipt as it was: same handle, same 600 s. This is
  // the difference from a receipt about to expire, which is dropped.
  ASSERT_TRUE(receipt("m1"));
  EXPECT_EQ(receipt("m1")->receipt_handle, "rh-newer");
  EXPECT_TRUE(about_from_now(deadline("m1"), 600));
  EXPECT_EQ(stub.request_count(), 0u);
}

// A held receipt alone is not enough for an entry, and the missing cache row is no failure of the
// extension either: the action is passed over silently.
TEST_F(Visibility, AMessageNoLongerCachedGetsNoEntry) {
  hold("gone");
  cache("m1", "x");
  hold("m1");
  const auto failures = extend({delete_of("a0", "gone"), delete_of("a1", "m1")});
  EXPECT_TRUE(failures.empty());
  const auto batches = calls_of("ChangeMessageVisibilityBatch");
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].input["Entries"].size(), 1u);
  // Ids number the entries actually sent, not the actions. The skipped action comes first in the
  // list, yet m1 still goes out under "0", and answers must be matched back on that basis.
  EXPECT_EQ(batches[0].input["Entries"][0]["Id"], "0");
  EXPECT_EQ(batches[0].input["Entries"][0]["ReceiptHandle"], "rh-m1");
  // Two covered actions: still the one-minute minimum.
  EXPECT_EQ(batches[0].input["Entries"][0]["VisibilityTimeout"], 60);
}

TEST_F(Visibility, TwentyFiveEntriesGoAsTenTenAndFive) {
  // SQS takes at most ten entries in a batch call, so 25 have to be split into three calls.
  const auto actions = held_deletes("m", 25);
  EXPECT_TRUE(extend(actions).empty());
  // The calls go side by side: taken in the order of their first entry.
  auto batches = calls_of("ChangeMessageVisibilityBatch");
  ASSERT_EQ(batches.size(), 3u);
  // Arrival order says nothing here, so the calls are put back in order by their first message.
  // Comparing as text works because held_deletes pads the numbers: "m00", "m10", "m20".
  std::sort(batches.begin(), batches.end(), [](const Call& a, const Call& b) {
    return message_of(a.input["Entries"][0]) < message_of(b.input["Entries"][0]);
  });
  std::vector<std::size_t> sizes;
  std::vector<std::string> messages;
  for (const auto& batch : batches) {
    sizes.push_back(batch.input["Entries"].size());
    for (std::size_t i = 0; i < batch.input["Entries"].size(); ++i) {
      const auto& entry = batch.input["Entries"][i];
      // Ids start again at "0" in each call, as they only have to be unique within one batch.
      EXPECT_EQ(entry["Id"], std::to_string(i));
      messages.push_back(message_of(entry));
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  std::vector<std::string> covered;
  for (const auto& a : actions) covered.push_back(a.message_id);
  // Joined together, the sorted batches give the actions in their original order: none is lost,
  // doubled or moved to another batch.
  EXPECT_EQ(messages, covered);
  // The time is worked out from the whole run and not from the batch: 25 * 5 + 30 = 155 s for each
  // entry, where a batch of ten by itself would give 80 s.
  for (const auto& [id, timeout] : requested_timeouts(batches)) EXPECT_EQ(timeout, 25 * 5 + 30) << id;
}

// Six calls of ten, four under way at once: the first fails once all four have arrived, the other
// three are answered once the failure has reached the first call's actions. The failed call's
// actions and those of the two calls never made fail with its reason; the three answered calls'
// receipts are extended and tracked.
TEST_F(Visibility, AFailedCallFailsItsEntriesAndStopsTheCallsNotYetMade) {
  const auto actions = held_deletes("m", 60);
  std::map<std::string, lr::Time> before;
  // Action id and message id are the same text here, so one key serves both. The exact deadlines
  // are kept to show later that the refused receipts were not touched.
  for (const auto& a : actions) before[a.id] = *deadline(a.message_id);
  // Shared between the test body, which sets it, and the stub's held answers, which poll it; hence
  // the atomic.
  std::atomic<bool> failure_seen{false};
  script([this, &failure_seen](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation != "ChangeMessageVisibilityBatch") return std::nullopt;
    StubResponse answer;
    // The failing call is picked by its first entry and not by arrival, since calls under way
    // together can reach the stub in any order.
    if (message_of(call.input["Entries"][0]) == "m00") {
      answer = sqs_refusal("InvalidAddress", "first call broke");
      // Holding the failure until four calls are recorded makes the count certain. Answered
      // earlier, it could stop the second, third or fourth call before it was made.
      answer.hold_while = [this] { return calls_of("ChangeMessageVisibilityBatch").size() < kExtensionCallsInFlight; };
      return answer;
    }
    json successful = json::array();
    // Each entry's Id is echoed back as successful, because the extension goes by the Ids in the
    // answer to decide which receipts were extended.
    for (const auto& entry : call.input["Entries"]) successful.push_back({{"Id", entry["Id"]}});
    answer = sqs_ok({{"Successful", successful}, {"Failed", json::array()}});
    // An answer given before the failure is known would free a place for the fifth call, the one
    // starting at m40, which this test expects not to be made.
    answer.hold_while = [&failure_seen] { return !failure_seen.load(); };
    return answer;
  });
  const auto extension = VisibilityExtension::start(store.runtime.executor(), state, *service, actions);
  // The refusal of one action can be awaited while the extension as a whole is still running. It
  // has to be, because the other three answers are held back until the flag below is set.
  const auto refused = await(extension.refusal("m05"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("Visibility extension failed: ")) << *refused;
  EXPECT_NE(refused->find("first call broke"), std::string::npos) << *refused;
  // This must come before the wait for finished(): the three held answers are released by it, and
  // without them the extension could not end.
  failure_seen = true;
  await(extension.finished());

  std::vector<std::string> first_entries;
  for (const auto& call : calls_of("ChangeMessageVisibilityBatch"))
    first_entries.push_back(message_of(call.input["Entries"][0]));
  std::sort(first_entries.begin(), first_entries.end());
  // Four calls of the six were made. Those that would have begun with m40 and m50 are absent, so
  // the failure stopped them.
  EXPECT_EQ(first_entries, (std::vector<std::string>{"m00", "m10", "m20", "m30"}));
  const auto failures = extension.failures();
  // Ten actions of the failed call plus the twenty of the two calls not made.
  EXPECT_EQ(failures.size(), 30u);
  for (const auto& a : actions) {
    SCOPED_TRACE(a.id);
    // A text comparison is enough with two-digit names: "m10" to "m39" are the three answered
    // calls.
    const bool extended = a.id >= "m10" && a.id < "m40";
    const auto reason = failures.find(a.id);
    if (extended) {
      EXPECT_EQ(reason, failures.end());
      // Sixty actions give 60 * 5 + 30 = 330 s. The receipts were first held for 300 s, which lies
      // below the accepted window of 320 to 330 s, so an extension that was not tracked would
      // show.
      EXPECT_TRUE(about_from_now(deadline(a.message_id), 60 * 5 + 30));
      EXPECT_EQ(await(extension.refusal(a.id)), std::nullopt);
      continue;
    }
    ASSERT_NE(reason, failures.end());
    EXPECT_EQ(reason->second, *refused);
    EXPECT_EQ(await(extension.refusal(a.id)), *refused);
    // Compared exactly and not within a margin: a failed or unsent extension must leave the
    // registry's deadline as it stood.
    EXPECT_EQ(*deadline(a.message_id), before[a.id]);
  }
}

TEST_F(Visibility, EntriesSqsRefusesCarryItsMessage) {
  const auto actions = held_deletes("m", 3);
  const auto before = *deadline("m01");
  const auto before_code = *deadline("m02");
  script([](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation != "ChangeMessageVisibilityBatch") return std::nullopt;
    // Sent in the order of the actions: m00 under "0", m01 under "1", m02 under "2".
    return sqs_ok({{"Successful", json::array({{{"Id", "0"}}})},
                   {"Failed", json::array({{{"Id", "1"},
                                            {"Code", "ReceiptHandleIsInvalid"},
                                            {"Message", "The receipt handle has expired"},
                                            {"SenderFault", true}},
                                           {{"Id", "2"}, {"Code", "InternalError"}, {"SenderFault", false}}})}});
  });
  const auto failures = extend(actions);
  // The reason is SQS's Message where there is one and otherwise its Code, both behind the same
  // prefix. The accepted entry m00 does not appear among the failures.
  EXPECT_EQ(failures, (VisibilityFailures{{"m01", "Visibility extension failed: The receipt handle has expired"},
                                          {"m02", "Visibility extension failed: InternalError"}}));
  EXPECT_TRUE(about_from_now(deadline("m00"), 60));
  // Only the accepted entry's deadline moves. The two refused ones keep their old value to the
  // tick.
  EXPECT_EQ(*deadline("m01"), before);
  EXPECT_EQ(*deadline("m02"), before_code);
}

TEST_F(Visibility, NeverPastTwelveHoursFromTheReceive) {
  cache("at-limit", "x");
  // The ceiling is 12 h, or 43,200 s, counted from the receive. This message is 43,140 s old,
  // which leaves exactly the 60 s the run asks for; the extra 200 ms do not reduce the request.
  hold("at-limit", std::nullopt, 60s, 43'140s + 200ms);
  cache("past-limit", "y");
  // One second older leaves 43,200 - 43,141 = 59 s. That is below the one-minute minimum, so the
  // action is refused and no shorter time is requested.
  hold("past-limit", std::nullopt, 59s, 43'141s + 200ms);
  const auto failures = extend({delete_of("a1", "at-limit"), delete_of("a2", "past-limit")});
  EXPECT_EQ(failures, (VisibilityFailures{{"a2", "Message is too close to SQS's 12-hour visibility limit"}}));
  EXPECT_EQ(requested_timeouts(calls_of("ChangeMessageVisibilityBatch")), (std::map<std::string, int>{{"at-limit", 60}}));
}

TEST_F(Visibility, TheTwelveHourCeilingWinsOverALongRun) {
  // A hundred covered actions ask for 530 s; the one cached message may get only the 200 s left.
  std::vector<StagedAction> actions;
  // Uncached actions still count towards the time asked for, although they get neither an entry
  // nor a failure. That is what makes a hundred actions out of one sendable message.
  for (int i = 0; i < 99; ++i) actions.push_back(delete_of(fmt::format("u{:02}", i), fmt::format("uncached{}", i)));
  cache("old", "x");
  hold("old", std::nullopt, 200s, 43'000s + 200ms);
  actions.push_back(delete_of("a-old", "old"));
  EXPECT_TRUE(extend(actions).empty());
  // 43,200 - 43,000 = 200 s, which replaces the 530 s. Shortening the request this way is no
  // failure as long as at least a minute remains.
  EXPECT_EQ(requested_timeouts(calls_of("ChangeMessageVisibilityBatch")), (std::map<std::string, int>{{"old", 200}}));
}

TEST_F(Visibility, AReceiveThatReplacesTheReceiptMeanwhileIsNotTracked) {
  cache("m1", "x");
  hold("m1");
  script([this](const Call& call, int) -> std::optional<StubResponse> {
    // A live tail receives the message again while the extension is under way.
    if (call.operation == "ChangeMessageVisibilityBatch") hold("m1", std::string("rh-again"), 30s);
    return std::nullopt;
  });
  const auto failures = extend({delete_of("a1", "m1")});
  // The action fails although SQS said yes, because what was extended belongs to a handle the
  // registry no longer holds. The text after the prefix is the display text of the registry's
  // error.
  EXPECT_EQ(failures,
            (VisibilityFailures{{"a1", "Could not track visibility: Live receipt handle required for message: m1"}}));
  // The 60 s granted to the old handle must not be written onto the new receipt, which was
  // received with 30 s.
  EXPECT_TRUE(about_from_now(deadline("m1"), 30));
}

TEST_F(Visibility, AFetchThatReceivesTheMessageAgainMeanwhileKeepsItsOwnDeadline) {
  cache("m1", "x");
  hold("m1");
  script([this](const Call& call, int) -> std::optional<StubResponse> {
    // A fetch receives the message again while the extension is under way: the cache and the
    // registry both hold the new handle, which this extension did not cover.
    if (call.operation == "ChangeMessageVisibilityBatch") {
      // Cache row and registry are changed together, so the two agree with each other when the
      // answer comes. Only a comparison with the handle that was actually sent can notice the
      // change.
      database::testing::exec_sql(store.file,
                                  "UPDATE messages SET receipt_handle = 'rh-again' WHERE message_id = 'm1'");
      hold("m1", std::string("rh-again"), 10s);
    }
    return std::nullopt;
  });
  const auto failures = extend({delete_of("a1", "m1")});
  EXPECT_EQ(failures,
            (VisibilityFailures{{"a1", "Could not track visibility: Live receipt handle required for message: m1"}}));
  EXPECT_TRUE(about_from_now(deadline("m1"), 10)) << "the new receipt keeps the visibility its fetch asked for";
}

// ---- delete_original -------------------------------------------------------------------------

class DeleteOriginal : public PublishRunTest {
 protected:
  void SetUp() override {
    // The fixture's own setup comes first, since the steps after it write to its store and
    // registry.
    PublishRunTest::SetUp();
    cache("m1", R"({"kind":"walrus"})");
    hold("m1");
    stage({delete_of("a1", "m1")});
    // No claim is passed, which leaves the action held by "run-1". The tests depend on this when
    // they call delete_with("run-1"); another run id or a released claim is refused.
    set_row("a1", "pending");
  }

  std::expected<ActionOutcome, AppError> delete_with(const std::string& run_id) {
    // The message is read before the step, since a successful delete removes its cache row.
    // Message and staged action are locals, so both outlive the awaited step that works on them.
    const auto message = cached("m1");
    EXPECT_TRUE(message);
    const StagedAction staged = claimed("a1");
    return await(delete_original(run_id, state, *service, staged, *message));
  }

  std::string walrus_entries() {
    // Counts the full-text index entries matching the word in m1's body, so it shows whether the
    // index follows the cache. The count comes back as text and is compared with "1" or "0".
    return scalar("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'walrus'");
  }
};

TEST_F(DeleteOriginal, ADeletedOriginalLeavesTheCacheAndTheActionTheQueue) {
  // Checks the starting point: without it, the "0" after the delete would also hold if the message
  // had never been indexed.
  ASSERT_EQ(walrus_entries(), "1");
  auto outcome = delete_with("run-1");
  ASSERT_TRUE(outcome) << outcome.error().display_text();
  EXPECT_EQ(outcome->status, PublishActionStatus::Success);
  EXPECT_EQ(outcome->reason, std::nullopt);

  const auto deletes = calls_of("DeleteMessage");
  ASSERT_EQ(deletes.size(), 1u);
  // The whole input is compared, so a missing or additional member in the request would fail too.
  EXPECT_EQ(deletes[0].input, (json{{"QueueUrl", kSourceUrl}, {"ReceiptHandle", "rh-m1"}}));
  EXPECT_FALSE(cached("m1"));
  EXPECT_EQ(walrus_entries(), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_facet_values"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM facet_value_counts"), "0");
  database::testing::expect_search_index_consistent(store.file);
  EXPECT_FALSE(receipt("m1"));
  // The cache, its search and facet tables, the registry and the staged row have to be cleared
  // together; a leftover in one would still show or count a message that no longer exists.
  EXPECT_EQ(state->held->status(), (app_state::HeldMessageStatus{0, 0}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
  const auto history = rows("SELECT run_id, action_json FROM staged_action_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0][0], "run-1");
  const auto recorded = json::parse(history[0][1]);
  EXPECT_EQ(recorded["last_status"], "success");
  // The action was moved to delete_pending before the call, and the history keeps that state
  // beside the final status "success". Readers of the history must go by last_status to see how it
  // ended.
  EXPECT_EQ(recorded["execution_state"], "delete_pending");
}

TEST_F(DeleteOriginal, ARefusedDeleteStaysOwed) {
  script([](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation == "DeleteMessage") return sqs_refusal("ReceiptHandleIsInvalid", "handle went stale");
    return std::nullopt;
  });
  auto outcome = delete_with("run-1");
  ASSERT_TRUE(outcome) << outcome.error().display_text();
  // A refusal by SQS is an outcome and not an error: the expected holds a value whose status is
  // Failed. The error side is for a step that could not be carried out, such as a lost claim.
  EXPECT_EQ(outcome->status, PublishActionStatus::Failed);
  ASSERT_TRUE(outcome->reason);
  EXPECT_TRUE(outcome->reason->starts_with("Original was not deleted: ")) << *outcome->reason;
  EXPECT_NE(outcome->reason->find("handle went stale"), std::string::npos) << *outcome->reason;
  // The row stays in delete_pending with the very reason the outcome carries, so the delete can be
  // tried again. Cache, receipt and index stay as well, and nothing goes to the history.
  EXPECT_EQ(rows("SELECT execution_state, publisher_run_id, last_status, last_reason FROM staged_actions"),
            (Rows{{"delete_pending", "run-1", "failed", *outcome->reason}}));
  EXPECT_TRUE(cached("m1"));
  EXPECT_EQ(walrus_entries(), "1");
  EXPECT_TRUE(receipt("m1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "0");
}

TEST_F(DeleteOriginal, AnOwedDeleteLosesItsEarlierReasonBeforeTheCall) {
  // Puts the row in the state a refused delete leaves behind, so the step starts from
  // delete_pending and not from pending.
  exec_sql(store.file, "UPDATE staged_actions SET execution_state = 'delete_pending', last_status = 'failed',"
                       " last_reason = 'Original was not deleted: earlier' WHERE id = 'a1';");
  std::vector<std::string> seen_during_call;
  script([&](const Call& call, int) -> std::optional<StubResponse> {
    if (call.operation == "DeleteMessage") {
      // The row is read while SQS is being asked, the only moment at which the cleared reason can
      // be seen; afterwards a successful action has left the table.
      seen_during_call = rows("SELECT execution_state, last_status, last_reason FROM staged_actions").at(0);
    }
    return std::nullopt;
  });
  auto outcome = delete_with("run-1");
  ASSERT_TRUE(outcome) << outcome.error().display_text();
  EXPECT_EQ(outcome->status, PublishActionStatus::Success);
  // The old status and reason are cleared in the database before the request goes out. If the run
  // ended during the call, the row would not still show the earlier failure as its result.
  EXPECT_EQ(seen_during_call, (std::vector<std::string>{"delete_pending", "NULL", "NULL"}));
}

TEST_F(DeleteOriginal, WithoutAUsableReceiptNothingIsDeleted) {
  // Three ways to have no usable receipt: none at all, one whose handle differs from the cached
  // row's, and one with only 4 s left. The order matters, because the checks after the loop look
  // at what the last case left.
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"receipt gone", [&] { state->held->forget(kSourceUrl, "m1"); }},
      {"receipt of another receive", [&] { hold("m1", std::string("rh-other"), 600s); }},
      {"receipt about to expire", [&] { hold("m1", std::nullopt, 4s); }},
  };
  for (const auto& [name, arrange] : cases) {
    // The previous round left the row in delete_pending with a failed status, so both are reset
    // before the next receipt is arranged.
    set_row("a1", "pending");
    exec_sql(store.file, "UPDATE staged_actions SET last_status = NULL, last_reason = NULL;");
    arrange();
    auto outcome = delete_with("run-1");
    ASSERT_TRUE(outcome) << name << ": " << outcome.error().display_text();
    EXPECT_EQ(outcome->status, PublishActionStatus::Failed) << name;
    // The reason stands without the "Original was not deleted: " prefix, which belongs to a
    // refusal that came from SQS itself.
    EXPECT_EQ(outcome->reason, std::optional<std::string>("No valid live receipt handle is available")) << name;
    // The action is moved to delete_pending even though no request is sent, so the delete remains
    // owed just as after a refusal.
    EXPECT_EQ(rows("SELECT execution_state, publisher_run_id, last_status, last_reason FROM staged_actions"),
              (Rows{{"delete_pending", "run-1", "failed", "No valid live receipt handle is available"}}))
        << name;
    EXPECT_TRUE(cached("m1")) << name;
    EXPECT_TRUE(calls_of("DeleteMessage").empty()) << name;
  }
  // The receipt of another receive is still the message's; the one about to expire is not.
  EXPECT_FALSE(receipt("m1"));
}

TEST_F(DeleteOriginal, AnActionTheRunNoLongerHoldsIsNotDeleted) {
  // A claim of SQL NULL means that no run holds the action; the other row has passed to run-2. In
  // both the step runs as run-1.
  const std::vector<std::pair<std::string, std::string>> claims{{"released", "NULL"}, {"taken", "run-2"}};
  for (const auto& [name, claim] : claims) {
    set_row("a1", "pending", claim);
    auto outcome = delete_with("run-1");
    // Here the step ends with an error and not with a failed outcome: run-1 may not write a result
    // into a row it does not hold, as the unchanged row below shows.
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(
        outcome.error().display_text(),
        "Database error: encountered unexpected or invalid data: Action a1 could not transition to delete_pending")
        << name;
    EXPECT_EQ(rows("SELECT execution_state, publisher_run_id, last_status FROM staged_actions"),
              (Rows{{"pending", claim, "NULL"}}))
        << name;
  }
  // The claim is checked by the move to delete_pending, which comes before the request. Had the
  // order been the other way round, the message could be deleted for an action another run is
  // handling.
  EXPECT_EQ(stub.request_count(), 0u);
  EXPECT_TRUE(cached("m1"));
  EXPECT_TRUE(receipt("m1"));
}

// ---- record_outcome --------------------------------------------------------------------------

TEST_F(PublishRunTest, RecordingKeepsTheNewestHundredOfTheQueue) {
  database::testing::insert_queue(store.file, "q2");
  std::string inserts;
  for (int i = 0; i < 100; ++i) {
    // Two of the oldest share a time: the smaller id goes first.
    const std::string at = i < 2 ? "2020-01-01 00:00:00" : fmt::format("2020-01-02 00:{:02}:{:02}", i / 60, i % 60);
    inserts += fmt::format("INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at)"
                           " VALUES ('h{:03}', 'old', 'q1', '{{}}', '{}');",
                           i, at);
  }
  // These two are older than every row of q1. If the trimming looked across queues, they would be
  // the first to go.
  inserts +=
      "INSERT INTO staged_action_history (id, run_id, queue_id, action_json, completed_at) VALUES"
      " ('other1', 'old', 'q2', '{}', '2019-01-01 00:00:00'), ('other2', 'old', 'q2', '{}', '2019-01-01 00:00:00');";
  exec_sql(store.file, inserts);
  stage({send_of("a1", "m1")});
  set_row("a1", "send_confirmed");

  const StagedAction staged = claimed("a1");
  const std::string run_id = "run-1";
  auto recorded = await(record_outcome(state, run_id, staged));
  ASSERT_TRUE(recorded) << recorded.error().display_text();
  // The hundred old rows plus the new one make 101, so exactly one has to go. Of the two rows
  // sharing the oldest time, h000 is removed and h001 stays.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q1'"), "100");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE id = 'h000'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE id = 'h001'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE run_id = 'run-1'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = 'q2'"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
}

TEST_F(PublishRunTest, RecordingAnActionClearedMeanwhileEndsWithTheStoresError) {
  stage({send_of("a1", "m1")});
  set_row("a1", "send_confirmed");
  const StagedAction staged = claimed("a1");
  // The row vanishes after the run took its copy of the action, so the copy alone must not be
  // enough to record a finished action.
  exec_sql(store.file, "DELETE FROM staged_actions;");
  const std::string run_id = "run-1";
  auto recorded = await(record_outcome(state, run_id, staged));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().display_text(),
            "Database error: no rows returned by a query that expected to return at least one row");
  // Failing to find the staged row leaves no half-written history entry behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_action_history"), "0");
}

}  // namespace
}  // namespace ombrel::publish_run::testing
