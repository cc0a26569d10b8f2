#include "database/message_query.hpp"

#include "database/database.hpp"

#include "support/base64.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <utility>

namespace ombrel::database {

namespace {

using records::AppError;

bool is_token_character(UChar32 c) {
  if (c < 0) return false;  // an ill-formed byte separates tokens
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::optional<std::string> build_match_expression(const std::optional<std::string>& search_term) {
  if (!search_term) return std::nullopt;
  const std::string& term = *search_term;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(term.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(term.size(), INT32_MAX));
  std::string expression;
  std::int32_t offset = 0;
  std::int32_t token_start = -1;
  // Tokens hold only letters and digits, never a quote, so each can be quoted as it is and no
  // text of the user's can change the MATCH syntax.
  auto close_token = [&](std::int32_t end) {
    if (token_start < 0) return;
    if (!expression.empty()) expression.push_back(' ');
    expression.push_back('"');
    expression.append(term, static_cast<std::size_t>(token_start), static_cast<std::size_t>(end - token_start));
    expression += "\"*";
    token_start = -1;
  };
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (is_token_character(c)) {
      if (token_start < 0) token_start = start;
    } else {
      close_token(start);
    }
  }
  close_token(length);
  if (expression.empty()) return std::nullopt;
  return expression;
}

std::expected<std::int64_t, AppError> parse_date_bound(std::string_view text) {
  auto instant = support::parse_rfc3339_instant(text, support::Rfc3339Range::AnyYear);
  if (!instant) {
    return std::unexpected(AppError::configuration(fmt::format("Invalid RFC3339 timestamp '{}': {}", text, instant.error())));
  }
  return instant->epoch_milliseconds();
}

std::string encode_cursor(const records::MessageQueryCursor& cursor) {
  return support::base64url_encode(records::to_json(cursor));
}

std::expected<records::MessageQueryCursor, AppError> decode_cursor(std::string_view text) {
  auto bytes = support::base64url_decode(text);
  if (!bytes) return std::unexpected(AppError::configuration(fmt::format("Invalid message query cursor: {}", bytes.error())));
  auto cursor = records::from_json<records::MessageQueryCursor>(*bytes);
  if (!cursor) return std::unexpected(AppError::configuration(fmt::format("Invalid message query cursor: {}", cursor.error())));
  return *cursor;
}

std::expected<MessageQueryPlan, AppError> plan_message_query(const records::QueryCachedMessagesRequest& request) {
  if (request.page_size <= 0) return std::unexpected(AppError::configuration("page_size must be greater than zero"));
  MessageQueryPlan plan;
  plan.queue_id = request.queue_id;
  plan.match_expression = build_match_expression(request.search_term);
  if (request.date_range_start) plan.start_ms = OMBREL_TRY(parse_date_bound(*request.date_range_start));
  if (request.date_range_end) plan.end_ms = OMBREL_TRY(parse_date_bound(*request.date_range_end));
  plan.facet_filters = request.facet_filters;
  if (request.cursor) plan.cursor = OMBREL_TRY(decode_cursor(*request.cursor));
  plan.page_size = std::min(request.page_size, max_page_size);
  plan.sort_direction = request.sort_direction;
  return plan;
}

namespace {

// The facet filters that take part in a statement: those with values, less the excluded facet's own.
bool filter_applies(const records::MessageFacetFilter& filter, const std::optional<ExcludedFacet>& excluded_facet) {
  if (filter.values.empty()) return false;
  return !(excluded_facet && filter.key == excluded_facet->second &&
           (!filter.scope || *filter.scope == excluded_facet->first));
}

void push_value_list(QueryBuilder& builder, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) builder.push(", ");
    builder.push_bind(values[i]);
  }
}

// Counts the rows of `query` up to `limit`: past it, the exact number decides nothing.
DbResult<std::int64_t> bounded_count(Connection& connection, QueryBuilder query, std::int64_t limit) {
  QueryBuilder counted("SELECT COUNT(*) AS n FROM (");
  counted.push(query.sql()).push(" LIMIT ");
  std::vector<Value> binds = query.binds();
  binds.emplace_back(limit);
  counted.push("?)");
  const auto row = OMBREL_TRY(connection.fetch_optional(counted.sql(), binds));
  return row ? row->integer("n") : DbResult<std::int64_t>(0);
}

// The forms that read across queues are chosen when they visit at most this many rows per row of
// the queue: the store's messages (which bound the search's matches), a filter's facet rows.
constexpr std::int64_t store_rows_per_queue_row = 2;
constexpr std::int64_t filter_rows_per_queue_row = 2;

}  // namespace

