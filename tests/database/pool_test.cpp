// The pool closed while its file is replaced (the purge on a full disk): it waits for the
// connections borrowed, holds the borrowers that come meanwhile, and serves them once open again.
#include "testing/store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ombrel::database::testing {
namespace {

using namespace std::chrono_literals;

TEST(PoolClosing, WaitsForTheBorrowedConnectionsAndServesTheWaitingBorrowersOnceOpenAgain) {
  StoreFixture store;
  store.options.max_connections = 3;
  ASSERT_TRUE(store.open_and_initialize());
  Pool& pool = store.db->pool();
  auto held = store.await(pool.acquire());
  ASSERT_TRUE(held) << held.error().display_text();
  auto idle = store.await(pool.acquire());
  ASSERT_TRUE(idle);
  idle->reset();
  ASSERT_EQ(pool.open_connections(), 2u);

  auto closing = boost::asio::co_spawn(store.runtime.executor(), pool.close_all(), boost::asio::use_future);
  auto borrower = boost::asio::co_spawn(store.runtime.executor(), pool.acquire(), boost::asio::use_future);
  // The idle connection is closed at once; the borrowed one when it comes back.
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout) << "a connection is still borrowed";
  EXPECT_EQ(pool.open_connections(), 1u);
  held->reset();
  const auto closed = closing.get();
  ASSERT_TRUE(closed) << closed.error().display_text();
  EXPECT_EQ(pool.open_connections(), 0u);
  EXPECT_EQ(borrower.wait_for(300ms), std::future_status::timeout) << "nothing is handed out while closed";

  pool.reopen();
  auto lease = borrower.get();
  ASSERT_TRUE(lease) << lease.error().display_text();
  auto read =
      store.await(run_on(**lease, [](Connection& c) { return c.fetch_optional("SELECT COUNT(*) FROM app_settings"); }));
  EXPECT_TRUE(read) << read.error().display_text();
  EXPECT_EQ(pool.open_connections(), 1u);
}

}  // namespace
}  // namespace ombrel::database::testing
