// Journeys of the real window while the answers to the page's calls take tens of seconds: the
// program reaches the emulator through a loopback proxy that keeps chosen answers back. Each answer
// comes long after the page's last call, when WebKit has dropped the JavaScript context it made for
// the page's messages (after 10 s unused) and may have made a new one; the window must answer
// such a call and live on. (A reply made in a context WebKit had dropped ended the program with
// SIGSEGV in most runs of a build without the address sanitizer. Under the sanitizer WebKit
// allocates through the sanitizer's malloc, which keeps freed memory aside, and the fault stayed
// hidden: so that journey runs the program built without it.) Every answer waits for a script
// WebKit runs in the page; events the core sends meanwhile must still reach the page after the
// answers the core gave before them. A quit held back by a receive in flight or by another
// command's release keeps its dialog, saying what it waits for, until the program has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journey.hpp"
#include "testing/forwarding_proxy.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ombrel::testing::ProxyEvent;

// Longer than WebKit keeps its context for the page's messages unused (10 s).
constexpr auto kPastTheContextDrop = std::chrono::seconds(12);

class LongAnswersJourney : public Journey {
 protected:
  void SetUp() override {
    Journey::SetUp();
    proxy_ = std::make_unique<ombrel::testing::ForwardingProxy>(endpoint());
  }

  void TearDown() override {
    Journey::TearDown();
    proxy_.reset();
  }

  // From now on the answers to the next calls of `operation` leave the proxy as long after their
  // arrival as `delays` says, one delay for each call in turn; every other answer leaves at once.
  void hold_next(const std::string& operation, std::vector<std::chrono::seconds> delays) {
    auto next = std::make_shared<std::size_t>(0);
    proxy_->hold_answers(
        [operation, next, delays](const ombrel::testing::StubRequest& request) -> std::function<bool()> {
          if (ombrel::testing::sqs_operation_of(request) != operation || *next == delays.size()) return {};
          const auto until = Clock::now() + delays[(*next)++];
          return [until] { return Clock::now() < until; };
        });
  }

  // How many requests of `operation` have arrived at the proxy, or have been answered by it.
  std::size_t seen(const std::string& operation, ProxyEvent::Kind kind) const {
    std::size_t count = 0;
    for (const ProxyEvent& event : proxy_->log()) {
      if (event.kind == kind && ombrel::testing::sqs_operation_of(event.request) == operation) ++count;
    }
    return count;
  }

  void wait_for(const std::string& operation, ProxyEvent::Kind kind, std::size_t count,
                std::chrono::milliseconds timeout) {
    const std::string what = operation + (kind == ProxyEvent::Kind::Arrived ? " arrived" : " answered");
    page().wait_until(
        what + " " + std::to_string(count) + " times",
        [&](std::string& shown) {
          shown = std::to_string(seen(operation, kind));
          return seen(operation, kind) >= count;
        },
        timeout);
  }

  // Whether the window lives: the program has not ended and its page answers a script (run by the
  // driver, not a call of the page's own).
  bool window_lives(std::string& seen) {
    if (const auto status = exit_status()) {
      seen = "the program ended with status " + std::to_string(*status);
      return false;
    }
    try {
      const json state = page().execute("return document.readyState;");
      seen = "the page's state " + state.dump();
      return state == "complete";
    } catch (const std::exception& e) {
      seen = std::string("the page does not answer: ") + e.what();
      return false;
    }
  }

  // Looks at the window once a second for `span`.
  void expect_window_lives_for(std::chrono::seconds span, const std::string& when) {
    const auto until = Clock::now() + span;
    std::string seen;
    do {
      ASSERT_TRUE(window_lives(seen)) << when << ": " << seen;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } while (Clock::now() < until);
    ASSERT_TRUE(window_lives(seen)) << when << ": " << seen;
  }

  std::string cached_count(const std::string& queue) {
    return cache_value("SELECT count(*) FROM messages WHERE queue_id = '" + cached_queue_id(queue) + "'");
  }

  // The rail's Clear Cache, confirmed in the release dialog ("Release and clear").
  void clear_cache_releasing() {
    page().click(rail_clear_);
    page().click(button("Release and clear"));
  }

  // The clear has answered: nothing is cached, and Clear Cache is back (disabled: nothing to clear).
  void wait_for_the_clear(const std::string& queue) {
    page().wait_until("the clear of " + queue + " to end", [&](std::string& shown) {
      shown = cached_count(queue) + " cached";
      return shown == "0 cached";
    });
    page().wait_for_enabled(rail_clear_, false);
  }

