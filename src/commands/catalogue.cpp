// The queue catalogue: the queues of a region ("list_queues"), their summaries pushed one event per
// queue ("hydrate_queue_summaries"), one queue's every attribute ("get_queue_details") and the
// source queues of a dead-letter queue ("list_dead_letter_source_queues"). A queue keeps the id its
// URL was first stored under for as long as its row exists; the commands that name a queue by URL
// read it only through the connection that listed its row.
#include "app_state/listed_queues.hpp"
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "records/events.hpp"
#include "sqs_service/catalogue.hpp"
#include "sqs_service/hydration.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/uuid.hpp"

namespace ombrel::commands {
namespace {

// How many summary reads one hydration keeps in flight.
constexpr std::size_t kHydrationReads = 6;

}  // namespace

support::awaitable<Outcome> list_queues(Context context, records::ListQueuesRequest request) {
  OMBREL_CO_TRY(auto service, co_await context.state->connection->sqs_service(request.region));
  OMBREL_CO_TRY(auto urls, co_await sqs_service::list_queue_urls(service, std::move(request.queue_name_prefix)));

  // A fresh id is drawn for every queue; a row keeps the one its URL was first stored with.
  std::vector<std::pair<std::string, records::QueueRecord>> listed;
  listed.reserve(urls.size());
  for (const auto& url : urls)
    listed.emplace_back(support::new_uuid_v4(), sqs_service::queue_from_url(request.region, url));
  // The rows belong to the endpoint and region this listing went to.
  OMBREL_CO_TRY(auto rows, co_await context.state->database->upsert_listed_queues(service.connection, listed));
  std::vector<records::QueueRecord> queues;
  queues.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    queues.push_back(std::move(listed[i].second));
    queues.back().id = std::move(rows[i].id);
  }
  co_return records::to_json(queues);
}

support::awaitable<Outcome> hydrate_queue_summaries(Context context, std::string region,
                                                    std::vector<std::string> queue_urls, std::string session) {
  OMBREL_CO_TRY(auto service, co_await context.state->connection->sqs_service(region));
  auto token = context.state->work->hydration_token();
  if (queue_urls.empty()) co_return ok_null();

  auto state = context.state;
  auto events = context.events;
  auto handle = [state, events, session, connection = service.connection](std::string queue_url,
                                         sqs_service::SummaryResult result) -> support::awaitable<void> {
    records::QueueSummaryUpdateEvent event{session, queue_url};
    if (result) {
      // Only the row this connection listed takes what it read.
      if (!co_await app_state::listed_queue_at(*state->database, queue_url, connection)) co_return;
      auto row = co_await state->database->update_queue_by_url(*result);
      if (!row) {
        support::log::warn(kLogTarget, "Failed to cache hydrated queue summary for {}: {}", queue_url,
                           row.error().display_text());
      } else if (!*row) {
        co_return;  // not a listed queue: nothing to report
      } else {
        result->id = (*row)->id;
      }
      event.summary = std::move(*result);
    } else {
      event.error = result.error().display_text();
      event.error_detail = std::move(result).error();
    }
    if (!records::emit(*events, records::events::queue_summary_update, event)) {
      support::log::warn(kLogTarget, "Failed to emit queue summary update for {}: {}", queue_url,
                         "the page did not take the event");
    }
  };
  co_await sqs_service::hydrate_summaries(std::move(service), std::move(queue_urls), std::move(token),
                                          kHydrationReads, std::move(handle));
  co_return ok_null();
}

// A queue named by its URL is asked of the connection in use only when that connection listed the
// URL's row; otherwise another server's queue of the same URL would be read into the row.
support::awaitable<Outcome> get_queue_details(Context context, std::string queue_url, std::string region) {
  OMBREL_CO_TRY(auto service, co_await context.state->connection->sqs_service(region));
  OMBREL_CO_TRY(auto listed,
                co_await app_state::listed_queue_at(*context.state->database, queue_url, service.connection));
  OMBREL_CO_TRY(auto queue, co_await sqs_service::get_queue_attributes(std::move(service), queue_url));
  OMBREL_CO_TRY(auto row, co_await context.state->database->upsert_queue_details(listed.id, queue));
  queue.id = std::move(row.id);
  co_return records::to_json(queue);
}

support::awaitable<Outcome> list_dead_letter_source_queues(Context context, std::string queue_url, std::string region) {
  OMBREL_CO_TRY(auto service, co_await context.state->connection->sqs_service(region));
  OMBREL_CO_TRY_VOID(co_await app_state::listed_queue_at(*context.state->database, queue_url, service.connection));
  OMBREL_CO_TRY(auto sources, co_await sqs_service::list_dead_letter_source_queues(std::move(service), queue_url));
  co_return records::to_json(sources);
}

}  // namespace ombrel::commands
