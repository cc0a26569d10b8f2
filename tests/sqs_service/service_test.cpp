// Building and proving a region's service, queue attribute reads, summary hydration, S3 payload
// reads and visibility changes, against the emulator and loopback stubs.
#include "testing/aws_calls.hpp"
#include "sqs_service/errors.hpp"
#include "sqs_service/hydration.hpp"
#include "sqs_service/identity.hpp"
#include "sqs_service/s3_objects.hpp"
#include "sqs_service/service.hpp"
#include "sqs_service/visibility.hpp"
#include "testing/emulator.hpp"
#include "testing/http_stub.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace ombrel::sqs_service {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::run_to_end;
using nlohmann::json;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using records::AppError;
using records::AwsConfig;
using records::AwsErrorKind;

// The localstack flag chooses whether the LocalStack preset is set; the region comes last so that
// the region test can vary it without the preset.
AwsConfig compatible(const std::string& endpoint, bool localstack = true, const std::string& region = "us-east-1") {
  AwsConfig::AwsCompatible value;
  value.endpoint_url = endpoint;
  value.region = region;
  value.access_key_id = "AKIDTESTEXAMPLE";
  value.secret_access_key = "test-secret";
  if (localstack) value.preset = records::AwsCompatiblePreset::LocalStack;
  return AwsConfig{value};
}

// The returned reference points into the error, so the error must outlive it. Another kind of
// error throws with its text, which fails the test with a readable reason instead of a null
// dereference.
const AppError::AwsCall& aws_call(const AppError& error) {
  const auto* call = error.get_if<AppError::AwsCall>();
  if (!call) throw std::runtime_error("not an AwsCall: " + error.display_text());
  return *call;
}

// A service for a loopback stub, with fast retries.
SqsService stub_service(const std::string& url) {
  // Both clients share one configuration, so SQS and S3 requests reach the same stub. connect() is
  // not involved, which keeps its ListQueues probe out of the request counts the tests check.
  auto config = aws::testing::loopback_config(url);
  return SqsService{"us-east-1", aws::SqsClient(config), aws::S3Client(config)};
}

// One emulator serves the whole suite, so queues and buckets made by one test are still there for
// the next. Tests that use it should pick names of their own.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<ombrel::testing::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }

  // Goes through the real connect(), probe included, and throws when that fails, so a test never
  // goes on with a service that was not proved.
  SqsService connected() {
    auto config = compatible(emulator_->url());
    auto service = run_to_end(runtime_, connect(config, load_sdk_config(config)));
    if (!service) throw std::runtime_error(service.error().display_text());
    return *service;
  }

  // Sends CreateQueue straight through the service's own client and returns the URL from the
  // answer. Attributes are left out of the body when empty; an answer without QueueUrl throws.
  std::string create_queue(const SqsService& service, const std::string& name, json attributes = json::object()) {
    json body = {{"QueueName", name}};
    if (!attributes.empty()) body["Attributes"] = attributes;
    return run_to_end(runtime_, aws::testing::sqs_json(service.sqs.core(), "CreateQueue", body)).at("QueueUrl");
  }

  // Static because the suite-level set-up and tear-down are static and run outside any single test
  // object.
  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  support::Runtime runtime_{2};
};

std::unique_ptr<ombrel::testing::Emulator> ServiceTest::emulator_;

TEST_F(ServiceTest, ConnectsAndReadsQueueAttributes) {
  auto service = connected();
  EXPECT_EQ(service.region, "us-east-1");
  auto dlq = create_queue(service, "attrs-dlq");
  // The redrive policy below needs the dead-letter queue's ARN, while CreateQueue returned just
  // its URL, so the ARN is read back first.
  auto dlq_arn = run_to_end(runtime_, get_queue_summary(service, dlq))->queue_arn.value();
  // SQS takes attribute values as strings, hence "true" and "45", and the redrive policy as JSON
  // inside a string, hence the dump().
  auto url = create_queue(service, "attrs.fifo",
                          {{"FifoQueue", "true"},
                           {"ContentBasedDeduplication", "true"},
                           {"MessageRetentionPeriod", "345600"},
                           {"VisibilityTimeout", "45"},
                           {"RedrivePolicy", json{{"deadLetterTargetArn", dlq_arn}, {"maxReceiveCount", 5}}.dump()}});
  auto record = run_to_end(runtime_, get_queue_attributes(service, url));
  ASSERT_TRUE(record.has_value()) << record.error().display_text();
  EXPECT_EQ(record->name, "attrs.fifo");
  EXPECT_EQ(record->queue_type, "FIFO");
  EXPECT_EQ(record->id, "");
  // Retention is reported in whole days: 345600 seconds / 86400 = 4.
  EXPECT_EQ(record->message_retention_period, 4);
  EXPECT_EQ(record->visibility_timeout, 45);
  EXPECT_EQ(record->content_based_deduplication, true);
  // The record carries the queue's name, the last part of the ARN, not the ARN itself.
  EXPECT_EQ(record->dead_letter_queue, "attrs-dlq");
  EXPECT_EQ(record->approximate_message_count, 0);

  auto summary = run_to_end(runtime_, get_queue_summary(service, url));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->dead_letter_queue, "attrs-dlq");
  EXPECT_EQ(summary->message_retention_period, 4);
  // The queue does have this attribute switched on, as the full record showed; the summary just
  // does not carry it.
  EXPECT_FALSE(summary->content_based_deduplication.has_value());
}

