#include "journey.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "testing/store_fixture.hpp"
#include "integration/command_runner.hpp"

namespace ombrel::e2e {

std::unique_ptr<testing::TempDir> Journey::machine_;
std::unique_ptr<RealKeys> Journey::real_keys_;

void Journey::SetUpTestSuite() {
  // No credential variable, shared config file or instance metadata of the machine is used; the
  // display and the private session bus (the keyring) stay.
  machine_ = std::make_unique<testing::TempDir>();
  testing::isolate_from_the_machine(machine_->path(), /*keep_session_bus=*/true, /*keep_display=*/true);
  real_keys_ = std::make_unique<RealKeys>();
}

void Journey::TearDownTestSuite() {
  real_keys_.reset();
  machine_.reset();
}

void Journey::SetUp() {
  emulator_ = std::make_unique<testing::Emulator>();
  endpoint_ = emulator_->url();
  queues_ = std::make_unique<testing::EmulatorQueues>(endpoint_);
  start_program();
}

void Journey::TearDown() {
  // A failed journey leaves the window as it was, while the program still runs.
  if (HasFailure() && session_) {
    try {
      session_->screenshot(std::string("failed-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    } catch (const std::exception&) {
      // the program has gone
    }
  }
  session_.reset();
  queues_.reset();
  emulator_.reset();
}

void Journey::start_program() {
  session_ = std::make_unique<WebDriverSession>(ProgramOptions{program_, home_.path(), program_environment_});
  session_->wait_for_page();
}

void Journey::restart_program() {
  session_.reset();
  start_program();
}

void Journey::stop_emulator() {
  queues_.reset();
  emulator_.reset();
}

void Journey::agree_to_the_policy() {
  page().click(button("Agree"));
  page().wait_for_absence(button("Agree"));
}

void Journey::accept_policy() {
  const auto answer = page().invoke("record_policy_acceptance");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The gate asked before the acceptance was stored: a restart shows what lies behind it.
  restart_program();
}

void Journey::test_connection_through_setup(const std::string& opener, const std::string& key_id,
                                            const std::string& secret, const std::string& url) {
  page().click(button(opener));
  page().click(tab("AWS-compatible"));
  page().type_into(dialog_field("Compatible endpoint URL"), url.empty() ? endpoint_ : url);
  page().type_into(dialog_field("Region"), "us-east-1");
  page().type_into(dialog_field("Access Key ID"), key_id);
  page().type_into(dialog_field("Secret Access Key"), secret);
  page().click(button("Test connection"));
  page().wait_for_text("Connection Successful");
}

void Journey::save_tested_connection() {
  page().click(button("Save connection"));
  page().wait_for(css(".queue-sidebar"));
}

void Journey::connect_through_setup() {
  test_connection_through_setup();
  save_tested_connection();
}

void Journey::connect_through_setup_to(const std::string& url) {
  test_connection_through_setup("Set Up AWS Credentials", "journey", "journey-secret", url);
  save_tested_connection();
}

void Journey::open_queue(const std::string& name) {
  accept_policy();
  connect_through_setup();
  select_queue(name);
}

void Journey::select_queue(const std::string& name) {
  const std::string literal = xpath_literal(name);
  const Locator item = xpath(
      "//*[contains(concat(' ', normalize-space(@class), ' '), ' queue-list-item ')][normalize-space(.)=" + literal +
      " or .//*[normalize-space(.)=" + literal + "] or @title=" + literal + "]");
  // The rail may still be sorting its queues into groups (a dead-letter queue moves to its own group
  // once the summaries name it), and an item drawn anew between the pointer's press and release
  // takes no click. So the item, found anew, is clicked until the filters bar names the queue,
  // at most once a second (clicking the selected queue again changes nothing).
  auto last_click = std::chrono::steady_clock::time_point{};
  page().wait_until("the filters bar to name " + name, [&](std::string& seen) {
    const auto title = page().try_find(css(".queue-identity__title"));
    seen = title ? page().text_of(*title) : "no queue selected";
    if (seen == name) return true;
    if (std::chrono::steady_clock::now() - last_click >= std::chrono::seconds(1)) {
      last_click = std::chrono::steady_clock::now();
      page().click(page().wait_for_input(item, std::chrono::seconds(5)));
    }
    return false;
  });
}

void Journey::fetch(int count) {
  const std::string queue_name = page().text_of(page().find(css(".queue-identity__title")));
  const std::string before = cache_value("SELECT last_fetched FROM queues WHERE name = '" + queue_name + "'");
  page().type_into(css("#queue-sidebar-fetch-count"), std::to_string(count));
  page().click(button("Fetch Messages"));
  // The core records the queue's last fetch once the fetch has ended; then the page settles.
  page().wait_until("the fetch of " + queue_name + " to end", [&](std::string& seen) {
    seen = "last_fetched " + cache_value("SELECT last_fetched FROM queues WHERE name = '" + queue_name + "'");
    return seen != "last_fetched " + before;
  });
  page().wait_for_enabled(button("Fetch Messages"));
}

void Journey::wait_for_focus(const std::string& label) {
  page().wait_until("the focus on " + label, [&](std::string& seen) {
    const nlohmann::json focused = page().execute("return document.activeElement?.getAttribute('aria-label') ?? null;");
    seen = focused.dump();
    return focused == label;
  });
}

void Journey::record_exit_status(const std::vector<std::string>& variables) {
  // The program runs in a subshell of its own, which writes the status even when the driver ends
  // the wrapper first (as it may once its session has ended).
  const auto wrapper = wrapper_dir_.path() / "ombrel-under-test";
  const auto status = wrapper_dir_.path() / "exit-status";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\n"
           << "rm -f " << quoted(status) << "\n"
           << "(\n"
           << "  env";
    for (const std::string& variable : variables) script << " " << quoted(variable);
    script << " " << quoted(program_file_) << " \"$@\"\n"
           << "  code=$?\n"
           << "  echo \"$code\" > " << quoted(status) << ".tmp && mv " << quoted(status) << ".tmp " << quoted(status)
           << "\n"
           << "  exit \"$code\"\n"
           << ") &\n"
           << "wait $!\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  program_ = wrapper;
}

std::optional<int> Journey::exit_status() const {
  const auto file = wrapper_dir_.path() / "exit-status";
  if (!std::filesystem::exists(file)) return std::nullopt;
  int code = -1;
  std::ifstream(file) >> code;
  return code;
}

int Journey::wait_for_exit() {
  std::optional<int> code;
  page().wait_until("the program to end", [&](std::string& seen) {
    code = exit_status();
    seen = code ? "ended" : "still running";
    return code.has_value();
  });
  return *code;
}

std::vector<std::vector<std::string>> Journey::cache_rows(const std::string& sql) const {
  return database::testing::query_sql(cache_db(), sql, /*read_only=*/true);
}

int Journey::held_messages() {
  const nlohmann::json status = page().invoke("get_release_status");
  if (!status.contains("ok")) throw std::runtime_error("get_release_status: " + status.dump());
  return status["ok"]["held"]["message_count"].get<int>();
}

std::string Journey::cache_value(const std::string& sql) const {
  return database::testing::scalar_sql(cache_db(), sql, /*read_only=*/true);
}

std::string Journey::cached_queue_id(const std::string& name) const {
  return cache_value("SELECT id FROM queues WHERE name = '" + name + "'");
}

}  // namespace ombrel::e2e
