#include "app_state/listed_queues.hpp"

#include "support/log.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

namespace ombrel::app_state {

namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::app_state";

records::AppError unlisted_queue(std::string_view queue_id, std::string_view queue_name, bool row_exists) {
  records::AppError error = records::AppError::queue_not_found(queue_name);
  support::log::warn(kLogTarget, "{} (queue id {}): {}", error.display_text(),
                     support::shown_text(queue_id, support::kShownNameBytes),
                     row_exists ? "the current connection did not list it" : "no row has that id");
  return error;
}

}  // namespace

support::awaitable<std::expected<database::QueueRow, records::AppError>> cached_queue_row(database::Database& database,
                                                                                          std::string queue_id,
                                                                                          std::string queue_name) {
  OMBREL_CO_TRY(auto row, co_await database.get_queue(queue_id));
  if (!row) co_return std::unexpected(unlisted_queue(queue_id, queue_name, false));
  co_return std::move(*row);
}

std::expected<void, records::AppError> listed_through(const database::QueueRow& row, std::string_view queue_name,
                                                      const std::string& identity) {
  if (row.listed_by == identity) return {};
  return std::unexpected(unlisted_queue(row.id, queue_name, true));
}

}  // namespace ombrel::app_state
