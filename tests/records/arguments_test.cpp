// Decoding command arguments: finding the named argument, the refusal texts, the object and array
// forms of every request record, the plain text arguments and the tagged arguments.
#include "records/browsing.hpp"
#include "records/commands.hpp"
#include "records/connection.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace ombrel::records;
using nlohmann::json;

// The refusal text of reading `T` from {"request": request} for `command`, or "" when it reads.
template <class T>
std::string refusal(const std::string& command, const json& request, const std::string& key = "request") {
  // The key is a parameter because the commands do not all call their argument "request"; it
  // appears in the refusal text as well as in the arguments.
  auto read = read_argument<T>(command, key, json{{key, request}});
  // Success is reported as the empty string, so a comparison with "" in the tests means that the
  // value was accepted.
  return read ? "" : read.error();
}

template <class T>
T read_ok(const json& request) {
  // Command and key are fixed here, since they matter only for refusal texts and this helper is
  // for values that should read.
  auto read = read_argument<T>("cmd", "request", json{{"request", request}});
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  // A refusal is recorded as a failure and a default T is returned, so the test goes on without
  // dereferencing an empty result. T therefore has to be default-constructible.
  return read ? *read : T{};
}

std::string wrap(const std::string& command, const std::string& message, const std::string& key = "request") {
  // Builds the frame around each refusal. For example wrap("list_queues", "missing field
  // `region`") gives "invalid args `request` for command `list_queues`: missing field `region`".
  return "invalid args `" + key + "` for command `" + command + "`: " + message;
}

// ---------------------------------------------------------------------------------------------
// Finding the argument.

TEST(ArgumentLookup, EmptyArgumentsObjectMissesTheKey) {
  auto read = read_argument<FetchMessagesRequest>("fetch_messages", "request", json::object());
  ASSERT_FALSE(read);
  // Written out in full, without wrap(), so the frame itself is checked once against a literal
  // text.
  EXPECT_EQ(read.error(),
            "invalid args `request` for command `fetch_messages`: command fetch_messages missing required key request");
}

TEST(ArgumentLookup, ArgumentsThatAreNotAnObjectMissTheKey) {
  // Null, an array, a text and a number have no members, and all are answered like an object that
  // lacks the key. There is no separate type refusal at this level.
  for (const json& arguments : {json(nullptr), json::array({1}), json("request"), json(3)}) {
    auto read = read_argument<FetchMessagesRequest>("fetch_messages", "request", arguments);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), wrap("fetch_messages", "command fetch_messages missing required key request"));
  }
}

TEST(ArgumentLookup, ArgumentBytesAreRefused) {
  // Arguments can hold raw bytes as well as JSON. Bytes have no keys to look up, so they get a
  // refusal of their own and are not reported as a missing key.
  const Arguments arguments = std::vector<std::uint8_t>{1, 2, 3};
  auto read = read_argument<std::string>("get_cache_stats", "queueId", arguments);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), wrap("get_cache_stats",
                               "command get_cache_stats expected a value for key queueId but the IPC call used a bytes "
                               "payload",
                               "queueId"));
}

TEST(ArgumentLookup, KeysAreCaseSensitive) {
  // Neither "queue_id" nor "QueueId" stands in for "queueId", so a caller's spelling has to match
  // exactly.
  auto read = read_argument<std::string>("get_cache_stats", "queueId", json{{"queue_id", "q"}, {"QueueId", "q"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), wrap("get_cache_stats", "command get_cache_stats missing required key queueId", "queueId"));
}

TEST(ArgumentLookup, ArgumentsAreReadInOrderAndTheFirstRefusalWins) {
  const Arguments arguments = json::object();
  // Both arguments are missing, but only queueUrl, the first key asked for, is reported. A caller
  // sees one refusal at a time.
  auto read = read_arguments<std::string, std::string>("get_queue_details", arguments, "queueUrl", "region");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), wrap("get_queue_details", "command get_queue_details missing required key queueUrl",
                               "queueUrl"));

  const Arguments both = json{{"queueUrl", "u"}, {"region", "r"}, {"other", 1}};
  auto ok = read_arguments<std::string, std::string>("get_queue_details", both, "queueUrl", "region");
  ASSERT_TRUE(ok);
  // The tuple follows the order of the keys in the call, not the order of the JSON members. The
  // undeclared "other" is ignored.
  EXPECT_EQ(*ok, std::make_tuple(std::string("u"), std::string("r")));
}

TEST(ArgumentLookup, TextAndTextListArguments) {
  // Refusals quote the value they found: a number stands in backticks, null has no quoting, and a
  // text stands in double quotes.
  EXPECT_EQ(refusal<std::string>("get_cache_stats", 5, "queueId"),
            wrap("get_cache_stats", "invalid type: integer `5`, expected a string", "queueId"));
  EXPECT_EQ(refusal<std::string>("get_cache_stats", nullptr, "queueId"),
            wrap("get_cache_stats", "invalid type: null, expected a string", "queueId"));
  EXPECT_EQ(refusal<std::vector<std::string>>("hydrate_queue_summaries", "https://q", "queueUrls"),
            wrap("hydrate_queue_summaries", "invalid type: string \"https://q\", expected a sequence", "queueUrls"));
  // The refusal of a list element describes the element only; it says neither that it was in a
  // list nor at which position.
  EXPECT_EQ(refusal<std::vector<std::string>>("hydrate_queue_summaries", json::array({"a", 2}), "queueUrls"),
            wrap("hydrate_queue_summaries", "invalid type: integer `2`, expected a string", "queueUrls"));
  EXPECT_EQ(refusal<std::vector<std::string>>("hydrate_queue_summaries", json::array({"a", "b"}), "queueUrls"), "");
}

// ---------------------------------------------------------------------------------------------
// The generic record rules, on FetchMessagesRequest.

const json kFetch = {{"queue_id", "q1"},     {"queue_name", "orders"}, {"queue_url", "https://sqs/1/orders"},
                     {"region", "eu-west-1"}, {"max_messages", 25},     {"visibility_timeout", 60}};