TEST_F(ServiceTest, MissingQueueIsNotFound) {
  auto service = connected();
  auto url = emulator_->url() + "/000000000000/does-not-exist";
  auto result = run_to_end(runtime_, get_queue_attributes(service, url));
  ASSERT_FALSE(result.has_value());
  const auto& call = aws_call(result.error());
  EXPECT_EQ(call.kind, AwsErrorKind::NotFound);
  EXPECT_EQ(call.operation, "sqs:GetQueueAttributes");
  EXPECT_EQ(call.resource, url);
  // This is the code from SQS's older query protocol, not the JSON protocol's exception name. Code
  // that compares error codes has to expect this form.
  EXPECT_EQ(call.code, "AWS.SimpleQueueService.NonExistentQueue");
  EXPECT_TRUE(call.message.starts_with("sqs:GetQueueAttributes failed for " + url + ": "));
}

TEST_F(ServiceTest, DeadPortFailsTheProbeAsNetwork) {
  // The stub's URL is kept while the stub itself is destroyed at the end of the block, which
  // leaves an address where nothing listens any more.
  std::string dead;
  {
    HttpStub closed([](const StubRequest&) { return StubResponse(); });
    dead = closed.url();
  }
  auto config = compatible(dead);
  auto result = run_to_end(runtime_, connect(config, load_sdk_config(config)));
  ASSERT_FALSE(result.has_value());
  const auto& call = aws_call(result.error());
  EXPECT_EQ(call.kind, AwsErrorKind::Network);
  // connect() proves a service by listing queues, so an unreachable endpoint is reported under
  // that operation, with the region as the resource.
  EXPECT_EQ(call.operation, "sqs:ListQueues");
  EXPECT_EQ(call.resource, "us-east-1");
  EXPECT_TRUE(call.message.starts_with("sqs:ListQueues failed for us-east-1: dispatch failure"));
  // The same failure is a plain false here, not an error; the emulator, which answers the probe,
  // gives true.
  EXPECT_EQ(run_to_end(runtime_, validate_credentials(config)), false);
  EXPECT_EQ(run_to_end(runtime_, validate_credentials(compatible(emulator_->url()))), true);
}

// Process environment variables set (or unset) for one test; the former values come back after it.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  // A copy would hold the same saved values and put them back a second time, possibly over a later
  // change.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  // Restores newest first, so a name set twice ends with its original value. If a key was unset
  // and then set, the list holds the original and then "unset"; going backwards, the original is
  // written last.
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }

  // The old value is copied before the change because setenv may invalidate the pointer from
  // getenv. A variable that was absent is saved as nullopt, distinct from one that was set but
  // empty.
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    put(name, value);
  }

 private:
  // An absent value removes the variable instead of setting it to an empty string; the 1 lets
  // setenv overwrite an existing value.
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The profile's files live in a scratch folder named by the environment for this test only.
class ScopedAwsFiles {
 public:
  ScopedAwsFiles() {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any variable points to it.
    std::ofstream(dir_ / "config") << "[profile dev]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
                                      "[sso-session corp]\nsso_start_url = https://example.invalid/start\n"
                                      "sso_region = us-east-1\n";
    std::ofstream(dir_ / "credentials") << "";
    env.set("AWS_CONFIG_FILE", (dir_ / "config").string());
    env.set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string());
    // With the home folder moved as well, lookups under ~/.aws, such as the cache of single
    // sign-on tokens, find nothing from the machine running the test.
    env.set("HOME", dir_.path().string());
    // Keeps the credential search from turning to the EC2 metadata service when no other source
    // has keys.
    env.set("AWS_EC2_METADATA_DISABLED", "true");
    // Keys or a profile set in the surrounding shell could otherwise supply credentials and hide
    // the failures under test.
    for (auto name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE"})
      env.set(name, std::nullopt);
  }

