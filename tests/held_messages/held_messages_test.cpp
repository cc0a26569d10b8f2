// The held messages: the counts sent to the page, their expiry, and the receipts an action can use.
#include "../app_state/event_log.hpp"
#include "held_messages/held_messages.hpp"
#include "support/async.hpp"
#include "testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace asio = boost::asio;
namespace hm = ombrel::held_messages;
using ombrel::testing::EventLog;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The registry runs on the runtime's executor. The runtime is declared first and so destroyed
// last, after the objects that use it.
class HeldMessagesTest : public ::testing::Test {
 protected:
  ombrel::support::Runtime runtime{2};
  std::shared_ptr<hm::HeldMessages> messages = std::make_shared<hm::HeldMessages>(runtime.executor());
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();

  template <class T>
  T run(asio::awaitable<T> op) {
    return ombrel::testing::run_to_end(runtime, std::move(op));
  }
};

}  // namespace

TEST_F(HeldMessagesTest, HeldStatusIsSentOnlyWhenACountChanges) {
  // The subscription comes before the first change, so the first status the receiver reports must
  // be the one with the live receipts, not one for the empty change.
  auto receiver = messages->subscribe();
  // One instant is used for all records and counts, so expiry is worked out from times passed in
  // and the test never has to sleep.
  auto now = hm::now();
  EXPECT_EQ(messages->status(), (hm::HeldMessageStatus{0, 0}));
  messages->change([](hm::HeldReceiptRegistry&) {});  // empty registry: nothing sent
  EXPECT_EQ(messages->status(), (hm::HeldMessageStatus{0, 0}));
  messages->change([&](hm::HeldReceiptRegistry& r) {
    // A deadline is the time of receipt plus the visibility in seconds: now + 30s for the first
    // two, and ten seconds ago for the third, which was received 40 seconds back.
    hm::record_receipt(r, hm::receipt_key("q1", "a"), "us-east-1", "h", now, 30, now);
    hm::record_receipt(r, hm::receipt_key("q2", "b"), "us-east-1", "h", now, 30, now);
    hm::record_receipt(r, hm::receipt_key("q2", "c"), "us-east-1", "h", now - 40s, 30, now - 40s);  // expired
  });
  // The receipts of one change are published together when it ends, so the receiver sees two
  // messages in two queues and no count in between.
  EXPECT_EQ(run(receiver.changed()), std::optional(hm::HeldMessageStatus{2, 2}));
  EXPECT_EQ(messages->count(std::string("q2"), now), (hm::HeldMessageStatus{1, 1}));
  // With no queue given, all queues are counted. At exactly 30 seconds the deadline is reached,
  // and a receipt at its deadline no longer counts as held.
  EXPECT_EQ(messages->count(std::nullopt, now + 30s), (hm::HeldMessageStatus{0, 0}));
}

// ---- held receipts running out ------------------------------------------------------------------

namespace {

// Builds the payload a "held-messages-changed" event is expected to carry.
nlohmann::json held(int messages, int queues) { return {{"message_count", messages}, {"queue_count", queues}}; }

// Records a receipt received so that its visibility of `timeout` whole seconds ends `ends_in` from
// `now`, as a fetch records one.
void hold(hm::HeldReceiptRegistry& registry, const std::string& queue_url, const std::string& message_id,
          hm::Time now, Clock::duration ends_in, std::chrono::seconds timeout = 30s) {
  // Visibility is recorded in whole seconds, so a shorter remainder is made by moving the time of
  // receipt: 300ms left of 30s means received 29.7 seconds ago. When ends_in is longer than the
  // timeout the time of receipt lies ahead of now, by 570 seconds for kFar and the default
  // timeout.
  const auto received_at = now + std::chrono::duration_cast<hm::Time::duration>(ends_in - timeout);
  hm::record_receipt(registry, hm::receipt_key(queue_url, message_id), "us-east-1", "h-" + message_id, received_at,
                     static_cast<std::int32_t>(timeout.count()), now);
}

// Far beyond any wait of these tests: a receipt expiring then must never be what a test sees.
constexpr auto kFar = 600s;
// Longer than the short expiries, which come within about 1.5 seconds, and much shorter than kFar,
// so a wait gives up long before a far receipt could run out.
constexpr auto kEventWait = 10s;

}  // namespace