TEST(RecordArgument, NullAndScalarsAreRefusedWithTheRecordName) {
  // A null record is refused like any other wrong type. It is not read as a record with all its
  // fields absent.
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", nullptr),
            wrap("fetch_messages", "invalid type: null, expected struct FetchMessagesRequest"));
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", true),
            wrap("fetch_messages", "invalid type: boolean `true`, expected struct FetchMessagesRequest"));
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", -3),
            wrap("fetch_messages", "invalid type: integer `-3`, expected struct FetchMessagesRequest"));
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", 2.5),
            wrap("fetch_messages", "invalid type: floating point `2.5`, expected struct FetchMessagesRequest"));
  // The quote inside the value is escaped in the refusal: the input x"y is shown as "x\"y". The
  // doubled escapes in the expected text come from the C++ literal.
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", "x\"y"),
            wrap("fetch_messages", "invalid type: string \"x\\\"y\", expected struct FetchMessagesRequest"));
}

TEST(RecordArgument, EmptyObjectNamesTheFirstRequiredKey) {
  // The two optional fields are not missed. Of the four required ones, queue_id comes first both
  // as declared and by name.
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", json::object()),
            wrap("fetch_messages", "missing field `queue_id`"));
}

TEST(RecordArgument, ObjectFormReadsAndIgnoresUndeclaredMembers) {
  json request = kFetch;
  // Undeclared members are skipped whatever they contain, nested values included. "queueId" with a
  // number is just another unknown name, so it neither replaces queue_id nor causes a type
  // refusal.
  request["extra"] = json{{"nested", json::array({1, 2, nullptr})}};
  request["queueId"] = 7;
  const auto read = read_ok<FetchMessagesRequest>(request);
  EXPECT_EQ(read, (FetchMessagesRequest{"q1", "orders", "https://sqs/1/orders", "eu-west-1", 25, 60}));
}

TEST(RecordArgument, OptionalFieldsAbsentOrNullAreNone) {
  json request = kFetch;
  // One optional field is left out and the other set to null, because both ways have to end as an
  // empty optional.
  request.erase("max_messages");
  request["visibility_timeout"] = nullptr;
  const auto read = read_ok<FetchMessagesRequest>(request);
  EXPECT_FALSE(read.max_messages);
  EXPECT_FALSE(read.visibility_timeout);
}

TEST(RecordArgument, ArrayForm) {
  // In the array form the position decides the field, in declared order, so an optional field that
  // is not wanted needs a null in its place.
  const json array = {"q1", "orders", "https://sqs/1/orders", "eu-west-1", nullptr, 30};
  EXPECT_EQ(read_ok<FetchMessagesRequest>(array),
            (FetchMessagesRequest{"q1", "orders", "https://sqs/1/orders", "eu-west-1", std::nullopt, 30}));
  json shorter = array;
  shorter.erase(shorter.size() - 1);
  // Leaving off the last element is refused although visibility_timeout is optional: absence is
  // allowed in the object form only, and the array needs all six places.
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", shorter),
            wrap("fetch_messages", "invalid length 5, expected struct FetchMessagesRequest with 6 elements"));
  json longer = array;
  longer.push_back(1);
  // Too many elements give a different text from too few, and it names the full length of 7
  // without naming the record.
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", longer),
            wrap("fetch_messages", "invalid length 7, expected fewer elements in array"));
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", json::array({"a", "b", "c"})),
            wrap("fetch_messages", "invalid length 3, expected struct FetchMessagesRequest with 6 elements"));
}

TEST(RecordArgument, MembersAreVisitedInByteOrderOfTheirNames) {
  // "max_messages" sorts before "queue_name": its refusal wins.
  json request = kFetch;
  // In declared order queue_name comes second and max_messages fifth, so reading by declaration
  // would report the null here. The refusal below shows that names decide.
  request["queue_name"] = nullptr;
  request["max_messages"] = "ten";
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", request),
            wrap("fetch_messages", "invalid type: string \"ten\", expected i32"));
}

TEST(RecordArgument, Int32Range) {
  // Changes only max_messages in a request that is otherwise complete, so a refusal can come from
  // that value alone.
  const auto with_max = [](const json& value) {
    json request = kFetch;
    request["max_messages"] = value;
    return refusal<FetchMessagesRequest>("fetch_messages", request);
  };
  // Only the range of the type is checked while reading: 0 and -1 pass, though they make no sense
  // as a number of messages. Limits on the meaning cannot be assumed to have been applied by this
  // step.
  EXPECT_EQ(with_max(0), "");
  EXPECT_EQ(with_max(-1), "");
  EXPECT_EQ(with_max(2147483647), "");
  EXPECT_EQ(with_max(-2147483648LL), "");
  // One above 2^31 - 1 and, in the next check, one below -2^31. These are integers that do not
  // fit, hence "invalid value"; a value of the wrong kind says "invalid type".
  EXPECT_EQ(with_max(2147483648LL), wrap("fetch_messages", "invalid value: integer `2147483648`, expected i32"));
  EXPECT_EQ(with_max(-2147483649LL), wrap("fetch_messages", "invalid value: integer `-2147483649`, expected i32"));
  // A floating point number is refused even when it is whole. How the number was written decides,
  // so 1e2 is floating point as well and is shown as 100.0.
  EXPECT_EQ(with_max(10.0), wrap("fetch_messages", "invalid type: floating point `10.0`, expected i32"));
  EXPECT_EQ(with_max(json::parse("1e2")), wrap("fetch_messages", "invalid type: floating point `100.0`, expected i32"));
}

TEST(RecordArgument, TextFieldsRefuseNull) {
  json request = kFetch;
  // The same null that empties an optional field is refused for a required text, so null does not
  // become an empty text.
  request["queue_name"] = nullptr;
  EXPECT_EQ(refusal<FetchMessagesRequest>("fetch_messages", request),
            wrap("fetch_messages", "invalid type: null, expected a string"));
}

// ---------------------------------------------------------------------------------------------
// Request records, family by family.

