/*
 * Turns one cached message into the values stored beside it for listing, searching and filtering.
 * derive_message_fields picks the effective body and parses it once; the parsed form serves both
 * the preview and the body facets, and a body that is not JSON still gets a preview and searchable
 * text. Attribute facets are added before body facets and share one cap with them. The only state
 * kept between calls is a case map per thread.
 */
#include "message_ingestion/derived_fields.hpp"

#include "records/json_writer.hpp"
#include "support/json_depth.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace ombrel::message_ingestion {

namespace {

// The first `count` characters (Unicode scalar values) of UTF-8 text; an ill-formed byte counts as
// one character.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::int32_t offset = 0;
  // ICU's macro works with 32-bit offsets, so longer text is looked at only up to that length.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t taken = 0; taken < count && offset < length; ++taken) {
    UChar32 c;
    // Moves the offset past a whole sequence, so the cut below never splits a well-formed
    // character. The decoded value itself is not needed.
    U8_NEXT(bytes, offset, length, c);
    (void)c;
  }
  return text.substr(0, static_cast<std::size_t>(offset));
}

// Dots inside keys are not escaped: a key a.b at the root and a key b inside an object a both give
// the label a.b.
std::string join_path(const std::vector<std::string>& path) {
  std::string label;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) label.push_back('.');
    label += path[i];
  }
  return label;
}

DerivedFacet body_facet(const records::CachedMessage& message, std::string label, std::string value) {
  // Normalizing before moving the label is sound only because braces evaluate their items left to
  // right; a parenthesized call would not promise that order.
  return DerivedFacet{message.queue_name, message.message_id, "body", normalize_facet_key(label), std::move(label),
                      std::move(value)};
}

std::string preview_of(std::string_view body, const std::optional<nlohmann::json>& parsed) {
  if (parsed && parsed->is_object()) {
    auto found = parsed->find("orderId");
    // The key id is tried only when orderId is absent. A body with orderId null and id 7 falls
    // through to the opening characters of the body, while one with id 7 alone gives the preview
    // 7.
    if (found == parsed->end()) found = parsed->find("id");
    if (found != parsed->end()) {
      if (auto text = scalar_text(*found)) return *text;
    }
  }
  return std::string(first_characters(body, preview_characters));
}

std::string searchable_text_of(const records::CachedMessage& message, std::string_view body) {
  // Sorting makes the text independent of the order in which the container yields the attributes.
  // The views point into the message, which outlives them here.
  std::vector<std::pair<std::string_view, std::string_view>> sorted(message.attributes.begin(),
                                                                    message.attributes.end());
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  text.reserve(message.message_id.size() + body.size() + 64);
  // For id M1, attributes B=2 and A=1 and the body Hi, the result is m1 {"a":"1","b":"2"} hi.
  // Sorting comes before lowercasing, so it goes by the original names.
  text += message.message_id;
  text += " {";
  bool first = true;
  for (const auto& [name, value] : sorted) {
    if (!first) text.push_back(',');
    first = false;
    records::json::append_quoted(text, name);
    text.push_back(':');
    records::json::append_quoted(text, value);
  }
  text += "} ";
  text += body;
  return unicode_lowercase(text);
}

}  // namespace

// Falls back to returning the text unchanged whenever ICU reports a failure, so callers get a
// usable string but cannot tell that it was not lowercased.
std::string unicode_lowercase(std::string_view text) {
  // One case map per thread, opened on first use: opening one costs more than lowercasing a
  // message, and a map must not be shared between threads.
  struct CaseMap {
    // Kept with the map because a failed opening is not tried again on this thread; each later
    // call reads this status and returns its text as it came.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map{ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                             &ucasemap_close};
  };
  thread_local const CaseMap case_map;
  UErrorCode status = case_map.status;
  UCaseMap* map = case_map.map.get();
  // ICU takes lengths as 32-bit signed integers. At the limit of 1,073,741,823 bytes the buffer
  // below is 1,342,177,294 bytes, which still fits.
  if (U_FAILURE(status) || map == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    return std::string(text);
  }
  // Lowercasing can lengthen UTF-8 text, hence the spare quarter. 100 bytes of input get a buffer
  // of 141.
  std::string out(text.size() + text.size() / 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t written =
        ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                             static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has exactly enough
      // room. A missing terminator is only a warning to ICU and does not count as a failure.
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(text);
}

std::string shortest_number_text(double value) { return records::json::format_float64(value); }

std::optional<std::string> scalar_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // The JSON library keeps non-negative integers it parses as unsigned, so values above the
    // signed 64-bit range keep their digits.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return shortest_number_text(value.get<double>());
    default:
      return std::nullopt;
  }
}