TEST_F(HeldMessagesTest, EachReceiptThatRunsOutLowersTheHeldCountsWithoutAnyCommand) {
  // The forwarder turns status changes into events in the log. It is started before the first
  // change so that the initial counts are logged too.
  hm::HeldMessages::start_status_forwarder(messages, runtime.executor(), events);
  const auto now = hm::now();
  messages->change([&](hm::HeldReceiptRegistry& r) {
    // The first expiry empties q1, taking the counts from 3 messages in 2 queues to 2 in 1. The
    // second leaves one message in q2. They lie 1.2 seconds apart, so each can be seen as an event
    // of its own.
    hold(r, "q1", "a", now, 300ms);
    hold(r, "q2", "b", now, 1500ms);
    hold(r, "q2", "c", now, kFar);
  });
  ASSERT_TRUE(events->wait_for("held-messages-changed", held(3, 2), kEventWait));
  EXPECT_TRUE(events->wait_for("held-messages-changed", held(2, 1), kEventWait)) << "the first receipt ran out";
  EXPECT_TRUE(events->wait_for("held-messages-changed", held(1, 1), kEventWait)) << "then the next one";
  // The counts could drop while the entries stayed behind, so the registry itself is checked as
  // well.
  messages->inspect([](const hm::HeldReceiptRegistry& r) {
    EXPECT_EQ(r.receipts.size(), 1u) << "the receipts that ran out are gone";
  });
}

