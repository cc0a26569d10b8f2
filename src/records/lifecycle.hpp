#pragma once
// The records of leaving the application and releasing held messages: the cleanup action and the
// leave intent (arguments), the release confirmation and status (results), and the held-message
// status and release progress (also the payloads of "held-messages-changed" and "release-progress");
// what a leave waits for ("leave-progress"); and how far start-up has come (the answer of
// "get_startup_progress", the payload of "startup-progress").
#include "records/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ombrel::records {

// The action the user is about to take: an object tagged by "kind" ("clear_queue_cache" with
// "queue_id", "close_app", "relaunch_app", "switch_identity"), or the array form [kind, ...].
struct CleanupAction {
  struct ClearQueueCache {
    std::string queue_id;
    bool operator==(const ClearQueueCache&) const = default;
  };
  struct CloseApp {
    bool operator==(const CloseApp&) const = default;
  };
  struct RelaunchApp {
    bool operator==(const RelaunchApp&) const = default;
  };
  struct SwitchIdentity {
    bool operator==(const SwitchIdentity&) const = default;
  };
  using Variant = std::variant<ClearQueueCache, CloseApp, RelaunchApp, SwitchIdentity>;
  Variant value;

  // The queue whose cache is to be cleared, for ClearQueueCache.
  const std::string* queue_id() const {
    const auto* clear = std::get_if<ClearQueueCache>(&value);
    return clear ? &clear->queue_id : nullptr;
  }
  bool operator==(const CleanupAction&) const = default;
};

// "quit" or "relaunch".
enum class LeaveIntent { Quit, Relaunch };

struct HeldMessageStatus {
  std::uint32_t message_count = 0;
  std::uint32_t queue_count = 0;
  bool operator==(const HeldMessageStatus&) const = default;
};

struct ReleaseProgress {
  std::uint64_t released = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  bool operator==(const ReleaseProgress&) const = default;
};

// What a quit or relaunch is waiting for, from its start until the process ends: the publish runs
// under way to end, the fetches in flight to end (a receive answers before its fetch can), a release
// of another command to end, its own release of the held messages, and then the leave itself.
enum class LeaveStage { PublishRuns, Fetches, EarlierRelease, Release, Leaving };

// The payload of "leave-progress": the stage a leave has reached, and its own release's progress
// once that release has begun (null before).
struct LeaveProgress {
  LeaveStage stage = LeaveStage::PublishRuns;
  std::optional<ReleaseProgress> release{};
  bool operator==(const LeaveProgress&) const = default;
};

// The result of "get_release_confirmation"; `required` is true exactly when messages are held.
struct ReleaseConfirmation {
  bool required = false;
  std::uint32_t held_message_count = 0;
  std::uint32_t held_queue_count = 0;
  std::uint32_t staged_action_count = 0;
  bool operator==(const ReleaseConfirmation&) const = default;
};

// The result of "get_release_status".
struct ReleaseStatus {
  HeldMessageStatus held{};
  std::optional<ReleaseProgress> progress{};  // null while no release progress is recorded
  bool operator==(const ReleaseStatus&) const = default;
};

// How far start-up has come. While the store is brought up to date, each migration to run is a
// step, and so is the compaction of the file after an upgrade; a start with nothing to migrate has
// no step.
struct StartupProgress {
  bool ready = false;        // the core is ready: commands are answered
  std::uint32_t step = 0;    // the step under way, from 1; 0 before the first
  std::uint32_t steps = 0;   // the steps of bringing the store up to date; 0 when there are none
  std::string label;         // what the step does, for the page
  std::optional<double> step_fraction{};  // how far the step has come, from 0 to 1, when it can tell
  bool operator==(const StartupProgress&) const = default;

  // Start-up at its end: the core is ready.
  static StartupProgress finished() {
    StartupProgress progress;
    progress.ready = true;
    return progress;
  }
};

}  // namespace ombrel::records

