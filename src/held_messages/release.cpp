#include "held_messages/held_messages.hpp"

#include "records/codec.hpp"
#include "records/events.hpp"
#include "sqs_service/errors.hpp"
#include "sqs_service/visibility.hpp"
#include "support/fan_out.hpp"
#include "support/log.hpp"
#include "support/signal.hpp"
#include "support/text.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

namespace ombrel::held_messages {
namespace {

namespace asio = boost::asio;
constexpr const char* kLogTarget = "ombrel_lib::in_flight_release";

// (endpoint identity, region, queue URL)
using GroupKey = std::tuple<std::string, std::string, std::string>;

// The run's groups, cut into batches of at most 10 entries one group at a time.
std::vector<ReleaseBatch> cut_into_batches(std::map<GroupKey, std::vector<ReleaseEntry>> groups) {
  std::vector<ReleaseBatch> batches;
  for (auto& [key, entries] : groups) {
    for (std::size_t offset = 0; offset < entries.size(); offset += kBatchSize) {
      std::size_t end = std::min(entries.size(), offset + kBatchSize);
      batches.push_back(ReleaseBatch{
          std::get<1>(key), std::get<2>(key),
          std::vector<ReleaseEntry>(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(offset)),
                                    std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end))),
          std::get<0>(key)});
    }
  }
  return batches;
}

// The run's sums, added to and reported one finished batch at a time.
struct RunSums {
  std::mutex mutex;
  ReleaseOutcome outcome;
};

ReleaseBatchOutcome all_failed(const ReleaseBatch& batch) {
  ReleaseBatchOutcome outcome;
  outcome.queue_url = batch.queue_url;
  outcome.failed = batch.entries.size();
  return outcome;
}

// Every entry failed and none can ever be returned.
ReleaseBatchOutcome all_given_up(const ReleaseBatch& batch) {
  ReleaseBatchOutcome outcome = all_failed(batch);
  outcome.given_up = batch.entries;
  return outcome;
}

// Receipts of an endpoint the connection in use no longer reaches: never sent anywhere, and forgotten.
ReleaseBatchOutcome give_up_for_replaced_connection(const ReleaseBatch& batch) {
  support::log::warn(kLogTarget,
                     "Could not restore visibility for {} message(s) on {}: the connection in use no longer reaches "
                     "the endpoint that received them; they are forgotten",
                     batch.entries.size(), batch.queue_url);
  return all_given_up(batch);
}

// The SQS part of one batch: service lookup, then the visibility of its receipts set to 0.
struct CallResult {
  sqs_service::VisibilityChanges changes;
  // The service of the batch's region belongs to another connection choice than its receipts: the
  // call was not made.
  bool connection_replaced = false;
};

asio::awaitable<CallResult> call_sqs(ServiceLookup lookup, ReleaseBatch batch, support::CancellationToken cancel) {
  CallResult result;
  auto service = co_await lookup(batch.region);
  if (!service) {
    result.changes.failure = service.error();
    co_return result;
  }
  // Another endpoint or identity would not know these receipts: they are never sent there.
  if (service->connection != batch.connection) {
    result.connection_replaced = true;
    co_return result;
  }
  // Each entry is named by its place in the batch: messages without an id share the empty one.
  std::vector<sqs_service::VisibilityChange> changes;
  changes.reserve(batch.entries.size());
  for (std::size_t i = 0; i < batch.entries.size(); ++i)
    changes.push_back({std::to_string(i), batch.entries[i].receipt_handle, 0});
  result.changes = co_await sqs_service::change_message_visibility(std::move(*service), batch.queue_url,
                                                                   std::move(changes), std::move(cancel));
  co_return result;
}

// The call runs as a task of its own so that the time limit can abandon it where it stands.
struct PendingCall {
  std::mutex mutex;
  std::optional<CallResult> result;
  std::shared_ptr<support::Wakeup> done;
};

asio::awaitable<void> run_call(ServiceLookup lookup, ReleaseBatch batch, support::CancellationToken cancel,
                               std::shared_ptr<PendingCall> pending) {
  CallResult result = co_await call_sqs(std::move(lookup), std::move(batch), std::move(cancel));
  {
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
  }
  pending->done->fire();
}