  // Public so that a test can set further variables and have them restored with these. Declared
  // before the folder, it is destroyed after it, so the former values return once the folder
  // object is gone.
  ScopedEnvironment env;

 private:
  ombrel::testing::TempDir dir_;
};

TEST_F(ServiceTest, ProbeOfAnSsoProfileCarriesTheLoginHint) {
  ScopedAwsFiles files;
  // A profile whose single sign-on token is missing fails before any request, as a credentials
  // failure, and the probe's error tells the user how to sign in again.
  auto config = AwsConfig::profile("dev", "us-east-1");
  auto result = run_to_end(runtime_, connect(config, load_sdk_config(config)));
  ASSERT_FALSE(result.has_value());
  const auto& call = aws_call(result.error());
  EXPECT_EQ(call.kind, AwsErrorKind::Credentials) << call.message;
  EXPECT_NE(call.message.find("run `aws sso login --profile dev`"), std::string::npos);
  // This profile is not in the file at all. It fails as a credentials error too, but it has no
  // single sign-on settings, so the message must not suggest a login.
  auto plain = AwsConfig::profile("missing", "us-east-1");
  auto unknown = run_to_end(runtime_, connect(plain, load_sdk_config(plain)));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(aws_call(unknown.error()).kind, AwsErrorKind::Credentials);
  EXPECT_EQ(aws_call(unknown.error()).message.find("aws sso login"), std::string::npos);
  EXPECT_EQ(run_to_end(runtime_, validate_credentials(plain)), false);
}

TEST_F(ServiceTest, ARegionThatIsNotARegionNameReachesNoPeer) {
  // Both connection types send to the stub: the SQS-compatible one names it, the AWS one finds it in
  // the environment (as AWS_ENDPOINT_URL would point it at a proxy).
  HttpStub stub([](const StubRequest& request) {
    // SQS requests carry the X-Amz-Target header, so they can be told apart here. Whatever else
    // arrives gets the caller identity as its answer.
    if (request.header("X-Amz-Target") == "AmazonSQS.ListQueues")
      return ombrel::testing::sqs_json_response(200, R"({"QueueUrls":[]})");
    return StubResponse(200, "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:root"
                             "</Arn><UserId>AID</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
                             "</GetCallerIdentityResponse>");
  });
  ScopedAwsFiles files;
  // These must come after the files object, whose constructor clears both key variables.
  files.env.set("AWS_ENDPOINT_URL", stub.url());
  files.env.set("AWS_ACCESS_KEY_ID", "AKIDTESTEXAMPLE");
  files.env.set("AWS_SECRET_ACCESS_KEY", "test-secret");
  auto environment = [](const std::string& region) { return AwsConfig::environment(region); };
  auto sqs_compatible = [&](const std::string& region) { return compatible(stub.url(), false, region); };
  // Maps each connection type to a function that builds its configuration for a region, so both go
  // through the same rows below.
  const std::pair<std::string, std::function<AwsConfig(const std::string&)>> types[] = {
      {"aws", environment}, {"aws_compatible", sqs_compatible}};
  // Pairs each bad region with the end of its error text. CR and LF appear escaped, so a message
  // stays on one line; the bytes of "é" are shown as they are; an empty region has a text of its
  // own.
  const std::pair<std::string, std::string> regions[] = {
      {"us-east-1\r\nX-Injected: yes", "invalid region 'us-east-1\\r\\nX-Injected: yes'"},
      {"us-east-1 ", "invalid region 'us-east-1 '"},
      {"", "no region is set"},
      {"eu-w\xC3\xA9st-1", "invalid region 'eu-w\xC3\xA9st-1'"},
      {"us-east-1/evil", "invalid region 'us-east-1/evil'"},
  };
  for (const auto& [type, make] : types) {
    SCOPED_TRACE(type);
    // Counted anew for each type, since the first type's successful calls at the end of its round
    // are already in the total.
    const std::size_t before = stub.request_count();
    for (const auto& [region, refusal] : regions) {
      SCOPED_TRACE(region);
      const AwsConfig config = make(region);
      auto service = run_to_end(runtime_, connect(config, load_sdk_config(config)));
      ASSERT_FALSE(service.has_value());
      EXPECT_EQ(aws_call(service.error()).operation, "sqs:ListQueues");
      EXPECT_TRUE(aws_call(service.error()).message.ends_with(refusal)) << aws_call(service.error()).message;
      EXPECT_EQ(run_to_end(runtime_, validate_credentials(config)), false);
      auto identity = run_to_end(runtime_, load_caller_identity(load_sdk_config(config), config));
      ASSERT_FALSE(identity.has_value());
      EXPECT_TRUE(identity.error().display_text().ends_with(refusal)) << identity.error().display_text();
    }
    // Five regions, each tried with connect, validate_credentials and load_caller_identity, have
    // sent nothing at all.
    EXPECT_EQ(stub.request_count(), before);
    // A region name gets through to the same peer.
    const AwsConfig config = make("us-east-1");
    auto service = run_to_end(runtime_, connect(config, load_sdk_config(config)));
    EXPECT_TRUE(service.has_value()) << service.error().display_text();
    auto identity = run_to_end(runtime_, load_caller_identity(load_sdk_config(config), config));
    EXPECT_TRUE(identity.has_value()) << identity.error().display_text();
    // One request for the ListQueues probe and one for GetCallerIdentity make two; a lower bound
    // leaves room for the alias read that follows the identity.
    EXPECT_GE(stub.request_count(), before + 2);
  }
  // Had the line break in the first region been written into a request, the rest of it would have
  // arrived as a header of this name.
  for (const auto& request : stub.requests()) EXPECT_EQ(request.header("x-injected"), std::nullopt);
}

