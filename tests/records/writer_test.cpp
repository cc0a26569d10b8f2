// The JSON writer: escaping, invalid UTF-8, numbers, layouts, and the written form of result records.
#include "records/browsing.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace ombrel::records;
using ombrel::support::UtcTime;
using namespace std::chrono;

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(to_json(std::string("a\"b\\c/d\x7f\b\t\n\f\r\x01\x1f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")),
            "\"a\\\"b\\\\c/d\x7f\\b\\t\\n\\f\\r\\u0001\\u001f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
  // The explicit length of 2 matters: built from the bare literal, the string would end at its
  // leading NUL and be empty.
  EXPECT_EQ(to_json(std::string("\0x", 2)), "\"\\u0000x\"");
}

TEST(JsonWriter, ReplacesInvalidUtf8) {
  // A lone continuation byte, a truncated sequence, an overlong encoding, a surrogate and bytes that
  // never start a sequence each become U+FFFD (one per maximal invalid part).
  EXPECT_EQ(to_json(std::string("a\x80z")), "\"a\xEF\xBF\xBDz\"");
  // E2 82 is a good start of a three-byte character, so the two bytes count as one broken part and
  // give one U+FFFD. The z that cuts it short is kept.
  EXPECT_EQ(to_json(std::string("a\xE2\x82z")), "\"a\xEF\xBF\xBDz\"");
  // C0 cannot begin a character and AF is then a continuation byte on its own, hence two
  // replacements.
  EXPECT_EQ(to_json(std::string("\xC0\xAF")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // After ED only 80 to 9F may follow, so A0 does not join it. Each of the three bytes stands
  // alone and is replaced separately.
  EXPECT_EQ(to_json(std::string("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(to_json(std::string("\xFF\xFE")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Here the sequence is cut off by the end of the string rather than by another byte. The three
  // bytes that are present still make one part.
  EXPECT_EQ(to_json(std::string("end\xF0\x9F\x98")), "\"end\xEF\xBF\xBD\"");
  // A message body from outside never makes a record unwritable.
  LiveTailStoppedEvent event{"q", std::string("bad \xC3(")};
  // C3 wants a continuation byte and the parenthesis is not one, so only C3 is replaced and the
  // parenthesis survives.
  EXPECT_EQ(to_json(event), "{\"queue_id\":\"q\",\"reason\":\"bad \xEF\xBF\xBD(\"}");
}

TEST(JsonWriter, Numbers) {
  // The smallest value is spelled as a subtraction because 9223372036854775808 without its sign
  // does not fit in a long long.
  EXPECT_EQ(to_json(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  // Integers beyond 2^53 keep every digit, which a detour through double would lose.
  EXPECT_EQ(to_json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  // A float must be formatted as a float. Widened to double first, 0.98f would come out as
  // 0.9800000190734863.
  EXPECT_EQ(to_json(0.98f), "0.98");
  // A whole-number double keeps ".0", so it stays distinguishable from an integer in the text.
  EXPECT_EQ(to_json(320.0), "320.0");
  EXPECT_EQ(to_json(0.1), "0.1");
  EXPECT_EQ(to_json(-1.5), "-1.5");
  // This pair fixes the upper switch between notations: 1e15 is still written out with ".0", while
  // 1e16 uses an exponent with neither a plus sign nor ".0".
  EXPECT_EQ(to_json(1e16), "1e16");
  EXPECT_EQ(to_json(1e15), "1000000000000000.0");
  // At the small end, 0.0001 stays in plain decimals and 1.5e-7 takes an exponent without zero
  // padding.
  EXPECT_EQ(to_json(1.5e-7), "1.5e-7");
  EXPECT_EQ(to_json(0.0001), "0.0001");
  EXPECT_EQ(to_json(-0.0), "-0.0");
  // JSON has no spelling for NaN or infinity, so both become null and the output remains
  // parseable.
  EXPECT_EQ(to_json(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_json(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, DateTimes) {
  // The base time has whole seconds only, so each fraction below comes solely from the amount
  // added to it.
  const UtcTime base{sys_days{2024y / 3 / 9} + 7h + 8min + 9s};
  CacheStats stats{3, base};
  EXPECT_EQ(to_json(stats), R"({"message_count":3,"last_cached":"2024-03-09T07:08:09Z"})");
  stats.last_cached = base + 120ms;
  // Fractions are written in groups of three digits, using the fewest groups that lose nothing:
  // 120 ms needs three digits, 1500 us needs six (.001500) and 7 ns needs nine.
  EXPECT_EQ(to_json(stats), R"({"message_count":3,"last_cached":"2024-03-09T07:08:09.120Z"})");
  stats.last_cached = base + 1500us;
  EXPECT_EQ(to_json(stats), R"({"message_count":3,"last_cached":"2024-03-09T07:08:09.001500Z"})");
  stats.last_cached = base + 7ns;
  EXPECT_EQ(to_json(stats), R"({"message_count":3,"last_cached":"2024-03-09T07:08:09.000000007Z"})");
  EXPECT_EQ(to_json(CacheStats{}), R"({"message_count":0,"last_cached":null})");
  // This instant is half a second before the epoch. The seconds must be rounded down, not towards
  // zero, so that the fraction is a positive .500 after 23:59:59.
  EXPECT_EQ(ombrel::support::format_rfc3339(UtcTime{sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms}),
            "1969-12-31T23:59:59.500Z");
}

TEST(DateTimeText, ParsesWhatItWritesAndOffsets) {
  using ombrel::support::parse_rfc3339;
  const UtcTime base{sys_days{2024y / 3 / 9} + 7h + 8min + 9s};
  // One sample for each fraction width, including none, goes through both designator styles and
  // must come back as the identical instant, down to the nanosecond.
  for (const UtcTime t : {base, base + 120ms, base + 1500us, base + 7ns}) {
    EXPECT_EQ(parse_rfc3339(ombrel::support::format_rfc3339(t)), t);
    EXPECT_EQ(parse_rfc3339(ombrel::support::format_rfc3339(t, ombrel::support::UtcDesignator::Offset)), t);
  }
  // The offset is subtracted to reach UTC: 09:08:09 at +02:00 is 07:08:09.
  EXPECT_EQ(parse_rfc3339("2024-03-09T09:08:09+02:00"), base);
  // Reading is more lenient than writing: a space may replace the T, and the z may be lowercase.
  EXPECT_EQ(parse_rfc3339("2024-03-09 07:08:09z"), base);
  // In order: empty text, no time, no offset, a day that February lacks even in the leap year
  // 2024, a dot without digits, hour 24, and text left over after the designator.
  for (std::string_view bad : {"", "2024-03-09", "2024-03-09T07:08:09", "2024-02-30T00:00:00Z", "2024-03-09T07:08:09.Z",
                               "2024-03-09T24:00:00Z", "2024-03-09T07:08:09Zx"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(ResultRecords, FetchResponseEmbedsTheErrorObject) {
  // Four of ten messages arrived before the failure, so the record carries both partial counts and
  // an error.
  FetchMessagesResponse response{10, 4, 4, 2048, FetchStopReason::Failed,
                                 AppError::aws_call(AwsErrorKind::Throttled, "sqs:ReceiveMessage", "https://q",
                                                    std::nullopt, std::nullopt,
                                                    "sqs:ReceiveMessage failed for https://q: slow down")};
  // The error is an object with a single key naming its kind, and its fields sit inside that. The
  // two absent optionals appear as null instead of being left out.
  EXPECT_EQ(to_json(response),
            R"({"requested_count":10,"received_count":4,"persisted_count":4,"payload_bytes_received":2048,)"
            R"("stop_reason":"failed","error":{"AwsCall":{"kind":"throttled","operation":"sqs:ReceiveMessage",)"
            R"("resource":"https://q","code":null,"kms_action":null,)"
            R"("message":"sqs:ReceiveMessage failed for https://q: slow down"}}})");
}

TEST(ResultRecords, CachedMessage) {
  CachedMessage message;
  message.id = "c1";
  message.queue_id = "q";
  message.queue_name = "orders";
  message.message_id = "m";
  message.receipt_handle = "rh";
  message.body = "{}";
  message.system_attributes = {{"SenderId", "AIDA"}};
  // SenderId also exists as a system attribute, to show which one wins in the flat map. The
  // attribute named "empty" has neither a string nor a binary value.
  message.message_attributes = {{"SenderId", {"String", "mine", std::nullopt}}, {"empty", {"String", {}, {}}}};
  message.attributes = message_attribute_text_map(message.system_attributes, message.message_attributes);
  message.sent_timestamp = UtcTime{sys_days{2024y / 1 / 2} + 3h};
  message.approximate_receive_count = 2;
  message.cached_at = message.sent_timestamp + 1s;
  // This field holds JSON as plain text. The writer must escape its quotes and keep it a string,
  // not nest it as an object.
  message.external_payload_ref = R"({"provider":"s3"})";
  message.external_payload_status = ExternalPayloadStatus::ManualRequired;
  // The sender's own "mine" replaces the system value "AIDA". The valueless attribute is dropped
  // here, though it still appears under message_attributes with nulls.
  EXPECT_EQ(message.attributes, (TextMap{{"SenderId", "mine"}}));
  EXPECT_EQ(to_json(message),
            R"({"id":"c1","queue_id":"q","queue_name":"orders","message_id":"m","receipt_handle":"rh","body":"{}",)"
            R"("system_attributes":{"SenderId":"AIDA"},"message_attributes":{"SenderId":{"data_type":"String",)"
            R"("string_value":"mine","binary_value_base64":null},"empty":{"data_type":"String","string_value":null,)"
            R"("binary_value_base64":null}},"attributes":{"SenderId":"mine"},"sent_timestamp":"2024-01-02T03:00:00Z",)"
            R"("approximate_receive_count":2,"cached_at":"2024-01-02T03:00:01Z","resolved_body":null,)"
            R"("external_payload_ref":"{\"provider\":\"s3\"}","external_payload_status":"manual_required",)"
            R"("external_payload_size_bytes":null,"external_payload_error":null,"external_payload_not_utf8":false})");
  // An empty optional is written as null at the top level too, not only as a field.
  EXPECT_EQ(to_json(std::optional<CachedMessage>()), "null");
}

TEST(ResultRecords, TextMapPrefersStringThenBinary) {
  // A has a system value, a string and a binary value, and the string wins. B exists only as a
  // system attribute and is kept. C has no string, so its base64 text is used.
  const auto map = message_attribute_text_map({{"A", "sys"}, {"B", "sys"}},
                                              {{"A", {"String", "s", "b64"}}, {"C", {"Binary", {}, "AQ=="}}});
  EXPECT_EQ(map, (TextMap{{"A", "s"}, {"B", "sys"}, {"C", "AQ=="}}));
}

TEST(ResultRecords, QueueRecordsAndIdentity) {
  QueueRecord queue{.id = "id", .name = "orders.fifo", .url = "u", .region = "r",
                    .queue_type = std::string(queue_type_of("orders.fifo"))};
  // Unset optional fields are written as null, so each key is present whatever is known about the
  // queue.
  EXPECT_EQ(to_json(std::vector<QueueRecord>{queue}),
            R"([{"id":"id","name":"orders.fifo","url":"u","region":"r","queue_type":"FIFO",)"
            R"("approximate_message_count":null,"visibility_timeout":null,"message_retention_period":null,)"
            R"("dead_letter_queue":null,"queue_arn":null,"redrive_policy_json":null,"policy_json":null,)"
            R"("kms_master_key_id":null,"sqs_managed_sse_enabled":null,"delay_seconds":null,)"
            R"("receive_message_wait_time_seconds":null,"max_message_size":null,"content_based_deduplication":null,)"
            R"("deduplication_scope":null,"fifo_throughput_limit":null}])");
  EXPECT_EQ(queue_type_of("orders"), "Standard");

  // Unlike the queue record above, an unset account_name leaves out its key altogether. When set,
  // it comes between account_id and arn.
  EXPECT_EQ(to_json(CallerIdentity{"000000000000", std::nullopt, "arn:aws:iam::000000000000:root", "AIDA"}),
            R"({"account_id":"000000000000","arn":"arn:aws:iam::000000000000:root","user_id":"AIDA"})");
  EXPECT_EQ(to_json(CallerIdentity{"1", "alias", "arn", "u"}),
            R"({"account_id":"1","account_name":"alias","arn":"arn","user_id":"u"})");

  const AppError error = AppError::queue_not_found("q-1");
  // The failure is carried twice: as display text in "error" and as the structured object in
  // "error_detail". Both come from the same AppError.
  EXPECT_EQ(to_json(QueueSummaryUpdateEvent{"s1", "u", std::nullopt, error.display_text(), error}),
            R"({"queue_load_session":"s1","queue_url":"u","summary":null,"error":"Queue not found: q-1",)"
            R"("error_detail":{"QueueNotFound":{"queue_name":"q-1"}}})");
  // In a default task the moved count and the start time are plain numbers and read 0, while the
  // unknown fields are null.
  EXPECT_EQ(to_json(MessageMoveTask{}),
            R"({"task_handle":null,"status":null,"source_arn":null,"destination_arn":null,)"
            R"("max_number_of_messages_per_second":null,"approximate_number_of_messages_moved":0,)"
            R"("approximate_number_of_messages_to_move":null,"failure_reason":null,"started_timestamp":0})");
}

TEST(ResultRecords, BrowsingAndSettings) {
  // The text and the millisecond value name the same instant, but they are separate fields and the
  // writer does not derive one from the other.
  QueryCachedMessagesResponse page{
      {{"m", "rh", "2024-01-01T00:00:00Z", 1704067200000, 1, "", "none"}}, std::nullopt, 1, {}};
  EXPECT_EQ(to_json(page),
            R"({"items":[{"message_id":"m","receipt_handle":"rh","sent_timestamp":"2024-01-01T00:00:00Z",)"
            R"("sent_timestamp_ms":1704067200000,"approximate_receive_count":1,"preview_text":"",)"
            R"("external_payload_status":"none"}],"next_cursor":null,"total_count":1,"warnings":[]})");
  EXPECT_EQ(to_json(MessageFacetsResponse{{{"k", "K", "attribute", {{"v", 2}}, false}}, true}),
            R"({"groups":[{"key":"k","label":"K","scope":"attribute","options":[{"value":"v","count":2}],)"
            R"("has_more_options":false}],"has_more_groups":true})");
  // Empty lists are written as [], not null, so a reader can iterate over them without a special
  // case.
  EXPECT_EQ(to_json(PayloadRetrievalSettings{true, 1048576, {}, {"k"}, {}}),
            R"({"s3_auto_retrieve_enabled":true,"s3_auto_retrieve_max_bytes":1048576,"s3_bucket_property_names":[],)"
            R"("s3_key_property_names":["k"],"s3_path_property_names":[]})");
}

TEST(ResultRecords, StagedAndLifecycle) {
  // The counts are passed in with the details and written as they stand. EditSend checks that a
  // two-word enumerator becomes "edit_send".
  PublishSummary summary{2, 1, 1,
                         {{"a", "m1", StagedActionType::Send, PublishActionStatus::Success, std::nullopt},
                          {"b", "m2", StagedActionType::EditSend, PublishActionStatus::Failed, "denied"}}};
  EXPECT_EQ(to_json(summary),
            R"({"total":2,"success":1,"failed":1,"details":[{"staged_action_id":"a","message_id":"m1",)"
            R"("action_type":"send","status":"success","reason":null},{"staged_action_id":"b","message_id":"m2",)"
            R"("action_type":"edit_send","status":"failed","reason":"denied"}]})");
  EXPECT_EQ(to_json(PublishSummary{}), R"({"total":0,"success":0,"failed":0,"details":[]})");
  EXPECT_EQ(to_json(PublishProgress{"q", 1, 3, "m", PublishActionStatus::Failed}),
            R"({"queue_id":"q","completed":1,"total":3,"message_id":"m","status":"failed"})");
  EXPECT_EQ(to_json(std::vector<StagedAction>{}), "[]");

  EXPECT_EQ(to_json(ReleaseConfirmation{false, 0, 0, 5}),
            R"({"required":false,"held_message_count":0,"held_queue_count":0,"staged_action_count":5})");
  // With a release under way, progress is a nested object beside the held counts. Here 2 released
  // and 1 failed account for the total of 3.
  EXPECT_EQ(to_json(ReleaseStatus{{3, 1}, ReleaseProgress{2, 1, 3}}),
            R"({"held":{"message_count":3,"queue_count":1},"progress":{"released":2,"failed":1,"total":3}})");
  EXPECT_EQ(to_json(HeldMessageStatus{4, 2}), R"({"message_count":4,"queue_count":2})");

  // A NaN width is written as null, so in the text it cannot be told apart from an unset one. The
  // updated_at field is text, so its space separator is copied without reformatting.
  QueueUiState state{.queue_id = "q", .active_mode = "live", .inspector_width = 320.5,
                     .facet_filter_width = std::nan(""), .updated_at = "2024-01-01 00:00:00"};
  EXPECT_EQ(to_json(state),
            R"({"queue_id":"q","active_mode":"live","search_term":null,"attribute_filter":null,)"
            R"("date_range_start":null,"date_range_end":null,"selected_message_id":null,"inspector_open":false,)"
            R"("facet_filter_open":false,"inspector_width":320.5,"facet_filter_width":null,)"
            R"("updated_at":"2024-01-01 00:00:00"})");
}

}  // namespace
