// A tail's bookkeeping: FIFO names, the dead-letter limit read from a redrive policy, counting the
// receives of sampled messages, and the texts a tail stops with.
#include "live_tail/live_tail.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ombrel::live_tail;
using Kind = RedriveLimit::Kind;

// Pins how a tail turns queue settings and sampled messages into new messages and at most one
// warning per call. max_receive_count reduces a redrive policy to a RedriveLimit, and
// LiveTailState::observe picks its rule by that limit: the receive count on the message when both
// numbers are usable, the tail's own sightings of the id when they are not, no warning without a
// policy. The state carries over between observe calls through seen_counts, seen_order and
// received_any, so the order of calls within a test is part of what it checks.
TEST(FifoQueueName, OnlyAnExactLowerCaseSuffixCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"orders.fifo", true}, {".fifo", true},   {"orders.FIFO", false},
      {"orders-fifo", false}, {"fifo", false},  {"orders.fifo ", false},
  };
  for (auto [name, fifo] : cases) EXPECT_EQ(is_fifo_queue_name(name), fifo) << name;
}

TEST(MaxReceiveCount, ReadsTheRedrivePolicy) {
  struct Case {
    const char* what;
    std::optional<std::string> policy;
    RedriveLimit expected;
  };
  const auto known = RedriveLimit::known;
  const auto unknown = RedriveLimit::unknown();
  // Holds a bare member without braces, so a row can wrap it alone or put another member after it.
  const std::string arn = R"("deadLetterTargetArn":"arn:aws:sqs:us-east-1:123456789012:dlq")";
  // The accepted range is 1 to 2147483647, written as a whole number or as text. Text may have
  // blanks around it, Unicode ones included, and one plus sign, so " 5 " and "+5" both give 5. 5.0
  // and 1e1 are refused although their values are whole, and 2147483648 is one past the range. An
  // absent policy gives no_policy, while an empty text gives unknown; the two must stay apart
  // because observe never warns for the first but falls back to counting sightings for the second.
  const Case cases[] = {
      {"number", R"({"maxReceiveCount":5})", known(5)},
      {"number with the target", "{" + arn + R"(,"maxReceiveCount":5})", known(5)},
      {"string", R"({"maxReceiveCount":"5"})", known(5)},
      {"string with blanks around", R"({"maxReceiveCount":" 5 "})", known(5)},
      {"string with tabs and line breaks around", "{\"maxReceiveCount\":\"\\t5\\r\\n\"}", known(5)},
      {"string with a plus sign", R"({"maxReceiveCount":"+5"})", known(5)},
      {"string with U+00A0 around", "{\"maxReceiveCount\":\"\u00a05\u00a0\"}", known(5)},
      {"string with U+3000 around", "{\"maxReceiveCount\":\"\u30005\u3000\"}", known(5)},
      {"largest 32-bit number", R"({"maxReceiveCount":2147483647})", known(2147483647)},
      {"largest 32-bit string", R"({"maxReceiveCount":"2147483647"})", known(2147483647)},
      {"one", R"({"maxReceiveCount":1})", known(1)},
      {"negative string", R"({"maxReceiveCount":"-5"})", unknown},
      {"negative number", R"({"maxReceiveCount":-5})", unknown},
      {"zero string", R"({"maxReceiveCount":"0"})", unknown},
      {"zero number", R"({"maxReceiveCount":0})", unknown},
      {"fraction", R"({"maxReceiveCount":5.0})", unknown},
      {"exponent", R"({"maxReceiveCount":1e1})", unknown},
      {"string with a trailing letter", R"({"maxReceiveCount":"5x"})", unknown},
      {"string with an inner blank", R"({"maxReceiveCount":"5 0"})", unknown},
      {"string with two signs", R"({"maxReceiveCount":"+-5"})", unknown},
      {"sign alone", R"({"maxReceiveCount":"+"})", unknown},
      {"empty string", R"({"maxReceiveCount":""})", unknown},
      {"blank string", R"({"maxReceiveCount":"  "})", unknown},
      {"true", R"({"maxReceiveCount":true})", unknown},
      {"null", R"({"maxReceiveCount":null})", unknown},
      {"array", R"({"maxReceiveCount":[5]})", unknown},
      {"just past 32 bits as a number", R"({"maxReceiveCount":2147483648})", unknown},
      {"just past 32 bits as a string", R"({"maxReceiveCount":"2147483648"})", unknown},
      {"past 64 bits as a number", R"({"maxReceiveCount":18446744073709551616})", unknown},
      {"past signed 64 bits as a string", R"({"maxReceiveCount":"9223372036854775808"})", unknown},
      {"past 64 bits as a string", R"({"maxReceiveCount":"99999999999999999999999"})", unknown},
      {"most negative 64-bit string", R"({"maxReceiveCount":"-9223372036854775808"})", unknown},
      {"member missing", "{" + arn + "}", unknown},
      {"member spelt differently", R"({"MaxReceiveCount":5})", unknown},
      {"empty object", "{}", unknown},
      {"not JSON", "maxReceiveCount=5", unknown},
      {"empty text", "", unknown},
      {"array", R"([{"maxReceiveCount":5}])", unknown},
      {"string value", R"("5")", unknown},
      {"no policy", std::nullopt, RedriveLimit::no_policy()},
  };
  for (const auto& c : cases) {
    const auto limit = max_receive_count(c.policy);
    EXPECT_EQ(limit.kind, c.expected.kind) << c.what;
    // The number is compared for Known rows alone; for the other kinds the kind is the whole
    // result.
    if (c.expected.kind == Kind::Known) {
      EXPECT_EQ(limit.max_receive_count, c.expected.max_receive_count) << c.what;
    }
  }
}

