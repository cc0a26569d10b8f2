// Browsing a large cache as the window does: the total count on a pooled connection that has not
// read the queue yet against a warm one, a typed search replayed without waiting for answers, and
// reads while the store writes. The store (100,000 messages of about 1.5 KB JSON with three message
// attributes in the queue "q", 10,000 in the queue "s") is seeded once through the store's own write
// path and kept in the folder given (default: $TMPDIR/ombrel-browsing-bench) for later runs.
//   build/release/bench/database/browsing_bench [--runs N] [--store DIR] [count|typing|writes|all]
#include "database/database.hpp"
#include "database/message_query.hpp"
#include "database/shared_map.hpp"
#include "records/view_state.hpp"
#include "store_bench.hpp"
#include "support/result.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ombrel;
using bench::check;
using database::Connection;
using database::Database;
using database::DbResult;
using ombrel::testing::run_to_end;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Minor page faults of the process so far.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Median and range of a series, as "12.3 (10.1-15.0)".
std::string summary(std::vector<double> values) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return fmt::format("{:.1f} ({:.1f}-{:.1f})", median, values.front(), values.back());
}

// About 1.5 KB of JSON body and three message attributes.
records::CachedMessage order_message(std::int64_t n, std::mt19937& random, const std::string& queue_id) {
  return bench::received_message(n, random, queue_id, bench::MessageShape{1200, true});
}

void cache_range(support::Runtime& runtime, Database& db, const std::string& queue_id, std::int64_t first,
                 std::int64_t count) {
  constexpr std::int64_t batch = 500;
  for (std::int64_t start = first; start < first + count; start += batch) {
    std::mt19937 random(static_cast<unsigned>(start));
    std::vector<records::CachedMessage> messages;
    for (std::int64_t n = start; n < std::min(first + count, start + batch); ++n) {
      messages.push_back(order_message(n, random, queue_id));
    }
    check(run_to_end(runtime, db.cache_messages(messages)));
  }
}

// Creates and fills the store unless the folder already holds a filled one.
void seed_store(const std::filesystem::path& dir) {
  const auto file = dir / "cache.db";
  if (std::filesystem::exists(dir / "seeded")) return;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(file).close();
  support::Runtime runtime{2};
  auto db = check(run_to_end(runtime, Database::open(file, runtime.executor())));
  check(run_to_end(runtime, db->initialize()));
  auto queues = [](Connection& c) {
    return c.execute(
        "INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q', 'orders', "
        "'https://sqs.us-east-1.amazonaws.com/123456789012/orders', 'us-east-1', 'Standard'), "
        "('s', 'refunds', 'https://sqs.us-east-1.amazonaws.com/123456789012/refunds', 'us-east-1', "
        "'Standard')");
  };
  check(run_to_end(runtime, db->run_in_transaction(std::move(queues))));
  const auto start = Clock::now();
  cache_range(runtime, *db, "s", 0, 10'000);
  for (std::int64_t first = 0; first < 100'000; first += 10'000) {
    cache_range(runtime, *db, "q", first, 10'000);
    std::cerr << fmt::format("seeded {} of 100,000 ({:.0f} s)\n", first + 10'000, ms_since(start) / 1000);
  }
  db.reset();
  std::ofstream(dir / "seeded").close();
}

records::QueryCachedMessagesRequest page_request(std::optional<std::string> search = std::nullopt) {
  records::QueryCachedMessagesRequest request;
  request.queue_id = "q";
  request.page_size = 100;
  request.sort_direction = records::SortDirection::Desc;
  request.search_term = std::move(search);
  return request;
}

database::MessageQueryPlan planned(const records::QueryCachedMessagesRequest& request) {
  auto plan = database::plan_message_query(request);
  if (!plan) throw std::runtime_error(plan.error().display_text());
  return std::move(*plan);
}

// A bare connection of SQLite's own defaults, for the reference figures.
struct Bare {
  sqlite3* db = nullptr;
  explicit Bare(const std::filesystem::path& file, const char* pragmas = nullptr, const char* vfs = nullptr) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, vfs) != SQLITE_OK) throw std::runtime_error("open");
    if (pragmas) sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
  }
  ~Bare() { sqlite3_close_v2(db); }
  std::int64_t count(const database::QueryBuilder& query) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, query.sql().c_str(), -1, &statement, nullptr);
    int index = 1;
    for (const auto& value : query.binds()) {
      if (auto* text = std::get_if<std::string>(&value)) {
        sqlite3_bind_text(statement, index, text->c_str(), -1, SQLITE_TRANSIENT);
      } else if (auto* number = std::get_if<std::int64_t>(&value)) {
        sqlite3_bind_int64(statement, index, *number);
      }
      ++index;
    }
    std::int64_t total = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) total = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return total;
  }
};

