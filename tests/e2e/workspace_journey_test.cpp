// Journeys through the connected workspace in the real window: the program under WebKitWebDriver
// (Xvfb), the emulator behind it, and after each journey a look at what the program stored in
// cache.db and what the emulator holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/aws_calls.hpp"
#include "aws/s3.hpp"
#include "journey.hpp"
#include "testing/run.hpp"
#include "testing/store_fixture.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

// The rows the message list has loaded (the grid's row count: only the rows in view are drawn).
int loaded_rows(WebDriverSession& page) {
  const auto grid = page.find(css("[role=grid][aria-label=Messages]"));
  const auto count = page.attribute(grid, "aria-rowcount");
  return count ? std::stoi(*count) : -1;
}

void wait_for_loaded_rows(WebDriverSession& page, int wanted) {
  page.wait_until(std::to_string(wanted) + " loaded rows", [&](std::string& seen) {
    const int rows = loaded_rows(page);
    seen = std::to_string(rows) + " rows";
    return rows == wanted;
  });
}

std::string footer_text(WebDriverSession& page) {
  return page.text_of(page.find(named("*", "Queue session status")));
}

json read_json_file(const std::filesystem::path& file) {
  return json::parse(testing::read_file(file), nullptr, false);
}

// Where the "Connected for this session only" notice lies: whether the banner itself is opaque (a
// layer of the notice or of the ancestors that hold it alone: beyond them lies the rest of the page,
// whose background says nothing of what is drawn under the notice), whether anything else is drawn
// under or over it, whether it overlaps the filters bar, which controls outside it it overlaps, and
// whether the workspace's footer is still in the window.
json session_only_notice_layout(WebDriverSession& page) {
  return page.execute(R"(
const notice = [...document.querySelectorAll('[role=alert]')].find((e) => e.textContent.includes('Connected for this session only'));
if (!notice) return null;
const alpha = (color) => {
  if (color === 'transparent') return 0;
  const slash = color.match(/\/\s*([\d.]+)\s*\)$/);
  if (slash) return Number(slash[1]);
  const rgba = color.match(/^rgba\([^,]+,[^,]+,[^,]+,\s*([\d.]+)\)$/);
  return rgba ? Number(rgba[1]) : 1;
};
const layers = [];
for (let e = notice; e; e = e.parentElement) {
  layers.push(getComputedStyle(e).backgroundColor);
  if (!e.parentElement || e.parentElement.children.length > 1) break;
}
const box = notice.getBoundingClientRect();
const others = new Set();
for (const [x, y] of [[0.02, 0.5], [0.5, 0.5], [0.98, 0.5], [0.5, 0.1], [0.5, 0.9], [0.25, 0.5], [0.75, 0.5]]) {
  for (const e of document.elementsFromPoint(box.left + x * box.width, box.top + y * box.height)) {
    if (!notice.contains(e) && !e.contains(notice)) others.add(e.getAttribute('aria-label') || e.className || e.tagName);
  }
}
const footer = document.querySelector('[aria-label="Queue session status"]');
const overlaps = (r) => r.width > 0 && r.height > 0 && r.left < box.right && box.left < r.right && r.top < box.bottom && box.top < r.bottom;
const bar = document.querySelector('.message-filters-bar');
const controls = 'button, input, select, textarea, a[href], [role=button], [role=tab], [role=checkbox], [role=switch], [role=combobox], [role=row], [role=option], [tabindex]';
return {
  opaque: layers.some((color) => alpha(color) === 1),
  layers,
  others: [...others],
  footerInWindow: footer ? footer.getBoundingClientRect().bottom <= window.innerHeight && footer.getBoundingClientRect().height > 0 : null,
  box: [box.left, box.top, box.right, box.bottom],
  coversFiltersBar: bar ? overlaps(bar.getBoundingClientRect()) : null,
  covered: [...document.querySelectorAll(controls)]
    .filter((e) => !notice.contains(e) && e.offsetParent !== null && overlaps(e.getBoundingClientRect()))
    .map((e) => e.getAttribute('aria-label') || e.textContent.trim().slice(0, 40) || e.tagName),
};)");
}

// ---- the harness and the gate (no connection needed) ----

