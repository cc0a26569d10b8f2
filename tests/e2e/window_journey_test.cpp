// End-to-end journeys through the real window: the ombrel program under WebKitWebDriver (Xvfb).
#include <gtest/gtest.h>

#include "webdriver.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

class WindowJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<WebDriverSession>(OMBREL_PROGRAM);
    session_->wait_for_page();
  }
  void TearDown() override { session_.reset(); }
  std::unique_ptr<WebDriverSession> session_;
};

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

TEST_F(WindowJourney, ThePageShowsTheWindow) {
  // The page shows the window once it has rendered; the shell does so at once.
  EXPECT_EQ(session_->invoke("plugin:window|is_visible"), (json{{"ok", true}}));
}

}  // namespace
}  // namespace ombrel::e2e
