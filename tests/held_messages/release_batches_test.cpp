// The release run's batches against a loopback SQS endpoint of ours that answers
// ChangeMessageVisibilityBatch as a test needs: per-entry refusals, empty answers, a denied call
// and a call that never answers.
#include "testing/command_fixture.hpp"

#include "app_state/app_state.hpp"
#include "held_messages/held_messages.hpp"
#include "testing/aws_calls.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

namespace app_state = ombrel::app_state;
namespace records = ombrel::records;
namespace hm = ombrel::held_messages;
using nlohmann::json;
using ombrel::testing::run_to_end;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using namespace std::chrono_literals;

namespace {

class ReleaseBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<app_state::AppState>("data", nullptr, runtime_.executor());
    state_->connection->restore(records::AwsConfig{records::AwsConfig::AwsCompatible{
                                    stub_.url(), "us-east-1", "AKIAEXAMPLE", "secret", std::nullopt}},
                                records::CredentialPreferences{});
  }

  // ListQueues proves the service; ChangeMessageVisibilityBatch is answered by `batch_answer_`.
  StubResponse answer(const StubRequest& request) {
    auto target = request.header("X-Amz-Target").value_or("");
    if (target.ends_with("ListQueues")) {
      ++lookups_;
      if (lookups_fail_) return ombrel::testing::sqs_json_response(500, R"({"__type":"InternalError","message":"down"})");
      return ombrel::testing::sqs_json_response(200, R"({"QueueUrls":[]})");
    }
    std::lock_guard lock(mutex_);
    batch_bodies_.push_back(json::parse(request.body));
    return batch_answer_(json::parse(request.body));
  }

  void hold(const std::string& queue_url, int count, const std::string& region = "us-east-1") {
    auto now = hm::now();
    // Received through the endpoint the state's connection reaches in that region.
    const std::string connection = state_->connection->identity_in(region);
    state_->held->change([&](hm::HeldReceiptRegistry& registry) {
      for (int i = 0; i < count; ++i) {
        std::string id = "m" + std::to_string(i);
        hm::record_receipt(registry, hm::receipt_key(queue_url, id), region, "handle-" + id, now, 300, now, connection);
      }
    });
  }

  std::size_t held() {
    return state_->held->inspect([](const auto& r) { return r.receipts.size(); });
  }

  // The endpoint proves no service (it is down), and how many times a service was built.
  std::atomic<bool> lookups_fail_{false};
  std::atomic<int> lookups_{0};
  std::mutex mutex_;
  std::vector<json> batch_bodies_;
  std::function<StubResponse(const json&)> batch_answer_;
  ombrel::testing::HttpStub stub_{[this](const StubRequest& request) { return answer(request); }};
  ombrel::support::Runtime runtime_{3};
  app_state::AppStatePtr state_;
};

// The message an entry stands for: its receipt handle is "handle-<message id>" (see hold()). The
// entry's Id is its place in the batch.
std::string message_of(const json& entry) {
  return entry.at("ReceiptHandle").get<std::string>().substr(std::string_view("handle-").size());
}

// The Id under which the batch sent the message; an id of no entry of the batch stays as it is.
std::string id_in(const json& body, const std::string& message_id) {
  for (const auto& entry : body.at("Entries")) {
    if (message_of(entry) == message_id) return entry.at("Id");
  }
  return message_id;
}

// SQS refuses the messages in `refused`: as the sender's fault (a receipt it will never take), or as
// its own; it succeeds every other entry.
std::function<StubResponse(const json&)> succeed_except(std::set<std::string> refused, bool sender_fault = true) {
  return [refused, sender_fault](const json& body) {
    json successful = json::array(), failed = json::array();
    for (const auto& entry : body.at("Entries")) {
      std::string id = entry.at("Id");
      if (refused.contains(message_of(entry))) {
        failed.push_back({{"Id", id},
                          {"Code", sender_fault ? "ReceiptHandleIsInvalid" : "InternalError"},
                          {"SenderFault", sender_fault}});
      } else {
        successful.push_back({{"Id", id}});
      }
    }
    return ombrel::testing::sqs_json_response(200, json{{"Successful", successful}, {"Failed", failed}}.dump());
  };
}

