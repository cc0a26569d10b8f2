#pragma once
// The cached-message query as SQL: the request validated into a plan (search term to an FTS5
// match expression, date bounds to epoch milliseconds, the opaque page cursor decoded), and the
// statements of one page, of the total and of one facet's value counts, handed back with their
// values to bind. Only `measure_query_sizes` reads the store.
#include "database/sqlite.hpp"
#include "records/app_error.hpp"
#include "records/browsing.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::database {

inline constexpr std::int64_t max_page_size = 250;
// The longest search term taken, in characters: each word of a term is one more prefix match for
// the full-text index to run, and a single match runs without a check that could stop it.
inline constexpr std::size_t max_search_term_length = 1000;
// The facet command keeps 100 values; one more tells it that more exist.
inline constexpr std::int64_t facet_value_limit = 101;
// Likewise 200 facet groups, asked for one more.
inline constexpr std::int64_t facet_group_limit = 201;

struct MessageQueryPlan {
  std::string queue_id;
  std::optional<std::int64_t> start_ms;  // inclusive
  std::optional<std::int64_t> end_ms;    // inclusive
  std::vector<records::MessageFacetFilter> facet_filters;
  std::optional<std::string> match_expression;
  std::optional<records::MessageQueryCursor> cursor;
  std::int64_t page_size = 1;  // 1 to 250
  records::SortDirection sort_direction = records::SortDirection::Desc;
};

// Validates the request; the first fault is refused as `Configuration`.
std::expected<MessageQueryPlan, records::AppError> plan_message_query(
    const records::QueryCachedMessagesRequest& request);

// The FTS5 expression of a search term: each run of letters and digits becomes a quoted prefix
// phrase ("order"* "42"*); everything else only separates them. A run that begins another (or
// repeats it) is left out, as it cannot narrow the match. None when nothing is left.
std::optional<std::string> build_match_expression(const std::optional<std::string>& search_term);

// An RFC 3339 date bound as epoch milliseconds.
std::expected<std::int64_t, records::AppError> parse_date_bound(std::string_view text);

// The cursor's text form: URL-safe base64 without padding of its compact JSON.
std::string encode_cursor(const records::MessageQueryCursor& cursor);
std::expected<records::MessageQueryCursor, records::AppError> decode_cursor(std::string_view text);

// The facet (scope, key) whose own filters a facet value statement leaves out.
using ExcludedFacet = std::pair<std::string, std::string>;

// How a statement reaches the queue's rows; every form returns the same rows. The defaults walk
// the queue and probe each of its rows. The other forms read across queues, so they pay off only
// when what they read is not much more than the queue itself: `choose_query_forms` decides.
struct QueryForms {
  // The search match drives, and each matching row's queue is checked (`+m.queue_id = ?`),
  // instead of walking the queue and probing the match for each row.
  bool walk_matches = false;
  // Per facet filter of the plan, in order: its message ids are read once as a set
  // (`m.rowid IN (SELECT message_rowid ...)`) instead of probed for each row (`EXISTS`).
  std::vector<bool> filter_sets;
};

// The sizes the choice of forms rests on; the counts past the ones `measure_query_sizes` needs
// for the choice are not read.
struct QuerySizes {
  std::int64_t queue_messages = 0;          // cached messages of the queue
  // Cached messages of all queues, read when there is a search: they bound its matches. (Counting
  // the matches themselves costs about as much as the walk it would spare.)
  std::optional<std::int64_t> store_messages;
  std::vector<std::int64_t> filter_rows;    // per facet filter: facet rows of its key and values, all queues
};

// Reads the sizes with index-only counts, each stopped once it decides the choice; reads nothing
// for a plan without a search or a filter with values.
DbResult<QuerySizes> measure_query_sizes(Connection& connection, const MessageQueryPlan& plan);
QueryForms choose_query_forms(const MessageQueryPlan& plan, const QuerySizes& sizes);

// Appends the filter clause shared by the page, count and facet statements.
void push_message_filters(QueryBuilder& builder, const MessageQueryPlan& plan, std::string_view alias,
                          const std::optional<ExcludedFacet>& excluded_facet, bool with_keyset,
                          const QueryForms& forms = {});

QueryBuilder build_message_page_query(const MessageQueryPlan& plan, std::int64_t limit);
// The number of messages the query finds (column "total").
QueryBuilder build_message_count_query(const MessageQueryPlan& plan, const QueryForms& forms = {});
// The plain statements of the facet listing, each reading every facet row of the messages found:
// the listing's definition, against which `list_message_facets` is checked.
QueryBuilder build_facet_value_query(const MessageQueryPlan& plan, const std::string& scope, const std::string& key,
                                     const QueryForms& forms = {});
// The distinct facet groups (key, label, scope) of the messages the query finds, by scope, then label.
QueryBuilder build_facet_group_query(const MessageQueryPlan& plan, const QueryForms& forms = {});

// The facet listing of "get_message_facets": what the plain statements above give, read from the
// queue's counts where the query does not narrow the queue, and otherwise from one pass over the
// facet rows of the messages found (plus one per facet with a filter of its own).
DbResult<records::MessageFacetsResponse> list_message_facets(Connection& connection, const MessageQueryPlan& plan);

DbResult<records::FacetValue> facet_value_from_row(const Row& row);
// A row of the facet group statement, with no options yet.
DbResult<records::FacetGroup> facet_group_from_row(const Row& row);
DbResult<records::MessageSummary> message_summary_from_row(const Row& row);

}  // namespace ombrel::database
