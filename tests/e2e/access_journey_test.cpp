// Journeys of the queue access chip in the real window: the estimate against the emulator (which
// shows no IAM policies), against a queue policy the emulator stores, and against the identity's
// IAM policies served by a loopback stand-in for STS and IAM while SQS stays with the emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journey.hpp"
#include "testing/http_stub.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

constexpr const char* kAccount = "000000000000";
constexpr const char* kUser = "journey";

std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An answer of the AWS query protocol (STS, IAM): <{Action}Response><{Action}Result>…
testing::StubResponse query_answer(const std::string& action, const std::string& result) {
  return testing::StubResponse(200,
                               "<" + action + "Response><" + action + "Result>" + result + "</" + action +
                                   "Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></" +
                                   action + "Response>",
                               {{"Content-Type", "text/xml"}});
}

class AccessJourney : public Journey {
 protected:
  // The next start of the program gets these variables ("NAME=value").
  void use_environment(const std::vector<std::string>& entries) { program_environment_ = entries; }

  Locator chip() { return css("button.queue-access-chip"); }

  // Waits until the chip reads `text` with the identity part settled.
  void wait_for_chip(const std::string& text) {
    page().wait_until("the access chip to read \"" + text + "\" and settle", [&](std::string& seen) {
      const auto element = page().find(chip());
      const auto label = page().attribute(element, "aria-label").value_or("");
      const auto identity = page().attribute(element, "data-access-identity").value_or("");
      seen = label + " (" + identity + ")";
      return label == text && identity == "settled";
    });
  }

  Locator ledger() { return css("[role=dialog][aria-label='Queue access']"); }

  void open_ledger() {
    page().click(chip());
    page().wait_for(ledger());
  }

  void close_ledger() {
    page().click(chip());
    page().wait_for_absence(ledger());
  }

  // The status a ledger row shows beside its label.
  std::string ledger_status(const std::string& label) {
    const auto cell =
        page().find(xpath("//*[@role='dialog'][@aria-label='Queue access']//*[contains(@class,'queue-access-row')]"
                          "[*[1][normalize-space(.)=" +
                          xpath_literal(label) + "]]/*[2]"));
    return page().text_of(cell);
  }

  // The labels of a ledger section's rows, in order.
  std::vector<std::string> section_labels(const std::string& section) {
    std::vector<std::string> labels;
    for (const auto& cell :
         page().find_all(xpath("//*[@role='dialog']//section[@aria-label=" + xpath_literal(section) +
                               "]/*[contains(@class,'queue-access-row')]/*[1]"))) {
      labels.push_back(page().text_of(cell));
    }
    return labels;
  }

};

TEST_F(AccessJourney, TheEmulatorShowsNoPoliciesSoAccessStaysUnchecked) {
  const auto url = queues().create_queue("access-orders");
  open_queue("access-orders");
  // The emulator's caller is its account root: no IAM user or role whose policies could be read,
  // so beyond the attributes read nothing is known.
  wait_for_chip("Queue access: not checked");
  open_ledger();
  EXPECT_EQ(ledger_status("Browse messages"), "Unknown");
  EXPECT_EQ(ledger_status("Send to this queue"), "Unknown");
  EXPECT_EQ(section_labels("Depends on the target"), std::vector<std::string>{"Retrieve offloaded S3 payloads"});
  EXPECT_EQ(page().enabled(page().find(button("Copy missing statements"))), true);
  page().screenshot("queue-access-unchecked");
  close_ledger();

  // Loading the details put the queue's row, with its ARN, into the cache.
  EXPECT_EQ(cache_value("SELECT queue_arn FROM queues WHERE name = 'access-orders'"), queues().queue_arn(url));
}

TEST_F(AccessJourney, AQueuePolicyDenyingReceiveBlocksBrowsing) {
  const auto url = queues().create_queue("access-guarded");
  queues().create_queue("access-other");
  open_queue("access-guarded");
  wait_for_chip("Queue access: not checked");

  const auto arn = queues().queue_arn(url);
  const json policy = {{"Version", "2012-10-17"},
                       {"Statement",
                        {{{"Sid", "NoBrowsing"},
                          {"Effect", "Deny"},
                          {"Principal", "*"},
                          {"Action", "sqs:ReceiveMessage"},
                          {"Resource", arn}}}}};
  queues().call("SetQueueAttributes", {{"QueueUrl", url}, {"Attributes", {{"Policy", policy.dump()}}}});
  // The emulator keeps the policy and hands it back.
  const auto stored = queues().call("GetQueueAttributes", {{"QueueUrl", url}, {"AttributeNames", {"Policy"}}});
  ASSERT_EQ(json::parse(stored["Attributes"]["Policy"].get<std::string>()), policy);

  // Another selection and back: the estimate is made again with the policy.
  select_queue("access-other");
  wait_for_chip("Queue access: not checked");
  select_queue("access-guarded");
  wait_for_chip("Queue access: blocked");
  open_ledger();
  EXPECT_EQ(ledger_status("Browse messages"), "Denied");
  EXPECT_EQ(ledger_status("Release / requeue visibility"), "Unknown");
  page().screenshot("queue-access-blocked");
  close_ledger();

  EXPECT_EQ(cache_value("SELECT count(*) FROM queues WHERE name = 'access-guarded' AND queue_arn = '" + arn + "'"),
            "1");
  // Nothing was received from the queue on the way.
  EXPECT_EQ(queues().message_count(url), 0);
}