// The queue's total count: on the first use of a pooled connection and again on the same
// connection, beside bare connections with SQLite's defaults and with the store's settings.
void bench_count(const std::filesystem::path& file, int runs) {
  const auto plan = planned(page_request());
  const auto query = database::build_message_count_query(plan, {});
  std::vector<double> pooled_cold, pooled_warm, bare_cold, bare_warm, store_cold, store_warm, nommap_cold, nommap_warm,
      opening;
  std::vector<double> faults_cold, faults_warm, faults_bare_cold, faults_nommap_cold, shared_cold, faults_shared_cold;
  constexpr auto store_pragmas =
      "PRAGMA cache_size = -32768; PRAGMA mmap_size = 1073741824; PRAGMA temp_store = MEMORY;";
  for (int i = 0; i < runs; ++i) {
    {
      Bare bare(file);
      auto t = Clock::now();
      bare.count(query);
      bare_cold.push_back(ms_since(t));
      t = Clock::now();
      bare.count(query);
      bare_warm.push_back(ms_since(t));
    }
    {
      Bare bare(file, store_pragmas);
      auto f = minor_faults();
      auto t = Clock::now();
      bare.count(query);
      store_cold.push_back(ms_since(t));
      faults_bare_cold.push_back(static_cast<double>(minor_faults() - f));
      t = Clock::now();
      bare.count(query);
      store_warm.push_back(ms_since(t));
    }
    {
      // The store's settings through the shared map: a second connection of the file counts
      // after the first has.
      Bare first(file, store_pragmas, database::shared_map_vfs_name());
      first.count(query);
      Bare bare(file, store_pragmas, database::shared_map_vfs_name());
      auto f = minor_faults();
      auto t = Clock::now();
      bare.count(query);
      shared_cold.push_back(ms_since(t));
      faults_shared_cold.push_back(static_cast<double>(minor_faults() - f));
    }
    {
      Bare bare(file, "PRAGMA cache_size = -32768; PRAGMA mmap_size = 0;");
      auto f = minor_faults();
      auto t = Clock::now();
      bare.count(query);
      nommap_cold.push_back(ms_since(t));
      faults_nommap_cold.push_back(static_cast<double>(minor_faults() - f));
      t = Clock::now();
      bare.count(query);
      nommap_warm.push_back(ms_since(t));
    }
  }
  {
    // One store handle, as the program has: each run holds every connection open so far, so that
    // the count runs on a connection the pool has just opened, then counts again on it.
    support::Runtime runtime{2};
    database::Pool::Options options;
    options.max_connections = static_cast<std::size_t>(runs) + 2;
    auto db = check(run_to_end(runtime, Database::open(file, runtime.executor(), options)));
    check(run_to_end(runtime, db->count_cached_messages(plan)));  // the first connection has counted once
    std::vector<database::Pool::Lease> held;
    for (int i = 0; i < runs; ++i) {
      held.push_back(check(run_to_end(runtime, db->pool().acquire())));
      // The pool opens a connection, which goes back idle and takes the next count.
      auto t = Clock::now();
      check(run_to_end(runtime, db->pool().acquire()));
      opening.push_back(ms_since(t));
      auto f = minor_faults();
      t = Clock::now();
      check(run_to_end(runtime, db->count_cached_messages(plan)));
      pooled_cold.push_back(ms_since(t));
      faults_cold.push_back(static_cast<double>(minor_faults() - f));
      f = minor_faults();
      t = Clock::now();
      check(run_to_end(runtime, db->count_cached_messages(plan)));
      pooled_warm.push_back(ms_since(t));
      faults_warm.push_back(static_cast<double>(minor_faults() - f));
    }
    held.clear();
    db.reset();
  }
  std::cout << fmt::format("count of 100,000 in a 110,000-message store, ms, {} runs\n", runs);
  std::cout << fmt::format("  pooled, opening a connection   {}\n", summary(opening));
  std::cout << fmt::format("  pooled, new connection   {}\n", summary(pooled_cold));
  std::cout << fmt::format("  pooled, same again       {}\n", summary(pooled_warm));
  std::cout << fmt::format("  bare defaults, cold      {}\n", summary(bare_cold));
  std::cout << fmt::format("  bare defaults, warm      {}\n", summary(bare_warm));
  std::cout << fmt::format("  bare store pragmas, cold {}\n", summary(store_cold));
  std::cout << fmt::format("  bare store pragmas, warm {}\n", summary(store_warm));
  std::cout << fmt::format("  bare store pragmas, shared map, second connection, cold {}\n", summary(shared_cold));
  std::cout << fmt::format("  bare no mmap, cold       {}\n", summary(nommap_cold));
  std::cout << fmt::format("  bare no mmap, warm       {}\n", summary(nommap_warm));
  std::cout << fmt::format(
      "  minor faults: pooled new {} / same again {} / bare store cold {} / shared map cold {} / no mmap cold {}\n",
      summary(faults_cold), summary(faults_warm), summary(faults_bare_cold), summary(faults_shared_cold),
      summary(faults_nommap_cold));
}

