/*
 * Checks how cached credentials are shared, renewed and dropped, using a provider that numbers its
 * answers, so that a key such as AKID2 tells which call produced it. The cache and that provider
 * read the same adjustable clock, so a test reaches an expiry by setting an offset instead of
 * waiting. The provider's delay does run in real time and keeps a refresh open long enough for
 * other callers to join it. The last test sends its callers through the whole chain and counts the
 * runs of a real script.
 */
#include "aws/credentials/caching_provider.hpp"
#include "fixture.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <vector>

namespace ombrel::aws::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A provider that counts its calls, takes a while to answer, and hands out numbered credentials
// that expire `lifetime` after the test clock's now, or the error it is told to give.
class CountingProvider final : public CredentialsProvider {
 public:
  explicit CountingProvider(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  support::awaitable<CredentialsResult> credentials(const support::CancellationToken& cancel) override {
    // The number is taken before the wait and before the failure check, so a failed call uses one
    // up too. The local copy keeps it fixed if another call starts during the wait.
    int call = ++calls;
    co_await support::sleep_for(delay, cancel);
    // Read after the delay, so the value at the end of the wait decides the outcome.
    if (fail) co_return std::unexpected(credentials_error("the test provider failed"));
    Credentials credentials;
    credentials.access_key_id = fmt::format("AKID{}", call);
    credentials.secret_access_key = "S";
    credentials.expiration = now_() + lifetime;
    credentials.provider_name = "Counting";
    co_return credentials;
  }

  // The counter and the failure flag are atomic because the test thread uses them while coroutines
  // run on the runtime. The delay and the lifetime are plain fields, so set them only while no
  // request is running.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds delay{100};
  Clock::duration lifetime = 1h;

 private:
  std::function<Clock::time_point()> now_;
};

class CachingTest : public CredentialsTest {
 protected:
  CachingTest() {
    CachingOptions options;
    // Time starts 24000 hours, or 1000 days, after the epoch and moves only when a test changes
    // the offset. The lambda reads the offset through this, so requests must be finished before
    // the fixture goes away.
    options.now = [this] { return Clock::time_point(std::chrono::seconds(offset_seconds.load())) + 1000h * 24; };
    inner = std::make_shared<CountingProvider>(options.now);
    provider = make_caching_provider(inner, options);
  }

  CredentialsResult get() { return run(provider->credentials(no_cancel_)); }

  std::atomic<long long> offset_seconds{0};
  std::shared_ptr<CountingProvider> inner;
  CredentialsProviderPtr provider;
};

TEST_F(CachingTest, ConcurrentCallersShareOneRefresh) {
  auto futures = ask_together(provider, 16);
  for (auto& future : futures) {
    auto result = future.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->access_key_id, "AKID1");
  }
  // The callers that arrive within the provider's 100 ms delay join the running refresh, and later
  // ones find its result in the cache.
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST_F(CachingTest, RefreshesFiveMinutesBeforeExpiry) {
  EXPECT_EQ(get()->access_key_id, "AKID1");
  // Dividing two durations gives a plain number, here 3240 seconds. The credentials expire at
  // 3600, so 360 seconds are left, more than the window of 300.
  offset_seconds = (1h - 6min) / 1s;  // still more than five minutes left
  EXPECT_EQ(get()->access_key_id, "AKID1");
  // At 3360 seconds 240 are left, so the provider is asked again. Its second answer expires at
  // 6960, which is why the next request is served from the cache.
  offset_seconds = (1h - 4min) / 1s;  // inside the refresh window
  EXPECT_EQ(get()->access_key_id, "AKID2");
  EXPECT_EQ(get()->access_key_id, "AKID2");
  EXPECT_EQ(inner->calls.load(), 2);
}

TEST_F(CachingTest, FailedRefreshServesUnexpiredCredentialsThenFails) {
  EXPECT_EQ(get()->access_key_id, "AKID1");
  inner->fail = true;
  // At 3480 seconds the credentials have 120 left. Call 2 fails, but the old ones are still valid
  // and are handed out.
  offset_seconds = (1h - 2min) / 1s;
  auto stale = get();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->access_key_id, "AKID1");
  // At 3601 seconds the credentials have expired, so the failure of call 3 reaches the caller.
  offset_seconds = (1h + 1s) / 1s;
  auto expired = get();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "failed to load credentials: the test provider failed");
  inner->fail = false;
  // Calls 2 and 3 failed but used up their numbers, so this success is the fourth.
  EXPECT_EQ(get()->access_key_id, "AKID4");  // errors are not cached
}

TEST_F(CachingTest, AllWaitersOfAFailedRefreshGetItsError) {
  inner->fail = true;
  auto futures = ask_together(provider, 8);
  for (auto& future : futures) EXPECT_FALSE(future.get());
  // Since errors are not cached, the count stays at one only if the eight requests join the same
  // refresh during its delay.
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST_F(CachingTest, CredentialsWithoutExpiryAreKept) {
  // The credentials do carry an expiration, just a very distant one. Half of the maximum leaves
  // room for adding the current time without overflow.
  inner->lifetime = Clock::duration::max() / 2;  // effectively never
  EXPECT_EQ(get()->access_key_id, "AKID1");
  offset_seconds = (24h * 365) / 1s;
  EXPECT_EQ(get()->access_key_id, "AKID1");
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST_F(CachingTest, CancelledWaiterReturnsWhileTheRefreshGoesOn) {
  inner->delay = 500ms;
  support::CancellationToken cancel;
  auto waiting = boost::asio::co_spawn(runtime_.executor(), provider->credentials(cancel), boost::asio::use_future);
  auto other = boost::asio::co_spawn(runtime_.executor(), provider->credentials(no_cancel_),
                                     boost::asio::use_future);
  // Gives both requests time to join the refresh, which runs for 500 ms, so the cancellation falls
  // in the middle of it.
  std::this_thread::sleep_for(50ms);
  cancel.cancel();
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "failed to load credentials: the request for credentials was cancelled");
  auto result = other.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "AKID1");
  // The refresh was neither stopped by the cancelled caller nor started again for the other one.
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST_F(CredentialsTest, ChainProviderResolvesOnceForManyCallers) {
  // The script adds a line to a file beside itself on each run, then sleeps so that the eight
  // requests overlap, and prints its credentials as JSON.
  auto program = write("count.sh",
                       "#!/bin/sh\necho x >> \"$(dirname \"$0\")/calls\"\nsleep 0.2\n"
                       "printf '{\"Version\":1,\"AccessKeyId\":\"AKIDP\",\"SecretAccessKey\":\"S\","
                       "\"Expiration\":\"2999-01-01T00:00:00Z\"}'\n");
  // A file written through a stream gets no execute permission, and without it the script could
  // not be started.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  write_config(fmt::format("[profile p]\ncredential_process = {}\n", program.string()));
  auto provider = make_credentials_chain(options("p"));
  auto futures = ask_together(provider, 8);
  for (auto& future : futures) {
    auto result = future.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->access_key_id, "AKIDP");
  }
  // One line means that the script ran once for the eight callers.
  EXPECT_EQ(ombrel::testing::read_file(home() / "calls"), "x\n");
}

}  // namespace
}  // namespace ombrel::aws::test
