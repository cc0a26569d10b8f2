#pragma once
// One fetch run: up to four receive calls side by side until the requested count is covered, the
// received messages buffered and handed to the ingestion in groups, and the reason it stopped.
//
// The run and the cache writes overlap: a group handed to the ingestion is prepared and committed
// in a task of its own while the run goes on receiving the next group. At most eight groups, and at
// most the buffer limit of message data between them, are in the ingestion at once (one when S3
// payloads are retrieved automatically, whose byte budget depends on what the previous group
// fetched), so receiving waits for the store only when it runs well ahead of the commits.
#include "app_state/app_state.hpp"
#include "message_fetch/receive.hpp"
#include "message_ingestion/ingest.hpp"
#include "records/fetch.hpp"
#include "records/messages.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::message_fetch {

struct FetchLimits {
  std::uint64_t byte_budget = 268'435'456;        // no call starts once this much was counted
  std::uint64_t flush_size = 50;                  // messages per group handed to the ingestion
  std::uint64_t buffer_limit_bytes = 16'777'216;  // message size buffered at most (unless one is larger)
};

// 50 messages per group; with automatic retrieval 16 MiB / (threshold + 1 MiB), at least 1.
FetchLimits fetch_limits(const records::PayloadRetrievalSettings& settings);

// How many receive calls run side by side: ceil(n / 10), at most 4, and at most ceil(depth / 10)
// when the queue's approximate depth is known and above 0; 1 when the depth cannot be read.
support::awaitable<std::size_t> choose_concurrency(sqs_service::SqsService service, std::string queue_url,
                                                   std::uint64_t n);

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

// Hands the buffer to the ingestion (once there is room) with the rest of the byte budget, and
// empties it. The group's counts and error are accounted for when it has finished.
support::awaitable<void> flush_buffer(const FetchLimits& limits, records::FetchMessagesResponse& response,
                                      std::optional<records::AppError>& first_error,
                                      const message_ingestion::IngestionContext& context,
                                      std::vector<message_ingestion::TimedReceivedMessage>& buffer,
                                      std::uint64_t& buffered_bytes, FlushPipeline& pipeline);

// The whole run; never fails as a whole. n is 1 to 10,000. It keeps within `limits`, by default
// fetch_limits(settings) (the tests give small budgets and groups).
support::awaitable<records::FetchMessagesResponse> run_fetch(app_state::AppStatePtr state,
                                                             sqs_service::SqsService service, std::string queue_id,
                                                             std::string queue_name, std::string queue_url,
                                                             std::string region, std::uint64_t n,
                                                             std::int32_t visibility_timeout,
                                                             records::PayloadRetrievalSettings settings,
                                                             support::CancellationToken token,
                                                             std::optional<FetchLimits> limits = std::nullopt);

}  // namespace ombrel::message_fetch
