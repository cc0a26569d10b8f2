#include "database/message_query.hpp"

#include "database/database.hpp"
#include "database/rows.hpp"

#include "support/base64.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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
  std::vector<std::string_view> tokens;
  std::int32_t offset = 0;
  std::int32_t token_start = -1;
  auto close_token = [&](std::int32_t end) {
    if (token_start < 0) return;
    tokens.emplace_back(term.data() + token_start, static_cast<std::size_t>(end - token_start));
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

  // Every token must match, so a token that begins another one (ASCII case aside, as the index
  // folds case) adds nothing: a message that has a word starting with "order" has one starting
  // with "ord". Each prefix left costs the index a walk over all its words, so only the longest
  // is kept, and a repeated token once.
  auto folded_prefix = [](std::string_view prefix, std::string_view text) {
    return prefix.size() <= text.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  auto redundant = [&](std::size_t i) {
    for (std::size_t j = 0; j < tokens.size(); ++j) {
      if (j == i || !folded_prefix(tokens[i], tokens[j])) continue;
      if (tokens[j].size() > tokens[i].size() || j < i) return true;
    }
    return false;
  };
  // Tokens hold only letters and digits, never a quote, so each can be quoted as it is and no
  // text of the user's can change the MATCH syntax.
  std::string expression;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (redundant(i)) continue;
    if (!expression.empty()) expression.push_back(' ');
    expression.push_back('"');
    expression.append(tokens[i]);
    expression += "\"*";
  }
  if (expression.empty()) return std::nullopt;
  return expression;
}

std::expected<std::int64_t, AppError> parse_date_bound(std::string_view text) {
  auto instant = support::parse_rfc3339_instant(text, support::Rfc3339Range::AnyYear);
  if (!instant) {
    return std::unexpected(
        AppError::configuration(fmt::format("Invalid RFC3339 timestamp '{}': {}", text, instant.error())));
  }
  return instant->epoch_milliseconds();
}

std::string encode_cursor(const records::MessageQueryCursor& cursor) {
  return support::base64url_encode(records::to_json(cursor));
}

std::expected<records::MessageQueryCursor, AppError> decode_cursor(std::string_view text) {
  auto bytes = support::base64url_decode(text);
  if (!bytes)
    return std::unexpected(AppError::configuration(fmt::format("Invalid message query cursor: {}", bytes.error())));
  auto cursor = records::from_json<records::MessageQueryCursor>(*bytes);
  if (!cursor)
    return std::unexpected(AppError::configuration(fmt::format("Invalid message query cursor: {}", cursor.error())));
  return *cursor;
}

std::expected<MessageQueryPlan, AppError> plan_message_query(const records::QueryCachedMessagesRequest& request) {
  if (request.page_size <= 0) return std::unexpected(AppError::configuration("page_size must be greater than zero"));
  if (request.search_term) {
    // Characters as the page counts them: every byte but a UTF-8 continuation byte starts one.
    const auto characters = std::ranges::count_if(*request.search_term, [](char c) { return (c & 0xC0) != 0x80; });
    if (static_cast<std::size_t>(characters) > max_search_term_length) {
      return std::unexpected(AppError::configuration(
          fmt::format("The search term is too long: at most {} characters are searched", max_search_term_length)));
    }
  }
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
    // Without the scope: an upper bound, read from idx_message_facet_values_lookup alone.
    QueryBuilder rows("SELECT 1 FROM message_facet_values WHERE name_id IN (SELECT id FROM facet_names"
                      " WHERE facet_key_normalized = ");
    rows.push_bind(filter.key).push(") AND facet_value IN (");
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
      builder.push(fmt::format(" AND {1}.rowid IN (SELECT {0}.message_rowid FROM message_facet_values AS {0} WHERE",
                               filter_alias, alias));
    } else {
      builder.push(fmt::format(" AND EXISTS (SELECT 1 FROM message_facet_values AS {0}"
                               " WHERE {0}.message_rowid = {1}.rowid AND",
                               filter_alias, alias));
    }
    builder.push(fmt::format(" {}.name_id IN (SELECT id FROM facet_names WHERE facet_key_normalized = ", filter_alias))
        .push_bind(filter.key);
    if (filter.scope) builder.push(" AND scope = ").push_bind(*filter.scope);
    builder.push(fmt::format(") AND {}.facet_value IN (", filter_alias));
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

