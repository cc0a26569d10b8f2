// The per-region SQS service of the current connection, against a loopback endpoint that refuses
// ListQueues: a failed build is retried only after 2, 4, 8, 16, 32 and then 60 seconds (the cache's
// clock is moved by hand), and each retry probes the endpoint once.
#include "app_state/app_state.hpp"
#include "testing/aws_calls.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace app_state = ombrel::app_state;
namespace records = ombrel::records;
using namespace std::chrono_literals;
using ombrel::testing::run_to_end;
using ombrel::testing::StubResponse;

// The cache's clock starts at 100 hours and moves only when the test moves it, so no real waiting
// happens. Each pass forces one real build, then asks again just before the retry time and expects
// the stored error.
TEST(ServiceLookup, FailedBuildsAreRetriedOnlyAfterTheBackOff) {
  std::atomic<bool> accept{false};
  ombrel::testing::HttpStub stub([&](const ombrel::testing::StubRequest&) {
    if (accept) return ombrel::testing::sqs_json_response(200, R"({"QueueUrls":[]})");
    return ombrel::testing::sqs_json_response(
        400,
        R"({"__type":"com.amazonaws.sqs#InvalidClientTokenId","message":"The security token included in the request is invalid."})");
  });
  ombrel::support::Runtime runtime(2);
  auto state = std::make_shared<app_state::AppState>("data", nullptr, runtime.executor());
  auto now = ombrel::service_cache::Clock::time_point(100h);
  // The lambda reads now by reference, so every later change to now is seen by the cache at its
  // next look at the clock.
  state->connection->set_clock([&now] { return now; });
  state->connection->restore(records::AwsConfig{records::AwsConfig::AwsCompatible{
                                 stub.url(), "us-east-1", "AKIAEXAMPLEKEY12", "secret", std::nullopt}},
                             records::CredentialPreferences{});

  // The second 60 shows that the wait stops growing once it has reached that value.
  const std::vector<int> waits{2, 4, 8, 16, 32, 60, 60};
  for (int wait : waits) {
    // The stub counts requests over the whole test, so each pass works with the difference from
    // here.
    std::size_t before = stub.request_count();
    auto failed = run_to_end(runtime, state->connection->sqs_service("eu-west-1"));
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(failed.error().is<records::AppError::AwsCall>()) << failed.error().display_text();
    EXPECT_EQ(failed.error().get_if<records::AppError::AwsCall>()->operation, "sqs:ListQueues");
    std::size_t probes = stub.request_count() - before;
    EXPECT_GE(probes, 1u);

    // Until the retry time the same error comes back without touching the endpoint.
    now += std::chrono::seconds(wait) - 1ms;
    // For a wait of 2 the clock stands 1.999 s after the failure.
    auto cached = run_to_end(runtime, state->connection->sqs_service("eu-west-1"));
    ASSERT_FALSE(cached.has_value());
    EXPECT_EQ(cached.error(), failed.error());
    EXPECT_EQ(stub.request_count(), before + probes) << "no probe before " << wait << " s";
    EXPECT_TRUE(state->connection->loaded_sdk_configs() == 0) << "the failed key's configuration is dropped";
    // This last millisecond brings the clock exactly to the retry time, and the next pass must
    // probe there, so the limit itself already counts as due.
    now += 1ms;
  }

  // The loop left the clock at the retry time, so the build may run without another step.
  accept = true;
  auto service = run_to_end(runtime, state->connection->sqs_service("eu-west-1"));
  ASSERT_TRUE(service.has_value()) << service.error().display_text();
  EXPECT_EQ(service->region, "eu-west-1");
  std::size_t after = stub.request_count();
  ASSERT_TRUE(run_to_end(runtime, state->connection->sqs_service("eu-west-1")).has_value());
  EXPECT_EQ(stub.request_count(), after) << "a cached service makes no call";
}
