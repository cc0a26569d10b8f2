/*
 * Lends SQLite connections to coroutines and limits how many exist through a count of slots,
 * open_. A slot is counted before its connection is opened and is given up, or passed to a waiter,
 * when the connection closes or fails to open. Borrowers take an idle connection, then a free
 * slot, then queue; a returning lease serves the queue before the idle list. Closing drains the
 * same count to zero while new borrowers queue. mutex_ guards this state, and waits are completed
 * and connections destroyed only after it is let go.
 */
#include "database/pool.hpp"
#include "support/result.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <functional>
#include <utility>

namespace ombrel::database {

template <class Result>
struct PoolWait {
  UniqueJob<Result> complete;
  // Null until `time_out` arms it; a wait answered at once never gets one, so only queued waits
  // may have it cancelled.
  std::unique_ptr<asio::steady_timer> timer;
  // Read and set under the pool's mutex_. Whoever sets it, the granting side or the timeout, alone
  // completes the wait, since the handler can be moved out only once.
  bool done = false;
};

namespace {

// A wait whose completion resumes the awaiting coroutine on its own executor with the result.
template <class Result, class Handler>
std::shared_ptr<PoolWait<Result>> wait_for(Handler handler) {
  // Tracked work keeps the executor's context from running out of work while the coroutine is
  // merely queued.
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto wait = std::make_shared<PoolWait<Result>>();
  wait->complete = [handler = std::move(handler), work](Result result) mutable {
    // Posting keeps the coroutine from running inside the call that completes it, such as another
    // lease's `release`.
    asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  };
  return wait;
}

// Fails the wait as timed out once `limit` has passed, when `give_up` (which takes it out of the
// pool) finds it still waiting.
template <class Result, class Executor, class GiveUp>
void time_out(const std::shared_ptr<PoolWait<Result>>& wait, const Executor& executor,
              std::chrono::steady_clock::duration limit, GiveUp give_up) {
  wait->timer = std::make_unique<asio::steady_timer>(executor, limit);
  wait->timer->async_wait([wait, give_up = std::move(give_up)](boost::system::error_code ec) mutable {
    // Cancelling cannot recall an expiry that is already queued to run, so a clear `ec` is not
    // enough and `give_up` checks `done` too.
    if (ec || !give_up()) return;
    wait->complete(std::unexpected(DbError{DbError::Kind::PoolTimedOut, {}, 0, {}}));
  });
}

}  // namespace

std::shared_ptr<Pool> Pool::create(std::filesystem::path path, Options options) {
  return std::make_shared<Pool>(std::move(path), options);
}

Pool::~Pool() = default;

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the other lease's is taken over.
    reset();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void Pool::Lease::reset() {
  if (pool_ && connection_) pool_->release(std::move(connection_));
  connection_.reset();
  // Let go last: this may be the final reference to the pool that `release` has just used.
  pool_.reset();
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

asio::awaitable<DbResult<Pool::Lease>> Pool::acquire() {
  std::vector<std::unique_ptr<Connection>> expired;
  Grant taken;
  bool may_open = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A closing pool hands nothing out: the borrower waits for `reopen`.
    while (!closing_ && !idle_.empty() && !taken) {
      // The most recently returned connection is tried first, so surplus ones age at the front
      // until a borrower reaches them.
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      if (now - entry.since > options_.idle_timeout || now - entry.connection->opened_at() > options_.max_lifetime) {
        // Kept aside so that it is closed after the lock is released. With 10 of 10 open and three
        // idle, all expired, open_ falls to 7 and the borrower then takes slot 8.
        expired.push_back(std::move(entry.connection));
        --open_;
        continue;
      }
      taken = std::move(entry.connection);
    }
    if (!closing_ && !taken && open_ < options_.max_connections) {
      ++open_;
      may_open = true;
    }
  }
  expired.clear();
  if (taken) co_return Lease(shared_from_this(), std::move(taken));
  if (!may_open) {
    OMBREL_CO_TRY(auto grant, co_await wait_for_grant());
    // An empty grant is a slot already counted in open_, so it goes on to `open_new` without
    // counting again.
    if (grant) co_return Lease(shared_from_this(), std::move(grant));
  }
  co_return co_await open_new();
}

// The caller must already have counted the slot; each failure gives it back through
// `give_up_slot`.
asio::awaitable<DbResult<Pool::Lease>> Pool::open_new() {
  auto connection = Connection::open(path_, options_.folder);
  if (!connection) {
    give_up_slot();
    co_return std::unexpected(std::move(connection).error());
  }
  // Set up to its end even for a read that is stopped meanwhile: the pool keeps the connection.
  auto configured = co_await run_on(**connection, [](Connection& c) { return c.configure(); }, false);
  if (!configured) {
    // Closed before the slot is passed on, so that a waiter or `close_all` is not answered while
    // this connection still has the file open.
    connection->reset();
    give_up_slot();
    co_return std::unexpected(std::move(configured).error());
  }
  co_return Lease(shared_from_this(), std::move(*connection));
}

asio::awaitable<DbResult<Pool::Grant>> Pool::wait_for_grant() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(DbResult<Grant>)>(
      [self = shared_from_this()](auto handler) {
        // Taken before the handler is moved into the wait.
        auto executor = asio::get_associated_executor(handler);
        auto waiter = wait_for<DbResult<Grant>>(std::move(handler));
        std::unique_lock lock(self->mutex_);
        // A connection may have come back between the first look and now.
        if (!self->closing_ && !self->idle_.empty()) {
          Grant connection = std::move(self->idle_.back().connection);
          self->idle_.pop_back();
          lock.unlock();
          waiter->complete(std::move(connection));
          return;
        }
        if (!self->closing_ && self->open_ < self->options_.max_connections) {
          ++self->open_;
          lock.unlock();
          waiter->complete(Grant());
          return;
        }
        // The lock stays held until the timer is armed, because `release` cancels the timer of any
        // waiter it finds in the queue.
        self->waiters_.push_back(waiter);
        std::weak_ptr<Pool> weak = self;
        time_out(waiter, executor, self->options_.acquire_timeout, [weak, waiter] {
          auto pool = weak.lock();
          if (!pool) return false;
          std::lock_guard inner(pool->mutex_);
          if (waiter->done) return false;
          waiter->done = true;
          std::erase(pool->waiters_, waiter);
          return true;
        });
      },
      asio::use_awaitable);
}