// The plain statements read every facet row of the messages found.
constexpr std::string_view facet_rows_of_messages =
    " FROM message_facet_values AS f INNER JOIN facet_names AS n ON n.id = f.name_id"
    " INNER JOIN messages AS m ON m.rowid = f.message_rowid";

QueryBuilder build_facet_value_query(const MessageQueryPlan& plan, const std::string& scope, const std::string& key,
                                     const QueryForms& forms) {
  QueryBuilder builder("SELECT f.facet_value AS facet_value, COUNT(DISTINCT f.message_rowid) AS count");
  builder.push(facet_rows_of_messages);
  push_message_filters(builder, plan, "m", ExcludedFacet{scope, key}, false, forms);
  builder.push(" AND n.facet_key_normalized = ").push_bind(key);
  builder.push(" AND n.scope = ").push_bind(scope);
  builder.push(" GROUP BY f.facet_value ORDER BY count DESC, f.facet_value ASC");
  builder.push(" LIMIT ").push_bind(facet_value_limit);
  return builder;
}

QueryBuilder build_facet_group_query(const MessageQueryPlan& plan, const QueryForms& forms) {
  QueryBuilder builder(
      "SELECT DISTINCT n.facet_key_normalized AS facet_key_normalized, n.facet_label AS facet_label,"
      " n.scope AS scope");
  builder.push(facet_rows_of_messages);
  push_message_filters(builder, plan, "m", std::nullopt, false, forms);
  builder.push(" ORDER BY n.scope ASC, n.facet_label ASC LIMIT ").push_bind(facet_group_limit);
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

namespace {

// Whether the statement's messages are fewer than the queue's: a search, a date bound, or a facet
// filter that takes part.
bool narrows(const MessageQueryPlan& plan, const std::optional<ExcludedFacet>& excluded_facet) {
  if (plan.match_expression || plan.start_ms || plan.end_ms) return true;
  return std::any_of(plan.facet_filters.begin(), plan.facet_filters.end(),
                     [&](const auto& filter) { return filter_applies(filter, excluded_facet); });
}

struct FacetName {
  std::string scope;
  std::string key;
  std::string label;
  std::size_t facet = 0;  // index of its (scope, key) among the listing's facets
};

// The number of messages found holding each value, by the value's id (its `facet_value_counts`
// row), counted from the messages' packed sets: each message lists a value once.
class ValueTally {
 public:
  // Counts the ids up to `last_value_id`, the highest when the listing began: a higher one came
  // with a write that landed after it began, and is left out as its messages would be had it
  // landed a moment later.
  ValueTally(std::int64_t last_value_id, std::size_t facets)
      : last_(std::max<std::int64_t>(last_value_id, -1)),
        // Zeroed pages are given on first touch, so a store of many value ids costs only the
        // pages of the values met.
        counts_(
            static_cast<std::uint32_t*>(std::calloc(static_cast<std::size_t>(last_ + 1) + 1, sizeof(std::uint32_t)))),
        facets_(static_cast<std::uint32_t*>(
            std::malloc((static_cast<std::size_t>(last_ + 1) + 1) * sizeof(std::uint32_t)))),
        by_facet_(facets) {
    if (!counts_ || !facets_) throw std::bad_alloc();
  }

  void add(std::size_t facet, std::int64_t value_id) {
    if (value_id < 0 || value_id > last_) return;
    if (counts_[value_id]++ == 0) {
      by_facet_[facet].push_back(value_id);
      facets_[value_id] = static_cast<std::uint32_t>(facet);
    }
  }
  std::int64_t count(std::int64_t value_id) const {
    return value_id < 0 || value_id > last_ ? 0 : counts_[value_id];
  }
  // The facet of a value counted at least once.
  std::size_t facet_of(std::int64_t value_id) const { return facets_[value_id]; }
  const std::vector<std::int64_t>& values_of(std::size_t facet) const { return by_facet_[facet]; }

 private:
  struct Free {
    void operator()(std::uint32_t* counts) const { std::free(counts); }
  };
  std::int64_t last_;
  std::unique_ptr<std::uint32_t[], Free> counts_;
  std::unique_ptr<std::uint32_t[], Free> facets_;  // set where counted
  std::vector<std::vector<std::int64_t>> by_facet_;
};

// The store's facet names by id, and the distinct (scope, key) they belong to.
struct FacetNames {
  std::unordered_map<std::int64_t, FacetName> by_id;
  std::map<std::pair<std::string, std::string>, std::size_t> facets;
  // By name id: its name, or null for an id the listing did not read.
  std::vector<const FacetName*> dense;

  const FacetName* find(std::int64_t id) const {
    return id >= 0 && std::cmp_less(id, dense.size()) ? dense[static_cast<std::size_t>(id)] : nullptr;
  }
};

DbResult<FacetNames> read_facet_names(Connection& c) {
  FacetNames names;
  std::int64_t last_id = -1;
  for (const auto& row :
       OMBREL_TRY(c.fetch_all("SELECT id, scope, facet_key_normalized, facet_label FROM facet_names"))) {
    FacetName name{OMBREL_TRY(row.text("scope")), OMBREL_TRY(row.text("facet_key_normalized")),
                   OMBREL_TRY(row.text("facet_label"))};
    name.facet = names.facets.try_emplace({name.scope, name.key}, names.facets.size()).first->second;
    const auto id = OMBREL_TRY(row.integer("id"));
    last_id = std::max(last_id, id);
    names.by_id.emplace(id, std::move(name));
  }
  names.dense.assign(static_cast<std::size_t>(last_id + 1), nullptr);
  for (const auto& [id, name] : names.by_id) {
    if (id >= 0) names.dense[static_cast<std::size_t>(id)] = &name;
  }
  return names;
}

// Reads the packed facet sets of the messages the plan finds (less the excluded facet's own
// filters), one row per message, into the tally: only the values of the facet `only` when given.
// `seen` (by name id) marks the names met.
DbResult<void> tally_facet_sets(Connection& c, const MessageQueryPlan& plan, const QueryForms& forms,
                                const FacetNames& names, const std::optional<ExcludedFacet>& excluded_facet,
                                std::optional<std::size_t> only, ValueTally& tally, std::vector<bool>* seen) {
  // A set holds its message's rowid, queue and send time, so the query's filters apply to it as to
  // the message; a message without facets has no set and adds nothing.
  QueryBuilder query("SELECT s.facet_rows FROM message_facet_sets AS s");
  push_message_filters(query, plan, "s", excluded_facet, false, forms);
  if (seen) seen->assign(names.dense.size(), false);
  bool malformed = false;
  OMBREL_TRY_VOID(c.for_each_row(query, [&](sqlite3_stmt* row) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 0));
    std::size_t facet = 0;
    const bool whole = for_each_facet_set_entry(
        std::string_view(bytes ? bytes : "", size),
        [&](std::int64_t name_id) {
          // A name the listing did not read came with a write that landed after it began.
          const auto* name = names.find(name_id);
          if (!name || (only && name->facet != *only)) return false;
          if (seen) (*seen)[static_cast<std::size_t>(name_id)] = true;
          facet = name->facet;
          return true;
        },
        [&](std::int64_t value_id) { tally.add(facet, value_id); });
    malformed = malformed || !whole;
  }));
  if (malformed) return std::unexpected(DbError::invalid_data("a message's facet set is malformed"));
  return {};
}

