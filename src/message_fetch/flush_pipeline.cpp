/*
 * Tracks groups of received messages while the ingestion stores them, so that receiving can go on
 * beside the commits. Each started group runs as a task of its own and reports through a shared
 * Pending record, which the task and the queue both hold. Callers make room before starting a
 * group and drain at the end; results are added to the response strictly oldest first. The queue
 * and its byte count have no lock, so one fetch run has to be their only user; just the outcome
 * inside a record is guarded.
 */
#include "message_fetch/flush_pipeline.hpp"

#include "support/byte_size.hpp"
#include "support/signal.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <mutex>
#include <vector>

namespace ombrel::message_fetch {

using message_ingestion::IngestionOutcome;
using message_ingestion::TimedReceivedMessage;
using records::FetchMessagesResponse;

// The mutex guards the outcome alone. An outcome is stored before done fires, so whoever wakes on
// done finds it set.
struct FlushPipeline::Pending {
  Pending(support::Executor executor, std::uint64_t bytes) : bytes(bytes), recorded(executor), done(executor) {}
  const std::uint64_t bytes;
  std::mutex mutex;
  std::optional<IngestionOutcome> outcome;
  // Fired once the group's receipts are recorded, and at the latest when it has finished.
  support::Wakeup recorded;
  support::Wakeup done;
};

namespace {

void account(const IngestionOutcome& outcome, FetchMessagesResponse& response,
             std::optional<records::AppError>& first_error) {
  // Counts are added even when the outcome carries an error, since part of a group may have been
  // stored. As groups arrive oldest first, the error kept is that of the earliest failed group.
  response.persisted_count = support::saturating_add(response.persisted_count, outcome.persisted_count);
  response.payload_bytes_received = support::saturating_add(response.payload_bytes_received, outcome.payload_bytes);
  if (outcome.error && !first_error) first_error = outcome.error;
}

}  // namespace

void FlushPipeline::account_oldest(FetchMessagesResponse& response, std::optional<records::AppError>& first_error) {
  // Taking the pointer out first keeps the record, and the mutex locked below, alive until the
  // lock is released.
  auto oldest = std::move(pending_.front());
  pending_.pop_front();
  pending_bytes_ -= oldest->bytes;
  std::lock_guard lock(oldest->mutex);
  if (oldest->outcome) account(*oldest->outcome, response, first_error);
}

void FlushPipeline::collect_finished(FetchMessagesResponse& response, std::optional<records::AppError>& first_error) {
  while (!pending_.empty()) {
    {
      // The lock must end with this block, because account_oldest locks the same mutex, which is
      // not recursive. An unfinished group at the front also holds back finished ones behind it,
      // and their bytes stay counted.
      std::lock_guard lock(pending_.front()->mutex);
      if (!pending_.front()->outcome) return;
    }
    account_oldest(response, first_error);
  }
}

support::awaitable<void> FlushPipeline::take_oldest(FetchMessagesResponse& response,
                                                    std::optional<records::AppError>& first_error) {
  // Needs a non-empty queue. No one else may remove groups during the wait, as account_oldest
  // takes whatever is then at the front.
  auto oldest = pending_.front();
  co_await oldest->done.wait_until(std::chrono::steady_clock::time_point::max());
  account_oldest(response, first_error);
}

support::awaitable<void> FlushPipeline::make_room(std::uint64_t bytes, FetchMessagesResponse& response,
                                                  std::optional<records::AppError>& first_error) {
  collect_finished(response, first_error);
  // With a 16 MiB limit and 10 MiB pending, a group of 7 MiB waits and one of 6 MiB goes in. An
  // empty queue ends the loop, so a group above the limit runs alone.
  while (!pending_.empty() &&
         (pending_.size() >= max_groups_ || support::saturating_add(pending_bytes_, bytes) > max_bytes_)) {
    co_await take_oldest(response, first_error);
  }
}

support::awaitable<void> FlushPipeline::wait_recorded() {
  // The groups taken out of the pipeline have finished; a copy, as accounting may take some meanwhile.
  const std::vector<std::shared_ptr<Pending>> groups(pending_.begin(), pending_.end());
  for (const auto& group : groups) co_await group->recorded.wait_until(std::chrono::steady_clock::time_point::max());
}

support::awaitable<void> FlushPipeline::drain(FetchMessagesResponse& response,
                                              std::optional<records::AppError>& first_error) {
  while (!pending_.empty()) co_await take_oldest(response, first_error);
}

void FlushPipeline::start(support::Executor executor, message_ingestion::IngestionContext context,
                          std::vector<TimedReceivedMessage> messages, std::uint64_t bytes,
                          std::uint64_t remaining_budget) {
  // The limits are not checked here, so make_room has to come first with the same byte count.
  auto pending = std::make_shared<Pending>(executor, bytes);
  auto finished = [pending](std::exception_ptr failure, IngestionOutcome outcome) {
    if (failure) {
      outcome = IngestionOutcome{};
      outcome.error = records::AppError::internal("Storing received messages failed unexpectedly");
    }
    {
      std::lock_guard lock(pending->mutex);
      pending->outcome = std::move(outcome);
    }
    // Fired here too, so that wait_recorded ends even when the ingestion finished or threw without
    // reporting its receipts.
    pending->recorded.fire();
    pending->done.fire();
  };
  context.recorded = [pending] { pending->recorded.fire(); };
  boost::asio::co_spawn(
      executor,
      message_ingestion::ingest_received_messages(std::move(context), std::move(messages), remaining_budget),
      std::move(finished));
  pending_bytes_ = support::saturating_add(pending_bytes_, bytes);
  pending_.push_back(std::move(pending));
}

}  // namespace ombrel::message_fetch