TEST_F(Journey, TheGateIsPassedOnceAndRemembered) {
  page().wait_for_text("Before you use Ombrel");
  const auto shot = page().screenshot("policy-gate");
  EXPECT_EQ(testing::read_file(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  agree_to_the_policy();
  EXPECT_EQ(cache_value("SELECT count(*) FROM app_settings WHERE key = 'policy_acceptance'"), "1");

  restart_program();
  EXPECT_EQ(page().invoke("get_policy_acceptance")["ok"]["accepted"], true);
  // The gate asks again at every start; once answered it stays away.
  page().wait_until("the page to settle behind the gate", [&](std::string& seen) {
    seen = page().page_text();
    return page()
        .try_find(
            css("[data-testid=app-frame], .startup-screen-shell, [data-testid=startup-screen-shell], .queue-sidebar"))
        .has_value();
  });
  EXPECT_FALSE(page().try_find(button("Agree")).has_value()) << page().page_text();
}

TEST_F(Journey, RealKeyPressesReachTheMenuAccelerators) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  accept_policy();
  // Record the menu's commands as the shell hands them to the page.
  ASSERT_TRUE(page().invoke("plugin:event|listen", {{"event", "menu-command"}}).contains("ok"));
  page().execute(R"(
window.__e2eMenu = [];
const deliver = window.__ombrelEvent;
window.__ombrelEvent = function (name, payload) {
  if (name === 'menu-command') window.__e2eMenu.push(JSON.parse(payload));
  return deliver?.apply(this, arguments);
};)");
  for (const auto& [keys, command] : {std::pair{"ctrl+f", "focus-search"}, std::pair{"ctrl+r", "refresh-messages"},
                                      std::pair{"ctrl+shift+k", "clear-filters"}}) {
    page().press_keys(keys);
    page().wait_until(std::string(keys) + " to send " + command, [&](std::string& seen) {
      const json got = page().execute("return window.__e2eMenu;");
      seen = got.dump();
      return !got.empty() && got.back() == command;
    });
  }
}

// ---- the start screen and the setup dialog ----

TEST_F(Journey, TheFirstRunCardOffersTheSetup) {
  accept_policy();
  page().wait_for_text("Configure an AWS account or compatible endpoint to start viewing and managing SQS queues.");
  page().wait_for(button("Set Up AWS Credentials"));
  page().screenshot("start-screen");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "preferences.json") &&
               read_json_file(data_dir() / "preferences.json").value("saved_config", json()).is_object());
}

TEST_F(Journey, TheSetupDialogRefusesIncompleteOrMalformedInput) {
  accept_policy();
  page().click(button("Set Up AWS Credentials"));
  page().wait_for_text("AWS Credentials Setup");
  page().click(tab("AWS-compatible"));
  page().type_into(dialog_field("Compatible endpoint URL"), "");
  page().click(button("Test connection"));
  page().wait_for_text("Compatible endpoint URL, region, and credentials are required");

  page().type_into(dialog_field("Compatible endpoint URL"), "not a url");
  page().type_into(dialog_field("Region"), "us-east-1");
  page().type_into(dialog_field("Access Key ID"), "journey");
  page().type_into(dialog_field("Secret Access Key"), "journey-secret");
  page().click(button("Test connection"));
  page().wait_for_text("Please enter a valid compatible endpoint URL");
  EXPECT_FALSE(page().try_find(button("Save connection")).has_value());
  // Nothing was stored.
  const auto preferences = data_dir() / "preferences.json";
  EXPECT_FALSE(std::filesystem::exists(preferences) &&
               read_json_file(preferences).value("saved_config", json()).is_object());
}

