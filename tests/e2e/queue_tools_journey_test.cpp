// Journeys through the queue tools menu of the filters bar in the real window: the settings card of
// a queue as the listing's summaries left it, and the topology of a dead-letter queue and of one of
// its sources, drawn from the live details that the dialog asks for (and that the program stores
// in cache.db as it receives them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "journey.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

class QueueToolsJourney : public Journey {
 protected:
  // Counts are shown in the user's number format: the program runs in an English locale, as the
  // machine's own (C) has no digit grouping.
  void SetUp() override {
    ::setenv("LANG", "en_US.UTF-8", 1);
    Journey::SetUp();
  }

  // Opens one of the menu's tools for the selected queue.
  void open_tool(const std::string& item) {
    page().click(button("Queue Tools"));
    page().click(named("[role=menuitem]", item));
  }

  // Sends `count` small messages to the queue, ten to a call.
  void send_messages(const std::string& url, int count) {
    for (int sent = 0; sent < count;) {
      json entries = json::array();
      for (int i = 0; i < 10 && sent < count; ++i, ++sent) {
        entries.push_back({{"Id", std::to_string(i)}, {"MessageBody", "backlog message " + std::to_string(sent)}});
      }
      const json answer = queues().call("SendMessageBatch", {{"QueueUrl", url}, {"Entries", entries}});
      ASSERT_TRUE(answer.value("Failed", json::array()).empty()) << answer.dump();
    }
  }

  // The value the open settings card shows on the row with this label.
  std::string setting(const std::string& label) {
    const json value = page().execute(
        "const row = document.querySelector(`[role=dialog] [role=group][aria-label=\"${arguments[0]}\"]`);"
        "return row ? row.querySelector('[data-setting-value]').textContent : null;",
        json::array({label}));
    return value.is_string() ? value.get<std::string>() : "(no row)";
  }

  void wait_for_setting(const std::string& label, const std::string& wanted) {
    page().wait_until("\"" + label + "\" to read " + wanted, [&](std::string& seen) {
      seen = setting(label);
      return seen == wanted;
    });
  }

  // The names of the open topology's nodes in one column ("Dead-letter sources", …).
  json column_names(const std::string& column) {
    return page().execute(
        "const group = document.querySelector(`[role=dialog] [role=group][aria-label=\"${arguments[0]}\"]`);"
        "return group ? [...group.querySelectorAll('.topology-node__name')].map((node) => node.textContent) : [];",
        json::array({column}));
  }

  // The name and chips of the open topology's node of this type ("SQS queue", "SQS DLQ", …).
  json node_of_type(const std::string& type) {
    return page().execute(
        "const node = document.querySelector(`[role=dialog] .topology-node[data-node-type=\"${arguments[0]}\"]`);"
        "return node ? { name: node.querySelector('.topology-node__name').textContent,"
        "  chips: [...node.querySelectorAll('.topology-node__chip')].map((chip) => chip.textContent),"
        "  title: node.getAttribute('title') } : null;",
        json::array({type}));
  }

  std::string cached(const std::string& column, const std::string& queue) {
    return cache_value("SELECT " + column + " FROM queues WHERE name = '" + queue + "'");
  }

  void wait_for_text_in_cache(const std::string& column, const std::string& queue, const std::string& wanted) {
    page().wait_until(queue + "'s cached " + column + " to be " + wanted, [&](std::string& seen) {
      seen = cached(column, queue);
      return seen == wanted;
    });
  }
};

TEST_F(QueueToolsJourney, TheSettingsCardShowsTheCachedSettingsOfEachQueue) {
  queues().create_queue("tools-ninety",
                        {{"VisibilityTimeout", "90"}, {"MessageRetentionPeriod", std::to_string(4 * 86400)}});
  queues().create_queue("tools-sixty", {{"VisibilityTimeout", "60"}});
  const std::string backlog = queues().create_queue("tools-backlog");
  send_messages(backlog, 12500);
  const json reported =
      queues().call("GetQueueAttributes", {{"QueueUrl", backlog}, {"AttributeNames", {"ApproximateNumberOfMessages"}}});
  ASSERT_EQ(reported["Attributes"]["ApproximateNumberOfMessages"], "12500") << reported.dump();

  open_queue("tools-ninety");
  wait_for_text_in_cache("visibility_timeout", "tools-ninety", "90");
  open_tool("Queue Settings");
  page().wait_for_text("Queue configuration");
  wait_for_setting("Processing time", "1m 30s");
  wait_for_setting("Message lifetime", "4 days");
  EXPECT_EQ(setting("Visible messages"), "0");
  EXPECT_EQ(setting("Dead letter queue"), "(no row)");
  page().screenshot("queue-settings");
  page().click(button("Close queue settings"));
  page().wait_for_absence(css("[role=dialog]"));

  select_queue("tools-sixty");
  open_tool("Queue Settings");
  wait_for_setting("Processing time", "1 minute");
  page().click(button("Close queue settings"));
  page().wait_for_absence(css("[role=dialog]"));

  select_queue("tools-backlog");
  open_tool("Queue Settings");
  wait_for_setting("Visible messages", "12,500");
  page().click(button("Close queue settings"));

  // What the card showed is what the listing's summaries stored.
  EXPECT_EQ(
      cache_rows("SELECT name, visibility_timeout, message_retention_period, approximate_message_count FROM queues "
                 "WHERE name LIKE 'tools-%' ORDER BY name"),
      (std::vector<std::vector<std::string>>{
          {"tools-backlog", "30", "4", "12500"}, {"tools-ninety", "90", "4", "0"}, {"tools-sixty", "60", "4", "0"}}));
  // Reading the settings changed nothing in the emulator.
  EXPECT_EQ(queues().message_count(backlog), 12500);
}

