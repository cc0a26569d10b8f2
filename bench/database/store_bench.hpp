#pragma once
// What the store's benchmarks share: running a store operation to its result, and the received
// order messages they cache (a JSON order body with nested fields, an item array and free-text
// notes, four system attributes and two or three message attributes).
#include "database/sqlite.hpp"
#include "records/messages.hpp"
#include "support/async.hpp"
#include "support/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace ombrel::bench {

// Runs a coroutine on the runtime and waits for its result.
template <class T>
T run(support::Runtime& runtime, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

// The result, or the store's error as an exception.
template <class T>
T check(database::DbResult<T> result) {
  if (!result) throw std::runtime_error(result.error().display_text());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct MessageShape {
  std::size_t notes_length = 1200;  // free text of the body, which it brings to about 1.5 KB
  bool priority_attribute = false;  // a third message attribute, "priority"
};

inline const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                             "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
inline const char* const colours[] = {"red", "green", "blue", "amber", "violet"};

inline records::CachedMessage received_message(std::int64_t n, std::mt19937& random, const std::string& queue_id = "q",
                                              const MessageShape& shape = {}) {
  records::CachedMessage m;
  m.queue_id = queue_id;
  m.queue_name = queue_id == "q" ? "orders" : "refunds";
  m.message_id = fmt::format("{:08x}-6f1c-4b8e-9d2a-{:012x}", n, n * 7919);
  m.id = "cache-" + queue_id + "-" + m.message_id;
  m.receipt_handle = std::string(180, 'r') + std::to_string(n);
  std::string notes;
  while (notes.size() < shape.notes_length) {
    notes += words[random() % 16];
    notes += ' ';
  }
  m.body = fmt::format(
      R"({{"orderId":"ORD-{}","customer":{{"id":"C{}","tier":"{}","region":"eu-west-{}"}},)"
      R"("items":[{{"sku":"SKU-{}","qty":{}}},{{"sku":"SKU-{}","qty":1}}],"tags":["{}","{}","priority-{}"],)"
      R"("total":{}.{:02},"currency":"EUR","status":"{}","notes":"{}"}})",
      n, n % 5000, words[n % 16], n % 3, n % 977, n % 9, (n * 3) % 977, words[(n + 3) % 16], words[(n + 7) % 16],
      n % 4, n % 1000, n % 100, colours[n % 5], notes);
  const auto sent_ms = 1'760'000'000'000 + n * 250;
  m.system_attributes = {{"SenderId", "AIDAEXAMPLE" + std::to_string(n % 20)},
                         {"SentTimestamp", std::to_string(sent_ms)},
                         {"ApproximateReceiveCount", "1"},
                         {"ApproximateFirstReceiveTimestamp", std::to_string(sent_ms + 40)}};
  m.message_attributes = {{"colour", {"String", colours[n % 5], std::nullopt}},
                          {"source", {"String", "checkout-service", std::nullopt}}};
  if (shape.priority_attribute) m.message_attributes["priority"] = {"Number", std::to_string(n % 4), std::nullopt};
  m.attributes = records::message_attribute_text_map(m.system_attributes, m.message_attributes);
  m.sent_timestamp = support::UtcTime(std::chrono::milliseconds(sent_ms));
  m.cached_at = support::utc_now();
  m.approximate_receive_count = 1;
  return m;
}

}  // namespace ombrel::bench
