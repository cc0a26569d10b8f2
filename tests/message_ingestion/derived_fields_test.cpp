/*
 * Checks how a cached message's preview, search text, facets and millisecond timestamp are
 * computed from its body, resolved body, attributes and sent time. Most tests build a message with
 * message_with_body, pass it through derive and compare the result with exact values; the key and
 * scalar spelling rules are also tested directly. The tests share no state and use no database.
 */
#include "message_ingestion/derived_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ombrel::message_ingestion;
using ombrel::records::CachedMessage;

CachedMessage message_with_body(std::string body) {
  CachedMessage message;
  message.queue_name = "orders";
  message.message_id = "M-1";
  message.body = std::move(body);
  return message;
}

DerivedMessageFields derive(const CachedMessage& message) {
  auto fields = derive_message_fields(message);
  EXPECT_TRUE(fields.has_value());
  return fields.value_or(DerivedMessageFields{});
}

// Flattens the body facets to "label|normalized key|value" in derived order, so one comparison
// checks order and content.
std::vector<std::string> body_facets(const DerivedMessageFields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields.facets) {
    if (f.scope == "body") out.push_back(f.facet_label + "|" + f.facet_key_normalized + "|" + f.facet_value);
  }
  return out;
}

TEST(DerivedFields, Preview) {
  struct Case {
    std::string body;
    std::string preview;
  };
  const std::string long_text(150, 'x');
  // The limit counts characters, not bytes: 99 letters and two two-byte characters are cut at 100
  // characters, which are 101 bytes. A null orderId falls back to the whole body, not to id, while
  // an empty one is used as it is.
  const Case cases[] = {
      {R"({"orderId": 42, "id": "x"})", "42"},
      {R"({"id": "abc"})", "abc"},
      {R"({"orderId": null, "id": "abc"})", R"({"orderId": null, "id": "abc"})"},
      {R"({"orderId": ""})", ""},
      {R"({"orderId": 1.5e300})", "1.5e300"},
      {"[1, 2]", "[1, 2]"},
      {"7", "7"},
      {R"("quoted")", R"("quoted")"},
      {long_text, std::string(100, 'x')},
      {std::string(99, 'a') + "\xc3\xa9\xc3\xa9", std::string(99, 'a') + "\xc3\xa9"},
      {R"({"a":1} {"b":2})", R"({"a":1} {"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(derive(message_with_body(c.body)).preview_text, c.preview);
  }
}

TEST(DerivedFields, EmptyResolvedBodyWinsOverBody) {
  // The delivered body would give the preview "7" and a facet, so falling back to it would show.
  auto message = message_with_body(R"({"orderId": "7"})");
  message.resolved_body = "";
  auto fields = derive(message);
  EXPECT_EQ(fields.preview_text, "");
  EXPECT_EQ(fields.searchable_text, "m-1 {} ");
  EXPECT_TRUE(fields.facets.empty());
}

TEST(DerivedFields, SearchTextSortsAttributesByBytesAndLowerCases) {
  auto message = message_with_body("Hello");
  message.attributes = {{"b", "Y"}, {"A", "x"}};
  EXPECT_EQ(derive(message).searchable_text, R"(m-1 {"a":"x","b":"y"} hello)");

  auto escapes = message_with_body("ΟΔΟΣ İ");
  escapes.attributes = {{"k", std::string("q\"\\\b\t\n\f\r\x01", 9)}};
  EXPECT_EQ(derive(escapes).searchable_text, "m-1 {\"k\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\"} οδος i\xcc\x87");
}

TEST(DerivedFields, BodyFacetsWalkObjectsInKeyOrderAndSkipNestedArrayElements) {
  // The array's scalars take the array's own key as label; null and the nested object give no
  // facet.
  auto fields = derive(message_with_body(R"({"B": {"x": 1}, "a": [1, null, {"k": 2}, "y", true]})"));
  EXPECT_EQ(body_facets(fields),
            (std::vector<std::string>{"B.x|b.x|1", "a|a|1", "a|a|y", "a|a|true"}));
}

TEST(DerivedFields, FacetLimits) {
  std::string thirty = "{\"list\": [";
  for (int i = 0; i < 30; ++i) thirty += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  thirty += "]}";
  EXPECT_EQ(derive(message_with_body(thirty)).facets.size(), 20u);

  // Ten nulls and 15 numbers give 15 facets, so nulls do not use up the limit of 20.
  std::string with_nulls = "{\"list\": [";
  for (int i = 0; i < 25; ++i) with_nulls += std::string(i ? "," : "") + (i < 10 ? "null" : std::to_string(i));
  with_nulls += "]}";
  EXPECT_EQ(derive(message_with_body(with_nulls)).facets.size(), 15u);

  // Four-digit keys make byte order numeric order. The three attributes come first and count
  // towards the limit of 500, leaving 497 body facets: k1000 to k1496.
  std::string wide = "{";
  for (int i = 0; i < 600; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":" + std::to_string(i);
  wide += "}";
  auto message = message_with_body(wide);
  message.attributes = {{"one", "1"}, {"two", "2"}, {"three", "3"}};
  auto fields = derive(message);
  ASSERT_EQ(fields.facets.size(), 500u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fields.facets[i].scope, "attribute");
  EXPECT_EQ(fields.facets[3].facet_label, "k1000");
  EXPECT_EQ(fields.facets[499].facet_label, "k1496");

  for (const char* top : {"[1, 2]", "7", "\"text\""}) {
    auto scalar = message_with_body(top);
    scalar.attributes = {{"a", "b"}};
    auto derived = derive(scalar);
    ASSERT_EQ(derived.facets.size(), 1u) << top;
    EXPECT_EQ(derived.facets[0].scope, "attribute");
  }
}

TEST(DerivedFields, DeeplyNestedBodyIsNotJson) {
  // At 128 levels the body is handled as plain text; at 127 it still parses and yields its
  // innermost value.
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "{\"a\":";
  deep += "1" + std::string(128, '}');
  auto fields = derive(message_with_body(deep));
  EXPECT_TRUE(fields.facets.empty());
  EXPECT_EQ(fields.preview_text, deep.substr(0, 100));
  std::string ok;
  for (int i = 0; i < 127; ++i) ok += "{\"a\":";
  ok += "1" + std::string(127, '}');
  EXPECT_EQ(derive(message_with_body(ok)).facets.size(), 1u);
}

// The four bytes of "öß" collapse into one underscore, as a run of dots does into one dot. "._a"
// loses its leading dot but keeps the underscore behind it.
TEST(DerivedFields, NormalizeFacetKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"Order ID", "order_id"}, {"__a..b--c__", "a.b_c"}, {"..x..", "x"},   {"Größe", "gr_e"},
      {"a._b", "a._b"},         {"___", ""},              {"._a", "_a"},    {"A1.B2", "a1.b2"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_facet_key(input), expected) << input;
}

// Floats keep a fraction or an exponent, so 1e2 reads "100.0". An integer one above the unsigned
// 64-bit maximum is read as a floating-point number and loses digits.
TEST(DerivedFields, ScalarTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"100.0", "100.0"}, {"1e2", "100.0"},       {"0.0", "0.0"},     {"1e16", "1e16"},
      {"1.5e-7", "1.5e-7"}, {"0.00001", "0.00001"}, {"123.456", "123.456"}, {"-2.5", "-2.5"},
      {"18446744073709551615", "18446744073709551615"}, {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"}, {"true", "true"}, {"\"a\\u00e9\"", "a\xc3\xa9"},
      {"9999999999999998.0", "9999999999999998.0"}, {"0.1", "0.1"},
  };
  for (const auto& [json, text] : cases) {
    auto value = nlohmann::json::parse(json);
    EXPECT_EQ(scalar_text(value), std::optional<std::string>(text)) << json;
  }
  EXPECT_EQ(scalar_text(nlohmann::json(nullptr)), std::nullopt);
  EXPECT_EQ(scalar_text(nlohmann::json::array()), std::nullopt);
}

TEST(DerivedFields, SentMillisecondsDropTheRest) {
  auto message = message_with_body("x");
  // One nanosecond short of the next second must give 999 ms; rounding would give the next second.
  message.sent_timestamp = ombrel::support::UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) +
                           std::chrono::nanoseconds(999'999'999);
  EXPECT_EQ(derive(message).sent_timestamp_ms, 1767225600999);
}

}  // namespace