TEST(MaxReceiveCount, NestingBeyondTheReaderLimitIsUnknown) {
  // The brackets balance and a usable limit of 5 comes before them, so depth is the only reason
  // for Unknown. Picking out the member without reading the whole text would give Known here.
  std::string deep = R"({"maxReceiveCount":5,"x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(max_receive_count(deep).kind, Kind::Unknown);
}

TEST(RedriveWarning, Texts) {
  EXPECT_EQ(redrive_warning(AtLimit{3, 3}),
            "a sampled message has now been received 3 times and this queue redrives at 3. Receiving it once more "
            "would move it to the dead-letter queue.");
  // The number in LimitUnknown is how often this tail saw the message, not the receive count SQS
  // reports, hence the different wording.
  EXPECT_EQ(redrive_warning(LimitUnknown{3}),
            "the same message came back 3 times and this queue's redrive policy could not be read, so there is no "
            "way to tell how many more receives it can take.");
}

TimedReceivedMessage sampled(std::string id, std::int32_t receive_count = 1) {
  TimedReceivedMessage received;
  received.message.message_id = std::move(id);
  // Built from the stored id because the parameter has already been moved from.
  received.message.receipt_handle = "rh-" + received.message.message_id;
  received.message.approximate_receive_count = receive_count;
  return received;
}

// Keeps the order of new_messages, so comparisons against a list check order as well as
// membership.
std::vector<std::string> ids_of(const Observation& observation) {
  std::vector<std::string> ids;
  for (const auto& received : observation.new_messages) ids.push_back(received.message.message_id);
  return ids;
}

