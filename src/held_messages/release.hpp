#pragma once
// The release run: gives the messages the program holds in flight back to their queues by setting
// their visibility timeout to 0 with ChangeMessageVisibilityBatch (10 entries per request, 4
// requests at a time, each bounded by 10 seconds), removes the receipts SQS confirmed, publishes the
// held counts and reports {released, failed, total} as it goes. Runs never overlap (the state's
// release lock), and the run never fails: failed batches are logged and counted. The run itself is
// HeldMessages::release; what it is made of is here.
#include "aws/sqs.hpp"
#include "records/app_error.hpp"
#include "records/lifecycle.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"
#include "support/command_bridge.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrel::held_messages {

using records::ReleaseProgress;

// The SQS service of the current connection choice in a region.
using ServiceLookup =
    std::function<support::awaitable<std::expected<sqs_service::SqsService, records::AppError>>(std::string region)>;

// Who follows one release run besides the page's "release-progress": told when the run has to wait
// for an earlier run to end, and of the run's own progress at its start and after each batch.
struct ReleaseFollower {
  std::function<void()> waiting;
  std::function<void(const ReleaseProgress&)> progress;
};

// Turns each progress step into a "release-progress" event (a failed emit is dropped silently), and
// tells the run's follower, when there is one.
class ReleaseProgressEmitter {
 public:
  explicit ReleaseProgressEmitter(std::shared_ptr<support::EventSink> events, ReleaseFollower follower = {})
      : events_(std::move(events)), follower_(std::move(follower)) {}
  void emit(const ReleaseProgress& progress) const;
  // The run waits for an earlier run to end.
  void waiting() const;

 private:
  std::shared_ptr<support::EventSink> events_;
  ReleaseFollower follower_;
};

struct ReleaseEntry {
  std::string message_id;
  std::string receipt_handle;
  bool operator==(const ReleaseEntry&) const = default;
};

struct ReleaseBatch {
  std::string region;
  std::string queue_url;
  std::vector<ReleaseEntry> entries;  // 1 to 10
  // The endpoint identity its receipts were received through (in `region`).
  std::string connection{};
};

struct ReleaseBatchOutcome {
  std::string queue_url;
  std::vector<ReleaseEntry> released;
  std::uint64_t failed = 0;
  // Failed entries that can never be returned: SQS refused them as the sender's fault (the message
  // deleted or purged by another client, the receipt invalid), their queue no longer exists, or the
  // connection that received them has been replaced. They leave the registry and do not stay
  // hidden on the program's account, so that a later release is not refused for them again.
  std::vector<ReleaseEntry> given_up;
  // Why the entries that failed and may yet be taken back failed, as the endpoint said it (its
  // error, shown as outside text) or as the call ended (its time limit).
  std::vector<std::string> reasons;
};

// What one release run did: its final progress, and of its failed messages those that are still
// held (SQS may yet take them back), with the latest moment one of them becomes visible again.
struct ReleaseOutcome {
  ReleaseProgress progress;
  std::uint64_t stay_hidden = 0;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> hidden_until;
  // The distinct reasons of the batches that left messages hidden, in the order they finished (at
  // most kReasonsKept).
  std::vector<std::string> reasons;
};

inline constexpr std::size_t kReasonsKept = 5;

inline constexpr std::size_t kBatchSize = 10;
inline constexpr std::size_t kBatchesInFlight = 4;
inline constexpr std::chrono::seconds kBatchTimeLimit{10};

// Runs one batch under the time limit; failures become outcomes.
support::awaitable<ReleaseBatchOutcome> restore_visibility(ServiceLookup lookup, ReleaseBatch batch,
                                                           std::chrono::steady_clock::duration limit = kBatchTimeLimit);

}  // namespace ombrel::held_messages
