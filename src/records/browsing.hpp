#pragma once
// The records of browsing the cache: the cached-message query with its facet filters and sort
// direction, its page of message summaries, the facet listing, the cache statistics, and the page
// cursor's JSON content.
#include "records/codec.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::records {

enum class SortDirection { Asc, Desc };  // "asc" (oldest first), "desc" (newest first)

// One facet condition of a query.
struct MessageFacetFilter {
  std::optional<std::string> scope{};  // "attribute" or "body"; absent or null gives none
  std::string key{};
  std::vector<std::string> values{};
  bool operator==(const MessageFacetFilter&) const = default;
};

// The argument "request" of "query_cached_messages" and "get_message_facets". The reader checks only
// the JSON kinds; the query planning checks the values.
struct QueryCachedMessagesRequest {
  std::string queue_id{};
  std::optional<std::string> search_term{};
  std::optional<std::string> date_range_start{};
  std::optional<std::string> date_range_end{};
  std::vector<MessageFacetFilter> facet_filters{};
  SortDirection sort_direction = SortDirection::Desc;
  std::optional<std::string> cursor{};
  std::int64_t page_size = 0;
  bool operator==(const QueryCachedMessagesRequest&) const = default;
};

// One listed message; the stored texts are passed on unchanged.
struct MessageSummary {
  std::string message_id{};
  std::string receipt_handle{};
  std::string sent_timestamp{};
  std::int64_t sent_timestamp_ms = 0;
  std::int32_t approximate_receive_count = 0;
  std::string preview_text{};             // empty when the cache holds no preview
  std::string external_payload_status{};  // the stored column text
  bool operator==(const MessageSummary&) const = default;
};

struct QueryCachedMessagesResponse {
  std::vector<MessageSummary> items{};
  std::optional<std::string> next_cursor{};  // none on the last page
  std::int64_t total_count = 0;
  std::vector<std::string> warnings{};
  bool operator==(const QueryCachedMessagesResponse&) const = default;
};

struct FacetValue {
  std::string value{};
  std::int64_t count = 0;
  bool operator==(const FacetValue&) const = default;
};

struct FacetGroup {
  std::string key{};
  std::string label{};
  std::string scope{};
  std::vector<FacetValue> options{};
  bool has_more_options = false;
  bool operator==(const FacetGroup&) const = default;
};

struct MessageFacetsResponse {
  std::vector<FacetGroup> groups{};
  bool has_more_groups = false;
  bool operator==(const MessageFacetsResponse&) const = default;
};

struct CacheStats {
  std::int64_t message_count = 0;
  std::optional<support::UtcTime> last_cached{};
  bool operator==(const CacheStats&) const = default;
};

// The content of the opaque page cursor: URL-safe base64 without padding of this record's compact
// JSON text. `from_json<MessageQueryCursor>(text)` reads it back.
struct MessageQueryCursor {
  std::int64_t sent_timestamp_ms = 0;
  std::string message_id{};
  bool operator==(const MessageQueryCursor&) const = default;
};

}  // namespace ombrel::records

namespace ombrel::records::codec {

template <>
struct EnumTraits<SortDirection> {
  static constexpr std::array<std::string_view, 2> spellings{"asc", "desc"};
};

template <>
struct RecordTraits<MessageFacetFilter> {
  using R = MessageFacetFilter;
  static constexpr std::string_view expecting = "struct MessageFacetFilter";
  static constexpr auto fields =
      std::tuple{field("scope", &R::scope).with_default(), field("key", &R::key), field("values", &R::values)};
};

template <>
struct RecordTraits<QueryCachedMessagesRequest> {
  using R = QueryCachedMessagesRequest;
  static constexpr std::string_view expecting = "struct QueryCachedMessagesRequest";
  static constexpr auto fields = std::tuple{
      field("queue_id", &R::queue_id),
      field("search_term", &R::search_term),
      field("date_range_start", &R::date_range_start),
      field("date_range_end", &R::date_range_end),
      field("facet_filters", &R::facet_filters),
      field("sort_direction", &R::sort_direction),
      field("cursor", &R::cursor),
      field("page_size", &R::page_size),
  };
};

template <>
struct RecordTraits<MessageSummary> {
  using R = MessageSummary;
  static constexpr std::string_view expecting = "struct MessageSummary";
  static constexpr auto fields = std::tuple{
      field("message_id", &R::message_id),
      field("receipt_handle", &R::receipt_handle),
      field("sent_timestamp", &R::sent_timestamp),
      field("sent_timestamp_ms", &R::sent_timestamp_ms),
      field("approximate_receive_count", &R::approximate_receive_count),
      field("preview_text", &R::preview_text),
      field("external_payload_status", &R::external_payload_status),
  };
};

template <>
struct RecordTraits<QueryCachedMessagesResponse> {
  using R = QueryCachedMessagesResponse;
  static constexpr std::string_view expecting = "struct QueryCachedMessagesResponse";
  static constexpr auto fields = std::tuple{field("items", &R::items), field("next_cursor", &R::next_cursor),
                                            field("total_count", &R::total_count), field("warnings", &R::warnings)};
};

template <>
struct RecordTraits<FacetValue> {
  static constexpr std::string_view expecting = "struct FacetValue";
  static constexpr auto fields = std::tuple{field("value", &FacetValue::value), field("count", &FacetValue::count)};
};

template <>
struct RecordTraits<FacetGroup> {
  using R = FacetGroup;
  static constexpr std::string_view expecting = "struct FacetGroup";
  static constexpr auto fields = std::tuple{field("key", &R::key), field("label", &R::label), field("scope", &R::scope),
                                            field("options", &R::options),
                                            field("has_more_options", &R::has_more_options)};
};

template <>
struct RecordTraits<MessageFacetsResponse> {
  using R = MessageFacetsResponse;
  static constexpr std::string_view expecting = "struct MessageFacetsResponse";
  static constexpr auto fields = std::tuple{field("groups", &R::groups), field("has_more_groups", &R::has_more_groups)};
};

template <>
struct RecordTraits<CacheStats> {
  static constexpr std::string_view expecting = "struct CacheStats";
  static constexpr auto fields =
      std::tuple{field("message_count", &CacheStats::message_count), field("last_cached", &CacheStats::last_cached)};
};

template <>
struct RecordTraits<MessageQueryCursor> {
  using R = MessageQueryCursor;
  static constexpr std::string_view expecting = "struct MessageQueryCursor";
  static constexpr auto fields =
      std::tuple{field("sent_timestamp_ms", &R::sent_timestamp_ms), field("message_id", &R::message_id)};
};

}  // namespace ombrel::records::codec
