#pragma once
// What every workspace journey starts from: the emulator on a free 127.0.0.1 port with the test's
// own client of it, the real program under WebKitWebDriver on a home folder that outlives restarts
// of the program, and read-only looks into the program's cache.db. The test executable runs inside
// a private Secret Service (tests/app_state/with_keyring.sh), where saving a compatible connection
// stores its secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/emulator_queues.hpp"
#include "testing/emulator.hpp"
#include "testing/paths.hpp"
#include "webdriver.hpp"

namespace ombrel::e2e {

// Single quotes around a path for sh (our own folders hold none).
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A field of the open dialog by its accessible name (the page behind a modal keeps its own fields,
// and a name such as "Region" also appears there).
inline Locator dialog_field(const std::string& name) {
  return named("[role=dialog] input, [role=dialog] textarea, [role=dialog] select", name);
}

class Journey : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // A failed journey leaves a screenshot of where it stopped (failed-<test name>.png).
  void TearDown() override;

  WebDriverSession& page() { return *session_; }
  testing::EmulatorQueues& queues() { return *queues_; }
  std::string endpoint() const { return endpoint_; }

  // Starts the program on the journey's home and waits for its page; restart_program() ends the
  // running one first (the session's end closes its window, as a user would).
  void start_program();
  void restart_program();
  void stop_program() { session_.reset(); }
  // Ends the WebDriver session, which closes the window; the program then ends by itself (see
  // record_exit_status), and stop_program() ends what is left of the driver.
  void end_session() { session_->end_session(); }
  // Stops the emulator; its address stays what endpoint() answers, now refusing connections.
  void stop_emulator();

  // The policy gate, passed by its "Agree" button; or accepted through the command itself.
  void agree_to_the_policy();
  void accept_policy();
  // The setup dialog, from the first-run card: target "AWS-compatible", the emulator's address,
  // region us-east-1 and a key pair, tested until "Connection Successful"; then saved, returning
  // when the workspace shows the queue rail. connect_through_setup() does both.
  // `opener` is the button that opens the setup (the first-run card's, or the toolbar's "AWS
  // credentials" once connected); `url`, when given, is the address set up in place of the
  // emulator's (a proxy or a stand-in in front of it). connect_through_setup_to(url) connects so.
  void test_connection_through_setup(const std::string& opener = "Set Up AWS Credentials",
                                     const std::string& key_id = "journey",
                                     const std::string& secret = "journey-secret", const std::string& url = {});
  void save_tested_connection();
  void connect_through_setup();
  void connect_through_setup_to(const std::string& url);
  // Selects a queue in the rail by its name.
  void select_queue(const std::string& name);
  // From a fresh start: the policy accepted, connected through the setup, the queue selected.
  void open_queue(const std::string& name);
  // Fills the fetch count and presses "Fetch Messages", then waits until the fetch has ended.
  void fetch(int count);
  // Waits until the page's focused element carries this aria-label.
  void wait_for_focus(const std::string& label);

  // The program's data folder (also while no program runs), and read-only looks into its cache.db
  // (also while the program runs).
  std::filesystem::path data_dir() const { return home_.path() / "data" / "ombrel"; }
  std::filesystem::path cache_db() const { return data_dir() / "cache.db"; }
  std::vector<std::vector<std::string>> cache_rows(const std::string& sql) const;
  std::string cache_value(const std::string& sql) const;
  // The id the program gave the queue of that name.
  std::string cached_queue_id(const std::string& name) const;

  // Real key presses reach the native menu's accelerators (openbox and xdotool on the display).
  static bool real_keys_available() { return real_keys_ && real_keys_->available(); }

  // The messages the program holds now, as the core counts them.
  int held_messages();

  // From the next start on, the program runs under a small wrapper that writes the status it ends
  // with into a file (a new start forgets the last one); `variables` ("NAME=value") are set for the
  // program alone. exit_status() answers that status once the program has ended (a signal that
  // ended it reads as 128 + its number), wait_for_exit() waits for it.
  void record_exit_status(const std::vector<std::string>& variables = {});
  std::optional<int> exit_status() const;
  int wait_for_exit();

  // What start_program() runs (a journey may put a wrapper of the program in its place), and the
  // variables ("NAME=value") it adds to the program's environment.
  std::filesystem::path program_ = OMBREL_PROGRAM;
  // The program's file that record_exit_status's wrapper runs: this build's, unless a journey
  // names another build of it.
  std::filesystem::path program_file_ = OMBREL_PROGRAM;
  std::vector<std::string> program_environment_;

 private:
  static std::unique_ptr<testing::TempDir> machine_;
  static std::unique_ptr<RealKeys> real_keys_;
  testing::TempDir home_;
  testing::TempDir wrapper_dir_;
  std::unique_ptr<testing::Emulator> emulator_;
  std::string endpoint_;
  std::unique_ptr<testing::EmulatorQueues> queues_;
  std::unique_ptr<WebDriverSession> session_;
};

}  // namespace ombrel::e2e