TEST_F(Journey, ConnectsToTheEmulatorAndListsItsQueuesByGroup) {
  const std::string dead_letter = queues().create_queue("journey-orders-dlq");
  queues().create_queue("journey-orders",
                        {{"RedrivePolicy", json{{"deadLetterTargetArn", queues().queue_arn(dead_letter)},
                                                {"maxReceiveCount", "3"}}
                                               .dump()}});
  queues().create_queue("journey-events.fifo", {{"FifoQueue", "true"}});
  accept_policy();

  test_connection_through_setup();
  EXPECT_TRUE(std::regex_search(page().page_text(), std::regex(R"(\b\d+ms\b)", std::regex::icase)))
      << page().page_text();
  save_tested_connection();

  // Each group under its heading, in the order Standard, FIFO, Dead-letter.
  page().wait_until("the three groups of the rail", [&](std::string& seen) {
    const json groups = page().execute(R"(
return [...document.querySelectorAll('.queue-rail-section')].map((section) => ({
  text: section.textContent.trim(),
  items: [...section.querySelectorAll('.queue-list-item')].map((item) => item.textContent.trim()),
}));)");
    seen = groups.dump();
    if (groups.size() != 3) return false;
    auto heads = [&](int i, const std::string& label) {
      return groups[i]["text"].get<std::string>().starts_with(label);
    };
    return heads(0, "Standard") && heads(1, "FIFO") && heads(2, "Dead-letter") &&
           groups[0]["items"] == json::array({"journey-orders"}) &&
           groups[1]["items"] == json::array({"journey-events.fifo"}) &&
           groups[2]["items"] == json::array({"journey-orders-dlq"});
  });

  // A custom compatible endpoint (not the LocalStack preset) serves this run only, and the page says
  // so and why, in a notice that can be read (opaque) and that lies over no control of the
  // workspace, the filters bar of a selected queue included.
  page().wait_for_text(
      "The connection was not saved and will be gone when Ombrel closes: custom endpoints are not remembered.");
  EXPECT_NE(page().page_text().find("Connected for this session only"), std::string::npos);
  select_queue("journey-orders");
  const json notice = session_only_notice_layout(page());
  EXPECT_EQ(notice["opaque"], true) << notice.dump();
  EXPECT_EQ(notice["others"], json::array()) << notice.dump();
  EXPECT_EQ(notice["footerInWindow"], true) << notice.dump();
  EXPECT_EQ(notice["coversFiltersBar"], false) << notice.dump();
  EXPECT_EQ(notice["covered"], json::array()) << notice.dump();
  const auto shot = page().screenshot("session-only-notice");
  EXPECT_EQ(
      std::system(
          ("import -window root '" + (shot.parent_path() / "session-only-notice-root.png").string() + "'").c_str()),
      0);
  page().click(button("Dismiss session-only notice"));
  page().wait_for_absence(text("Connected for this session only"));

  // The listed queues are cached. preferences.json keeps no such choice, and never its secret;
  // neither does cache.db.
  EXPECT_EQ(cache_value("SELECT count(*) FROM queues WHERE name LIKE 'journey-%'"), "3");
  const json preferences = read_json_file(data_dir() / "preferences.json");
  EXPECT_TRUE(preferences.is_object() && preferences.value("saved_config", json()).is_null()) << preferences.dump();
  EXPECT_EQ(testing::read_file(data_dir() / "preferences.json").find("journey-secret"), std::string::npos);
  for (const char* file : {"cache.db", "cache.db-wal"}) {
    if (!std::filesystem::exists(data_dir() / file)) continue;
    const std::string bytes = testing::read_file(data_dir() / file);
    EXPECT_EQ(bytes.find("journey-secret"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("\"endpoint_url\""), std::string::npos) << file;
  }

  // So a restart offers the setup again.
  restart_program();
  page().wait_for(button("Set Up AWS Credentials"));
}

TEST_F(Journey, ASaveLeftByClosingTheSetupStillSwitchesThePage) {
  queues().create_queue("journey-orders");
  accept_policy();
  connect_through_setup();
  const Locator region_button = [](const std::string& region) {
    return xpath("//header[contains(@class,'workspace-toolbar')]//button[normalize-space(.)=" + xpath_literal(region) +
                 "]");
  }("us-east-1");
  page().wait_for(region_button);
  page().wait_for(xpath("//*[contains(@class,'queue-list-item')][contains(normalize-space(.),'journey-orders')]"));

  // A second connection: the same emulator under another key id, in another region.
  page().click(button("AWS credentials"));
  page().click(tab("AWS-compatible"));
  page().type_into(dialog_field("Compatible endpoint URL"), endpoint());
  page().type_into(dialog_field("Region"), "eu-west-1");
  page().type_into(dialog_field("Access Key ID"), "journey-2");
  page().type_into(dialog_field("Secret Access Key"), "journey-secret-2");
  page().click(button("Test connection"));
  page().wait_for_text("Connection Successful");

  // "Save connection", and Escape at once: one script presses both, so the dialog is gone before
  // the save has even asked whether messages are held.
  page().execute(
      "arguments[0].click();"
      "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));",
      json::array({page().find(button("Save connection")).reference()}));
  page().wait_for_absence(text("AWS Credentials Setup"));

  // The core saved the new connection, and the page works with it.
  page().wait_until("the core to keep the new connection", [&](std::string& seen) {
    seen = page().invoke("get_current_aws_config").dump();
    const json config = json::parse(seen)["ok"];
    return config.is_object() && config.value("access_key_id", "") == "journey-2" &&
           config.value("region", "") == "eu-west-1";
  });
  page().wait_for(xpath("//header[contains(@class,'workspace-toolbar')]//button[normalize-space(.)='eu-west-1']"));
  EXPECT_FALSE(page().try_find(region_button).has_value());
  page().screenshot("setup-closed-while-saving");
}

// A LocalStack connection (key "journey", secret "journey-secret") at `endpoint` saved in
// preferences.json as a former version of the file did, its secret still in the clear: the page's
// setup cannot point the preset at the emulator. The program moves the secret into the keyring at
// its start.
void save_localstack_connection_in_the_clear(const std::filesystem::path& data_dir, const std::string& endpoint) {
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "preferences.json") << json{
      {"saved_config",
       {{"target", "aws_compatible"},
        {"endpoint_url", endpoint},
        {"region", "us-east-1"},
        {"access_key_id", "journey"},
        {"secret_access_key", "journey-secret"},
        {"preset", "localstack"}}},
      {"last_used_profile", nullptr}}.dump();
}

TEST_F(Journey, ASavedEndpointThatIsDownCanBeTriedAgain) {
  queues().create_queue("journey-orders");
  accept_policy();
  // preferences.json keeps a compatible endpoint only with the LocalStack preset, whose address the
  // page's setup cannot point at the emulator: the journey saves one as a former version of the
  // file did, its secret still in the clear, at the emulator's address.
  stop_program();
  save_localstack_connection_in_the_clear(data_dir(), endpoint());
  // The program connects with the saved choice at its start, and moves the secret into the keyring.
  start_program();
  page().wait_for(xpath("//*[contains(@class,'queue-list-item')][contains(normalize-space(.),'journey-orders')]"));
  EXPECT_EQ(testing::read_file(data_dir() / "preferences.json").find("journey-secret"), std::string::npos);
  // Again after a restart, the secret read back from the keyring.
  restart_program();
  page().wait_for(xpath("//*[contains(@class,'queue-list-item')][contains(normalize-space(.),'journey-orders')]"));
  stop_program();
  stop_emulator();

  start_program();
  page().wait_for_text("Couldn\u2019t connect");
  page().wait_for_text(
      "Ombrel couldn\u2019t reach your saved target. Check your network and credentials, then try again.");
  // The attempt against a closed port ends quickly: note the card however briefly it shows.
  page().watch_for_text("Connecting to compatible endpoint\u2026");
  page().click(button("Try again"));
  page().wait_until("the auto-connect card", [&](std::string& seen) {
    seen = page().page_text();
    return page().text_was_shown("Connecting to compatible endpoint\u2026");
  });
  page().wait_for_text("Couldn\u2019t connect");
  // The saved choice survived the failed attempts.
  EXPECT_EQ(read_json_file(data_dir() / "preferences.json")["saved_config"]["endpoint_url"], endpoint());
}

