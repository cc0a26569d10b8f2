// Retrieving a cached message's S3-held payload by hand through ombrel-cmd: against the emulator (the
// payload stored and searchable, the size cap, the refusals) and against loopback stubs: one whose
// failed read lets the test store the message anew meanwhile (the failure is recorded only on the
// message as stored then, and only while it carries the same reference), one whose object does not
// have the size HeadObject gave, and one whose objects are not UTF-8 text.
#include "command_runner.hpp"

#include "testing/aws_calls.hpp"
#include "aws/s3.hpp"
#include "aws/sqs.hpp"
#include "testing/store_fixture.hpp"
#include "records/codec.hpp"
#include "records/connection.hpp"
#include "records/messages.hpp"
#include "sqs_service/clients.hpp"
#include "testing/emulator.hpp"
#include "testing/http_stub.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>

namespace database = ombrel::database;
namespace records = ombrel::records;
using nlohmann::json;
using ombrel::testing::run_to_end;
using ombrel::database::testing::query_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using ombrel::testing::TempDir;
using records::CachedMessage;
using records::ExternalPayloadStatus;

namespace {

constexpr std::int64_t kCap = 10'485'760;
const std::string kQueueId = "q-payloads";

std::string reference_to(const std::string& key) {
  return records::to_json(records::ExternalPayloadRef{records::ExternalPayloadProvider::S3, "payloads", key,
                                                      "sqs_extended_pointer", 0.9f});
}

json request_for(const std::string& message_id) {
  return {{"request", {{"queue_id", kQueueId}, {"message_id", message_id}, {"region", "us-east-1"}}}};
}

// How many messages the full-text index finds for one term of letters.
std::string search_hits(const std::filesystem::path& file, const std::string& term) {
  return database::testing::scalar_sql(file,
                                       "SELECT count(*) FROM message_search WHERE message_search MATCH '" + term + "'");
}

class PayloadRetrieval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No credential source, instance metadata or Secret Service of the machine takes part.
    home_ = std::make_unique<TempDir>();
    ombrel::testing::isolate_from_the_machine(home_->path());
  }
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    // The store alone, not the application's state: ombrel-cmd holds the data folder, and this
    // process writes into its store beside it (a fetch landing while a retrieval runs).
    ASSERT_TRUE(database::create_store_file(dir_ / "cache.db"));
    database_ = run_to_end(runtime_, database::Database::open(dir_ / "cache.db", runtime_.executor())).value();
    ASSERT_TRUE(run_to_end(runtime_, database_->initialize()));
    auto seed = [](database::Connection& c) {
      return c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, 'payloads', "
                       "'http://127.0.0.1/000000000000/payloads', 'us-east-1', 'Standard')",
                       {database::Value(kQueueId)});
    };
    auto seeding = database_->run_in_transaction(std::move(seed));
    ASSERT_TRUE(run_to_end(runtime_, std::move(seeding)).has_value());
  }

  // Saves the connection to `endpoint`, and makes the seeded queue's row belong to it, as its
  // listing would.
  void connect_to(const std::string& endpoint) {
    ombrel::testing::save_compatible_connection(dir_.path(), endpoint);
    const records::AwsConfig choice{records::AwsConfig::AwsCompatible{endpoint, "us-east-1", "test", "test",
                                                                      records::AwsCompatiblePreset::LocalStack}};
    auto claim = [owner = ombrel::sqs_service::connection_identity(choice)](database::Connection& c) {
      return c.execute("UPDATE queues SET listed_by = ? WHERE id = ?",
                       {database::Value(owner), database::Value(kQueueId)});
    };
    auto claiming = database_->run_in_transaction(std::move(claim));
    ASSERT_TRUE(run_to_end(runtime_, std::move(claiming)).has_value());
  }

  static CachedMessage message(const std::string& message_id, std::optional<std::string> reference,
                               ExternalPayloadStatus status = ExternalPayloadStatus::ManualRequired) {
    CachedMessage m;
    m.id = "cache-" + message_id;
    m.queue_id = kQueueId;
    m.queue_name = "payloads";
    m.message_id = message_id;
    m.receipt_handle = "rh-" + message_id;
    m.body = R"(["software.amazon.payloadoffloading.PayloadS3Pointer",{"s3BucketName":"payloads","s3Key":"k"}])";
    m.system_attributes = {{"SentTimestamp", "1700000000000"}};
    m.attributes = m.system_attributes;
    m.sent_timestamp = std::chrono::sys_seconds{std::chrono::seconds{1'700'000'000}};
    m.cached_at = std::chrono::sys_seconds{std::chrono::seconds{1'700'000'100}};
    m.external_payload_ref = std::move(reference);
    m.external_payload_status = status;
    return m;
  }

  void cache(const CachedMessage& m) {
    const std::vector<CachedMessage> batch{m};
    auto written = run_to_end(runtime_, database_->cache_messages(batch));
    ASSERT_TRUE(written.has_value()) << written.error().display_text();
  }

  std::optional<CachedMessage> row(const std::string& message_id) {
    auto found = run_to_end(runtime_, database_->get_cached_message(kQueueId, message_id));
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }

  static std::unique_ptr<TempDir> home_;
  ombrel::support::Runtime runtime_{2};
  TempDir dir_;
  std::shared_ptr<database::Database> database_;
};

std::unique_ptr<TempDir> PayloadRetrieval::home_;

class AgainstTheEmulator : public PayloadRetrieval {
 protected:
  static void SetUpTestSuite() {
    PayloadRetrieval::SetUpTestSuite();
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    ombrel::support::Runtime runtime(1);
    ombrel::aws::S3Client s3(ombrel::aws::testing::loopback_config(emulator_->url()));
    auto put = [&](const std::string& path, std::string body) {
      run_to_end(runtime, ombrel::aws::testing::s3_raw(s3.core(), "PUT", path, std::move(body),
                                                       {{"Content-Type", "text/plain"}}));
    };
    run_to_end(runtime, ombrel::aws::testing::s3_raw(s3.core(), "PUT", "/payloads"));
    put("/payloads/k1", "hello");
    put("/payloads/latin1", std::string("caf\xE9 ol\xE9"));
    put("/payloads/over-cap", std::string(static_cast<std::size_t>(kCap + 1), 'x'));
  }
  static void TearDownTestSuite() {
    emulator_.reset();
    PayloadRetrieval::TearDownTestSuite();
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
};

std::unique_ptr<ombrel::testing::Emulator> AgainstTheEmulator::emulator_;

}  // namespace

TEST_F(AgainstTheEmulator, ThePayloadBecomesTheResolvedBodyAndIsSearchable) {
  cache(message("m-1", reference_to("k1")));
  cache(message("m-2", reference_to("latin1"), ExternalPayloadStatus::RetrievalFailed));
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());

  auto answer = runner.call("retrieve_message_payload", request_for("m-1"));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["external_payload_status"], "manual_resolved");
  EXPECT_EQ(answer["ok"]["resolved_body"], "hello");
  EXPECT_EQ(answer["ok"]["external_payload_size_bytes"], 5);
  EXPECT_EQ(answer["ok"]["external_payload_error"], nullptr);
  EXPECT_EQ(answer["ok"]["external_payload_not_utf8"], false);
  EXPECT_EQ(answer["ok"]["receipt_handle"], "rh-m-1");

  // Bytes that are not UTF-8 arrive as U+FFFD.
  auto replaced = runner.call("retrieve_message_payload", request_for("m-2"));
  ASSERT_TRUE(replaced.contains("ok")) << replaced;
  EXPECT_EQ(replaced["ok"]["external_payload_status"], "manual_resolved");
  EXPECT_EQ(replaced["ok"]["resolved_body"], "caf\xEF\xBF\xBD ol\xEF\xBF\xBD");
  EXPECT_EQ(replaced["ok"]["external_payload_size_bytes"], 8) << "the object's bytes, not the text's";
  EXPECT_EQ(replaced["ok"]["external_payload_not_utf8"], true);

  // Retrieving a resolved payload again reads it again.
  auto again = runner.call("retrieve_message_payload", request_for("m-1"));
  EXPECT_EQ(again, answer);
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(json::parse(records::to_json(*row("m-1"))), answer["ok"]) << "the row is the answer";
  EXPECT_EQ(json::parse(records::to_json(*row("m-2"))), replaced["ok"]);
  EXPECT_EQ(search_hits(dir_ / "cache.db", "hello"), "1");
  EXPECT_EQ(search_hits(dir_ / "cache.db", "caf"), "1");
}

// A message cached from a queue row that one server listed never has its S3 payload read through
// another connection: after a save to a second server, its retrieval is refused as QueueNotFound,
// as a fetch or tail of that row is, and the second server's object of that bucket and key never
// becomes the first server's message's body.
TEST_F(AgainstTheEmulator, APayloadOfAMessageListedByAnotherServerIsNotReadFromTheServerInUse) {
  ombrel::testing::Emulator second;
  {
    ombrel::support::Runtime runtime(1);
    ombrel::aws::S3Client s3(ombrel::aws::testing::loopback_config(second.url()));
    run_to_end(runtime, ombrel::aws::testing::s3_raw(s3.core(), "PUT", "/payloads"));
    run_to_end(runtime, ombrel::aws::testing::s3_raw(s3.core(), "PUT", "/payloads/k1", "the second server's object",
                                                     {{"Content-Type", "text/plain"}}));
    ombrel::aws::SqsClient sqs(ombrel::aws::testing::loopback_config(emulator_->url()));
    run_to_end(runtime, ombrel::aws::testing::sqs_json(sqs.core(), "CreateQueue", {{"QueueName", "offloaded"}}));
  }
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  const std::string first_id = ombrel::testing::listed_queue_id(runner, "offloaded");
  CachedMessage m = message("m-1", reference_to("k1"));
  m.queue_id = first_id;
  m.queue_name = "offloaded";
  cache(m);

  const json to_second = ombrel::testing::compatible_connection_request(second.url());
  ASSERT_TRUE(runner.call("set_aws_credentials", to_second).contains("ok"));
  const json answer = runner.call(
      "retrieve_message_payload",
      {{"request", {{"queue_id", first_id}, {"message_id", "m-1"}, {"region", "us-east-1"}}}});
  EXPECT_EQ(answer, (json{{"err", {{"QueueNotFound", {{"queue_name", "offloaded"}}}}}})) << answer;
  EXPECT_EQ(query_sql(dir_ / "cache.db", "SELECT coalesce(resolved_body, 'NULL') FROM messages WHERE queue_id = '" +
                                             first_id + "'"),
            (std::vector<std::vector<std::string>>{{"NULL"}}));
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(AgainstTheEmulator, RefusalsLeaveTheRowUntouched) {
  cache(message("over", reference_to("over-cap")));
  cache(message("missing-object", reference_to("nope")));
  cache(message("no-ref", std::nullopt, ExternalPayloadStatus::None));
  cache(message("bad-ref", std::string(R"({"bucket":"payloads"})")));
  connect_to(emulator_->url());
  std::vector<CachedMessage> before;
  for (const char* id : {"over", "missing-object", "no-ref", "bad-ref"}) before.push_back(*row(id));

  CommandRunner runner(dir_.path());
  auto configuration = [](const std::string& text) { return json{{"err", {{"Configuration", {{"message", text}}}}}}; };
  EXPECT_EQ(runner.call("retrieve_message_payload", request_for("over")),
            configuration("Payload size (10485761 bytes) exceeds manual retrieval cap of 10485760 bytes"));
  EXPECT_EQ(runner.call("retrieve_message_payload", request_for("no-ref")),
            configuration("Message does not contain external payload metadata"));
  EXPECT_EQ(runner.call("retrieve_message_payload", request_for("bad-ref")),
            configuration("Message external payload metadata is malformed"));
  EXPECT_EQ(runner.call("retrieve_message_payload", request_for("elsewhere")),
            (json{{"err", {{"MessageNotFound", {{"message_id", "elsewhere"}}}}}}));
  auto missing = runner.call("retrieve_message_payload", request_for("missing-object"));
  ASSERT_TRUE(missing.contains("err")) << missing;
  EXPECT_EQ(missing["err"]["AwsCall"]["operation"], "s3:GetObject") << missing;
  auto unreadable = runner.call("retrieve_message_payload", {{"request", {{"queue_id", kQueueId}}}});
  EXPECT_TRUE(unreadable["err"].is_string()) << unreadable;
  EXPECT_EQ(runner.finish(), 0);

  std::size_t i = 0;
  for (const char* id : {"over", "missing-object", "no-ref", "bad-ref"}) EXPECT_EQ(*row(id), before[i++]) << id;
}

namespace {

// A stub endpoint: it proves the connection, sizes the object at 5 bytes, and answers its read
// after `on_read` has run, with "hello" or with an access refusal.
class AgainstAStub : public PayloadRetrieval {
 protected:
  void start_stub(std::function<void()> on_read, bool read_fails) {
    stub_ = std::make_unique<HttpStub>([this, on_read, read_fails](const StubRequest& request) {
      if (request.method == "POST") {
        return ombrel::testing::sqs_json_response(200, R"({"QueueUrls":[]})");
      }
      if (request.method == "HEAD") return StubResponse(200, "", {{"Content-Length", "5"}});
      if (!read_started_.exchange(true)) on_read();
      if (!read_fails) return StubResponse(200, "hello");
      return StubResponse(403, "<Error><Code>AccessDenied</Code><Message>denied\nfor now</Message></Error>",
                          {{"Content-Type", "application/xml"}});
    });
    connect_to(stub_->url());
  }

  std::atomic<bool> read_started_{false};
  std::unique_ptr<HttpStub> stub_;
};

}  // namespace

TEST_F(AgainstAStub, AFailedReadIsRecordedOnTheMessageAsStoredNowAndOnlyOnIt) {
  cache(message("m-1", reference_to("k1")));
  cache(message("m-other", reference_to("k1")));
  // A fetch stores m-1 again, same reference, while its payload is read.
  CachedMessage refetched = message("m-1", reference_to("k1"));
  refetched.receipt_handle = "rh-newer";
  refetched.approximate_receive_count = 2;
  refetched.cached_at += std::chrono::seconds(1);
  start_stub([&] { cache(refetched); }, true);

  CommandRunner runner(dir_.path());
  auto answer = runner.call("retrieve_message_payload", request_for("m-1"));
  ASSERT_TRUE(answer.contains("err")) << answer;
  const auto& failure = answer["err"]["AwsCall"];
  EXPECT_EQ(failure["kind"], "access_denied") << answer;
  EXPECT_EQ(runner.finish(), 0);

  auto stored = *row("m-1");
  EXPECT_EQ(stored.receipt_handle, "rh-newer") << "the newer copy keeps its fields";
  EXPECT_EQ(stored.approximate_receive_count, 2);
  EXPECT_EQ(stored.external_payload_status, ExternalPayloadStatus::RetrievalFailed);
  EXPECT_EQ(stored.external_payload_size_bytes, 5);
  ASSERT_TRUE(stored.external_payload_error.has_value());
  EXPECT_EQ(stored.external_payload_error->find('\n'), std::string::npos);
  EXPECT_EQ(*stored.external_payload_error, [&] {
    std::string text = failure["message"].get<std::string>();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  }());
  EXPECT_EQ(*row("m-other"), message("m-other", reference_to("k1"))) << "another message is not touched";
}

TEST_F(AgainstAStub, AMessageStoredAnewWithAnotherReferenceIsLeftAsItIs) {
  for (bool read_fails : {true, false}) {
    SCOPED_TRACE(read_fails ? "failed read" : "successful read");
    cache(message("m-1", reference_to("k1")));
    // A fetch stores m-1 again, now pointing elsewhere, while the old payload is read.
    CachedMessage moved = message("m-1", reference_to("k2"));
    moved.receipt_handle = "rh-moved";
    read_started_ = false;
    start_stub([&] { cache(moved); }, read_fails);

    CommandRunner runner(dir_.path());
    auto answer = runner.call("retrieve_message_payload", request_for("m-1"));
    EXPECT_EQ(runner.finish(), 0);
    EXPECT_EQ(*row("m-1"), moved) << "nothing is written";
    if (read_fails) {
      EXPECT_EQ(answer["err"]["AwsCall"]["kind"], "access_denied") << answer;
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer;
      EXPECT_EQ(answer["ok"], json::parse(records::to_json(moved))) << "the message as stored now";
    }
  }
}

namespace {

// A stub endpoint whose HeadObject and GetObject answers are given: the object's size as HeadObject
// reports it (none: no length) and the bytes GetObject sends, whatever range was asked for.
class AgainstAnObjectStub : public PayloadRetrieval {
 protected:
  void start_stub(std::optional<std::int64_t> head_length, std::string object) {
    stub_ = std::make_unique<HttpStub>([head_length, object = std::move(object)](const StubRequest& request) {
      if (request.method == "POST") return ombrel::testing::sqs_json_response(200, R"({"QueueUrls":[]})");
      if (request.method == "HEAD") {
        if (head_length) return StubResponse(200, "", {{"Content-Length", std::to_string(*head_length)}});
        StubResponse response(200);
        response.without_length = true;
        return response;
      }
      return StubResponse(200, object);
    });
    connect_to(stub_->url());
  }

  // Caches a message referring to the stub's object, retrieves its payload through ombrel-cmd and
  // gives the answer.
  json retrieve(const std::string& message_id, std::optional<std::int64_t> head_length, std::string object) {
    cache(message(message_id, reference_to("k1")));
    start_stub(head_length, std::move(object));
    CommandRunner runner(dir_.path());
    auto answer = runner.call("retrieve_message_payload", request_for(message_id));
    EXPECT_EQ(runner.finish(), 0);
    return answer;
  }

  // The range of the stub's last GetObject.
  std::optional<std::string> read_range() const {
    auto requests = stub_->requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->method == "GET") return it->header("range");
    }
    return std::nullopt;
  }

  // The payload columns of one message as cache.db holds them.
  std::vector<std::string> payload_columns(const std::string& message_id) const {
    auto rows = query_sql(dir_ / "cache.db",
                          "SELECT external_payload_status, resolved_body, external_payload_size_bytes, "
                          "external_payload_error, external_payload_not_utf8 FROM messages WHERE message_id = '" +
                              message_id + "'");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  }

  std::unique_ptr<HttpStub> stub_;
};

}  // namespace

