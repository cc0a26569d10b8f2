#include "held_messages/held_messages.hpp"

#include "records/codec.hpp"
#include "records/events.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace ombrel::held_messages {

using records::AppError;

HeldMessages::HeldMessages(support::Executor executor, CurrentConnection current_connection)
    : current_connection_(std::move(current_connection)), release_lock_(executor) {}

bool HeldMessages::connection_replaced(const std::string& connection, const std::string& region) const {
  const std::string current = current_connection_ ? current_connection_(region) : std::string();
  return connection != current;
}

void HeldMessages::publish_status(HeldReceiptRegistry& registry) {
  prune_expired(registry, now());
  HeldMessageStatus status{static_cast<std::uint32_t>(std::min<std::size_t>(registry.receipts.size(), UINT32_MAX)),
                           static_cast<std::uint32_t>(std::min<std::size_t>(registry.held_counts.size(), UINT32_MAX))};
  status_.send_if_changed(status);
  status_published_.notify_waiters();
}

HeldMessageStatus HeldMessages::count(const std::optional<std::string>& queue_url, Time at) const {
  return registry_.read([&](const HeldReceiptRegistry& registry) { return count_held(registry, at, queue_url); });
}

std::optional<HeldReceipt> HeldMessages::find(const std::string& queue_url, const std::string& message_id) const {
  const auto key = receipt_key(queue_url, message_id);
  return registry_.read([&](const HeldReceiptRegistry& registry) {
    auto it = registry.receipts.find(key);
    return it == registry.receipts.end() ? std::nullopt : std::optional<HeldReceipt>(it->second);
  });
}

std::expected<HeldReceipt, AppError> HeldMessages::actionable(const std::string& queue_url,
                                                              const std::string& message_id,
                                                              const std::string& expected_handle) {
  // An action needs this much visibility left to act on the message before SQS hands it out again.
  constexpr auto kMargin = std::chrono::seconds(5);
  auto key = receipt_key(queue_url, message_id, expected_handle);
  auto found = registry_.write([&](HeldReceiptRegistry& registry) -> std::optional<HeldReceipt> {
    auto it = registry.receipts.find(key);
    if (it == registry.receipts.end()) return std::nullopt;
    const auto& deadline = it->second.visibility_deadline;
    if (deadline && it->second.receipt_handle == expected_handle && *deadline > now() + kMargin) {
      return it->second;
    }
    // Clock read again: a receipt replaced by a newer receive stays while it is still usable.
    if (!deadline || *deadline <= now() + kMargin) {
      remove(registry, key);
      publish_status(registry);
    }
    return std::nullopt;
  });
  if (!found) return std::unexpected(AppError::live_receipt_handle_required(queue_url, message_id));
  return std::move(*found);
}

std::expected<void, AppError> HeldMessages::extend(const std::string& queue_url, const std::string& message_id,
                                                   const std::string& expected_handle,
                                                   std::int32_t visibility_timeout) {
  const auto key = receipt_key(queue_url, message_id, expected_handle);
  const bool extended = registry_.write([&](HeldReceiptRegistry& registry) {
    auto it = registry.receipts.find(key);
    if (it == registry.receipts.end() || it->second.receipt_handle != expected_handle) return false;
    const auto deadline = now() + std::chrono::seconds(visibility_timeout);
    it->second.visibility_deadline = deadline;
    if (!registry.earliest_deadline || deadline < *registry.earliest_deadline) registry.earliest_deadline = deadline;
    // The counts stay, but the expiry must learn of a deadline that came nearer.
    publish_status(registry);
    return true;
  });
  if (!extended) return std::unexpected(AppError::live_receipt_handle_required(queue_url, message_id));
  return {};
}

void HeldMessages::forget(const std::string& queue_url, const std::string& message_id) {
  const auto key = receipt_key(queue_url, message_id);
  change([&](HeldReceiptRegistry& registry) { remove(registry, key); });
}

void HeldMessages::forget_all() {
  change([](HeldReceiptRegistry& registry) { clear(registry); });
}

namespace {

support::awaitable<void> forward_held_status(support::Watch<HeldMessageStatus>::Receiver receiver,
                                             std::shared_ptr<support::EventSink> events) {
  while (auto status = co_await receiver.changed()) {
    if (!records::emit(*events, records::events::held_messages_changed, *status)) {
      support::log::warn("ombrel_lib", "Failed to emit held message status: {}", "the page did not take the event");
    }
  }
}

// When the wait for `deadline` (on the registry's clock) ends on the monotonic clock; never for none.
std::chrono::steady_clock::time_point monotonic_deadline(std::optional<Time> deadline) {
  using Steady = std::chrono::steady_clock;
  if (!deadline) return Steady::time_point::max();
  const auto start = Steady::now();
  const auto left = std::chrono::ceil<Steady::duration>(*deadline - now());
  if (left <= Steady::duration::zero()) return start;
  if (left >= Steady::time_point::max() - start) return Steady::time_point::max();
  return start + left;
}

}  // namespace

// Publishes the held counts whenever the earliest held receipt has run out; the publish prunes it
// (and every other receipt run out by then), and the forwarder announces the lower counts. Each
// publish wakes this task to arm again, so a nearer deadline recorded meanwhile is not missed.
support::awaitable<void> HeldMessages::expire_held_receipts(std::weak_ptr<HeldMessages> weak_held) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<support::Wakeup> wakeup;
    std::optional<Time> earliest;
    {
      const auto held = weak_held.lock();
      if (!held) co_return;
      // Registered before the look: a publish in between still wakes the wait.
      wakeup = held->status_published_.register_waiter(executor);
      earliest = held->inspect([](const HeldReceiptRegistry& registry) {
        return registry.receipts.empty() ? std::nullopt : registry.earliest_deadline;
      });
      if (earliest && *earliest <= now()) {
        held->change([](HeldReceiptRegistry&) {});
        continue;
      }
    }
    const auto wake_at = monotonic_deadline(earliest);
    co_await wakeup->wait_until(wake_at);
  }
}

void HeldMessages::start_status_forwarder(const std::shared_ptr<HeldMessages>& held, support::Executor executor,
                                          std::shared_ptr<support::EventSink> events) {
  boost::asio::co_spawn(executor, forward_held_status(held->subscribe(), std::move(events)), boost::asio::detached);
  boost::asio::co_spawn(executor, expire_held_receipts(held), boost::asio::detached);
}

}  // namespace ombrel::held_messages