DbResult<std::int64_t> last_value_id(Connection& c) {
  const auto row = OMBREL_TRY(c.fetch_optional("SELECT COALESCE(MAX(id), -1) AS id FROM facet_value_counts"));
  return row ? row->integer("id") : DbResult<std::int64_t>(-1);
}

// The texts of value ids, read by id in fixed-size groups (one statement); an id no longer stored
// (its last message deleted meanwhile) gives none.
DbResult<std::vector<records::FacetValue>> values_of_ids(Connection& c, const std::vector<std::int64_t>& ids,
                                                         const ValueTally& tally) {
  constexpr std::size_t group = 64;
  static const std::string sql = [] {
    std::string text = "SELECT id, facet_value FROM facet_value_counts WHERE id IN (?";
    for (std::size_t i = 1; i < group; ++i) text += ", ?";
    return text + ")";
  }();
  std::vector<records::FacetValue> values;
  values.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += group) {
    std::vector<Value> binds;
    binds.reserve(group);
    for (std::size_t i = at; i < at + group; ++i) binds.emplace_back(i < ids.size() ? ids[i] : std::int64_t{-1});
    for (const auto& row : OMBREL_TRY(c.fetch_all(sql, binds))) {
      values.push_back({OMBREL_TRY(row.text("facet_value")), tally.count(OMBREL_TRY(row.integer("id")))});
    }
  }
  return values;
}