// In each case the pending deadline is kFar away when a nearer one arrives. If the wait were not
// shortened, the expected event would come only after 600 seconds and kEventWait would run out
// first.
TEST_F(HeldMessagesTest, ADeadlineThatComesNearerIsWaitedForInsteadOfTheEarlierOne) {
  struct Case {
    const char* what;
    std::function<void(hm::HeldMessages&, hm::Time now)> bring_nearer;
    nlohmann::json after_expiry;
  };
  const Case cases[] = {
      {"a new receipt of another queue",
       [](hm::HeldMessages& s, hm::Time now) {
         s.change([&](hm::HeldReceiptRegistry& r) {
           hold(r, "q2", "near", now, 300ms);
         });
       },
       held(1, 1)},
      {"a newer receive of the same message, counts unchanged",
       [](hm::HeldMessages& s, hm::Time now) {
         // With a timeout of 1s this receive happened 0.7 seconds ago, later than the first one a
         // minute ago, so it replaces it and brings the deadline forward. The counts stay at 1 and
         // 1, so the wait has to be renewed even though no new status is sent.
         s.change([&](hm::HeldReceiptRegistry& r) {
           hold(r, "q1", "far", now, 300ms, 1s);
         });
       },
       held(0, 0)},
      {"the receipt's visibility set to one second",
       [](hm::HeldMessages& s, hm::Time) { ASSERT_TRUE(s.extend("q1", "far", "h-far", 1)); },
       held(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own registry and log, so no receipt or event of an earlier case can
    // satisfy a later one.
    auto fresh = std::make_shared<hm::HeldMessages>(runtime.executor());
    auto log = std::make_shared<EventLog>();
    hm::HeldMessages::start_status_forwarder(fresh, runtime.executor(), log);
    fresh->change([&](hm::HeldReceiptRegistry& r) {
      // Received well before now, so that a newer receive of it can end sooner.
      hold(r, "q1", "far", hm::now(), kFar, kFar + 60s);
    });
    ASSERT_TRUE(log->wait_for("held-messages-changed", held(1, 1), kEventWait));
    // The counts expected after expiry can equal those already logged: in the first case they go
    // from 1 to 2 and back to 1. Searching only from this mark keeps the earlier event from being
    // taken for the later one.
    const auto from = log->mark();
    c.bring_nearer(*fresh, hm::now());
    EXPECT_TRUE(log->wait_for("held-messages-changed", c.after_expiry, kEventWait, from));
  }
}

// ---- held receipts ------------------------------------------------------------------------------

TEST_F(HeldMessagesTest, AnActionNeedsTheSameHandleAndMoreThanFiveSecondsOfVisibility) {
  const std::string url = "https://sqs.local/q1";
  struct Case {
    const char* what;
    bool present;
    std::chrono::seconds deadline_in;  // from the moment it is recorded
    std::string expected_handle;
    bool actionable;
    bool kept;
  };
  // The limit is strict: six seconds are enough, exactly five are not. A receipt too near its end
  // is removed by the attempt even when the handle does not match either, while a wrong handle
  // alone is refused and leaves the receipt in place.
  const Case cases[] = {
      {"six seconds left, same handle", true, 6s, "h1", true, true},
      {"exactly five seconds left", true, 5s, "h1", false, false},
      {"one second left", true, 1s, "h1", false, false},
      {"visibility already over", true, -10s, "h1", false, false},
      {"another handle, long visibility", true, 600s, "h2", false, true},
      {"another handle, visibility nearly over", true, 3s, "h2", false, false},
      {"no receipt", false, 600s, "h1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_shared<hm::HeldMessages>(runtime.executor());
    const auto now = hm::now();
    fresh->change([&](hm::HeldReceiptRegistry& r) {
      // A receipt of another queue that no check here touches.
      hm::record_receipt(r, hm::receipt_key("https://sqs.local/q2", "m1"), "eu-west-1", "other", now, 600, now);
    });
    if (c.present) {
      fresh->change([&](hm::HeldReceiptRegistry& r) {
        // Received 30 seconds before the deadline with a visibility timeout of 30 seconds.
        const auto received_at = now + c.deadline_in - 30s;
        // The time of receipt is also passed as the current time, so each receipt has its full 30
        // seconds at the moment it is recorded. The case of -10s is thus one received 40 seconds
        // ago.
        hm::record_receipt(r, hm::receipt_key(url, "m1"), "us-east-1", "h1", received_at, 30, received_at);
        // A deadline in the past is pruned by the publish that ends the change: only live ones count.
      });
    }
    const auto held_before = fresh->status();
    // Each queue holds at most one message here, so both counts are equal: 2 with a live receipt
    // beside that of the other queue, otherwise 1.
    EXPECT_EQ(held_before, (hm::HeldMessageStatus{c.present && c.deadline_in > 0s ? 2u : 1u,
                                                         c.present && c.deadline_in > 0s ? 2u : 1u}));

    auto result = fresh->actionable(url, "m1", c.expected_handle);
    if (c.actionable) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->receipt_handle, "h1");
      EXPECT_EQ(result->region, "us-east-1");
      // Received 30 seconds before the deadline with 30 seconds of visibility, the receipt ends at
      // exactly now + deadline_in.
      EXPECT_EQ(result->visibility_deadline, std::optional(now + c.deadline_in));
    } else {
      ASSERT_FALSE(result);
      // Every refusal gives the same error, whether the receipt is missing, nearly over or held
      // under another handle.
      EXPECT_EQ(result.error(), ombrel::records::AppError::live_receipt_handle_required(url, "m1"));
    }
    const auto stored = fresh->find(url, "m1");
    EXPECT_EQ(stored.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(stored->receipt_handle, "h1");
    }
    // Removing a receipt that is nearly over also lowers the published counts, with no separate
    // change by the caller.
    EXPECT_EQ(fresh->status(), (hm::HeldMessageStatus{c.kept ? 2u : 1u, c.kept ? 2u : 1u}));
    // The other queue's receipt is never touched.
    auto other = fresh->find("https://sqs.local/q2", "m1");
    // This receipt has the same message id, m1, so its survival shows that receipts are keyed by
    // queue and message together.
    ASSERT_TRUE(other);
    EXPECT_EQ(other->receipt_handle, "other");
    EXPECT_FALSE(fresh->find(url, "m2"));
  }
}

TEST_F(HeldMessagesTest, ForgettingHeldReceiptsEmptiesTheRegistryAndPublishesZero) {
  const auto now = hm::now();
  messages->change([&](hm::HeldReceiptRegistry& r) {
    hm::record_receipt(r, hm::receipt_key("q1", "a"), "us-east-1", "h", now, 60, now);
    hm::record_receipt(r, hm::receipt_key("q1", "b"), "us-east-1", "h", now, 60, now);
    hm::record_receipt(r, hm::receipt_key("q2", "c"), "us-east-1", "h", now, 60, now);
  });
  EXPECT_EQ(messages->status(), (hm::HeldMessageStatus{3, 2}));
  messages->forget_all();
  EXPECT_EQ(messages->status(), (hm::HeldMessageStatus{0, 0}));
  // The receipts and held_counts are separate containers, so both are checked: a status of zero
  // would not prove that each was emptied.
  messages->inspect([](const hm::HeldReceiptRegistry& r) {
    EXPECT_TRUE(r.receipts.empty());
    EXPECT_TRUE(r.held_counts.empty());
  });
  EXPECT_FALSE(messages->find("q1", "a"));
}