TEST(FetchRecords, CancelAndLiveTailAndStatusAndPayload) {
  EXPECT_EQ(read_ok<CancelFetchRequest>(json{{"queue_url", "u"}}).queue_url, "u");
  // The count is worded in the singular for a record with one field, and texts compared elsewhere
  // must follow that.
  EXPECT_EQ(refusal<CancelFetchRequest>("cancel_fetch_messages", json::array()),
            wrap("cancel_fetch_messages", "invalid length 0, expected struct CancelFetchRequest with 1 element"));

  const json tail = {{"queue_id", "q"}, {"queue_name", "n"}, {"queue_url", "u"}, {"region", "r"}, {"active", "true"}};
  // The text "true" is not converted to a boolean.
  EXPECT_EQ(refusal<LiveTailRequest>("toggle_live_tail", tail),
            wrap("toggle_live_tail", "invalid type: string \"true\", expected a boolean"));
  json no_active = tail;
  no_active.erase("active");
  EXPECT_EQ(refusal<LiveTailRequest>("toggle_live_tail", no_active),
            wrap("toggle_live_tail", "missing field `active`"));

  // An empty list is a valid value. It has to be present, but nothing requires it to have
  // elements.
  EXPECT_EQ(read_ok<GetLiveMessageStatusRequest>(json{{"queue_url", "u"}, {"message_ids", json::array()}}).message_ids,
            std::vector<std::string>{});
  EXPECT_EQ(refusal<GetLiveMessageStatusRequest>(
                "get_live_message_status", json{{"queue_url", "u"}, {"message_ids", json::array({"a", 1})}}),
            wrap("get_live_message_status", "invalid type: integer `1`, expected a string"));

  // queue_name is not a field of this record, although other requests carry it; here it is ignored
  // like any unknown member.
  EXPECT_EQ(read_ok<RetrieveMessagePayloadRequest>(
                json{{"queue_id", "q"}, {"message_id", "m"}, {"region", "r"}, {"queue_name", "n"}}),
            (RetrieveMessagePayloadRequest{"q", "m", "r"}));
  EXPECT_EQ(
      refusal<RetrieveMessagePayloadRequest>("retrieve_message_payload", json{{"queue_id", "q"}, {"message_id", "m"}}),
      wrap("retrieve_message_payload", "missing field `region`"));
}

TEST(BrowsingRecords, QueryRequest) {
  // These are the four required fields. The other four, namely the search term, both ends of the
  // date range and the cursor, are optional and left out.
  const json minimal = {
      {"queue_id", "q"}, {"facet_filters", json::array()}, {"sort_direction", "desc"}, {"page_size", 50}};
  const auto read = read_ok<QueryCachedMessagesRequest>(minimal);
  EXPECT_EQ(read.queue_id, "q");
  EXPECT_FALSE(read.search_term || read.date_range_start || read.date_range_end || read.cursor);
  EXPECT_EQ(read.sort_direction, SortDirection::Desc);
  EXPECT_EQ(read.page_size, 50);

  // Replaces or adds one member of the minimal request, so each check below isolates a single
  // value.
  const auto with = [&](const std::string& key, const json& value) {
    json request = minimal;
    request[key] = value;
    return refusal<QueryCachedMessagesRequest>("query_cached_messages", request);
  };
  json no_page = minimal;
  no_page.erase("page_size");
  // The record also serves get_message_facets, and page_size stays required there. Only the
  // command name in the text changes.
  EXPECT_EQ(refusal<QueryCachedMessagesRequest>("get_message_facets", no_page),
            wrap("get_message_facets", "missing field `page_size`"));
  // As with max_messages, zero and negative sizes pass the reading step, which checks the type and
  // its range and nothing more.
  EXPECT_EQ(with("page_size", 0), "");
  EXPECT_EQ(with("page_size", -5), "");
  EXPECT_EQ(with("page_size", 25.5),
            wrap("query_cached_messages", "invalid type: floating point `25.5`, expected i64"));
  EXPECT_EQ(with("page_size", json::parse("1e2")),
            wrap("query_cached_messages", "invalid type: floating point `100.0`, expected i64"));
  // This is 2^63, one more than the largest i64. It is parsed from text because a signed 64-bit
  // literal cannot hold it.
  EXPECT_EQ(with("page_size", json::parse("9223372036854775808")),
            wrap("query_cached_messages", "invalid value: integer `9223372036854775808`, expected i64"));
  // Variant names are case-sensitive. With two variants the text says "`asc` or `desc`"; with
  // three or more it lists them after "one of".
  EXPECT_EQ(with("sort_direction", "ASC"),
            wrap("query_cached_messages", "unknown variant `ASC`, expected `asc` or `desc`"));
  // A variant without data may also be written as a map with one key whose value is null. Any
  // other value under that key is refused, as the next check shows with 1.
  EXPECT_EQ(with("sort_direction", json{{"desc", nullptr}}), "");
  EXPECT_EQ(with("sort_direction", json{{"desc", 1}}),
            wrap("query_cached_messages", "invalid type: integer `1`, expected unit"));
  // No key and two keys get the same text: the map form needs exactly one key, as otherwise there
  // is no telling which variant is meant.
  EXPECT_EQ(with("sort_direction", json::object()),
            wrap("query_cached_messages", "invalid value: map, expected map with a single key"));
  EXPECT_EQ(with("sort_direction", json{{"asc", nullptr}, {"desc", nullptr}}),
            wrap("query_cached_messages", "invalid value: map, expected map with a single key"));
  EXPECT_EQ(with("sort_direction", nullptr),
            wrap("query_cached_messages", "invalid type: null, expected string or map"));
  EXPECT_EQ(with("sort_direction", json::array({"asc"})),
            wrap("query_cached_messages", "invalid type: sequence, expected string or map"));
  EXPECT_EQ(with("search_term", ""), "");
  // An empty search term stays an empty text and does not turn into an absent one, so code that
  // uses it has to handle both.
  EXPECT_EQ(read_ok<QueryCachedMessagesRequest>([&] {
              json r = minimal;
              r["search_term"] = "";
              return r;
            }())
                .search_term,
            std::optional<std::string>(""));

  // Two bad members: the one whose name sorts first is reported.
  json two_bad = minimal;
  // "facet_filters" sorts before "page_size", so the 7 is reported and the 1.5 is not, although it
  // was set first.
  two_bad["page_size"] = 1.5;
  two_bad["facet_filters"] = 7;
  EXPECT_EQ(refusal<QueryCachedMessagesRequest>("query_cached_messages", two_bad),
            wrap("query_cached_messages", "invalid type: integer `7`, expected a sequence"));

  // All eight places are filled, with null for the four optional fields. Dropping the last element
  // then leaves seven and is refused.
  json array = json::array({"q", nullptr, nullptr, nullptr, json::array(), "asc", nullptr, 10});
  EXPECT_EQ(read_ok<QueryCachedMessagesRequest>(array).sort_direction, SortDirection::Asc);
  array.erase(array.size() - 1);
  EXPECT_EQ(
      refusal<QueryCachedMessagesRequest>("query_cached_messages", array),
      wrap("query_cached_messages", "invalid length 7, expected struct QueryCachedMessagesRequest with 8 elements"));
}

