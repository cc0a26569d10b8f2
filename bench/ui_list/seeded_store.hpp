#pragma once
// The store the message-list bench measures: its queues, and the messages seeded into it through
// the store's own write path. This file, with the store's code, decides what a seeded file holds:
// measure.sh names a kept store by a digest of them (the window's steps live elsewhere, so changing
// those does not seed again).
#include "../database/store_bench.hpp"
#include "database/database.hpp"
#include "records/messages.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::bench_ui_list {

inline const std::string kQueue = "bench-orders";
inline const std::string kIdleQueue = "bench-idle";  // never has messages: the bare window's selection

struct QueueRef {
  std::string id;  // fixed, so that a kept store serves any later run
  std::string name;
  std::string url;  // this run's emulator's
};

// The measured queue first, then the two holding the rest of the store, then the idle one.
std::vector<QueueRef> bench_queues();

struct SeedShape {
  std::int64_t queue_messages = 100'000;  // in the measured queue
  std::int64_t store_messages = 110'000;  // in the whole store
  std::string search;                     // its two words are in a known share of the notes
};

// Message `n` of the store (every n gives another message): about 1.5 KB of JSON.
records::CachedMessage message_of(std::int64_t n, const std::string& queue_id, const std::string& queue_name,
                                  const std::string& search);

// Seeds a new store at `file` with the policy accepted, the queues listed and the messages cached.
void seed_store(const std::filesystem::path& file, const std::vector<QueueRef>& queues, const SeedShape& shape);

using ombrel::testing::run_to_end;

// The result, or the store's error as an exception that says what failed.
template <class T>
T check(database::DbResult<T> result, const std::string& what) {
  if (!result) throw std::runtime_error(what + ": " + result.error().display_text());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace ombrel::bench_ui_list