// One typed search replayed as the window sends it: a query at each key, 40 ms apart, none waiting
// for an answer; timed from the last key to the last answer. Each query straight to the store (every
// one runs to its end, as before) and through `LatestReads` (as "query_cached_messages" now runs:
// a newer one stops the older ones), beside the last query alone.
void bench_typing(const std::filesystem::path& file, int runs) {
  const std::vector<std::string> keys{"o", "or", "ord", "orde", "order", "order 4"};
  std::vector<std::vector<double>> figures(3);
  support::Runtime runtime{4};
  auto db = check(run_to_end(runtime, Database::open(file, runtime.executor())));
  std::vector<database::MessageQueryPlan> plans;
  for (const auto& key : keys) plans.push_back(planned(page_request(key)));
  // Every connection the replay opens has read the queue once: the replay measures the queries.
  for (const auto& plan : plans) check(run_to_end(runtime, db->query_cached_messages(plan)));
  for (int i = 0; i < runs; ++i) {
    for (int mode = 0; mode < 2; ++mode) {
      std::vector<std::future<DbResult<records::QueryCachedMessagesResponse>>> answers;
      for (std::size_t k = 0; k < plans.size(); ++k) {
        if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        auto read = db->query_cached_messages(plans[k]);
        if (mode == 0) {
          answers.push_back(boost::asio::co_spawn(runtime.executor(), std::move(read), boost::asio::use_future));
        } else {
          auto latest = db->latest_reads().run("query_cached_messages", std::move(read), k + 1);
          answers.push_back(boost::asio::co_spawn(runtime.executor(), std::move(latest), boost::asio::use_future));
        }
      }
      const auto last_key = Clock::now();
      for (auto& answer : answers) answer.wait();
      figures[static_cast<std::size_t>(mode)].push_back(ms_since(last_key));
      if (!answers.back().get()) throw std::runtime_error("the last query failed");
    }
    const auto t = Clock::now();
    check(run_to_end(runtime, db->query_cached_messages(plans.back())));
    figures[2].push_back(ms_since(t));
  }
  std::cout << fmt::format(
      "typed search o, or, ord, orde, order, order 4 (40 ms apart), last key to last answer, ms, {} runs\n", runs);
  std::cout << fmt::format("  every query to its end   {}\n", summary(figures[0]));
  std::cout << fmt::format("  older queries stopped    {}\n", summary(figures[1]));
  std::cout << fmt::format("  \"order 4\" alone          {}\n", summary(figures[2]));
}

// Reads while the store writes: the first page of a two-word search (count and page) alone, and
// while a fetch caches batches of 50 messages back to back; in the given journal mode of the file
// (the store puts it into "wal" at start-up).
void bench_writes(const std::filesystem::path& dir, int runs, const char* journal_mode) {
  const auto file = dir / "cache.db";
  sqlite3* setting = nullptr;
  sqlite3_open_v2(file.c_str(), &setting, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(setting, fmt::format("PRAGMA journal_mode = {}", journal_mode).c_str(), nullptr, nullptr, nullptr);
  sqlite3_close_v2(setting);
  support::Runtime runtime{4};
  auto db = check(run_to_end(runtime, Database::open(file, runtime.executor())));
  const auto plan = planned(page_request("violet checkout"));
  check(run_to_end(runtime, db->query_cached_messages(plan)));
  std::vector<double> alone, beside;
  for (int i = 0; i < runs * 3; ++i) {
    const auto t = Clock::now();
    check(run_to_end(runtime, db->query_cached_messages(plan)));
    alone.push_back(ms_since(t));
  }
  std::atomic<bool> writing{true};
  std::atomic<std::int64_t> written{0};
  std::thread writer([&] {
    // New messages in the small queue, as a fetch would cache them.
    std::int64_t next = 1'000'000 + static_cast<std::int64_t>(std::time(nullptr) % 1000) * 100'000;
    while (writing) {
      std::mt19937 random(static_cast<unsigned>(next));
      std::vector<records::CachedMessage> batch;
      for (int n = 0; n < 50; ++n) batch.push_back(order_message(next++, random, "s"));
      written += static_cast<std::int64_t>(check(run_to_end(runtime, db->cache_messages(batch))));
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < runs * 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto t = Clock::now();
    check(run_to_end(runtime, db->query_cached_messages(plan)));
    beside.push_back(ms_since(t));
  }
  writing = false;
  writer.join();
  std::cout << fmt::format("first page of \"violet checkout\" (count and page), journal mode {}, ms, {} reads each\n",
                           journal_mode, runs * 3);
  std::cout << fmt::format("  alone                    {}\n", summary(alone));
  std::cout << fmt::format("  beside a fetch's writes  {}  ({} messages written, {:.0f}/s)\n", summary(beside),
                           written.load(), static_cast<double>(written.load()) * 1000 / ms_since(start));
  auto max = *std::max_element(beside.begin(), beside.end());
  std::cout << fmt::format("  slowest beside writes    {:.1f}\n", max);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "ombrel-browsing-bench";
  std::string what = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (arg == "--store" && i + 1 < argc)
      dir = argv[++i];
    else
      what = arg;
  }
  spdlog::set_level(spdlog::level::warn);
  try {
    seed_store(dir);
    const auto file = dir / "cache.db";
    if (what == "count" || what == "all") bench_count(file, runs);
    if (what == "typing" || what == "all") bench_typing(file, runs);
    if (what == "writes" || what == "all") {
      bench_writes(dir, runs, "delete");
      bench_writes(dir, runs, "wal");
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