// The secret the private keyring holds for the journey's connection (secret-tool), or "" when none.
std::string keyring_secret(const std::string& access_key_id) {
  std::unique_ptr<FILE, decltype(&pclose)> tool(
      popen(("secret-tool lookup access_key_id " + access_key_id + " 2>/dev/null").c_str(), "r"), &pclose);
  std::string out;
  char chunk[256];
  for (std::size_t read; tool && (read = fread(chunk, 1, sizeof chunk, tool.get())) > 0;) out.append(chunk, read);
  return out;
}

// A purge whose connection secret the keyring keeps (the program under the LD_PRELOAD library of
// tests/testing, a keyring that refuses to delete): the local data is deleted, the page starts
// again as after any purge and says in words that the secret is still in the system keyring; the
// next start that can reach the keyring deletes it, and says nothing more.
TEST_F(Journey, APurgeWhoseSecretTheKeyringKeepsStartsThePageAgainAndSaysSo) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  queues().create_queue("journey-orders");
  accept_policy();
  stop_program();
  save_localstack_connection_in_the_clear(data_dir(), endpoint());
  record_exit_status(
      {"LD_PRELOAD=" OMBREL_REFUSED_SECRET_DELETION_SHIM, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
  start_program();
  page().wait_for(xpath("//*[contains(@class,'queue-list-item')][contains(normalize-space(.),'journey-orders')]"));
  ASSERT_EQ(keyring_secret("journey"), "journey-secret");
  page().click(button("Settings"));
  page().wait_for(css("[data-testid=settings-screen]"));
  const auto purge = page().wait_for(button("Delete all local data…"));
  page().execute("arguments[0].scrollIntoView({block: 'center'}); arguments[0].focus();",
                 json::array({purge.reference()}));
  page().press_keys("Return");
  page().wait_for_text("Delete All Local Data");
  const auto confirm = page().wait_for(button("Delete All Data"));
  page().execute("arguments[0].focus();", json::array({confirm.reference()}));
  page().press_keys("Return");

  // The page starts again, past the policy gate, on the start screen, and says why the secret stays.
  page().wait_for(button("Set Up AWS Credentials"));
  page().wait_for_text("Connection secret still in the system keyring");
  page().wait_for_text(
      "The local data was deleted, but the connection's secret is still in the system keyring (The "
      "keyring refused to delete the item\\n\\x1b[2Jat once). Ombrel removes it at its next start that "
      "can reach the keyring.");
  EXPECT_FALSE(page().try_find(button("Agree")).has_value());
  EXPECT_FALSE(page().try_find(text("Could not delete local data. Please try again.")).has_value());
  page().screenshot("secret-left-in-keyring");
  EXPECT_EQ(cache_value("SELECT count(*) FROM queues"), "0");
  EXPECT_EQ(cache_value("SELECT group_concat(key) FROM app_settings"), "policy_acceptance");
  EXPECT_FALSE(read_json_file(data_dir() / "keyring-items.json")["owed"].empty()) << "the deletion is owed";
  EXPECT_EQ(read_json_file(data_dir() / "preferences.json"),
            json::parse(R"({"saved_config":null,"last_used_profile":null})"));
  EXPECT_EQ(keyring_secret("journey"), "journey-secret") << "kept by the keyring";

  record_exit_status();
  restart_program();
  page().wait_for(button("Set Up AWS Credentials"));
  EXPECT_FALSE(page().try_find(text("Connection secret still in the system keyring")).has_value());
  EXPECT_EQ(keyring_secret("journey"), "") << "deleted by the start";
  EXPECT_EQ(cache_value("SELECT group_concat(key) FROM app_settings"), "policy_acceptance");
}

// ---- fetching and the message list ----

TEST_F(Journey, FetchesTheRequestedNumberOfMessages) {
  const std::string url = queues().create_queue("journey-orders");
  for (int i = 0; i < 25; ++i) queues().send(url, json{{"order", i}}.dump());
  open_queue("journey-orders");

  fetch(10);
  wait_for_loaded_rows(page(), 10);
  page().wait_until("the footer to count 10 cached", [&](std::string& seen) {
    seen = footer_text(page());
    return std::regex_search(seen, std::regex(R"(Cached\s*10\b)", std::regex::icase));
  });
  page().screenshot("workspace-messages");
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = '" + cached_queue_id("journey-orders") + "'"),
            "10");
  EXPECT_EQ(queues().message_count(url), 25);  // a fetch deletes nothing

  // An empty count reads as 0: nothing to fetch.
  page().type_into(css("#queue-sidebar-fetch-count"), "");
  page().wait_for_enabled(button("Fetch Messages"), false);
}

TEST_F(Journey, PagesThroughTwoHundredFiftyCachedMessages) {
  const std::string url = queues().create_queue("journey-orders");
  for (int i = 0; i < 250; ++i) queues().send(url, json{{"order", i}}.dump());
  open_queue("journey-orders");
  fetch(250);
  ASSERT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = '" + cached_queue_id("journey-orders") + "'"),
            "250");

  page().wait_for_text("Showing 100 of 250 messages");
  wait_for_loaded_rows(page(), 100);
  page().click(button("Load older messages"));
  page().wait_for_text("Showing 200 of 250 messages");
  page().click(button("Load older messages"));
  wait_for_loaded_rows(page(), 250);
  page().wait_for_absence(button("Load older messages"));
}

