/*
 * Drives the staging screens as a user would, through the page's accessible names and roles, and
 * prepares the program's cache for recovery journeys. Page steps act through the WebDriver session
 * and then poll until the page shows the result, so that a following step does not run ahead of
 * it. The cache steps go around the page and read or write the database directly, and the one that
 * writes stops the program first.
 */
#include "staging_steps.hpp"

#include <stdexcept>

#include "testing/store_fixture.hpp"

namespace ombrel::e2e {

using nlohmann::json;

void StagingJourney::SetUp() {
  // Has to come before the base SetUp, which starts the program: the exit status is recorded by a
  // wrapper the program is started under.
  record_exit_status();
  Journey::SetUp();
}

void StagingJourney::press(const Locator& locator) {
  page().execute("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'});",
                 json::array({page().wait_for(locator).reference()}));
  page().click(locator);
}

namespace {
// Compares only the label's own span, so the badge's number elsewhere in the tab does not spoil
// the match.
const char* const kStagedTab = "//*[@role='tab'][.//span[normalize-space(.)='Staged']]";
}

std::string StagingJourney::staged_badge() {
  return shown_text(xpath(std::string(kStagedTab) + "//*[contains(@class,'segmented-tab__badge')]"));
}

void StagingJourney::wait_for_staged_badge(const std::string& wanted) {
  // While the badge is absent, staged_badge() throws; wait_until takes that as "not yet" and polls
  // again.
  page().wait_until("the Staged badge to read " + wanted, [&](std::string& seen) {
    seen = staged_badge();
    return seen == wanted;
  });
}

void StagingJourney::choose_mode(const std::string& mode) {
  const std::string tab = "//*[@role='tab'][.//span[normalize-space(.)=" + xpath_literal(mode) + "]]";
  page().click(xpath(tab));
  page().wait_until("the " + mode + " mode to be chosen", [&](std::string& seen) {
    seen = page().attribute(page().find(xpath(tab)), "aria-selected").value_or("none");
    return seen == "true";
  });
}

void StagingJourney::choose_row_action(int row, const std::string& item) {
  page().click(
      xpath("//*[@role='row'][@aria-rowindex='" + std::to_string(row) + "']//button[@aria-label='More actions']"));
  page().wait_for(named("[role=menu]", "Message row actions"));
  page().click(named("[role=menuitem]", item));
  // A menu still closing could otherwise satisfy the next call's wait for its own row's menu.
  page().wait_for_absence(named("[role=menu]", "Message row actions"));
}

void StagingJourney::publish_staged_actions(int count) {
  choose_mode("Staged");
  page().click(button("Publish Actions"));
  page().wait_for_text("Publish Staged Actions");
  // The count is part of the exact name looked for: 3 finds only "Publish 3 Actions", so a
  // differing number of staged actions fails here.
  page().click(button("Publish " + std::to_string(count) + " Actions"));
  page().wait_for(css("[data-publish-status]"));
}

void StagingJourney::leave_a_send_under_way(const std::string& source, const std::string& destination) {
  const std::string queue_id = cached_queue_id("orders");
  const std::string target_id = cached_queue_id("orders-archive");
  const std::string message_id = cache_value("SELECT message_id FROM messages WHERE queue_id = '" + queue_id + "'");
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // the failure.
  ASSERT_NE(target_id, database::testing::kNoRow);
  ASSERT_NE(message_id, database::testing::kNoRow);
  stop_program();
  database::testing::exec_sql(
      cache_db(),
      "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type, "
      "target_queue_id, target_queue_url, target_queue_name, delete_original, operation_id, execution_state, "
      "publisher_run_id, deduplication_id) VALUES ('seeded-action', '" +
          queue_id + "', 'orders', '" + source + "', 'us-east-1', '" + message_id + "', 'send', '" + target_id +
          "', '" + destination +
          "', 'orders-archive', 0, 'seeded-operation', 'sending', 'seeded-run', 'seeded-deduplication');");
}

std::string StagingJourney::cached_body(const std::string& message_id) const {
  return cache_value("SELECT body FROM messages WHERE message_id = '" + message_id + "'");
}

}  // namespace ombrel::e2e
