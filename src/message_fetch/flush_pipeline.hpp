#pragma once
// The groups of a fetch handed to the ingestion and not yet accounted for (used by the fetch run
// only).
#include "message_ingestion/ingest.hpp"
#include "records/app_error.hpp"
#include "records/fetch.hpp"
#include "support/async.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace ombrel::message_fetch {

// The groups handed to the ingestion and not yet accounted for, oldest first. Receiving goes on
// while earlier groups wait for their commit: the groups in the ingestion may hold up to
// `max_bytes` of messages between them (at least one group is always let in), and at most
// `max_groups` of them.
class FlushPipeline {
 public:
  FlushPipeline(std::size_t max_groups, std::uint64_t max_bytes)
      : max_groups_(max_groups == 0 ? 1 : max_groups), max_bytes_(max_bytes) {}

  struct Pending;
  // Accounts for the groups that have finished, oldest first, without waiting.
  void collect_finished(records::FetchMessagesResponse& response, std::optional<records::AppError>& first_error);
  // Waits until a group of `bytes` fits beside the groups in the ingestion.
  support::awaitable<void> make_room(std::uint64_t bytes, records::FetchMessagesResponse& response,
                                     std::optional<records::AppError>& first_error);
  // Waits until every group has recorded its receipts (see IngestionContext::recorded), without
  // waiting for its cache write or its S3 retrievals.
  support::awaitable<void> wait_recorded();
  // Waits for every group.
  support::awaitable<void> drain(records::FetchMessagesResponse& response,
                                 std::optional<records::AppError>& first_error);
  void start(support::Executor executor, message_ingestion::IngestionContext context,
             std::vector<message_ingestion::TimedReceivedMessage> messages, std::uint64_t bytes,
             std::uint64_t remaining_budget);

 private:
  support::awaitable<void> take_oldest(records::FetchMessagesResponse& response,
                                       std::optional<records::AppError>& first_error);
  void account_oldest(records::FetchMessagesResponse& response, std::optional<records::AppError>& first_error);
  std::size_t max_groups_;
  std::uint64_t max_bytes_;
  std::uint64_t pending_bytes_ = 0;
  std::deque<std::shared_ptr<Pending>> pending_;
};

}  // namespace ombrel::message_fetch
