/*
 * Takes a snapshot of the held receipts, groups them by region and queue URL, and hands each group
 * to SQS in batches. release_held_messages coordinates: it starts run_batch tasks, collects their
 * outcomes from the shared Finished queue, and is the one place here that edits the registry and
 * the running sums. Each batch goes through restore_visibility, which runs the SQS call as a
 * separate task so that it can stop waiting at the deadline. Lookup, build and request errors
 * become failed counts, and the receipts concerned stay registered.
 */
#include "in_flight_release/in_flight_release.hpp"

#include "records/codec.hpp"
#include "sqs_service/errors.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <map>
#include <mutex>

namespace ombrel::in_flight_release {
namespace {

namespace asio = boost::asio;
constexpr const char* kLogTarget = "ombrel_lib::in_flight_release";

using GroupKey = std::pair<std::string, std::string>;  // (region, queue URL)

// The run's groups, cut into batches of at most 10 entries one group at a time.
class BatchSequence {
 public:
  // The iterator points into this object's own map, so a copied sequence would still refer to the
  // source's groups.
  explicit BatchSequence(std::map<GroupKey, std::vector<ReleaseEntry>> groups) : groups_(std::move(groups)) {
    group_ = groups_.begin();
  }

  // Each batch stays within one group because a request addresses one queue. A group of 23 entries
  // yields ranges 0-10, 10-20 and 20-23; the next call finds offset 23 at the end and moves to the
  // following group. Returns nullopt once the groups are used up.
  std::optional<ReleaseBatch> next() {
    while (group_ != groups_.end() && offset_ >= group_->second.size()) {
      ++group_;
      offset_ = 0;
    }
    if (group_ == groups_.end()) return std::nullopt;
    const auto& entries = group_->second;
    std::size_t end = std::min(entries.size(), offset_ + kBatchSize);
    ReleaseBatch batch{group_->first.first, group_->first.second,
                       std::vector<ReleaseEntry>(entries.begin() + static_cast<std::ptrdiff_t>(offset_),
                                                 entries.begin() + static_cast<std::ptrdiff_t>(end))};
    offset_ = end;
    return batch;
  }

