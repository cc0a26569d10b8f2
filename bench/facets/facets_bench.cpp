// The facet listing ("get_message_facets") beside the page query ("query_cached_messages") in the
// same run, on a realistic store seeded through the store's own write path: messages of about
// 1.5 KB of JSON (nested objects, arrays, values of realistic cardinalities) with three message
// attributes, most of them in one queue of a store of several queues. Also the cache write's time
// per 10,000 messages and the cache's size per 10,000 messages against the bodies it holds.
//   build/release/bench/facets/facets_bench [--messages N] [--runs N] [--keep DIR]
#include "../common/store_calls.hpp"
#include "database/database.hpp"
#include "database/message_query.hpp"
#include "records/json_writer.hpp"
#include "support/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

namespace {

using namespace ombrel;
using database::Connection;
using database::Database;
using database::DbResult;
using Clock = std::chrono::steady_clock;

using bench::check;
using ombrel::testing::run_to_end;

struct QueueShape {
  const char* id;
  const char* name;
  std::int64_t share;  // messages per 110 of the store
};
// "orders" holds 100 of every 110 messages.
constexpr QueueShape queue_shapes[] = {
    {"orders", "orders", 100}, {"payments", "payments", 5}, {"refunds", "refunds", 3}, {"audit", "audit", 2}};

const char* const words[] = {"alpha",  "bravo", "charlie", "delta",  "echo",    "foxtrot", "golf",  "hotel",
                             "india",  "juliet", "kilo",   "lima",   "mike",    "november", "oscar", "papa",
                             "quebec", "romeo", "sierra",  "tango",  "uniform", "victor",  "whiskey", "xray"};
const char* const statuses[] = {"pending", "paid", "packed", "shipped", "delivered", "cancelled"};
const char* const tiers[] = {"bronze", "silver", "gold", "platinum"};
const char* const regions[] = {"eu-west-1", "eu-central-1", "us-east-1", "us-west-2",
                               "ap-south-1", "ap-northeast-1", "sa-east-1", "ca-central-1"};
const char* const methods[] = {"card", "paypal", "invoice", "wallet"};
const char* const currencies[] = {"EUR", "USD", "GBP"};
const char* const carriers[] = {"dhl", "ups", "fedex", "dpd", "gls"};
const char* const tags[] = {"gift", "express", "fragile", "bulk", "return", "vip", "promo", "b2b"};
const char* const event_types[] = {"OrderCreated", "OrderPaid", "OrderPacked", "OrderShipped",
                                   "OrderDelivered", "OrderCancelled", "OrderUpdated", "OrderRefunded"};
const char* const sources[] = {"checkout-service", "payment-service", "warehouse", "support-desk", "batch-import"};

// A received message of about 1.5 KB: an order with nested customer, payment and shipping
// objects, an array of item objects and an array of tags, a free-text note; three message
// attributes and the system attributes a receive returns.
records::CachedMessage received_message(const QueueShape& queue, std::int64_t n, std::mt19937& random) {
  records::CachedMessage m;
  m.queue_id = queue.id;
  m.queue_name = queue.name;
  m.message_id = fmt::format("{:08x}-6f1c-4b8e-9d2a-{:012x}", static_cast<std::uint32_t>(random()), n * 7919);
  m.id = fmt::format("https://sqs.eu-west-1.amazonaws.com/123456789012/{}#{}", queue.name, m.message_id);
  m.receipt_handle = fmt::format("AQEB{:x}", random()) + std::string(360, 'r');
  std::string notes;
  while (notes.size() < 480) {
    notes += words[random() % std::size(words)];
    notes += ' ';
  }
  const auto customer = random() % 5000;
  std::string items;
  const auto item_count = 4 + random() % 5;
  for (unsigned i = 0; i < item_count; ++i) {
    items += fmt::format(R"({}{{"sku":"SKU-{:05}","name":"{} {}","warehouse":"WH-{:02}","quantity":{},"unitPrice":{}.{:02}}})",
                         i == 0 ? "" : ",", random() % 2000, words[random() % std::size(words)],
                         words[random() % std::size(words)], random() % 40, 1 + random() % 5, 1 + random() % 200, random() % 100);
  }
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
  const auto sent_ms = 1'760'000'000'000 + n * 250;
  m.system_attributes = {{"SenderId", "AIDAEXAMPLE" + std::to_string(random() % 20)},
                         {"SentTimestamp", std::to_string(sent_ms)},
                         {"ApproximateReceiveCount", "1"},
                         {"ApproximateFirstReceiveTimestamp", std::to_string(sent_ms + 40)}};
  m.message_attributes = {
      {"eventType", {"String", event_types[random() % std::size(event_types)], std::nullopt}},
      {"source", {"String", sources[random() % std::size(sources)], std::nullopt}},
      {"traceId", {"String", fmt::format("Root=1-{:08x}-{:024x}", n, random()), std::nullopt}}};
  m.attributes = records::message_attribute_text_map(m.system_attributes, m.message_attributes);
  m.sent_timestamp = support::UtcTime(std::chrono::milliseconds(sent_ms));
  m.cached_at = support::utc_now();
  m.approximate_receive_count = 1;
  return m;
}

struct Figures {
  std::vector<double> ms;
  void add(double value) { ms.push_back(value); }
  std::string text() const {
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return fmt::format("{:9.1f} ms ({:.1f}-{:.1f})", median, sorted.front(), sorted.back());
  }
  double median() const {
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t queue_messages = 100'000;
  int runs = 11;
  std::optional<std::filesystem::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--messages") queue_messages = std::atoll(argv[i + 1]);
    else if (option == "--runs") runs = std::atoi(argv[i + 1]);
    else if (option == "--keep") keep = argv[i + 1];
    else throw std::runtime_error(fmt::format("unknown option {}", option));
  }
  std::filesystem::path dir;
  if (keep) {
    dir = *keep;
    std::filesystem::create_directories(dir);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-facets-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
  }
  const auto file = dir / "cache.db";
  const bool seeded = keep && std::filesystem::exists(file);
  if (!seeded) std::ofstream(file).close();

