/*
 * Generates synthetic order messages and writes them into a store through its asynchronous API,
 * blocking on each call. Seeding first inserts the queue rows in one transaction, then maps each
 * position in the store to a queue by its share, builds the message and hands over full batches. A
 * single random generator runs through the whole seeding, and a counter per queue numbers its
 * messages. A store error surfaces as an exception from `check`, which ends the seeding with the
 * earlier batches already handed over.
 */
#pragma once
// The realistic order store the store's benchmarks seed through the store's own write path:
// messages of about 1.5 KB of JSON (nested objects, arrays, values of realistic cardinalities)
// with three message attributes, in four queues, "orders" holding 100 of every 110 messages. The
// facets bench lists and queries it; the clear bench clears its largest queue.
#include "store_calls.hpp"
#include "database/database.hpp"
#include "records/messages.hpp"
#include "support/async.hpp"
#include "support/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::bench::orders {

// The shares must add up to the 110 slots the seeding loop cycles through; with a smaller sum its
// search for a queue would run past the end of `queue_shapes`.
struct QueueShape {
  const char* id;
  const char* name;
  std::int64_t share;  // messages per 110 of the store
};
// "orders" holds 100 of every 110 messages.
inline constexpr QueueShape queue_shapes[] = {
    {"orders", "orders", 100}, {"payments", "payments", 5}, {"refunds", "refunds", 3}, {"audit", "audit", 2}};

// These lists go into the JSON body unescaped, so an entry must hold no quote, backslash or
// control character. This one also supplies item names and cities, and its length of 24 is written
// out as a literal where the city is chosen.
inline const char* const words[] = {"alpha",  "bravo", "charlie", "delta",  "echo",    "foxtrot", "golf",  "hotel",
                             "india",  "juliet", "kilo",   "lima",   "mike",    "november", "oscar", "papa",
                             "quebec", "romeo", "sierra",  "tango",  "uniform", "victor",  "whiskey", "xray"};
inline const char* const statuses[] = {"pending", "paid", "packed", "shipped", "delivered", "cancelled"};
inline const char* const tiers[] = {"bronze", "silver", "gold", "platinum"};
// The first letter decides the country in the shipping address: 'e' gives DE, every other region
// US.
inline const char* const regions[] = {"eu-west-1", "eu-central-1", "us-east-1", "us-west-2",
                               "ap-south-1", "ap-northeast-1", "sa-east-1", "ca-central-1"};
inline const char* const methods[] = {"card", "paypal", "invoice", "wallet"};
inline const char* const currencies[] = {"EUR", "USD", "GBP"};
inline const char* const carriers[] = {"dhl", "ups", "fedex", "dpd", "gls"};
inline const char* const tags[] = {"gift", "express", "fragile", "bulk", "return", "vip", "promo", "b2b"};
inline const char* const event_types[] = {"OrderCreated", "OrderPaid", "OrderPacked", "OrderShipped",
                                   "OrderDelivered", "OrderCancelled", "OrderUpdated", "OrderRefunded"};
inline const char* const sources[] = {"checkout-service", "payment-service", "warehouse", "support-desk",
                                      "batch-import"};

