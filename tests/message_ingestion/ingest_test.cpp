// Ingesting one received batch on a real cache.db: what the S3 payloads it fetches are charged to
// the byte budget (objects in the emulator), a download that fails and one that stalls until the
// fetch is cancelled (a loopback S3 stub). Every message is held and cached whatever its payload.
#include "message_ingestion/ingest.hpp"

#include "message_ingestion/cache_fixture.hpp"
#include "testing/emulator.hpp"
#include "testing/http_stub.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::message_ingestion {
namespace {

using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using testing::Rows;
using testing::s3_pointer;
using testing::StateOverCache;

constexpr const char* kQueueUrl = "http://127.0.0.1/000000000000/q1";
constexpr std::int64_t kThreshold = 262'144;

IngestionContext context_for(const StateOverCache& cache, sqs_service::SqsService service,
                             std::optional<support::CancellationToken> cancel = std::nullopt) {
  IngestionContext context;
  context.database = cache.state->database;
  context.held = cache.state->held;
  context.service = std::move(service);
  context.queue_id = testing::kQueueId;
  context.queue_name = testing::kQueueId;
  context.queue_url = kQueueUrl;
  context.region = "us-east-1";
  context.visibility_timeout = 600;
  context.settings.s3_auto_retrieve_enabled = true;
  context.settings.s3_auto_retrieve_max_bytes = kThreshold;
  context.cancel = std::move(cancel);
  return context;
}

// The messages r0, r1, ... with these bodies, in this order.
std::vector<TimedReceivedMessage> batch_of(const std::vector<std::string>& bodies) {
  std::vector<TimedReceivedMessage> batch;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    sqs_service::ReceivedMessage message;
    message.message_id = "r" + std::to_string(i);
    message.receipt_handle = "rh-r" + std::to_string(i);
    message.body = bodies[i];
    batch.push_back(TimedReceivedMessage{std::move(message), support::utc_now()});
  }
  return batch;
}

// Message id, payload status, size from HeadObject, length of the fetched body.
const char* const kPayloads =
    "SELECT message_id, external_payload_status, external_payload_size_bytes, length(resolved_body) "
    "FROM messages ORDER BY message_id";

// A loopback S3 whose objects have the given sizes; each request is recorded as "HEAD key" or "GET
// key". A GET of a key in `refused` is denied; `get` may answer a GET instead (a stall).
class StubS3 {
 public:
  using Get = std::function<std::optional<StubResponse>(const std::string& key)>;
  StubS3(std::map<std::string, std::size_t> sizes, std::vector<std::string> refused = {}, Get get = {})
      : sizes_(std::move(sizes)), refused_(std::move(refused)), get_(std::move(get)) {}

  std::string url() const { return stub_.url(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  StubResponse answer(const StubRequest& request) {
    const std::string key = request.path.substr(request.path.rfind('/') + 1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.method + " " + key);
    }
    const std::string object(sizes_.at(key), 'p');
    if (request.method == "HEAD") return StubResponse(200, object);  // the length only; HEAD sends no body
    if (std::find(refused_.begin(), refused_.end(), key) != refused_.end()) {
      return StubResponse(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
                          {{"Content-Type", "application/xml"}});
    }
    if (get_) {
      if (auto special = get_(key)) return *special;
    }
    return StubResponse(200, object, {{"Content-Type", "text/plain"}});
  }

  std::map<std::string, std::size_t> sizes_;
  std::vector<std::string> refused_;
  Get get_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  HttpStub stub_{[this](const StubRequest& request) { return answer(request); }};
};

class Ingestion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    testing::put_objects(
        emulator_->url(),
        {{"s-1", 1}, {"s-400", 400}, {"s-401", 401}, {"s-600", 600}, {"t-262144", 262'144}, {"t-262145", 262'145}});
  }
  static void TearDownTestSuite() { emulator_.reset(); }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
};

std::unique_ptr<ombrel::testing::Emulator> Ingestion::emulator_;