  support::Runtime runtime{4};
  auto db = check(run_to_end(runtime, Database::open(file, runtime.executor())));
  // On a kept store of an older layout this includes its migration.
  const auto opened = Clock::now();
  check(run_to_end(runtime, db->initialize()));
  fmt::print("store initialised in {:.0f} ms\n", elapsed_ms(opened));

  if (!seeded) {
    auto queues = [](Connection& c) -> DbResult<void> {
      for (const auto& queue : queue_shapes) {
        OMBREL_TRY(c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES (?, ?, ?, 'eu-west-1', "
                             "'Standard')",
                             {std::string(queue.id), std::string(queue.name),
                              fmt::format("https://sqs.eu-west-1.amazonaws.com/123456789012/{}", queue.name)}));
      }
      return {};
    };
    check(run_to_end(runtime, db->run_in_transaction(std::move(queues))));
    // The queues fill side by side, in batches of 500 as a fetch writes them; each 10,000 messages
    // of the store is timed.
    const std::int64_t store_messages = queue_messages * 110 / 100;
    std::mt19937 random(42);
    std::vector<std::int64_t> next(std::size(queue_shapes), 0);
    Figures write;
    constexpr std::int64_t batch = 500;
    std::vector<records::CachedMessage> messages;
    for (std::int64_t written = 0; written < store_messages;) {
      double chunk_ms = 0;
      for (std::int64_t in_chunk = 0; in_chunk < 10'000 && written < store_messages; in_chunk += batch) {
        messages.clear();
        for (std::int64_t i = 0; i < batch; ++i) {
          const auto slot = static_cast<std::size_t>((written + i) % 110);
          std::size_t q = 0;
          for (std::int64_t bound = queue_shapes[0].share; std::cmp_greater_equal(slot, bound);
               bound += queue_shapes[++q].share) {
          }
          messages.push_back(received_message(queue_shapes[q], next[q]++, random));
        }
        const auto start = Clock::now();
        check(run_to_end(runtime, db->cache_messages(messages)));
        chunk_ms += elapsed_ms(start);
        written += batch;
      }
      write.add(chunk_ms);
    }
    fmt::print("cache write per 10,000 messages (cache_messages, batches of 500): {} over {} chunks\n", write.text(),
               write.ms.size());
  }

