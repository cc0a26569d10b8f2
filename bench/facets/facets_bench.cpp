// The facet listing ("get_message_facets") beside the page query ("query_cached_messages") in the
// same run, on a realistic store seeded through the store's own write path: messages of about
// 1.5 KB of JSON (nested objects, arrays, values of realistic cardinalities) with three message
// attributes, most of them in one queue of a store of several queues. Also the cache write's time
// per 10,000 messages and the cache's size per 10,000 messages against the bodies it holds.
//   build/release/bench/facets/facets_bench [--messages N] [--runs N] [--keep DIR]
#include "../common/order_store.hpp"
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
using bench::Figures;
using ombrel::testing::run_to_end;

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
    // The queues fill side by side, in batches of 500 as a fetch writes them; each 10,000 messages
    // of the store is timed.
    Figures write;
    bench::orders::seed_order_store(runtime, *db, queue_messages, [&](double ms) { write.add(ms); });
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