namespace ombrel::records::codec {

template <>
struct RecordTraits<CleanupAction::ClearQueueCache> {
  static constexpr std::string_view expecting = "struct variant CleanupAction::ClearQueueCache";
  static constexpr auto fields = std::tuple{field("queue_id", &CleanupAction::ClearQueueCache::queue_id)};
};

template <>
struct Codec<CleanupAction> {
  static constexpr std::array<std::string_view, 4> kinds{"clear_queue_cache", "close_app", "relaunch_app",
                                                         "switch_identity"};

  template <class N>
  static Result<CleanupAction> read(const N& node) {
    return read_internally_tagged<CleanupAction>(
        node, "kind", "internally tagged enum CleanupAction", kinds,
        [](std::size_t index, const auto& body) -> Result<CleanupAction> {
          if (index == 0) {
            return CleanupAction{OMBREL_TRY(body.template read_struct<CleanupAction::ClearQueueCache>())};
          }
          OMBREL_TRY_VOID(body.read_unit());
          switch (index) {
            case 1: return CleanupAction{CleanupAction::CloseApp{}};
            case 2: return CleanupAction{CleanupAction::RelaunchApp{}};
            default: return CleanupAction{CleanupAction::SwitchIdentity{}};
          }
        });
  }

  static void write(Writer& writer, const CleanupAction& action) {
    writer.begin_object();
    writer.key("kind");
    writer.string(kinds[action.value.index()]);
    if (const std::string* queue_id = action.queue_id()) {
      writer.key("queue_id");
      writer.string(*queue_id);
    }
    writer.end_object();
  }
};

template <>
struct EnumTraits<LeaveIntent> {
  static constexpr std::array<std::string_view, 2> spellings{"quit", "relaunch"};
};

template <>
struct RecordTraits<HeldMessageStatus> {
  static constexpr std::string_view expecting = "struct HeldMessageStatus";
  static constexpr auto fields = std::tuple{field("message_count", &HeldMessageStatus::message_count),
                                            field("queue_count", &HeldMessageStatus::queue_count)};
};

template <>
struct RecordTraits<ReleaseProgress> {
  using R = ReleaseProgress;
  static constexpr std::string_view expecting = "struct ReleaseProgress";
  static constexpr auto fields =
      std::tuple{field("released", &R::released), field("failed", &R::failed), field("total", &R::total)};
};

template <>
struct EnumTraits<LeaveStage> {
  static constexpr std::array<std::string_view, 5> spellings{"publish_runs", "fetches", "earlier_release", "release",
                                                             "leaving"};
};

template <>
struct RecordTraits<LeaveProgress> {
  static constexpr std::string_view expecting = "struct LeaveProgress";
  static constexpr auto fields =
      std::tuple{field("stage", &LeaveProgress::stage), field("release", &LeaveProgress::release)};
};

template <>
struct RecordTraits<ReleaseConfirmation> {
  using R = ReleaseConfirmation;
  static constexpr std::string_view expecting = "struct ReleaseConfirmation";
  static constexpr auto fields =
      std::tuple{field("required", &R::required), field("held_message_count", &R::held_message_count),
                 field("held_queue_count", &R::held_queue_count),
                 field("staged_action_count", &R::staged_action_count)};
};

template <>
struct RecordTraits<ReleaseStatus> {
  static constexpr std::string_view expecting = "struct ReleaseStatus";
  static constexpr auto fields =
      std::tuple{field("held", &ReleaseStatus::held), field("progress", &ReleaseStatus::progress)};
};

template <>
struct RecordTraits<StartupProgress> {
  using R = StartupProgress;
  static constexpr std::string_view expecting = "struct StartupProgress";
  static constexpr auto fields =
      std::tuple{field("ready", &R::ready), field("step", &R::step), field("steps", &R::steps),
                 field("label", &R::label), field("step_fraction", &R::step_fraction)};
};

}  // namespace ombrel::records::codec