  // Ctrl+Q (a real key press), then "Release and quit". From then on, the window is looked at
  // every 200 ms until the program has ended: each look finds the quit's dialog shown, and the
  // captions it showed are returned in their order, each once.
  // With messages held the quit asks first ("Release and quit"); with none it asks nothing, and its
  // dialog, titled "Quitting", opens at the quit's first report.
  std::vector<std::string> quit_and_follow_the_dialog(bool held) {
    page().press_keys("ctrl+q");
    if (held) {
      page().wait_for_text(
          "Ombrel is holding 5 messages across 1 queue. Quitting releases them so other consumers can receive "
          "them immediately.");
      page().click(button("Release and quit"));
    }
    const std::string title = held ? "Release messages before quitting" : "Quitting";
    std::vector<std::string> captions;
    for (;;) {
      if (exit_status()) return captions;
      std::string caption;
      try {
        const json shown = page().execute(R"(
const dialog = [...document.querySelectorAll('[role=dialog]')].find((d) => d.textContent.includes(arguments[0]));
return dialog ? (dialog.querySelector('[aria-live]')?.textContent ?? '') : null;)",
                                          json::array({title}));
        if (shown.is_null()) {
          // Looked at just as the program ended, or the dialog has gone.
          std::this_thread::sleep_for(std::chrono::seconds(2));
          if (exit_status()) return captions;
          ADD_FAILURE() << "the quit's dialog went before the program ended; it showed: "
                        << ::testing::PrintToString(captions);
          return captions;
        }
        caption = shown.get<std::string>();
      } catch (const std::exception& e) {
        // The window went with the program; the wrapper writes its status moments later.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!exit_status() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (exit_status()) return captions;
        ADD_FAILURE() << "the page stopped answering while the program ran: " << e.what();
        return captions;
      }
      if (captions.empty() || captions.back() != caption) captions.push_back(caption);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::unique_ptr<ombrel::testing::ForwardingProxy> proxy_;
  const Locator rail_clear_ = named(".queue-sidebar button", "Clear Cache");
};

// The queue's cache is cleared while a fetch's receive hangs for 40 s: the clear and the fetch
// answer after the page has been quiet for longer than WebKit keeps its context, and the window
// lives on past the hanging receive's answer. Then a second fetch and a dozen other calls kept back
// past that time too, and a release kept back a while.
TEST_F(LongAnswersJourney, TheWindowLivesThroughAClearDuringAHangingReceiveAndOtherLongAnswers) {
  constexpr int kMessages = 5;
  constexpr int kDetailCalls = 12;
  const std::string orders = queues().create_queue("journey-orders");
  for (int i = 0; i < kMessages; ++i) queues().send(orders, json{{"order", i}}.dump());
  // The program built without the address sanitizer, under which the fault shows.
  const std::filesystem::path unsanitized = OMBREL_UNSANITIZED_PROGRAM;
  ASSERT_FALSE(unsanitized.empty()) << "this journey needs OMBREL_UNSANITIZED_PROGRAM: the program built without "
                                       "sanitizers (cmake --preset program && cmake --build --preset program)";
  ASSERT_TRUE(std::filesystem::exists(unsanitized))
      << unsanitized << " is missing: cmake --preset program && cmake --build --preset program";
  program_file_ = unsanitized;
  record_exit_status();
  accept_policy();  // restarts the program, now the unsanitized one under the wrapper that records its exit status
  connect_through_setup_to(proxy_->url());
  select_queue("journey-orders");
  fetch(kMessages);
  ASSERT_EQ(held_messages(), kMessages);
  ASSERT_EQ(cached_count("journey-orders"), std::to_string(kMessages));

  // A fetch whose receive hangs at the proxy for 40 s; 1.5 s after it asked, the cache is cleared.
  const std::size_t receives = seen("ReceiveMessage", ProxyEvent::Kind::Arrived);
  hold_next("ReceiveMessage", {std::chrono::seconds(40)});
  page().click(button("Fetch Messages"));
  wait_for("ReceiveMessage", ProxyEvent::Kind::Arrived, receives + 1, std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  clear_cache_releasing();

  // Left alone, as a user waits, until the hanging receive is answered; the window lives on past
  // the answers of the clear and the fetch and the context's next drop.
  wait_for("ReceiveMessage", ProxyEvent::Kind::Answered, receives + 1, std::chrono::seconds(60));
  ASSERT_NO_FATAL_FAILURE(expect_window_lives_for(kPastTheContextDrop, "after the hanging receive's answer"));
  wait_for_the_clear("journey-orders");
  page().wait_for_enabled(button("Fetch Messages"));
  page().screenshot("long-answers-after-the-hanging-receive");

  // What the late receive took was given back, and nothing of it was stored: the queue holds its
  // messages, all of them to be received again, and the cache none.
  EXPECT_EQ(cached_count("journey-orders"), "0");
  EXPECT_EQ(held_messages(), 0);
  EXPECT_EQ(queues().receive(orders, 0).size(), static_cast<std::size_t>(kMessages));

  // A second fetch whose receive is kept back 15 s, past the context's drop, and meanwhile a dozen
  // calls for the queue's details, half of them kept back as long and half 25 s, after the page
  // has called again: every one is answered, intact, and the fetch ends as usual.
  hold_next("ReceiveMessage", {std::chrono::seconds(15)});
  page().type_into(css("#queue-sidebar-fetch-count"), std::to_string(kMessages));
  page().click(button("Fetch Messages"));
  wait_for("ReceiveMessage", ProxyEvent::Kind::Arrived, receives + 2, std::chrono::seconds(30));
  std::vector<std::chrono::seconds> detail_delays(kDetailCalls / 2, std::chrono::seconds(15));
  detail_delays.resize(kDetailCalls, std::chrono::seconds(25));
  hold_next("GetQueueAttributes", detail_delays);
  page().execute(R"(
window.__longAnswers = [];
for (let i = 0; i < arguments[1]; i++) {
  window.webkit.messageHandlers.ombrel
    .postMessage(JSON.stringify({cmd: 'get_queue_details', args: {queueUrl: arguments[0], region: 'us-east-1'}}))
    .then((reply) => window.__longAnswers.push(reply), (error) => window.__longAnswers.push(String(error)));
})",
                 json::array({cache_value("SELECT url FROM queues WHERE name = 'journey-orders'"), kDetailCalls}));
  page().wait_until(
      "the details calls to be answered",
      [&](std::string& shown) {
        const json answers = page().execute("return window.__longAnswers;");
        shown = answers.dump().substr(0, 400);
        return answers.size() == static_cast<std::size_t>(kDetailCalls);
      },
      std::chrono::seconds(60));
  for (const json& answer : page().execute("return window.__longAnswers;")) {
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    const json envelope = json::parse(answer.get<std::string>(), nullptr, false);
    EXPECT_TRUE(envelope.contains("ok")) << answer.dump().substr(0, 400);
  }
  page().wait_until("the second fetch to end", [&](std::string& shown) {
    shown = cached_count("journey-orders") + " cached";
    return shown == std::to_string(kMessages) + " cached";
  });
  page().wait_for_enabled(button("Fetch Messages"));
  ASSERT_NO_FATAL_FAILURE(expect_window_lives_for(kPastTheContextDrop, "after the second fetch"));
  ASSERT_EQ(held_messages(), kMessages);

  // A release whose visibility change is kept back 8 s (within the time a batch is given): the
  // clear ends, the messages are back in the queue and the cache is empty.
  const std::size_t changes = seen("ChangeMessageVisibilityBatch", ProxyEvent::Kind::Answered);
  hold_next("ChangeMessageVisibilityBatch", {std::chrono::seconds(8)});
  clear_cache_releasing();
  wait_for("ChangeMessageVisibilityBatch", ProxyEvent::Kind::Answered, changes + 1, std::chrono::seconds(30));
  ASSERT_NO_FATAL_FAILURE(expect_window_lives_for(std::chrono::seconds(3), "after the release's answer"));
  wait_for_the_clear("journey-orders");
  EXPECT_EQ(cached_count("journey-orders"), "0");
  EXPECT_EQ(held_messages(), 0);
  EXPECT_EQ(queues().receive(orders, 0).size(), static_cast<std::size_t>(kMessages));
}

// A quit written while work of the page holds it back: a clear's release whose visibility change
// hangs (the quit's release waits for it, then hangs as long itself), and a fetch whose receive
// hangs (the quit waits for the fetch to end). The quit's dialog stays from "Release and quit" until
// the program has ended, and says what the quit waits for; the program ends with status 0.
TEST_F(LongAnswersJourney, TheQuitsDialogStaysUntilTheProgramEndsAndSaysWhatItWaitsFor) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  constexpr int kMessages = 5;
  struct Case {
    std::string queue;
    std::string held_operation;  // its next answers are kept back 40 s each
    std::size_t held_answers;
    std::string waiting;  // what the dialog says the quit waits for
    bool held;            // a first fetch holds the queue's messages before the held operation
  };
  // The clear's release and then the quit's own hang; the fetch's receive hangs, also when it is the
  // first fetch and nothing is held (the quit then asks nothing, but waits all the same).
  const std::vector<Case> cases{
      {"journey-cleared", "ChangeMessageVisibilityBatch", 2,
       "Waiting for another release under way to end before releasing 5 messages", true},
      {"journey-receiving", "ReceiveMessage", 1, "Waiting for the receive in flight to end before releasing 5 messages",
       true},
      {"journey-first-receive", "ReceiveMessage", 1, "Waiting for the receive in flight to end before quitting", false},
  };
  for (const Case& c : cases) {
    const std::string url = queues().create_queue(c.queue);
    for (int i = 0; i < kMessages; ++i) queues().send(url, json{{"order", i}}.dump());
  }
  record_exit_status();
  accept_policy();  // restarts the program under the wrapper that records its exit status
  for (std::size_t at = 0; at < cases.size(); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.queue);
    // A compatible endpoint is connected for one run only.
    if (at > 0) restart_program();
    connect_through_setup_to(proxy_->url());
    select_queue(c.queue);
    if (c.held) fetch(kMessages);
    ASSERT_EQ(held_messages(), c.held ? kMessages : 0);

