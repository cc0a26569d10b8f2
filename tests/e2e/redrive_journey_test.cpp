// The queue redrive dialog in the real window: a dead-letter queue's message moved back to the queue
// it came from, then to a chosen queue at a chosen rate, checked in the emulator and in cache.db.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "journey.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

class RedriveJourney : public Journey {
 protected:
  // Receives the source queue's message, visible again at once, until the emulator has moved it to
  // the dead-letter queue (its receive count past the redrive policy's limit of 1).
  void dead_letter_one_message(const std::string& source, const std::string& dead_letter) {
    for (int attempt = 0; attempt < 50 && queues().message_count(dead_letter) == 0; ++attempt) {
      queues().receive(source, /*visibility=*/0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(queues().message_count(dead_letter), 1);
    ASSERT_EQ(queues().message_count(source), 0);
  }

  void open_redrive_dialog() {
    page().click(button("Queue Tools"));
    page().click(named("[role=menuitem]", "Queue Redrive"));
    page().wait_for(named("[role=dialog]", "Queue Redrive"));
  }

  // The access check has settled when its closing note shows.
  void wait_for_access_check() {
    page().wait_for_text(
        "Policy inspection cannot see every AWS policy layer, so this check does not disable the operation.");
  }

  bool start_enabled() { return page().enabled(page().find(button("Start queue redrive"))); }

  void wait_until_moved(const std::string& to, const std::string& from) {
    page().wait_until("the message to leave the dead-letter queue", [&](std::string& seen) {
      const int there = queues().message_count(to);
      const int left = queues().message_count(from);
      seen = std::to_string(there) + " in the destination, " + std::to_string(left) + " in the dead-letter queue";
      return there == 1 && left == 0;
    });
  }

  json move_tasks(const std::string& source_queue_id) {
    const json answer = page().invoke("list_message_move_tasks", {{"request", {{"source_queue_id", source_queue_id}}}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json::array());
  }
};

TEST_F(RedriveJourney, MovesADeadLetteredMessageBackToItsSourceThenToAChosenQueue) {
  const std::string dead_letter = queues().create_queue("journey-orders-dlq");
  const std::string dead_letter_arn = queues().queue_arn(dead_letter);
  const json redrive_policy = {{"deadLetterTargetArn", dead_letter_arn}, {"maxReceiveCount", 1}};
  const std::string orders = queues().create_queue("journey-orders", {{"RedrivePolicy", redrive_policy.dump()}});
  const std::string billing = queues().create_queue("journey-billing", {{"RedrivePolicy", redrive_policy.dump()}});
  queues().send(orders, R"({"order":42})");
  dead_letter_one_message(orders, dead_letter);

  open_queue("journey-orders-dlq");
  open_redrive_dialog();
  page().wait_for_text(
      "This starts an AWS message-move task for the entire DLQ. Messages already moved are not restored if the task is "
      "cancelled.");
  page().wait_for_text("Leave blank to let AWS choose the movement rate.");
  wait_for_access_check();
  for (const char* row : {"Start redrive", "View status", "Cancel redrive"}) page().wait_for_text(row);

  // A rate out of bounds marks the field and holds the start back.
  page().type_into(dialog_field("Messages per second"), "501");
  page().wait_for_text("Enter a whole number from 1 to 500.");
  EXPECT_FALSE(start_enabled());
  page().screenshot("redrive-dialog-invalid-rate");

  // An empty rate lets AWS choose; "original" sends the message back to the queue it came from.
  page().type_into(dialog_field("Messages per second"), "");
  page().wait_for_absence(text("Enter a whole number from 1 to 500."));
  page().wait_for_enabled(button("Start queue redrive"));
  page().screenshot("redrive-dialog");
  page().click(button("Start queue redrive"));
  wait_until_moved(orders, dead_letter);
  EXPECT_EQ(queues().message_count(billing), 0);
  // Looked at without hiding it, so that it can be dead-lettered again below.
  const json back = queues().receive(orders, /*visibility=*/0);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["Body"], R"({"order":42})");

  // The emulator finishes a move task at once: it is listed as completed and no progress card shows.
  const std::string dead_letter_id = cached_queue_id("journey-orders-dlq");
  json tasks = move_tasks(dead_letter_id);
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["status"], "COMPLETED");
  EXPECT_EQ(tasks[0]["approximate_number_of_messages_moved"], 1);
  EXPECT_TRUE(tasks[0]["destination_arn"].is_null()) << tasks.dump();
  page().wait_until("the start to be pressable again", [&](std::string& seen) {
    seen = page().page_text();
    return start_enabled() && !page().try_find(css("[role=dialog] [role=alert]")).has_value();
  });
  EXPECT_FALSE(page().try_find(text("Redrive in progress")).has_value());

  // Dead-lettered again, the message goes to a chosen queue of the same type at a chosen rate.
  dead_letter_one_message(orders, dead_letter);
  page().click(named("[role=combobox]", "Redrive destination"));
  page().click(xpath("//*[@role='option'][normalize-space(.)='journey-billing']"));
  wait_for_access_check();
  page().type_into(dialog_field("Messages per second"), "10");
  page().wait_for_enabled(button("Start queue redrive"));
  page().click(button("Start queue redrive"));
  wait_until_moved(billing, dead_letter);
  EXPECT_EQ(queues().message_count(orders), 0);

  tasks = move_tasks(dead_letter_id);
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  // Most recent first.
  EXPECT_EQ(tasks[0]["destination_arn"], queues().queue_arn(billing));
  EXPECT_EQ(tasks[0]["max_number_of_messages_per_second"], 10);
  EXPECT_EQ(tasks[0]["approximate_number_of_messages_moved"], 1);

  page().click(button("Close"));
  page().wait_for_absence(named("[role=dialog]", "Queue Redrive"));

  // The program keeps the queues it resolved for the moves, by their ARNs.
  EXPECT_EQ(cache_value("SELECT queue_arn FROM queues WHERE name = 'journey-orders-dlq'"), dead_letter_arn);
  EXPECT_EQ(cache_value("SELECT queue_arn FROM queues WHERE name = 'journey-billing'"), queues().queue_arn(billing));
  EXPECT_EQ(cache_value("SELECT dead_letter_queue FROM queues WHERE name = 'journey-orders'"), "journey-orders-dlq");
  // Nothing was fetched: the redrive moves messages inside SQS, never through the cache.
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages"), "0");
}

}  // namespace
}  // namespace ombrel::e2e
