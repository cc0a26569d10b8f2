/*
 * Keeps the receipt map, the per-queue counts and the earliest deadline in step as receipts are
 * recorded, removed and pruned. Recording and removing adjust the counts entry by entry, while a
 * full prune rebuilds them from the map. The earliest deadline is only ever lowered between
 * prunes, so it may lie too early after a removal, which costs a needless pass but hides no
 * expiry. Nothing here locks, so callers must hold the registry's lock.
 */
#include "held_messages/receipts.hpp"

#include <limits>
#include <unordered_set>

namespace ombrel::held_messages {
namespace {

// Call once per erased entry; the count's entry goes at zero, so a queue with one receipt vanishes
// from the map.
void decrement(HeldReceiptRegistry& registry, const std::string& queue_url) {
  auto it = registry.held_counts.find(queue_url);
  if (it == registry.held_counts.end()) return;
  if (--it->second == 0) registry.held_counts.erase(it);
}

void lower_earliest(HeldReceiptRegistry& registry, Time deadline) {
  if (!registry.earliest_deadline || deadline < *registry.earliest_deadline) registry.earliest_deadline = deadline;
}

// received_at + seconds, saturating at the largest representable time.
Time add_seconds(Time base, std::int32_t seconds) {
  auto span = std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds));
  // Compares against the maximum less the span, because adding first could overflow.
  if (base.time_since_epoch() > Time::duration::max() - span) return Time::max();
  return base + span;
}

}  // namespace

std::size_t HeldReceiptKeyHash::operator()(const HeldReceiptKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.queue_url);
  h ^= std::hash<std::string>{}(key.message_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ (std::hash<std::string>{}(key.receipt_handle) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// With a message id the handle is left out, so a later receive with a new handle still finds the
// same entry.
HeldReceiptKey receipt_key(std::string_view queue_url, std::string_view message_id, std::string_view receipt_handle) {
  return HeldReceiptKey{std::string(queue_url), std::string(message_id),
                        message_id.empty() ? std::string(receipt_handle) : std::string()};
}

void record_receipt(HeldReceiptRegistry& registry, HeldReceiptKey key, std::string_view region,
                    std::string_view receipt_handle, Time received_at, std::optional<std::int32_t> visibility_timeout,
                    Time now, std::string_view connection) {
  // A message without an id is known by the receipt of this receive (see HeldReceiptKey).
  if (key.message_id.empty()) key.receipt_handle = std::string(receipt_handle);
  std::optional<Time> deadline;
  if (visibility_timeout && *visibility_timeout > 0) deadline = add_seconds(received_at, *visibility_timeout);

  auto existing = registry.receipts.find(key);
  if (!deadline || *deadline <= now) {
    // A late-arriving older receive must not drop a newer one: a record received at second 5
    // survives an expired receive from second 0.
    if (existing != registry.receipts.end() && existing->second.received_at <= received_at) {
      registry.receipts.erase(existing);
      decrement(registry, key.queue_url);
    }
    return;
  }
  if (existing != registry.receipts.end()) {
    if (existing->second.received_at > received_at) return;
    // The replaced deadline may have been the earliest; the bound then stays too early until the
    // next full prune. The queue's count is unchanged, as one entry replaces another.
    lower_earliest(registry, *deadline);
    existing->second =
        HeldReceipt{std::string(region), std::string(receipt_handle), received_at, deadline, std::string(connection)};
    return;
  }
  lower_earliest(registry, *deadline);
  // Must come before the emplace, which moves the key away.
  ++registry.held_counts[key.queue_url];
  registry.receipts.emplace(std::move(key), HeldReceipt{std::string(region), std::string(receipt_handle), received_at,
                                                        deadline, std::string(connection)});
}

std::uint64_t forget_unreachable(HeldReceiptRegistry& registry,
                                 const std::function<bool(const HeldReceipt&)>& reachable) {
  std::uint64_t forgotten = 0;
  for (auto it = registry.receipts.begin(); it != registry.receipts.end();) {
    if (reachable(it->second)) {
      ++it;
      continue;
    }
    // Reads the queue URL from the entry, so it has to run before the erase.
    decrement(registry, it->first.queue_url);
    it = registry.receipts.erase(it);
    ++forgotten;
  }
  return forgotten;
}

std::optional<HeldReceipt> remove(HeldReceiptRegistry& registry, const HeldReceiptKey& key) {
  auto it = registry.receipts.find(key);
  if (it == registry.receipts.end()) return std::nullopt;
  HeldReceipt removed = std::move(it->second);
  registry.receipts.erase(it);
  // `key` is read after the erase, so it must not refer to the key stored in the map.
  decrement(registry, key.queue_url);
  return removed;
}

void prune_expired(HeldReceiptRegistry& registry, Time now) {
  // A deadline equal to `now` counts as expired, and an unset bound leads to the full pass.
  if (registry.earliest_deadline && now < *registry.earliest_deadline) return;
  std::erase_if(registry.receipts, [&](const auto& entry) {
    return !entry.second.visibility_deadline || *entry.second.visibility_deadline <= now;
  });
  registry.held_counts.clear();
  registry.earliest_deadline.reset();
  for (const auto& [key, receipt] : registry.receipts) {
    ++registry.held_counts[key.queue_url];
    lower_earliest(registry, *receipt.visibility_deadline);
  }
}

HeldMessageStatus count_held(const HeldReceiptRegistry& registry, Time at,
                             const std::optional<std::string>& queue_url) {
  std::uint64_t messages = 0;
  // The views point into the registry's keys, so duplicates collapse without copying strings.
  std::unordered_set<std::string_view> queues;
  for (const auto& [key, receipt] : registry.receipts) {
    // Expired entries may still await pruning, so each deadline is checked here.
    if (!receipt.visibility_deadline || *receipt.visibility_deadline <= at) continue;
    if (queue_url && key.queue_url != *queue_url) continue;
    ++messages;
    queues.insert(key.queue_url);
  }
  // Larger totals are capped instead of wrapping round in the narrowing cast.
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  return HeldMessageStatus{static_cast<std::uint32_t>(std::min(messages, limit)),
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(queues.size(), limit))};
}

void clear(HeldReceiptRegistry& registry) {
  registry.receipts.clear();
  registry.held_counts.clear();
  registry.earliest_deadline.reset();
}

std::pair<std::string, std::string> release_entry(std::string_view message_id, const HeldReceipt& receipt) {
  return {std::string(message_id), receipt.receipt_handle};
}

Time now() { return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()); }

}  // namespace ombrel::held_messages