void Pool::release(std::unique_ptr<Connection> connection) {
  std::shared_ptr<Waiter> waiter;
  std::unique_ptr<Connection> retired;
  std::shared_ptr<Closing> closed;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (closing_) {
      retired = std::move(connection);
      closed = closed_one_locked();
    } else if (now - connection->opened_at() > options_.max_lifetime) {
      retired = std::move(connection);
    }
    if (closed || closing_) {
      // Closed above.
    } else if (!waiters_.empty()) {
      // The slot passes to the waiter along with the connection, so open_ stays as it is.
      waiter = waiters_.front();
      waiters_.pop_front();
      waiter->done = true;
      waiter->timer->cancel();
    } else if (retired) {
      --open_;
    } else {
      idle_.push_back(Idle{std::move(connection), now});
    }
  }
  // Closed before `close_all` is answered, since its caller may then replace the file.
  retired.reset();
  if (closed) closed->complete({});
  // A retired connection leaves its slot to the waiter, who opens a fresh one.
  if (waiter) waiter->complete(std::move(connection));
}

// Gives back a slot that has no connection; a waiter inherits it and tries to open its own,
// otherwise the count drops.
void Pool::give_up_slot() {
  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<Closing> closed;
  {
    std::lock_guard lock(mutex_);
    if (closing_) {
      closed = closed_one_locked();
    } else if (!waiters_.empty()) {
      waiter = waiters_.front();
      waiters_.pop_front();
      waiter->done = true;
      waiter->timer->cancel();
    } else {
      --open_;
    }
  }
  if (closed) closed->complete({});
  if (waiter) waiter->complete(Grant());
}

std::shared_ptr<Pool::Closing> Pool::closed_one_locked() {
  --open_;
  // There may be no waiter yet, when the last connection returns before `wait_until_closed` has
  // registered; that function then finds open_ at zero itself.
  if (open_ > 0 || !closing_waiter_ || closing_waiter_->done) return nullptr;
  closing_waiter_->done = true;
  closing_waiter_->timer->cancel();
  return std::exchange(closing_waiter_, nullptr);
}

asio::awaitable<DbResult<void>> Pool::close_all() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked step that empties the idle list, so no connection can be lent or put
    // back there afterwards.
    closing_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  idle.clear();  // each connection's worker thread ends with it
  return wait_until_closed();
}

asio::awaitable<DbResult<void>> Pool::wait_until_closed() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(DbResult<void>)>(
      [self = shared_from_this()](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto waiter = wait_for<DbResult<void>>(std::move(handler));
        std::unique_lock lock(self->mutex_);
        if (self->open_ == 0) {
          lock.unlock();
          waiter->complete({});
          return;
        }
        self->closing_waiter_ = waiter;
        std::weak_ptr<Pool> weak = self;
        time_out(waiter, executor, self->options_.acquire_timeout, [weak, waiter] {
          auto pool = weak.lock();
          if (!pool) return false;
          {
            // This lock has its own scope because `reopen` takes the same non-recursive mutex.
            std::lock_guard inner(pool->mutex_);
            if (waiter->done) return false;
            waiter->done = true;
            pool->closing_waiter_.reset();
          }
          // A connection still borrowed: the file stays, and the pool serves again.
          pool->reopen();
          return true;
        });
      },
      asio::use_awaitable);
}

void Pool::reopen() {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    closing_ = false;
    while (!waiters_.empty() && open_ < options_.max_connections) {
      auto waiter = waiters_.front();
      waiters_.pop_front();
      waiter->done = true;
      waiter->timer->cancel();
      // Counted here, before the waiter runs, so the loop stops at the maximum. With one
      // connection still borrowed, a maximum of 10 and 12 waiters, nine are granted and three stay
      // queued for later returns.
      ++open_;
      granted.push_back(std::move(waiter));
    }
  }
  // Each opens a connection of its own.
  for (auto& waiter : granted) waiter->complete(Grant());
}

}  // namespace ombrel::database