// Takes a message out of the registry after its release, unless a newer receive recorded meanwhile
// holds it with another receipt.
void forget_receipt(HeldReceiptRegistry& registry, const std::string& queue_url, const ReleaseEntry& entry) {
  auto key = receipt_key(queue_url, entry.message_id, entry.receipt_handle);
  auto it = registry.receipts.find(key);
  if (it != registry.receipts.end() && it->second.receipt_handle == entry.receipt_handle) remove(registry, key);
}

}  // namespace

void ReleaseProgressEmitter::emit(const ReleaseProgress& progress) const {
  if (events_) records::emit(*events_, records::events::release_progress, progress);
  if (follower_.progress) follower_.progress(progress);
}

void ReleaseProgressEmitter::waiting() const {
  if (follower_.waiting) follower_.waiting();
}

void HeldMessages::report_progress(const std::optional<ReleaseProgressEmitter>& emitter, ReleaseProgress progress) {
  release_progress_.set(progress);
  if (emitter) emitter->emit(progress);
}

namespace {

// The places ("0", "1", ...) the entries of a batch are sent under, and the entry at each.
std::unordered_map<std::string, std::size_t> batch_places(const ReleaseBatch& batch) {
  std::unordered_map<std::string, std::size_t> places;
  for (std::size_t i = 0; i < batch.entries.size(); ++i) places.emplace(std::to_string(i), i);
  return places;
}

// The outcome of a batch from the places an answer lists as successful and those it refused: each
// entry of the batch is released at most once, the rest count as failed.
ReleaseBatchOutcome count_batch_answer(const ReleaseBatch& batch, const std::vector<std::string>& successful,
                                       const std::unordered_map<std::string, std::string>& refused,
                                       const std::unordered_set<std::string>& refused_for_good) {
  // Each entry of the batch counts once: a place the answer repeats, a place it also lists as
  // refused (the receipt is kept so that a later release can try again) and a place the batch
  // never sent do not add to the released count.
  const auto places = batch_places(batch);
  std::vector<bool> released(batch.entries.size(), false);
  ReleaseBatchOutcome outcome;
  outcome.queue_url = batch.queue_url;
  for (const auto& place : successful) {
    if (refused.contains(place)) continue;
    auto it = places.find(place);
    if (it == places.end() || released[it->second]) continue;
    released[it->second] = true;
    outcome.released.push_back(batch.entries[it->second]);
  }
  outcome.failed = batch.entries.size() - outcome.released.size();
  for (const auto& place : refused_for_good) {
    if (auto it = places.find(place); it != places.end() && !released[it->second])
      outcome.given_up.push_back(batch.entries[it->second]);
  }
  return outcome;
}

}  // namespace