// SQS answers the call and refuses each entry with `code`, not as the sender's fault.
std::function<StubResponse(const json&)> refuse_every_entry(std::string code) {
  return [code](const json& body) {
    json failed = json::array();
    for (const auto& entry : body.at("Entries")) {
      failed.push_back({{"Id", entry.at("Id")},
                        {"Code", code},
                        {"Message", "The specified queue does not exist."},
                        {"SenderFault", false}});
    }
    return ombrel::testing::sqs_json_response(200, json{{"Successful", json::array()}, {"Failed", failed}}.dump());
  };
}

}  // namespace

TEST_F(ReleaseBatches, TwentyFiveEntriesGoInBatchesOfTenTenAndFiveWithVisibilityZero) {
  batch_answer_ = succeed_except({});
  hold("http://q/one", 25);
  run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
  std::vector<std::size_t> sizes;
  for (const auto& body : batch_bodies_) {
    sizes.push_back(body.at("Entries").size());
    for (const auto& entry : body.at("Entries")) EXPECT_EQ(entry.at("VisibilityTimeout"), 0);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 10, 10}));
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(state_->held->release_progress(), (records::ReleaseProgress{25, 0, 25}));
}

TEST_F(ReleaseBatches, ARefusedEntryCountsAsFailedAndStaysHeldUnlessSqsWillNeverTakeItsReceipt) {
  // A refusal of SQS's own may pass; one put down to the sender (an invalid receipt, a message no
  // longer in flight) is given again for the same receipt, which would refuse every later release.
  for (const bool sender_fault : {false, true}) {
    SCOPED_TRACE(sender_fault ? "refused as the sender's fault" : "refused as SQS's own fault");
    SetUp();
    batch_answer_ = succeed_except({"m3"}, sender_fault);
    hold("http://q/one", 10);
    run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
    EXPECT_EQ(state_->held->release_progress(), (records::ReleaseProgress{9, 1, 10}));
    EXPECT_EQ(held(), sender_fault ? 0u : 1u);
    EXPECT_EQ(
        state_->held->inspect([](const auto& r) { return r.receipts.contains(hm::receipt_key("http://q/one", "m3")); }),
        !sender_fault);
  }
}

TEST_F(ReleaseBatches, EmptyAnswersAndDeniedCallsFailTheWholeBatch) {
  struct Case {
    std::function<StubResponse(const json&)> answer;
  };
  const std::vector<Case> cases{
      {[](const json&) { return ombrel::testing::sqs_json_response(200, R"({"Successful":[],"Failed":[]})"); }},
      {[](const json&) {
        return ombrel::testing::sqs_json_response(
            400, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"not allowed"})");
      }},
  };
  for (const auto& c : cases) {
    SetUp();
    batch_answer_ = c.answer;
    hold("http://q/one", 4);
    run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
    EXPECT_EQ(state_->held->release_progress(), (records::ReleaseProgress{0, 4, 4}));
    EXPECT_EQ(held(), 4u);
  }
}

