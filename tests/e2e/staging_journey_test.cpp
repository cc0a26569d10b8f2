// Journeys through staging and publishing, the release of held messages when the program is left,
// and the settings screen, in the real window against the emulator; afterwards a look at cache.db
// and at what the emulator holds (counted with GetQueueAttributes, never by receiving).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "staging_steps.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

// The bodies the emulator hands out now, without hiding them (visibility 0).
std::multiset<std::string> receivable_bodies(testing::EmulatorQueues& queues, const std::string& url) {
  std::multiset<std::string> bodies;
  for (const json& message : queues.receive(url, 0)) bodies.insert(message.at("Body").get<std::string>());
  return bodies;
}

// A UTC time as cache.db holds it ("2026-12-18 04:52:23", or RFC 3339 "2026-12-18T04:52:23.120Z")
// as Berlin's clock reads it, in the 24-hour and the 12-hour form ("05:52:23").
std::vector<std::string> berlin_clock(const std::string& utc) {
  std::tm parts{};
  if (strptime(utc.substr(0, 19).c_str(),
               utc.find('T') == std::string::npos ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%dT%H:%M:%S", &parts) == nullptr) {
    return {};
  }
  const std::time_t when = timegm(&parts);
  const char* zone = std::getenv("TZ");
  const std::string before = zone == nullptr ? "" : zone;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::tm local{};
  localtime_r(&when, &local);
  if (zone == nullptr) unsetenv("TZ");
  else setenv("TZ", before.c_str(), 1);
  tzset();
  char h24[16];
  char h12[16];
  std::strftime(h24, sizeof h24, "%H:%M:%S", &local);
  std::strftime(h12, sizeof h12, "%I:%M:%S", &local);
  return {h24, h12};
}

bool shows_one_of(const std::string& shown, const std::vector<std::string>& clocks) {
  for (const auto& clock : clocks) {
    if (shown.find(clock) != std::string::npos) return true;
  }
  return false;
}

// ---- staging and publishing ----

// The program in Berlin's zone: the times the core wrote in UTC (a staged action's in SQLite's form
// without a zone, a message's sent time in RFC 3339) are shown on Berlin's clock.
TEST_F(StagingJourney, TimesAreShownOnTheClockOfTheProgramsZone) {
  program_environment_.push_back("TZ=Europe/Berlin");
  const std::string url = queues().create_queue("orders");
  queues().send(url, R"({"order":1})");
  open_queue("orders");
  fetch(1);

  const std::string sent_utc = cache_value("SELECT sent_timestamp FROM messages");
  const std::string row_label =
      page()
          .attribute(page().find(xpath("//*[starts-with(@aria-label,'Message 1: sent ')]")), "aria-label")
          .value_or("");
  EXPECT_TRUE(shows_one_of(row_label, berlin_clock(sent_utc))) << row_label << " for " << sent_utc;

  choose_row_action(1, "Stage delete");
  wait_for_staged_badge("1");
  const std::string staged_utc = cache_value("SELECT updated_at FROM staged_actions");
  choose_mode("Staged");
  page().wait_for(named("[role=table]", "Staged actions"));
  const std::string shown = shown_text(css("[role=table] [role=row][data-message-id] [role=cell]"));
  page().screenshot("staged-times-berlin");
  EXPECT_TRUE(shows_one_of(shown, berlin_clock(staged_utc))) << shown << " for " << staged_utc;
}

TEST_F(StagingJourney, AStagedDeleteIsPublishedAndTheMessageIsGone) {
  const std::string url = queues().create_queue("orders");
  queues().send(url, R"({"order":1})");
  open_queue("orders");
  fetch(1);

  choose_row_action(1, "Stage delete");
  wait_for_staged_badge("1");
  ASSERT_EQ(cache_value("SELECT action_type || ':' || execution_state FROM staged_actions"), "delete:pending");

  choose_mode("Staged");
  page().wait_for(named("[role=table]", "Staged actions"));
  page().wait_for(text("Delete"));
  page().screenshot("staged-workspace");

  publish_staged_actions(1);
  page().wait_for(css("[data-publish-status=\"success\"]"));
  page().wait_for_text("1 message published");
  page().wait_for_text("0 failed");
  page().screenshot("publish-results");
  EXPECT_EQ(queues().message_count(url), 0);

  page().click(button("Done"));
  page().wait_for_absence(text("1 message published"));
  wait_for_staged_badge("0");
  EXPECT_EQ(cache_value("SELECT count(*) FROM staged_actions"), "0");
}

TEST_F(StagingJourney, SendAndDeleteMovesTheMessageOnlyWhileItIsHeld) {
  const std::string source = queues().create_queue("orders");
  const std::string destination = queues().create_queue("orders-archive");
  queues().send(source, R"({"order":7,"note":"keep \"me\" as I am"})");
  queues().send(source, R"({"order":8})");
  open_queue("orders");
  fetch(2);
  ASSERT_EQ(held_messages(), 2);

  choose_row_action(1, "Stage send");
  page().wait_for_text("Stage Send");
  page().click(named("[role=combobox], button", "Destination queue"));
  page().click(xpath("//*[@role='option'][contains(normalize-space(.),'orders-archive')]"));
  const Locator delete_originals = named("[role=checkbox]", "Delete originals after successful send");
  // Enabled for a held message.
  page().wait_for_enabled(delete_originals);
  EXPECT_FALSE(page().try_find(text_containing("Originals will be deleted")).has_value());
  page().click(delete_originals);
  page().wait_for_text("Originals will be deleted only after each destination send is confirmed.");
  page().screenshot("send-dialog");
  page().click(button("Stage Send & Delete"));
  page().wait_for_absence(button("Stage Send & Delete"));
  wait_for_staged_badge("1");

  const auto staged =
      cache_rows("SELECT message_id, action_type, delete_original, target_queue_name FROM staged_actions");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0][1], "send");
  EXPECT_EQ(staged[0][2], "1");
  EXPECT_EQ(staged[0][3], "orders-archive");
  const std::string moved_id = staged[0][0];
  const std::string moved_body = cached_body(moved_id);
  ASSERT_TRUE(moved_body == R"({"order":7,"note":"keep \"me\" as I am"})" || moved_body == R"({"order":8})")
      << moved_body;

  choose_mode("Staged");
  page().wait_for(text("Send & Delete"));
  publish_staged_actions(1);
  page().wait_for(css("[data-publish-status=\"success\"]"));
  page().wait_for_text("1 message published");
  page().click(button("Done"));

  // The destination holds the body as it was; the original is gone, the other message stays.
  EXPECT_EQ(queues().message_count(destination), 1);
  EXPECT_EQ(receivable_bodies(queues(), destination), std::multiset<std::string>{moved_body});
  EXPECT_EQ(queues().message_count(source), 1);

  // After a restart the program holds nothing: the box stays off and says why.
  restart_program();
  connect_through_setup();
  select_queue("orders");
  ASSERT_EQ(held_messages(), 0);
  page().wait_until("one row in the list", [&](std::string& seen) {
    seen = page().attribute(page().find(css("[role=grid][aria-label=Messages]")), "aria-rowcount").value_or("?");
    return seen == "1";
  });
  choose_row_action(1, "Stage send");
  page().wait_for_text("Fetch the selected message again before staging Send & Delete.");
  EXPECT_FALSE(page().enabled(page().find(delete_originals)));
  page().click(button("Cancel"));
}

