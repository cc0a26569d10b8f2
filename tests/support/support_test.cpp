#include "support/async.hpp"
#include "support/base64.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <regex>
#include <set>
#include <string>

namespace {

using namespace ombrel::support;
using namespace std::chrono_literals;
using ombrel::testing::run_to_end;

TEST(Base64, RoundTripsBothAlphabets) {
  struct Case { std::string bytes, standard, url; };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
      {R"({"sent_timestamp_ms":1,"message_id":"m"})", "eyJzZW50X3RpbWVzdGFtcF9tcyI6MSwibWVzc2FnZV9pZCI6Im0ifQ==",
       "eyJzZW50X3RpbWVzdGFtcF9tcyI6MSwibWVzc2FnZV9pZCI6Im0ifQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), c.bytes);
    EXPECT_EQ(base64url_decode(c.url).value(), c.bytes);
  }
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Z", "Zm9v!", "Zh==", "-__-"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  for (std::string_view bad : {"Z", "Zg==", "+//+", "Zh"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Uuid, IsVersion4AndUnique) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

std::expected<int, std::string> parse_positive(int v) {
  if (v <= 0) return std::unexpected("not positive");
  return v;
}

std::expected<int, std::string> doubled(int v) { return OMBREL_TRY(parse_positive(v)) * 2; }

awaitable<std::expected<int, std::string>> co_doubled(int v) {
  OMBREL_CO_TRY(int n, parse_positive(v));
  OMBREL_CO_TRY_VOID(parse_positive(n));
  co_return n * 2;
}

TEST(Result, TryCarriesTheErrorUpward) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error(), "not positive");
  Runtime runtime(2);
  auto ok = run_to_end(runtime, co_doubled(5));
  auto bad = run_to_end(runtime, co_doubled(0));
  EXPECT_EQ(ok.value(), 10);
  EXPECT_EQ(bad.error(), "not positive");
}

TEST(AsyncMutex, SerialisesHoldersAcrossSuspension) {
  Runtime runtime(4);
  AsyncMutex mutex(runtime.executor());
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  auto worker = [&]() -> awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto guard = co_await mutex.lock();
      int now = ++inside;
      worst = std::max(worst.load(), now);
      co_await sleep_for(100us, CancellationToken{});
      --inside;
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) done.push_back(asio::co_spawn(runtime.executor(), worker(), asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(worst.load(), 1);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(CancellationToken, WakesSleepersAndLateRegistrations) {
  Runtime runtime(2);
  CancellationToken token;
  auto slept = asio::co_spawn(runtime.executor(), sleep_for(60s, token), asio::use_future);
  std::this_thread::sleep_for(20ms);
  token.cancel();
  EXPECT_FALSE(slept.get());

  int calls = 0;
  auto late = token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  token.cancel();
  EXPECT_EQ(calls, 1);

  CancellationToken other;
  {
    auto registration = other.on_cancel([&] { ++calls; });
  }
  other.cancel();
  EXPECT_EQ(calls, 1) << "a destroyed registration must not run";
}

}  // namespace

namespace {

TEST(Rfc3339, ParsesWithinTheClockAndRefusesBeyondIt) {
  using ombrel::support::format_rfc3339;
  using ombrel::support::parse_rfc3339;
  const auto in_range = parse_rfc3339("2262-04-10T23:47:16.123+00:00");
  ASSERT_TRUE(in_range.has_value());
  EXPECT_EQ(format_rfc3339(*in_range), "2262-04-10T23:47:16.123Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-12-17T03:00:00+01:30")), "2026-12-17T01:30:00Z");
  for (std::string_view beyond : {"2262-04-12T00:00:00Z", "2999-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                                  "1677-09-20T00:00:00Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(beyond).has_value()) << beyond;
  }
}

}  // namespace