TEST_F(Journey, ASearchOverTheLimitIsNotAskedAndTheListKeepsItsRows) {
  const std::string url = queues().create_queue("journey-orders");
  for (int i = 0; i < 10; ++i) queues().send(url, json{{"order", i}}.dump());
  open_queue("journey-orders");
  fetch(10);
  wait_for_loaded_rows(page(), 10);
  const std::string queue_id = cached_queue_id("journey-orders");
  const auto wait_for_saved_length = [&](int wanted) {
    // The view state is saved 400 ms after the last change: by then a query of the term asked at
    // the change has long been answered.
    page().wait_until("a search of " + std::to_string(wanted) + " characters in cache.db", [&](std::string& seen) {
      seen = cache_value("SELECT length(search_term) FROM queue_ui_state WHERE queue_id = '" + queue_id + "'");
      return seen == std::to_string(wanted);
    });
  };
  // 1,000 characters put in at once, as a paste does (the editor's own insertion, one input event):
  // the word and spaces, which finds all ten.
  page().execute(
      "arguments[0].focus(); arguments[0].select(); document.execCommand('insertText', false, arguments[1]);",
      json::array({page().find(field("Search messages")).reference(), "order" + std::string(995, ' ')}));
  wait_for_saved_length(1000);
  wait_for_loaded_rows(page(), 10);
  EXPECT_FALSE(page().try_find(text("Searches are limited to 1,000 characters.")).has_value());
  const std::vector<std::string> failures = {"Unable to load cached messages", "Unknown error",
                                             "No messages match your filters"};
  for (const std::string& failure : failures) page().watch_for_text(failure);

  // The 1,001st, typed: the field says so, the core is not asked, and the list keeps its rows.
  page().send_keys(page().find(field("Search messages")), " ");
  page().wait_for_text("Searches are limited to 1,000 characters.");
  wait_for_saved_length(1001);
  EXPECT_EQ(loaded_rows(page()), 10);
  for (const std::string& failure : failures) EXPECT_FALSE(page().text_was_shown(failure)) << failure;
  page().screenshot("search-over-the-limit");
}

// The preview of the list's first row, and what cache.db holds first in that order.
std::string first_row_preview(WebDriverSession& page) {
  return page.text_of(
      page.find(css("[role=grid][aria-label=Messages] [role=row][aria-rowindex='1'] [role=gridcell][title]")));
}

TEST_F(Journey, ASortTurnedBackStartsAgainFromTheFirstPage) {
  const std::string url = queues().create_queue("journey-orders");
  for (int i = 0; i < 150; ++i) queues().send(url, json{{"order", i}}.dump());
  open_queue("journey-orders");
  fetch(200);
  const std::string queue_id = cached_queue_id("journey-orders");
  ASSERT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = '" + queue_id + "'"), "150");
  const auto first_cached = [&](const std::string& direction) {
    return cache_value("SELECT preview_text FROM messages WHERE queue_id = '" + queue_id +
                       "' ORDER BY sent_timestamp_ms " + direction + ", message_id ASC LIMIT 1");
  };
  const auto wait_for_first_row = [&](const std::string& wanted) {
    page().wait_until("the first row to read " + wanted, [&](std::string& seen) {
      seen = first_row_preview(page());
      return seen == wanted;
    });
  };

  page().wait_for_text("Showing 100 of 150 messages");
  page().click(button("Load older messages"));
  wait_for_loaded_rows(page(), 150);
  page().wait_for_absence(button("Load older messages"));

  // Oldest first: a first page of its own.
  page().click(button("Sent Date"));
  wait_for_first_row(first_cached("ASC"));
  page().wait_for_text("Showing 100 of 150 messages");
  wait_for_loaded_rows(page(), 100);

  // Newest first again: the first page once more, not the older page loaded before.
  page().click(button("Sent Date"));
  wait_for_first_row(first_cached("DESC"));
  page().wait_for_text("Showing 100 of 150 messages");
  wait_for_loaded_rows(page(), 100);
  page().wait_for_enabled(button("Load older messages"));
}

TEST_F(Journey, EmptyDateFieldsReadEmpty) {
  queues().create_queue("journey-orders");
  open_queue("journey-orders");
  const auto drawn = [&](const std::string& name) {
    return page().execute(R"(
const input = [...document.querySelectorAll('input')].find((i) => i.getAttribute('aria-label') === arguments[0]);
return { value: input.value, type: input.type, placeholder: input.placeholder, shown: input.matches(':placeholder-shown') };)",
                          json::array({name}));
  };
  for (const std::string name : {"Start date and time", "End date and time"}) {
    page().wait_for_enabled(field(name));
    const json seen = drawn(name);
    EXPECT_EQ(seen["value"], json("")) << name << ": " << seen.dump();
    EXPECT_EQ(seen["placeholder"], json("YYYY-MM-DD HH:MM")) << name << ": " << seen.dump();
    EXPECT_EQ(seen["shown"], json(true)) << name << ": " << seen.dump();
  }
  page().screenshot("empty-date-fields");

  // A typed bound is a filter in force, stored in the input's own form.
  page().type_into(field("Start date and time"), "2025-03-01 14:05");
  page().wait_for(button("Clear start date filter"));
  const std::string queue_id = cached_queue_id("journey-orders");
  page().wait_until("the start date in cache.db", [&](std::string& seen) {
    seen = cache_value("SELECT date_range_start FROM queue_ui_state WHERE queue_id = '" + queue_id + "'");
    return seen == "2025-03-01T14:05";
  });
  page().screenshot("filled-date-field");

  // Dismissing its chip empties the field again.
  page().click(button("Clear start date filter"));
  page().wait_until("the start field to read empty", [&](std::string& seen) {
    const json now = drawn("Start date and time");
    seen = now.dump();
    return now["value"] == "" && now["shown"] == true;
  });
}