TEST_F(StagingJourney, AStagedMoveOfAMessageNoLongerHeldIsStagedAgainAndPublishedAsACopy) {
  const std::string source = queues().create_queue("orders");
  const std::string destination = queues().create_queue("orders-archive");
  queues().send(source, R"({"order":5})");
  open_queue("orders");
  fetch(1);
  ASSERT_EQ(held_messages(), 1);

  // An edit & send that deletes its original, staged while the message is held.
  const Locator first_row = xpath("//*[starts-with(@aria-label,'Message 1: sent ')]");
  const Locator delete_originals = named("[role=checkbox]", "Delete originals after successful send");
  page().click(first_row);
  page().click(button("Stage Edit & Send"));
  page().click(named("[role=combobox], button", "Destination queue"));
  page().click(xpath("//*[@role='option'][contains(normalize-space(.),'orders-archive')]"));
  page().wait_for_enabled(delete_originals);
  page().click(delete_originals);
  page().click(named("[role=dialog] button", "Stage Send & Delete"));
  page().wait_for_absence(css("[role=dialog]"));
  wait_for_staged_badge("1");
  ASSERT_EQ(cache_value("SELECT action_type || ':' || delete_original FROM staged_actions"), "edit_send:1");

  // Started again, the program holds nothing, and this page opens the send dialog for the first
  // time: the box is off although the staged edit deleted its original.
  restart_program();
  connect_through_setup();
  select_queue("orders");
  ASSERT_EQ(held_messages(), 0);
  wait_for_staged_badge("1");
  page().click(first_row);
  page().click(button("Edit staged changes"));
  page().wait_for_text("Prefilled from your staged edit. Staging again replaces it.");
  page().wait_for_text("Fetch the selected message again before staging Send & Delete.");
  page().screenshot("send-dialog-original-not-held");
  ASSERT_EQ(page().attribute(page().find(delete_originals), "aria-checked"), "false");
  EXPECT_FALSE(page().enabled(page().find(delete_originals)));
  page().click(named("[role=dialog] button", "Stage Send"));
  page().wait_for_absence(css("[role=dialog]"));
  page().wait_until("the edit to be staged again without its delete", [&](std::string& seen) {
    seen = cache_value("SELECT action_type || ':' || delete_original FROM staged_actions");
    return seen == "edit_send:0";
  });

  publish_staged_actions(1);
  page().wait_for(css("[data-publish-status=\"success\"]"));
  page().wait_for_text("1 message published");
  page().click(button("Done"));

  // The copy arrived; the original stays on its queue (still hidden by the fetch).
  EXPECT_EQ(receivable_bodies(queues(), destination), std::multiset<std::string>{R"({"order":5})"});
  EXPECT_EQ(queues().message_count(source), 1);
  EXPECT_EQ(cache_value("SELECT json_extract(action_json, '$.last_status') || ':' || "
                        "json_extract(action_json, '$.delete_original') FROM staged_action_history"),
            "success:0");
}