TEST(BrowsingRecords, FacetFilters) {
  // Wraps a single filter in a request that is otherwise valid, so what is refused or read is the
  // filter.
  const auto query_with = [](const json& filter) {
    return json{
        {"queue_id", "q"}, {"facet_filters", json::array({filter})}, {"sort_direction", "asc"}, {"page_size", 1}};
  };
  auto read = read_ok<QueryCachedMessagesRequest>(query_with(json{{"key", "k"}, {"values", json::array()}}));
  ASSERT_EQ(read.facet_filters.size(), 1u);
  // A scope that is absent and one that is null read the same, and an empty list of values is
  // accepted.
  EXPECT_EQ(read.facet_filters[0], (MessageFacetFilter{std::nullopt, "k", {}}));
  read = read_ok<QueryCachedMessagesRequest>(query_with(json{{"scope", nullptr}, {"key", "k"}, {"values", {"a"}}}));
  EXPECT_EQ(read.facet_filters[0], (MessageFacetFilter{std::nullopt, "k", {"a"}}));
  EXPECT_EQ(refusal<QueryCachedMessagesRequest>("query_cached_messages",
                                                query_with(json{{"key", "k"}, {"values", json::array({"a", 3})}})),
            wrap("query_cached_messages", "invalid type: integer `3`, expected a string"));
  // The filter is an empty array, yet the text says length 1. The first field, scope, may be left
  // off with its default, so the count named is the place of the first field that cannot be: key,
  // at index 1.
  EXPECT_EQ(refusal<QueryCachedMessagesRequest>("query_cached_messages", query_with(json::array())),
            wrap("query_cached_messages", "invalid length 1, expected struct MessageFacetFilter with 3 elements"));
  // With scope given, key is still the first one missing, so the text is the same as for the empty
  // array.
  EXPECT_EQ(refusal<QueryCachedMessagesRequest>("query_cached_messages", query_with(json::array({"body"}))),
            wrap("query_cached_messages", "invalid length 1, expected struct MessageFacetFilter with 3 elements"));
  // Four elements for three fields: here the number is the actual length of the array.
  EXPECT_EQ(refusal<QueryCachedMessagesRequest>("query_cached_messages",
                                                query_with(json::array({"body", "k", json::array(), 1}))),
            wrap("query_cached_messages", "invalid length 4, expected fewer elements in array"));
  EXPECT_EQ(refusal<QueryCachedMessagesRequest>("query_cached_messages", query_with(json{{"values", json::array()}})),
            wrap("query_cached_messages", "missing field `key`"));
}

TEST(PayloadSettingsRecords, SetRequest) {
  // Only s3_auto_retrieve_max_bytes is required. The switch defaults to false and the three name
  // lists to empty.
  auto read = read_ok<SetPayloadRetrievalSettingsRequest>(json{{"s3_auto_retrieve_max_bytes", 1024}});
  EXPECT_EQ(read, (SetPayloadRetrievalSettingsRequest{false, 1024, {}, {}, {}}));
  EXPECT_EQ(refusal<SetPayloadRetrievalSettingsRequest>(
                "set_payload_retrieval_settings",
                json{{"s3_auto_retrieve_enabled", true}, {"s3_bucket_property_names", json::array()}}),
            wrap("set_payload_retrieval_settings", "missing field `s3_auto_retrieve_max_bytes`"));
  // A negative limit is read as it stands, so code that uses it cannot count on a positive number.
  EXPECT_EQ(read_ok<SetPayloadRetrievalSettingsRequest>(json{{"s3_auto_retrieve_max_bytes", -4}, {"extra", 1}})
                .s3_auto_retrieve_max_bytes,
            -4);
  EXPECT_EQ(refusal<SetPayloadRetrievalSettingsRequest>("set_payload_retrieval_settings",
                                                        json{{"s3_auto_retrieve_max_bytes", 1.0}}),
            wrap("set_payload_retrieval_settings", "invalid type: floating point `1.0`, expected i64"));
  // A field with a default may be left out but not set to null. Null is read as a value of the
  // wrong type and does not ask for the default.
  EXPECT_EQ(refusal<SetPayloadRetrievalSettingsRequest>(
                "set_payload_retrieval_settings",
                json{{"s3_auto_retrieve_max_bytes", 1}, {"s3_key_property_names", nullptr}}),
            wrap("set_payload_retrieval_settings", "invalid type: null, expected a sequence"));
  EXPECT_EQ(refusal<SetPayloadRetrievalSettingsRequest>(
                "set_payload_retrieval_settings",
                json{{"s3_auto_retrieve_max_bytes", 1}, {"s3_auto_retrieve_enabled", nullptr}}),
            wrap("set_payload_retrieval_settings", "invalid type: null, expected a boolean"));
  // The array may stop after the required second field, as the three lists behind it have
  // defaults. This differs from records such as FetchMessagesRequest, where each place has to be
  // filled.
  EXPECT_EQ(read_ok<SetPayloadRetrievalSettingsRequest>(json::array({false, 77})),
            (SetPayloadRetrievalSettingsRequest{false, 77, {}, {}, {}}));
  // Length 1 for an empty array, for the same reason as with the facet filter: the first field
  // falls back to its default and the second is the first one really missing.
  EXPECT_EQ(refusal<SetPayloadRetrievalSettingsRequest>("set_payload_retrieval_settings", json::array()),
            wrap("set_payload_retrieval_settings",
                 "invalid length 1, expected struct SetPayloadRetrievalSettingsRequest with 5 elements"));
  EXPECT_EQ(refusal<SetPayloadRetrievalSettingsRequest>(
                "set_payload_retrieval_settings",
                json::array({true, 1, json::array(), json::array(), json::array(), json::array()})),
            wrap("set_payload_retrieval_settings", "invalid length 6, expected fewer elements in array"));
}