// Equal counts tied for the last kept places are read by id up to this many; more are found among
// the rows of the range of ids they span, or, where that range holds many more rows than they are,
// by walking the facet's values of the queue in value order until enough of them are met.
constexpr std::size_t tied_values_read_by_id = 256;
constexpr std::int64_t id_range_rows_per_tied_value = 4;

// A facet's most frequent values among the messages tallied, equal counts by value, one past the
// kept ones: the values surely kept, and those of the values tied for the last places that come
// first by value.
struct FacetTop {
  const FacetName* name = nullptr;
  std::vector<records::FacetValue> values;
  // Tied values still to be chosen, `needed` of them, and how often each was counted.
  std::vector<std::int64_t> tied;
  std::size_t needed = 0;
  std::int64_t tied_count = 0;
};

// Keeps the `needed` first texts by value offered to it.
struct FirstTexts {
  std::size_t needed = 0;
  std::vector<std::string> kept;  // a max-heap

  void offer(std::string_view text) {
    if (kept.size() == needed && !(text < std::string_view(kept.front()))) return;
    if (kept.size() == needed) {
      std::pop_heap(kept.begin(), kept.end());
      kept.pop_back();
    }
    kept.emplace_back(text);
    std::push_heap(kept.begin(), kept.end());
  }
};

// Walks the queue's values of the facet in value order, a page at a time, until it has met the
// tied values it needs.
DbResult<void> walk_facet_values(Connection& c, const std::string& queue_id, FacetTop& top, const ValueTally& tally) {
  std::size_t met = 0;
  std::optional<std::string> after;
  constexpr std::int64_t page = 16384;
  while (met < top.needed) {
    QueryBuilder walk("SELECT id, facet_value FROM facet_value_counts WHERE queue_id = ");
    walk.push_bind(queue_id).push(" AND scope = ").push_bind(top.name->scope);
    walk.push(" AND facet_key_normalized = ").push_bind(top.name->key);
    if (after) walk.push(" AND facet_value > ").push_bind(*after);
    walk.push(" ORDER BY facet_value LIMIT ").push_bind(page);
    std::int64_t rows = 0;
    OMBREL_TRY_VOID(c.for_each_row(walk, [&](sqlite3_stmt* row) {
      ++rows;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
      const std::string_view value(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(row, 1)));
      if (rows == page) after = std::string(value);
      // A value of the facet counted as often as the last kept ones is one of the tied.
      if (met >= top.needed || tally.count(sqlite3_column_int64(row, 0)) != top.tied_count) return;
      top.values.push_back({std::string(value), top.tied_count});
      ++met;
    }));
    if (rows < page) break;
  }
  return {};
}

// The range of ids a facet's tied values span, and how many they are.
struct IdSpan {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::int64_t rows = 0;  // ids in the range, an upper bound of its rows
  std::int64_t tied = 0;
};

IdSpan id_span(const FacetTop& top) {
  const auto [least, most] = std::minmax_element(top.tied.begin(), top.tied.end());
  return IdSpan{*least, *most, *most - *least + 1, static_cast<std::int64_t>(top.tied.size())};
}

// Chooses a facet's tied values among the value rows of a range of ids, in one read.
DbResult<void> read_tied_in_id_range(Connection& c, const IdSpan& span, FacetTop& top, const ValueTally& tally) {
  FirstTexts first{top.needed, {}};
  QueryBuilder range("SELECT id, facet_value FROM facet_value_counts WHERE id BETWEEN ");
  range.push_bind(span.low).push(" AND ").push_bind(span.high);
  OMBREL_TRY_VOID(c.for_each_row(range, [&](sqlite3_stmt* row) {
    const std::int64_t id = sqlite3_column_int64(row, 0);
    // Only a value of the facet counted as often as its tied values is one of them.
    if (tally.count(id) != top.tied_count || tally.facet_of(id) != top.name->facet) return;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    first.offer(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(row, 1))));
  }));
  for (auto& text : first.kept) top.values.push_back({std::move(text), top.tied_count});
  return {};
}