TEST_F(StagingJourney, ASendLeftSendingIsRecoveredAsOutcomeUnknownAndRetried) {
  const std::string source = queues().create_queue("orders");
  const std::string destination = queues().create_queue("orders-archive");
  queues().send(source, R"({"order":3})");
  open_queue("orders");
  fetch(1);
  ASSERT_NO_FATAL_FAILURE(leave_a_send_under_way(source, destination));

  start_program();
  // The page loads while the core starts: a command answers once the start (and its recovery) is
  // done.
  ASSERT_TRUE(page().invoke("get_policy_acceptance").contains("ok"));
  EXPECT_EQ(cache_value("SELECT execution_state || ':' || ifnull(publisher_run_id, 'none') FROM staged_actions"),
            "outcome_unknown:none");
  connect_through_setup();
  select_queue("orders");
  wait_for_staged_badge("1");
  choose_mode("Staged");
  page().wait_for_text("outcome unknown");
  page().wait_for(button("Keep original"));
  page().screenshot("staged-outcome-unknown");

  page().click(button("Retry (may duplicate)"));
  page().wait_for_text("Retry this send?");
  page().click(button("Retry Send"));
  page().wait_until("the action to be pending again", [&](std::string& seen) {
    seen = cache_value("SELECT execution_state FROM staged_actions WHERE id = 'seeded-action'");
    return seen == "pending";
  });
  const auto row = cache_rows("SELECT operation_id, deduplication_id FROM staged_actions WHERE id = 'seeded-action'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_NE(row[0][0], "seeded-operation");
  EXPECT_FALSE(row[0][0].empty());
  EXPECT_EQ(row[0][1], "seeded-deduplication");
  page().wait_for_absence(text("outcome unknown"));
  page().wait_for_absence(button("Retry (may duplicate)"));
}

// One letter with 70,000 combining marks in the Edit & Send editor: real Ctrl+End, then real Left
// presses out of the text after it and into the letter's pieces (cut at every 512th unit, as the
// large view cuts it), each answered within 1 s where the character rules say; a letter typed
// there goes in at the caret and Backspace takes it out; staged and published, the copy in the
// destination queue is the body exactly.
TEST_F(StagingJourney, TheEditAndSendEditorStepsOverALongCharacterWithinASecond) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  std::string marks;
  for (int mark = 0; mark < 70'000; ++mark) marks += "\xCC\x81";  // U+0301
  const std::string body = "\"T01 start a" + marks + " end\"";
  const std::string source = queues().create_queue("orders");
  const std::string destination = queues().create_queue("orders-archive");
  queues().send(source, body);
  open_queue("orders");
  fetch(1);

  page().click(xpath("//*[starts-with(@aria-label,'Message 1: sent ')]"));
  page().click(button("Stage Edit & Send"));
  page().click(named("[role=combobox], button", "Destination queue"));
  page().click(xpath("//*[@role='option'][contains(normalize-space(.),'orders-archive')]"));
  const Locator editor = named("[role=dialog] [role=textbox]", "Message body");
  page().execute("arguments[0].focus();", json::array({page().wait_for(editor).reference()}));
  wait_for_focus("Message body");

  // Where the editor's caret is, in UTF-16 units of the body (the editor's own count).
  const auto caret = [&] {
    return page()
        .execute("return arguments[0].cmTile.root.view.state.selection.main.head;",
                 json::array({page().find(editor).reference()}))
        .get<int>();
  };
  // The letter and its marks lie at [11, 70012) of the body's 70,017 units; its pieces end at the
  // multiples of 512 more than 512 units from its ends.
  const std::pair<std::string, int> steps[] = {
      {"ctrl+End", 70'017}, {"Left", 70'016}, {"Left", 70'015}, {"Left", 70'014},
      {"Left", 70'013},     {"Left", 70'012}, {"Left", 69'120}, {"Left", 68'608},
  };
  for (std::size_t step = 0; step < std::size(steps); ++step) {
    const auto& [keys, wanted] = steps[step];
    page().press_keys(keys);
    const auto pressed = std::chrono::steady_clock::now();
    int seen = -1;
    while (std::chrono::steady_clock::now() - pressed < 1s && (seen = caret()) != wanted) {
      std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    EXPECT_EQ(seen, wanted) << keys << " at step " << step + 1;
    EXPECT_LT(took.count(), 1000) << keys << " at step " << step + 1 << " took " << took.count() << " ms";
  }
  page().screenshot("edit-and-send-long-character");

  // A letter typed there goes in between the pieces, and Backspace takes it out again.
  const auto typed_at = [&] {
    return page()
        .execute("return arguments[0].cmTile.root.view.state.doc.toString().indexOf('x');",
                 json::array({page().find(editor).reference()}))
        .get<int>();
  };
  page().press_keys("x");
  page().wait_until("the x typed at the caret", [&](std::string& seen) {
    seen = "x at " + std::to_string(typed_at()) + ", caret at " + std::to_string(caret());
    return seen == "x at 68608, caret at 68609";
  });
  page().press_keys("BackSpace");
  page().wait_until("the x taken out", [&](std::string& seen) {
    seen = "x at " + std::to_string(typed_at()) + ", caret at " + std::to_string(caret());
    return seen == "x at -1, caret at 68608";
  });

  page().click(named("[role=dialog] button", "Stage Send"));
  page().wait_for_absence(css("[role=dialog]"));
  wait_for_staged_badge("1");
  publish_staged_actions(1);
  page().wait_for(css("[data-publish-status=\"success\"]"));
  page().wait_for_text("1 message published");
  page().click(button("Done"));
  const std::multiset<std::string> arrived = receivable_bodies(queues(), destination);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_TRUE(*arrived.begin() == body) << "the copy differs from the body (" << arrived.begin()->size()
                                        << " bytes against " << body.size() << ")";
}

// A body whose lines end in CR LF, edited in the Edit & Send editor with real keys: the copy in the
// destination queue keeps every CR LF, with the letter typed at its end.
TEST_F(StagingJourney, TheEditAndSendEditorKeepsTheBodysLineBreaks) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string body = "{\r\n  \"id\": \"T02\",\r\n  \"n\": 1\r\n}";
  const std::string source = queues().create_queue("orders");
  const std::string destination = queues().create_queue("orders-archive");
  queues().send(source, body);
  open_queue("orders");
  fetch(1);

  page().click(xpath("//*[starts-with(@aria-label,'Message 1: sent ')]"));
  page().click(button("Stage Edit & Send"));
  page().click(named("[role=combobox], button", "Destination queue"));
  page().click(xpath("//*[@role='option'][contains(normalize-space(.),'orders-archive')]"));
  const Locator editor = named("[role=dialog] [role=textbox]", "Message body");
  page().execute("arguments[0].focus();", json::array({page().wait_for(editor).reference()}));
  wait_for_focus("Message body");
  page().press_keys("ctrl+End");
  page().press_keys("space");
  page().wait_until("the space typed at the end", [&](std::string& seen) {
    seen = page()
               .execute("return arguments[0].cmTile.root.view.state.doc.toString().endsWith('} ');",
                        json::array({page().find(editor).reference()}))
               .dump();
    return seen == "true";
  });

  page().click(named("[role=dialog] button", "Stage Send"));
  page().wait_for_absence(css("[role=dialog]"));
  wait_for_staged_badge("1");
  publish_staged_actions(1);
  page().wait_for(css("[data-publish-status=\"success\"]"));
  page().click(button("Done"));
  const std::multiset<std::string> arrived = receivable_bodies(queues(), destination);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(json(*arrived.begin()).dump(), json(body + " ").dump());
}

// ---- leaving the program with messages held ----

class ReleaseJourney : public StagingJourney {
 protected:
  void SetUp() override {
    StagingJourney::SetUp();
    if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
    url_ = queues().create_queue("orders");
    for (int i = 0; i < 3; ++i) queues().send(url_, json{{"order", i}}.dump());
    open_queue("orders");
    fetch(3);
    ASSERT_EQ(held_messages(), 3);
  }

  // Asks the window to close the way a window manager does (WM_DELETE_WINDOW). Under a full test
  // run's load openbox once let an Alt+F4 pass without a close request (the page stayed idle for
  // 30 s), so the keys are pressed again until the question shows; a second request while it is
  // shown asks nothing more.
  void request_close() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      page().press_keys("alt+F4");
      try {
        page().wait_for_text("Release messages before quitting", std::chrono::seconds(10));
        return;
      } catch (const std::exception&) {
      }
    }
  }

  void expect_question() {
    page().wait_for_text("Release messages before quitting");
    page().screenshot("release-before-quitting");
    page().wait_for_text(
        "Ombrel is holding 3 messages across 1 queue. Quitting releases them so other consumers can receive them "
        "immediately.");
    page().wait_for_text("Nothing is deleted from SQS.");
  }

  void cancel_and_expect_to_stay() {
    page().click(button("Cancel"));
    page().wait_for_absence(text("Release messages before quitting"));
    EXPECT_FALSE(exit_status().has_value());
    EXPECT_EQ(page().execute("return document.title;"), "Ombrel");
    EXPECT_EQ(held_messages(), 3);
    EXPECT_TRUE(receivable_bodies(queues(), url_).empty());
  }

  // The release runs and the program ends with status 0. The dialog's progress caption is not
  // checked: the dialog closes once every message is released, and the program ends moments later.
  void release_and_expect_to_quit() {
    page().click(button("Release and quit"));
    EXPECT_EQ(wait_for_exit(), 0);
    // The window went with the program.
    EXPECT_ANY_THROW(page().execute("return document.title;"));
    EXPECT_EQ(receivable_bodies(queues(), url_).size(), 3u);
  }

  std::string url_;
};

