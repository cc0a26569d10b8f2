// Each queue's view state in queue_ui_state: read back as it was saved, replaced whole on save.
#include "database/database.hpp"
#include "database/rows.hpp"
#include "support/result.hpp"

namespace ombrel::database {

namespace {

constexpr std::string_view kSaveQueueUiState =
    "INSERT INTO queue_ui_state\n"
    "(queue_id, active_mode, search_term, attribute_filter,\n"
    "date_range_start, date_range_end, selected_message_id,\n"
    "inspector_open, facet_filter_open, inspector_width, facet_filter_width, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)\n"
    "ON CONFLICT(queue_id) DO UPDATE SET\n"
    "active_mode = excluded.active_mode,\n"
    "search_term = excluded.search_term,\n"
    "attribute_filter = excluded.attribute_filter,\n"
    "date_range_start = excluded.date_range_start,\n"
    "date_range_end = excluded.date_range_end,\n"
    "selected_message_id = excluded.selected_message_id,\n"
    "inspector_open = excluded.inspector_open,\n"
    "facet_filter_open = excluded.facet_filter_open,\n"
    "inspector_width = excluded.inspector_width,\n"
    "facet_filter_width = excluded.facet_filter_width,\n"
    "updated_at = CURRENT_TIMESTAMP";

// Whether the queue's stored row already holds these values (the same order as the save's).
constexpr std::string_view kStoredAlready =
    "SELECT 1 FROM queue_ui_state WHERE queue_id = ? AND active_mode IS ? AND search_term IS ?\n"
    "AND attribute_filter IS ? AND date_range_start IS ? AND date_range_end IS ? AND selected_message_id IS ?\n"
    "AND inspector_open IS ? AND facet_filter_open IS ? AND inspector_width IS ? AND facet_filter_width IS ?";

// A flag column: NULL reads as false, any non-zero integer as true.
DbResult<bool> flag(const Row& row, std::string_view column) {
  return OMBREL_TRY(row.optional_integer(column)).value_or(0) != 0;
}

}  // namespace

DbResult<records::QueueUiState> queue_ui_state_from_row(const Row& row) {
  records::QueueUiState state;
  state.queue_id = OMBREL_TRY(row.text("queue_id"));
  state.active_mode = OMBREL_TRY(row.text("active_mode"));
  state.search_term = OMBREL_TRY(row.optional_text("search_term"));
  state.attribute_filter = OMBREL_TRY(row.optional_text("attribute_filter"));
  state.date_range_start = OMBREL_TRY(row.optional_text("date_range_start"));
  state.date_range_end = OMBREL_TRY(row.optional_text("date_range_end"));
  state.selected_message_id = OMBREL_TRY(row.optional_text("selected_message_id"));
  state.inspector_open = OMBREL_TRY(flag(row, "inspector_open"));
  state.facet_filter_open = OMBREL_TRY(flag(row, "facet_filter_open"));
  state.inspector_width = OMBREL_TRY(row.optional_real("inspector_width"));
  state.facet_filter_width = OMBREL_TRY(row.optional_real("facet_filter_width"));
  state.updated_at = OMBREL_TRY(row.text("updated_at"));
  return state;
}

asio::awaitable<DbResult<std::optional<records::QueueUiState>>> Database::get_queue_ui_state(
    const std::string& queue_id) {
  auto job = [queue_id](Connection& c) -> DbResult<std::optional<records::QueueUiState>> {
    const auto row = OMBREL_TRY(c.fetch_optional("SELECT * FROM queue_ui_state WHERE queue_id = ?", {queue_id}));
    if (!row) return std::optional<records::QueueUiState>();
    return std::optional<records::QueueUiState>(OMBREL_TRY(queue_ui_state_from_row(*row)));
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<void>> Database::save_queue_ui_state(const records::SaveQueueUiStateRequest& state) {
  std::vector<Value> values{
      state.queue_id,
      state.active_mode,
      value_of(state.search_term),
      value_of(state.attribute_filter),
      value_of(state.date_range_start),
      value_of(state.date_range_end),
      value_of(state.selected_message_id),
      std::int64_t{state.inspector_open ? 1 : 0},
      std::int64_t{state.facet_filter_open ? 1 : 0},
      value_of(state.inspector_width),
      value_of(state.facet_filter_width),
  };
  // A state the row already holds is not written: a write waits for every read running in the
  // store (and the reads behind it wait for the write), and the page saves what it has just read.
  // Otherwise one statement on its own: a queue without a row is refused by the foreign key.
  auto job = [values = std::move(values)](Connection& c) -> DbResult<void> {
    if (OMBREL_TRY(c.fetch_optional(kStoredAlready, values))) return {};
    OMBREL_TRY_VOID(c.execute(kSaveQueueUiState, values));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

}  // namespace ombrel::database
