#pragma once
// The events pushed to the page: each one's name and the record its payload is written from, and
// the one way to send them.
//
//   if (!records::emit(*events, records::events::live_tail_update, update)) log::warn(...);
//
// `emit` writes the record as compact JSON text and hands it to the sink; it answers whether the
// sink took the event, and each caller decides whether a refused event is worth a log line.
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "support/command_bridge.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace ombrel::records {
namespace events {

// An event of the page: its name, typed by the record of its payload.
template <class R>
struct Event {
  std::string_view name;
};

// A publish run's progress after each action.
inline constexpr Event<PublishProgress> publish_progress{"publish-progress"};
// A release's progress after each batch.
inline constexpr Event<ReleaseProgress> release_progress{"release-progress"};
// What a quit or relaunch is waiting for, at each change of its stage and after each batch of its
// own release.
inline constexpr Event<LeaveProgress> leave_progress{"leave-progress"};
// The held message and queue counts, whenever they change.
inline constexpr Event<HeldMessageStatus> held_messages_changed{"held-messages-changed"};
// New messages a live tail stored.
inline constexpr Event<LiveTailUpdateEvent> live_tail_update{"live-tail-update"};
// A live tail that no longer runs.
inline constexpr Event<LiveTailStoppedEvent> live_tail_stopped{"live-tail-stopped"};
// How far start-up has come, at each step of bringing the store up to date and when the core is ready.
inline constexpr Event<StartupProgress> startup_progress{"startup-progress"};
// One queue's summary (or its failure) during a hydration.
inline constexpr Event<QueueSummaryUpdateEvent> queue_summary_update{"queue-summary-update"};

// The shell's: the id of a chosen menu item of the program's own ("open-settings", ...).
inline constexpr Event<std::string> menu_command{"menu-command"};
// The shell's: one step of an update's download, {"rid", "event", "data"} as the updater's callers
// read it, built by the shell.
inline constexpr Event<nlohmann::json> update_download{"update-download"};
// The shell's: the window is asked to close (delivered by the window itself, payload null).
inline constexpr Event<std::nullptr_t> close_requested{"close-requested"};

}  // namespace events

// The compact JSON text of an event's payload.
template <class R>
std::string event_text(const R& record) {
  if constexpr (std::is_same_v<R, nlohmann::json>) {
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (std::is_same_v<R, std::nullptr_t>) {
    return "null";
  } else {
    return to_json(record);
  }
}

// Sends `record` as `event` through `sink`; false when the sink did not take it.
template <class R>
bool emit(support::EventSink& sink, events::Event<R> event, const std::type_identity_t<R>& record) {
  return sink.emit(event.name, event_text(record));
}

}  // namespace ombrel::records
