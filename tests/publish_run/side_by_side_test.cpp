// Actions of one run under way side by side: a loopback SQS that keeps SendMessage answers back
// until as many sends as the run may have in flight have arrived shows how many were under way at
// once, Standard actions together, FIFO groups together but each group one at a time, and what a
// refusal among them leaves in the store.
#include "publish_run_fixture.hpp"

#include <algorithm>
#include <map>

namespace ombrel::publish_run::testing {
namespace {

using namespace std::chrono_literals;

// Keeps SendMessage answers back (all but the run's first send, which goes alone) until `width`
// of them are held at once, then lets those go together; a send still held 3 s after it arrived
// goes anyway, so that a run with fewer sends under way ends too. Counts the sends in flight, in
// all and by message group.
class SendGate {
 public:
  explicit SendGate(int width) : width_(width) {}

  // The hold for one SendMessage of `group` (empty: none).
  std::function<bool()> hold(const std::string& group) {
    std::lock_guard lock(mutex_);
    const int seq = ++arrived_;
    if (seq == 1) return {};
    held_.emplace(seq, group);
    ++by_group_[group];
    most_ = std::max(most_, static_cast<int>(held_.size()));
    most_of_one_group_ = std::max(most_of_one_group_, by_group_[group]);
    if (static_cast<int>(held_.size()) == width_) {
      while (!held_.empty()) let_go(held_.begin()->first);
    }
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    return [this, seq, deadline] {
      std::lock_guard lock(mutex_);
      if (!held_.contains(seq)) return false;
      if (std::chrono::steady_clock::now() < deadline) return true;
      let_go(seq);
      return false;
    };
  }

  int most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  int most_of_one_group() const {
    std::lock_guard lock(mutex_);
    return most_of_one_group_;
  }

 private:
  const int width_;
  mutable std::mutex mutex_;
  int arrived_ = 0;
  int most_ = 0;
  int most_of_one_group_ = 0;
  std::map<int, std::string> held_;  // by arrival: the group of each send held now
  std::map<std::string, int> by_group_;

  void let_go(int seq) {
    --by_group_[held_.at(seq)];
    held_.erase(seq);
  }
};

// The answer SQS would give, held back by the gate.
StubResponse held(SendGate& gate, const Call& call, int nth, std::optional<StubResponse> answer = std::nullopt) {
  StubResponse response = answer.value_or(sqs_ok({{"MessageId", fmt::format("dest-{}", nth)},
                                                  {"MD5OfMessageBody", "md5"},
                                                  {"SequenceNumber", fmt::format("{:020}", nth)}}));
  response.hold_while = gate.hold(call.input.value("MessageGroupId", ""));
  return response;
}

class SideBySide : public PublishRunTest {
 protected:
  std::expected<PublishSummary, AppError> publish() {
    const std::string queue_id = "q1";
    const std::string run_id = "run-1";
    return await(run_publish(state, *service, queue_id, run_id, &emitter));
  }

  // Every SendMessage answered as SQS would, through the gate.
  void hold_sends(SendGate& gate) {
    script([&gate](const Call& call, int nth) -> std::optional<StubResponse> {
      if (call.operation != "SendMessage") return std::nullopt;
      return held(gate, call, nth);
    });
  }

  // The bodies sent, in the order SQS received them, of one message group (empty: all).
  std::vector<std::string> sent(const std::string& group = "") const {
    std::vector<std::string> bodies;
    for (const auto& call : calls_of("SendMessage")) {
      if (group.empty() || call.input.value("MessageGroupId", "") == group) bodies.push_back(call.input["MessageBody"]);
    }
    return bodies;
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  PublishProgressEmitter emitter{sink};
};

TEST_F(SideBySide, StandardActionsGoTenAtOnce) {
  std::vector<StagedAction> actions;
  for (int i = 0; i < 21; ++i) {
    const std::string message = fmt::format("m{:02}", i);
    cache(message, message);
    actions.push_back(send_of(fmt::format("a{:02}", i), message));
  }
  stage(actions);
  SendGate gate(static_cast<int>(kActionsInFlight));
  hold_sends(gate);
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 21u);
  EXPECT_EQ(gate.most_in_flight(), static_cast<int>(kActionsInFlight));
  EXPECT_EQ(sent().size(), 21u) << "each sent once";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
  EXPECT_EQ(
      scalar("SELECT COUNT(DISTINCT json_extract(action_json, '$.destination_message_id'))"
             " FROM staged_action_history WHERE json_extract(action_json, '$.execution_state') = 'send_confirmed'"),
      "21");
  // One progress event per action, counting up, whatever order they finished in.
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 21u);
  std::vector<std::string> reported;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].second["completed"], i + 1);
    EXPECT_EQ(events[i].second["total"], 21);
    reported.push_back(events[i].second["message_id"]);
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end()) << "no action reported twice";
}