// Fills each facet's top values from the tally, reading only the texts it needs.
DbResult<void> top_values(Connection& c, const std::string& queue_id, std::vector<FacetTop>& tops,
                          const ValueTally& tally) {
  const auto wanted = static_cast<std::size_t>(facet_value_limit);
  std::vector<FacetTop*> many_tied;
  for (auto& top : tops) {
    std::vector<std::int64_t> ids = tally.values_of(top.name->facet);
    if (ids.size() <= wanted) {
      top.values = OMBREL_TRY(values_of_ids(c, ids, tally));
      continue;
    }
    auto more_frequent = [&](std::int64_t a, std::int64_t b) { return tally.count(a) > tally.count(b); };
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(wanted - 1), ids.end(), more_frequent);
    top.tied_count = tally.count(ids[wanted - 1]);
    std::vector<std::int64_t> above;
    for (const auto id : ids) {
      const auto count = tally.count(id);
      if (count > top.tied_count) above.push_back(id);
      else if (count == top.tied_count) top.tied.push_back(id);
    }
    top.values = OMBREL_TRY(values_of_ids(c, above, tally));
    if (top.tied.size() <= tied_values_read_by_id) {
      auto tied = OMBREL_TRY(values_of_ids(c, top.tied, tally));
      top.values.insert(top.values.end(), std::make_move_iterator(tied.begin()), std::make_move_iterator(tied.end()));
    } else {
      top.needed = wanted - above.size();
      many_tied.push_back(&top);
    }
  }

  // A range of ids holds the values of every facet added at the same time, long texts included,
  // so it is read for one facet whose tied values are close together (values stored in value
  // order, as an upgraded store's are); otherwise the facet's values are walked.
  for (auto* top : many_tied) {
    const auto span = id_span(*top);
    if (span.rows < span.tied * id_range_rows_per_tied_value) {
      OMBREL_TRY_VOID(read_tied_in_id_range(c, span, *top, tally));
    } else {
      OMBREL_TRY_VOID(walk_facet_values(c, queue_id, *top, tally));
    }
  }

  auto before = [](const records::FacetValue& a, const records::FacetValue& b) {
    return a.count != b.count ? a.count > b.count : a.value < b.value;
  };
  for (auto& top : tops) {
    const auto kept = std::min(top.values.size(), wanted);
    std::partial_sort(top.values.begin(), top.values.begin() + static_cast<std::ptrdiff_t>(kept), top.values.end(),
                      before);
    top.values.resize(kept);
  }
  return {};
}

// A facet's values over the whole queue, from the counts the cache write keeps: the values held
// by more than one message from their index, then those of one message in value order.
DbResult<std::vector<records::FacetValue>> counted_facet_values(Connection& c, const std::string& queue_id,
                                                                 const std::string& scope, const std::string& key) {
  std::vector<records::FacetValue> values;
  auto read = [&](std::string_view sql, std::int64_t limit) -> DbResult<void> {
    const Value binds[] = {queue_id, scope, key, limit};
    for (const auto& row : OMBREL_TRY(c.fetch_all(sql, binds))) values.push_back(OMBREL_TRY(facet_value_from_row(row)));
    return {};
  };
  OMBREL_TRY_VOID(read("SELECT facet_value, message_count AS count FROM facet_value_counts"
                       " WHERE queue_id = ? AND scope = ? AND facet_key_normalized = ? AND message_count > 1"
                       " ORDER BY message_count DESC, facet_value ASC LIMIT ?",
                       facet_value_limit));
  if (std::cmp_less(values.size(), facet_value_limit)) {
    OMBREL_TRY_VOID(read("SELECT facet_value, message_count AS count FROM facet_value_counts"
                         " WHERE queue_id = ? AND scope = ? AND facet_key_normalized = ? AND message_count = 1"
                         " ORDER BY facet_value ASC LIMIT ?",
                         facet_value_limit - static_cast<std::int64_t>(values.size())));
  }
  return values;
}

}  // namespace