// The local calendar date `days` from today, "YYYY-MM-DD" (the program runs in the test's zone).
std::string local_date(int days) {
  const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The sent time of the list's row `row` (1 for the first) as the list shows it.
std::string shown_sent_time(WebDriverSession& page, int row) {
  const auto label = page.attribute(
      page.find(xpath("//*[starts-with(@aria-label,'Message " + std::to_string(row) + ": sent ')]")), "aria-label");
  if (!label) return {};
  const std::string sent = label->substr(label->find(": sent ") + 7);
  return sent.substr(0, sent.find(", staged:"));
}

TEST_F(Journey, DateFieldsReadWhatTheyShowAndKeepTheBoundWhileItIsEdited) {
  const std::string url = queues().create_queue("journey-orders");
  for (int i = 0; i < 3; ++i) queues().send(url, json{{"order", i}}.dump());
  open_queue("journey-orders");
  fetch(10);
  wait_for_loaded_rows(page(), 3);
  const std::string queue_id = cached_queue_id("journey-orders");
  const auto saved = [&](const std::string& column) {
    return cache_value("SELECT " + column + " FROM queue_ui_state WHERE queue_id = '" + queue_id + "'");
  };
  const auto value_of = [&](const std::string& name) { return page().property(page().find(field(name)), "value"); };
  const auto marked = [&](const std::string& name) {
    return page().attribute(page().find(field(name)), "aria-invalid") == "true";
  };
  const auto wait_for_mark = [&](const std::string& name, bool wanted) {
    page().wait_until(name + (wanted ? " marked invalid" : " not marked"), [&](std::string& seen) {
      seen = value_of(name).dump();
      return marked(name) == wanted;
    });
  };

  // A date alone closes "To" at the end of that day: yesterday leaves nothing in the list.
  const std::string yesterday = local_date(-1);
  page().type_into(field("End date and time"), yesterday);
  page().wait_for_text("to: " + yesterday + " 23:59");
  page().wait_for_text("No messages match your filters");
  page().wait_until("the end bound in cache.db", [&](std::string& seen) {
    seen = saved("date_range_end");
    return seen == yesterday + "T23:59";
  });
  page().click(field("Search messages"));
  EXPECT_EQ(value_of("End date and time"), json(yesterday + " 23:59"));

  // Two Backspaces: a text that does not read is marked and leaves the bound in force, also after
  // the field is left.
  page().click(field("End date and time"));
  page().send_keys(page().find(field("End date and time")), "\uE010\uE003\uE003");  // End, then two Backspaces
  wait_for_mark("End date and time", true);
  page().wait_for(text_containing("Use YYYY-MM-DD"));
  page().screenshot("date-field-marked");
  page().click(field("Search messages"));
  EXPECT_EQ(value_of("End date and time"), json(yesterday + " 23:"));
  EXPECT_TRUE(marked("End date and time"));
  page().wait_for_text("to: " + yesterday + " 23:59");
  page().wait_for_text("No messages match your filters");
  EXPECT_EQ(saved("date_range_end"), yesterday + "T23:59");

  // A day the calendar does not have is marked as well (the field emptied first: no bound).
  page().type_into(field("End date and time"), "2026-02-30 10:00");
  wait_for_mark("End date and time", true);
  page().wait_for_absence(button("Clear end date filter"));

  // Emptied: no bound, every message back.
  page().type_into(field("End date and time"), "");
  wait_for_mark("End date and time", false);
  page().wait_for_absence(button("Clear end date filter"));
  wait_for_loaded_rows(page(), 3);

  // A time copied from the list (to the second) opens "From" at that second: the oldest row's keeps
  // all three; the chip shows the form the field reads.
  const std::string oldest = shown_sent_time(page(), 3);
  ASSERT_FALSE(oldest.empty());
  page().type_into(field("Start date and time"), oldest);
  page().wait_for(button("Clear start date filter"));
  EXPECT_FALSE(marked("Start date and time"));
  page().wait_until("a start bound to the second in cache.db", [&](std::string& seen) {
    seen = saved("date_range_start");
    return std::regex_match(seen, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})"));
  });
  page().wait_for_text("from: " + std::regex_replace(saved("date_range_start"), std::regex("T"), " "));
  wait_for_loaded_rows(page(), 3);
}

