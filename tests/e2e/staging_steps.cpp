#include "staging_steps.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ombrel::e2e {

using nlohmann::json;

namespace {

// Single quotes around a path for sh (our own folders hold none).
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

void StagingJourney::SetUp() {
  // The wrapper runs the program as its child and writes the status it ended with; a new start
  // forgets the last one.
  const auto wrapper = wrapper_dir_.path() / "ombrel-under-test";
  const auto status = wrapper_dir_.path() / "exit-status";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "rm -f " << quoted(status) << "\n"
                         << quoted(OMBREL_PROGRAM) << " \"$@\"\n"
                         << "code=$?\n"
                         << "echo \"$code\" > " << quoted(status) << ".tmp && mv " << quoted(status) << ".tmp "
                         << quoted(status) << "\n"
                         << "exit \"$code\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  program_ = wrapper;
  Journey::SetUp();
}

void StagingJourney::TearDown() {
  if (HasFailure()) {
    try {
      page().screenshot(std::string("failed-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    } catch (const std::exception&) {
      // the program has gone
    }
  }
  Journey::TearDown();
}

void StagingJourney::connect_by_command() {
  const json config = {{"target", "aws_compatible"},   {"endpoint_url", endpoint()},
                       {"region", "us-east-1"},        {"access_key_id", "journey"},
                       {"secret_access_key", "journey-secret"}, {"preset", nullptr}};
  const json saved = page().invoke("set_aws_credentials", {{"awsConfig", config}});
  ASSERT_EQ(saved, (json{{"ok", nullptr}}));
  // A compatible choice without a preset lasts only for the run: the page, loaded again, takes it.
  page().execute("location.reload();");
  page().wait_for(css(".queue-sidebar"));
}

std::optional<int> StagingJourney::exit_status() const {
  const auto file = wrapper_dir_.path() / "exit-status";
  if (!std::filesystem::exists(file)) return std::nullopt;
  int code = -1;
  std::ifstream(file) >> code;
  return code;
}

int StagingJourney::wait_for_exit() {
  std::optional<int> code;
  page().wait_until("the program to end", [&](std::string& seen) {
    code = exit_status();
    seen = code ? "ended" : "still running";
    return code.has_value();
  });
  return *code;
}

void StagingJourney::press(const Locator& locator) {
  page().wait_until("a click on " + locator.describe() + " to be taken", [&](std::string& seen) {
    const Element element = page().wait_for(locator);
    page().execute("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'});", json::array({element.reference()}));
    try {
      page().click(element);
      return true;
    } catch (const std::runtime_error& refused) {
      const std::string why = refused.what();
      if (why.find("not interactable") == std::string::npos && why.find("intercepted") == std::string::npos) throw;
      seen = why;
      return false;
    }
  }, std::chrono::seconds(10));
}

std::string StagingJourney::shown_text(const Locator& locator) {
  const json value = page().execute("return arguments[0].innerText;", json::array({page().find(locator).reference()}));
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void StagingJourney::fill(const Locator& locator, const std::string& value) {
  const Element element = page().wait_for(locator);
  press(locator);
  // Each key action of its own: in one call the typed text did not reach a number field.
  page().send_keys(element, "\uE009a\uE000");
  page().send_keys(element, "\uE003");
  if (!value.empty()) page().send_keys(element, value);
  page().wait_until("the field to hold " + value, [&](std::string& seen) {
    seen = page().property(element, "value").dump();
    return seen == json(value).dump();
  });
}

void StagingJourney::open_queue(const std::string& name) {
  const std::string literal = xpath_literal(name);
  press(xpath("//*[contains(concat(' ', normalize-space(@class), ' '), ' queue-list-item ')][.//*[normalize-space(.)=" +
                     literal + "]]"));
  page().wait_until("the filters bar to name " + name, [&](std::string& seen) {
    seen = shown_text(css(".queue-identity__title"));
    return seen == name;
  });
}

void StagingJourney::fetch_messages(int count) {
  const std::string queue_name = shown_text(css(".queue-identity__title"));
  const std::string last_fetched = "SELECT ifnull(last_fetched, '') FROM queues WHERE name = '" + queue_name + "'";
  const std::string before = cache_value(last_fetched);
  fill(css("#queue-sidebar-fetch-count"), std::to_string(count));
  press(button("Fetch Messages"));
  // The core records the queue's last fetch once the fetch has ended; then the page settles.
  page().wait_until("the fetch of " + queue_name + " to end", [&](std::string& seen) {
    seen = "last fetched " + cache_value(last_fetched);
    return seen != "last fetched " + before;
  });
  page().wait_until("\"Fetch Messages\" to be pressable again", [&](std::string& seen) {
    const auto pressable = page().try_find(button("Fetch Messages"));
    seen = pressable ? "disabled" : "no such button";
    return pressable && page().enabled(*pressable);
  });
}

namespace {
const char* const kStagedTab = "//*[@role='tab'][.//span[normalize-space(.)='Staged']]";
}

std::string StagingJourney::staged_badge() {
  return shown_text(xpath(std::string(kStagedTab) + "//*[contains(@class,'segmented-tab__badge')]"));
}

void StagingJourney::wait_for_staged_badge(const std::string& wanted) {
  page().wait_until("the Staged badge to read " + wanted, [&](std::string& seen) {
    seen = staged_badge();
    return seen == wanted;
  });
}

void StagingJourney::choose_mode(const std::string& mode) {
  const std::string tab = "//*[@role='tab'][.//span[normalize-space(.)=" + xpath_literal(mode) + "]]";
  press(xpath(tab));
  page().wait_until("the " + mode + " mode to be chosen", [&](std::string& seen) {
    seen = page().attribute(page().find(xpath(tab)), "aria-selected").value_or("none");
    return seen == "true";
  });
}

void StagingJourney::choose_row_action(int row, const std::string& item) {
  press(xpath("//*[@role='row'][@aria-rowindex='" + std::to_string(row) + "']//button[@aria-label='More actions']"));
  page().wait_for(named("[role=menu]", "Message row actions"));
  press(named("[role=menuitem]", item));
  page().wait_for_absence(named("[role=menu]", "Message row actions"));
}

void StagingJourney::publish_staged_actions(int count) {
  choose_mode("Staged");
  press(button("Publish Actions"));
  page().wait_for_text("Publish Staged Actions");
  press(button("Publish " + std::to_string(count) + " Actions"));
  page().wait_for(css("[data-publish-status]"));
}

int StagingJourney::held_messages() {
  const json status = page().invoke("get_release_status");
  if (!status.contains("ok")) throw std::runtime_error("get_release_status: " + status.dump());
  return status["ok"]["held"]["message_count"].get<int>();
}

std::string StagingJourney::cached_body(const std::string& message_id) const {
  return cache_value("SELECT body FROM messages WHERE message_id = '" + message_id + "'");
}

}  // namespace ombrel::e2e