TEST_F(ServiceTest, AttributeTextsAreParsedStrictly) {
  // The stub's handler reads this map while the test rewrites it between reads, so both sides take
  // the mutex.
  std::map<std::string, std::string> attributes;
  std::mutex mutex;
  HttpStub stub([&](const StubRequest&) {
    std::lock_guard lock(mutex);
    return StubResponse(200, json{{"Attributes", attributes}}.dump());
  });
  auto service = stub_service(stub.url());
  // Sets what the stub will answer and then reads the queue, so each row below is one full round
  // trip. value() throws if the read itself fails.
  auto read = [&](std::map<std::string, std::string> values) {
    {
      // The inner block releases the lock before the request goes out. Held any longer, it would
      // block the handler while the test waits for the handler's answer.
      std::lock_guard lock(mutex);
      attributes = std::move(values);
    }
    return run_to_end(runtime_, get_queue_attributes(service, "http://q/1/a")).value();
  };
  // Days are cut, not rounded: 86399 seconds, one short of a day, gives 0, and 1209600 / 86400
  // gives 14. Text that is not a number gives no value.
  struct Retention {
    std::string text;
    std::optional<std::int32_t> days;
  } retention[] = {{"345600", 4}, {"86399", 0}, {"1209600", 14}, {"four", std::nullopt}};
  for (const auto& c : retention)
    EXPECT_EQ(read({{"MessageRetentionPeriod", c.text}}).message_retention_period, c.days);
  // A sign and leading zeros are accepted; a trailing space or letter, a lone sign and empty text
  // are not. 2147483648 is one more than a 32-bit integer holds and gives no value instead of
  // wrapping round.
  struct Timeout {
    std::string text;
    std::optional<std::int32_t> value;
  } timeouts[] = {{"+30", 30}, {"-30", -30}, {"0030", 30}, {"30 ", std::nullopt}, {"30s", std::nullopt},
                  {"-", std::nullopt}, {"", std::nullopt}, {"2147483648", std::nullopt}};
  for (const auto& c : timeouts) EXPECT_EQ(read({{"VisibilityTimeout", c.text}}).visibility_timeout, c.value) << c.text;
  // The message count is wider than the timeout: the number refused just above is kept in full
  // here.
  EXPECT_EQ(read({{"ApproximateNumberOfMessages", "2147483648"}}).approximate_message_count, 2147483648LL);
  EXPECT_EQ(read({{"SqsManagedSseEnabled", "1"}}).sqs_managed_sse_enabled, true);
  // Case matters: "TRUE" is not recognised and leaves the value unset, which differs from false.
  EXPECT_FALSE(read({{"SqsManagedSseEnabled", "TRUE"}}).sqs_managed_sse_enabled.has_value());
  EXPECT_EQ(read({{"ContentBasedDeduplication", "0"}}).content_based_deduplication, false);
  // The name is what follows the last colon, or the whole text if there is none, as with "plain".
  // White space around the JSON is fine, but a target that is not a string, or text after the
  // object, gives no name.
  struct Redrive {
    std::string text;
    std::optional<std::string> dlq;
  } redrives[] = {{R"({"deadLetterTargetArn":"arn:aws:sqs:us-east-1:1:dead","maxReceiveCount":3})", "dead"},
                  {R"( {"deadLetterTargetArn":"plain"} )", "plain"},
                  {R"({"deadLetterTargetArn":5})", std::nullopt},
                  {"not json", std::nullopt},
                  {R"({"deadLetterTargetArn":"a:b"} x)", std::nullopt}};
  for (const auto& c : redrives) {
    auto record = read({{"RedrivePolicy", c.text}});
    EXPECT_EQ(record.dead_letter_queue, c.dlq) << c.text;
    // The raw text is kept even when it cannot be parsed, so nothing is lost from the record.
    EXPECT_EQ(record.redrive_policy_json, c.text);
  }
  // An answer without an attribute map still names the queue.
  HttpStub bare([](const StubRequest&) { return StubResponse(200, "{}"); });
  // With no attributes to go by, the name is the last segment of the URL, and its .fifo ending
  // decides the type.
  auto record = run_to_end(runtime_, get_queue_attributes(stub_service(bare.url()), "http://q/1/jobs.fifo"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->name, "jobs.fifo");
  EXPECT_EQ(record->queue_type, "FIFO");
  EXPECT_FALSE(record->queue_arn.has_value());
}

// Puts the queue's name at the end of an otherwise fixed ARN and lets the caller choose how late
// the answer comes.
StubResponse summary_answer(const std::string& name, std::chrono::milliseconds delay) {
  StubResponse response(200, json{{"Attributes", {{"QueueArn", "arn:aws:sqs:us-east-1:1:" + name}}}}.dump());
  response.delay = delay;
  return response;
}

TEST_F(ServiceTest, HydrationBoundsReadsAndDeliversInCompletionOrder) {
  HttpStub stub([](const StubRequest& request) {
    auto url = json::parse(request.body).value("QueueUrl", "");
    auto name = url.substr(url.rfind('/') + 1);
    // The code that the client reports comes from the header, before the semicolon, as SQS sends
    // it for clients that know the older query codes.
    if (name == "gone") return StubResponse(400, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist"})",
                                            {{"x-amzn-query-error", "AWS.SimpleQueueService.NonExistentQueue;Sender"}});
    return summary_answer(name, name == "slow" ? 400ms : 50ms);
  });
  std::vector<std::string> urls;
  // "a" is listed twice on purpose: a repeated URL is read and delivered once for each place it
  // has in the list.
  for (auto name : {"slow", "a", "b", "gone", "c", "d", "e", "a"}) urls.push_back("http://q/1/" + std::string(name));
  // Filled without a lock, so the test relies on handler calls not overlapping.
  std::vector<std::pair<std::string, bool>> delivered;
  // The lambda captures by reference, so it is held in a local that outlives the run; its
  // parameters are by value and live in the coroutine's own frame.
  auto handler = [&](std::string url, SummaryResult result) -> support::awaitable<void> {
    delivered.emplace_back(url.substr(url.rfind('/') + 1), result.has_value());
    if (!result) {
      EXPECT_EQ(aws_call(result.error()).kind, AwsErrorKind::NotFound);
    }
    co_return;
  };
  // Six reads start together: slow, a, b, gone, c and d. As the quick ones finish, e and the
  // second a take their places and end at about 100 ms, well before slow does at 400 ms.
  run_to_end(runtime_, hydrate_summaries(stub_service(stub.url()), urls, {}, 6, handler));
  // Eight deliveries for eight URLs: a failed read reaches the handler as an error result and does
  // not stop the others.
  ASSERT_EQ(delivered.size(), 8u);
  EXPECT_EQ(delivered.back().first, "slow");  // the slow read finishes last, not first
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), std::pair<std::string, bool>{"a", true}), 2);
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), std::pair<std::string, bool>{"gone", false}), 1);
}

