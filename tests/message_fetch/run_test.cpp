// Whole fetch runs on a real cache.db: a scripted SQS on 127.0.0.1 answers the receive calls, the
// emulator holds the S3 payloads. The byte budget used up by message sizes or by the payloads
// fetched from S3, and a cache write that the store refuses in the middle of a run.
#include "message_fetch/fetch.hpp"

#include "integration/scripted_sqs.hpp"
#include "message_ingestion/cache_fixture.hpp"
#include "records/codec.hpp"
#include "testing/emulator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::message_fetch {
namespace {

using database::testing::exec_sql;
using message_ingestion::testing::Rows;
using message_ingestion::testing::s3_pointer;
using message_ingestion::testing::StateOverCache;
using nlohmann::json;
using ombrel::testing::ScriptedSqs;
using ombrel::testing::sqs_answer;
using ombrel::testing::stub_message;
using records::FetchMessagesResponse;

constexpr std::uint64_t kBufferLimit = 16'777'216;

// A message as SQS hands it out, without attributes: its size is its body's length.
json bare_message(const std::string& id, const std::string& body) {
  return {{"MessageId", id}, {"ReceiptHandle", "rh-" + id}, {"Body", body}};
}

records::PayloadRetrievalSettings retrieval(bool automatic) {
  records::PayloadRetrievalSettings settings;
  settings.s3_auto_retrieve_enabled = automatic;
  settings.s3_auto_retrieve_max_bytes = 262'144;
  return settings;
}

class FetchRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    std::map<std::string, std::size_t> objects;
    for (int i = 0; i < 10; ++i) objects["o-" + std::to_string(i)] = 1000;
    message_ingestion::testing::put_objects(emulator_->url(), objects);
  }
  static void TearDownTestSuite() { emulator_.reset(); }

  // Receives go to `sqs`, S3 reads to the emulator; the messages to `cache`.
  static FetchMessagesResponse fetch(StateOverCache& cache, const ScriptedSqs& sqs, const std::string& queue_name,
                                     std::uint64_t n, records::PayloadRetrievalSettings settings, FetchLimits limits) {
    records::FetchMessagesRequest request{message_ingestion::testing::kQueueId, queue_name, sqs.url(), "us-east-1",
                                          static_cast<std::int32_t>(n), 600};
    return cache.await(run_fetch(cache.state->database, cache.state->held,
                                 message_ingestion::testing::loopback_service(sqs.endpoint(), emulator_->url()),
                                 std::move(request), std::move(settings), support::CancellationToken(), limits));
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
};

std::unique_ptr<ombrel::testing::Emulator> FetchRun::emulator_;

