/*
 * Exercises the registry of held receipts directly, with every time passed in as an argument, so a
 * deadline falls exactly where a test puts it. Each test fills a registry of its own through the
 * local record() helper, then calls a library function and reads the registry's fields. Three of
 * those fields are checked against each other: the receipts by key, the count of receipts for each
 * queue, and the earliest deadline, which may lag behind after a removal until a prune corrects
 * it.
 */
#include "held_messages/receipts.hpp"

#include <gtest/gtest.h>

namespace lr = ombrel::held_messages;
using namespace std::chrono_literals;

namespace {

const lr::Time t0 = lr::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch());

// Since now defaults to t0, a receive at t0 - 1s with a timeout of 30 is still held (deadline t0 +
// 29s), while one at t0 - 30s has expired on arrival.
void record(lr::HeldReceiptRegistry& r, const std::string& queue, const std::string& id, const std::string& handle,
            lr::Time received, std::optional<std::int32_t> timeout, lr::Time now = t0) {
  lr::record_receipt(r, lr::receipt_key(queue, id), "us-east-1", handle, received, timeout, now);
}

// Reads the raw sizes with no regard to time, so an expired receipt that has not been pruned still
// counts here, unlike in count_held.
lr::HeldMessageStatus counts(const lr::HeldReceiptRegistry& r) {
  return {static_cast<std::uint32_t>(r.receipts.size()), static_cast<std::uint32_t>(r.held_counts.size())};
}

}  // namespace

TEST(HeldReceipts, ReceivesWithoutAPositiveTimeoutAreNotHeldAndDropOlderRecords) {
  for (std::optional<std::int32_t> timeout : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{0},
                                              std::optional<std::int32_t>{-5}}) {
    lr::HeldReceiptRegistry r;
    record(r, "q1", "m1", "h1", t0, 30);
    ASSERT_EQ(counts(r), (lr::HeldMessageStatus{1, 1}));
    // h2 is newer than h1, so it must end the hold of h1 even though it is not stored itself.
    record(r, "q1", "m1", "h2", t0 + 1s, timeout);
    EXPECT_EQ(counts(r), (lr::HeldMessageStatus{0, 0}));
    EXPECT_TRUE(r.held_counts.empty());
  }
}

TEST(HeldReceipts, ExpiredOnArrivalIsNotHeld) {
  lr::HeldReceiptRegistry r;
  record(r, "q1", "m1", "h1", t0 - 30s, 30, t0);  // deadline == now
  EXPECT_TRUE(r.receipts.empty());
  // An expired receive older than the stored one leaves it alone.
  record(r, "q1", "m2", "h1", t0, 30, t0);
  // Its deadline, t0 - 30s, has passed, but it was received before h1 and so says nothing about
  // the state h1 left.
  record(r, "q1", "m2", "old", t0 - 60s, 30, t0);
  EXPECT_EQ(r.receipts.at(lr::receipt_key("q1", "m2")).receipt_handle, "h1");
}

TEST(HeldReceipts, LaterReceiveWinsAndEqualTimeReplaces) {
  lr::HeldReceiptRegistry r;
  record(r, "q1", "m1", "h1", t0, 30);
  // The deadline, t0 + 29s, is still ahead of now, so only the earlier receive time can turn this
  // one away.
  record(r, "q1", "m1", "older", t0 - 1s, 30);
  EXPECT_EQ(r.receipts.at(lr::receipt_key("q1", "m1")).receipt_handle, "h1");
  record(r, "q1", "m1", "same-time", t0, 60);
  EXPECT_EQ(r.receipts.at(lr::receipt_key("q1", "m1")).receipt_handle, "same-time");
  // Replacing a receipt must not count it a second time, or the queue would outlive its last
  // entry.
  EXPECT_EQ(r.held_counts.at("q1"), 1u);
  EXPECT_EQ(*r.receipts.at(lr::receipt_key("q1", "m1")).visibility_deadline, t0 + 60s);
}