// A received message of about 1.5 KB: an order with nested customer, payment and shipping
// objects, an array of item objects and an array of tags, a free-text note; three message
// attributes and the system attributes a receive returns.
inline records::CachedMessage order_message(const QueueShape& queue, std::int64_t n, std::mt19937& random) {
  records::CachedMessage m;
  m.queue_id = queue.id;
  m.queue_name = queue.name;
  // `n` * 7919 differs for each `n`, so ids within a queue stay distinct even if the random
  // prefixes collide: `n` = 2 ends in 000000003dde.
  m.message_id = fmt::format("{:08x}-6f1c-4b8e-9d2a-{:012x}", static_cast<std::uint32_t>(random()), n * 7919);
  m.id = fmt::format("https://sqs.eu-west-1.amazonaws.com/123456789012/{}#{}", queue.name, m.message_id);
  m.receipt_handle = fmt::format("AQEB{:x}", random()) + std::string(360, 'r');
  std::string notes;
  // Stops at the first word that reaches 480 characters; the longest word and its space take 9, so
  // the note has 480 to 488.
  while (notes.size() < 480) {
    notes += words[random() % std::size(words)];
    notes += ' ';
  }
  // Drawn once because tier, region, currency, city and postcode all derive from it, which keeps a
  // customer the same across messages. Customer 10 is gold, in us-east-1, pays in USD and lives in
  // "kilo", US, 00070.
  const auto customer = random() % 5000;
  std::string items;
  // Gives 4 to 8 items. Prices are put together from two integers, so 17 and 5 print as 17.05
  // without any floating-point rounding.
  const auto item_count = 4 + random() % 5;
  for (unsigned i = 0; i < item_count; ++i) {
    items += fmt::format(
        R"({}{{"sku":"SKU-{:05}","name":"{} {}","warehouse":"WH-{:02}","quantity":{},"unitPrice":{}.{:02}}})",
        i == 0 ? "" : ",", random() % 2000, words[random() % std::size(words)], words[random() % std::size(words)],
        random() % 40, 1 + random() % 5, 1 + random() % 200, random() % 100);
  }
  // The date parts come from `n` and are valid for every `n` from 0 up, as the day stops at 28:
  // `n` = 1000 gives 2025-05-21T16:40:40Z. C++ leaves the order of the `random()` calls among
  // these arguments to the compiler, so bodies repeat for one build but may differ between
  // compilers.
  m.body = fmt::format(
      R"({{"orderId":"ORD-{:09}","status":"{}","createdAt":"2025-{:02}-{:02}T{:02}:{:02}:{:02}Z",)"
      R"("customer":{{"id":"CUS-{:05}","tier":"{}","region":"{}","email":"customer{}@example.com"}},)"
      R"("items":[{}],"tags":["{}","{}"],)"
      R"("payment":{{"method":"{}","currency":"{}","amount":{}.{:02},"authorised":{}}},)"
      R"("shipping":{{"carrier":"{}","address":{{"city":"{}","country":"{}","postcode":"{:05}"}}}},)"
      R"("notes":"{}"}})",
      n, statuses[random() % std::size(statuses)], 1 + n % 12, 1 + n % 28, n % 24, n % 60, (n * 7) % 60, customer,
      tiers[customer % std::size(tiers)], regions[customer % std::size(regions)], customer, items,
      tags[random() % std::size(tags)], tags[random() % std::size(tags)], methods[random() % std::size(methods)],
      currencies[customer % std::size(currencies)], 5 + random() % 900, random() % 100,
      random() % 10 == 0 ? "false" : "true", carriers[random() % std::size(carriers)], words[customer % 24],
      regions[customer % std::size(regions)][0] == 'e' ? "DE" : "US", customer * 7 % 100000, notes);
  // Messages of a queue lie 250 ms apart, so 100,000 span about seven hours. `createdAt` in the
  // body is independent of this time.
  const auto sent_ms = 1'760'000'000'000 + n * 250;
  m.system_attributes = {{"SenderId", "AIDAEXAMPLE" + std::to_string(random() % 20)},
                         {"SentTimestamp", std::to_string(sent_ms)},
                         {"ApproximateReceiveCount", "1"},
                         {"ApproximateFirstReceiveTimestamp", std::to_string(sent_ms + 40)}};
  m.message_attributes = {
      {"eventType", {"String", event_types[random() % std::size(event_types)], std::nullopt}},
      {"source", {"String", sources[random() % std::size(sources)], std::nullopt}},
      {"traceId", {"String", fmt::format("Root=1-{:08x}-{:024x}", n, random()), std::nullopt}}};
  // Built from the two maps above, so it has to come after both are filled.
  m.attributes = records::message_attribute_text_map(m.system_attributes, m.message_attributes);
  m.sent_timestamp = support::UtcTime(std::chrono::milliseconds(sent_ms));
  // Taken from the real clock, so this field differs between seedings despite the fixed random
  // seed.
  m.cached_at = support::utc_now();
  m.approximate_receive_count = 1;
  return m;
}

// Seeds an initialised, empty store: the four queues, then `queue_messages` * 110 / 100 messages
// filled side by side in batches of 500 through `Database::cache_messages`, as a fetch writes
// them. `chunk_written` is told the milliseconds each 10,000 messages of the store took.
inline void seed_order_store(support::Runtime& runtime, database::Database& db, std::int64_t queue_messages,
                             const std::function<void(double)>& chunk_written = {}) {
  using Clock = std::chrono::steady_clock;
  using ombrel::testing::run_to_end;
  auto queues = [](database::Connection& c) -> database::DbResult<void> {
    for (const auto& queue : queue_shapes) {
      OMBREL_TRY(c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, ?, ?, 'eu-west-1', "
                           "'Standard')",
                           {std::string(queue.id), std::string(queue.name),
                            fmt::format("https://sqs.eu-west-1.amazonaws.com/123456789012/{}", queue.name)}));
    }
    return {};
  };
  check(run_to_end(runtime, db.run_in_transaction(std::move(queues))));
  // Multiplies before dividing, so that the integer division drops only the final fraction: 1,005
  // gives 1,105.
  const std::int64_t store_messages = queue_messages * 110 / 100;
  std::mt19937 random(42);
  // Numbers each queue's messages from 0, so the same `orderId` and sent time turn up in several
  // queues.
  std::vector<std::int64_t> next(std::size(queue_shapes), 0);
  constexpr std::int64_t batch = 500;
  std::vector<records::CachedMessage> messages;
  // Only whole batches are written, so the total rounds up to a multiple of 500: 1,000 queue
  // messages ask for 1,100 and write 1,500, while 100,000 give exactly 110,000. Zero leaves just
  // the queue rows.
  for (std::int64_t written = 0; written < store_messages;) {
    double chunk_ms = 0;
    for (std::int64_t in_chunk = 0; in_chunk < 10'000 && written < store_messages; in_chunk += batch) {
      messages.clear();
      for (std::int64_t i = 0; i < batch; ++i) {
        const auto slot = static_cast<std::size_t>((written + i) % 110);
        std::size_t q = 0;
        // Walks the running upper bounds 100, 105, 108 and 110. Slot 106 passes 100 and 105 and
        // stops below 108, at "refunds". `std::cmp_greater_equal` compares the unsigned slot with
        // the signed bound by value.
        for (std::int64_t bound = queue_shapes[0].share; std::cmp_greater_equal(slot, bound);
             bound += queue_shapes[++q].share) {
        }
        messages.push_back(order_message(queue_shapes[q], next[q]++, random));
      }
      // Started once the batch is built, so the reported time leaves out generating the messages.
      const auto start = Clock::now();
      check(run_to_end(runtime, db.cache_messages(messages)));
      chunk_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      written += batch;
    }
    // An empty function, the default, is skipped. The last chunk may hold fewer than 10,000
    // messages and is still reported.
    if (chunk_written) chunk_written(chunk_ms);
  }
}

}  // namespace ombrel::bench::orders
