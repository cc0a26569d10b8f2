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
#include <memory>
#include <set>
#include <unordered_map>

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
                                                                            StageFollower follower,
                                                                            bool report_progress) {
  auto& state = *context.state;
  auto begin = state.work->begin_stopping_work(context.events, std::string(tail_stop));
  co_await std::move(begin);
  // The tails have stopped and every fetch is cancelled: what is held now, and whatever the queues
  // still at work (a fetch waiting for its receive's answer, a publish run about to delete what it
  // holds) hold once their work has ended, is this command's to give back. The commands written
  // after it, of every other queue, go on from here; those of the queues at work once their work has
  // ended and what they hold has been taken.
  const auto at_work = state.work->queues_at_work();
  std::set<std::string> busy_queues;
  auto busy_urls = std::make_shared<std::set<std::string>>();
  for (const auto& [queue_id, url] : at_work) {
    busy_queues.insert(queue_id);
    if (url) {
      busy_urls->insert(*url);
      continue;
    }
    // A publish run holds messages of its queue's URL; a queue whose row cannot be read holds
    // nothing this release could find by it.
    if (auto row = co_await state.database->get_queue(queue_id); row && *row) busy_urls->insert((*row)->url);
  }
  using Taken = std::unordered_map<held_messages::HeldReceiptKey, std::string, held_messages::HeldReceiptKeyHash>;
  auto taken_now = std::make_shared<Taken>();
  state.held->inspect([&](const held_messages::HeldReceiptRegistry& registry) {
    for (const auto& [key, receipt] : registry.receipts) taken_now->emplace(key, receipt.receipt_handle);
  });
  let_queues_go(context, busy_queues);
  // A release, save or purge written before this one may still be waiting (for the network, for a
  // queue's work): what follows acts on its outcome, while the queues let go above go on.
  co_await wait_for_earlier_answers(context);

  // A publish run holds messages it is about to delete: it ends before they are released.
  const std::optional<std::string> every_run;
  if (follower && state.work->publish_running(every_run)) follower(records::LeaveStage::PublishRuns, std::nullopt);
  co_await state.work->wait_for_publishes(every_run);
  // A fetch ends once its receive in flight has answered (or the wait for it has run out).
  if (follower && state.work->fetch_registered(std::nullopt)) follower(records::LeaveStage::Fetches, std::nullopt);
  auto finish = state.work->finish_stopping_work();
  co_await std::move(finish);
  held_messages::HeldMessages::ReleaseChoice which = [taken_now, busy_urls](const held_messages::HeldReceiptKey& key,
                                                                            const held_messages::HeldReceipt& receipt) {
    if (busy_urls->contains(key.queue_url)) return true;
    const auto it = taken_now->find(key);
    return it != taken_now->end() && it->second == receipt.receipt_handle;
  };
  held_messages::ReleaseFollower release_follower;
  if (follower) {
    release_follower.waiting = [follower] { follower(records::LeaveStage::EarlierRelease, std::nullopt); };
    release_follower.progress = [follower](const records::ReleaseProgress& progress) {
      follower(records::LeaveStage::Release, progress);
    };
  }
  std::optional<held_messages::ReleaseProgressEmitter> progress;
  if (report_progress) progress.emplace(context.events, std::move(release_follower));
  // Once they are taken, the commands of the queues that were at work go on too: the release's
  // answers from SQS hold none of them back.
  auto release = state.held->release(state.service_lookup(), std::move(which), std::move(progress),
                                     [&context] { let_queues_go(context); });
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
  // its stop finds them; those sent after it wait until it has stopped their queue's work and taken
  // what their queue holds.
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
