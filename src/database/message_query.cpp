#include "database/message_query.hpp"

#include "database/rfc3339.hpp"
#include "support/base64.hpp"
#include "support/result.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>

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
  auto instant = parse_rfc3339_instant(text);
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

void push_message_filters(QueryBuilder& builder, const MessageQueryPlan& plan, std::string_view alias,
                          const std::optional<ExcludedFacet>& excluded_facet, bool with_keyset) {
  builder.push(fmt::format(" WHERE {}.queue_id = ", alias)).push_bind(plan.queue_id);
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
  for (const auto& filter : plan.facet_filters) {
    if (filter.values.empty()) continue;
    if (excluded_facet && filter.key == excluded_facet->second &&
        (!filter.scope || *filter.scope == excluded_facet->first)) {
      continue;
    }
    const std::string filter_alias = fmt::format("mf_filter_{}", written++);
    builder
        .push(fmt::format(" AND EXISTS (SELECT 1 FROM message_facets AS {0} WHERE {0}.message_cache_id = {1}.id"
                          " AND {0}.facet_key_normalized = ",
                          filter_alias, alias))
        .push_bind(filter.key);
    if (filter.scope) builder.push(fmt::format(" AND {}.scope = ", filter_alias)).push_bind(*filter.scope);
    builder.push(fmt::format(" AND {}.facet_value IN (", filter_alias));
    for (std::size_t i = 0; i < filter.values.size(); ++i) {
      if (i > 0) builder.push(", ");
      builder.push_bind(filter.values[i]);
    }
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

QueryBuilder build_facet_value_query(const MessageQueryPlan& plan, const std::string& scope, const std::string& key) {
  QueryBuilder builder(
      "SELECT mf.facet_value AS facet_value, COUNT(DISTINCT m.message_id) AS count"
      " FROM message_facets AS mf INNER JOIN messages AS m ON m.id = mf.message_cache_id");
  push_message_filters(builder, plan, "m", ExcludedFacet{scope, key}, false);
  builder.push(" AND mf.facet_key_normalized = ").push_bind(key);
  builder.push(" AND mf.scope = ").push_bind(scope);
  builder.push(" GROUP BY mf.facet_value ORDER BY count DESC, mf.facet_value ASC");
  builder.push(" LIMIT ").push_bind(facet_value_limit);
  return builder;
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

}  // namespace ombrel::database
