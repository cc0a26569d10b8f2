// Reads of which only the newest of a kind runs on: a newer read stops the older ones of its kind
// in the store, and nothing else (other kinds, reads outside, writes, the next job on the
// connection) is ever stopped.
#include "database/latest_reads.hpp"
#include "testing/store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::database::testing {
namespace {

// A read that counts to `steps` in SQLite's virtual machine (a few seconds per 10 million steps):
// long enough that a stop reaches it while it runs.
std::string counting(std::int64_t steps) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(steps) +
         ") SELECT count(*) AS n FROM c";
}
constexpr std::int64_t kLong = 5'000'000;
constexpr std::int64_t kShort = 1'000;

// Reads of a test arrive in the order they are started unless given an arrival of their own; the
// numbers given by hand stay below these.
std::uint64_t next_arrival() {
  static std::atomic<std::uint64_t> count{1'000};
  return ++count;
}

// Starts the read on the pool, through `latest` under `kind` or (no kind) directly; `started` is
// set when its job begins on a connection.
std::future<DbResult<std::int64_t>> start_read(StoreFixture& store, const std::optional<std::string>& kind,
                                               std::int64_t steps, std::shared_ptr<std::promise<void>> started,
                                               std::uint64_t arrival = next_arrival()) {
  auto job = [steps, started](Connection& c) -> DbResult<std::int64_t> {
    if (started) started->set_value();
    const auto row = OMBREL_TRY(c.fetch_optional(counting(steps)));
    return row->integer("n");
  };
  auto read = store.db->run_on_connection(std::move(job));
  if (!kind) return asio::co_spawn(store.runtime.executor(), std::move(read), asio::use_future);
  auto latest = store.db->latest_reads().run(*kind, std::move(read), arrival);
  return asio::co_spawn(store.runtime.executor(), std::move(latest), asio::use_future);
}

bool is_superseded(const DbResult<std::int64_t>& answer) {
  return !answer && answer.error().code == SQLITE_INTERRUPT &&
         answer.error().message == LatestReads::superseded().message;
}

struct Case {
  const char* name;
  std::optional<std::string> older_kind;  // none: a read outside LatestReads
  std::string newer_kind;
  bool older_stopped;
};

class LatestReadsTest : public ::testing::TestWithParam<Case> {};

TEST_P(LatestReadsTest, OnlyANewerReadOfTheSameKindStopsAnOlderOne) {
  const Case& c = GetParam();
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  auto older = start_read(store, c.older_kind, kLong, started);
  running.wait();
  auto newer = start_read(store, c.newer_kind, kShort, nullptr);

  EXPECT_EQ(newer.get(), kShort) << c.name;
  const auto answer = older.get();
  if (c.older_stopped) {
    EXPECT_TRUE(is_superseded(answer)) << c.name << ": " << (answer ? "answered" : answer.error().display_text());
  } else {
    EXPECT_EQ(answer, kLong) << c.name;
  }
  EXPECT_FALSE(store.db->latest_reads().is_running(c.newer_kind));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LatestReadsTest,
                         ::testing::Values(Case{"same kind", "list", "list", true},
                                           Case{"another kind", "facets", "list", false},
                                           Case{"a read outside", std::nullopt, "list", false}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// With one connection, the newer read waits for the older one's connection: the older read stops,
// the connection comes back with no statement running and no transaction open, and the stop never
// reaches the newer read's job on it.
TEST(LatestReads, TheStoppedReadsConnectionServesTheNextJobUntouched) {
  StoreFixture store;
  store.options.max_connections = 1;
  ASSERT_TRUE(store.open_and_initialize());
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  auto older = start_read(store, "list", kLong, started);
  running.wait();
  auto newer = start_read(store, "list", 200'000, nullptr);
  EXPECT_TRUE(is_superseded(older.get()));
  EXPECT_EQ(newer.get(), 200'000);

  auto inspect = [](Connection& c) -> DbResult<bool> {
    bool busy = false;
    for (auto* statement = sqlite3_next_stmt(c.handle(), nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(c.handle(), statement)) {
      busy = busy || sqlite3_stmt_busy(statement);
    }
    return !busy && !c.in_transaction();
  };
  EXPECT_EQ(store.await(store.db->run_on_connection(std::move(inspect))), true);
  EXPECT_EQ(store.db->pool().open_connections(), 1u);
}

// Reads of one kind arriving together: each is stopped at whatever point the next one finds it
// (not yet started, starting, waiting for a connection, running), and every one of them answers,
// with its count or as superseded, never with an exception; the newest always answers in full.
TEST(LatestReads, ManyReadsOfAKindAtOnceEachAnswer) {
  for (const auto gap :
       {std::chrono::microseconds(0), std::chrono::microseconds(300), std::chrono::microseconds(3000)}) {
    StoreFixture store;
    store.options.max_connections = 2;
    ASSERT_TRUE(store.open_and_initialize());
    std::vector<std::future<DbResult<std::int64_t>>> answers;
    for (int i = 0; i < 60; ++i) {
      answers.push_back(start_read(store, "list", i % 3 == 0 ? 200'000 : kShort, nullptr));
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    const std::int64_t last = 59 % 3 == 0 ? 200'000 : kShort;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      DbResult<std::int64_t> answer = std::unexpected(DbError::sqlite(SQLITE_ERROR, "no answer"));
      ASSERT_NO_THROW(answer = answers[i].get()) << "read " << i << " after gaps of " << gap.count() << " us";
      if (i + 1 == answers.size()) {
        EXPECT_EQ(answer, last);
      } else if (!answer) {
        EXPECT_TRUE(is_superseded(answer)) << "read " << i << ": " << answer.error().display_text();
      }
    }
    EXPECT_FALSE(store.db->latest_reads().is_running("list"));
  }
}

// Requests handled side by side reach the store in any order: the read of one that arrived before
// the read of its kind now running answers as superseded at once and stops nothing; once no read
// of its kind runs, it answers in full.
TEST(LatestReads, AReadOfARequestThatArrivedEarlierNeverStopsTheNewerOne) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  auto newer = start_read(store, "list", kLong, started, 2);
  running.wait();
  auto older = start_read(store, "list", kShort, nullptr, 1);
  EXPECT_TRUE(is_superseded(older.get()));
  EXPECT_EQ(newer.get(), kLong);
  EXPECT_EQ(start_read(store, "list", kShort, nullptr, 1).get(), kShort);
  EXPECT_FALSE(store.db->latest_reads().is_running("list"));
}

// A job that writes is never cut short: the stop only reaches statements outside a write.
TEST(LatestReads, AWriteUnderWayFinishes) {
  StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  exec_sql(store.file, "CREATE TABLE numbers (n INTEGER)");
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  auto insert = [started](Connection& t) -> DbResult<std::int64_t> {
    started->set_value();
    return t.execute(
        "INSERT INTO numbers WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 3000000) SELECT x FROM c");
  };
  auto write = [insert](Connection& c) mutable { return Database::run_in_transaction_on(c, insert); };
  auto read = store.db->run_on_connection(std::move(write));
  auto older = asio::co_spawn(store.runtime.executor(), store.db->latest_reads().run("list", std::move(read), 1),
                              asio::use_future);
  running.wait();
  auto newer = start_read(store, "list", kShort, nullptr);
  EXPECT_EQ(newer.get(), kShort);
  EXPECT_EQ(older.get(), 3'000'000);
  EXPECT_EQ(scalar_sql(store.file, "SELECT count(*) FROM numbers"), "3000000");
}

}  // namespace
}  // namespace ombrel::database::testing