support::awaitable<ReleaseBatchOutcome> restore_visibility(ServiceLookup lookup, ReleaseBatch batch,
                                                           std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  support::CancellationToken cancel;
  auto pending = std::make_shared<PendingCall>();
  pending->done = std::make_shared<support::Wakeup>(executor);
  asio::co_spawn(executor, run_call(std::move(lookup), batch, cancel, pending), asio::detached);

  if (!co_await pending->done->wait_until(deadline)) {
    cancel.cancel();
    support::log::warn(kLogTarget, "Visibility restore for {} message(s) on {} exceeded {}s", batch.entries.size(),
                       batch.queue_url, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    auto outcome = all_failed(batch);
    outcome.reasons.push_back(
        fmt::format("no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    co_return outcome;
  }
  CallResult result;
  {
    std::lock_guard lock(pending->mutex);
    result = std::move(*pending->result);
  }
  if (result.connection_replaced) co_return give_up_for_replaced_connection(batch);
  const auto& changes = result.changes;
  if (changes.failure) {
    support::log::warn(kLogTarget, "Could not restore visibility for {} message(s) on {}: {}", batch.entries.size(),
                       batch.queue_url, changes.failure->display_text());
    // A queue deleted by another client took its messages with it.
    if (changes.queue_does_not_exist) co_return all_given_up(batch);
    auto outcome = all_failed(batch);
    outcome.reasons.push_back(changes.failure->display_text());
    co_return outcome;
  }
  const auto places = batch_places(batch);
  for (const auto& [place, reason] : changes.refused) {
    const auto it = places.find(place);
    const std::string shown = it != places.end() ? batch.entries[it->second].message_id : place;
    support::log::warn(kLogTarget, "SQS refused to restore visibility for {}: {}", shown, reason);
  }
  auto outcome = count_batch_answer(batch, changes.changed, changes.refused, changes.refused_for_good);
  // SQS's reason for an entry it refused and may yet take back; its text is outside text.
  for (const auto& [place, reason] : changes.refused) {
    if (changes.refused_for_good.contains(place)) continue;
    std::string shown = "refused: " + support::shown_text(reason, support::kShownMessageBytes);
    if (std::find(outcome.reasons.begin(), outcome.reasons.end(), shown) == outcome.reasons.end())
      outcome.reasons.push_back(std::move(shown));
  }
  // Entries the answer named neither as changed nor as refused.
  std::size_t unnamed = 0;
  for (const auto& [place, index] : places) {
    const auto& entry = batch.entries[index];
    const bool released = std::find(outcome.released.begin(), outcome.released.end(), entry) != outcome.released.end();
    if (!released && !changes.refused.contains(place)) ++unnamed;
  }
  if (unnamed > 0) {
    outcome.reasons.push_back(
        fmt::format("the answer named {} of the entries sent neither changed nor refused", unnamed));
  }
  co_return outcome;
}

void HeldMessages::forget_other_connections() {
  // The identities in use are read before the registry's lock is taken: no two locks are held.
  std::set<std::string> regions;
  inspect([&](const HeldReceiptRegistry& registry) {
    for (const auto& [key, receipt] : registry.receipts) regions.insert(receipt.region);
  });
  std::map<std::string, std::string> current;
  for (const auto& region : regions) current.emplace(region, current_connection_ ? current_connection_(region) : "");
  const std::uint64_t forgotten = change([&](HeldReceiptRegistry& registry) {
    return forget_unreachable(registry, [&](const HeldReceipt& receipt) {
      const auto it = current.find(receipt.region);
      // A receipt recorded since the look is judged when it is released.
      return it == current.end() || it->second == receipt.connection;
    });
  });
  if (forgotten > 0) {
    support::log::warn(kLogTarget,
                       "Forgot {} held message(s) received through an endpoint the connection in use no longer "
                       "reaches; they stay hidden there until their visibility timeout ends",
                       forgotten);
  }
}

support::awaitable<ReleaseOutcome> HeldMessages::release(ServiceLookup lookup, std::optional<std::string> queue_url,
                                                          std::optional<ReleaseProgressEmitter> emitter) {
  ReleaseChoice which = [queue_url = std::move(queue_url)](const HeldReceiptKey& key, const HeldReceipt&) {
    return !queue_url || key.queue_url == *queue_url;
  };
  auto run = release(std::move(lookup), std::move(which), std::move(emitter), {});
  co_return co_await std::move(run);
}

support::awaitable<ReleaseOutcome> HeldMessages::release(ServiceLookup lookup, ReleaseChoice which,
                                                         std::optional<ReleaseProgressEmitter> emitter,
                                                         std::function<void()> taken) {
  auto guard = release_lock_.try_lock();
  if (!guard) {
    if (emitter) emitter->waiting();
    guard = co_await release_lock_.lock();
  }

  const auto now = held_messages::now();
  std::map<GroupKey, std::vector<ReleaseEntry>> groups;
  std::uint64_t total = 0;
  change([&](HeldReceiptRegistry& registry) {
    prune_expired(registry, now);
    for (const auto& [key, receipt] : registry.receipts) {
      if (!which(key, receipt)) continue;
      auto [id, handle] = release_entry(key.message_id, receipt);
      groups[{receipt.connection, receipt.region, key.queue_url}].push_back(
          ReleaseEntry{std::move(id), std::move(handle)});
      ++total;
    }
  });
  if (taken) taken();

  report_progress(emitter, ReleaseProgress{0, 0, total});
  if (total == 0) co_return ReleaseOutcome{};

  auto executor = co_await asio::this_coro::executor;
  auto sums = std::make_shared<RunSums>();
  sums->outcome.progress = ReleaseProgress{0, 0, total};
  // The run ends only after its last batch: `this` outlives every batch.
  auto release_batch = [this, lookup, emitter, sums](ReleaseBatch batch) -> support::awaitable<void> {
    const std::vector<ReleaseEntry> sent = batch.entries;
    const std::string connection = batch.connection;
    const std::string region = batch.region;
    ReleaseBatchOutcome outcome;
    if (connection_replaced(connection, region)) {
      // Looked at before any lookup: a lookup would reach the new connection, and its failure (the
      // new endpoint down) would count these as staying hidden.
      outcome = give_up_for_replaced_connection(batch);
    } else {
      outcome = co_await restore_visibility(lookup, std::move(batch));
    }
    if (connection_replaced(connection, region)) {
      // Replaced while the batch ran: what it did not return can never be returned now.
      // Known by their receipts: messages without an id share the empty one.
      std::unordered_set<std::string> done;
      for (const auto& entry : outcome.released) done.insert(entry.receipt_handle);
      for (const auto& entry : outcome.given_up) done.insert(entry.receipt_handle);
      std::uint64_t newly = 0;
      for (const auto& entry : sent) {
        if (done.contains(entry.receipt_handle)) continue;
        outcome.given_up.push_back(entry);
        ++newly;
      }
      if (newly > 0) {
        support::log::warn(kLogTarget,
                           "Forgot {} held message(s) on {} whose connection was replaced while they were being "
                           "returned; they stay hidden there until their visibility timeout ends",
                           newly, outcome.queue_url);
      }
    }
    std::uint64_t stay_hidden = 0;
    std::optional<Time> hidden_until;
    change([&](HeldReceiptRegistry& registry) {
      for (const auto& entry : outcome.released) forget_receipt(registry, outcome.queue_url, entry);
      for (const auto& entry : outcome.given_up) forget_receipt(registry, outcome.queue_url, entry);
      // What is still held under the receipt sent stays hidden until its deadline.
      for (const auto& entry : sent) {
        auto it = registry.receipts.find(receipt_key(outcome.queue_url, entry.message_id, entry.receipt_handle));
        if (it == registry.receipts.end() || it->second.receipt_handle != entry.receipt_handle) continue;
        ++stay_hidden;
        if (it->second.visibility_deadline && (!hidden_until || *hidden_until < *it->second.visibility_deadline))
          hidden_until = it->second.visibility_deadline;
      }
    });
    // The registry's lock is released before the progress is reported; the sums' lock keeps the
    // reports in the order of their sums.
    std::lock_guard lock(sums->mutex);
    auto& run = sums->outcome;
    run.progress.released += outcome.released.size();
    run.progress.failed += outcome.failed;
    run.stay_hidden += stay_hidden;
    if (stay_hidden > 0) {
      for (auto& reason : outcome.reasons) {
        if (run.reasons.size() < kReasonsKept &&
            std::find(run.reasons.begin(), run.reasons.end(), reason) == run.reasons.end())
          run.reasons.push_back(std::move(reason));
      }
    }
    if (hidden_until && (!run.hidden_until || *run.hidden_until < *hidden_until)) run.hidden_until = hidden_until;
    report_progress(emitter, run.progress);
  };
  // The run is never cancelled: every batch is sent and answered or abandoned at its time limit.
  co_await support::for_each_bounded(executor, cut_into_batches(std::move(groups)), kBatchesInFlight,
                                     support::CancellationToken{}, std::move(release_batch));
  const ReleaseOutcome final_outcome = [&] {
    std::lock_guard lock(sums->mutex);
    return sums->outcome;
  }();
  co_return final_outcome;
}

}  // namespace ombrel::held_messages
