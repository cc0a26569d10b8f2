// The task of one live tail and its poll cycle.
#include "live_tail/live_tail.hpp"

#include "database/database.hpp"
#include "external_payload_retrieval/settings.hpp"
#include "records/events.hpp"
#include "records/fetch.hpp"
#include "sqs_service/messages.hpp"
#include "support/log.hpp"
#include "support/race.hpp"

namespace ombrel::live_tail {

namespace {

// One receive: at most one message, hidden for one second, waiting at most one second for it.
constexpr int kBatchSize = 1;
constexpr int kVisibilityTimeout = 1;
constexpr int kWaitTime = 1;

// The emit of an event that the page did not take is logged with this text.
constexpr std::string_view kNotTaken = "the page did not take the event";

// Marks the tail as stopped on its own, which tells the page why (unless a stop from outside has
// taken the tail out meanwhile and told it already).
void announce_stop(app_state::AppState& state, support::EventSink& events, const LiveTailTarget& target,
                   const support::CancellationToken& token, std::string reason) {
  state.work->mark_live_tail_stopped(events, target.queue_id, token, std::move(reason));
}

}  // namespace

support::awaitable<RedriveLimit> read_redrive_limit(app_state::AppStatePtr state, std::string region,
                                                    std::string queue_url, support::CancellationToken abandon) {
  auto service = co_await state->connection->sqs_service(std::move(region));
  if (!service) {
    support::log::warn(kLogTarget, "Live tail could not reach SQS to read the redrive policy: {}",
                       service.error().display_text());
    co_return RedriveLimit::unknown();
  }
  auto summary = co_await sqs_service::get_queue_summary(std::move(*service), std::move(queue_url), std::move(abandon));
  if (!summary) {
    support::log::warn(kLogTarget, "Live tail could not read the queue's redrive policy: {}",
                       summary.error().display_text());
    co_return RedriveLimit::unknown();
  }
  co_return max_receive_count(summary->redrive_policy_json);
}

support::awaitable<bool> poll_once(app_state::AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                   const LiveTailTarget& target, LiveTailState& live,
                                   const support::CancellationToken& token) {
  auto lookup = state->connection->sqs_service(target.region);
  auto service = co_await support::race_cancellation(std::move(lookup), token);
  if (!service) co_return true;
  if (!*service) {
    const std::string reason = service->error().display_text();
    support::log::warn(kLogTarget, "Failed to get SQS service for live tail: {}", reason);
    announce_stop(*state, *events, target, token, reason);
    co_return true;
  }

  // Nothing is received that the store could not keep (its folder deleted under the running
  // program): the tail stops and says why.
  if (auto present = database::folder_present(state->database->pool().options().folder); !present) {
    const std::string reason = present.error().display_text();
    support::log::warn(kLogTarget, "Live tail stopped: {}", reason);
    announce_stop(*state, *events, target, token, reason);
    co_return true;
  }

  support::CancellationToken abandon;
  auto receive = sqs_service::receive_messages(**service, target.queue_url, kBatchSize, kVisibilityTimeout, kWaitTime,
                                               abandon);
  auto received = co_await support::race_cancellation(std::move(receive), token, abandon);
  if (!received) co_return true;
  if (!*received) {
    const std::string reason = received->error().display_text();
    support::log::warn(kLogTarget, "Live tail fetch failed: {}", reason);
    announce_stop(*state, *events, target, token, reason);
    co_return true;
  }

  const auto received_at = support::utc_now();
  std::vector<TimedReceivedMessage> batch;
  batch.reserve((*received)->size());
  for (auto& message : **received) batch.push_back(TimedReceivedMessage{std::move(message), received_at});
  Observation observation = live.observe(std::move(batch));

  auto load = external_payload_retrieval::load_payload_settings(*state->database);
  auto settings = co_await support::race_cancellation(std::move(load), token);
  if (!settings || token.is_cancelled()) co_return true;

  // The write is not raced: once begun it ends before the task does (see live_tail.hpp). The token
  // stops an automatic S3 read, never the caching.
  message_ingestion::IngestionContext context{state->database, state->held,        **service,
                                              target.queue_id, target.queue_name,  target.queue_url,
                                              target.region,   kVisibilityTimeout, std::move(*settings),
                                              token,           std::nullopt,       {}};
  auto outcome = co_await message_ingestion::ingest_received_messages(
      std::move(context), std::move(observation.new_messages), std::nullopt);
  if (token.is_cancelled()) co_return true;
  if (outcome.error) {
    support::log::warn(kLogTarget, "Failed to cache live tail messages: {}", outcome.error->display_text());
  } else if (outcome.persisted_count > 0) {
    if (!records::emit(*events, records::events::live_tail_update,
                       records::LiveTailUpdateEvent{target.queue_id, outcome.persisted_count})) {
      support::log::warn(kLogTarget, "Failed to emit live tail update event: {}", kNotTaken);
    }
  }

  if (!observation.warning) co_return false;
  std::string reason = redrive_warning(*observation.warning);
  support::log::info(kLogTarget, "Live tail stopped: {}", reason);
  announce_stop(*state, *events, target, token, std::move(reason));
  co_return true;
}

support::awaitable<void> run_live_tail(app_state::AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                       LiveTailTarget target, support::CancellationToken token) {
  support::CancellationToken abandon;
  auto read = read_redrive_limit(state, target.region, target.queue_url, abandon);
  auto limit = co_await support::race_cancellation(std::move(read), token, abandon);
  if (!limit) co_return;

  LiveTailState live;
  live.redrive_limit = *limit;
  live.is_fifo = is_fifo_queue_name(target.queue_name);

  // A fixed schedule: the first tick at once, then every 3 seconds; ticks missed by a long cycle
  // follow at once, one after another, until the schedule has caught up.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    const auto until_tick = next_tick - std::chrono::steady_clock::now();
    const bool ticked = co_await support::sleep_for(until_tick, token);
    if (!ticked) co_return;
    next_tick += kPollInterval;
    // A FIFO queue hands out nothing more of a group while its first message is held: one sample is
    // all a tail takes there.
    if (live.is_fifo && live.received_any) continue;
    const bool ended = co_await poll_once(state, events, target, live, token);
    if (ended) co_return;
  }
}

}  // namespace ombrel::live_tail