TEST(LiveTailObserve, AKnownLimitWarnsWhenTheReceiveCountReachesIt) {
  LiveTailState live;
  live.redrive_limit = RedriveLimit::known(5);
  // Each step uses a fresh id, so the tail's own count stays at 1 and only the reported receive
  // count can cause the warning: 4 is below 5, while 5 and 9 are not.
  auto below = live.observe({sampled("a", 4)});
  EXPECT_EQ(ids_of(below), std::vector<std::string>{"a"});
  EXPECT_FALSE(below.warning);

  auto at = live.observe({sampled("b", 5)});
  EXPECT_EQ(ids_of(at), std::vector<std::string>{"b"});
  EXPECT_EQ(at.warning, RedriveWarning(AtLimit{5, 5}));

  auto beyond = live.observe({sampled("c", 9)});
  EXPECT_EQ(beyond.warning, RedriveWarning(AtLimit{9, 5}));

  // With a count SQS reports, how often this tail saw a message does not matter.
  LiveTailState repeated;
  repeated.redrive_limit = RedriveLimit::known(5);
  // Four sightings would pass the three that warn under an unknown limit; here the reported 2
  // stays below 5, so nothing is raised.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(repeated.observe({sampled("a", 2)}).warning) << i;
}

TEST(LiveTailObserve, RepeatsWarnWhenTheLimitCannotBeUsed) {
  struct Case {
    const char* what;
    RedriveLimit limit;
    std::int32_t receive_count;
  };
  // A receive count of 0 stands for a missing one, which makes even a known limit unusable. In the
  // second row the reported 50 must not trigger anything by itself: the warning still waits for
  // the third sighting and carries 3, not 50.
  const Case cases[] = {
      {"unknown limit", RedriveLimit::unknown(), 1},
      {"unknown limit, high receive count", RedriveLimit::unknown(), 50},
      {"known limit without a receive count", RedriveLimit::known(5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveTailState live;
    live.redrive_limit = c.limit;
    auto first = live.observe({sampled("a", c.receive_count)});
    EXPECT_EQ(ids_of(first), std::vector<std::string>{"a"});
    EXPECT_FALSE(first.warning);
    auto second = live.observe({sampled("a", c.receive_count)});
    EXPECT_TRUE(second.new_messages.empty());
    EXPECT_FALSE(second.warning);
    auto third = live.observe({sampled("a", c.receive_count)});
    EXPECT_TRUE(third.new_messages.empty());
    EXPECT_EQ(third.warning, RedriveWarning(LimitUnknown{3}));
    EXPECT_EQ(live.seen_counts.at("a"), 3u);
  }
}

TEST(LiveTailObserve, WithoutAPolicyNothingWarns) {
  LiveTailState live;
  live.redrive_limit = RedriveLimit::no_policy();
  for (int i = 0; i < 20; ++i) {
    // Both triggers are far exceeded, with 1000 reported receives and up to 20 sightings, yet
    // no_policy silences them. Counting goes on regardless, and the id is new in the first round
    // only.
    auto observation = live.observe({sampled("a", 1000)});
    EXPECT_FALSE(observation.warning) << i;
    EXPECT_EQ(observation.new_messages.size(), i == 0 ? 1u : 0u) << i;
  }
  EXPECT_EQ(live.seen_counts.at("a"), 20u);
}

TEST(LiveTailObserve, OnlyTheFirstWarningOfACallIsKeptAndEveryMessageIsCounted) {
  LiveTailState live;
  live.redrive_limit = RedriveLimit::unknown();
  live.observe({sampled("a"), sampled("b")});
  live.observe({sampled("a"), sampled("b")});
  // "a" reaches three first; "b" reaches three too, then a new message arrives.
  auto third = live.observe({sampled("a"), sampled("b"), sampled("c")});
  EXPECT_EQ(third.warning, RedriveWarning(LimitUnknown{3}));
  // "c" comes after the message that raised the warning and is still listed and counted, so
  // observe must go through the whole batch rather than return at the first warning.
  EXPECT_EQ(ids_of(third), std::vector<std::string>{"c"});
  EXPECT_EQ(live.seen_counts.at("a"), 3u);
  EXPECT_EQ(live.seen_counts.at("b"), 3u);
  EXPECT_EQ(live.seen_counts.at("c"), 1u);

  // A known limit: the first message at its limit names the warning, a later one does not replace it.
  LiveTailState known;
  known.redrive_limit = RedriveLimit::known(3);
  // With a limit of 3, "x" at 1 is below it, "y" at 3 gives AtLimit{3, 3}, and "z" at 7 would have
  // given AtLimit{7, 3} had it replaced the first.
  auto observation = known.observe({sampled("x", 1), sampled("y", 3), sampled("z", 7)});
  EXPECT_EQ(observation.warning, RedriveWarning(AtLimit{3, 3}));
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(ids_of(observation), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(known.seen_counts.size(), 3u);

  // The same id twice in one call is new once and counted twice.
  LiveTailState twice;
  twice.redrive_limit = RedriveLimit::unknown();
  auto doubled = twice.observe({sampled("d"), sampled("d")});
  EXPECT_EQ(ids_of(doubled), std::vector<std::string>{"d"});
  EXPECT_EQ(twice.seen_counts.at("d"), 2u);
  // Two sightings from the earlier call plus this one make three, so the threshold does not depend
  // on how sightings are spread over calls.
  EXPECT_EQ(twice.observe({sampled("d")}).warning, RedriveWarning(LimitUnknown{3}));
}

TEST(LiveTailObserve, TheOldestIdIsForgottenPastTheLimit) {
  LiveTailState live;
  live.redrive_limit = RedriveLimit::unknown();
  live.observe({sampled("id-0")});
  live.observe({sampled("id-0")});  // seen twice before it is forgotten
  // Together with "id-0" this makes one id more than kMaxTrackedIds, so exactly one has to go.
  for (std::size_t i = 1; i <= kMaxTrackedIds; ++i) live.observe({sampled("id-" + std::to_string(i))});
  // The map and the order list must shrink together; an id left in only one of them would break
  // later evictions.
  EXPECT_EQ(live.seen_counts.size(), kMaxTrackedIds);
  EXPECT_EQ(live.seen_order.size(), kMaxTrackedIds);
  EXPECT_FALSE(live.seen_counts.contains("id-0"));
  EXPECT_EQ(live.seen_order.front(), "id-1");
  EXPECT_EQ(live.seen_order.back(), "id-10000");

  // Seen again it is new again, its count starting over (no warning on what would be its third).
  auto again = live.observe({sampled("id-0")});
  EXPECT_EQ(ids_of(again), std::vector<std::string>{"id-0"});
  EXPECT_FALSE(again.warning);
  EXPECT_EQ(live.seen_counts.at("id-0"), 1u);
  // Taking "id-0" back into a full state pushes out the next oldest, "id-1", which leaves "id-2"
  // at the front.
  EXPECT_FALSE(live.seen_counts.contains("id-1"));
  EXPECT_EQ(live.seen_counts.size(), kMaxTrackedIds);
  EXPECT_EQ(live.seen_order.size(), kMaxTrackedIds);
  EXPECT_EQ(live.seen_order.back(), "id-0");

  // A repeat does not move an id in the order: the oldest first-seen goes next.
  live.observe({sampled("id-2")});
  // "id-2" was seen just before this call and is still the one dropped, since eviction goes by
  // first sighting and not by latest use.
  live.observe({sampled("fresh")});
  EXPECT_FALSE(live.seen_counts.contains("id-2"));
  EXPECT_TRUE(live.seen_counts.contains("id-3"));
}

TEST(LiveTailObserve, ReceivedAnyIsSetByMessagesOnly) {
  LiveTailState live;
  auto empty = live.observe({});
  EXPECT_TRUE(empty.new_messages.empty());
  EXPECT_FALSE(empty.warning);
  EXPECT_FALSE(live.received_any);
  live.observe({sampled("a")});
  EXPECT_TRUE(live.received_any);
  // The flag is sticky: an empty batch neither sets it nor clears it once a message has arrived.
  live.observe({});
  EXPECT_TRUE(live.received_any);
}

}  // namespace