TEST_F(AccessJourney, AnIdentityPolicyAllowingTheQueueWorkGivesFullAccess) {
  const auto url = queues().create_queue("access-team");
  const auto arn = queues().queue_arn(url);
  ASSERT_NE(arn.find(std::string(":") + kAccount + ":"), std::string::npos) << arn;

  // The user's one inline policy allows what browsing, releasing, publishing deletes and sending need.
  const json grant = {{"Version", "2012-10-17"},
                      {"Statement",
                       {{{"Sid", "QueueWork"},
                         {"Effect", "Allow"},
                         {"Action",
                          {"sqs:GetQueueAttributes", "sqs:ReceiveMessage", "sqs:ChangeMessageVisibility",
                           "sqs:DeleteMessage", "sqs:SendMessage"}},
                         {"Resource", std::string("arn:aws:sqs:*:") + kAccount + ":*"}}}}};
  testing::HttpStub iam([&](const testing::StubRequest& request) {
    const auto action = request.form_value("Action").value_or("");
    if (action == "GetCallerIdentity") {
      return query_answer(action, std::string("<Arn>arn:aws:iam::") + kAccount + ":user/" + kUser +
                                      "</Arn><UserId>AIDAJOURNEY</UserId><Account>" + kAccount + "</Account>");
    }
    if (action == "ListAccountAliases")
      return query_answer(action, "<AccountAliases/><IsTruncated>false</IsTruncated>");
    if (action == "ListUserPolicies") {
      return query_answer(action,
                          "<PolicyNames><member>queue-work</member></PolicyNames><IsTruncated>false</IsTruncated>");
    }
    if (action == "GetUserPolicy") {
      return query_answer(action, std::string("<UserName>") + kUser +
                                      "</UserName><PolicyName>queue-work</PolicyName><PolicyDocument>" +
                                      percent_encoded(grant.dump()) + "</PolicyDocument>");
    }
    if (action == "ListAttachedUserPolicies") {
      return query_answer(action, "<AttachedPolicies/><IsTruncated>false</IsTruncated>");
    }
    return testing::StubResponse(400, "<ErrorResponse><Error><Code>InvalidAction</Code><Message>" + action +
                                          "</Message></Error></ErrorResponse>",
                                 {{"Content-Type", "text/xml"}});
  });

  // An AWS connection with environment credentials: SQS at the emulator, STS and IAM at the stub.
  use_environment({"AWS_ACCESS_KEY_ID=AKIAJOURNEY", "AWS_SECRET_ACCESS_KEY=journey-secret",
                   "AWS_ENDPOINT_URL_SQS=" + endpoint(), "AWS_ENDPOINT_URL_STS=" + iam.url(),
                   "AWS_ENDPOINT_URL_IAM=" + iam.url()});
  accept_policy();  // restarts the program, now with those variables
  page().click(button("Set Up AWS Credentials"));
  page().click(button("Test connection"));
  page().wait_for_text("Connection Successful");
  save_tested_connection();
  select_queue("access-team");

  // Same account, the policy readable and complete: every queue operation looks ready, so the
  // browse verdict is "appears allowed" and nothing is blocked.
  wait_for_chip("Queue access: full");
  open_ledger();
  EXPECT_EQ(section_labels("This queue"), (std::vector<std::string>{"Browse messages", "Release / requeue visibility",
                                                                      "Publish staged deletes", "Send to this queue"}));
  for (const auto& label : section_labels("This queue")) EXPECT_EQ(ledger_status(label), "Policy looks ready") << label;
  EXPECT_EQ(section_labels("Depends on the target"), std::vector<std::string>{"Retrieve offloaded S3 payloads"});
  EXPECT_FALSE(page().enabled(page().find(button("Copy missing statements"))));
  EXPECT_TRUE(page().enabled(page().find(button("Copy diagnostics"))));
  page().screenshot("queue-access-full");
  close_ledger();

  // The identity's policies were read from the stand-in: the caller, then the user's policies.
  std::vector<std::string> actions;
  for (const auto& request : iam.requests()) {
    const auto action = request.form_value("Action").value_or("");
    if (action == "ListUserPolicies" || action == "GetUserPolicy" || action == "ListAttachedUserPolicies") {
      EXPECT_EQ(request.form_value("UserName").value_or(""), kUser) << action;
    }
    actions.push_back(action);
  }
  EXPECT_NE(std::find(actions.begin(), actions.end(), "GetCallerIdentity"), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "GetUserPolicy"), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "ListAttachedUserPolicies"), actions.end());

  EXPECT_EQ(cache_value("SELECT queue_arn FROM queues WHERE name = 'access-team'"), arn);
  EXPECT_EQ(cache_value("SELECT region FROM queues WHERE name = 'access-team'"), "us-east-1");
}

}  // namespace
}  // namespace ombrel::e2e