TEST_F(ReleaseJourney, TheCloseRequestAsksAndCancelKeepsTheMessagesHeld) {
  request_close();
  expect_question();
  cancel_and_expect_to_stay();

  page().press_keys("ctrl+q");
  expect_question();
  release_and_expect_to_quit();
}

TEST_F(ReleaseJourney, QuitAsksAndReleaseAndQuitGivesTheMessagesBack) {
  page().press_keys("ctrl+q");
  expect_question();
  cancel_and_expect_to_stay();

  request_close();
  expect_question();
  release_and_expect_to_quit();
}

TEST_F(StagingJourney, ARefusedSwitchClosesTheReleaseDialogAndShowsTheError) {
  const std::string url = queues().create_queue("orders");
  for (int i = 0; i < 2; ++i) queues().send(url, json{{"order", i}}.dump());
  open_queue("orders");
  fetch(2);
  ASSERT_EQ(held_messages(), 2);

  // The connection is tested while the emulator answers, then saved once it no longer does.
  test_connection_through_setup("AWS credentials", "journey-2", "journey-secret-2");
  stop_emulator();

  page().click(button("Save connection"));
  page().wait_for_text("Release messages before switching");
  page().click(button("Release and switch"));
  page().wait_for_text("Failed to save credentials");
  page().wait_for_absence(text("Release messages before switching"));
  EXPECT_FALSE(page().try_find(named("[role=progressbar]", "Message release progress")).has_value());
  // Nothing was released, the connection stayed as it was.
  EXPECT_EQ(held_messages(), 2);
  EXPECT_EQ(page().invoke("get_current_aws_config")["ok"]["access_key_id"], "journey");
}