TEST_F(QueueToolsJourney, TheTopologyDrawsADeadLetterQueueBetweenItsSourcesAndASourceWithItsTarget) {
  const std::string dead_letter = queues().create_queue("tools-orders-dlq");
  const json redrive = {
      {"RedrivePolicy",
       json{{"deadLetterTargetArn", queues().queue_arn(dead_letter)}, {"maxReceiveCount", "3"}}.dump()}};
  const std::string orders = queues().create_queue("tools-orders", redrive);
  const std::string billing = queues().create_queue("tools-billing", redrive);

  open_queue("tools-orders-dlq");
  // Once the listing's summaries are stored, a source changes behind the program's back: only the
  // topology's live details can bring the change into cache.db.
  wait_for_text_in_cache("dead_letter_queue", "tools-billing", "tools-orders-dlq");
  queues().call("SetQueueAttributes", {{"QueueUrl", billing}, {"Attributes", {{"VisibilityTimeout", "45"}}}});
  ASSERT_EQ(cached("visibility_timeout", "tools-billing"), "30");

  open_tool("View Topology");
  page().wait_for_text("Topology · tools-orders-dlq");
  page().wait_until("both sources in both columns", [&](std::string& seen) {
    const json sources = column_names("Dead-letter sources");
    const json destinations = column_names("Redrive destinations");
    seen = sources.dump() + " / " + destinations.dump();
    const json both = json::array({"tools-billing", "tools-orders"});
    return sources == both && destinations == both;
  });
  const json center = node_of_type("SQS queue");
  EXPECT_EQ(center["name"], "tools-orders-dlq");
  EXPECT_EQ(center["chips"], json::array({"Standard", "DLQ target"}));
  EXPECT_EQ(center["title"], queues().queue_arn(dead_letter));
  EXPECT_TRUE(page().try_find(text("dead-letters to")).has_value());
  EXPECT_TRUE(page().try_find(text("redrives back to")).has_value());
  EXPECT_FALSE(page().try_find(text("Queue diagnostics could not be loaded.")).has_value()) << page().page_text();
  page().screenshot("topology-dead-letter-queue");

  // The live details of the queue and of both sources were stored.
  wait_for_text_in_cache("visibility_timeout", "tools-billing", "45");
  for (const auto& [name, url] : {std::pair{"tools-orders-dlq", dead_letter}, std::pair{"tools-orders", orders},
                                  std::pair{"tools-billing", billing}}) {
    EXPECT_EQ(cached("queue_arn", name), queues().queue_arn(url)) << name;
  }
  EXPECT_EQ(cached("dead_letter_queue", "tools-orders"), "tools-orders-dlq");

  page().click(button("Close topology dialog"));
  page().wait_for_absence(css("[role=dialog]"));
  select_queue("tools-orders");
  open_tool("View Topology");
  page().wait_for_text("Topology · tools-orders");
  page().wait_until("the dead-letter target", [&](std::string& seen) {
    const json target = node_of_type("SQS DLQ");
    seen = target.dump();
    return target.is_object() && target["name"] == "tools-orders-dlq" &&
           target["title"] == queues().queue_arn(dead_letter);
  });
  EXPECT_EQ(column_names("Dead-letter sources"), json::array());
  page().screenshot("topology-source-queue");

  // The emulator still holds both redrive policies; the topology only read them.
  const json sources = queues().call("ListDeadLetterSourceQueues", {{"QueueUrl", dead_letter}});
  EXPECT_EQ(sources["queueUrls"].size(), 2u) << sources.dump();
  EXPECT_NE(queues()
                .call("GetQueueAttributes", {{"QueueUrl", orders}, {"AttributeNames", {"RedrivePolicy"}}})["Attributes"]
                .value("RedrivePolicy", ""),
            "");
}

}  // namespace
}  // namespace ombrel::e2e
