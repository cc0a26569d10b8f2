#include "database/latest_reads.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace ombrel::database {

void LatestReads::stop(const std::shared_ptr<Entry>& entry) {
  entry->stopped = true;
  // On the read's strand, where its slot is used, and with the entry kept alive until then. A read
  // that does not listen yet sees `stopped` when it starts; one that no longer listens has answered.
  asio::post(entry->strand, [entry] {
    if (entry->listening) entry->signal.emit(asio::cancellation_type::terminal);
  });
}

std::shared_ptr<LatestReads::Entry> LatestReads::begin(const std::string& kind, std::uint64_t arrival) {
  auto entry = std::make_shared<Entry>(executor_);
  entry->arrival = arrival;
  std::shared_ptr<Entry> previous;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Entry>& newest = running_[kind];
    if (newest && newest->arrival > arrival) {
      // Overtaken before it began: a newer request's read runs already.
      entry->stopped = true;
      return entry;
    }
    previous = std::exchange(newest, entry);
  }
  if (previous) stop(previous);
  return entry;
}

void LatestReads::finish(const std::string& kind, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(kind); it != running_.end() && it->second == entry) running_.erase(it);
}

bool LatestReads::is_running(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  return running_.contains(kind);
}

}  // namespace ombrel::database