// Order..Total (EUR) becomes order.total_eur: the double stop collapses, the space and bracket
// give one underscore, and the last underscore is trimmed. An underscore in the input is itself an
// "other" character, so a__b becomes a_b.
std::string normalize_facet_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool replaced = false;
  // Bytes rather than characters: every byte of a non-ASCII character is an "other" byte, and a
  // run of them collapses into the one underscore the character would give.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      replaced = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      replaced = false;
    } else if (c == '.') {
      if (out.empty() || out.back() != '.') out.push_back('.');
      replaced = false;
    } else if (!replaced) {
      out.push_back('_');
      replaced = true;
    }
  }
  auto trim = [](std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
  };
  // The order matters and each trim runs once: a leading underscore behind a full stop stays, so
  // ._a becomes _a.
  return std::string(trim(trim(out, '_'), '.'));
}

std::optional<nlohmann::json> parse_json_body(std::string_view text) {
  auto parsed = support::parse_json_within_depth(text, 127);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Walks depth first and stops at the cap. An object with a holding b = 1 and c holding the array
// 2, {"d":3}, null gives a.b = 1 and c = 2. Members come in key order, as the library's default
// object is sorted, so the cap cuts off the later keys and not those last in the text.
void flatten_json(const records::CachedMessage& message, const nlohmann::json& value, std::vector<std::string>& path,
                  std::vector<DerivedFacet>& facets) {
  if (facets.size() >= max_facets) return;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (facets.size() > max_facets - 1) return;
      path.push_back(key);
      flatten_json(message, member, path, facets);
      path.pop_back();
    }
    return;
  }
  if (value.is_array()) {
    std::size_t produced = 0;
    for (const auto& element : value) {
      // Containers inside an array are skipped whole, so scalars below them yield no facets.
      if (element.is_array() || element.is_object()) continue;
      // Only facets actually added count towards the 20 per array; nulls and nested containers do
      // not use up the allowance.
      if (produced > max_facets_per_array - 1 || facets.size() > max_facets - 1) return;
      auto text = scalar_text(element);
      if (!text) continue;
      std::string label = join_path(path);
      if (label.empty()) continue;
      facets.push_back(body_facet(message, std::move(label), std::move(*text)));
      ++produced;
    }
    return;
  }
  auto text = scalar_text(value);
  if (!text) return;
  std::string label = join_path(path);
  // A scalar at the root has no key to be named by, so a body that is just 42 gives no facet.
  if (label.empty()) return;
  facets.push_back(body_facet(message, std::move(label), std::move(*text)));
}

std::int64_t epoch_milliseconds(support::UtcTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::expected<DerivedMessageFields, records::AppError> derive_message_fields(const records::CachedMessage& message) {
  // Tests whether a resolved body is present, not whether it has content, so an empty one still
  // replaces the original.
  const std::string& body = message.resolved_body ? *message.resolved_body : message.body;
  const auto parsed = parse_json_body(body);

  DerivedMessageFields fields;
  fields.queue_name = message.queue_name;
  fields.message_id = message.message_id;
  fields.preview_text = preview_of(body, parsed);
  fields.searchable_text = searchable_text_of(message, body);
  fields.sent_timestamp_ms = epoch_milliseconds(message.sent_timestamp);

  fields.facets.reserve(std::min(max_facets, message.attributes.size() + 16));
  for (const auto& [name, value] : message.attributes) {
    // Attributes may use up the whole cap: with 500 or more of them, flatten_json returns at once
    // and the body adds nothing.
    if (fields.facets.size() >= max_facets) break;
    fields.facets.push_back(DerivedFacet{message.queue_name, message.message_id, "attribute",
                                         normalize_facet_key(name), name, value});
  }
  if (parsed) {
    std::vector<std::string> path;
    flatten_json(message, *parsed, path, fields.facets);
  }
  return fields;
}

}  // namespace ombrel::message_ingestion
