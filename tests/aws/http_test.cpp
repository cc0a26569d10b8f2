// The libcurl client against the loopback stub: round trips, paths sent as given, no redirects,
// cancellation of a stalled transfer, time limits, refused connections, and requests that may not
// be repeated when their connection closes unanswered.
#include "aws/http.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/use_future.hpp>

#include <future>

namespace ombrel::aws {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using ombrel::testing::run_to_end;

TEST(HttpClient, SendsRequestAndReadsResponse) {
  testing::HttpStub stub([](const testing::StubRequest& request) {
    return testing::StubResponse(201, "got:" + request.body, {{"X-Echo", request.header("x-test").value_or("")}});
  });
  support::Runtime runtime(2);
  auto client = make_http_client();
  Request request{
      "POST", stub.url() + "/a%20b//c/../d?x=1", {{"X-Test", "hello"}, {"Content-Type", "text/plain"}}, "payload"};
  auto response = run_to_end(runtime, client->send(request, support::CancellationToken()));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "got:payload");
  EXPECT_EQ(response->header("x-echo"), "hello");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a%20b//c/../d?x=1");  // path as given, not normalised
  EXPECT_FALSE(seen[0].header("expect").has_value());
}

TEST(HttpClient, HeadAndEmptyBodies) {
  testing::HttpStub stub([](const testing::StubRequest&) {
    return testing::StubResponse(200, "", {{"Content-Length", "1234"}});
  });
  support::Runtime runtime(2);
  auto client = make_http_client();
  auto response =
      run_to_end(runtime, client->send(Request{"HEAD", stub.url() + "/bucket/key"}, support::CancellationToken()));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("content-length"), "1234");
  EXPECT_TRUE(response->body.empty());
}

TEST(HttpClient, DoesNotFollowRedirects) {
  testing::HttpStub stub([](const testing::StubRequest& request) {
    if (request.path == "/moved") return testing::StubResponse(301, "", {{"Location", "/elsewhere"}});
    return testing::StubResponse(200, "elsewhere");
  });
  support::Runtime runtime(2);
  auto response = run_to_end(runtime, make_http_client()->send(Request{"GET", stub.url() + "/moved"}, {}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 301);
  EXPECT_EQ(stub.request_count(), 1u);
}

TEST(HttpClient, CancellingAStalledTransferCompletesAtOnce) {
  testing::HttpStub stub([](const testing::StubRequest&) { return testing::StubResponse::stalled(); });
  support::Runtime runtime(2);
  auto client = make_http_client();
  support::CancellationToken cancel;
  auto future =
      asio::co_spawn(runtime.executor(), client->send(Request{"GET", stub.url() + "/"}, cancel), asio::use_future);
  while (stub.request_count() == 0) std::this_thread::sleep_for(10ms);
  auto started = std::chrono::steady_clock::now();
  cancel.cancel();
  auto result = future.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::cancelled);
  EXPECT_TRUE(result.error().request_sent);
}