TEST_F(ReleaseBatches, ABatchThatNeverAnswersIsAbandonedAtItsTimeLimit) {
  batch_answer_ = [](const json&) { return StubResponse::stalled(); };
  hold("http://q/one", 3);
  auto batch =
      hm::ReleaseBatch{"us-east-1", "http://q/one", {{"m0", "handle-m0"}, {"m1", "handle-m1"}, {"m2", "handle-m2"}}};
  auto start = std::chrono::steady_clock::now();
  auto outcome = run_to_end(runtime_, hm::restore_visibility(state_->service_lookup(), batch, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(outcome.released.empty());
  EXPECT_EQ(outcome.failed, 3u);
}

TEST_F(ReleaseBatches, OnlyTheGivenQueueIsReleasedAndEachRegionUsesItsOwnService) {
  batch_answer_ = succeed_except({});
  hold("http://q/one", 3, "us-east-1");
  hold("http://q/two", 2, "eu-west-1");
  ombrel::testing::RecordingSink sink;
  auto events = std::shared_ptr<ombrel::testing::RecordingSink>(&sink, [](auto*) {});
  run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::string("http://q/two"),
                                             hm::ReleaseProgressEmitter(events)));
  EXPECT_EQ(held(), 3u) << "the other queue keeps its receipts";
  ASSERT_EQ(batch_bodies_.size(), 1u);
  EXPECT_EQ(batch_bodies_[0].at("QueueUrl"), "http://q/two");
  auto progress = sink.events("release-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].second, json::parse(R"({"released":0,"failed":0,"total":2})"));
  EXPECT_EQ(progress[1].second, json::parse(R"({"released":2,"failed":0,"total":2})"));
  // Both regions' requests were signed for their own region.
  for (const auto& request : stub_.requests()) {
    auto auth = request.header("Authorization").value_or("");
    if (request.header("X-Amz-Target").value_or("").ends_with("ChangeMessageVisibilityBatch")) {
      EXPECT_NE(auth.find("/eu-west-1/sqs/"), std::string::npos) << auth;
    }
  }
}

TEST_F(ReleaseBatches, ANewerReceiveDuringTheBatchKeepsItsReceipt) {
  hold("http://q/one", 2);
  batch_answer_ = [this](const json& body) {
    // While the batch is in flight, message m0 is received again with a new handle.
    auto now = hm::now();
    const std::string connection = state_->connection->identity_in("us-east-1");
    state_->held->change([&](hm::HeldReceiptRegistry& registry) {
      hm::record_receipt(registry, hm::receipt_key("http://q/one", "m0"), "us-east-1", "newer-handle", now, 300, now,
                         connection);
    });
    return succeed_except({})(body);
  };
  run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
  EXPECT_EQ(state_->held->release_progress(), (records::ReleaseProgress{2, 0, 2})) << "SQS confirmed both";
  ASSERT_EQ(held(), 1u);
  EXPECT_EQ(state_->held->inspect(
                [](const auto& r) { return r.receipts.at(hm::receipt_key("http://q/one", "m0")).receipt_handle; }),
            "newer-handle");
}

TEST_F(ReleaseBatches, NothingHeldReportsZeroWithoutCallingSqs) {
  batch_answer_ = succeed_except({});
  run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
  EXPECT_EQ(state_->held->release_progress(), (records::ReleaseProgress{0, 0, 0}));
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(ReleaseBatches, EachEntryCountsOnceWhateverTheAnswerRepeats) {
  // Answers that name an id twice, name an id as both done and refused, or name an id the batch
  // never sent: the counts stay within the batch and add up to it.
  struct Case {
    std::string name;
    json successful;
    json failed;
    records::ReleaseProgress progress;
    std::size_t held;
  };
  const json refused_m1 = json::array({{{"Id", "m1"}, {"Code", "ReceiptHandleIsInvalid"}, {"SenderFault", true}}});
  const std::vector<Case> cases{
      {"id listed twice", json::array({{{"Id", "m0"}}, {{"Id", "m0"}}, {{"Id", "m0"}}}), json::array(), {1, 2, 3}, 2},
      {"all listed twice",
       json::array({{{"Id", "m0"}}, {{"Id", "m1"}}, {{"Id", "m2"}}, {{"Id", "m0"}}, {{"Id", "m1"}}, {{"Id", "m2"}}}),
       json::array(),
       {3, 0, 3},
       0},
      {"done and refused", json::array({{{"Id", "m0"}}, {{"Id", "m1"}}, {{"Id", "m2"}}}), refused_m1, {2, 1, 3}, 0},
      {"unknown ids",
       json::array({{{"Id", "m0"}}, {{"Id", "x9"}}, {{"Id", "x8"}}, {{"Id", "x7"}}}),
       json::array(),
       {1, 2, 3},
       2},
      // An entry SQS wrote oddly concerns that entry alone: the others are counted by their answers.
      {"a failed entry whose id is not text",
       json::array({{{"Id", "m0"}}, {{"Id", "m1"}}}),
       json::array({{{"Id", 2}, {"Code", "InternalError"}, {"SenderFault", false}}}),
       {2, 1, 3},
       1},
      {"an entry that is not an object",
       json::array({{{"Id", "m0"}}, "m1", {{"Id", "m2"}}}),
       json::array({42}),
       {2, 1, 3},
       1},
  };
  for (const auto& c : cases) {
    SetUp();
    batch_answer_ = [&c](const json& body) {
      // The answer names the messages by the Ids the batch sent them under.
      json successful = c.successful, failed = c.failed;
      for (auto* list : {&successful, &failed}) {
        for (auto& item : *list) {
          if (item.is_object() && item.contains("Id") && item["Id"].is_string()) item["Id"] = id_in(body, item["Id"]);
        }
      }
      return ombrel::testing::sqs_json_response(200, json{{"Successful", successful}, {"Failed", failed}}.dump());
    };
    hold("http://q/one", 3);
    run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
    EXPECT_EQ(state_->held->release_progress(), c.progress) << c.name;
    EXPECT_EQ(held(), c.held) << c.name;
  }
}

TEST_F(ReleaseBatches, EachEntryIsSentUnderItsPlaceInTheBatchWhateverItsMessageIdHolds) {
  // An empty message id, or one no batch Id could carry, does not keep the others of its batch.
  batch_answer_ = succeed_except({});
  const std::vector<std::string> message_ids{"", "with space", "with/slash", std::string(100, 'x'), "plain"};
  auto now = hm::now();
  const std::string connection = state_->connection->identity_in("us-east-1");
  state_->held->change([&](hm::HeldReceiptRegistry& registry) {
    for (const auto& id : message_ids)
      hm::record_receipt(registry, hm::receipt_key("http://q/one", id), "us-east-1", "handle-" + id, now, 300, now,
                         connection);
  });
  const auto outcome = run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
  ASSERT_EQ(batch_bodies_.size(), 1u);
  std::set<std::string> ids, messages;
  for (const auto& entry : batch_bodies_[0].at("Entries")) {
    ids.insert(entry.at("Id").get<std::string>());
    messages.insert(message_of(entry));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(messages, (std::set<std::string>(message_ids.begin(), message_ids.end())));
  EXPECT_EQ(outcome.progress, (records::ReleaseProgress{5, 0, 5}));
  EXPECT_EQ(held(), 0u);
}

TEST_F(ReleaseBatches, WhatCanNeverBeReturnedLeavesTheRegistryAndIsNotSaidToStayHidden) {
  // A queue deleted by another client, or receipts SQS refuses as the sender's fault, can never be
  // taken back; a refusal that may pass keeps the receipts, and the answer says until when.
  struct Case {
    std::string name;
    std::function<StubResponse(const json&)> answer;
    std::size_t held;
  };
  const std::vector<Case> cases{
      {"queue does not exist",
       [](const json&) {
         return ombrel::testing::sqs_json_response(
             400, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"The specified queue does not exist."})");
       },
       0},
      {"non-existent queue, as the query protocol names it",
       [](const json&) {
         return StubResponse(400, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"gone"})",
                             {{"Content-Type", "application/x-amz-json-1.0"},
                              {"x-amzn-query-error", "AWS.SimpleQueueService.NonExistentQueue;Sender"}});
       },
       0},
      {"every receipt refused as the sender's fault", succeed_except({"m0", "m1", "m2", "m3"}, true), 0},
      {"every entry refused as its queue does not exist", refuse_every_entry("AWS.SimpleQueueService.NonExistentQueue"),
       0},
      {"every entry refused as its queue does not exist, JSON code", refuse_every_entry("QueueDoesNotExist"), 0},
      {"access denied",
       [](const json&) {
         return ombrel::testing::sqs_json_response(
             400, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"not allowed"})");
       },
       4},
      {"refused as SQS's own fault", succeed_except({"m0", "m1", "m2", "m3"}, false), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    batch_answer_ = c.answer;
    hold("http://q/one", 4);
    const auto latest = state_->held->inspect([](const auto& r) {
      std::optional<hm::Time> deadline;
      for (const auto& [key, receipt] : r.receipts) deadline = std::max(deadline, receipt.visibility_deadline);
      return deadline;
    });
    const auto outcome =
        run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
    EXPECT_EQ(outcome.progress, (records::ReleaseProgress{0, 4, 4}));
    EXPECT_EQ(held(), c.held);
    EXPECT_EQ(outcome.stay_hidden, c.held);
    if (c.held > 0) {
      EXPECT_EQ(outcome.hidden_until, latest);
    } else {
      EXPECT_FALSE(outcome.hidden_until);
    }
  }
}

