#pragma once
// The release run: gives the messages the program holds in flight back to their queues by setting
// their visibility timeout to 0 with ChangeMessageVisibilityBatch (10 entries per request, 4
// requests at a time, each bounded by 10 seconds), removes the receipts SQS confirmed, publishes the
// held counts and reports {released, failed, total} as it goes. Runs never overlap (the state's
// release lock), and the run never fails: failed batches are logged and counted.
#include "app_state/app_state.hpp"
#include "support/command_bridge.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrel::in_flight_release {

using app_state::ReleaseProgress;

// Turns each progress step into a "release-progress" event. A failed emit is dropped silently.
class ReleaseProgressEmitter {
 public:
  explicit ReleaseProgressEmitter(std::shared_ptr<support::EventSink> events) : events_(std::move(events)) {}
  void emit(const ReleaseProgress& progress) const;

 private:
  std::shared_ptr<support::EventSink> events_;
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
};

struct ReleaseBatchOutcome {
  std::string queue_url;
  std::vector<ReleaseEntry> released;
  std::uint64_t failed = 0;
};

inline constexpr std::size_t kBatchSize = 10;
inline constexpr std::size_t kBatchesInFlight = 4;
inline constexpr std::chrono::seconds kBatchTimeLimit{10};

// Releases every held message (or those of one queue URL). With an emitter the progress is also
// emitted; it is always stored in `state.release_progress`.
support::awaitable<void> release_held_messages(app_state::AppStatePtr state, std::optional<std::string> queue_url,
                                               std::optional<ReleaseProgressEmitter> emitter);

void report_progress(app_state::AppState& state, const std::optional<ReleaseProgressEmitter>& emitter,
                     ReleaseProgress progress);

// Runs one batch under the time limit; failures become outcomes.
support::awaitable<ReleaseBatchOutcome> restore_visibility(app_state::AppStatePtr state, ReleaseBatch batch,
                                                           std::chrono::steady_clock::duration limit = kBatchTimeLimit);

// message id -> receipt handle of a batch's entries.
std::unordered_map<std::string, std::string> index_batch_items(const std::vector<ReleaseEntry>& entries);

}  // namespace ombrel::in_flight_release