  // The cache's size by table (indexes counted with their table), per 10,000 messages.
  auto sizes = [](Connection& c) -> DbResult<std::vector<database::Row>> {
    return c.fetch_all(
        "SELECT COALESCE(m.tbl_name, s.name) AS owner, SUM(s.pgsize) AS bytes FROM dbstat AS s"
        " LEFT JOIN sqlite_master AS m ON m.name = s.name GROUP BY owner ORDER BY bytes DESC");
  };
  auto totals = [](Connection& c) -> DbResult<std::vector<database::Row>> {
    return c.fetch_all("SELECT COUNT(*) AS n, SUM(LENGTH(CAST(body AS BLOB))) AS body_bytes,"
                       " (SELECT page_count * page_size FROM pragma_page_count, pragma_page_size) AS file_bytes"
                       " FROM messages");
  };
  const auto total_row = check(run_to_end(runtime, db->run_on_connection(std::move(totals)))).at(0);
  const double store_count = static_cast<double>(check(total_row.integer("n")));
  const double body_bytes = static_cast<double>(check(total_row.integer("body_bytes")));
  const double file_bytes = static_cast<double>(check(total_row.integer("file_bytes")));
  const double per = 10'000 / store_count;
  fmt::print("store: {} messages; file {:.1f} MB per 10,000 messages, {:.1f}x the bodies ({:.1f} MB per 10,000)\n",
             store_count, file_bytes * per / 1e6, file_bytes / body_bytes, body_bytes * per / 1e6);
  for (const auto& row : check(run_to_end(runtime, db->run_on_connection(std::move(sizes))))) {
    const double bytes = static_cast<double>(check(row.integer("bytes")));
    fmt::print("  {:<24} {:8.2f} MB per 10,000 ({:4.1f}% of the file)\n", check(row.text("owner")), bytes * per / 1e6,
               100 * bytes / file_bytes);
  }

  records::QueryCachedMessagesRequest base;
  base.queue_id = "orders";
  base.page_size = 100;
  struct Case {
    const char* name;
    std::function<void(records::QueryCachedMessagesRequest&)> shape;
  };
  const Case cases[] = {
      {"queue selected (no filter)", [](auto&) {}},
      {"two-word search", [](auto& r) { r.search_term = "shipped gold"; }},
      {"one facet ticked (status)", [](auto& r) { r.facet_filters = {{"body", "status", {"shipped"}}}; }},
      {"two facets ticked", [](auto& r) {
         r.facet_filters = {{"body", "status", {"shipped"}}, {"body", "customer.tier", {"gold", "platinum"}}};
       }},
      {"search and facet", [](auto& r) {
         r.search_term = "shipped gold";
         r.facet_filters = {{"attribute", "source", {"warehouse"}}};
       }},
      {"date range", [&](auto& r) {
         r.date_range_start = "2025-10-09T12:00:00Z";
         r.date_range_end = "2025-10-09T18:00:00Z";
       }},
      // The queue's latest fifth: its messages are sent 250 ms apart from the first.
      {"date range (latest fifth)", [&](auto& r) {
         const auto first_of_fifth = std::chrono::milliseconds(1'760'000'000'000 + queue_messages * 4 / 5 * 250);
         r.date_range_start = support::format_rfc3339(support::UtcTime(first_of_fifth), support::UtcDesignator::Z);
       }},
  };
  fmt::print("\n{} runs each, page query and facets alternating (median (min-max)); queue of {} messages\n", runs,
             queue_messages);
  for (const auto& c : cases) {
    auto request = base;
    c.shape(request);
    const auto plan = database::plan_message_query(request).value();
    Figures page;
    Figures facets;
    std::size_t digest = 0;
    std::int64_t total = 0;
    std::size_t groups = 0;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      const auto listed = check(run_to_end(runtime, db->query_cached_messages(plan)));
      page.add(elapsed_ms(start));
      total = listed.total_count;
      start = Clock::now();
      const auto counted = check(run_to_end(runtime, db->message_facets(plan)));
      facets.add(elapsed_ms(start));
      digest = std::hash<std::string>{}(records::to_json(counted));
      groups = counted.groups.size();
    }
    fmt::print("{:<28} page {}   facets {}   {:6.1f}x   ({} found, {} groups, result {:016x})\n", c.name,
               page.text(), facets.text(), facets.median() / page.median(), total, groups, digest);
  }
  db.reset();
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