TEST_F(Journey, AFacetFilterIsSavedAndComesBackAfterARestart) {
  const std::string url = queues().create_queue("journey-orders");
  for (int i = 0; i < 20; ++i) queues().send(url, json{{"kind", i % 2 == 0 ? "order" : "refund"}, {"n", i}}.dump());
  open_queue("journey-orders");
  fetch(20);
  wait_for_loaded_rows(page(), 20);

  page().click(button("Facet Filters"));
  page().wait_for_text("Facet filters");
  // The groups start closed: open "kind", then tick its value "order" (a label around the box).
  page().click(xpath("//button[@aria-expanded][starts-with(normalize-space(.),'kind')]"));
  page().click(
      xpath("//label[normalize-space(.)='order' or starts-with(normalize-space(.),'order ') or "
            "(starts-with(normalize-space(.),'order') and translate(substring-after(normalize-space(.),'order'),"
            "'0123456789','')='')]"));
  wait_for_loaded_rows(page(), 10);
  page().wait_for(button("Clear facet body:kind filter"));

  // Saved a moment after the change.
  const std::string queue_id = cached_queue_id("journey-orders");
  page().wait_until("the view state in cache.db", [&](std::string& seen) {
    seen = cache_value("SELECT attribute_filter FROM queue_ui_state WHERE queue_id = '" + queue_id + "'");
    return json::parse(seen, nullptr, false) == json{{"body:kind", {"order"}}};
  });

  // The custom endpoint serves one run: the restarted program is connected again through the setup.
  restart_program();
  connect_through_setup();
  select_queue("journey-orders");
  page().wait_for(button("Clear facet body:kind filter"));
  wait_for_loaded_rows(page(), 10);
}

// ---- clearing a queue's cache ----

// Caches `count` small order messages of the queue in the store at `file` through the store's own
// write path, in batches as a fetch hands them over, while no program uses the file.
void cache_orders(const std::filesystem::path& file, const std::string& queue_id, const std::string& queue_name,
                  int count) {
  support::Runtime runtime(2);
  auto db = ombrel::testing::run_to_end(runtime, database::Database::open(file, runtime.executor()));
  ASSERT_TRUE(db) << db.error().display_text();
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  constexpr int kBatch = 500;
  constexpr int kFields = 30;
  for (int first = 0; first < count; first += kBatch) {
    std::vector<records::CachedMessage> batch;
    for (int n = first; n < std::min(count, first + kBatch); ++n) {
      // An order of a few dozen fields, each a facet of the message.
      json body = {{"order", n}, {"status", n % 3 == 0 ? "paid" : "open"}, {"channel", n % 2 == 0 ? "web" : "pos"}};
      for (int field = 0; field < kFields; ++field)
        body["field" + std::to_string(field)] = "value " + std::to_string((n + field) % 97);
      auto message = database::testing::make_message(queue_id, "seeded-" + std::to_string(n), now_ms - count + n,
                                                      body.dump(), {}, now_ms);
      message.queue_name = queue_name;
      batch.push_back(std::move(message));
    }
    const auto written = ombrel::testing::run_to_end(runtime, (*db)->cache_messages(batch));
    ASSERT_TRUE(written) << written.error().display_text();
  }
}