// The object read must be the one HeadObject sized: at most one byte more is read, and a longer or
// shorter object fails the retrieval, which is recorded as any failed read is.
TEST_F(AgainstAnObjectStub, AnObjectOfAnotherSizeThanHeadObjectGaveFails) {
  struct Case {
    std::string name;
    std::int64_t head_length;
    std::string object;
    std::string range;
    std::string error;
  };
  const std::vector<Case> cases{
      {"larger", 100, std::string(2 * 1024 * 1024, 'x'), "bytes=0-100",
       "S3 object exceeded its reported size: 101 bytes > 100 bytes"},
      {"smaller", 100, std::string(40, 'x'), "bytes=0-100",
       "S3 object fell short of its reported size: 40 bytes < 100 bytes"},
      {"empty by HeadObject, one byte read", 0, "x", "bytes=0-0",
       "S3 object exceeded its reported size: 1 bytes > 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-" + std::to_string(&c - cases.data());
    auto answer = retrieve(id, c.head_length, c.object);
    // Only the error is compared: a faulty answer would carry the whole object.
    EXPECT_EQ(answer.value("err", json()), (json{{"Configuration", {{"message", c.error}}}}));
    EXPECT_EQ(read_range(), c.range);
    EXPECT_EQ(payload_columns(id), (std::vector<std::string>{"retrieval_failed", "NULL", std::to_string(c.head_length),
                                                             "Configuration error: " + c.error, "0"}));
  }
}

// A payload that is not UTF-8 text is kept with U+FFFD in place of its bad bytes, its size is the
// object's own, and it is marked; text that is UTF-8 (even one holding U+FFFD itself) is not.
TEST_F(AgainstAnObjectStub, AnObjectThatIsNotUtf8IsMarkedAndSizedByItsBytes) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> head_length;
    std::string object;
    std::string text;
    bool not_utf8;
  };
  const std::string latin1 = "caf\xE9 ol\xE9";
  const std::string replaced = "caf\xEF\xBF\xBD ol\xEF\xBF\xBD";
  const std::vector<Case> cases{
      {"not UTF-8, sized by HeadObject", 8, latin1, replaced, true},
      {"not UTF-8, no size from HeadObject", std::nullopt, latin1, replaced, true},
      {"UTF-8", 7, "caf\xC3\xA9 !", "caf\xC3\xA9 !", false},
      {"UTF-8 holding U+FFFD, no size from HeadObject", std::nullopt, "a\xEF\xBF\xBD", "a\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-" + std::to_string(&c - cases.data());
    auto answer = retrieve(id, c.head_length, c.object);
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["resolved_body"], c.text);
    EXPECT_EQ(answer["ok"]["external_payload_size_bytes"], c.object.size());
    EXPECT_EQ(answer["ok"]["external_payload_not_utf8"], c.not_utf8);
    EXPECT_EQ(payload_columns(id), (std::vector<std::string>{"manual_resolved", c.text, std::to_string(c.object.size()),
                                                             "NULL", c.not_utf8 ? "1" : "0"}));
  }
}
