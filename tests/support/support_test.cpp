#include "support/async.hpp"
#include "support/base64.hpp"
#include "support/result.hpp"
#include "support/text.hpp"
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

// What a log line or an error record shows of outside text: escaped, cut, without a URL's password;
// ordinary text as it is.
TEST(ShownText, EscapesCutsAndRemovesPasswords) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {"ordinary text", "sqs:ListQueues failed for eu-west-1: Access denied (\"x\") \u00e9\\n", 256,
       "sqs:ListQueues failed for eu-west-1: Access denied (\"x\") \u00e9\\n"},
      {"a line break", "eu-west-1\nFAKE LOG LINE", 256, "eu-west-1\\nFAKE LOG LINE"},
      {"C0 controls and DEL", std::string("a\0b\r\t\x1b[31m\x7f", 11), 256, "a\\x00b\\r\\t\\x1b[31m\\x7f"},
      {"C1 controls and line separators",
       "a\xC2\x80\xC2\x9B\xE2\x80\xA8\xE2\x80\xA9"
       "b",
       256, "a\\u0080\\u009b\\u2028\\u2029b"},
      {"bytes that are not UTF-8", "a\xC3(\xF0\x9F", 256, "a\uFFFD(\uFFFD"},
      {"a long name", std::string(1'000, 'n'), 256, std::string(256, 'n') + "\u2026 (744 bytes cut)"},
      {"cut at a character boundary", "ab\u00e9\u00e9", 3, "ab\u00e9\u2026 (2 bytes cut)"},
      {"exactly at the limit", "abc", 3, "abc"},
      {"a URL's password", "endpoint 'http://user:hunter2@127.0.0.1:4566/q' refused", 256,
       "endpoint 'http://user:***@127.0.0.1:4566/q' refused"},
      {"two URLs", "https://a:b@x and http://c:d:e@y:1", 256, "https://a:***@x and http://c:***@y:1"},
      {"a user without password", "http://user@host/ and http://host:80/", 256,
       "http://user@host/ and http://host:80/"},
      {"bidi embeddings, overrides and isolates",
       "a\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069b \u200f\u202f", 256,
       "a\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069b \u200f\u202f"},
      // A user information lies in one word: "user:password@host" written without a scheme, its
      // user name after white space or a quote (past a bracket), or a URL's after its "://". Its
      // password runs from the user's ':' to its last '@', and whatever host follows.
      {"an endpoint without scheme", "invalid endpoint URL 'admin:hunter2@127.0.0.1:1': URL has no scheme", 256,
       "invalid endpoint URL 'admin:***@127.0.0.1:1': URL has no scheme"},
      {"without scheme, in a connection key", "failed for aws-compatible-admin:hunter2@127.0.0.1:1-us-east-1-AKIA", 256,
       "failed for aws-compatible-admin:***@127.0.0.1:1-us-east-1-AKIA"},
      {"without scheme, a named host and port", "u:p@ss@sqs.example.com:4566/q and x:y@localhost", 256,
       "u:***@sqs.example.com:4566/q and x:***@localhost"},
      {"without scheme, an IPv6 address", "(k:s3cret@[::1]:9324)", 256, "(k:***@[::1]:9324)"},
      {"without scheme, any host",
       "admin:pw@LOCALHOST admin:pw@b\u00fccher.example:443 (admin:hunter2g@sqs.example.com)", 256,
       "admin:***@LOCALHOST admin:***@b\u00fccher.example:443 (admin:***@sqs.example.com)"},
      {"a \"://\" in the password", "refused 'admin:pa://ss@127.0.0.1:1'", 256, "refused 'admin:***@127.0.0.1:1'"},
      {"after a line break", "line\nadmin:pw@10.0.0.1", 256, "line\\nadmin:***@10.0.0.1"},
      {"without scheme, a later URL in its query", "invalid endpoint URL 'admin:hunter2a@127.0.0.1:1/x?next=http://y'",
       256, "invalid endpoint URL 'admin:***@127.0.0.1:1/x?next=http://y'"},
      {"without scheme, in a key with a later URL",
       "failed for aws-compatible-admin:pw@127.0.0.1:1/?n=http://y-us-east-1-A", 256,
       "failed for aws-compatible-admin:***@127.0.0.1:1/?n=http://y-us-east-1-A"},
      {"a password with a bracket", "key aws-compatible-admin:hunt)er2@127.0.0.1:1-us-east-1", 256,
       "key aws-compatible-admin:***@127.0.0.1:1-us-east-1"},
      {"one after another", "a:b@10.0.0.1 and c:d@10.0.0.2:1, (e:f)g@localhost:2)", 256,
       "a:***@10.0.0.1 and c:***@10.0.0.2:1, (e:***@localhost:2)"},
      // A password may hold anything but white space ('=', ',', ';', quotes), and a URL's may hold
      // a quote where what stands before it is no host and port.
      {"a password with '='", "Proxy user:abc123==@proxy.example.com:8080 refused", 256,
       "Proxy user:***@proxy.example.com:8080 refused"},
      {"passwords with '=', ',', ';' and quotes",
       "admin:pa=ss@host admin:pa,ss@h admin:pa;ss@h admin:pa'ss@h 'admin:pa\"ss@h' (k=admin:p`w@h)", 256,
       "admin:***@host admin:***@h admin:***@h admin:***@h 'admin:***@h' (k=admin:***@h)"},
      {"a URL's password with a quote", "endpoint \"http://u:pa'ss@host:1/q\" refused", 256,
       "endpoint \"http://u:***@host:1/q\" refused"},
      // Nothing else: an e-mail address has no ':' before its '@', and a mailto: link, an ARN, a
      // time, a URL and the words around them stand as written, as does a password that white
      // space splits into two words.
      {"e-mail addresses and other '@'s", "mail ops@example.com, mailto:ops@example.com, a:b@c, key:@host:1", 256,
       "mail ops@example.com, mailto:ops@example.com, a:***@c, key:@host:1"},
      {"a URL, then an address", "Queue http://localhost:4566 is unavailable; contact admin@example.com for access",
       256, "Queue http://localhost:4566 is unavailable; contact admin@example.com for access"},
      {"an IPv6 URL, then an address", "Endpoint http://[::1]:4566 refused the call; mail ops@example.com", 256,
       "Endpoint http://[::1]:4566 refused the call; mail ops@example.com"},
      {"an ARN, then an address", "Published to arn:aws:sqs:us-east-1:000000000000:orders (reply-to billing@10.1.1.5)",
       256, "Published to arn:aws:sqs:us-east-1:000000000000:orders (reply-to billing@10.1.1.5)"},
      {"an ARN ending in an address", "User: arn:aws:sts::000000000000:assumed-role/Admin/jane@example.com is denied",
       256, "User: arn:aws:sts::000000000000:assumed-role/Admin/jane@example.com is denied"},
      {"a time, then an address", "At 12:30:01 the worker relay@localhost answered", 256,
       "At 12:30:01 the worker relay@localhost answered"},
      {"a URL's path, then an address", "GET http://host:80/a and x@10.0.0.1 or x@example.com", 256,
       "GET http://host:80/a and x@10.0.0.1 or x@example.com"},
      {"a password with white space",
       "for admin:hunt er'2@localhost, aws-compatible-http://user:pass word@sqs.example.com", 256,
       "for admin:hunt er'2@localhost, aws-compatible-http://user:pass word@sqs.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_text(c.text, c.limit), c.shown);
  }
  // Escapes written before pass unchanged.
  EXPECT_EQ(shown_text(shown_text("a\nb\x1b", 256), 256), "a\\nb\\x1b");
  // A URL typed as a whole loses all of its user information's password, white space and all.
  EXPECT_EQ(url_without_password("http://user:pass word@host:1/"), "http://user:***@host:1/");
  EXPECT_EQ(url_without_password("http://host:1/"), "http://host:1/");
  EXPECT_EQ(without_url_passwords("no URL: here@there"), "no URL: here@there");
  EXPECT_EQ(url_without_password("admin:hunter2@127.0.0.1:1"), "admin:***@127.0.0.1:1");
  EXPECT_EQ(url_without_password("admin:pass word@sqs.example.com/q"), "admin:***@sqs.example.com/q");
  EXPECT_EQ(url_without_password("127.0.0.1:4566"), "127.0.0.1:4566");
  // A "://" past the start is no scheme: the user information is still the text's first.
  EXPECT_EQ(url_without_password("admin:hunter2a@127.0.0.1:1/x?next=http://y"),
            "admin:***@127.0.0.1:1/x?next=http://y");
  EXPECT_EQ(url_without_password(" https://u:p@h:1/?next=http://y"), " https://u:***@h:1/?next=http://y");
}

// Words with an '@' that is no user information's: a URL's user information lies in its authority,
// from its "//" to the first '/', '?', '#', quote, '<' or '>' after it, unless a '/', '?' or '#' may
// have cut its password, and a user name without a scheme starts after white space or a quote and is
// no "mailto" or "arn". A user name may hold an '@' of its own, and a password anything but white
// space.
TEST(ShownText, MasksOnlyTheUserInformationOfWordsWithAnAt) {
  struct Case {
    std::string text;
    std::string shown;
    bool url;  // a URL as a whole as well
  };
  const Case cases[] = {
      {"http://localhost/000000000000/orders?owner=ops@example.com",
       "http://localhost/000000000000/orders?owner=ops@example.com", true},
      {"http://[::1]/000000000000/orders@v2", "http://[::1]/000000000000/orders@v2", true},
      {"http://localhost:4566/a@", "http://localhost:4566/a@", true},
      {R"({"owner":"ops@example.com","tier":"gold"})", R"({"owner":"ops@example.com","tier":"gold"})", false},
      {"principal=arn:aws:sts::123456789012:assumed-role/Admin/ops@example.com",
       "principal=arn:aws:sts::123456789012:assumed-role/Admin/ops@example.com", false},
      {R"({"endpoint":"http://host:4566","owner":"ops@example.com"})",
       R"({"endpoint":"http://host:4566","owner":"ops@example.com"})", false},
      {"{'endpoint':'http://[::1]:4566','owner':'ops@example.com'}",
       "{'endpoint':'http://[::1]:4566','owner':'ops@example.com'}", false},
      {"<http://host:4566>,<mailto:ops@example.com>", "<http://host:4566>,<mailto:ops@example.com>", false},
      {R"({"endpoint":"http://host:4566","path":"/q","owner":"ops@example.com"})",
       R"({"endpoint":"http://host:4566","path":"/q","owner":"ops@example.com"})", false},
      // Where a user information is, its password goes, whatever its user or the words around it.
      {"ops@example.com:hunter2q@proxy.example.com:8080", "ops@example.com:***@proxy.example.com:8080", true},
      {"http://ops@example.com:hunter2q@proxy.example.com:8080/q",
       "http://ops@example.com:***@proxy.example.com:8080/q", true},
      {"@:x@y", "@:***@y", true},
      {"http://admin:pa#ss@localhost:4566/q", "http://admin:***@localhost:4566/q", true},
      {"http://admin:pa/s?s@[::1]:4566", "http://admin:***@[::1]:4566", true},
      // A ':' before the '/', '?' or '#' that ends an authority, and an '@' past it with a host
      // after it: that ':' may start a password the '/', '?' or '#' cut, even one whose start reads
      // as a port, so the password runs to the word's last '@'. Masking a host's port and path
      // shows too little, never a password.
      {"http://admin:2024?Pass@proxy.example.com:8080", "http://admin:***@proxy.example.com:8080", true},
      {"http://admin:1234#abc@host", "http://admin:***@host", true},
      {"http://admin:12/ab@proxy:8080", "http://admin:***@proxy:8080", true},
      {"http://admin:12/a\"b@host/q", "http://admin:***@host/q", true},
      {"http://admin@x:12/a@b@host", "http://admin@x:***@host", true},
      {"http://admin:p@ss/x@host", "http://admin:***@host", true},
      {"http://localhost:4566/000000000000/orders?owner=ops@example.com", "http://localhost:***@example.com", true},
      {"https://payloads.s3.eu-west-1.amazonaws.com:443/users/ops@example.com/body.json",
       "https://payloads.s3.eu-west-1.amazonaws.com:***@example.com/body.json", true},
      {"http://[::1]:4566/000000000000/orders@v2", "http://[::1]:***@v2", true},
      {"http://localhost:4566#a@b", "http://localhost:***@b", true},
      {"http://ops@example.com:hunter2q@proxy.example.com:8080/q?owner=ops@example.com",
       "http://ops@example.com:***@example.com", true},
      // A bare word's user name runs from its start to its first ':', a path's as well.
      {"/etc/proxy:admin:secret@host", "/etc/proxy:***@host", true},
      {"x/y:admin:secret@host", "x/y:***@host", true},
      {"localstack/localstack:3.0@sha256:1a2b3c4d", "localstack/localstack:***@sha256:1a2b3c4d", false},
      // A password may hold '=', ',', ';' and quotes, so it runs to the word's last '@': a time
      // before an address is a user information, and so is each one after an ARN.
      {"12:30:01,ops@example.com,orders", "12:***@example.com,orders", false},
      {"endpoint=admin:pw@localhost;next=http://u:p=w;d@h:1/x,proxy='a:b@c'", "endpoint=admin:***@c'", false},
      {"arn:aws:iam::1:user/x,proxy=admin:pw@host", "arn:aws:iam::1:user/x,proxy=admin:***@host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown_text(c.text, 256), c.shown);
    if (c.url) {
      EXPECT_EQ(url_without_password(c.text), c.shown);
    }
  }
}

TEST(Base64, RoundTripsBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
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