TEST_F(SideBySide, FifoGroupsOverlapButEachGroupSendsOneAtATime) {
  std::vector<StagedAction> actions;
  for (const std::string group : {"g", "h"}) {
    for (int i = 1; i <= 3; ++i) {
      const std::string message = group + std::to_string(i);
      cache(message, message, std::pair<std::string, std::string>(group, std::to_string(i * 10)));
      actions.push_back(send_of("a-" + message, message, kFifoDestinationUrl));
    }
  }
  std::reverse(actions.begin(), actions.end());
  stage(actions);
  SendGate gate(2);
  hold_sends(gate);
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(summary->success, 6u);
  EXPECT_EQ(gate.most_in_flight(), 2) << "the two groups side by side";
  EXPECT_EQ(gate.most_of_one_group(), 1) << "never two sends of one group under way";
  EXPECT_EQ(sent("g"), (std::vector<std::string>{"g1", "g2", "g3"}));
  EXPECT_EQ(sent("h"), (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM staged_actions"), "0");
}

TEST_F(SideBySide, RefusalsAmongActionsUnderWayLeaveEachItsOwnState) {
  // Moves m0..m5: m2's send is refused, m3's answer breaks off, m4's delete is refused.
  std::vector<StagedAction> actions;
  for (int i = 0; i < 6; ++i) {
    const std::string message = "m" + std::to_string(i);
    cache(message, message);
    hold(message);
    actions.push_back(send_of("a" + std::to_string(i), message, kDestinationUrl, true));
  }
  stage(actions);
  SendGate gate(5);
  script([&gate](const Call& call, int nth) -> std::optional<StubResponse> {
    if (call.operation == "DeleteMessage" && call.input["ReceiptHandle"] == "rh-m4") {
      return sqs_refusal("AccessDenied", "no deletes for you");
    }
    if (call.operation != "SendMessage") return std::nullopt;
    const std::string body = call.input["MessageBody"];
    if (body == "m2") return held(gate, call, nth, sqs_refusal("InvalidParameterValue", "refused"));
    if (body == "m3") {
      StubResponse broken(200, R"({"MessageId":"de)",
                          {{"Content-Type", "application/x-amz-json-1.0"}, {"Content-Length", "200"}});
      broken.close_after = true;
      return held(gate, call, nth, broken);
    }
    return held(gate, call, nth);
  });
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().display_text();
  EXPECT_EQ(gate.most_in_flight(), 5) << "the five after the first under way together";
  EXPECT_EQ(summary->total, 6u);
  EXPECT_EQ(summary->success, 3u);
  EXPECT_EQ(rows("SELECT id, execution_state, publisher_run_id, last_status FROM staged_actions ORDER BY id"),
            (Rows{{"a2", "failed", "NULL", "failed"},
                  {"a3", "outcome_unknown", "NULL", "failed"},
                  {"a4", "delete_pending", "run-1", "failed"}}));
  EXPECT_TRUE(
      scalar("SELECT last_reason FROM staged_actions WHERE id = 'a4'").starts_with("Original was not deleted: "));
  // The three that went through are in the history, their originals gone from SQS and the cache.
  EXPECT_EQ(rows("SELECT json_extract(action_json, '$.id') FROM staged_action_history ORDER BY 1"),
            (Rows{{"a0"}, {"a1"}, {"a5"}}));
  std::vector<std::string> deleted;
  for (const auto& call : calls_of("DeleteMessage")) deleted.push_back(call.input["ReceiptHandle"]);
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"rh-m0", "rh-m1", "rh-m4", "rh-m5"}));
  for (const std::string gone : {"m0", "m1", "m5"}) {
    EXPECT_FALSE(cached(gone)) << gone;
    EXPECT_FALSE(receipt(gone)) << gone;
  }
  for (const std::string kept : {"m2", "m3", "m4"}) EXPECT_TRUE(cached(kept)) << kept;
}

}  // namespace
}  // namespace ombrel::publish_run::testing