// Each download is charged the length of its text, and the next message's limit is the smaller of
// the threshold and what the budget has left; a spent budget leaves every later pointer to the
// user without asking S3 anything.
TEST_F(Ingestion, PayloadsAreChargedTheirLengthAndEachLimitIsWhatTheBudgetHasLeft) {
  struct Case {
    std::string name;
    std::vector<std::string> bodies;
    std::optional<std::uint64_t> budget;
    std::uint64_t charged;
    Rows stored;
  };
  const Case unbounded{"no budget: the threshold alone",
                       {s3_pointer("t-262144"), s3_pointer("t-262145")},
                       std::nullopt,
                       262'144,
                       {{"r0", "auto_resolved", "262144", "262144"}, {"r1", "manual_required", "262145", "NULL"}}};
  const Case shared{"a budget of 1,000 shared by the batch",
                    {s3_pointer("s-600"), s3_pointer("s-401"), s3_pointer("s-400"), s3_pointer("s-1")},
                    1000,
                    1000,
                    {{"r0", "auto_resolved", "600", "600"},
                     {"r1", "manual_required", "401", "NULL"},
                     {"r2", "auto_resolved", "400", "400"},
                     {"r3", "manual_required", "NULL", "NULL"}}};
  const Case spent{"a budget of 0",
                   {s3_pointer("s-1"), "no pointer here"},
                   0,
                   0,
                   {{"r0", "manual_required", "NULL", "NULL"}, {"r1", "none", "NULL", "NULL"}}};
  for (const Case& c : {unbounded, shared, spent}) {
    SCOPED_TRACE(c.name);
    StateOverCache cache;
    const auto outcome = cache.await(ingest_received_messages(
        context_for(cache, testing::loopback_service(emulator_->url())), batch_of(c.bodies), c.budget));
    EXPECT_FALSE(outcome.error) << outcome.error->display_text();
    EXPECT_EQ(outcome.persisted_count, c.bodies.size());
    EXPECT_EQ(outcome.payload_bytes, c.charged);
    EXPECT_EQ(cache.rows(kPayloads), c.stored);
  }
}

// A download that fails is charged the whole limit of its message, whatever it transferred: three
// failures under a budget of 1,000,000 and a threshold of 262,144 leave 213,568 bytes, so an object
// one byte larger is left to the user and one of exactly that size is fetched.
TEST_F(Ingestion, AFailedDownloadIsRecordedAndChargedItsWholeLimit) {
  StubS3 s3({{"fail-1", 100}, {"fail-2", 100}, {"fail-3", 100}, {"over", 213'569}, {"fits", 213'568}},
            {"fail-1", "fail-2", "fail-3"});
  StateOverCache cache;
  const auto outcome =
      cache.await(ingest_received_messages(context_for(cache, testing::loopback_service(s3.url())),
                                           batch_of({s3_pointer("fail-1"), s3_pointer("fail-2"), s3_pointer("fail-3"),
                                                     s3_pointer("over"), s3_pointer("fits")}),
                                           1'000'000));
  EXPECT_FALSE(outcome.error) << outcome.error->display_text();
  EXPECT_EQ(outcome.persisted_count, 5u);
  EXPECT_EQ(outcome.payload_bytes, 1'000'000u);
  EXPECT_EQ(cache.rows(kPayloads), (Rows{{"r0", "retrieval_failed", "100", "NULL"},
                                         {"r1", "retrieval_failed", "100", "NULL"},
                                         {"r2", "retrieval_failed", "100", "NULL"},
                                         {"r3", "manual_required", "213569", "NULL"},
                                         {"r4", "auto_resolved", "213568", "213568"}}));
  for (const auto& row : cache.rows("SELECT message_id, external_payload_error FROM messages ORDER BY message_id")) {
    SCOPED_TRACE(row[0]);
    if (row[0] == "r3" || row[0] == "r4") {
      EXPECT_EQ(row[1], "NULL");
    } else {
      EXPECT_NE(row[1].find("s3:GetObject failed for payloads"), std::string::npos) << row[1];
      EXPECT_EQ(row[1].find('\n'), std::string::npos) << row[1];
    }
  }
  EXPECT_EQ(s3.requests(),
            (std::vector<std::string>{"HEAD fail-1", "GET fail-1", "HEAD fail-2", "GET fail-2", "HEAD fail-3",
                                      "GET fail-3", "HEAD over", "HEAD fits", "GET fits"}));
}

