// Journeys of held messages in the real window when their release cannot give them all back: SQS
// failing every visibility change (a loopback stand-in in front of the emulator), then a region
// switch that goes on and says how many messages stay hidden, until when and (behind Details) what
// SQS answered; and a queue deleted by
// another client while its messages are held, whose messages can never be returned and so neither
// block the switch nor are said to stay hidden.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "aws/sqs.hpp"
#include "journey.hpp"
#include "support/async.hpp"
#include "testing/aws_calls.hpp"
#include "testing/forwarding_proxy.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

// One SQS call that reached the stand-in: its operation, the region its signature names, its body.
struct SeenCall {
  std::string operation;
  std::string region;
  json input;
};

// The region of a SigV4 Authorization header's credential scope ("Credential=KEY/DATE/REGION/…").
std::string signed_region(const testing::StubRequest& request) {
  static const std::regex scope(R"(Credential=[^/]*/[^/]*/([^/]*)/)");
  std::smatch match;
  const std::string authorization = request.header("Authorization").value_or("");
  return std::regex_search(authorization, match, scope) ? match[1].str() : std::string();
}

// SQS as the program sees it: every call goes on to the emulator, but while `failing` is set each
// visibility change is answered with a server error (SQS down for that call), never reaching the
// emulator. Every SQS call that arrives is noted.
class FailingVisibility {
 public:
  explicit FailingVisibility(std::string upstream)
      : upstream_(std::move(upstream)), stub_([this](const testing::StubRequest& request) { return handle(request); }) {}

  std::string url() const { return stub_.url(); }
  void fail_visibility_changes(bool failing) { failing_ = failing; }
  std::vector<SeenCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<SeenCall> calls_of(const std::string& operation) const {
    std::vector<SeenCall> found;
    for (auto& call : calls())
      if (call.operation == operation) found.push_back(call);
    return found;
  }

 private:
  testing::StubResponse handle(const testing::StubRequest& request) {
    const std::string operation = testing::sqs_operation_of(request);
    if (!operation.empty()) {
      std::lock_guard lock(mutex_);
      calls_.push_back({operation, signed_region(request), json::parse(request.body, nullptr, false)});
    }
    if (failing_ && operation.starts_with("ChangeMessageVisibility")) {
      return testing::sqs_json_response(500, R"({"__type":"InternalError","message":"We encountered an internal error."})");
    }
    return testing::forward_request(upstream_, request);
  }

  std::string upstream_;
  std::atomic<bool> failing_{false};
  mutable std::mutex mutex_;
  std::vector<SeenCall> calls_;
  // Last: its thread stops before what the handler uses goes away.
  testing::HttpStub stub_;
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kReleaseFailed = "Unable to release held messages.";
constexpr const char* kHeldNoticeTitle = "Some held messages stay hidden";

class HeldMessagesJourney : public Journey {
 protected:
  // A queue of `count` messages in another region of the emulator, through a client signing for it.
  void create_queue_in(const std::string& region, const std::string& name, int count) {
    support::Runtime runtime{1};
    aws::SqsClient sqs(aws::testing::loopback_config(endpoint(), region));
    const json created =
        testing::run_to_end(runtime, aws::testing::sqs_json(sqs.core(), "CreateQueue", {{"QueueName", name}}));
    for (int i = 0; i < count; ++i) {
      testing::run_to_end(runtime, aws::testing::sqs_json(sqs.core(), "SendMessage",
                                                          {{"QueueUrl", created.at("QueueUrl")},
                                                           {"MessageBody", json{{"n", i}}.dump()}}));
    }
  }

  // The policy accepted, then connected through the setup to `url` (the stand-in), region us-east-1.
  void connect_to(const std::string& url) {
    accept_policy();
    connect_through_setup_to(url);
  }

  static Locator region_button(const std::string& region) {
    return xpath("//header[contains(@class,'workspace-toolbar')]//button[normalize-space(.)=" + xpath_literal(region) +
                 "]");
  }
  static Locator rail_item(const std::string& name) {
    return xpath("//*[contains(@class,'queue-list-item')][contains(normalize-space(.)," + xpath_literal(name) + ")]");
  }

