#include "database/database.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <fmt/format.h>

namespace ombrel::database {

DbResult<QueueRow> Database::queue_from_row(const Row& row) {
  QueueRow queue;
  // A last-fetch time that does not parse reads as never fetched.
  if (auto last_fetched = OMBREL_TRY(row.optional_text("last_fetched"))) {
    if (auto parsed = support::parse_rfc3339_time(*last_fetched)) queue.last_fetched = *parsed;
  }
  queue.id = OMBREL_TRY(row.text("id"));
  queue.queue_arn = OMBREL_TRY(row.optional_text("queue_arn"));
  queue.name = OMBREL_TRY(row.text("name"));
  queue.url = OMBREL_TRY(row.text("url"));
  queue.region = OMBREL_TRY(row.text("region"));
  queue.queue_type = OMBREL_TRY(row.text("queue_type"));
  queue.approximate_message_count = OMBREL_TRY(row.optional_integer("approximate_message_count"));
  queue.visibility_timeout = OMBREL_TRY(row.optional_int32("visibility_timeout"));
  queue.message_retention_period = OMBREL_TRY(row.optional_int32("message_retention_period"));
  queue.dead_letter_queue = OMBREL_TRY(row.optional_text("dead_letter_queue"));
  return queue;
}

namespace {

DbResult<std::optional<QueueRow>> optional_queue(DbResult<std::optional<Row>> row) {
  const auto found = OMBREL_TRY(std::move(row));
  if (!found) return std::optional<QueueRow>();
  return std::optional<QueueRow>(OMBREL_TRY(Database::queue_from_row(*found)));
}

}  // namespace

asio::awaitable<DbResult<std::optional<QueueRow>>> Database::get_queue(const std::string& id) {
  auto job = [id](Connection& c) { return optional_queue(c.fetch_optional("SELECT * FROM queues WHERE id = ?", {id})); };
  co_return co_await run_on_connection(std::move(job));
}

namespace {

// The nine fields a queue row keeps, in the order of the statements' columns: queue_arn, name,
// url, region, queue_type, approximate_message_count, visibility_timeout,
// message_retention_period, dead_letter_queue.
std::vector<Value> kept_queue_fields(const records::QueueRecord& queue) {
  return {value_of(queue.queue_arn),
          queue.name,
          queue.url,
          queue.region,
          queue.queue_type,
          value_of(queue.approximate_message_count),
          value_of(queue.visibility_timeout),
          value_of(queue.message_retention_period),
          value_of(queue.dead_letter_queue)};
}

// An upsert ... RETURNING always gives its row; no row would be a fault of the statement.
DbResult<QueueRow> stored_queue(DbResult<std::optional<Row>> row) {
  auto found = OMBREL_TRY(optional_queue(std::move(row)));
  if (!found) return std::unexpected(DbError::invalid_data("the queue upsert returned no row"));
  return std::move(*found);
}

}  // namespace

asio::awaitable<DbResult<std::vector<QueueRow>>> Database::upsert_listed_queues(
    std::vector<std::pair<std::string, records::QueueRecord>> queues) {
  // One durable commit for the whole listing instead of one per queue (a region of a thousand
  // queues would otherwise wait on a thousand). A failing statement is undone alone, so committing
  // after it keeps the queues stored before it, as separate statements would have.
  auto job = [queues = std::move(queues)](Connection& c) -> DbResult<std::vector<QueueRow>> {
    OMBREL_TRY_VOID(c.begin_immediate());
    std::vector<QueueRow> rows;
    rows.reserve(queues.size());
    std::optional<DbError> failure;
    for (const auto& [id, queue] : queues) {
      auto row = stored_queue(c.fetch_optional(
          "INSERT INTO queues\n"
          "(id, queue_arn, name, url, region, queue_type, approximate_message_count, visibility_timeout,\n"
          "message_retention_period, dead_letter_queue, last_fetched, updated_at)\n"
          "VALUES (?, NULL, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, CURRENT_TIMESTAMP)\n"
          "ON CONFLICT(url) DO UPDATE SET\n"
          "name = excluded.name,\n"
          "region = excluded.region,\n"
          "queue_type = excluded.queue_type,\n"
          "updated_at = CURRENT_TIMESTAMP\n"
          "RETURNING *\n",
          {id, queue.name, queue.url, queue.region, queue.queue_type}));
      if (!row) {
        failure = std::move(row).error();
        break;
      }
      rows.push_back(std::move(*row));
    }
    if (auto committed = c.commit(); !committed) {
      c.rollback();
      return std::unexpected(std::move(committed).error());
    }
    if (failure) return std::unexpected(std::move(*failure));
    return rows;
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<QueueRow>> Database::upsert_queue_details(const std::string& id,
                                                                   const records::QueueRecord& queue) {
  std::vector<Value> values = kept_queue_fields(queue);
  values.insert(values.begin(), id);
  auto job = [values = std::move(values)](Connection& c) {
    return stored_queue(c.fetch_optional(
        "INSERT INTO queues\n"
        "(id, queue_arn, name, url, region, queue_type, approximate_message_count, visibility_timeout,\n"
        "message_retention_period, dead_letter_queue, last_fetched, updated_at)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, CURRENT_TIMESTAMP)\n"
        "ON CONFLICT(url) DO UPDATE SET\n"
        "queue_arn = COALESCE(excluded.queue_arn, queues.queue_arn),\n"
        "name = excluded.name,\n"
        "region = excluded.region,\n"
        "queue_type = excluded.queue_type,\n"
        "approximate_message_count = excluded.approximate_message_count,\n"
        "visibility_timeout = excluded.visibility_timeout,\n"
        "message_retention_period = excluded.message_retention_period,\n"
        "dead_letter_queue = excluded.dead_letter_queue,\n"
        "updated_at = CURRENT_TIMESTAMP\n"
        "RETURNING *\n",
        values));
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<std::optional<QueueRow>>> Database::update_queue_by_url(const records::QueueRecord& queue) {
  auto job = [values = kept_queue_fields(queue)](Connection& c) {
    return optional_queue(c.fetch_optional(
        "UPDATE queues SET\n"
        "queue_arn = COALESCE(?1, queue_arn),\n"
        "name = ?2, region = ?4, queue_type = ?5,\n"
        "approximate_message_count = ?6, visibility_timeout = ?7, message_retention_period = ?8,\n"
        "dead_letter_queue = ?9,\n"
        "updated_at = CURRENT_TIMESTAMP\n"
        "WHERE url = ?3\n"
        "RETURNING *",
        values));
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<void>> Database::mark_queue_fetched(const std::string& queue_id) {
  const std::string now = support::format_rfc3339(support::utc_now(), support::UtcDesignator::Offset);
  auto job = [queue_id, now](Connection& c) -> DbResult<void> {
    const auto changed = OMBREL_TRY(c.execute("UPDATE queues\nSET last_fetched = ?, updated_at = CURRENT_TIMESTAMP\nWHERE id = ?",
                                              {now, queue_id}));
    if (changed != 1) {
      return std::unexpected(DbError::invalid_data(
          fmt::format("Expected to mark one queue fetched, but queue {} matched {}", queue_id, changed)));
    }
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

}  // namespace ombrel::database