DbResult<QuerySizes> measure_query_sizes(Connection& connection, const MessageQueryPlan& plan) {
  QuerySizes sizes;
  // Without a search or a filter with values there is no form to choose, so nothing to read.
  const bool filtered = std::any_of(plan.facet_filters.begin(), plan.facet_filters.end(),
                                    [](const auto& filter) { return !filter.values.empty(); });
  if (!plan.match_expression && !filtered) {
    sizes.filter_rows.assign(plan.facet_filters.size(), 0);
    return sizes;
  }
  const auto queue = OMBREL_TRY(
      connection.fetch_optional("SELECT COUNT(*) AS n FROM messages WHERE queue_id = ?", {plan.queue_id}));
  sizes.queue_messages = queue ? OMBREL_TRY(queue->integer("n")) : 0;
  if (plan.match_expression) {
    // A count of a whole table reads no row: SQLite counts the entries of its smallest index.
    const auto store = OMBREL_TRY(connection.fetch_optional("SELECT COUNT(*) AS n FROM messages"));
    sizes.store_messages = store ? OMBREL_TRY(store->integer("n")) : 0;
  }
  for (const auto& filter : plan.facet_filters) {
    if (filter.values.empty()) {
      sizes.filter_rows.push_back(0);
      continue;
    }
    // Without the scope, which idx_message_facets_lookup does not hold: an upper bound, read from
    // the index alone.
    QueryBuilder rows("SELECT 1 FROM message_facets WHERE facet_key_normalized = ");
    rows.push_bind(filter.key).push(" AND facet_value IN (");
    push_value_list(rows, filter.values);
    rows.push(")");
    sizes.filter_rows.push_back(OMBREL_TRY(
        bounded_count(connection, std::move(rows), sizes.queue_messages * filter_rows_per_queue_row + 1)));
  }
  return sizes;
}

QueryForms choose_query_forms(const MessageQueryPlan& plan, const QuerySizes& sizes) {
  QueryForms forms;
  forms.walk_matches = sizes.store_messages && *sizes.store_messages <= sizes.queue_messages * store_rows_per_queue_row;
  for (std::size_t i = 0; i < plan.facet_filters.size(); ++i) {
    forms.filter_sets.push_back(!plan.facet_filters[i].values.empty() && i < sizes.filter_rows.size() &&
                                sizes.filter_rows[i] <= sizes.queue_messages * filter_rows_per_queue_row);
  }
  return forms;
}

void push_message_filters(QueryBuilder& builder, const MessageQueryPlan& plan, std::string_view alias,
                          const std::optional<ExcludedFacet>& excluded_facet, bool with_keyset,
                          const QueryForms& forms) {
  // A unary plus keeps SQLite from walking the queue's index, so the search match drives.
  const char* queue_column = forms.walk_matches && plan.match_expression ? "+" : "";
  builder.push(fmt::format(" WHERE {}{}.queue_id = ", queue_column, alias)).push_bind(plan.queue_id);
  if (plan.match_expression) {
    builder.push(fmt::format(" AND {}.rowid IN (SELECT rowid FROM message_search WHERE message_search MATCH ", alias))
        .push_bind(*plan.match_expression)
        .push(")");
  }
  if (plan.start_ms) builder.push(fmt::format(" AND {}.sent_timestamp_ms >= ", alias)).push_bind(*plan.start_ms);
  if (plan.end_ms) builder.push(fmt::format(" AND {}.sent_timestamp_ms <= ", alias)).push_bind(*plan.end_ms);
  if (with_keyset && plan.cursor) {
    const bool descending = plan.sort_direction == records::SortDirection::Desc;
    const char* beyond = descending ? "<" : ">";
    // The first bound is implied by the keyset condition; it lets SQLite seek in
    // idx_messages_queue_sent_ms instead of scanning every row before the cursor.
    builder.push(fmt::format(" AND {}.sent_timestamp_ms {}= ", alias, beyond))
        .push_bind(plan.cursor->sent_timestamp_ms)
        .push(fmt::format(" AND ({}.sent_timestamp_ms {} ", alias, beyond))
        .push_bind(plan.cursor->sent_timestamp_ms)
        .push(fmt::format(" OR ({}.sent_timestamp_ms = ", alias))
        .push_bind(plan.cursor->sent_timestamp_ms)
        .push(fmt::format(" AND {}.message_id > ", alias))
        .push_bind(plan.cursor->message_id)
        .push("))");
  }
  int written = 0;
  for (std::size_t index = 0; index < plan.facet_filters.size(); ++index) {
    const auto& filter = plan.facet_filters[index];
    if (!filter_applies(filter, excluded_facet)) continue;
    const std::string filter_alias = fmt::format("mf_filter_{}", written++);
    if (index < forms.filter_sets.size() && forms.filter_sets[index]) {
      builder.push(fmt::format(" AND {1}.id IN (SELECT {0}.message_cache_id FROM message_facets AS {0}"
                               " WHERE {0}.facet_key_normalized = ",
                               filter_alias, alias));
    } else {
      builder.push(fmt::format(" AND EXISTS (SELECT 1 FROM message_facets AS {0} WHERE {0}.message_cache_id = {1}.id"
                               " AND {0}.facet_key_normalized = ",
                               filter_alias, alias));
    }
    builder.push_bind(filter.key);
    if (filter.scope) builder.push(fmt::format(" AND {}.scope = ", filter_alias)).push_bind(*filter.scope);
    builder.push(fmt::format(" AND {}.facet_value IN (", filter_alias));
    push_value_list(builder, filter.values);
    builder.push("))");
  }
}