TEST(HttpClient, AbandoningTheAwaitRemovesTheTransfer) {
  testing::HttpStub stub([](const testing::StubRequest&) { return testing::StubResponse::stalled(); });
  support::Runtime runtime(2);
  auto client = make_http_client();
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> support::awaitable<bool> {
    auto outcome = co_await (client->send(Request{"GET", stub.url() + "/"}, {}) ||
                             support::sleep_for(200ms, support::CancellationToken()));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(run_to_end(runtime, race()));
  // The client keeps working afterwards.
  stub.set_handler([](const testing::StubRequest&) { return testing::StubResponse(200, "ok"); });
  auto response = run_to_end(runtime, client->send(Request{"GET", stub.url() + "/"}, {}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "ok");
}

TEST(HttpClient, WholeRequestTimeLimit) {
  testing::HttpStub stub([](const testing::StubRequest&) { return testing::StubResponse::stalled(); });
  support::Runtime runtime(2);
  Request request{"GET", stub.url() + "/", {}, ""};
  request.timeout = 300ms;
  auto result = run_to_end(runtime, make_http_client()->send(request, {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::timeout);
}

TEST(HttpClient, ReadTimeoutAbandonsASilentServer) {
  testing::HttpStub stub([](const testing::StubRequest&) { return testing::StubResponse::stalled(); });
  support::Runtime runtime(2);
  auto client = make_http_client(HttpClientOptions{3000ms, 1000ms});
  auto result = run_to_end(runtime, client->send(Request{"GET", stub.url() + "/"}, {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::timeout);
  EXPECT_TRUE(result.error().request_sent);
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  unsigned short port;
  {
    testing::HttpStub closed([](const testing::StubRequest&) { return testing::StubResponse{}; });
    port = closed.port();
  }
  support::Runtime runtime(2);
  auto result = run_to_end(
      runtime, make_http_client()->send(Request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/"}, {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpErrorKind::connect);
  EXPECT_FALSE(result.error().request_sent);
}

// libcurl sends a request again by itself when a reused connection closes without an answer. The
// stub here takes every request, but closes a used connection without answering "/once": a request
// that may be repeated is sent again and answered; one that may not fails (its request sent), and
// one without a body goes on a fresh connection of its own and is answered there.
TEST(HttpClient, ARequestThatMayNotBeRepeatedLeavesOnceWhenItsConnectionCloses) {
  struct Case {
    std::string name;
    bool repeatable;
    std::string body;
    bool answered;
    std::size_t requests;  // the stub received, the first request of the connection included
  };
  const std::vector<Case> cases{
      {"repeatable", true, "payload", true, 3},
      {"not repeatable", false, "payload", false, 2},
      {"not repeatable, no body", false, "", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpStub stub([](const testing::StubRequest& request) {
      if (request.path == "/once" && request.connection_use > 1) return testing::StubResponse::hang_up();
      return testing::StubResponse(200, "got:" + request.body);
    });
    support::Runtime runtime(2);
    auto client = make_http_client();
    auto first = run_to_end(runtime, client->send(Request{"GET", stub.url() + "/first"}, {}));
    EXPECT_TRUE(first.has_value());
    Request request{"POST", stub.url() + "/once", {{"Content-Type", "text/plain"}}, c.body};
    request.repeatable = c.repeatable;
    auto result = run_to_end(runtime, client->send(request, {}));
    EXPECT_EQ(stub.request_count(), c.requests);
    EXPECT_EQ(result.has_value(), c.answered);
    if (result) {
      EXPECT_EQ(result->body, "got:" + c.body);
    } else {
      EXPECT_EQ(result.error().kind, HttpErrorKind::other);
      EXPECT_TRUE(result.error().request_sent);
      EXPECT_NE(result.error().text.find("not sent again"), std::string::npos) << result.error().text;
    }
    for (const auto& seen : stub.requests()) {
      if (seen.path == "/once") {
        EXPECT_EQ(seen.body, c.body) << "the body whole, every time";
      }
    }
  }
}

TEST(HttpClient, ManyConcurrentRequestsShareTheClient) {
  testing::HttpStub stub([](const testing::StubRequest& request) {
    testing::StubResponse response(200, request.query);
    response.delay = 20ms;
    return response;
  });
  support::Runtime runtime(4);
  auto client = make_http_client();
  std::vector<std::future<std::expected<Response, HttpError>>> futures;
  for (int i = 0; i < 20; ++i)
    futures.push_back(asio::co_spawn(runtime.executor(),
                                     client->send(Request{"GET", stub.url() + "/?n=" + std::to_string(i)}, {}),
                                     asio::use_future));
  for (int i = 0; i < 20; ++i) {
    auto response = futures[i].get();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "n=" + std::to_string(i));
  }
}

}  // namespace
}  // namespace ombrel::aws
