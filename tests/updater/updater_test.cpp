// The updater against a real HTTPS server on 127.0.0.1 with its own throw-away certificate
// authority: checking, downloading with progress, verifying and replacing a program file.
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "testing/paths.hpp"
#include "testing/update_server.hpp"
#include "testing/update_signing.hpp"

namespace ombrel::updater {
namespace {

using nlohmann::json;

// Gives each test its own server, signing key and program file. A test publishes a release, checks
// for it and installs it by the offer's handle; check and install turn the updater's callbacks
// into blocking calls. Updaters are locals of the tests, so they are gone before the server and
// folder they use.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    program_ = folder_ / "ombrel";
    // The stream is a temporary, so the file is written out and closed by the end of this
    // statement.
    std::ofstream(program_, std::ios::binary) << kRunning;
  }

  // Publishes a manifest naming `version`, whose package has these bytes and that signature.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    // The file name must match the url written into the manifest: version 1.2.4 is stored as
    // ombrel-1.2.4 and linked under that name.
    server_.put("ombrel-" + version, package);
    // The platform name comes from platform_key(), so the release fits whichever machine runs the
    // tests. The signature is passed in unchecked, which lets a test publish a wrong one.
    server_.put("manifest/updater.json",
                json{{"version", version},
                     {"notes", "What changed"},
                     {"pub_date", "2026-12-01T09:00:00Z"},
                     {"platforms",
                      {{std::string(platform_key()),
                        {{"url", server_.url() + "/ombrel-" + version}, {"signature", signature}}}}}}
                    .dump());
  }
  void publish(const std::string& version, const std::string& package) {
    publish(version, package, key_.sign_release(package, version));
  }

  // An empty `ca_file` means the test server's own authority. The running version is fixed at
  // 1.2.3, so the published version alone decides whether there is an offer.
  std::unique_ptr<Updater> make_updater(std::chrono::seconds stall_limit = std::chrono::seconds(30),
                                        std::filesystem::path ca_file = {}) {
    UpdaterSettings settings{server_.url() + "/manifest/updater.json", key_.public_key(),
                             ca_file.empty() ? server_.ca_file() : ca_file, stall_limit};
    return std::make_unique<Updater>(settings, *parse_version("1.2.3"), program_);
  }

  static std::expected<std::optional<Offer>, std::string> check(Updater& updater) {
    // The callback refers to this local promise, which is sound because get() below waits for the
    // answer. The updater must answer exactly once: no answer would hang the test, and a second
    // set_value would throw.
    std::promise<std::expected<std::optional<Offer>, std::string>> answer;
    updater.check([&](auto result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  }

  // Installs offer `rid`, collecting the progress events as "Started:<length>", "Progress:<n>" and
  // "Finished".
  std::expected<void, std::string> install(Updater& updater, std::uint64_t rid, std::vector<std::string>& events) {
    std::promise<std::expected<void, std::string>> answer;
    std::mutex mutex;
    updater.download_and_install(
        rid,
        [&](const DownloadEvent& event) {
          // Events may arrive on another thread than the test's. The caller reads the list without
          // this lock once install returns, so no event may follow the final answer.
          std::lock_guard lock(mutex);
          switch (event.kind) {
            case DownloadEvent::Kind::started:
              // A download of unknown length is recorded as "Started:none".
              events.push_back("Started:" + (event.content_length ? std::to_string(*event.content_length) : "none"));
              break;
            case DownloadEvent::Kind::progress:
              events.push_back("Progress:" + std::to_string(event.chunk_length));
              break;
            case DownloadEvent::Kind::finished:
              events.push_back("Finished");
              break;
          }
        },
        [&](auto result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
  }

  static constexpr const char* kRunning = "#!/bin/sh\necho 1.2.3\n";
  testing::UpdateServer server_;
  testing::UpdateSigningKey key_;
  testing::TempDir folder_;
  std::filesystem::path program_;
};

TEST_F(UpdaterTest, ANewerReleaseIsOfferedAndTheSameOrAnOlderOneIsNot) {
  // One updater serves all three checks, so each check has to read the manifest afresh.
  auto updater = make_updater();
  publish("1.2.4", "new program");
  auto offer = check(*updater);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  // The result has two layers: the outer one fails when the check itself went wrong, the inner one
  // is empty when there is nothing newer.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->current_version, "1.2.3");
  EXPECT_EQ((*offer)->version, "1.2.4");
  EXPECT_EQ((*offer)->date, "2026-12-01T09:00:00Z");
  EXPECT_EQ((*offer)->notes, "What changed");
  EXPECT_GT((*offer)->rid, 0u);

  // 1.1.9 has the larger last part but the smaller middle one, so it still counts as older than
  // 1.2.3.
  for (const char* version : {"1.2.3", "1.1.9"}) {
    publish(version, "same or older");
    auto none = check(*updater);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value()) << version;
  }
}

TEST_F(UpdaterTest, AFailedCheckSaysWhy) {
  publish("1.2.4", "new program");
  {
    // A certificate no trusted authority signed.
    testing::TempDir other;
    // This authority is unrelated to the one behind the server's certificate, so the TLS handshake
    // fails and no HTTP request is sent.
    testing::TestTls stranger(other.path());
    auto updater = make_updater(std::chrono::seconds(30), stranger.ca_file());
    auto offer = check(*updater);
    ASSERT_FALSE(offer.has_value());
    EXPECT_TRUE(offer.error().starts_with("Couldn't read the update manifest: the download failed")) << offer.error();
  }
  std::filesystem::remove(server_.root() / "manifest" / "updater.json");
  // The temporary updater lives until the end of the full statement, and check waits within it, so
  // the answer arrives before it is destroyed.
  auto missing = check(*make_updater());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Couldn't read the update manifest: the server answered HTTP 404");

  server_.put("manifest/updater.json", R"({"version":"1.2.4","platforms":{}})");
  auto unplatformed = check(*make_updater());
  ASSERT_FALSE(unplatformed.has_value());
  // A manifest that was read but does not fit gives its own text, without the "Couldn't read the
  // update manifest" opening used for transfer failures.
  EXPECT_EQ(unplatformed.error(), "the update manifest has no package for " + std::string(platform_key()));

  // A build without a signing key never asks.
  Updater keyless(UpdaterSettings{server_.url() + "/manifest/updater.json", "", server_.ca_file()},
                  *parse_version("1.2.3"), program_);
  EXPECT_FALSE(keyless.available());
  // The callback is still answered when updates are unavailable; otherwise this call would wait
  // forever.
  EXPECT_EQ(check(keyless).error(), kUnavailableText);
  // The refused certificate ended the first check before it asked for anything.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(UpdaterTest, AnInstallReportsItsProgressAndReplacesTheProgramFile) {
  // 21 bytes of script, 200,000 of filler and a newline make 200,022, so the first event is
  // expected to be "Started:200022".
  const std::string package = "#!/bin/sh\necho 1.2.4\n" + std::string(200'000, '#') + "\n";
  publish("1.2.4", package);
  auto updater = make_updater();
  const auto rid = (*check(*updater))->rid;

  std::vector<std::string> events;
  auto installed = install(*updater, rid, events);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(testing::read_file(program_), package);
  struct stat info{};
  ASSERT_EQ(::stat(program_.c_str(), &info), 0);
  // The fixture's plain file was created without execute bits, so 0755 has to come from the
  // install.
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "Started:" + std::to_string(package.size()));
  EXPECT_EQ(events.back(), "Finished");
  std::size_t received = 0;
  // Skips the first and last events. Writing i + 1 < size avoids subtracting from an unsigned
  // size. "Progress:" is 9 characters, so "Progress:4096" adds 4096.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].starts_with("Progress:")) << events[i];
    received += std::stoul(events[i].substr(9));
  }
  EXPECT_EQ(received, package.size());

  // The offer is held until it is closed.
  EXPECT_TRUE(updater->close(rid));
  // A handle can be closed once; after that it is unknown, and an install under it is answered
  // with an error.
  EXPECT_FALSE(updater->close(rid));
  std::vector<std::string> none;
  EXPECT_EQ(install(*updater, rid, none).error(), "No update is held under handle " + std::to_string(rid));
}

TEST_F(UpdaterTest, APackageThatFailsItsChecksLeavesTheProgramAlone) {
  // A one-second stall limit keeps the stalled case short.
  auto updater = make_updater(std::chrono::seconds(1));
  struct Case {
    const char* what;
    std::string signature;
    bool stall;
    std::string error;
  } cases[] = {
      {"tampered", key_.sign_release("the signed program", "1.2.4"), false, "the package signature does not match"},
      {"signed for another version", key_.sign_release("new program", "1.2.5"), false,
       "the package signature is for another version"},
      {"signed by another key", testing::UpdateSigningKey().sign_release("new program", "1.2.4"), false,
       "the package was signed with another key"},
      {"stalled", key_.sign_release("new program", "1.2.4"), true, "the download failed"},
  };
  for (const auto& c : cases) {
    // The stalled package has extra bytes its signature does not cover, so it would fail
    // verification too. Expecting "the download failed" shows that the stall ends the install
    // before the signature is judged.
    publish("1.2.4", c.stall ? "new program" + std::string(4096, '.') : "new program", c.signature);
    // Only the package path is stalled, so the check that follows can still read the manifest.
    if (c.stall) server_.stall("ombrel-1.2.4");
    const auto rid = (*check(*updater))->rid;
    std::vector<std::string> events;
    auto installed = install(*updater, rid, events);
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.what << ": " << installed.error();
    EXPECT_EQ(testing::read_file(program_), kRunning) << c.what;
    // A failed install does not use up the offer: its handle is still held and can be closed.
    EXPECT_TRUE(updater->close(rid)) << c.what;
  }
  // Nothing but the program is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

TEST_F(UpdaterTest, DestroyingTheUpdaterStopsADownloadThatHangs) {
  publish("1.2.4", std::string(8192, 'x'));
  server_.stall("ombrel-1.2.4");
  // With a limit of 600 seconds, the stall timer cannot be what ends this download.
  auto updater = make_updater(std::chrono::seconds(600));
  const auto rid = (*check(*updater))->rid;
  std::promise<void> started;
  std::promise<std::expected<void, std::string>> answer;
  updater->download_and_install(
      rid,
      [&, once = std::make_shared<std::once_flag>()](const DownloadEvent&) {
        // Later events must not set the promise again, as that would throw. The flag is held by a
        // shared pointer because a once_flag can be neither copied nor moved with the callback.
        std::call_once(*once, [&] { started.set_value(); });
      },
      [&](auto result) { answer.set_value(std::move(result)); });
  // Waits for the first event, so the updater is destroyed during a download and not before one
  // began.
  started.get_future().wait();
  // The promises were declared after the updater and would be destroyed before it at the end of
  // the test. Resetting it here lets its last callbacks reach promises that still exist.
  updater.reset();
  // Destroying the updater must still deliver an answer; a dropped callback would leave this
  // waiting.
  auto result = answer.get_future().get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the download was stopped");
  EXPECT_EQ(testing::read_file(program_), kRunning);
}

}  // namespace
}  // namespace ombrel::updater