TEST_F(ServiceTest, HydrationStartsTheSeventhReadOnlyAfterAHandlerReturns) {
  // Starts at -1 so that a handler that never ran cannot be mistaken for one that saw no requests.
  std::atomic<int> requests_before_first_delivery{-1};
  HttpStub* stub_ptr = nullptr;
  HttpStub stub([](const StubRequest& request) {
    auto url = json::parse(request.body).value("QueueUrl", "");
    // An equal delay of 300 ms gives the six allowed requests time to arrive before the first
    // answer goes out.
    return summary_answer(url.substr(url.rfind('/') + 1), 300ms);
  });
  stub_ptr = &stub;
  std::vector<std::string> urls;
  for (int i = 0; i < 7; ++i) urls.push_back("http://q/1/q" + std::to_string(i));
  int calls = 0;
  auto handler = [&](std::string, SummaryResult) -> support::awaitable<void> {
    // The count is taken inside the first handler call, before it returns. A seventh read started
    // at delivery, without waiting for the handler, could raise it to 7.
    if (calls++ == 0) requests_before_first_delivery = static_cast<int>(stub_ptr->request_count());
    co_return;
  };
  run_to_end(runtime_, hydrate_summaries(stub_service(stub.url()), urls, {}, 6, handler));
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(requests_before_first_delivery.load(), 6);
  EXPECT_EQ(stub.request_count(), 7u);
}