QueryBuilder build_message_page_query(const MessageQueryPlan& plan, std::int64_t limit) {
  QueryBuilder builder(
      "SELECT m.message_id, m.receipt_handle, m.sent_timestamp, m.sent_timestamp_ms, m.approximate_receive_count,"
      " m.preview_text, COALESCE(m.external_payload_status, 'none') AS external_payload_status"
      " FROM messages AS m");
  push_message_filters(builder, plan, "m", std::nullopt, true);
  builder.push(plan.sort_direction == records::SortDirection::Desc
                   ? " ORDER BY m.sent_timestamp_ms DESC, m.message_id ASC"
                   : " ORDER BY m.sent_timestamp_ms ASC, m.message_id ASC");
  builder.push(" LIMIT ").push_bind(limit);
  return builder;
}

QueryBuilder build_message_count_query(const MessageQueryPlan& plan, const QueryForms& forms) {
  QueryBuilder builder("SELECT COUNT(*) AS total FROM messages AS m");
  push_message_filters(builder, plan, "m", std::nullopt, false, forms);
  return builder;
}

QueryBuilder build_facet_value_query(const MessageQueryPlan& plan, const std::string& scope, const std::string& key,
                                     const QueryForms& forms) {
  // Within one queue a cache id stands for one message id: counting the facet rows' own column
  // spares reading the message row for it.
  QueryBuilder builder(
      "SELECT mf.facet_value AS facet_value, COUNT(DISTINCT mf.message_cache_id) AS count"
      " FROM message_facets AS mf INNER JOIN messages AS m ON m.id = mf.message_cache_id");
  push_message_filters(builder, plan, "m", ExcludedFacet{scope, key}, false, forms);
  builder.push(" AND mf.facet_key_normalized = ").push_bind(key);
  builder.push(" AND mf.scope = ").push_bind(scope);
  builder.push(" GROUP BY mf.facet_value ORDER BY count DESC, mf.facet_value ASC");
  builder.push(" LIMIT ").push_bind(facet_value_limit);
  return builder;
}

QueryBuilder build_facet_group_query(const MessageQueryPlan& plan, const QueryForms& forms) {
  QueryBuilder builder(
      "SELECT DISTINCT mf.facet_key_normalized AS facet_key_normalized, mf.facet_label AS facet_label,"
      " mf.scope AS scope FROM message_facets AS mf INNER JOIN messages AS m ON m.id = mf.message_cache_id");
  push_message_filters(builder, plan, "m", std::nullopt, false, forms);
  builder.push(" ORDER BY mf.scope ASC, mf.facet_label ASC LIMIT ").push_bind(facet_group_limit);
  return builder;
}

DbResult<records::FacetGroup> facet_group_from_row(const Row& row) {
  records::FacetGroup group;
  group.key = OMBREL_TRY(row.text("facet_key_normalized"));
  group.label = OMBREL_TRY(row.text("facet_label"));
  group.scope = OMBREL_TRY(row.text("scope"));
  return group;
}

DbResult<records::FacetValue> facet_value_from_row(const Row& row) {
  auto value = OMBREL_TRY(row.text("facet_value"));
  auto count = OMBREL_TRY(row.integer("count"));
  return records::FacetValue{std::move(value), count};
}