TEST(HeldReceipts, RemovingTheLastEntryOfAQueueDropsTheQueue) {
  lr::HeldReceiptRegistry r;
  record(r, "q1", "m1", "h1", t0, 30);
  // The same message id in another queue is a separate entry, because the key holds both.
  record(r, "q2", "m1", "h2", t0, 30);
  EXPECT_EQ(counts(r), (lr::HeldMessageStatus{2, 2}));
  auto removed = lr::remove(r, lr::receipt_key("q1", "m1"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->receipt_handle, "h1");
  EXPECT_EQ(counts(r), (lr::HeldMessageStatus{1, 1}));
  EXPECT_FALSE(r.held_counts.contains("q1"));
  // A second removal finds nothing and must leave the counts of the other queue as they are.
  EXPECT_FALSE(lr::remove(r, lr::receipt_key("q1", "m1")));
  EXPECT_EQ(counts(r), (lr::HeldMessageStatus{1, 1}));
}

TEST(HeldReceipts, PruningHonoursTheEarliestDeadline) {
  lr::HeldReceiptRegistry r;
  record(r, "q1", "a", "h", t0, 10);
  record(r, "q1", "b", "h", t0, 20);
  record(r, "q2", "c", "h", t0, 30);
  ASSERT_EQ(r.earliest_deadline, t0 + 10s);

  lr::prune_expired(r, t0 + 9s);
  EXPECT_EQ(r.receipts.size(), 3u);

  lr::prune_expired(r, t0 + 10s);  // a deadline equal to now has expired
  EXPECT_EQ(r.receipts.size(), 2u);
  EXPECT_EQ(r.earliest_deadline, t0 + 20s);

  // Removing the earliest leaves the bound stale; pruning between the bounds makes it exact.
  lr::remove(r, lr::receipt_key("q1", "b"));
  EXPECT_EQ(r.earliest_deadline, t0 + 20s);
  // With b removed by hand, only c remains. The stale bound t0 + 20s has passed, so the prune
  // looks through the receipts and takes c's deadline, t0 + 30s.
  lr::prune_expired(r, t0 + 25s);
  EXPECT_EQ(r.receipts.size(), 1u);
  EXPECT_EQ(r.earliest_deadline, t0 + 30s);
  EXPECT_EQ(r.held_counts, (std::unordered_map<std::string, std::uint64_t>{{"q2", 1}}));
}

TEST(HeldReceipts, CountHeldFiltersByTimeAndQueue) {
  lr::HeldReceiptRegistry r;
  record(r, "q1", "a", "h", t0, 10);
  record(r, "q1", "b", "h", t0, 20);
  record(r, "q2", "c", "h", t0, 30);
  struct Case {
    lr::Time at;
    std::optional<std::string> queue;
    lr::HeldMessageStatus expected;
  };
  // At t0 + 10s receipt a has just expired, which leaves b and c in two queues; at t0 + 30s c has
  // gone as well.
  for (const auto& c : std::vector<Case>{{t0, std::nullopt, {3, 2}},
                                         {t0 + 10s, std::nullopt, {2, 2}},
                                         {t0 + 10s, "q1", {1, 1}},
                                         {t0, "q2", {1, 1}},
                                         {t0, "nothing-here", {0, 0}},
                                         {t0 + 30s, std::nullopt, {0, 0}}}) {
    EXPECT_EQ(lr::count_held(r, c.at, c.queue), c.expected);
  }
  EXPECT_EQ(r.receipts.size(), 3u) << "counting changes nothing";
}

TEST(HeldReceipts, ClearAndReleaseEntry) {
  lr::HeldReceiptRegistry r;
  record(r, "q1", "a", "handle-a", t0, 10);
  auto [id, handle] = lr::release_entry("a", r.receipts.at(lr::receipt_key("q1", "a")));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(handle, "handle-a");
  lr::clear(r);
  EXPECT_TRUE(r.receipts.empty());
  EXPECT_TRUE(r.held_counts.empty());
  EXPECT_FALSE(r.earliest_deadline);
}

TEST(HeldReceipts, HugeTimeoutSaturatesInsteadOfOverflowing) {
  lr::HeldReceiptRegistry r;
  lr::Time late = lr::Time::max() - 10s;
  // The sum would lie far beyond Time::max(). Capped there, the deadline is still ten seconds
  // after now, so the receipt is held.
  record(r, "q1", "a", "h", late, 2147483647, late);
  ASSERT_EQ(r.receipts.size(), 1u);
  EXPECT_EQ(*r.receipts.begin()->second.visibility_deadline, lr::Time::max());
}