TEST_F(ServiceTest, HydrationStopsOnCancellation) {
  HttpStub stub([](const StubRequest& request) {
    auto url = json::parse(request.body).value("QueueUrl", "");
    auto name = url.substr(url.rfind('/') + 1);
    if (name == "fast") return summary_answer(name, 10ms);
    return StubResponse::stalled();
  });
  support::CancellationToken token;
  std::vector<std::string> delivered;
  auto handler = [&](std::string url, SummaryResult) -> support::awaitable<void> {
    delivered.push_back(url);
    token.cancel();  // cancelled while the other reads are still waiting
    co_return;
  };
  // With a limit of 3, the first three are started and "later" waits for a free place. The
  // cancellation comes from inside the handler for "fast", before that place is given away.
  std::vector<std::string> urls = {"http://q/1/fast", "http://q/1/stall1", "http://q/1/stall2", "http://q/1/later"};
  auto started = std::chrono::steady_clock::now();
  run_to_end(runtime_, hydrate_summaries(stub_service(stub.url()), urls, token, 3, handler));
  // The stalled reads give no answer, so a run that waited for them would go past this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The abandoned reads are not delivered as errors either; after the cancellation the handler is
  // not called again.
  EXPECT_EQ(delivered, std::vector<std::string>{"http://q/1/fast"});
  EXPECT_EQ(stub.request_count(), 3u);  // "later" was never started

  // A token cancelled before the run: nothing is read and nothing delivered.
  support::CancellationToken cancelled;
  cancelled.cancel();
  delivered.clear();
  run_to_end(runtime_, hydrate_summaries(stub_service(stub.url()), urls, cancelled, 3, handler));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(stub.request_count(), 3u);
  // An empty list with a live token simply finishes, again without calling the handler.
  run_to_end(runtime_, hydrate_summaries(stub_service(stub.url()), {}, {}, 3, handler));
  EXPECT_TRUE(delivered.empty());
}

