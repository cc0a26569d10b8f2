// Fetching a queue's messages into the cache ("fetch_messages") and cancelling a running fetch
// ("cancel_fetch_messages"). The fetch registers itself so that other operations can find and
// cancel it, runs, removes its registration and records the queue's last fetch time.
#include "app_state/listed_queues.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "external_payload_retrieval/settings.hpp"
#include "message_fetch/fetch.hpp"
#include "records/fetch.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

namespace ombrel::commands {
namespace {

constexpr std::int32_t kMaxFetchCount = 10'000;
constexpr std::int32_t kDefaultFetchCount = 10;
constexpr std::int32_t kDefaultVisibilityTimeout = 900;

std::string_view variant_name(records::FetchStopReason reason) {
  switch (reason) {
    case records::FetchStopReason::RequestedCountReached: return "RequestedCountReached";
    case records::FetchStopReason::NoMessagesAvailable: return "NoMessagesAvailable";
    case records::FetchStopReason::HeldMessagesBlockFurtherReceive: return "HeldMessagesBlockFurtherReceive";
    case records::FetchStopReason::PayloadLimitReached: return "PayloadLimitReached";
    case records::FetchStopReason::Cancelled: return "Cancelled";
    case records::FetchStopReason::Failed: return "Failed";
  }
  return "Failed";
}

// The warning of a last-fetch time that could not be recorded after messages were stored.
void warn_last_fetched_failure(const records::FetchMessagesResponse& response,
                               const std::expected<void, AppError>& outcome) {
  if (outcome || response.persisted_count == 0) return;
  support::log::warn(kLogTarget, "Failed to record last-fetched timestamp after persisting {} messages: {}",
                     response.persisted_count, outcome.error().display_text());
}

}  // namespace

support::awaitable<Outcome> fetch_messages(Context context, records::FetchMessagesRequest request) {
  const std::int32_t n = request.max_messages.value_or(kDefaultFetchCount);
  if (static_cast<std::uint32_t>(n) - 1u >= static_cast<std::uint32_t>(kMaxFetchCount)) {
    co_return failed(
        AppError::configuration(fmt::format("Message fetch count must be between 1 and {}", kMaxFetchCount)));
  }
  support::log::info(kLogTarget, "Fetching up to {} messages from queue {} in region {}", n, request.queue_name,
                     request.region);
  auto& state = *context.state;
  // What is received is hidden in SQS for the visibility timeout: nothing is received that the store
  // could not keep (its folder deleted under the running program).
  OMBREL_CO_TRY_VOID(database::folder_present(state.database->pool().options().folder));
  // Held in an optional so that the fetch is unregistered as soon as its run ends, before the
  // queue's last fetch time is written.
  std::optional<app_state::WorkRegistry::FetchRegistration> registration;
  {
    // Waits out a clear of the queue or a purge of local data. Registered before the service is
    // obtained: a purge that begins from here on cancels the fetch and waits for it before it
    // forgets the connection, so the service is not one of a connection the purge has forgotten.
    co_await wait_for_turn(context);
    auto registering = state.work->register_fetch(request.queue_id, request.queue_url, context.fetch);
    OMBREL_CO_TRY(auto registered, co_await std::move(registering));
    registration.emplace(std::move(registered));
    // Registered: a clear of the queue sent after this fetch finds it, and cancels it.
    turn_taken(context);
  }
  if (registration->cancel().is_cancelled()) {
    // Cancelled while it waited for its turn: it ends as a cancelled fetch does, having received nothing.
    records::FetchMessagesResponse cancelled{.requested_count = static_cast<std::uint64_t>(n),
                                             .stop_reason = records::FetchStopReason::Cancelled};
    support::log::info(kLogTarget, "Message fetch cancelled before it began receiving");
    co_return records::to_json(cancelled);
  }
  // A queue whose row a purge has deleted (the fetch written after it) can keep nothing it would
  // receive: refused before anything is received. A purge that begins from here on stops the fetch.
  OMBREL_CO_TRY(const auto row,
                co_await app_state::cached_queue_row(*state.database, request.queue_id, request.queue_name));
  OMBREL_CO_TRY(auto service, co_await state.connection->sqs_service(request.region));
  // What this service receives is cached under the row only when its endpoint and region listed
  // the row: a fetch written right after a save to another server would otherwise cache that
  // server's messages of a queue of the same name under this one.
  OMBREL_CO_TRY_VOID(app_state::listed_through(row, request.queue_name, service.connection, request.queue_url));

  auto settings = co_await external_payload_retrieval::load_payload_settings(*state.database);
  request.max_messages = n;
  request.visibility_timeout = request.visibility_timeout.value_or(kDefaultVisibilityTimeout);
  // A stop waits for the receives to be over whatever its wait for the fetch: what they bring is
  // then held for its release.
  auto receiving_over = [&registration] { registration->receiving_over(); };
  auto response =
      co_await message_fetch::run_fetch(state.database, state.held, service, request, settings, registration->cancel(),
                                        std::nullopt, registration->dropped(), receiving_over);
  registration.reset();

  std::expected<void, AppError> marked;
  if (response.persisted_count > 0) {
    auto stored = co_await state.database->mark_queue_fetched(request.queue_id);
    if (!stored) marked = std::unexpected(AppError(stored.error()));
  }
  warn_last_fetched_failure(response, marked);

  support::log::info(kLogTarget, "Message fetch finished: received={}, persisted={}, bytes={}, reason={}",
                     response.received_count, response.persisted_count, response.payload_bytes_received,
                     variant_name(response.stop_reason));
  co_return records::to_json(response);
}

support::awaitable<Outcome> cancel_fetch_messages(Context context, records::CancelFetchRequest request) {
  // Only the fetches written before this cancel: one written after it is left alone.
  if (context.state->work->cancel_fetch_sent_before(request.queue_url, context.arrival)) {
    support::log::info(kLogTarget, "Cancellation requested for fetch operation targeting queue URL: {}",
                       request.queue_url);
    co_return std::string("true");
  }
  support::log::info(kLogTarget, "No active fetch operation found for queue URL: {}", request.queue_url);
  co_return std::string("false");
}

}  // namespace ombrel::commands
