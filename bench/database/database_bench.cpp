// Caching received messages, and the cached-message queries on a queue of 100,000 messages and
// on a queue of 1,000 messages in the same store.
//   build/<dir>/bench/database/database_bench
#include "../common/store_calls.hpp"
#include "database/database.hpp"
#include "database/message_query.hpp"
#include "store_bench.hpp"
#include "support/result.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {

using namespace ombrel;
using database::Connection;
using database::Database;
using database::DbResult;
using bench::check;
using ombrel::testing::run_to_end;

// A scratch store: a fresh cache.db in its own folder, initialised, with the queues "q" and "s".
struct Store {
  std::filesystem::path dir;
  support::Runtime runtime{2};
  std::shared_ptr<Database> db;

  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    std::ofstream(dir / "cache.db").close();
    db = check(run_to_end(runtime, Database::open(dir / "cache.db", runtime.executor())));
    check(run_to_end(runtime, db->initialize()));
    auto queue = [](Connection& c) {
      return c.execute("INSERT INTO queues (id, name, url, region, queue_type) VALUES ('q', 'orders', "
                       "'https://sqs.us-east-1.amazonaws.com/123456789012/orders', 'us-east-1', 'Standard'), "
                       "('s', 'refunds', 'https://sqs.us-east-1.amazonaws.com/123456789012/refunds', 'us-east-1', "
                       "'Standard')");
    };
    check(run_to_end(runtime, db->run_in_transaction(std::move(queue))));
  }
  ~Store() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

using bench::received_message;

std::vector<records::CachedMessage> received_messages(std::int64_t first, std::int64_t count,
                                                     const std::string& queue_id = "q") {
  std::mt19937 random(static_cast<unsigned>(first));
  std::vector<records::CachedMessage> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = first; n < first + count; ++n) out.push_back(received_message(n, random, queue_id));
  return out;
}

constexpr std::int64_t batch_size = 500;

void cache_all(Store& store, const std::vector<records::CachedMessage>& messages) {
  for (std::size_t i = 0; i < messages.size(); i += batch_size) {
    const auto end = std::min(messages.size(), i + batch_size);
    check(run_to_end(store.runtime, store.db->cache_messages(std::span(messages).subspan(i, end - i))));
  }
}