// The visibility of a list of receipts: 10 entries a call, one call after the other, each entry
// sent under its place in its call and changed or refused with SQS's reason (its message, else its
// code). An entry without a receipt handle is refused alone and not sent; the rest of its call is.
TEST_F(ServiceTest, VisibilityChangesGoTenAtATimeEachUnderItsPlace) {
  std::mutex mutex;
  std::vector<json> bodies;
  HttpStub stub([&](const StubRequest& request) {
    const json body = json::parse(request.body);
    {
      // Guards the recorded bodies, since the handler does not run on the test's own thread of
      // control.
      std::lock_guard lock(mutex);
      bodies.push_back(body);
    }
    json successful = json::array();
    json failed = json::array();
    for (const auto& entry : body["Entries"]) {
      const std::string id = entry["Id"];
      const std::string handle = entry["ReceiptHandle"];
      // This refusal has a code but no message, so the code must be reported; the one for rh-12
      // has both, and there the message wins.
      if (handle == "rh-3") {
        failed.push_back({{"Id", id}, {"Code", "ReceiptHandleIsInvalid"}, {"SenderFault", true}});
      } else if (handle == "rh-12") {
        failed.push_back(
            {{"Id", id}, {"Code", "InvalidParameterValue"}, {"Message", "too long"}, {"SenderFault", true}});
      } else {
        successful.push_back({{"Id", id}});
      }
    }
    return ombrel::testing::sqs_json_response(200, json{{"Successful", successful}, {"Failed", failed}}.dump());
  });
  std::vector<VisibilityChange> changes;
  // 23 changes make calls of 10, 10 and 3. The ids e0 to e22 belong to the caller and must not
  // appear in the requests.
  for (int i = 0; i < 23; ++i) changes.push_back({"e" + std::to_string(i), "rh-" + std::to_string(i), 60});
  // Falls in the third call, between two valid entries, so that call must go out with 20 and 22
  // alone.
  changes[21].receipt_handle.clear();
  const auto outcome =
      run_to_end(runtime_, change_message_visibility(stub_service(stub.url()), "http://q/1/a", changes));

  ASSERT_EQ(bodies.size(), 3u);
  const std::vector<std::vector<int>> sent{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                           {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                                           {20, 22}};
  for (std::size_t call = 0; call < bodies.size(); ++call) {
    const auto& entries = bodies[call]["Entries"];
    ASSERT_EQ(entries.size(), sent[call].size());
    for (std::size_t place = 0; place < entries.size(); ++place) {
      // Its place among the ten changes of its call, sent or not.
      EXPECT_EQ(entries[place], (json{{"Id", std::to_string(sent[call][place] % 10)},
                                      {"ReceiptHandle", "rh-" + std::to_string(sent[call][place])},
                                      {"VisibilityTimeout", 60}}));
    }
  }
  EXPECT_EQ(outcome.changed.size(), 20u);
  // Results are translated back to the caller's ids: the entry refused as "2" in the second call
  // is e12. An Id is unique only within its own call, so the call has to be taken into account.
  EXPECT_EQ(outcome.refused,
            (std::unordered_map<std::string, std::string>{
                {"e3", "ReceiptHandleIsInvalid"}, {"e12", "too long"}, {"e21", "ReceiptHandle is required"}}));
  // The two refusals marked SenderFault and the missing handle count as final, since repeating the
  // same entry would not help.
  EXPECT_EQ(outcome.refused_for_good, (std::unordered_set<std::string>{"e3", "e12", "e21"}));
  // Refused entries do not make the call itself a failure; the three calls were answered normally.
  EXPECT_FALSE(outcome.failure);
}

TEST_F(ServiceTest, S3ReadsWithinALimit) {
  auto service = connected();
  auto put = [&](const std::string& path, std::string body) {
    run_to_end(runtime_,
               aws::testing::s3_raw(service.s3.core(), "PUT", path, std::move(body), {{"Content-Type", "text/plain"}}));
  };
  // A PUT on the bare path creates the bucket, which has to exist before the objects are put into
  // it.
  run_to_end(runtime_, aws::testing::s3_raw(service.s3.core(), "PUT", "/reports"));
  put("/reports/one", "x");
  put("/reports/ten", "0123456789");
  put("/reports/empty", "");
  put("/reports/bom", "\xEF\xBB\xBFhi");
  // The literal is split because a hex escape takes as many hex digits as follow: unsplit,
  // "\xFF56789" would be read as one oversized escape. The body is 4 + 1 + 5 = 10 bytes.
  put("/reports/bad", std::string("0123\xFF" "56789"));

  auto size = run_to_end(runtime_, head_s3_object(service, "reports", "ten"));
  ASSERT_TRUE(size.has_value()) << size.error().display_text();
  EXPECT_EQ(*size, 10);
  auto read = [&](const std::string& key, std::int64_t limit) {
    return run_to_end(runtime_, get_s3_object_text(service, "reports", key, limit));
  };
  EXPECT_EQ(read("one", 1).value(), (S3ObjectText{"x", 1, false}));
  // An object of exactly the limit passes; the limit is inclusive.
  EXPECT_EQ(read("ten", 10).value(), (S3ObjectText{"0123456789", 10, false}));
  EXPECT_EQ(read("empty", 100).value(), (S3ObjectText{"", 0, false}));
  // The byte order mark stays in the text and counts towards the size: 3 + 2 = 5 bytes.
  EXPECT_EQ(read("bom", 100).value(), (S3ObjectText{"\xEF\xBB\xBFhi", 5, false}));
  // The read takes at most one byte beyond the limit, enough to know that there is more. The
  // message therefore says 2 bytes, not the object's 10.
  auto over = read("ten", 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), AppError::configuration("S3 object exceeded retrieval limit: 2 bytes > 1 bytes"));
  // Bytes that are not UTF-8 reach the page as U+FFFD, never as a failed read; the size stays the
  // object's.
  EXPECT_EQ(read("bad", 100).value(), (S3ObjectText{"0123\xEF\xBF\xBD" "56789", 10, true}));
  // The limit is checked on the raw bytes, so the object's invalid byte plays no part: four bytes
  // are read against a limit of three.
  EXPECT_EQ(read("bad", 3).error(), AppError::configuration("S3 object exceeded retrieval limit: 4 bytes > 3 bytes"));
  for (std::int64_t limit : {0, -5})
    EXPECT_EQ(read("ten", limit).error(), AppError::configuration("max_bytes must be greater than zero"));


  // Read as the size HeadObject gave: that size exactly, reading one byte more at most.
  auto read_sized = [&](const std::string& key, std::int64_t size) {
    return run_to_end(runtime_, get_s3_object_text_of_size(service, "reports", key, size));
  };
  EXPECT_EQ(read_sized("ten", 10).value(), (S3ObjectText{"0123456789", 10, false}));
  // A size of zero is valid here, unlike a limit of zero, because an empty object reports exactly
  // that.
  EXPECT_EQ(read_sized("empty", 0).value(), (S3ObjectText{"", 0, false}));
  EXPECT_EQ(read_sized("bad", 10).value(), (S3ObjectText{"0123\xEF\xBF\xBD" "56789", 10, true}));
  EXPECT_EQ(read_sized("ten", 9).error(),
            AppError::configuration("S3 object exceeded its reported size: 10 bytes > 9 bytes"));
  EXPECT_EQ(read_sized("one", 0).error(),
            AppError::configuration("S3 object exceeded its reported size: 1 bytes > 0 bytes"));
  // A short body is an error as well: the object must match the size given beforehand in both
  // directions, so one that changed in between is not returned as if it were whole.
  EXPECT_EQ(read_sized("ten", 11).error(),
            AppError::configuration("S3 object fell short of its reported size: 10 bytes < 11 bytes"));
  EXPECT_EQ(read_sized("empty", 3).error(),
            AppError::configuration("S3 object fell short of its reported size: 0 bytes < 3 bytes"));

  auto missing = run_to_end(runtime_, get_s3_object_text(service, "reports", "2024/x.json", 100));
  ASSERT_FALSE(missing.has_value());
  // The error names the bucket alone; the key is not part of the resource.
  EXPECT_EQ(aws_call(missing.error()).resource, "reports");
  EXPECT_EQ(aws_call(missing.error()).operation, "s3:GetObject");
  EXPECT_EQ(aws_call(missing.error()).kind, AwsErrorKind::NotFound) << aws_call(missing.error()).message;
  auto missing_head = run_to_end(runtime_, head_s3_object(service, "reports", "2024/x.json"));
  ASSERT_FALSE(missing_head.has_value());
  EXPECT_EQ(aws_call(missing_head.error()).resource, "reports");
}

