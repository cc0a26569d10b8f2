// Journeys of the update dialog: the real program, pointed at a loopback HTTPS update server with a
// throw-away certificate authority and signing key, finds, downloads, verifies and installs a new
// version into a copy of itself, and restarts into it. The new version is a small script that notes
// the arguments it was started with.

#include <nlohmann/json.hpp>

#include "journey.hpp"
#include "testing/update_server.hpp"
#include "testing/update_signing.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

class UpdateJourney : public Journey {
 protected:
  void SetUp() override {
    installed_ = install_dir_.path() / "ombrel";
    std::filesystem::copy_file(OMBREL_PROGRAM, installed_);
    std::filesystem::permissions(installed_, std::filesystem::perms::owner_all);
    package_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quoted(relaunch_marker()) + "\n";

    // The copy runs with the update settings of a test build, so the copy is the program's file.
    program_ = installed_;
    program_environment_ = {"OMBREL_TEST_UPDATE_ENDPOINT=" + server_.url() + "/manifest/updater.json",
                            "OMBREL_TEST_UPDATE_PUBKEY=" + key_.public_key(),
                            "OMBREL_TEST_UPDATE_CA_FILE=" + server_.ca_file().string(),
                            "OMBREL_TEST_UPDATE_STALL_SECONDS=2"};
    publish_before_start();
    Journey::SetUp();
  }

  // What the server offers when the program starts: 1.2.4 unless a journey says otherwise.
  virtual void publish_before_start() { publish("1.2.4"); }

  // Publishes `version` with the package, signed for that version (or for `signed_package`).
  void publish(const std::string& version, const std::string* signed_package = nullptr) {
    server_.put("ombrel-" + version, package_);
    const std::string signature = key_.sign_release(signed_package ? *signed_package : package_, version);
    server_.put("manifest/updater.json",
                json{{"version", version},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server_.url() + "/ombrel-" + version}, {"signature", signature}}}}}}
                    .dump());
  }

  std::filesystem::path relaunch_marker() const { return marker_dir_.path() / "relaunched-with"; }

  // The dialog's "available" state, reached by the automatic check once the policy is agreed to.
  void expect_offer_of_1_2_4() {
    page().wait_for_text("Ombrel 1.2.4 is available");
    page().wait_for_text("Ombrel 1.2.3 is ready to update to 1.2.4.");
  }

  // Chooses File › Check for Updates… with real key presses.
  void choose_check_for_updates() { page().press_keys("alt+f Down Return"); }

  testing::TempDir install_dir_;
  testing::TempDir marker_dir_;
  testing::UpdateServer server_;
  testing::UpdateSigningKey key_;
  std::filesystem::path installed_;
  std::string package_;
};

TEST_F(UpdateJourney, AnOfferedUpdateIsInstalledAndTheProgramRestartsIntoIt) {
  agree_to_the_policy();
  expect_offer_of_1_2_4();
  page().screenshot("update-available");
  page().click(button("Install update"));

  // Nothing is held, so the restart needs no question: the program's file is replaced and run.
  page().wait_until("the program to restart into the new version", [&](std::string& seen) {
    seen = std::filesystem::exists(relaunch_marker()) ? "restarted" : "not restarted";
    return std::filesystem::exists(relaunch_marker());
  });
  EXPECT_EQ(testing::read_file(installed_), package_);
  EXPECT_EQ(std::filesystem::status(installed_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  // Restarted with the arguments it was started with.
  EXPECT_NE(testing::read_file(relaunch_marker()).find("--automation"), std::string::npos)
      << testing::read_file(relaunch_marker());
  const auto requests = server_.requests();
  EXPECT_EQ(requests, (std::vector<std::string>{"/manifest/updater.json", "/ombrel-1.2.4"}));
}

TEST_F(UpdateJourney, ATamperedPackageIsRefusedAndTheProgramKeepsItsFile) {
  const std::string other = "#!/bin/sh\necho signed, but not what is served\n";
  publish("1.2.4", &other);
  agree_to_the_policy();
  expect_offer_of_1_2_4();
  page().click(button("Install update"));
  page().wait_for_text("Couldn't install the update.");
  page().screenshot("update-install-failed");
  EXPECT_EQ(testing::read_file(installed_), testing::read_file(OMBREL_PROGRAM));
  EXPECT_FALSE(std::filesystem::exists(relaunch_marker()));

  // "Try again" checks again rather than installing again.
  page().click(button("Try again"));
  expect_offer_of_1_2_4();
  page().click(button("Later"));
  page().wait_for_absence(text("Ombrel 1.2.4 is available"));
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{"/manifest/updater.json", "/ombrel-1.2.4", "/manifest/updater.json"}));
}

TEST_F(UpdateJourney, ADownloadThatStallsShowsItsProgressThenEndsInAnError) {
  // 4,096 bytes, of which the server sends the first 1,024 and then nothing.
  package_ += std::string(4096 - package_.size(), '#');
  publish("1.2.4");
  server_.stall("ombrel-1.2.4");
  agree_to_the_policy();
  expect_offer_of_1_2_4();
  page().click(button("Install update"));
  page().wait_for(css("[aria-label='Update download progress']"));
  page().wait_for(text_containing("25% \u00b7 "));
  page().screenshot("update-downloading");
  page().wait_for_text("Couldn't install the update.");
  EXPECT_EQ(testing::read_file(installed_), testing::read_file(OMBREL_PROGRAM));
}

class CurrentVersionJourney : public UpdateJourney {
 protected:
  void publish_before_start() override { publish("1.2.3"); }
};

TEST_F(CurrentVersionJourney, TheMenuCheckSaysTheProgramIsUpToDate) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  page().watch_for_text("is available");
  agree_to_the_policy();
  page().wait_until("the automatic check to have asked", [&](std::string& seen) {
    seen = std::to_string(server_.requests().size()) + " requests";
    return !server_.requests().empty();
  });

  choose_check_for_updates();
  page().wait_for_text("Ombrel 1.2.3 is up to date.");
  // The automatic check found nothing to offer and showed nothing.
  EXPECT_FALSE(page().text_was_shown("is available"));
  page().screenshot("update-current");
  page().click(button("Close update status"));
  page().wait_for_absence(text("Ombrel 1.2.3 is up to date."));
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/manifest/updater.json", "/manifest/updater.json"}));
}

class HeldMessagesJourney : public UpdateJourney {
 protected:
  // Nothing is offered until the journey has messages held.
  void publish_before_start() override {}
};

TEST_F(HeldMessagesJourney, DecliningTheRestartKeepsTheProgramRunningWithItsMessagesHeld) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string url = queues().create_queue("orders");
  queues().send(url, R"({"order":1})");
  open_queue("orders");
  fetch(1);
  ASSERT_EQ(held_messages(), 1);

  publish("1.2.4");
  choose_check_for_updates();
  expect_offer_of_1_2_4();
  page().click(button("Install update"));
  page().wait_for_text("Release messages before restarting");
  page().click(button("Cancel"));
  page().wait_for_text("Restart is required to finish the update.");
  page().screenshot("update-restart-required");

  // Installed, not restarted: the new file waits for the next start, the messages stay held.
  EXPECT_EQ(testing::read_file(installed_), package_);
  EXPECT_FALSE(std::filesystem::exists(relaunch_marker()));
  EXPECT_EQ(held_messages(), 1);
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages"), "1");
  EXPECT_TRUE(queues().receive(url, 0).empty());
}

}  // namespace
}  // namespace ombrel::e2e