DbResult<records::MessageFacetsResponse> list_message_facets(Connection& c, const MessageQueryPlan& plan) {
  const auto forms = choose_query_forms(plan, OMBREL_TRY(measure_query_sizes(c, plan)));
  const auto names = OMBREL_TRY(read_facet_names(c));
  const bool narrowed = narrows(plan, std::nullopt);

  // The groups: the names the queue's counts hold, or those met among the messages found, whose
  // sets also give the values of every facet that has no filter of its own.
  const auto last_value = narrowed ? OMBREL_TRY(last_value_id(c)) : -1;
  ValueTally tally(last_value, names.facets.size());
  std::vector<const FacetName*> groups;
  if (narrowed) {
    std::vector<bool> seen;
    OMBREL_TRY_VOID(tally_facet_sets(c, plan, forms, names, std::nullopt, std::nullopt, tally, &seen));
    for (std::size_t id = 0; id < seen.size(); ++id) {
      if (seen[id]) groups.push_back(names.dense[id]);
    }
  } else {
    for (const auto& row : OMBREL_TRY(c.fetch_all("SELECT name_id FROM facet_name_counts WHERE queue_id = ?",
                                                  {plan.queue_id}))) {
      const auto found = names.by_id.find(OMBREL_TRY(row.integer("name_id")));
      if (found != names.by_id.end()) groups.push_back(&found->second);
    }
  }
  std::sort(groups.begin(), groups.end(), [](const FacetName* a, const FacetName* b) {
    return std::tie(a->scope, a->label, a->key) < std::tie(b->scope, b->label, b->key);
  });

  records::MessageFacetsResponse response;
  const auto kept_groups = static_cast<std::size_t>(facet_group_limit - 1);
  response.has_more_groups = groups.size() > kept_groups;
  if (response.has_more_groups) groups.resize(kept_groups);
  auto own_filters_of = [&](const FacetName& name) {
    const ExcludedFacet own{name.scope, name.key};
    return std::any_of(plan.facet_filters.begin(), plan.facet_filters.end(), [&](const auto& filter) {
      return !filter.values.empty() && !filter_applies(filter, own);
    });
  };
  // The values of the facets counted in the one pass, each facet once (labels of one facet share
  // its values).
  std::vector<std::optional<std::vector<records::FacetValue>>> tallied(names.facets.size());
  if (narrowed) {
    std::vector<FacetTop> tops;
    std::vector<bool> listed(names.facets.size(), false);
    for (const auto* name : groups) {
      if (own_filters_of(*name) || listed[name->facet]) continue;
      listed[name->facet] = true;
      tops.push_back(FacetTop{name, {}, {}, 0, 0});
    }
    OMBREL_TRY_VOID(top_values(c, plan.queue_id, tops, tally));
    for (auto& top : tops) tallied[top.name->facet] = std::move(top.values);
  }
  for (const auto* name : groups) {
    records::FacetGroup group{name->key, name->label, name->scope, {}, false};
    const ExcludedFacet own{name->scope, name->key};
    if (!narrows(plan, own)) {
      group.options = OMBREL_TRY(counted_facet_values(c, plan.queue_id, name->scope, name->key));
    } else if (own_filters_of(*name)) {
      // Its own filters are left out: its values are read again over the messages found without them.
      ValueTally own_tally(last_value, names.facets.size());
      OMBREL_TRY_VOID(tally_facet_sets(c, plan, forms, names, own, name->facet, own_tally, nullptr));
      std::vector<FacetTop> own_top{FacetTop{name, {}, {}, 0, 0}};
      OMBREL_TRY_VOID(top_values(c, plan.queue_id, own_top, own_tally));
      group.options = std::move(own_top.front().values);
    } else {
      group.options = tallied[name->facet].value_or(std::vector<records::FacetValue>{});
    }
    const auto kept_values = static_cast<std::size_t>(facet_value_limit - 1);
    group.has_more_options = group.options.size() > kept_values;
    if (group.has_more_options) group.options.resize(kept_values);
    response.groups.push_back(std::move(group));
  }
  return response;
}

asio::awaitable<DbResult<records::MessageFacetsResponse>> Database::message_facets(const MessageQueryPlan& plan) {
  // One job on one connection: the sizes, the facet names, and every statement of the listing.
  auto job = [plan](Connection& c) { return list_message_facets(c, plan); };
  co_return co_await run_on_connection(std::move(job));
}

}  // namespace ombrel::database