TEST_F(ServiceTest, S3ReadNeverTakesMoreThanTheLimitFromAServerIgnoringTheRange) {
  HttpStub stub([](const StubRequest& request) {
    if (request.method == "HEAD") return StubResponse(200, "", {{"Content-Length", "0"}, {"X-No-Length", "1"}});
    // Answers 200 with the full 5000 bytes whatever Range was asked for, so the client has to
    // enforce the limit itself.
    return StubResponse(200, std::string(5000, 'x'));
  });
  auto service = stub_service(stub.url());
  auto result = run_to_end(runtime_, get_s3_object_text(service, "reports", "big", 1000));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AppError::configuration("S3 object exceeded retrieval limit: 1001 bytes > 1000 bytes"));
  // Both ends of an HTTP range count, so 0-1000 asks for 1001 bytes: the limit of 1000 and the one
  // that shows it was exceeded.
  EXPECT_EQ(stub.requests().back().header("range"), "bytes=0-1000");
  // The bucket travels in the path, not in the host name, which is what lets a loopback address
  // serve it.
  EXPECT_EQ(stub.requests().back().target, "/reports/big");
}

TEST_F(ServiceTest, S3BodyThatBreaksOffIsAStreamingError) {
  HttpStub stub([](const StubRequest&) {
    // Promises 100 bytes, sends the 9 of "only part" and then closes. The status and headers are a
    // success, so the failure shows up while the body is being read.
    StubResponse response(200, "only part", {{"Content-Length", "100"}});
    response.close_after = true;
    return response;
  });
  auto result = run_to_end(runtime_, get_s3_object_text(stub_service(stub.url()), "reports", "x", 1000));
  // The part that did arrive is discarded; a cut-off body must not pass for a short object.
  ASSERT_FALSE(result.has_value());
  const auto& call = aws_call(result.error());
  EXPECT_EQ(call.kind, AwsErrorKind::Network);
  EXPECT_EQ(call.operation, "s3:GetObject");
  EXPECT_EQ(call.resource, "reports");
  // The service reported no error of its own, so there is no code to give; the break is classed as
  // a network failure.
  EXPECT_FALSE(call.code.has_value());
  EXPECT_EQ(call.message, "s3:GetObject failed for reports: streaming error");
}

}  // namespace
}  // namespace ombrel::sqs_service