// One call at a time (the queue's depth is 1) and each call answered in full. Once the counted
// bytes reach the budget no further call starts; the batch that passed it is stored whole, and the
// run ends with "payload_limit_reached" even where the count was reached as well.
TEST_F(FetchRun, TheByteBudgetUsedUpStopsTheRunWithPayloadLimitReached) {
  const std::string filler(100, 'x');
  const std::size_t pointer_size = s3_pointer("o-0").size();
  struct Case {
    std::string name;
    bool automatic;
    std::function<std::string(int)> body;  // of the i-th message handed out
    std::uint64_t n;
    FetchLimits limits;
    std::uint64_t bytes;                     // payload_bytes_received
    std::function<std::string(int)> status;  // the payload status m-i is stored with
  };
  const Case by_sizes{"message sizes pass it in mid-batch", false, [&](int) { return filler; }, 100,
                      FetchLimits{550, 50, kBufferLimit},   1000,  [](int) { return "none"; }};
  // Ten pointers to objects of 1,000 bytes; the budget leaves room for three of them. The group is
  // handed on at its tenth message, which also covers the count.
  const Case by_payloads{"payloads fetched from S3 use it up",
                         true,
                         [](int i) { return s3_pointer("o-" + std::to_string(i)); },
                         10,
                         FetchLimits{10 * pointer_size + 3000, 10, kBufferLimit},
                         10 * pointer_size + 3000,
                         [](int i) { return i < 3 ? "auto_resolved" : "manual_required"; }};
  for (const Case& c : {by_sizes, by_payloads}) {
    SCOPED_TRACE(c.name);
    StateOverCache cache;
    std::atomic<int> next{0};
    ScriptedSqs sqs("budget", 1, [&](int, int asked) {
      json list = json::array();
      for (int i = 0; i < asked; ++i) {
        const int index = next.fetch_add(1);
        list.push_back(bare_message("m-" + std::to_string(index), c.body(index)));
      }
      return sqs_answer({{"Messages", list}});
    });
    const auto response = fetch(cache, sqs, "budget", c.n, retrieval(c.automatic), c.limits);
    EXPECT_EQ(records::spelling(response.stop_reason), "payload_limit_reached");
    EXPECT_FALSE(response.error) << response.error->display_text();
    EXPECT_EQ(response.received_count, 10u);
    EXPECT_EQ(response.persisted_count, 10u);
    EXPECT_EQ(response.payload_bytes_received, c.bytes);
    EXPECT_EQ(sqs.receives().size(), 1u);
    Rows stored;
    for (int i = 0; i < 10; ++i) stored.push_back({"m-" + std::to_string(i), c.status(i)});
    EXPECT_EQ(cache.rows("SELECT message_id, external_payload_status FROM messages ORDER BY message_id"), stored);
  }
}

// Four calls of ten start at once (forty asked, a deep queue) and each call's ten messages are one
// group. The store refuses the group that holds m-15: those ten are not cached, yet their receipts,
// recorded before the write, stay held like the others; the three other groups are cached, and the
// run ends "failed" with the store's error.
TEST_F(FetchRun, AGroupTheStoreRefusesFailsTheRunAndItsMessagesStayHeld) {
  StateOverCache cache;
  exec_sql(cache.store.file,
           "CREATE TRIGGER refuse_m15 BEFORE INSERT ON messages WHEN NEW.message_id = 'm-15' "
           "BEGIN SELECT RAISE(ABORT, 'the store refuses m-15'); END;");
  std::atomic<int> next{0};
  ScriptedSqs sqs("refused", 1000, [&](int, int asked) {
    json list = json::array();
    for (int i = 0; i < asked; ++i) list.push_back(stub_message("m-" + std::to_string(next.fetch_add(1))));
    return sqs_answer({{"Messages", list}});
  });
  const auto response = fetch(cache, sqs, "refused", 40, retrieval(false), FetchLimits{268'435'456, 10, kBufferLimit});

  EXPECT_EQ(records::spelling(response.stop_reason), "failed");
  ASSERT_TRUE(response.error);
  EXPECT_TRUE(response.error->is<records::AppError::Database>()) << response.error->display_text();
  EXPECT_NE(response.error->display_text().find("the store refuses m-15"), std::string::npos)
      << response.error->display_text();
  EXPECT_EQ(response.received_count, 40u);
  EXPECT_EQ(response.persisted_count, 30u);
  EXPECT_EQ(response.payload_bytes_received, 40u * (5 + 50));  // "hello" and the two system attributes
  EXPECT_EQ(sqs.receives().size(), 4u);

  Rows cached;
  for (int i = 0; i < 40; ++i) {
    if (i < 10 || i >= 20) cached.push_back({"m-" + std::to_string(i)});
  }
  EXPECT_EQ(cache.rows("SELECT message_id FROM messages ORDER BY CAST(substr(message_id, 3) AS INTEGER)"), cached);
  EXPECT_EQ(cache.state->held->count(sqs.url(), held_messages::now()),
            (records::HeldMessageStatus{40, 1}));
  for (int i = 10; i < 20; ++i) {
    const std::string id = "m-" + std::to_string(i);
    const auto held = cache.state->held->find(sqs.url(), id);
    ASSERT_TRUE(held) << id;
    EXPECT_EQ(held->receipt_handle, "rh-" + id);
  }
}

}  // namespace
}  // namespace ombrel::message_fetch