 private:
  std::map<GroupKey, std::vector<ReleaseEntry>> groups_;
  std::map<GroupKey, std::vector<ReleaseEntry>>::iterator group_;
  std::size_t offset_ = 0;
};

// Finished batches, handed from their tasks to the run one at a time.
struct Finished {
  std::mutex mutex;
  std::deque<ReleaseBatchOutcome> outcomes;
  app_state::Notification ready;
};

// Runs detached, so it shares ownership of the queue. The outcome is pushed before the
// notification, so a woken run finds it there.
asio::awaitable<void> run_batch(app_state::AppStatePtr state, ReleaseBatch batch, std::shared_ptr<Finished> finished) {
  ReleaseBatchOutcome outcome = co_await restore_visibility(state, std::move(batch));
  {
    std::lock_guard lock(finished->mutex);
    finished->outcomes.push_back(std::move(outcome));
  }
  finished->ready.notify_waiters();
}

// With nothing listed as released, the run removes no receipt for this batch; 7 entries simply add
// 7 to the failed count.
ReleaseBatchOutcome all_failed(const ReleaseBatch& batch) {
  return ReleaseBatchOutcome{batch.queue_url, {}, batch.entries.size()};
}

// The SQS part of one batch: service lookup, entries, the call and its answer.
struct CallResult {
  // Exactly one of the two is set, so a missing output means that error can be read.
  std::optional<aws::ChangeMessageVisibilityBatchOutput> output;
  std::optional<records::AppError> error;
};

// Takes the batch by value because the caller may return at its time limit while this is still
// running. One entry that cannot be built fails the whole batch before any request is sent.
asio::awaitable<CallResult> call_sqs(app_state::AppStatePtr state, ReleaseBatch batch, support::CancellationToken cancel) {
  auto service = co_await app_state::sqs_service(state, batch.region);
  if (!service) co_return CallResult{std::nullopt, service.error()};
  std::vector<aws::VisibilityEntry> entries;
  entries.reserve(batch.entries.size());
  for (const auto& entry : batch.entries) {
    auto built = build_batch_entry(entry.message_id, entry.receipt_handle, 0);
    if (!built) co_return CallResult{std::nullopt, built.error()};
    entries.push_back(std::move(*built));
  }
  auto answer = co_await service->sqs.change_message_visibility_batch(batch.queue_url, std::move(entries), cancel);
  if (!answer) co_return CallResult{std::nullopt, sqs_service::map_change_message_visibility_error(batch.queue_url, answer.error())};
  co_return CallResult{std::move(*answer), std::nullopt};
}

// The call runs as a task of its own so that the time limit can abandon it where it stands.
struct PendingCall {
  std::mutex mutex;
  std::optional<CallResult> result;
  std::shared_ptr<app_state::Wakeup> done;
};

// Shares ownership of the pending call, so a result that arrives after the time limit is still
// stored in live memory, where nobody reads it.
asio::awaitable<void> run_call(app_state::AppStatePtr state, ReleaseBatch batch, support::CancellationToken cancel,
                               std::shared_ptr<PendingCall> pending) {
  CallResult result = co_await call_sqs(std::move(state), std::move(batch), std::move(cancel));
  {
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
  }
  // Fired only after the result is stored, because the waiter dereferences it without checking.
  pending->done->fire();
}

}  // namespace

void ReleaseProgressEmitter::emit(const ReleaseProgress& progress) const {
  if (events_) events_->emit("release-progress", records::to_json(progress));
}

void report_progress(app_state::AppState& state, const std::optional<ReleaseProgressEmitter>& emitter,
                     ReleaseProgress progress) {
  state.release_progress.set(progress);
  if (emitter) emitter->emit(progress);
}

// If a message id occurs twice, the later receipt handle wins.
std::unordered_map<std::string, std::string> index_batch_items(const std::vector<ReleaseEntry>& entries) {
  std::unordered_map<std::string, std::string> index;
  for (const auto& entry : entries) index.insert_or_assign(entry.message_id, entry.receipt_handle);
  return index;
}

std::expected<aws::VisibilityEntry, records::AppError> build_batch_entry(const std::string& id,
                                                                         const std::string& receipt_handle,
                                                                         int visibility_timeout) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(records::AppError::aws_sdk("Failed to build visibility batch entry " + id + ": " + std::string(why)));
  };
  if (id.empty()) return refuse("Id is required");
  if (receipt_handle.empty()) return refuse("ReceiptHandle is required");
  return aws::VisibilityEntry{id, receipt_handle, visibility_timeout};
}

// Maps each refused id to its message, or to the error code when SQS sent no message.
std::unordered_map<std::string, std::string> index_batch_entries(const std::vector<aws::BatchFailure>& failed) {
  std::unordered_map<std::string, std::string> index;
  for (const auto& entry : failed) index.insert_or_assign(entry.id, entry.message ? *entry.message : entry.code);
  return index;
}

