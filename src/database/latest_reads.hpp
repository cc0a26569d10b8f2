#pragma once
// Reads of which only the newest matters. The window shows one message list and one facet panel:
// while the user types, each key asks the list (and then the facets) again, and the page drops
// every answer but the newest. A read run through `LatestReads::run` under a kind ("the list",
// "the facets") stops the older reads of the same kind still running, so the store never works on
// answers nobody will read: a job of the older read that has not started does not start, and its
// running statement stops at its next progress check (`Connection::run_stoppable`). The older read
// answers `superseded()`; nothing is logged for it.
//
// The stop travels as an asio cancellation: the read runs as a coroutine of its own on a strand,
// under a cancellation slot that the next read of its kind emits on, and `run_on` turns the slot of
// the job it is awaiting into that job's stop flag. Reads of other kinds, writes and every caller
// outside `run` never see it.
//
// The signal is emitted only while the read listens for it: from the moment its coroutine has
// turned off asio's throwing on cancellation until its read has answered. A stop that comes
// earlier (the read spawned but not started, which is common when a user types fast) leaves only
// the `stopped` flag, which the read sees when it starts; emitted there, asio would throw from
// the coroutine's own start-up, outside any handler, and end the process.
#include "database/sqlite.hpp"
#include "support/async.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ombrel::database {

namespace asio = boost::asio;

class LatestReads {
 public:
  explicit LatestReads(support::Executor executor) : executor_(std::move(executor)) {}

  // The answer of a read that a newer one of its kind stopped (or overtook before it could start).
  static DbError superseded() {
    return DbError::sqlite(SQLITE_INTERRUPT, "interrupted: a newer request of the same kind superseded it");
  }

  // Runs `read` as the newest read of `kind`, stopping the older ones. `arrival` is the read's
  // place in the order its request arrived (`commands::Context::arrival`): requests handled side by
  // side may get here in another order, and one that arrived before the read of its kind now running
  // answers `superseded()` at once, leaving the newer to answer. (A plain function, not a coroutine:
  // g++ 12 mis-copies class-type prvalue arguments of coroutines.)
  template <class T>
  asio::awaitable<DbResult<T>> run(const std::string& kind, asio::awaitable<DbResult<T>> read, std::uint64_t arrival) {
    auto entry = begin(kind, arrival);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, DbResult<T>)>(
        [this, entry, kind, read = std::move(read)](auto handler) mutable {
          // Once spawned, the read may finish on another thread and resume the caller, which ends
          // this initiation and its captures while it still runs: past that point it uses locals.
          const std::shared_ptr<Entry> held = entry;
          // The answer keeps the entry, whose signal holds the read's cancellation state, until the
          // read's coroutine has handed it over.
          auto executor = asio::get_associated_executor(handler);
          auto answer = [handler = std::move(handler), held](std::exception_ptr failure, DbResult<T> result) mutable {
            std::move(handler)(failure, std::move(result));
          };
          asio::co_spawn(
              held->strand, guarded(kind, std::move(read), held),
              asio::bind_cancellation_slot(held->signal.slot(), asio::bind_executor(executor, std::move(answer))));
        },
        asio::use_awaitable);
  }

  // Whether a read of the kind is running.
  bool is_running(const std::string& kind) const;

 private:
  struct Entry {
    explicit Entry(support::Executor executor) : strand(asio::make_strand(std::move(executor))) {}
    asio::strand<support::Executor> strand;
    asio::cancellation_signal signal;
    // Whether the read's coroutine takes the signal now; read and written on the strand only.
    bool listening = false;
    std::atomic<bool> stopped{false};
    std::uint64_t arrival = 0;
  };

  std::shared_ptr<Entry> begin(const std::string& kind, std::uint64_t arrival);
  static void stop(const std::shared_ptr<Entry>& entry);
  void finish(const std::string& kind, const std::shared_ptr<Entry>& entry);

  template <class T>
  asio::awaitable<DbResult<T>> guarded(std::string kind, asio::awaitable<DbResult<T>> read,
                                       std::shared_ptr<Entry> entry) {
    // A stop only raises the stop flag of the job under way; the read itself ends by its answer.
    co_await asio::this_coro::throw_if_cancelled(false);
    entry->listening = true;
    std::optional<DbResult<T>> result;
    std::exception_ptr failure;
    if (!entry->stopped) {
      try {
        // Into a local first: g++ 12 mis-handles a co_await result passed straight to a call.
        DbResult<T> answered = co_await std::move(read);
        result.emplace(std::move(answered));
      } catch (...) {
        // An operation inside the read that ended as cancelled and threw: for a stopped read
        // that is its stop, for any other a real failure, handed on as it was.
        failure = std::current_exception();
      }
    }
    entry->listening = false;
    finish(kind, entry);
    if (entry->stopped && (!result || !*result)) co_return std::unexpected(superseded());
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }

  support::Executor executor_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> running_;
};

}  // namespace ombrel::database
