// End-to-end journeys through the real window: the ombrel program under WebKitWebDriver (Xvfb).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "webdriver.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

class WindowJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    session_ = std::make_unique<WebDriverSession>(OMBREL_PROGRAM);
    session_->wait_for_page();
  }
  void TearDown() override { session_.reset(); }
  std::unique_ptr<WebDriverSession> session_;
  std::chrono::steady_clock::time_point started_;  // just before the program was started
};

// Posts `text` as it stands to the bridge and returns the parsed envelope.
constexpr const char* kPostScript = R"(
const done = arguments[arguments.length - 1];
const depth = arguments[1];
const text = arguments[0] + "[".repeat(depth) + "]".repeat(depth) + "}";
window.webkit.messageHandlers.ombrel.postMessage(text)
  .then((reply) => done(reply), (error) => done(JSON.stringify({bridge_failure: String(error)})));
)";

TEST_F(WindowJourney, ThePageLoadsFromTheProgramAndCallsTheCore) {
  EXPECT_EQ(session_->execute("return document.title;"), "Ombrel");

  // A fresh data folder: nothing accepted yet.
  const json acceptance = session_->invoke("get_policy_acceptance");
  ASSERT_TRUE(acceptance.contains("ok")) << acceptance.dump();
  EXPECT_TRUE(acceptance["ok"]["currentVersion"].is_string()) << acceptance.dump();
  EXPECT_EQ(acceptance["ok"]["accepted"], false) << acceptance.dump();
  EXPECT_TRUE(acceptance["ok"]["acceptedAt"].is_null()) << acceptance.dump();

  EXPECT_EQ(session_->invoke("no_such_command"), (json{{"err", "Command no_such_command not found"}}));
  EXPECT_TRUE(session_->invoke("get_log_directory")["ok"].get<std::string>().ends_with("/data/ombrel/logs"));
}

TEST_F(WindowJourney, TheShellRefusesWhatTheWindowIsNotGranted) {
  EXPECT_EQ(session_->invoke("plugin:window|close"), (json{{"err", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(session_->invoke("plugin:process|exit", {{"code", 0}}),
            (json{{"err", "Command plugin:process|exit not allowed by ACL"}}));
  EXPECT_EQ(session_->invoke("plugin:app|version"), (json{{"ok", "1.2.3"}}));
  EXPECT_EQ(session_->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            (json{{"err", "Not allowed to open url file:///etc/passwd"}}));
  const std::string outside = (session_->home() / "data/ombrel/logs/../../..").string();
  EXPECT_EQ(session_->invoke("plugin:opener|open_path", {{"path", outside}}),
            (json{{"err", "Not allowed to open path " + outside}}));
}

TEST_F(WindowJourney, ADeeplyNestedMessageIsRefusedAndTheProgramGoesOn) {
  const std::string prefix = R"({"cmd":"get_log_directory","args":)";
  for (int depth : {5'000, 100'000}) {
    const json reply = session_->execute_async(kPostScript, json::array({prefix, depth}));
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    EXPECT_EQ(json::parse(reply.get<std::string>()),
              (json{{"err", "Invalid command message: recursion limit exceeded at line 1 column " +
                                std::to_string(prefix.size() + 128)}}))
        << depth;
  }
  EXPECT_EQ(session_->invoke("plugin:app|version"), (json{{"ok", "1.2.3"}}));
}

TEST_F(WindowJourney, TheProgramKeepsAnsweringAfterAQuietSpell) {
  // Calls, a quiet spell long enough for the engine to release what they used (the sanitizer build
  // once ended there, about 10 s after start), and calls again.
  auto burst = [&] {
    for (int call = 0; call < 5; ++call) {
      const json acceptance = session_->invoke("get_policy_acceptance");
      ASSERT_EQ(acceptance["ok"]["accepted"], false) << acceptance.dump();
      ASSERT_EQ(session_->invoke("plugin:app|version"), (json{{"ok", "1.2.3"}}));
      ASSERT_EQ(session_->execute("return document.title;"), "Ombrel");
    }
  };
  burst();
  // At least 12 quiet seconds, and the second burst well past 15 s after start however fast the first was.
  std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now() + std::chrono::seconds(12),
                                         started_ + std::chrono::seconds(16)));
  burst();
  EXPECT_GT(std::chrono::steady_clock::now() - started_, std::chrono::seconds(15));
  EXPECT_EQ(session_->invoke("plugin:window|is_visible"), (json{{"ok", true}}));
}

TEST_F(WindowJourney, ThePageShowsTheWindow) {
  // The page shows the window once it has rendered; the shell does so at once.
  EXPECT_EQ(session_->invoke("plugin:window|is_visible"), (json{{"ok", true}}));
}

}  // namespace
}  // namespace ombrel::e2e