    const std::size_t before = seen(c.held_operation, ProxyEvent::Kind::Arrived);
    hold_next(c.held_operation, std::vector<std::chrono::seconds>(c.held_answers, std::chrono::seconds(40)));
    if (c.held_operation == "ReceiveMessage") {
      page().click(button("Fetch Messages"));
    } else {
      clear_cache_releasing();
    }
    wait_for(c.held_operation, ProxyEvent::Kind::Arrived, before + 1, std::chrono::seconds(30));

    const std::vector<std::string> captions = quit_and_follow_the_dialog(c.held);
    EXPECT_EQ(wait_for_exit(), 0);
    EXPECT_TRUE(std::find(captions.begin(), captions.end(), c.waiting) != captions.end())
        << "the dialog never said \"" << c.waiting << "\"; it showed: " << ::testing::PrintToString(captions);
  }
}

// The page starts a live tail, asks the shell for the program's version and at once asks for a
// release, which stops the tail. The shell answers the version as the call arrives, before the
// release has even begun, so the core says the tail stopped after that answer was given; while the
// page is busy, the answer waits for WebKit's context on the way to the page. Round after round the
// page still sees the answer before the stop, never the stop first (an event overtaking an earlier
// answer, as a tail's start overtaken by its stop, has the page show a tail the core has ended).
TEST_F(LongAnswersJourney, ThePageSeesAnswersAndEventsInTheOrderTheyWereGiven) {
  constexpr int kRounds = 20;
  const std::string tail_queue = queues().create_queue("journey-tail");
  queues().send(tail_queue, json{{"order", 1}}.dump());
  accept_policy();
  connect_through_setup_to(proxy_->url());
  select_queue("journey-tail");
  ASSERT_TRUE(page().invoke("plugin:event|listen", {{"event", "live-tail-stopped"}}).contains("ok"));
  const json tail{{"request",
                   {{"queue_id", cached_queue_id("journey-tail")},
                    {"queue_name", "journey-tail"},
                    {"queue_url", cache_value("SELECT url FROM queues WHERE name = 'journey-tail'")},
                    {"region", "us-east-1"},
                    {"active", true}}}};
  page().execute(R"(
const [tail, rounds] = arguments;
const post = (cmd, args) => window.webkit.messageHandlers.ombrel.postMessage(JSON.stringify({cmd, args}));
const pageEvent = window.__ombrelEvent;
let seen = [];
window.__ombrelEvent = (name, payload) => {
  if (name === 'live-tail-stopped') seen.push(name);
  if (pageEvent) pageEvent(name, payload);
};
window.__tailOrder = null;
(async () => {
  const order = [];
  for (let round = 0; round < rounds; round++) {
    seen = [];
    const start = post('toggle_live_tail', tail);
    const version = post('plugin:app|version', {}).then(() => seen.push('version answered'));
    const release = post('release_held_messages', {});
    // Busy for a while, as a page may be: the shell's script for the answer waits meanwhile.
    for (const until = performance.now() + 300; performance.now() < until;) {}
    await Promise.all([start, version, release]);
    for (let wait = 0; wait < 50 && !seen.includes('live-tail-stopped'); wait++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    order.push(seen);
  }
  window.__ombrelEvent = pageEvent;
  window.__tailOrder = order;
})();)",
                 json::array({tail, kRounds}));
  json order;
  page().wait_until(
      "the rounds of tail starts, version calls and releases to end",
      [&](std::string& shown) {
        order = page().execute("return window.__tailOrder;");
        shown = order.dump();
        return order.is_array();
      },
      std::chrono::seconds(120));
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kRounds));
  const json expected = json::array({"version answered", "live-tail-stopped"});
  for (std::size_t round = 0; round < order.size(); ++round) {
    EXPECT_EQ(order[round], expected) << "round " << round;
  }
}

}  // namespace
}  // namespace ombrel::e2e
