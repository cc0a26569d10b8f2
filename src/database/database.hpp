#pragma once
// The store handle: a pool of SQLite connections to cache.db and the one-permit asynchronous lock
// that serialises writes to the message cache. Store operations are methods of Database; they
// run their statements through `read` (one statement or several, no transaction) and `write`
// (one BEGIN IMMEDIATE transaction, committed when the job succeeds, rolled back otherwise).
#include "database/pool.hpp"
#include "database/sqlite.hpp"
#include "support/async.hpp"

#include <filesystem>
#include <memory>

namespace ombrel::database {

class Database {
 public:
  // Opens the pool on an existing database file and opens one connection at once, so that a
  // file that cannot be opened fails here. `executor` serves the write lock.
  static asio::awaitable<DbResult<std::shared_ptr<Database>>> open(std::filesystem::path file,
                                                                   support::Executor executor,
                                                                   Pool::Options options = {});

  Database(std::shared_ptr<Pool> pool, support::Executor executor)
      : pool_(std::move(pool)), write_lock_(std::move(executor)) {}

  // Brings the file to the current schema: incompatible-schema reset, migrations, then the
  // recovery of publishing that an earlier run left in flight. Runs once, before sharing.
  asio::awaitable<DbResult<void>> initialize();

  // Runs `fn(Connection&)` on a pooled connection's worker thread, outside any transaction.
  // `fn` returns DbResult<T>. read() and write() are plain functions that hand fn on by move:
  // g++ 12 mis-copies class-type prvalue arguments (a lambda with captures) of a coroutine.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> read(F fn) {
    return on_connection(std::move(fn));
  }

  // Runs `fn(Connection&)` inside one BEGIN IMMEDIATE transaction: committed when fn succeeds,
  // rolled back when it fails (or throws).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> write(F fn) {
    using R = std::invoke_result_t<F&, Connection&>;
    auto transaction = [fn = std::move(fn)](Connection& c) mutable -> R {
      if (auto begun = c.begin_immediate(); !begun) return R(std::unexpected(std::move(begun).error()));
      R result = invoke_guarded(fn, c);
      if (!result) {
        c.rollback();
        return result;
      }
      if (auto committed = c.commit(); !committed) {
        c.rollback();
        return R(std::unexpected(std::move(committed).error()));
      }
      return result;
    };
    return on_connection(std::move(transaction));
  }

  support::AsyncMutex& write_lock() { return write_lock_; }
  Pool& pool() { return *pool_; }

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> on_connection(F fn) {
    auto lease = co_await pool_->acquire();
    if (!lease) co_return std::unexpected(std::move(lease).error());
    co_return co_await run_on(**lease, std::move(fn));
  }

  std::shared_ptr<Pool> pool_;
  support::AsyncMutex write_lock_;
};

}  // namespace ombrel::database
