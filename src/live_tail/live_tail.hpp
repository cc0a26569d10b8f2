#pragma once
// A live tail follows one queue while the user watches it: a background task samples the queue
// every 3 seconds with one receive of at most one message and a visibility timeout of one second,
// caches the messages it has not seen before (like fetched ones) and announces them with
// "live-tail-update". Sampling leaves the messages in the queue but raises their receive count, so
// the tail stops itself, with "live-tail-stopped", before one more receive could move a message to
// the dead-letter queue, or, when the queue's limit cannot be known, once the same message keeps
// coming back. It also stops itself when SQS cannot be reached. A tail on a FIFO queue polls until
// its first message and then idles until it is stopped.
//
// Every wait of the task is raced against its cancellation token (see support/race.hpp); a stop
// from outside cancels the token and the task ends at its current wait without an event of its own
// (the stop announces it, with what asked for it: see app_state::WorkRegistry::stop_live_tail). The one
// exception is the cache write of a sampled message: once begun it finishes (it is short: one
// message, its S3 payload no longer fetched once the token is cancelled), so that nothing the tail
// wrote lands after whoever stopped it has moved on.
#include "app_state/app_state.hpp"
#include "message_ingestion/ingest.hpp"
#include "support/async.hpp"
#include "support/command_bridge.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ombrel::live_tail {

inline constexpr std::string_view kLogTarget = "ombrel_lib::commands";
inline constexpr std::chrono::seconds kPollInterval{3};
// The message ids a tail remembers; the oldest first-seen id is forgotten first.
inline constexpr std::size_t kMaxTrackedIds = 10'000;
// Receives of one message after which a tail that cannot know the queue's limit stops.
inline constexpr std::uint32_t kRepeatThreshold = 3;

// What the tail knows of the queue's dead-letter limit (its redrive policy's maxReceiveCount).
struct RedriveLimit {
  enum class Kind { NoPolicy, Known, Unknown };
  Kind kind = Kind::NoPolicy;
  std::int32_t max_receive_count = 0;  // 1 to 2,147,483,647 when Known

  static RedriveLimit no_policy() { return {}; }
  static RedriveLimit known(std::int32_t limit) { return {Kind::Known, limit}; }
  static RedriveLimit unknown() { return {Kind::Unknown, 0}; }
  bool operator==(const RedriveLimit&) const = default;
};

// Why a tail must stop before its next receive.
struct AtLimit {
  std::int32_t receive_count = 0;
  std::int32_t max_receive_count = 0;
  bool operator==(const AtLimit&) const = default;
};
struct LimitUnknown {
  std::uint32_t times_seen = 0;
  bool operator==(const LimitUnknown&) const = default;
};
using RedriveWarning = std::variant<AtLimit, LimitUnknown>;

using message_ingestion::TimedReceivedMessage;

// The messages of one receive seen for the first time, in order, and the first warning they raised.
struct Observation {
  std::vector<TimedReceivedMessage> new_messages;
  std::optional<RedriveWarning> warning;
};

// One tail's memory of what it has received; owned by its task.
struct LiveTailState {
  std::deque<std::string> seen_order;  // first-seen order, oldest first; the ids of seen_counts
  RedriveLimit redrive_limit;
  std::unordered_map<std::string, std::uint32_t> seen_counts;  // receives of each id by this tail
  bool is_fifo = false;
  bool received_any = false;

  // Counts the messages of one receive, in order; a warning is looked for until the first one.
  Observation observe(std::vector<TimedReceivedMessage> messages);
};

// Whether the queue name ends with ".fifo" (exact bytes).
bool is_fifo_queue_name(std::string_view queue_name);

// The limit that a RedrivePolicy text gives (none: NoPolicy).
RedriveLimit max_receive_count(const std::optional<std::string>& redrive_policy);

// The reason a stopped tail reports.
std::string redrive_warning(const RedriveWarning& warning);

// The queue a tail follows, as the start request named it.
struct LiveTailTarget {
  std::string queue_id;
  std::string queue_name;
  std::string queue_url;
  std::string region;
};

// Reads the queue's redrive limit once; failures are logged and give Unknown. Stops its calls when
// `abandon` is cancelled.
support::awaitable<RedriveLimit> read_redrive_limit(app_state::AppStatePtr state, std::string region,
                                                    std::string queue_url, support::CancellationToken abandon);

// One sampling of the queue. True when the task must end: the tail stopped itself (after emitting
// "live-tail-stopped") or its token was cancelled.
support::awaitable<bool> poll_once(app_state::AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                   const LiveTailTarget& target, LiveTailState& live,
                                   const support::CancellationToken& token);

// The task of one tail: runs until the token is cancelled or the tail stops itself.
support::awaitable<void> run_live_tail(app_state::AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                       LiveTailTarget target, support::CancellationToken token);

}  // namespace ombrel::live_tail