// The fetch is cancelled while the first payload's download stalls: the download is abandoned and
// the message left to the user, the next pointer is not asked for at all, and the whole batch is
// still held and cached.
TEST_F(Ingestion, ACancellationDuringADownloadAbandonsItAndStillCachesTheBatch) {
  std::promise<void> stalled;
  std::once_flag once;
  StubS3 s3({{"slow", 100}, {"later", 100}}, {}, [&](const std::string& key) -> std::optional<StubResponse> {
    if (key != "slow") return std::nullopt;
    std::call_once(once, [&] { stalled.set_value(); });
    return StubResponse::stalled();
  });
  StateOverCache cache;
  support::CancellationToken token;
  auto ingesting = boost::asio::co_spawn(
      cache.store.runtime.executor(),
      ingest_received_messages(context_for(cache, testing::loopback_service(s3.url()), token),
                               batch_of({s3_pointer("slow"), s3_pointer("later"), "no pointer here"}), 1'000'000),
      boost::asio::use_future);
  ASSERT_EQ(stalled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  token.cancel();
  const auto outcome = ingesting.get();

  EXPECT_FALSE(outcome.error) << outcome.error->display_text();
  EXPECT_EQ(outcome.persisted_count, 3u);
  EXPECT_EQ(outcome.payload_bytes, 0u);
  EXPECT_EQ(cache.rows(kPayloads), (Rows{{"r0", "manual_required", "100", "NULL"},
                                         {"r1", "manual_required", "NULL", "NULL"},
                                         {"r2", "none", "NULL", "NULL"}}));
  EXPECT_EQ(cache.rows("SELECT count(*) FROM messages WHERE external_payload_error IS NOT NULL"), (Rows{{"0"}}));
  EXPECT_EQ(s3.requests(), (std::vector<std::string>{"HEAD slow", "GET slow"}));
  EXPECT_EQ(cache.state->held->count(kQueueUrl, held_messages::now()),
            (records::HeldMessageStatus{3, 1}));
}

// A batch received through an endpoint the connection in use no longer reaches (its receive ended after the change had
// stopped the work in flight) is not held: its messages go back through the service that received
// them, and what that connection does not take back is forgotten. The rows are cached all the same.
TEST(LateIngestion, MessagesReceivedThroughAReplacedConnectionAreReturnedThroughItAndNotHeld) {
  struct Case {
    std::string name;
    int status;
  };
  for (const Case& c : {Case{"taken back", 200}, Case{"refused", 400}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<nlohmann::json> calls;
    HttpStub sqs([&](const StubRequest& request) {
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      std::lock_guard lock(mutex);
      calls.push_back(body);
      if (c.status != 200) {
        return ombrel::testing::sqs_json_response(c.status, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"not allowed"})");
      }
      nlohmann::json changed = nlohmann::json::array();
      for (const auto& entry : body.at("Entries")) changed.push_back({{"Id", entry.at("Id")}});
      return ombrel::testing::sqs_json_response(
          200, nlohmann::json{{"Successful", changed}, {"Failed", nlohmann::json::array()}}.dump());
    });
    StateOverCache cache;
    auto service = testing::loopback_service(sqs.url());
    service.connection = "http://another.endpoint.invalid/ us-east-1";
    const auto outcome = cache.await(
        ingest_received_messages(context_for(cache, std::move(service)), batch_of({"a", "b", "c"}), std::nullopt));
    EXPECT_EQ(outcome.persisted_count, 3u);
    EXPECT_EQ(cache.state->held->count(std::nullopt, held_messages::now()), (records::HeldMessageStatus{0, 0}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> receipts;
    for (const auto& entry : calls[0].at("Entries")) {
      receipts.push_back(entry.at("ReceiptHandle"));
      EXPECT_EQ(entry.at("VisibilityTimeout"), 0);
    }
    EXPECT_EQ(receipts, (std::vector<std::string>{"rh-r0", "rh-r1", "rh-r2"}));
  }
}

}  // namespace
}  // namespace ombrel::message_ingestion
