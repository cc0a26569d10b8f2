// The release commands: what a cleanup action would release ("get_release_confirmation"), the held
// counts and the last release's progress ("get_release_status"), and releasing everything now
// ("release_held_messages").
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "held_messages/held_messages.hpp"
#include "records/lifecycle.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace ombrel::commands {
namespace {

struct AllQueues {};
struct NoSuchQueue {};
using QueueFilter = std::variant<AllQueues, std::string, NoSuchQueue>;

// Which held messages a cleanup action concerns: all, one queue URL, or none (an unknown queue).
support::awaitable<std::expected<QueueFilter, AppError>> cleanup_queue_filter(const app_state::AppState& state,
                                                                              const records::CleanupAction& action) {
  const std::string* queue_id = action.queue_id();
  if (queue_id == nullptr) co_return QueueFilter(AllQueues{});
  OMBREL_CO_TRY(const auto row, co_await state.database->get_queue(*queue_id));
  if (!row) co_return QueueFilter(NoSuchQueue{});
  co_return QueueFilter(row->url);
}

std::uint32_t clamp_count(std::int64_t count) {
  constexpr std::int64_t limit = std::numeric_limits<std::uint32_t>::max();
  return count < 0 || count > limit ? static_cast<std::uint32_t>(limit) : static_cast<std::uint32_t>(count);
}

}  // namespace

support::awaitable<Outcome> get_release_confirmation(Context context, records::CleanupAction request) {
  auto& state = *context.state;

  auto filter = co_await cleanup_queue_filter(state, request);
  if (!filter) co_return failed(std::move(filter).error());
  if (std::holds_alternative<NoSuchQueue>(*filter)) co_return records::to_json(records::ReleaseConfirmation{});

  std::optional<std::string> queue_url;
  if (auto* url = std::get_if<std::string>(&*filter)) queue_url = *url;
  auto held = state.held->count(queue_url, held_messages::now());

  std::optional<std::string> queue_id;
  if (const std::string* id = request.queue_id()) queue_id = *id;
  auto counted = co_await state.database->count_staged_actions(queue_id);
  if (!counted) co_return failed(counted.error());

  records::ReleaseConfirmation confirmation{held.message_count != 0, held.message_count, held.queue_count,
                                            clamp_count(*counted)};
  co_return records::to_json(confirmation);
}

support::awaitable<Outcome> get_release_status(Context context) {
  auto& state = *context.state;
  records::ReleaseStatus status;
  status.held = state.held->count(std::nullopt, held_messages::now());
  status.progress = state.held->release_progress();
  co_return records::to_json(status);
}

support::awaitable<held_messages::ReleaseOutcome> stop_work_and_release_all(const Context& context,
                                                                            std::string_view tail_stop,
                                                                            StageFollower follower) {
  // A publish run holds messages it is about to delete: it ends before they are released.
  const std::optional<std::string> every_run;
  auto& state = *context.state;
  if (follower && state.work->publish_running(every_run)) follower(records::LeaveStage::PublishRuns, std::nullopt);
  co_await state.work->wait_for_publishes(every_run);
  // A fetch ends once its receive in flight has answered (or the wait for it has run out).
  if (follower && state.work->fetch_registered(std::nullopt)) follower(records::LeaveStage::Fetches, std::nullopt);
  auto stop_work = state.work->stop_in_flight_work(context.events, std::string(tail_stop));
  co_await std::move(stop_work);
  const std::optional<std::string> every_queue;
  held_messages::ReleaseFollower release_follower;
  if (follower) {
    release_follower.waiting = [follower] { follower(records::LeaveStage::EarlierRelease, std::nullopt); };
    release_follower.progress = [follower](const records::ReleaseProgress& progress) {
      follower(records::LeaveStage::Release, progress);
    };
  }
  std::optional<held_messages::ReleaseProgressEmitter> progress(std::in_place, context.events,
                                                                std::move(release_follower));
  auto release = state.held->release(state.service_lookup(), every_queue, std::move(progress));
  held_messages::ReleaseOutcome released = co_await std::move(release);
  co_return released;
}

std::optional<std::string> stay_hidden_text(const held_messages::ReleaseOutcome& released) {
  if (released.stay_hidden == 0) return std::nullopt;
  std::string until = "their visibility timeout ends";
  if (released.hidden_until) {
    until +=
        ", at the latest " + support::format_rfc3339(std::chrono::floor<std::chrono::seconds>(*released.hidden_until));
  }
  std::string text =
      fmt::format("{} of {} held messages could not be returned to their queues; they stay hidden until {}",
                  released.stay_hidden, released.progress.total, until);
  // The reasons are already shown as outside text (escaped, cut, without a URL's password).
  if (!released.reasons.empty()) text += fmt::format(". The endpoint answered: {}", fmt::join(released.reasons, "; "));
  return text;
}

support::awaitable<Outcome> release_held_messages(Context context) {
  // The fetches and tails of every queue sent before this release register or start first, so that
  // its stop finds them; those sent after it wait until it has answered.
  co_await wait_for_turn(context);
  const held_messages::ReleaseOutcome released = co_await stop_work_and_release_all(context, kTailStopReleasing);
  // Messages SQS did not take back stay hidden from every consumer: the answer says how many, until
  // when and why, rather than letting the caller go on as if the queues had them again. What can
  // never be returned (its queue or message gone, its endpoint no longer reached) has left the
  // registry and is not counted.
  if (auto text = stay_hidden_text(released)) co_return failed(AppError::aws_sdk(std::move(*text)));
  co_return ok_null();
}

}  // namespace ombrel::commands
