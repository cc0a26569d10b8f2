#pragma once
// The registry of held receipts: for every message the program holds in flight (received and not
// deleted), the receipt handle of its latest receive and the moment its visibility runs out.
// Plain data without a lock of its own: HeldMessages guards it, and callers hold that lock
// (exclusive for every change, shared for counting).
#include "records/lifecycle.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ombrel::held_messages {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// A message is known by its queue URL and message id: a new receive of it replaces its older
// receipt, which SQS no longer honours. A message without an id (from an endpoint that sends none)
// is known by its receipt besides, so that each one received is held, and released, on its own.
struct HeldReceiptKey {
  std::string queue_url;
  std::string message_id;
  std::string receipt_handle;  // only for a message without an id
  bool operator==(const HeldReceiptKey&) const = default;
};

struct HeldReceiptKeyHash {
  std::size_t operator()(const HeldReceiptKey& key) const noexcept;
};

struct HeldReceipt {
  std::string region;
  std::string receipt_handle;
  Time received_at;
  std::optional<Time> visibility_deadline;  // present in every stored entry
  // The endpoint the message was received through, signed for `region` (see
  // sqs_service::SqsService::connection): it is returned only through a service that reaches the
  // same endpoint in the same region, whatever the credentials.
  std::string connection{};
};

using records::HeldMessageStatus;

struct HeldReceiptRegistry {
  std::unordered_map<HeldReceiptKey, HeldReceipt, HeldReceiptKeyHash> receipts;
  // Entries of `receipts` per queue URL; a queue is present only while its count is at least 1.
  std::unordered_map<std::string, std::uint64_t> held_counts;
  // No later than any stored deadline whenever `receipts` is not empty; lets pruning return early.
  std::optional<Time> earliest_deadline;
};

// The key of a message; `receipt_handle` counts only when `message_id` is empty.
HeldReceiptKey receipt_key(std::string_view queue_url, std::string_view message_id,
                           std::string_view receipt_handle = {});

// Records the receipt of one receive. A receive without a positive visibility timeout, or whose
// deadline is already past, is not held (and drops an older record of the same message). Of two
// records of one message the later receive wins; on equal receive times the newer call wins.
// `connection` is the endpoint identity of the service the receive went through. A message
// without an id is recorded under `receipt_handle` whatever `key` says of it.
void record_receipt(HeldReceiptRegistry& registry, HeldReceiptKey key, std::string_view region,
                    std::string_view receipt_handle, Time received_at, std::optional<std::int32_t> visibility_timeout,
                    Time now, std::string_view connection = {});

// Forgets every entry for which `reachable` says false (received through an endpoint the connection
// in use no longer reaches in its region): none of them can be returned any more. Gives how many
// were forgotten.
std::uint64_t forget_unreachable(HeldReceiptRegistry& registry,
                                 const std::function<bool(const HeldReceipt&)>& reachable);

// Removes one entry; gives it back when it was present.
std::optional<HeldReceipt> remove(HeldReceiptRegistry& registry, const HeldReceiptKey& key);

// Drops every entry whose deadline is at or before `now` and makes the counts and the earliest
// deadline exact. Returns at once while `now` is before the earliest deadline.
void prune_expired(HeldReceiptRegistry& registry, Time now);

// The entries whose deadline is strictly after `at`, for one queue URL or all. Changes nothing.
HeldMessageStatus count_held(const HeldReceiptRegistry& registry, Time at,
                             const std::optional<std::string>& queue_url = std::nullopt);

void clear(HeldReceiptRegistry& registry);

// (message id, receipt handle) of one entry, as the release sends it.
std::pair<std::string, std::string> release_entry(std::string_view message_id, const HeldReceipt& receipt);

// The current time at the registry's resolution.
Time now();

}  // namespace ombrel::held_messages
