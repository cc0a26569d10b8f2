/*
 * Finds the stored row of a queue by id or by URL and checks that it belongs to the connection in
 * use. The lookup by URL includes that check, while `cached_queue_row` leaves it out, so a row it
 * returns still has to go through `listed_through` where the connection matters. Refusals made
 * here share one queue-not-found error, and the log tells them apart.
 */
#include "app_state/listed_queues.hpp"

#include "sqs_service/service.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

namespace ombrel::app_state {

namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::app_state";

// `queue` is the id or the URL the request named the queue by.
records::AppError unlisted_queue(std::string_view queue, std::string_view queue_name, std::string_view why) {
  // The error is built from the queue's name alone; the id or URL and the reason go only to the
  // log.
  records::AppError error = records::AppError::queue_not_found(queue_name);
  support::log::warn(kLogTarget, "{} ({}): {}", error.display_text(),
                     support::shown_text(queue, support::kShownNameBytes), why);
  return error;
}

constexpr std::string_view kNoRow = "no row holds it";
constexpr std::string_view kNotListed = "the current connection did not list it";

}  // namespace

// The strings are taken by value because the coroutine may suspend during the lookup; `database`
// is a reference and must outlive it.
support::awaitable<std::expected<database::QueueRow, records::AppError>> cached_queue_row(database::Database& database,
                                                                                          std::string queue_id,
                                                                                          std::string queue_name) {
  OMBREL_CO_TRY(auto row, co_await database.get_queue(queue_id));
  if (!row) co_return std::unexpected(unlisted_queue(queue_id, queue_name, kNoRow));
  co_return std::move(*row);
}

support::awaitable<std::expected<database::QueueRow, records::AppError>> listed_queue_at(database::Database& database,
                                                                                         std::string queue_url,
                                                                                         std::string identity) {
  // Taken from the URL before the lookup, so that a refusal can name the queue even when there is
  // no row.
  const std::string name = sqs_service::queue_from_url("", queue_url).name;
  OMBREL_CO_TRY(auto row, co_await database.get_queue_by_url(queue_url));
  if (!row) co_return std::unexpected(unlisted_queue(queue_url, name, kNoRow));
  OMBREL_CO_TRY_VOID(listed_through(*row, name, identity));
  co_return std::move(*row);
}

std::expected<void, records::AppError> listed_through(const database::QueueRow& row, std::string_view queue_name,
                                                      const std::string& identity) {
  if (row.listed_by == identity) return {};
  return std::unexpected(unlisted_queue(row.id, queue_name, kNotListed));
}

// The connection is checked first, so a row that fails both tests is logged as not listed. The
// URLs are compared as they stand: a trailing slash on one side is enough to refuse.
std::expected<void, records::AppError> listed_through(const database::QueueRow& row, std::string_view queue_name,
                                                      const std::string& identity, std::string_view queue_url) {
  OMBREL_TRY_VOID(listed_through(row, queue_name, identity));
  if (row.url != queue_url) return std::unexpected(unlisted_queue(row.id, queue_name, "its row holds another URL"));
  return {};
}

}  // namespace ombrel::app_state