// Another connection's write transaction on the store at `file`, held from the constructor's return
// until release(): a write of the program meanwhile waits for it, up to its busy timeout of 5 s.
class StoreWriteLock {
 public:
  StoreWriteLock(const std::filesystem::path& file, const std::filesystem::path& taken)
      : shell_(popen(("sqlite3 -cmd '.timeout 10000' " + quoted(file) + " >/dev/null").c_str(), "w")) {
    if (shell_ == nullptr) throw std::runtime_error("sqlite3 could not be started");
    std::fprintf(shell_, "BEGIN IMMEDIATE;\n.shell touch %s\n", quoted(taken).c_str());
    std::fflush(shell_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(taken)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the store's write lock was not taken");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  ~StoreWriteLock() { release(); }

  void release() {
    if (shell_ == nullptr) return;
    std::fputs("COMMIT;\n.quit\n", shell_);
    pclose(shell_);
    shell_ = nullptr;
  }

 private:
  FILE* shell_;
};

TEST_F(Journey, ClearingALargeCacheShowsTheClearRunningUntilItAnswers) {
  constexpr int kCached = 8000;
  queues().create_queue("journey-orders");
  open_queue("journey-orders");  // the queue listed: cache.db holds its row
  const std::string queue_id = cached_queue_id("journey-orders");
  stop_program();
  cache_orders(cache_db(), queue_id, "journey-orders", kCached);
  ASSERT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = '" + queue_id + "'"), std::to_string(kCached));

  // The custom endpoint serves one run: the restarted program is connected again through the setup.
  start_program();
  connect_through_setup();
  select_queue("journey-orders");
  page().wait_until("the footer to count 8000 cached", [&](std::string& seen) {
    seen = footer_text(page());
    return std::regex_search(seen, std::regex(R"(Cached\s*8,?000\b)", std::regex::icase));
  });
  const Locator rail_clear = named(".queue-sidebar button", "Clear Cache");
  // Whether the rail's button shows the clear running: "Clearing..." with a spinner, disabled.
  auto clear_shown_running = [&](std::string& seen) {
    const json buttons = page().execute(R"(
return [...document.querySelectorAll('.queue-sidebar button')].map((b) => ({
  text: b.textContent.trim(), disabled: b.disabled, spinner: b.querySelector('svg.animate-spin') !== null,
}));)");
    seen = "the rail's buttons: " + buttons.dump();
    for (const json& b : buttons) {
      if (b["text"] == "Clearing..." && b["disabled"] == true && b["spinner"] == true) return true;
    }
    return false;
  };

  page().click(rail_clear);
  page().wait_for(named("[role=dialog] button", "Clear Cache"));
  // The store is busy with another writer when the user says yes: the clear runs until it has
  // waited for it and done its work. The screenshot lies between two looks that both see the clear
  // running (one clear never shows as running again once answered), so it shows the running state.
  {
    StoreWriteLock busy(cache_db(), data_dir().parent_path() / "store-locked");
    page().click(named("[role=dialog] button", "Clear Cache"));
    page().wait_until("the clear to show as running", clear_shown_running);
    page().screenshot("clear-cache-running");
    std::string after_shot;
    EXPECT_TRUE(clear_shown_running(after_shot)) << "the clear had ended when the screenshot was done: " << after_shot;
    EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = '" + queue_id + "'"),
              std::to_string(kCached));
    // No fetch of the queue starts while its clear runs: what it stored would be the clear's to delete.
    const json fetch_disabled = page().execute(R"(
return [...document.querySelectorAll('.queue-sidebar button')]
  .filter((b) => b.textContent.trim() === 'Fetch Messages').map((b) => b.disabled);)");
    EXPECT_EQ(fetch_disabled, json::array({true})) << "the rail's Fetch Messages while the clear runs";
  }

  // Answered: the queue holds no cached message, and the button is back (disabled: nothing to clear).
  page().wait_for_enabled(rail_clear, false, std::chrono::seconds(120));
  page().wait_for_enabled(named(".queue-sidebar button", "Fetch Messages"));
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE queue_id = '" + queue_id + "'"), "0");
  page().wait_until("the footer to count 0 cached", [&](std::string& seen) {
    seen = footer_text(page());
    return std::regex_search(seen, std::regex(R"(Cached\s*0\b)", std::regex::icase));
  });
}

// ---- the inspector and an S3-held payload ----

TEST_F(Journey, AnS3HeldPayloadIsRetrievedByHand) {
  {
    support::Runtime runtime(1);
    aws::S3Client s3(aws::testing::loopback_config(endpoint()));
    ombrel::testing::run_to_end(runtime, aws::testing::s3_raw(s3.core(), "PUT", "/journey-payloads"));
    ombrel::testing::run_to_end(
        runtime, aws::testing::s3_raw(s3.core(), "PUT", "/journey-payloads/order-1536", std::string(1536, 'p'),
                                      {{"Content-Type", "text/plain"}}));
  }
  const std::string url = queues().create_queue("journey-orders");
  queues().send(url, json::array({"software.amazon.payloadoffloading.PayloadS3Pointer",
                                  {{"s3BucketName", "journey-payloads"}, {"s3Key", "order-1536"}}})
                         .dump());
  open_queue("journey-orders");
  fetch(10);
  wait_for_loaded_rows(page(), 1);

  page().click(xpath("//*[starts-with(@aria-label,'Message 1: sent ')]"));
  page().wait_for(text_containing("Manual retrieval required"));
  page().click(button("Retrieve"));
  page().wait_for_text("Manually retrieved (1.5 KB)");
  page().click(tab("S3"));
  page().wait_for(button("Copy S3 payload"));
  page().screenshot("inspector");

  const auto row = cache_rows("SELECT external_payload_status, length(resolved_body) FROM messages WHERE queue_id = '" +
                              cached_queue_id("journey-orders") + "'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"manual_resolved", "1536"}));
}

// ---- live tail ----

TEST_F(Journey, LiveTailShowsAMessageSentMeanwhile) {
  const std::string url = queues().create_queue("journey-orders");
  open_queue("journey-orders");

  page().click(button("Live Tail"));
  page().wait_for(button("Stop Tail"));
  queues().send(url, R"({"tailed":"journey-tail-marker"})");
  page().wait_for(text_containing("journey-tail-marker"));
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages WHERE body LIKE '%journey-tail-marker%'"), "1");

  page().click(button("Stop Tail"));
  page().wait_for(button("Live Tail"));
}

// ---- the native menu's commands through real keys ----

TEST_F(Journey, MenuCommandsThroughTheirAccelerators) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string url = queues().create_queue("journey-orders");
  for (int i = 0; i < 12; ++i)
    queues().send(url, json{{"order", i}, {"note", i % 3 == 0 ? "urgent" : "routine"}}.dump());
  open_queue("journey-orders");
  page().type_into(css("#queue-sidebar-fetch-count"), "5");

  // Fetch Messages (Ctrl+R) acts only while the focus is outside text entries.
  page().execute("document.activeElement?.blur();");
  page().press_keys("ctrl+r");
  wait_for_loaded_rows(page(), 5);
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages"), "5");

  // Focus Search (Ctrl+F) puts the focus in the search box.
  page().press_keys("ctrl+f");
  wait_for_focus("Search messages");
  page().type_into(field("Search messages"), "urgent");
  page().wait_for(button("Clear"));

  // Clear Filters (Ctrl+Shift+K) empties the search.
  page().press_keys("ctrl+shift+k");
  page().wait_until("the search box to be empty", [&](std::string& seen) {
    const json value = page().property(page().find(field("Search messages")), "value");
    seen = value.dump();
    return value == "";
  });
}

}  // namespace
}  // namespace ombrel::e2e
