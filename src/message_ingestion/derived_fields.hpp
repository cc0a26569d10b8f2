#pragma once
// The values the cache derives from a message itself when it stores it: a preview for the message
// list, the lower-cased text the full-text index holds, the facets (name/value pairs from the
// attributes and from a JSON body) that the browser groups and filters on, and the sent time in
// milliseconds. Pure computation: no I/O, no shared state.
#include "records/app_error.hpp"
#include "records/messages.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::message_ingestion {

inline constexpr std::size_t max_facets = 500;
inline constexpr std::size_t max_facets_per_array = 20;
inline constexpr std::size_t preview_characters = 100;

struct DerivedFacet {
  std::string queue_name;
  std::string message_id;
  std::string scope;  // "attribute" or "body"
  std::string facet_key_normalized;
  std::string facet_label;
  std::string facet_value;
  bool operator==(const DerivedFacet&) const = default;
};

struct DerivedMessageFields {
  std::string queue_name;
  std::string message_id;
  std::string preview_text;
  std::string searchable_text;
  std::vector<DerivedFacet> facets;  // attribute facets first, then body facets; at most 500
  std::int64_t sent_timestamp_ms = 0;
};

// Derives the fields of one message from its effective body (the resolved body when there is
// one, also when it is empty; else the body), its attributes and its sent time.
std::expected<DerivedMessageFields, records::AppError> derive_message_fields(const records::CachedMessage& message);

// Appends the body facets of one parsed JSON value. `path` is the stack of object keys from the
// root to `value`; the walk leaves it as it found it.
void flatten_json(const records::CachedMessage& message, const nlohmann::json& value, std::vector<std::string>& path,
                  std::vector<DerivedFacet>& facets);

// Lower-case ASCII letters and digits kept, one full stop between levels, every run of other
// characters one underscore; underscores, then full stops, trimmed from both ends.
std::string normalize_facet_key(std::string_view text);

// The text of a scalar JSON value (string, boolean, number); nothing for null, arrays and objects.
std::optional<std::string> scalar_text(const nlohmann::json& value);

// The shortest decimal text that reads back as the same double: plain notation between 1e-5 and
// 1e16 (a whole value keeps ".0"), exponent form with a lower-case e outside.
std::string shortest_number_text(double value);

// The effective body parsed as one JSON document; none when it is not JSON (including text nested
// deeper than 127 arrays and objects).
std::optional<nlohmann::json> parse_json_body(std::string_view text);

// The full Unicode lower-case mapping of UTF-8 text (one character may become several; a final
// capital sigma becomes the final small sigma).
std::string unicode_lowercase(std::string_view text);

// Milliseconds since the Unix epoch, truncated to whole milliseconds.
std::int64_t epoch_milliseconds(support::UtcTime time);

}  // namespace ombrel::message_ingestion