DbResult<records::MessageSummary> message_summary_from_row(const Row& row) {
  records::MessageSummary summary;
  summary.message_id = OMBREL_TRY(row.text("message_id"));
  summary.receipt_handle = OMBREL_TRY(row.text("receipt_handle"));
  summary.sent_timestamp = OMBREL_TRY(row.text("sent_timestamp"));
  summary.sent_timestamp_ms = OMBREL_TRY(row.integer("sent_timestamp_ms"));
  summary.approximate_receive_count = OMBREL_TRY(row.int32("approximate_receive_count"));
  summary.preview_text = OMBREL_TRY(row.optional_text("preview_text")).value_or("");
  summary.external_payload_status = OMBREL_TRY(row.text("external_payload_status"));
  return summary;
}

asio::awaitable<DbResult<std::int64_t>> Database::count_cached_messages(const MessageQueryPlan& plan) {
  auto job = [plan](Connection& c) -> DbResult<std::int64_t> {
    const auto forms = choose_query_forms(plan, OMBREL_TRY(measure_query_sizes(c, plan)));
    const auto row = OMBREL_TRY(c.fetch_optional(build_message_count_query(plan, forms)));
    if (!row) return 0;
    return row->integer("total");
  };
  co_return co_await run_on_connection(std::move(job));
}

namespace {

DbResult<std::vector<records::FacetValue>> fetch_facet_values(Connection& connection, const MessageQueryPlan& plan,
                                                              const std::string& scope, const std::string& key,
                                                              const QueryForms& forms) {
  const auto rows = OMBREL_TRY(connection.fetch_all(build_facet_value_query(plan, scope, key, forms)));
  std::vector<records::FacetValue> values;
  values.reserve(rows.size());
  for (const auto& row : rows) values.push_back(OMBREL_TRY(facet_value_from_row(row)));
  return values;
}

}  // namespace

asio::awaitable<DbResult<records::QueryCachedMessagesResponse>> Database::query_cached_messages(
    const MessageQueryPlan& plan) {
  records::QueryCachedMessagesResponse response;
  // The total covers every page of the query, so it is counted without the cursor.
  OMBREL_CO_TRY(response.total_count, co_await count_cached_messages(plan));
  // One row past the page tells whether another page follows.
  auto page_job = [plan](Connection& c) -> DbResult<std::vector<records::MessageSummary>> {
    const auto rows = OMBREL_TRY(c.fetch_all(build_message_page_query(plan, plan.page_size + 1)));
    std::vector<records::MessageSummary> items;
    items.reserve(rows.size());
    for (const auto& row : rows) items.push_back(OMBREL_TRY(message_summary_from_row(row)));
    return items;
  };
  OMBREL_CO_TRY(response.items, co_await run_on_connection(std::move(page_job)));
  if (std::cmp_greater(response.items.size(), plan.page_size)) {
    response.items.resize(static_cast<std::size_t>(plan.page_size));
    const auto& last = response.items.back();
    response.next_cursor = encode_cursor({last.sent_timestamp_ms, last.message_id});
  }
  co_return response;
}

asio::awaitable<DbResult<records::MessageFacetsResponse>> Database::message_facets(const MessageQueryPlan& plan) {
  // The sizes are read once for the group statement and every value statement after it.
  auto forms_job = [plan](Connection& c) -> DbResult<QueryForms> {
    return choose_query_forms(plan, OMBREL_TRY(measure_query_sizes(c, plan)));
  };
  OMBREL_CO_TRY(const QueryForms forms, co_await run_on_connection(std::move(forms_job)));
  auto groups_job = [plan, forms](Connection& c) { return c.fetch_all(build_facet_group_query(plan, forms)); };
  OMBREL_CO_TRY(const std::vector<Row> rows, co_await run_on_connection(std::move(groups_job)));

  records::MessageFacetsResponse response;
  const auto kept_groups = static_cast<std::size_t>(facet_group_limit - 1);
  response.has_more_groups = rows.size() > kept_groups;
  for (std::size_t index = 0; index < rows.size() && index < kept_groups; ++index) {
    OMBREL_CO_TRY(records::FacetGroup group, facet_group_from_row(rows[index]));
    auto values_job = [plan, forms, scope = group.scope, key = group.key](Connection& c) {
      return fetch_facet_values(c, plan, scope, key, forms);
    };
    OMBREL_CO_TRY(group.options, co_await run_on_connection(std::move(values_job)));
    const auto kept_values = static_cast<std::size_t>(facet_value_limit - 1);
    group.has_more_options = group.options.size() > kept_values;
    if (group.has_more_options) group.options.resize(kept_values);
    response.groups.push_back(std::move(group));
  }
  co_return response;
}

}  // namespace ombrel::database
