#pragma once
// Which connection a cached queue row belongs to. A row belongs to the endpoint and region whose
// listing stored or last claimed it (`database::QueueRow::listed_by`); what is received from, sent
// to or asked of a queue through a connection is done only for a row that connection listed, so a
// URL of one server is never carried to another server's queue of the same name.
#include "database/database.hpp"
#include "records/app_error.hpp"
#include "support/async.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ombrel::app_state {

// The row of `queue_id`, or QueueNotFound naming the queue as the request names it
// (`queue_name`) when there is none.
support::awaitable<std::expected<database::QueueRow, records::AppError>> cached_queue_row(database::Database& database,
                                                                                          std::string queue_id,
                                                                                          std::string queue_name);

// Nothing when the connection `identity` (`sqs_service::connection_identity`) listed the row;
// otherwise QueueNotFound naming the queue as `queue_name` does, as a missing row is refused (a row
// that another endpoint or region listed, or that no listing has claimed since the store began to
// record it). Logs which row it was.
// The row that holds `queue_url` when the connection `identity` listed it; otherwise QueueNotFound
// naming the queue by the URL's last path segment, as `listed_through` refuses. For the commands
// that name a queue by its URL.
support::awaitable<std::expected<database::QueueRow, records::AppError>> listed_queue_at(database::Database& database,
                                                                                         std::string queue_url,
                                                                                         std::string identity);

std::expected<void, records::AppError> listed_through(const database::QueueRow& row, std::string_view queue_name,
                                                      const std::string& identity);

// The same for a command that names the queue by its row and by a URL it calls with: the row must
// also hold that URL, or another queue's messages would be cached under it.
std::expected<void, records::AppError> listed_through(const database::QueueRow& row, std::string_view queue_name,
                                                      const std::string& identity, std::string_view queue_url);

}  // namespace ombrel::app_state