support::awaitable<ReleaseBatchOutcome> restore_visibility(app_state::AppStatePtr state, ReleaseBatch batch,
                                                           std::chrono::steady_clock::duration limit) {
  // SQS answers with ids alone; this map gives back the handle that was sent for each.
  const auto items = index_batch_items(batch.entries);
  // Fixed before the task starts, so the service lookup counts towards the limit too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  support::CancellationToken cancel;
  auto pending = std::make_shared<PendingCall>();
  pending->done = std::make_shared<app_state::Wakeup>(executor);
  asio::co_spawn(executor, run_call(state, batch, cancel, pending), asio::detached);

  if (!co_await pending->done->wait_until(deadline)) {
    // Signals the abandoned call and returns without waiting for it to wind down.
    cancel.cancel();
    support::log::warn(kLogTarget, "Visibility restore for {} message(s) on {} exceeded {}s", batch.entries.size(),
                       batch.queue_url, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    co_return all_failed(batch);
  }
  CallResult result;
  {
    std::lock_guard lock(pending->mutex);
    result = std::move(*pending->result);
  }
  if (!result.output) {
    support::log::warn(kLogTarget, "Could not restore visibility for {} message(s) on {}: {}", batch.entries.size(),
                       batch.queue_url, result.error->display_text());
    co_return all_failed(batch);
  }
  // These refusals are only logged here; the count comes from the subtraction below.
  for (const auto& [id, reason] : index_batch_entries(result.output->failed)) {
    support::log::warn(kLogTarget, "SQS refused to restore visibility for {}: {}", id, reason);
  }
  ReleaseBatchOutcome outcome{batch.queue_url, {}, 0};
  for (const auto& id : result.output->successful) {
    auto it = items.find(id);
    if (it == items.end()) continue;
    outcome.released.push_back(ReleaseEntry{it->first, it->second});
  }
  // Counting by subtraction also covers entries the answer does not mention: 10 sent and 7
  // confirmed gives 3 failed.
  outcome.failed = batch.entries.size() - outcome.released.size();
  co_return outcome;
}

support::awaitable<void> release_held_messages(app_state::AppStatePtr state, std::optional<std::string> queue_url,
                                               std::optional<ReleaseProgressEmitter> emitter) {
  // Held until the coroutine ends. The snapshot is taken after this wait, so it leaves out
  // receipts an earlier run has already removed.
  auto guard = co_await state->release_lock.lock();

  const auto now = live_receipts::now();
  std::map<GroupKey, std::vector<ReleaseEntry>> groups;
  std::uint64_t total = 0;
  // Expired receipts are pruned first, so they are neither sent nor counted in the total. The held
  // status is published under the same lock, as pruning may have changed it.
  state->live_receipts.write([&](live_receipts::LiveReceiptRegistry& registry) {
    live_receipts::prune_expired(registry, now);
    for (const auto& [key, receipt] : registry.receipts) {
      if (queue_url && key.queue_url != *queue_url) continue;
      auto [id, handle] = live_receipts::release_entry(key.message_id, receipt);
      groups[{receipt.region, key.queue_url}].push_back(ReleaseEntry{std::move(id), std::move(handle)});
      ++total;
    }
    app_state::publish_held_status(*state, registry);
  });

  // Reported even when nothing is held, so a follower sees 0 of 0 instead of silence.
  report_progress(*state, emitter, ReleaseProgress{0, 0, total});
  if (total == 0) co_return;

  auto executor = co_await asio::this_coro::executor;
  auto finished = std::make_shared<Finished>();
  BatchSequence batches(std::move(groups));
  std::size_t running = 0;
  ReleaseProgress sums{0, 0, total};
  for (;;) {
    // Tops up the free slots: with 6 batches, 4 start at once and the other two as earlier ones
    // finish.
    while (running < kBatchesInFlight) {
      auto batch = batches.next();
      if (!batch) break;
      asio::co_spawn(executor, run_batch(state, std::move(*batch), finished), asio::detached);
      ++running;
    }
    // Nothing running after the top-up means no batch is left either, so the run is complete.
    if (running == 0) break;

    // Wait for the next finished batch, registering before looking so that none is missed.
    std::optional<ReleaseBatchOutcome> outcome;
    // Several batches may finish before the run looks, so the queue is checked before each sleep
    // and one outcome is taken per pass.
    while (!outcome) {
      auto waiter = finished->ready.register_waiter(executor);
      {
        std::lock_guard lock(finished->mutex);
        if (!finished->outcomes.empty()) {
          outcome = std::move(finished->outcomes.front());
          finished->outcomes.pop_front();
        }
      }
      if (!outcome) co_await waiter->wait_until(std::chrono::steady_clock::time_point::max());
    }
    --running;

    // Only confirmed entries are removed; failed ones stay held and a later run can try them
    // again.
    state->live_receipts.write([&](live_receipts::LiveReceiptRegistry& registry) {
      for (const auto& entry : outcome->released) {
        auto key = live_receipts::receipt_key(outcome->queue_url, entry.message_id);
        auto it = registry.receipts.find(key);
        // A newer receive recorded meanwhile keeps its receipt.
        if (it != registry.receipts.end() && it->second.receipt_handle == entry.receipt_handle) {
          live_receipts::remove(registry, key);
        }
      }
      app_state::publish_held_status(*state, registry);
    });
    // Released plus failed grows by one batch's size per pass and reaches the total after the last
    // one.
    sums.released += outcome->released.size();
    sums.failed += outcome->failed;
    // The registry's lock is released before the progress is reported.
    report_progress(*state, emitter, sums);
  }
}

}  // namespace ombrel::in_flight_release