// Caching 10,000 received messages in batches of 500 (one transaction each), with preview, search
// text, facets and search entries; each iteration adds 10,000 new messages.
void BM_CacheReceivedMessages(benchmark::State& state) {
  Store store;
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = received_messages(next, 10'000);
    next += 10'000;
    state.ResumeTiming();
    cache_all(store, messages);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_CacheReceivedMessages)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// One store shared by the query benchmarks: 100,000 cached messages in the queue "q" and 1,000
// in the queue "s".
Store& large_store() {
  // Destroyed at exit, which removes its folder.
  static Store store;
  static const bool filled = [] {
    for (std::int64_t first = 0; first < 100'000; first += 10'000) cache_all(store, received_messages(first, 10'000));
    cache_all(store, received_messages(0, 1'000, "s"));
    return true;
  }();
  (void)filled;
  return store;
}

records::QueryCachedMessagesRequest page_request() {
  records::QueryCachedMessagesRequest request;
  request.queue_id = "q";
  request.page_size = 50;
  request.sort_direction = records::SortDirection::Desc;
  return request;
}

// What the query command runs: the total count and one page (page size + 1 rows).
std::size_t run_page(Store& store, const records::QueryCachedMessagesRequest& request) {
  auto plan = database::plan_message_query(request);
  if (!plan) throw std::runtime_error(plan.error().display_text());
  auto page = database::build_message_page_query(*plan, plan->page_size + 1);
  check(run_to_end(store.runtime, store.db->count_cached_messages(*plan)));
  auto job = [page](Connection& c) -> DbResult<std::size_t> {
    std::size_t items = 0;
    for (const auto& row : OMBREL_TRY(c.fetch_all(page))) {
      items += database::message_summary_from_row(row).has_value() ? 1 : 0;
    }
    return items;
  };
  return check(run_to_end(store.runtime, store.db->run_on_connection(std::move(job))));
}

// The page statement alone, without the count.
void BM_FirstPageStatementOnly(benchmark::State& state) {
  auto& store = large_store();
  auto plan = database::plan_message_query(page_request());
  auto page = database::build_message_page_query(*plan, plan->page_size + 1);
  for (auto _ : state) {
    auto job = [&page](Connection& c) { return c.fetch_all(page); };
    benchmark::DoNotOptimize(check(run_to_end(store.runtime, store.db->run_on_connection(std::move(job)))).size());
  }
}
BENCHMARK(BM_FirstPageStatementOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstPage(benchmark::State& state) {
  auto& store = large_store();
  const auto request = page_request();
  for (auto _ : state) benchmark::DoNotOptimize(run_page(store, request));
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeepCursorPage(benchmark::State& state) {
  auto& store = large_store();
  auto request = page_request();
  // The cursor of the row 90,000 places down the newest-first list.
  const std::int64_t n = 100'000 - 90'000;
  std::mt19937 random(0);
  request.cursor = database::encode_cursor({1'760'000'000'000 + n * 250, received_message(n, random).message_id});
  for (auto _ : state) benchmark::DoNotOptimize(run_page(store, request));
}
BENCHMARK(BM_DeepCursorPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoWordSearch(benchmark::State& state) {
  auto& store = large_store();
  auto request = page_request();
  request.search_term = "violet checkout";
  for (auto _ : state) benchmark::DoNotOptimize(run_page(store, request));
}
BENCHMARK(BM_TwoWordSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The forms a statement can take, side by side: 0 walks the queue, 1 reads across queues (the
// search match drives; each facet filter is read once as a set), 2 is the store's choice by the
// sizes involved, the measuring of the sizes included.
enum Form : std::int64_t { WalkQueue = 0, AcrossQueues = 1, Chosen = 2 };
const char* const form_names[] = {"walk queue", "across queues", "chosen by sizes"};

database::QueryForms across_queues(const database::MessageQueryPlan& plan) {
  return {true, std::vector<bool>(plan.facet_filters.size(), true)};
}

database::MessageQueryPlan planned(const records::QueryCachedMessagesRequest& request) {
  auto plan = database::plan_message_query(request);
  if (!plan) throw std::runtime_error(plan.error().display_text());
  return std::move(*plan);
}

// The total count of a two-word search.
void search_count(benchmark::State& state, const std::string& queue_id) {
  auto& store = large_store();
  auto request = page_request();
  request.queue_id = queue_id;
  request.search_term = "violet checkout";
  const auto plan = planned(request);
  const auto form = static_cast<Form>(state.range(0));
  state.SetLabel(form_names[form]);
  const auto query = database::build_message_count_query(plan, form == AcrossQueues ? across_queues(plan)
                                                                                     : database::QueryForms{});
  for (auto _ : state) {
    if (form == Chosen) {
      benchmark::DoNotOptimize(check(run_to_end(store.runtime, store.db->count_cached_messages(plan))));
    } else {
      auto job = [&query](Connection& c) { return c.fetch_optional(query); };
      benchmark::DoNotOptimize(check(run_to_end(store.runtime, store.db->run_on_connection(std::move(job)))));
    }
  }
}

// The value counts of one facet group (the attribute "colour") with a filter on another facet.
void facet_values(benchmark::State& state, const std::string& queue_id) {
  auto& store = large_store();
  auto request = page_request();
  request.queue_id = queue_id;
  request.facet_filters = {records::MessageFacetFilter{"body", "currency", {"EUR"}}};
  const auto plan = planned(request);
  const auto form = static_cast<Form>(state.range(0));
  state.SetLabel(form_names[form]);
  const auto query = database::build_facet_value_query(
      plan, "attribute", "colour", form == AcrossQueues ? across_queues(plan) : database::QueryForms{});
  for (auto _ : state) {
    if (form == Chosen) {
      // Sizes read, forms chosen and the rows read as facet values, on one connection.
      auto job = [&plan](Connection& c) -> DbResult<std::vector<records::FacetValue>> {
        const auto forms = database::choose_query_forms(plan, OMBREL_TRY(database::measure_query_sizes(c, plan)));
        const auto rows =
            OMBREL_TRY(c.fetch_all(database::build_facet_value_query(plan, "attribute", "colour", forms)));
        std::vector<records::FacetValue> values;
        values.reserve(rows.size());
        for (const auto& row : rows) values.push_back(OMBREL_TRY(database::facet_value_from_row(row)));
        return values;
      };
      benchmark::DoNotOptimize(check(run_to_end(store.runtime, store.db->run_on_connection(std::move(job)))).size());
    } else {
      auto job = [&query](Connection& c) { return c.fetch_all(query); };
      benchmark::DoNotOptimize(check(run_to_end(store.runtime, store.db->run_on_connection(std::move(job)))).size());
    }
  }
}

void BM_TwoWordSearchCount(benchmark::State& state) { search_count(state, "q"); }
BENCHMARK(BM_TwoWordSearchCount)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FacetValues(benchmark::State& state) { facet_values(state, "q"); }
BENCHMARK(BM_FacetValues)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same statements on the small queue of the large store.
void BM_SmallQueueTwoWordSearchCount(benchmark::State& state) { search_count(state, "s"); }
BENCHMARK(BM_SmallQueueTwoWordSearchCount)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallQueueFacetValues(benchmark::State& state) { facet_values(state, "s"); }
BENCHMARK(BM_SmallQueueFacetValues)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