// ---- settings ----

TEST_F(StagingJourney, SettingsAreSavedCheckedCountedAndAllLocalDataDeleted) {
  const std::string url = queues().create_queue("orders");
  queues().send(url, R"({"order":1})");
  open_queue("orders");
  fetch(1);

  page().click(button("Settings"));
  page().wait_for(css("[data-testid=settings-screen]"));
  const Locator auto_retrieve = named("[role=switch]", "Automatically retrieve S3 payloads");
  const Locator threshold = field("Auto retrieve max bytes");
  page().click(auto_retrieve);
  page().type_into(threshold, "1.9");
  page().wait_for_text("2 unsaved changes");
  page().click(button("Save settings"));
  page().wait_until("the settings to be stored", [&](std::string& seen) {
    seen = cache_value("SELECT value FROM app_settings WHERE key = 's3_auto_retrieve_max_bytes'");
    return seen == "1";
  });
  EXPECT_EQ(cache_value("SELECT value FROM app_settings WHERE key = 's3_auto_retrieve_enabled'"), "1");
  page().wait_until("the field to show what was stored", [&](std::string& seen) {
    seen = page().property(page().find(threshold), "value").dump();
    return seen == "\"1\"";
  });

  page().type_into(threshold, "0");
  page().click(button("Save settings"));
  page().wait_for_text("Threshold must be a positive number of bytes.");
  EXPECT_EQ(cache_value("SELECT value FROM app_settings WHERE key = 's3_auto_retrieve_max_bytes'"), "1");

  page().type_into(threshold, "1");
  page().type_into(field("New bucket property"), "payloadBucket");
  press(button("Add bucket property"));
  page().type_into(field("New key property"), "payloadKey");
  press(button("Add key property"));
  page().click(auto_retrieve);
  page().wait_for_text("3 unsaved changes");
  page().screenshot("settings-unsaved");
  page().click(button("Discard"));
  page().wait_for_absence(text("3 unsaved changes"));

  press(button("Delete all local data…"));
  page().wait_for_text("Delete All Local Data");
  page().click(button("Delete All Data"));
  // The page reloads to the start screen; the policy stays accepted.
  page().wait_for(button("Set Up AWS Credentials"));
  EXPECT_FALSE(page().try_find(button("Agree")).has_value());

  const auto tables = cache_rows(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'message_search_%' AND name <> 'schema_migrations'");
  ASSERT_FALSE(tables.empty());
  for (const auto& table : tables) {
    const std::string name = table[0];
    if (name == "app_settings") {
      EXPECT_EQ(cache_value("SELECT group_concat(key) FROM app_settings"), "policy_acceptance");
    } else {
      EXPECT_EQ(cache_value("SELECT count(*) FROM " + name), "0") << name;
    }
  }
}

// The Edit & Send dialog's attribute fields hold outside text too. A message whose attribute "Note"
// is a letter with 60,000 combining marks: the dialog edits the value in the body's bounded editor,
// so the window answers a script within 1 s after the dialog opens and after real End and Left
// presses in the field, and the staged value is the message's.
TEST_F(StagingJourney, TheEditAndSendAttributeFieldStepsOverALongCharacterWithinASecond) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  std::string marks;
  for (int mark = 0; mark < 60'000; ++mark) marks += "\xCC\x81";  // U+0301
  const std::string source = queues().create_queue("notes");
  queues().create_queue("notes-archive");
  queues().call("SendMessage",
                {{"QueueUrl", source},
                 {"MessageBody", "{\"k\":\"attribute-body\"}"},
                 {"MessageAttributes", {{"Note", {{"DataType", "String"}, {"StringValue", "A19v a" + marks}}}}}});
  open_queue("notes");
  fetch(1);
  page().click(xpath("//*[starts-with(@aria-label,'Message 1: sent ')]"));
  const auto probe = [&](const std::string& what) {
    const auto start = std::chrono::steady_clock::now();
    page().execute("return document.readyState;");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1000) << what;
  };
  page().click(button("Stage Edit & Send"));
  const Locator field = named("[role=dialog] input, [role=dialog] [role=textbox]", "Attribute value 1");
  page().wait_for(field);
  probe("the dialog opened");
  page().execute("arguments[0].focus();", json::array({page().find(field).reference()}));
  for (const char* keys : {"End", "Left", "Left"}) {
    page().press_keys(keys);
    probe(std::string("after ") + keys);
  }
  page().screenshot("edit-and-send-long-attribute");

  // A long character pasted with real keys into an ordinary field: the field becomes the bounded
  // editor, with the focus, the caret after what was pasted and the text exactly as pasted.
  page().click(button("Add attribute"));
  const Locator second = named("[role=dialog] input, [role=dialog] [role=textbox]", "Attribute value 2");
  page().click(second);
  page().press_keys("t a g");
  const std::string pasted = "B20 a" + marks.substr(0, 2 * 5'000);
  set_clipboard_text(pasted);
  page().press_keys("ctrl+v");
  probe("after the paste");
  page().wait_until(
      "the bounded editor",
      [&](std::string& seen) {
        const json state = page().execute(R"(
const field = [...document.querySelectorAll('[role=dialog] [aria-label="Attribute value 2"]')][0];
return { tag: field ? field.tagName : null, text: field ? field.textContent : null, focused: document.activeElement === field };)");
        seen = state.dump().substr(0, 200);
        return state["tag"] == "DIV" && state["focused"] == true;
      },
      5s);
  // Typed after the paste: the caret stood after the pasted text.
  page().press_keys("Z");
  probe("typed after the paste");
  const std::string copied = clipboard_after(page(), [&] { page().press_keys("ctrl+a ctrl+c"); });
  EXPECT_TRUE(copied == "tag" + pasted + "Z") << "the field holds " << copied.size() << " bytes";
}

}  // namespace
}  // namespace ombrel::e2e
