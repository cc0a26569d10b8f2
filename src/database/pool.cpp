#include "database/pool.hpp"
#include "support/result.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <functional>

namespace ombrel::database {

struct Pool::Waiter {
  UniqueJob<DbResult<Grant>> complete;
  std::unique_ptr<asio::steady_timer> timer;
  bool done = false;
};

std::shared_ptr<Pool> Pool::create(std::filesystem::path path, Options options) {
  return std::make_shared<Pool>(std::move(path), options);
}

Pool::~Pool() = default;

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void Pool::Lease::reset() {
  if (pool_ && connection_) pool_->release(std::move(connection_));
  connection_.reset();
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
    while (!idle_.empty() && !taken) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      if (now - entry.since > options_.idle_timeout || now - entry.connection->opened_at() > options_.max_lifetime) {
        expired.push_back(std::move(entry.connection));
        --open_;
        continue;
      }
      taken = std::move(entry.connection);
    }
    if (!taken && open_ < options_.max_connections) {
      ++open_;
      may_open = true;
    }
  }
  expired.clear();
  if (taken) co_return Lease(shared_from_this(), std::move(taken));
  if (!may_open) {
    OMBREL_CO_TRY(auto grant, co_await wait_for_grant());
    if (grant) co_return Lease(shared_from_this(), std::move(grant));
  }
  co_return co_await open_new();
}

asio::awaitable<DbResult<Pool::Lease>> Pool::open_new() {
  auto connection = Connection::open(path_);
  if (!connection) {
    give_up_slot();
    co_return std::unexpected(std::move(connection).error());
  }
  // Set up to its end even for a read that is stopped meanwhile: the pool keeps the connection.
  auto configured = co_await run_on(**connection, [](Connection& c) { return c.configure(); }, false);
  if (!configured) {
    connection->reset();
    give_up_slot();
    co_return std::unexpected(std::move(configured).error());
  }
  co_return Lease(shared_from_this(), std::move(*connection));
}

asio::awaitable<DbResult<Pool::Grant>> Pool::wait_for_grant() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(DbResult<Grant>)>(
      [self = shared_from_this()](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        auto waiter = std::make_shared<Waiter>();
        waiter->complete = [handler = std::move(handler), work](DbResult<Grant> result) mutable {
          asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        std::unique_lock lock(self->mutex_);
        // A connection may have come back between the first look and now.
        if (!self->idle_.empty()) {
          Grant connection = std::move(self->idle_.back().connection);
          self->idle_.pop_back();
          lock.unlock();
          waiter->complete(std::move(connection));
          return;
        }
        if (self->open_ < self->options_.max_connections) {
          ++self->open_;
          lock.unlock();
          waiter->complete(Grant());
          return;
        }
        self->waiters_.push_back(waiter);
        waiter->timer = std::make_unique<asio::steady_timer>(executor, self->options_.acquire_timeout);
        std::weak_ptr<Pool> weak = self;
        waiter->timer->async_wait([weak, waiter](boost::system::error_code ec) {
          if (ec) return;
          auto pool = weak.lock();
          if (!pool) return;
          {
            std::lock_guard inner(pool->mutex_);
            if (waiter->done) return;
            waiter->done = true;
            std::erase(pool->waiters_, waiter);
          }
          waiter->complete(std::unexpected(DbError{DbError::Kind::PoolTimedOut, {}, 0, {}}));
        });
      },
      asio::use_awaitable);
}

void Pool::release(std::unique_ptr<Connection> connection) {
  std::shared_ptr<Waiter> waiter;
  std::unique_ptr<Connection> retired;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - connection->opened_at() > options_.max_lifetime) {
      retired = std::move(connection);
    }
    if (!waiters_.empty()) {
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
  retired.reset();
  // A retired connection leaves its slot to the waiter, who opens a fresh one.
  if (waiter) waiter->complete(std::move(connection));
}

void Pool::give_up_slot() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      waiter = waiters_.front();
      waiters_.pop_front();
      waiter->done = true;
      waiter->timer->cancel();
    } else {
      --open_;
    }
  }
  if (waiter) waiter->complete(Grant());
}

}  // namespace ombrel::database