TEST(StagedRecords, UpsertRequest) {
  // These six fields are required. The target queue, the edits and delete_original may be left
  // out, and a request without delete_original does not delete.
  const json required = {{"queue_id", "q"},     {"queue_name", "n"},  {"queue_url", "u"},
                         {"queue_region", "r"}, {"message_id", "m"}, {"action_type", "delete"}};
  const auto read = read_ok<UpsertStagedActionRequest>(required);
  EXPECT_EQ(read.action_type, StagedActionType::Delete);
  EXPECT_FALSE(read.target_queue_id || read.edited_body || read.edited_attributes);
  EXPECT_FALSE(read.delete_original);

  const auto with = [&](const std::string& key, const json& value) {
    json request = required;
    request[key] = value;
    return refusal<UpsertStagedActionRequest>("upsert_staged_action", request);
  };
  // delete_original has a default, yet an explicit null is refused. A caller without a choice has
  // to omit the member.
  EXPECT_EQ(with("delete_original", nullptr),
            wrap("upsert_staged_action", "invalid type: null, expected a boolean"));
  EXPECT_EQ(with("delete_original", "true"),
            wrap("upsert_staged_action", "invalid type: string \"true\", expected a boolean"));
  EXPECT_EQ(with("action_type", "Send"),
            wrap("upsert_staged_action", "unknown variant `Send`, expected one of `delete`, `send`, `edit_send`"));
  // The map form of a variant works here just as for the sort direction: null under the one key is
  // accepted, and any other value is refused.
  EXPECT_EQ(with("action_type", json{{"send", nullptr}}), "");
  EXPECT_EQ(with("action_type", json{{"send", 1}}),
            wrap("upsert_staged_action", "invalid type: integer `1`, expected unit"));
  EXPECT_EQ(with("action_type", 3), wrap("upsert_staged_action", "invalid type: integer `3`, expected string or map"));
  EXPECT_EQ(with("edited_attributes", json::array()),
            wrap("upsert_staged_action", "invalid type: sequence, expected a map"));
  // The refusal comes from inside the map and names just the inner field; neither the attribute
  // "a" nor edited_attributes is mentioned.
  EXPECT_EQ(with("edited_attributes", json{{"a", json{{"string_value", "x"}}}}),
            wrap("upsert_staged_action", "missing field `data_type`"));

  // An empty map is a present value and must stay distinct from no map at all: the first says that
  // the attributes were edited to none, and the second gives no edit.
  json with_empty_map = required;
  with_empty_map["edited_attributes"] = json::object();
  EXPECT_EQ(read_ok<UpsertStagedActionRequest>(with_empty_map).edited_attributes, MessageAttributeMap{});

  json with_attributes = required;
  // The two attributes use different forms, array and object, in the same map, since each nested
  // record may choose its own. The undeclared "z" is ignored at this depth too.
  with_attributes["edited_attributes"] = {
      {"a", json::array({"String", "x", nullptr})},
      {"b", json{{"data_type", "Binary"}, {"binary_value_base64", "AA=="}, {"z", 1}}}};
  const auto attributes = *read_ok<UpsertStagedActionRequest>(with_attributes).edited_attributes;
  EXPECT_EQ(attributes.at("a"), (SqsMessageAttribute{"String", "x", std::nullopt}));
  EXPECT_EQ(attributes.at("b"), (SqsMessageAttribute{"Binary", std::nullopt, "AA=="}));
  EXPECT_EQ(with("edited_attributes", json{{"a", json::array({"String", "x", nullptr, 1})}}),
            wrap("upsert_staged_action", "invalid length 4, expected fewer elements in array"));
  // string_value is optional but has no default for the array form, so stopping after data_type is
  // refused with length 1. A null would be needed in its place.
  EXPECT_EQ(with("edited_attributes", json{{"a", json::array({"String"})}}),
            wrap("upsert_staged_action", "invalid length 1, expected struct SqsMessageAttribute with 3 elements"));

  // Renaming the member leaves queue_id missing; the camel-case spelling is skipped as an unknown
  // name.
  json camel = required;
  camel.erase("queue_id");
  camel["queueId"] = "q";
  EXPECT_EQ(refusal<UpsertStagedActionRequest>("upsert_staged_action", camel),
            wrap("upsert_staged_action", "missing field `queue_id`"));
  json no_type = required;
  no_type.erase("action_type");
  EXPECT_EQ(refusal<UpsertStagedActionRequest>("upsert_staged_action", no_type),
            wrap("upsert_staged_action", "missing field `action_type`"));

  // Eleven elements for twelve fields: only delete_original, the last, may be left off, and it
  // then reads as false. The twelfth element sets it and a thirteenth is refused.
  json array = json::array({"q", "n", "u", "r", "m", "send", "tq", "tu", "tn", nullptr, nullptr});
  EXPECT_FALSE(read_ok<UpsertStagedActionRequest>(array).delete_original);
  array.push_back(true);
  EXPECT_TRUE(read_ok<UpsertStagedActionRequest>(array).delete_original);
  array.push_back(1);
  EXPECT_EQ(refusal<UpsertStagedActionRequest>("upsert_staged_action", array),
            wrap("upsert_staged_action", "invalid length 13, expected fewer elements in array"));
  // Ten elements stop one place earlier, at edited_attributes. It is optional but has no default
  // here, so the array is refused with length 10.
  const json ten = json::array({"q", "n", "u", "r", "m", "send", nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(
      refusal<UpsertStagedActionRequest>("upsert_staged_action", ten),
      wrap("upsert_staged_action", "invalid length 10, expected struct UpsertStagedActionRequest with 12 elements"));
}

TEST(StagedRecords, OtherRequests) {
  EXPECT_EQ(read_ok<UpsertStagedActionsRequest>(json{{"actions", json::array()}}).actions.size(), 0u);
  EXPECT_EQ(refusal<UpsertStagedActionsRequest>("upsert_staged_actions", json{{"actions", nullptr}}),
            wrap("upsert_staged_actions", "invalid type: null, expected a sequence"));
  const json good = {{"queue_id", "q"},     {"queue_name", "n"},  {"queue_url", "u"},
                     {"queue_region", "r"}, {"message_id", "m"}, {"action_type", "delete"}};
  // One bad action refuses the whole list, including the good one before it, and the text does not
  // say which one was at fault.
  json bad = good;
  bad.erase("message_id");
  EXPECT_EQ(refusal<UpsertStagedActionsRequest>("upsert_staged_actions", json{{"actions", json::array({good, bad})}}),
            wrap("upsert_staged_actions", "missing field `message_id`"));

  // Three ways to ask for no particular queue: an empty object, a null member, and an array
  // holding null.
  EXPECT_FALSE(read_ok<ListStagedActionsRequest>(json::object()).queue_id);
  EXPECT_FALSE(read_ok<ListStagedActionsRequest>(json{{"queue_id", nullptr}}).queue_id);
  EXPECT_FALSE(read_ok<ListStagedActionsRequest>(json::array({nullptr})).queue_id);
  // An empty array is not a fourth way. The field is optional but has no default, so its place has
  // to be filled.
  EXPECT_EQ(refusal<ListStagedActionsRequest>("list_staged_actions", json::array()),
            wrap("list_staged_actions", "invalid length 0, expected struct ListStagedActionsRequest with 1 element"));

  EXPECT_EQ(refusal<RemoveStagedActionRequest>("remove_staged_action", json::object()),
            wrap("remove_staged_action", "missing field `queue_id`"));

  // The acknowledgement may be left off and then reads as false, so a possible duplicate is
  // acknowledged only when the caller says so.
  EXPECT_EQ(read_ok<ResolveOutcomeUnknownRequest>(json::array({"a"})), (ResolveOutcomeUnknownRequest{"a", false}));
  EXPECT_EQ(read_ok<ResolveOutcomeUnknownRequest>(json{{"action_id", "a"}, {"acknowledge_possible_duplicate", true}}),
            (ResolveOutcomeUnknownRequest{"a", true}));
  EXPECT_EQ(refusal<ResolveOutcomeUnknownRequest>("retry_outcome_unknown_action", json::array({"a", true, 1})),
            wrap("retry_outcome_unknown_action", "invalid length 3, expected fewer elements in array"));
  EXPECT_EQ(refusal<ResolveOutcomeUnknownRequest>(
                "retry_outcome_unknown_action", json{{"action_id", "a"}, {"acknowledge_possible_duplicate", nullptr}}),
            wrap("retry_outcome_unknown_action", "invalid type: null, expected a boolean"));
  // A bare text is not taken for the record's only field; it has to come as an object or as a
  // one-element array.
  EXPECT_EQ(refusal<AbandonStagedActionDeleteRequest>("abandon_staged_action_delete", "a"),
            wrap("abandon_staged_action_delete",
                 "invalid type: string \"a\", expected struct AbandonStagedActionDeleteRequest"));
}

TEST(QueueRecords, Requests) {
  EXPECT_EQ(read_ok<ListQueuesRequest>(json{{"region", "r"}}), (ListQueuesRequest{"r", std::nullopt}));
  // A null prefix is the same as none, and "queueUrl" is ignored as an undeclared member.
  EXPECT_EQ(read_ok<ListQueuesRequest>(json{{"region", "r"}, {"queue_name_prefix", nullptr}, {"queueUrl", "u"}}),
            (ListQueuesRequest{"r", std::nullopt}));
  EXPECT_EQ(refusal<ListQueuesRequest>("list_queues", json{{"queue_name_prefix", "p"}}),
            wrap("list_queues", "missing field `region`"));
  EXPECT_EQ(refusal<ListQueuesRequest>("list_queues", json{{"region", nullptr}}),
            wrap("list_queues", "invalid type: null, expected a string"));
  // The prefix is optional, but in the array form it still needs its place, if only with a null.
  EXPECT_EQ(refusal<ListQueuesRequest>("list_queues", json::array({"r"})),
            wrap("list_queues", "invalid length 1, expected struct ListQueuesRequest with 2 elements"));

  const auto velocity = [](const json& value) {
    return refusal<StartMessageMoveTaskRequest>(
        "start_message_move_task", json{{"source_queue_id", "s"}, {"max_number_of_messages_per_second", value}});
  };
  // 0, 501 and -1 are read without complaint. Whether a rate is acceptable is not decided while
  // reading; only the i32 type and its range are.
  EXPECT_EQ(velocity(0), "");
  EXPECT_EQ(velocity(501), "");
  EXPECT_EQ(velocity(-1), "");
  EXPECT_EQ(velocity(2.5), wrap("start_message_move_task", "invalid type: floating point `2.5`, expected i32"));
  // This is 2^32, whose low 32 bits are all zero. It must be refused and not cut down to 0.
  EXPECT_EQ(velocity(4294967296LL),
            wrap("start_message_move_task", "invalid value: integer `4294967296`, expected i32"));

  EXPECT_EQ(refusal<CancelMessageMoveTaskRequest>("cancel_message_move_task", json::object()),
            wrap("cancel_message_move_task", "missing field `source_queue_id`"));
  EXPECT_EQ(read_ok<ListMessageMoveTasksRequest>(json::array({"s"})).source_queue_id, "s");
}

TEST(ViewStateRecords, Requests) {
  // The width is given as an integer on purpose: a floating point field accepts it and reads
  // 320.0, while an integer field does not accept 10.0.
  const json save = {{"queue_id", "q"}, {"active_mode", "inspect"}, {"inspector_open", true},
                     {"facet_filter_open", false}, {"inspector_width", 320}};
  const auto read = read_ok<SaveQueueUiStateRequest>(save);
  EXPECT_EQ(read.inspector_width, std::optional<double>(320.0));
  EXPECT_FALSE(read.search_term || read.facet_filter_width);
  // The open flags have no default, so both null and absence are refused, each with its own text.
  json null_open = save;
  null_open["inspector_open"] = nullptr;
  EXPECT_EQ(refusal<SaveQueueUiStateRequest>("save_queue_ui_state", null_open),
            wrap("save_queue_ui_state", "invalid type: null, expected a boolean"));
  json missing_open = save;
  missing_open.erase("inspector_open");
  EXPECT_EQ(refusal<SaveQueueUiStateRequest>("save_queue_ui_state", missing_open),
            wrap("save_queue_ui_state", "missing field `inspector_open`"));
  json text_width = save;
  text_width["facet_filter_width"] = "wide";
  EXPECT_EQ(refusal<SaveQueueUiStateRequest>("save_queue_ui_state", text_width),
            wrap("save_queue_ui_state", "invalid type: string \"wide\", expected f64"));
  EXPECT_EQ(refusal<GetQueueUiStateRequest>("get_queue_ui_state", json::array({"q", "r"})),
            wrap("get_queue_ui_state", "invalid length 2, expected fewer elements in array"));
  // Read from text, where a key can be given twice, the second is refused.
  auto twice = from_json<SaveQueueUiStateRequest>(R"({"queue_id":"a","active_mode":"live","queue_id":"b"})");
  ASSERT_FALSE(twice);
  // Column 47 is the closing quote of the second "queue_id": that key takes up columns 38 to 47. A
  // json value keeps one member per name, so a repeated key can be noticed only while reading
  // text.
  EXPECT_EQ(twice.error(), "duplicate field `queue_id` at line 1 column 47");
}

// ---------------------------------------------------------------------------------------------
// Tagged arguments.

TEST(LifecycleRecords, LeaveIntent) {
  // An intent may be a bare name or a map with one key and null, the two forms that other plain
  // enumerations accept.
  EXPECT_EQ(read_ok<LeaveIntent>("relaunch"), LeaveIntent::Relaunch);
  EXPECT_EQ(read_ok<LeaveIntent>(json{{"quit", nullptr}}), LeaveIntent::Quit);
  EXPECT_EQ(refusal<LeaveIntent>("leave_app", "Quit", "intent"),
            wrap("leave_app", "unknown variant `Quit`, expected `quit` or `relaunch`", "intent"));
  // The payload has to be null. True under "quit" does not count as switching it on.
  EXPECT_EQ(refusal<LeaveIntent>("leave_app", json{{"quit", true}}, "intent"),
            wrap("leave_app", "invalid type: boolean `true`, expected unit", "intent"));
  EXPECT_EQ(refusal<LeaveIntent>("leave_app", json::object(), "intent"),
            wrap("leave_app", "invalid value: map, expected map with a single key", "intent"));
  EXPECT_EQ(refusal<LeaveIntent>("leave_app", nullptr, "intent"),
            wrap("leave_app", "invalid type: null, expected string or map", "intent"));
}

TEST(LifecycleRecords, CleanupAction) {
  // The tag alone selects the variant, and the surplus queue_id is ignored. Index 1 is close_app's
  // place among the variants, in the order the unknown-variant text below lists them.
  EXPECT_EQ(read_ok<CleanupAction>(json{{"kind", "close_app"}, {"queue_id", "q"}}).value.index(), 1u);
  EXPECT_EQ(read_ok<CleanupAction>(json{{"queue_id", "q"}, {"kind", "clear_queue_cache"}}),
            (CleanupAction{CleanupAction::ClearQueueCache{"q"}}));
  // In the array form the tag comes first and the variant's fields follow in declared order.
  EXPECT_EQ(read_ok<CleanupAction>(json::array({"clear_queue_cache", "q"})),
            (CleanupAction{CleanupAction::ClearQueueCache{"q"}}));
  EXPECT_EQ(read_ok<CleanupAction>(json::array({"switch_identity"})).value.index(), 3u);

  const auto refused = [](const json& value) { return refusal<CleanupAction>("get_release_confirmation", value); };
  // Shortens the expected texts: the frame is the same for each check here, and only the reason
  // differs.
  const auto w = [](const std::string& m) { return wrap("get_release_confirmation", m); };
  EXPECT_EQ(refused(json{{"kind", "clear_queue_cache"}}), w("missing field `queue_id`"));
  EXPECT_EQ(refused(json{{"queue_id", "q"}}), w("missing field `kind`"));
  // An empty array lacks its first element, the tag, and is therefore reported like an object
  // without "kind".
  EXPECT_EQ(refused(json::array()), w("missing field `kind`"));
  EXPECT_EQ(refused(json{{"kind", "ClearQueueCache"}}),
            w("unknown variant `ClearQueueCache`, expected one of `clear_queue_cache`, `close_app`, `relaunch_app`, "
              "`switch_identity`"));
  EXPECT_EQ(refused(json{{"kind", "clear_queue_cache"}, {"queue_id", 5}}),
            w("invalid type: integer `5`, expected a string"));
  // A tag of the wrong type gets its own wording, "expected variant identifier", which differs
  // from an unknown name.
  EXPECT_EQ(refused(json{{"kind", 1}}), w("invalid type: integer `1`, expected variant identifier"));
  EXPECT_EQ(refused(nullptr), w("invalid type: null, expected internally tagged enum CleanupAction"));
  // A bare name is not enough here, unlike for LeaveIntent: the tag has to sit in an object or an
  // array, even for a variant without fields.
  EXPECT_EQ(refused("close_app"),
            w("invalid type: string \"close_app\", expected internally tagged enum CleanupAction"));
  // Lengths are counted without the tag, so one element gives length 0 and three give length 2.
  EXPECT_EQ(refused(json::array({"clear_queue_cache"})),
            w("invalid length 0, expected struct variant CleanupAction::ClearQueueCache with 1 element"));
  EXPECT_EQ(refused(json::array({"clear_queue_cache", "q", "r"})),
            w("invalid length 2, expected 1 element in sequence"));
  // The array form refuses a surplus element, whereas the object form above ignored a surplus
  // member for the same variant.
  EXPECT_EQ(refused(json::array({"close_app", "x"})), w("invalid length 1, expected 0 elements in sequence"));
}

// A complete aws_compatible configuration with both optional members set. Tests copy it and remove
// or change single members, so any refusal comes from that change.
const json kCompatible = {{"target", "aws_compatible"},
                          {"endpoint_url", "http://localhost:4566"},
                          {"region", "us-east-1"},
                          {"access_key_id", "test"},
                          {"secret_access_key", "secret"},
                          {"preset", "localstack"}};

TEST(ConnectionRecords, AwsConfigArgument) {
  const auto refused = [](const json& value) {
    return refusal<AwsConfig>("set_aws_credentials", value, "awsConfig");
  };
  const auto w = [](const std::string& m) { return wrap("set_aws_credentials", m, "awsConfig"); };

  auto read = read_argument<AwsConfig>("set_aws_credentials", "awsConfig", json{{"awsConfig", kCompatible}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (AwsConfig{AwsConfig::AwsCompatible{"http://localhost:4566", "us-east-1", "test", "secret",
                                                       AwsCompatiblePreset::LocalStack}}));

  // Members that belong to the other target, endpoint_url and preset, are ignored once the tag
  // says "aws". The profile name is carried as the value of the one-key map.
  read = read_argument<AwsConfig>(
      "x", "awsConfig",
      json{{"awsConfig", {{"region", "eu-west-1"}, {"credential_type", {{"Profile", "dev"}}}, {"target", "aws"},
                          {"endpoint_url", "x"}, {"preset", "localstack"}}}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, AwsConfig::profile("dev", "eu-west-1"));

  // Environment written as a map with null equals the bare name. The empty region is accepted and
  // kept as an empty text.
  read = read_argument<AwsConfig>(
      "x", "awsConfig",
      json{{"awsConfig", {{"target", "aws"}, {"credential_type", {{"Environment", nullptr}}}, {"region", ""}}}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, AwsConfig::environment(""));
  // An empty object under "Environment" is accepted as well as null, although the number 1 is
  // refused further down.
  read = read_argument<AwsConfig>(
      "x", "awsConfig",
      json{
          {"awsConfig", {{"target", "aws"}, {"credential_type", {{"Environment", json::object()}}}, {"region", "r"}}}});
  EXPECT_TRUE(read) << read.error();

  // Secret key and preset may both be absent and then read as empty optionals; nothing is filled
  // in for them.
  json no_secret = kCompatible;
  no_secret.erase("secret_access_key");
  no_secret.erase("preset");
  read = read_argument<AwsConfig>("x", "awsConfig", json{{"awsConfig", no_secret}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->aws_compatible()->secret_access_key);
  EXPECT_FALSE(read->aws_compatible()->preset);

  EXPECT_EQ(refused(nullptr), w("invalid type: null, expected internally tagged enum AwsConfig"));
  // "Target" with a capital letter is an unknown member, so the tag counts as missing and no field
  // of either variant is looked at.
  EXPECT_EQ(refused(json{{"Target", "aws"}, {"region", "r"}}), w("missing field `target`"));
  EXPECT_EQ(refused(json::array()), w("missing field `target`"));
  EXPECT_EQ(refused(json{{"target", "AWS"}}), w("unknown variant `AWS`, expected `aws` or `aws_compatible`"));
  EXPECT_EQ(refused(json{{"target", 0}}), w("invalid type: integer `0`, expected variant identifier"));
  EXPECT_EQ(refused(json{{"target", "aws"}, {"credential_type", "Environment"}, {"Region", "r"}}),
            w("missing field `region`"));
  EXPECT_EQ(refused(json{{"target", "aws"}, {"region", "r"}}), w("missing field `credential_type`"));
  // Profile needs a name, so the bare text is refused as a variant without data where one with a
  // value was expected. Environment has no data and may be written bare.
  EXPECT_EQ(refused(json{{"target", "aws"}, {"credential_type", "Profile"}, {"region", "r"}}),
            w("invalid type: unit variant, expected newtype variant"));
  // The credential types are spelled with a capital letter while the targets are lower case, and
  // neither is matched loosely.
  EXPECT_EQ(refused(json{{"target", "aws"}, {"credential_type", "profile"}, {"region", "r"}}),
            w("unknown variant `profile`, expected `Environment` or `Profile`"));
  EXPECT_EQ(refused(json{{"target", "aws"}, {"credential_type", {{"Profile", 1}}}, {"region", "r"}}),
            w("invalid type: integer `1`, expected a string"));
  EXPECT_EQ(refused(json{{"target", "aws"}, {"credential_type", {{"Environment", 1}}}, {"region", "r"}}),
            w("invalid type: integer `1`, expected unit"));
  EXPECT_EQ(refused(json{{"target", "aws"}, {"credential_type", json::object()}, {"region", "r"}}),
            w("invalid value: map, expected map with a single key"));
  EXPECT_EQ(refused(json{{"target", "aws"}, {"credential_type", 3}, {"region", "r"}}),
            w("invalid type: integer `3`, expected string or map"));
  json other_case = kCompatible;
  // The accepted text is "localstack"; the C++ enumerator's spelling LocalStack is not accepted in
  // its place.
  other_case["preset"] = "LocalStack";
  EXPECT_EQ(refused(other_case), w("unknown variant `LocalStack`, expected `localstack`"));
  json numeric_region = kCompatible;
  numeric_region["region"] = 5;
  EXPECT_EQ(refused(numeric_region), w("invalid type: integer `5`, expected a string"));

  // The tag is not counted: two elements leave one of the two fields of the Aws variant, and four
  // elements, in the next check, leave three.
  EXPECT_EQ(refused(json::array({"aws", "Environment"})),
            w("invalid length 1, expected struct variant AwsConfig::Aws with 2 elements"));
  EXPECT_EQ(refused(json::array({"aws", "Environment", "r", "x"})),
            w("invalid length 3, expected 2 elements in sequence"));
  // Five fields follow the tag, with nulls for the secret key and the preset. Leaving the last
  // null off is refused below, with length 4 of 5.
  read = read_argument<AwsConfig>(
      "x", "awsConfig", json{{"awsConfig", json::array({"aws_compatible", "e", "r", "k", nullptr, nullptr})}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (AwsConfig{AwsConfig::AwsCompatible{"e", "r", "k", std::nullopt, std::nullopt}}));
  EXPECT_EQ(refused(json::array({"aws_compatible", "e", "r", "k", nullptr})),
            w("invalid length 4, expected struct variant AwsConfig::AwsCompatible with 5 elements"));
}

// The call a carrier reads from text: its parts, the defaults, and the three refusals.
TEST(CommandCallText, PartsDefaultsAndRefusals) {
  auto full = read_command_call(R"({"id":7,"cmd":"fetch_messages","args":{"request":{"queue_id":"q"}}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->command, "fetch_messages");
  // The arguments are kept as parsed and not checked against a record: this request lacks most
  // fields of FetchMessagesRequest, and the call still reads. Field checks come later, in
  // read_argument.
  EXPECT_EQ(full->args, json::parse(R"({"request":{"queue_id":"q"}})"));
  EXPECT_EQ(full->id, json(7));

  auto bare = read_command_call(R"({"cmd":"get_release_status"})");
  ASSERT_TRUE(bare);
  // Missing args become an empty object, so a command that needs an argument later answers with
  // its missing-key refusal. A missing id is kept as null and not replaced by a number.
  EXPECT_EQ(bare->args, json::object());
  EXPECT_TRUE(bare->id.is_null());

  // In the first row 18 characters come before the 200 brackets, so column 146 is the 128th
  // bracket. The text is also incomplete JSON, but the depth limit is reached before its end,
  // which is why the fault is too_deep and not not_json.
  const struct {
    const char* name;
    std::string text;
    CallFault fault;
    std::string reason;
  } refusals[] = {
      {"too deep", R"({"cmd":"x","args":)" + std::string(200, '['), CallFault::too_deep,
       "recursion limit exceeded at line 1 column 146"},
      {"not JSON", R"({"cmd": )", CallFault::not_json, "invalid JSON"},
      {"an array", R"(["fetch_messages"])", CallFault::not_a_call, "not a command call"},
      {"a number for cmd", R"({"cmd": 1})", CallFault::not_a_call, "not a command call"},
  };
  for (const auto& r : refusals) {
    auto call = read_command_call(r.text);
    ASSERT_FALSE(call) << r.name;
    // Fault and reason are checked separately, because the last two rows share both: an array and
    // a call whose cmd is a number are valid JSON but not a call.
    EXPECT_EQ(call.error().fault, r.fault) << r.name;
    EXPECT_EQ(call.error().reason, r.reason) << r.name;
  }
}

}  // namespace
