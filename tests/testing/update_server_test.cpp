// The updater tests' HTTPS server, fetched with libcurl over loopback with verification on.
#include "testing/update_server.hpp"
#include "testing/paths.hpp"
#include "testing/test_tls.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using ombrel::testing::TempDir;
using ombrel::testing::TestTls;
using ombrel::testing::UpdateServer;

// The defaults describe a transfer that received nothing: status 0 and length -1 remain distinct
// from a real answer.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  curl_off_t content_length = -1;
};

// curl may deliver a body in several pieces, so each is appended. Returning any other count than
// the one offered would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// GET url trusting only `ca` (the system's store when empty). `give_up_when_silent` lets curl
// drop a transfer once it has been slower than a megabyte a second for a second; a kilobyte and
// then nothing is that.
Fetched fetch(const std::string& url, const std::filesystem::path& ca, bool give_up_when_silent = false) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  Fetched out;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Without this, curl would resolve "/../" itself before sending, and the server would never see
  // the path that the 403 case tests.
  curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
  // The "*" bypasses proxies for every host, so proxy settings in the environment cannot divert
  // the loopback request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 20L);
  if (give_up_when_silent) {
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L * 1024L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 1L);
  }
  // The status and length are read even after a failure, since a stalled transfer has already
  // received its headers.
  out.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &out.content_length);
  return out;
}

// A repeatable pattern that starts 7, 138, 13. As 131 is odd, each run of 256 bytes holds every
// byte value once, so lost or shifted bytes show up in a comparison.
std::string bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 256);
  return out;
}

// One server is shared by the whole suite, which saves making certificates for each test. Its
// files and request log therefore carry over from one test to the next.
class UpdateServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<UpdateServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<UpdateServer> server_;
};
std::unique_ptr<UpdateServer> UpdateServerTest::server_;

TEST_F(UpdateServerTest, ServesTheRootOverVerifiedTls) {
  server_->put("latest.json", R"({"version":"1.2.0"})");
  server_->put("1.2.0/ombrel.tar", bytes(70000));
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  // The fifth path leaves the root and comes back into it by name, yet 403 is expected; the sixth
  // hides its dots behind percent signs. A folder, like a missing file, answers 404.
  const Case cases[] = {
      {"/latest.json", 200, R"({"version":"1.2.0"})"},
      {"/1.2.0/ombrel.tar", 200, bytes(70000)},
      {"/1.2.0/missing.tar", 404, "not found\n"},
      {"/1.2.0", 404, "not found\n"},
      {"/../" + server_->root().filename().string() + "/latest.json", 403, "outside the root\n"},
      {"/%2e%2e/etc/passwd", 403, "outside the root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetch(server_->url() + c.path, server_->ca_file());
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  auto requests = server_->requests();
  // Earlier tests may have logged requests too, so only the last six lines are compared: with
  // eight lines, those at index 2 to 7.
  ASSERT_GE(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(requests[requests.size() - std::size(cases) + i], cases[i].path);
}

TEST_F(UpdateServerTest, RefusedByClientsThatDoNotTrustItsCa) {
  server_->put("latest.json", "{}");
  // The second CA has the same subject name but another key, so a matching name alone must not be
  // enough.
  TempDir other_folder;
  TestTls other(other_folder.path());
  auto by_other_ca = fetch(server_->url() + "/latest.json", other.ca_file());
  EXPECT_EQ(by_other_ca.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(by_other_ca.code);
  // An empty path leaves curl on its default store, which does not know the throw-away CA.
  auto by_system_store = fetch(server_->url() + "/latest.json", {});
  EXPECT_NE(by_system_store.code, CURLE_OK);
  EXPECT_EQ(by_system_store.body, "");
}

TEST_F(UpdateServerTest, StalledFileSendsItsFirstKilobyteThenNothing) {
  server_->put("stalled.tar", bytes(5000));
  server_->stall("stalled.tar");
  auto got = fetch(server_->url() + "/stalled.tar", server_->ca_file(), /*give_up_when_silent=*/true);
  // The time-out shows that the server kept the connection open: closing it early would give a
  // different error. The headers still announce all 5000 bytes, while only the first 1024 arrive.
  EXPECT_EQ(got.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_length, 5000);
  EXPECT_EQ(got.body, bytes(5000).substr(0, 1024));
}

}  // namespace
