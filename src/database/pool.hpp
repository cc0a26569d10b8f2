#pragma once
// A pool of SQLite connections, each with a worker thread of its own. Coroutines borrow a
// connection (`acquire`), hand it jobs (`run_on`) and resume on their own executor when a job is
// done, so no thread of the asynchronous runtime ever blocks on SQLite.
#include "database/sqlite.hpp"
#include "support/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace ombrel::database {

namespace asio = boost::asio;

template <class R>
struct is_db_result : std::false_type {};
template <class T>
struct is_db_result<DbResult<T>> : std::true_type {};

// Runs `fn` on the connection; an exception that escapes it becomes the layer's error.
template <class F>
auto invoke_guarded(F& fn, Connection& connection) -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  try {
    return fn(connection);
  } catch (const std::exception& e) {
    return R(std::unexpected(DbError{DbError::Kind::Io, e.what(), 0, {}}));
  } catch (...) {
    return R(std::unexpected(DbError{DbError::Kind::Io, "unknown failure", 0, {}}));
  }
}

// Hands `fn` to the connection's worker thread; awaiting the result resumes the coroutine on its
// own executor with fn's result. `fn` must return a DbResult. (Not itself a coroutine: g++ 12
// mis-copies class-type prvalue arguments of coroutines, such as a lambda with captures.)
//
// A coroutine awaiting it under a connected cancellation slot (only `LatestReads` runs reads so)
// may be stopped: a cancellation raises the job's own stop flag, and the job's statements stop as
// `Connection::run_stoppable` says. Every other caller's job, and any job given `may_stop` false,
// runs to its end.
template <class F>
asio::awaitable<std::invoke_result_t<F&, Connection&>> run_on(Connection& connection, F fn, bool may_stop = true) {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(is_db_result<R>::value, "a database job returns DbResult<T>");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&connection, fn = std::move(fn), may_stop](auto handler) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        std::shared_ptr<std::atomic<bool>> stop;
        if (auto slot = asio::get_associated_cancellation_slot(handler); may_stop && slot.is_connected()) {
          stop = std::make_shared<std::atomic<bool>>(false);
          slot.assign([stop](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) stop->store(true, std::memory_order_relaxed);
          });
        }
        connection.submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work),
                           stop = std::move(stop)](Connection& c) mutable {
          // No job starts in a deleted folder: its reads would still find the open files, and
          // its writes would go into files that no longer have a name. A job that fails once the
          // folder has gone (its journal could not be made) says so rather than SQLite's I/O error.
          R result = [&]() -> R {
            if (auto present = c.folder_present(); !present) return std::unexpected(std::move(present).error());
            R done = stop ? c.run_stoppable(*stop, [&] { return invoke_guarded(fn, c); }) : invoke_guarded(fn, c);
            if (!done) {
              if (auto present = c.folder_present(); !present) return std::unexpected(std::move(present).error());
            }
            return done;
          }();
          asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// A wait on the pool, for a connection or for the pool's closing (defined in pool.cpp).
template <class Result>
struct PoolWait;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Options {
    std::size_t max_connections = 10;
    std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
    std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
    // The file's folder as the process took it (`Connection::open`): the store works in it
    // wherever it is moved; none opens, and no job runs, once it has been deleted.
    std::shared_ptr<const support::HeldFolder> folder;
  };

  // A borrowed connection; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }
    void reset();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
  };

  static std::shared_ptr<Pool> create(std::filesystem::path path, Options options);
  Pool(std::filesystem::path path, Options options) : path_(std::move(path)), options_(options) {}
  ~Pool();

  // Borrows a free connection, opens a new one while fewer than the maximum are open, or waits
  // (first come, first served) for one to be returned, at most the acquire timeout.
  asio::awaitable<DbResult<Lease>> acquire();

  // Closes every connection of the pool and keeps it closed until `reopen`: idle connections are
  // closed at once, borrowed ones as they come back, and borrowers wait meanwhile (their acquire
  // timeout still runs). Answers once none is open, so that the file may be replaced; a connection
  // still borrowed after the acquire timeout fails it (the pool is then open again).
  asio::awaitable<DbResult<void>> close_all();
  // Opens the pool again after `close_all`: the borrowers waiting open fresh connections.
  void reopen();

  std::size_t open_connections() const;
  const std::filesystem::path& path() const { return path_; }
  const Options& options() const { return options_; }

 private:
  // What a waiter receives: a connection, or (null) the right to open a new one.
  using Grant = std::unique_ptr<Connection>;
  using Waiter = PoolWait<DbResult<Grant>>;
  using Closing = PoolWait<DbResult<void>>;

  asio::awaitable<DbResult<Grant>> wait_for_grant();
  asio::awaitable<DbResult<void>> wait_until_closed();
  void release(std::unique_ptr<Connection> connection);
  void give_up_slot();
  // One connection fewer while the pool is closing; gives `close_all`'s waiter at the last, to be
  // completed once mutex_ (held by the caller) is let go.
  std::shared_ptr<Closing> closed_one_locked();
  asio::awaitable<DbResult<Lease>> open_new();

  std::filesystem::path path_;
  Options options_;
  mutable std::mutex mutex_;
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closing_ = false;
  // The completion of `close_all`, while it waits for borrowed connections.
  std::shared_ptr<Closing> closing_waiter_;
};

}  // namespace ombrel::database
