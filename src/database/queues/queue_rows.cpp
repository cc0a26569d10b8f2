#include "database/database.hpp"
#include "database/rows.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <fmt/format.h>

namespace ombrel::database {

DbResult<QueueRow> queue_from_row(const Row& row) {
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
  queue.listed_by = OMBREL_TRY(row.optional_text("listed_by"));
  return queue;
}

namespace {

DbResult<std::optional<QueueRow>> optional_queue(DbResult<std::optional<Row>> row) {
  const auto found = OMBREL_TRY(std::move(row));
  if (!found) return std::optional<QueueRow>();
  return std::optional<QueueRow>(OMBREL_TRY(queue_from_row(*found)));
}

}  // namespace

asio::awaitable<DbResult<std::optional<QueueRow>>> Database::get_queue(const std::string& id) {
  auto job = [id](Connection& c) {
    return optional_queue(c.fetch_optional("SELECT * FROM queues WHERE id = ?", {id}));
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<std::optional<QueueRow>>> Database::get_queue_by_url(const std::string& url) {
  auto job = [url](Connection& c) {
    return optional_queue(c.fetch_optional("SELECT * FROM queues WHERE url = ?", {url}));
  };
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

namespace {

constexpr std::string_view listed_queue_upsert =
    "INSERT INTO queues\n"
    "(id, queue_arn, name, url, region, queue_type, approximate_message_count, visibility_timeout,\n"
    "message_retention_period, dead_letter_queue, last_fetched, listed_by, updated_at)\n"
    "VALUES (?, NULL, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, ?, CURRENT_TIMESTAMP)\n"
    "ON CONFLICT(url) DO UPDATE SET\n"
    "name = excluded.name,\n"
    "region = excluded.region,\n"
    "queue_type = excluded.queue_type,\n"
    "listed_by = excluded.listed_by,\n"
    "updated_at = CURRENT_TIMESTAMP\n"
    "RETURNING *\n";

using ListedQueues = std::vector<std::pair<std::string, records::QueueRecord>>;

// The listed queues stored in order up to the first that fails: their rows, and that failure.
struct ListedRows {
  std::vector<QueueRow> rows;
  std::optional<DbError> failure;
};

// Two servers can name a queue by the same URL (two LocalStacks both write
// `sqs.<region>.localhost.localstack.cloud:4566`), and a URL has one row. The row stays with the
// connection that listed it: when another connection lists the URL, that row is set aside with
// all it holds (messages, view state, staged actions, history) under a URL no listing gives
// (the URL followed by " set aside " and the row's id, which no server knows) and an owner no
// connection is ("set aside from " and its connection), so that no fetch, tail, publish or move
// task of any connection takes it. Then the listing connection's own row of the URL, set aside
// before, comes back with its id; without one, the upsert makes a new row. A row no listing has
// claimed (stored before the store recorded the listing connection) is taken as it is.
constexpr std::string_view kSetAsideUrl = " set aside ";
constexpr std::string_view kSetAsideOwner = "set aside from ";

DbResult<void> take_url_for(Connection& c, const std::string& listed_by, const records::QueueRecord& queue) {
  const auto holder = OMBREL_TRY(c.fetch_optional("SELECT id, listed_by FROM queues WHERE url = ?", {queue.url}));
  if (holder) {
    const auto owner = OMBREL_TRY(holder->optional_text("listed_by"));
    if (!owner || *owner == listed_by) return {};
    OMBREL_TRY_VOID(c.execute("UPDATE queues SET url = ?1 || id, listed_by = ?2, updated_at = CURRENT_TIMESTAMP\n"
                              "WHERE id = ?3",
                              {queue.url + std::string(kSetAsideUrl), std::string(kSetAsideOwner) + *owner,
                               OMBREL_TRY(holder->text("id"))}));
  }
  OMBREL_TRY_VOID(c.execute(
      "UPDATE queues SET url = ?1, listed_by = ?2, updated_at = CURRENT_TIMESTAMP\n"
      "WHERE id = (SELECT id FROM queues WHERE name = ?3 AND listed_by = ?4 AND url = ?5 || id LIMIT 1)",
      {queue.url, listed_by, queue.name, std::string(kSetAsideOwner) + listed_by,
       queue.url + std::string(kSetAsideUrl)}));
  return {};
}

ListedRows upsert_in_order(Connection& c, const std::string& listed_by, const ListedQueues& queues) {
  ListedRows stored;
  stored.rows.reserve(queues.size());
  for (const auto& [id, queue] : queues) {
    if (auto taken = take_url_for(c, listed_by, queue); !taken) {
      stored.failure = std::move(taken).error();
      break;
    }
    auto row = stored_queue(
        c.fetch_optional(listed_queue_upsert, {id, queue.name, queue.url, queue.region, queue.queue_type, listed_by}));
    if (!row) {
      stored.failure = std::move(row).error();
      break;
    }
    stored.rows.push_back(std::move(*row));
  }
  return stored;
}

DbResult<std::vector<QueueRow>> rows_or_failure(ListedRows stored) {
  if (stored.failure) return std::unexpected(std::move(*stored.failure));
  return std::move(stored.rows);
}

// The ARN index admits one row per ARN, and one queue can be stored under several URLs (the same
// emulator on another port, localhost for 127.0.0.1, a changed endpoint). The row being written
// takes the ARN: any other row that holds it gives it up and keeps everything else.
DbResult<void> take_over_arn(Connection& transaction, const records::QueueRecord& queue) {
  if (!queue.queue_arn) return {};
  OMBREL_TRY(transaction.execute(
      "UPDATE queues SET queue_arn = NULL, updated_at = CURRENT_TIMESTAMP\nWHERE queue_arn = ? AND url <> ?",
      {*queue.queue_arn, queue.url}));
  return {};
}

}  // namespace

asio::awaitable<DbResult<std::vector<QueueRow>>> Database::upsert_listed_queues(std::string listed_by,
                                                                                ListedQueues queues) {
  auto job = [listed_by = std::move(listed_by),
              queues = std::move(queues)](Connection& c) -> DbResult<std::vector<QueueRow>> {
    // One durable commit for the whole listing instead of one per queue (a region of a thousand
    // queues would otherwise wait on a thousand). A failing statement is undone alone, so the
    // commit after it keeps the queues stored before it, as separate statements would have.
    auto one_commit = [&listed_by, &queues](Connection& transaction) -> DbResult<ListedRows> {
      return upsert_in_order(transaction, listed_by, queues);
    };
    if (auto stored = Database::run_in_transaction_on(c, one_commit)) return rows_or_failure(std::move(*stored));
    // The commit was lost: SQLite rolled the transaction back by itself (a full disk or an I/O
    // error met by a statement), or the commit failed. Nothing of it is stored, so the queues are
    // stored the way separate statements store them: each committed by itself, up to the first
    // that fails, whose own error is the answer.
    return rows_or_failure(upsert_in_order(c, listed_by, queues));
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<QueueRow>> Database::upsert_queue_details(const std::string& id,
                                                                   const records::QueueRecord& queue) {
  std::vector<Value> values = kept_queue_fields(queue);
  values.insert(values.begin(), id);
  auto job = [values = std::move(values), queue](Connection& c) -> DbResult<QueueRow> {
    OMBREL_TRY_VOID(take_over_arn(c, queue));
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
  co_return co_await run_in_transaction(std::move(job));
}

asio::awaitable<DbResult<std::optional<QueueRow>>> Database::update_queue_by_url(const records::QueueRecord& queue) {
  auto job = [values = kept_queue_fields(queue), queue](Connection& c) -> DbResult<std::optional<QueueRow>> {
    // A URL without a row takes nothing over: the ARN stays where it is.
    if (!OMBREL_TRY(c.fetch_optional("SELECT 1 FROM queues WHERE url = ?", {queue.url}))) return std::nullopt;
    OMBREL_TRY_VOID(take_over_arn(c, queue));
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
  co_return co_await run_in_transaction(std::move(job));
}

asio::awaitable<DbResult<void>> Database::mark_queue_fetched(const std::string& queue_id) {
  const std::string now = support::format_rfc3339(support::utc_now(), support::UtcDesignator::Offset);
  auto job = [queue_id, now](Connection& c) -> DbResult<void> {
    const auto changed = OMBREL_TRY(c.execute(
        "UPDATE queues\nSET last_fetched = ?, updated_at = CURRENT_TIMESTAMP\nWHERE id = ?", {now, queue_id}));
    if (changed != 1) {
      return std::unexpected(DbError::invalid_data(
          fmt::format("Expected to mark one queue fetched, but queue {} matched {}", queue_id, changed)));
    }
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

}  // namespace ombrel::database
