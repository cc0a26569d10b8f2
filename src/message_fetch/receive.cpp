/*
 * Starts receive calls side by side and hands their outcomes to the fetch in the order they
 * finish. Each call's completion handler puts its outcome in a queue shared with the ReceiveSet
 * and wakes the waiter installed there, if there is one. Waiting follows one pattern: try to take
 * an outcome, install a fresh waiter if none is ready, sleep, then look again. The queue and the
 * waiter slot are under a mutex, while the count of calls is not, so a single coroutine should own
 * the set.
 */
#include "message_fetch/receive.hpp"

#include "support/byte_size.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace ombrel::message_fetch {
namespace {

void add(std::uint64_t& total, std::uint64_t amount) { total = support::saturating_add(total, amount); }

}  // namespace

support::awaitable<ReceiveOutcome> receive_batch(sqs_service::SqsService service, std::string queue_url, int batch_size,
                                                 std::optional<int> visibility_timeout, std::optional<int> wait_time,
                                                 std::optional<support::CancellationToken> stop) {
  auto result = co_await sqs_service::receive_messages(std::move(service), std::move(queue_url), batch_size,
                                                       visibility_timeout, wait_time, {}, std::move(stop));
  // Braces evaluate left to right and the call has already been awaited, so the time is that of
  // its end, not its start.
  co_return ReceiveOutcome{static_cast<std::uint64_t>(std::max(batch_size, 0)), support::utc_now(), std::move(result)};
}

ReceiveSet::ReceiveSet(support::Executor executor, std::optional<support::CancellationToken> stop)
    : executor_(std::move(executor)), stop_(std::move(stop)), shared_(std::make_shared<Shared>()) {}

void ReceiveSet::start(sqs_service::SqsService service, std::string queue_url, int batch_size,
                       std::optional<int> visibility_timeout, std::optional<int> wait_time) {
  const auto requested = static_cast<std::uint64_t>(std::max(batch_size, 0));
  // Captures the shared state and not the set itself, so a call that finishes after the set is
  // gone still has somewhere to deliver.
  auto deliver = [shared = shared_, requested](std::exception_ptr failure, ReceiveOutcome outcome) {
    // A call that threw still ends with an outcome, so that the fetch never waits for it in vain.
    if (failure)
      outcome = ReceiveOutcome{requested, support::utc_now(),
                               std::unexpected(records::AppError::internal("The receive call failed unexpectedly"))};
    std::shared_ptr<support::Wakeup> waiter;
    {
      std::lock_guard lock(shared->mutex);
      shared->finished.push_back(std::move(outcome));
      // Emptying the slot means one installed waiter is fired by one delivery only; firing happens
      // after the lock is released.
      waiter = std::move(shared->waiter);
    }
    if (waiter) waiter->fire();
  };
  boost::asio::co_spawn(
      executor_, receive_batch(std::move(service), std::move(queue_url), batch_size, visibility_timeout, wait_time, stop_),
      std::move(deliver));
  // Counts the call until its outcome is taken, not until it finishes, so a set with finished but
  // untaken outcomes is not empty.
  ++in_set_;
}

std::optional<ReceiveOutcome> ReceiveSet::try_take() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->finished.empty()) return std::nullopt;
  ReceiveOutcome outcome = std::move(shared_->finished.front());
  shared_->finished.pop_front();
  --in_set_;
  return outcome;
}

bool ReceiveSet::ready_or_arm(const std::shared_ptr<support::Wakeup>& waiter) {
  // Checking and installing under one lock closes the gap in which a call could finish unseen
  // after a failed try_take. There is one slot, so a second waiter would replace the first.
  std::lock_guard lock(shared_->mutex);
  if (!shared_->finished.empty()) return true;
  shared_->waiter = waiter;
  return false;
}

support::awaitable<std::optional<ReceiveOutcome>> ReceiveSet::next() {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Without this check an empty set would wait for a delivery that never comes.
    if (in_set_ == 0) co_return std::nullopt;
    if (auto outcome = try_take()) co_return outcome;
    auto waiter = std::make_shared<support::Wakeup>(executor);
    if (!ready_or_arm(waiter)) co_await waiter->wait_until(std::chrono::steady_clock::time_point::max());
  }
}

support::awaitable<NextBatch> next_batch_or_cancel(const support::CancellationToken& token, ReceiveSet& set) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Each pass polls the two contenders in a random order; the first found ready decides.
    const bool token_first = support::coin_flip();
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == token_first) {
        if (token.is_cancelled()) co_return NextBatch(Cancelled{});
      } else {
        // With the set empty and the token cancelled, the coin decides between NoneInFlight and
        // Cancelled, so callers must handle either.
        if (set.empty()) co_return NextBatch(NoneInFlight{});
        if (auto outcome = set.try_take()) co_return NextBatch(std::move(*outcome));
      }
    }
    // Cancellation and delivery fire the same waiter. The wake-up does not say which it was, so
    // the loop polls both again. The callback shares ownership of the waiter and may therefore run
    // after this pass has ended.
    auto waiter = std::make_shared<support::Wakeup>(executor);
    auto registration = token.on_cancel([waiter] { waiter->fire(); });
    if (!set.ready_or_arm(waiter)) co_await waiter->wait_until(std::chrono::steady_clock::time_point::max());
  }
}

// A body of 5 bytes, a system attribute SenderId with value AB (8 + 2) and a message attribute k
// of type String with value v (1 + 6 + 1) count as 23. Binary values count at their base64 length,
// so 3 raw bytes count as 4.
std::uint64_t message_size_bytes(const sqs_service::ReceivedMessage& message) {
  std::uint64_t size = message.body.size();
  for (const auto& [name, value] : message.system_attributes) {
    add(size, name.size());
    add(size, value.size());
  }
  for (const auto& [name, attribute] : message.message_attributes) {
    add(size, name.size());
    add(size, attribute.data_type.size());
    if (attribute.string_value) add(size, attribute.string_value->size());
    if (attribute.binary_value_base64) add(size, attribute.binary_value_base64->size());
  }
  return size;
}

}  // namespace ombrel::message_fetch