  // From the toolbar's region menu (real pointer clicks), confirmed in the release dialog.
  void switch_region_releasing(const std::string& from, const std::string& to) {
    page().click(region_button(from));
    page().click(named("[role=menuitem]", to));
    page().wait_for_text("Release messages before switching");
    page().click(button("Release and switch"));
  }

  // The switch went on: the toolbar names the new region and the rail lists its queue, listed
  // through SQS for that region. (The emulator lists every region's queues, so the rail's item shows
  // that the list was loaded anew; the signed region shows whose list it is.)
  void expect_switched_to(const FailingVisibility& sqs, const std::string& region, const std::string& queue) {
    page().wait_for(region_button(region));
    page().wait_for(rail_item(queue));
    bool listed = false;
    for (const auto& call : sqs.calls_of("ListQueues")) listed = listed || call.region == region;
    EXPECT_TRUE(listed) << "no ListQueues signed for " << region;
  }

  // `at` (ms since the epoch) as the page writes a moment: the formatter's options are the page's own.
  std::vector<std::string> shown_moments(std::int64_t from_ms, std::int64_t to_ms) {
    const json shown = page().execute(
        "const f = new Intl.DateTimeFormat(undefined, {month: 'short', day: 'numeric', hour: '2-digit',"
        " minute: '2-digit', second: '2-digit'});"
        "const out = []; for (let t = arguments[0]; t <= arguments[1]; t += 1000) out.push(f.format(new Date(t)));"
        "return out;",
        json::array({from_ms, to_ms}));
    return shown.get<std::vector<std::string>>();
  }
};

TEST_F(HeldMessagesJourney, ASwitchWhileSqsCannotTakeMessagesBackGoesOnAndSaysUntilWhenTheyStayHidden) {
  FailingVisibility sqs(endpoint());
  const std::string orders = queues().create_queue("journey-orders");
  for (int i = 0; i < 4; ++i) queues().send(orders, json{{"order", i}}.dump());
  create_queue_in("eu-west-1", "journey-eu-orders", 1);

  connect_to(sqs.url());
  select_queue("journey-orders");
  const std::int64_t before_fetch = now_ms();
  fetch(4);
  const std::int64_t after_fetch = now_ms();
  ASSERT_EQ(held_messages(), 4);
  const auto receives = sqs.calls_of("ReceiveMessage");
  ASSERT_FALSE(receives.empty());
  const int visibility = receives.front().input.value("VisibilityTimeout", -1);
  ASSERT_GT(visibility, 0) << receives.front().input.dump();

  // From now on SQS fails every visibility change.
  sqs.fail_visibility_changes(true);
  page().watch_for_text(kReleaseFailed);
  switch_region_releasing("us-east-1", "eu-west-1");

  // The switch goes on, and the page says how many messages stay hidden and until when.
  expect_switched_to(sqs, "eu-west-1", "journey-eu-orders");
  page().wait_for_text(kHeldNoticeTitle);
  const std::string prefix = "4 messages could not be returned to their queues and stay hidden from other consumers until ";
  const Element notice = page().wait_for(text_containing(prefix));
  const std::string said = page().text_of(notice);
  page().screenshot("held-messages-stay-hidden");
  bool names_the_deadline = false;
  for (const std::string& moment : shown_moments((before_fetch / 1000) * 1000 + visibility * 1000LL,
                                                 (after_fetch / 1000 + 1) * 1000 + visibility * 1000LL)) {
    if (said.find(prefix + moment + ".") != std::string::npos) names_the_deadline = true;
  }
  EXPECT_TRUE(names_the_deadline) << said << " (visibility timeout " << visibility << " s)";
  // What the endpoint answered is behind the notice's Details, not in its text.
  constexpr const char* kAnswered = "InternalError: We encountered an internal error.";
  EXPECT_EQ(said.find(kAnswered), std::string::npos) << said;
  page().click(xpath("//*[@role='alert'][contains(normalize-space(.)," + xpath_literal(kHeldNoticeTitle) +
                     ")]//button[normalize-space(.)='Details']"));
  const std::string details = page().text_of(page().wait_for(text_containing(kAnswered)));
  EXPECT_NE(details.find("sqs:ChangeMessageVisibility failed for "), std::string::npos) << details;
  EXPECT_NE(details.find("journey-orders"), std::string::npos) << details;
  page().screenshot("held-messages-stay-hidden-details");
  EXPECT_FALSE(page().text_was_shown(kReleaseFailed));
  EXPECT_FALSE(page().text_was_shown("Unable to load queues"));

  // What reached SQS: the release asked for all four, for the queue it received them from, signed
  // for its region.
  const auto changes = sqs.calls_of("ChangeMessageVisibilityBatch");
  ASSERT_FALSE(changes.empty());
  for (const auto& change : changes) {
    EXPECT_EQ(change.region, "us-east-1");
    EXPECT_NE(change.input.value("QueueUrl", "").find("journey-orders"), std::string::npos) << change.input.dump();
    EXPECT_EQ(change.input.at("Entries").size(), 4u) << change.input.dump();
  }

  // The emulator never saw a change: the four are still hidden there.
  EXPECT_EQ(queues().message_count(orders), 4);
  EXPECT_TRUE(queues().receive(orders, 0).empty());
  // The store lists the new region's queue, in a row of that region's listing (the emulator lists
  // every region's queues, so the former region's listing has a row of that URL too).
  EXPECT_EQ(cache_value("SELECT count(*) FROM queues WHERE name = 'journey-eu-orders' AND region = 'eu-west-1'"), "1");
  EXPECT_EQ(cache_value("SELECT count(*) FROM messages m JOIN queues q ON q.id = m.queue_id "
                        "WHERE q.name = 'journey-orders'"),
            "4");

  // The core still holds the four (the connection that received them stays), so that a later
  // release may give them back.
  EXPECT_EQ(held_messages(), 4);

  // The notice goes when dismissed.
  page().click(button("Dismiss held messages notice"));
  page().wait_for_absence(text(kHeldNoticeTitle));
}

TEST_F(HeldMessagesJourney, MessagesOfAQueueAnotherClientDeletedNeitherBlockTheSwitchNorStayHidden) {
  FailingVisibility sqs(endpoint());
  const std::string doomed = queues().create_queue("journey-doomed");
  queues().create_queue("journey-orders-left");
  for (int i = 0; i < 4; ++i) queues().send(doomed, json{{"order", i}}.dump());
  create_queue_in("eu-west-1", "journey-eu-orders", 1);

  connect_to(sqs.url());
  select_queue("journey-doomed");
  fetch(4);
  ASSERT_EQ(held_messages(), 4);

  // Another client deletes the queue with its messages.
  queues().call("DeleteQueue", {{"QueueUrl", doomed}});

  page().watch_for_text(kReleaseFailed);
  page().watch_for_text(kHeldNoticeTitle);
  switch_region_releasing("us-east-1", "eu-west-1");
  expect_switched_to(sqs, "eu-west-1", "journey-eu-orders");
  page().wait_for_absence(text("Release messages before switching"));
  page().screenshot("held-messages-queue-deleted");

  EXPECT_FALSE(page().text_was_shown(kReleaseFailed));
  EXPECT_FALSE(page().text_was_shown(kHeldNoticeTitle));
  EXPECT_FALSE(page().text_was_shown("stay hidden"));
  // Nothing is held any more: the receipts SQS could never take back left the registry.
  EXPECT_EQ(held_messages(), 0);
  const json status = page().invoke("get_release_status");
  EXPECT_EQ(status["ok"]["held"]["queue_count"], 0) << status.dump();

  // The release asked SQS once for the deleted queue's four; nothing asked again.
  const auto changes = sqs.calls_of("ChangeMessageVisibilityBatch");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes.front().input.value("QueueUrl", "").find("journey-doomed"), std::string::npos);
  EXPECT_EQ(changes.front().input.at("Entries").size(), 4u);
  EXPECT_EQ(cache_value("SELECT count(*) FROM queues WHERE name = 'journey-eu-orders' AND region = 'eu-west-1'"), "1");

  // A second switch back asks nothing, and works.
  page().click(region_button("eu-west-1"));
  page().click(named("[role=menuitem]", "us-east-1"));
  expect_switched_to(sqs, "us-east-1", "journey-orders-left");
  EXPECT_FALSE(page().try_find(text("Release messages before switching")).has_value());
  EXPECT_FALSE(page().text_was_shown(kReleaseFailed));
  EXPECT_EQ(sqs.calls_of("ChangeMessageVisibilityBatch").size(), 1u);
}

}  // namespace
}  // namespace ombrel::e2e