TEST_F(ReleaseBatches, ReceiptsOfAReplacedConnectionAreNeverSentAndAreForgotten) {
  // Received through an endpoint the connection in use no longer reaches: the service looked up
  // now talks to another endpoint, which would not know them.
  batch_answer_ = succeed_except({});
  auto now = hm::now();
  const std::string connection = state_->connection->identity_in("us-east-1");
  state_->held->change([&](hm::HeldReceiptRegistry& registry) {
    hm::record_receipt(registry, hm::receipt_key("http://q/one", "old"), "us-east-1", "handle-old", now, 300, now,
                       "http://another.endpoint.invalid/ us-east-1");
    hm::record_receipt(registry, hm::receipt_key("http://q/one", "new"), "us-east-1", "handle-new", now, 300, now,
                       connection);
  });
  const auto outcome = run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
  ASSERT_EQ(batch_bodies_.size(), 1u);
  ASSERT_EQ(batch_bodies_[0].at("Entries").size(), 1u);
  EXPECT_EQ(message_of(batch_bodies_[0].at("Entries")[0]), "new");
  EXPECT_EQ(outcome.progress, (records::ReleaseProgress{1, 1, 2}));
  EXPECT_EQ(outcome.stay_hidden, 0u);
  EXPECT_EQ(held(), 0u);
}

TEST_F(ReleaseBatches, ReceiptsOfAReplacedConnectionAreGivenUpBeforeAnyLookupEvenWhenTheNewOneIsDown) {
  // The connection in use cannot build a service: a lookup would fail, and the receipts of the one
  // it replaced must not be said to stay hidden for that.
  batch_answer_ = succeed_except({});
  lookups_fail_ = true;
  auto now = hm::now();
  state_->held->change([&](hm::HeldReceiptRegistry& registry) {
    for (const std::string id : {"a", "b", "c"}) {
      hm::record_receipt(registry, hm::receipt_key("http://q/one", id), "us-east-1", "handle-" + id, now, 300, now,
                         "http://another.endpoint.invalid/ us-east-1");
    }
  });
  const auto outcome = run_to_end(runtime_, state_->held->release(state_->service_lookup(), std::nullopt, std::nullopt));
  EXPECT_EQ(lookups_.load(), 0);
  EXPECT_TRUE(batch_bodies_.empty());
  EXPECT_EQ(outcome.progress, (records::ReleaseProgress{0, 3, 3}));
  EXPECT_EQ(outcome.stay_hidden, 0u);
  EXPECT_FALSE(outcome.hidden_until);
  EXPECT_EQ(held(), 0u);
}
