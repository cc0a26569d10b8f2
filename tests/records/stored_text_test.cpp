// Records read from stored JSON text (database columns and files): text order, repeated keys,
// trailing characters, and the line and column of a fault.
#include "records/browsing.hpp"
#include "records/json_source.hpp"
#include "records/messages.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace ombrel::records;

// Reads records from JSON text, writes them back, and compares the exact text or the exact
// refusal. refusal() reduces a read to its error, with an empty string meaning the text was
// accepted. kRequiredOnly and full_action() are the shared samples for StagedAction, one with the
// fewest keys and one with each field set; tests extend, edit or rearrange them. Expected columns
// are counted in those texts, so changing a sample moves the numbers. The last test works below
// the records, on parse_document and its nesting limit.
template <class T>
std::string refusal(std::string_view text) {
  auto read = from_json<T>(text);
  return read ? "" : read.error();
}

// The text is 284 characters long, and the refusals below count on that: the value of action_type
// starts at column 131 and that of delete_original at column 156. Lengthening a value near the
// front shifts both.
const std::string kRequiredOnly =
    R"({"id":"a1","queue_id":"q","queue_name":"orders","queue_url":"https://q","queue_region":"eu-west-1",)"
    R"("message_id":"m","action_type":"send","delete_original":false,"operation_id":"op","execution_state":"pending",)"
    R"("deduplication_id":"op","created_at":"2024-01-01 00:00:00","updated_at":""})";

// Sets all 26 fields, each string to a different value, so that two fields swapped in reading or
// writing would show up in the comparison.
StagedAction full_action() {
  StagedAction action;
  action.id = "a1";
  action.queue_id = "q";
  action.queue_name = "orders";
  action.queue_url = "https://q";
  action.queue_region = "eu-west-1";
  action.message_id = "m";
  action.action_type = StagedActionType::EditSend;
  action.target_queue_id = "t";
  action.target_queue_url = "https://t";
  action.target_queue_name = "target";
  // Quotes, a two-byte UTF-8 letter and a newline have to survive escaping on the way out and
  // back.
  action.edited_body = "{\"x\":\"\xC3\xA9\"}\n";
  // The names are given as k then b, while the written text lists b first, since the map is
  // written in key order.
  action.edited_attributes = MessageAttributeMap{{"k", {"String", "v", std::nullopt}}, {"b", {"Binary", {}, "AA=="}}};
  action.delete_original = true;
  action.operation_id = "op2";
  action.execution_state = StagedExecutionState::SendConfirmed;
  action.publisher_run_id = "run";
  action.destination_message_id = "dm";
  action.destination_body_md5 = "md5";
  // This number is above 18446744073709551615, the largest unsigned 64-bit integer, so it has to
  // stay a string. An unquoted number for this field is refused.
  action.destination_sequence_number = "18800000000000000001";
  action.deduplication_id = "op1";
  action.send_confirmed_at = "2024-01-01 00:00:01";
  action.created_at = "2024-01-01 00:00:00";
  action.updated_at = "2024-01-01 00:00:02";
  action.last_status = StagedActionOutcome::Skipped;
  action.last_reason = "why";
  action.last_attempted_at = "2024-01-01 00:00:03";
  return action;
}

TEST(StagedActionText, RequiredKeysOnlyReadAndWriteAllTwentySixKeys) {
  auto read = from_json<StagedAction>(kRequiredOnly);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->action_type, StagedActionType::Send);
  // An empty string is a value of its own: it reads as "" and is written as "", not as null.
  EXPECT_EQ(read->updated_at, "");
  // The input has 13 keys and the output 26: the other 13 are written as null, in the record's own
  // order.
  const std::string written = to_json(*read);
  EXPECT_EQ(written,
            R"({"id":"a1","queue_id":"q","queue_name":"orders","queue_url":"https://q","queue_region":"eu-west-1",)"
            R"("message_id":"m","action_type":"send","target_queue_id":null,"target_queue_url":null,)"
            R"("target_queue_name":null,"edited_body":null,"edited_attributes":null,"delete_original":false,)"
            R"("operation_id":"op","execution_state":"pending","publisher_run_id":null,"destination_message_id":null,)"
            R"("destination_body_md5":null,"destination_sequence_number":null,"deduplication_id":"op",)"
            R"("send_confirmed_at":null,"created_at":"2024-01-01 00:00:00","updated_at":"","last_status":null,)"
            R"("last_reason":null,"last_attempted_at":null})");
  EXPECT_EQ(from_json<StagedAction>(written).value(), *read);
}

TEST(StagedActionText, FullRecordRoundTrips) {
  const StagedAction action = full_action();
  const std::string text = to_json(action);
  EXPECT_NE(
      text.find(R"("edited_attributes":{"b":{"data_type":"Binary","string_value":null,"binary_value_base64":"AA=="},)"
                R"("k":{"data_type":"String","string_value":"v","binary_value_base64":null}})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("last_status":"skipped")"), std::string::npos);
  auto read = from_json<StagedAction>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, action);
}

TEST(StagedActionText, EmptyAttributeMapIsNotNone) {
  std::string text = kRequiredOnly;
  // Inserts just before the closing brace, which is the last character of the sample.
  text.insert(text.size() - 1, R"(,"edited_attributes":{})");
  auto read = from_json<StagedAction>(text);
  ASSERT_TRUE(read) << read.error();
  // An empty map means attributes edited down to nothing, and null means no edited map. The two
  // must stay distinct through reading and writing.
  ASSERT_TRUE(read->edited_attributes);
  EXPECT_TRUE(read->edited_attributes->empty());
  EXPECT_NE(to_json(*read).find(R"("edited_attributes":{})"), std::string::npos);
}

TEST(StagedActionText, ReadsOtherOrdersUnknownKeysAndEnumObjects) {
  // The text has surrounding blanks, a line break, an unknown key with nested content and the
  // fields out of order. Both enums use the object form, a single key with a null value.
  const std::string text =
      R"(  {"unknown":{"deep":[1,{"a":null}]},"updated_at":"u","created_at":"c","deduplication_id":"d",)"
      "\n"
      R"("execution_state":{"outcome_unknown":null},"operation_id":"o","delete_original":true,"action_type":{"send":null},)"
      R"("message_id":"m","queue_region":"r","queue_url":"u","queue_name":"n","queue_id":"q","id":"i",)"
      R"("edited_attributes":{"a":{"data_type":"String"},"a":{"data_type":"Number","string_value":"1"}}}  )";
  auto read = from_json<StagedAction>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->execution_state, StagedExecutionState::OutcomeUnknown);
  EXPECT_EQ(read->action_type, StagedActionType::Send);
  // A name given twice inside the attribute map keeps its later value.
  EXPECT_EQ(read->edited_attributes->at("a"), (SqsMessageAttribute{"Number", "1", std::nullopt}));
}

TEST(StagedActionText, Refusals) {
  // Swaps the first occurrence of a fragment in a copy of the sample. If the fragment is no longer
  // there, find gives npos and std::string::replace throws, so a stale pattern cannot pass
  // unnoticed.
  const auto replace = [](std::string_view from, std::string_view to) {
    std::string text = kRequiredOnly;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Many keys are missing, but the first in the record's order is the one named. The position is
  // the closing brace, column 18, where the absence becomes certain.
  EXPECT_EQ(refusal<StagedAction>(R"({"queue_name":"n"})"), "missing field `id` at line 1 column 18");
  // A repeat is refused at the end of the second key, column 14, before its value is read.
  EXPECT_EQ(refusal<StagedAction>(R"({"id":"a","id":"b"})"), "duplicate field `id` at line 1 column 14");
  // Faults come in text order: the first null is refused at column 10, so the repeated key after
  // it is never reached.
  EXPECT_EQ(refusal<StagedAction>(R"({"id":null,"id":"b"})"),
            "invalid type: null, expected a string at line 1 column 10");
  // A null counts as having been given, so repeating an optional key is refused even when both
  // values are null.
  EXPECT_EQ(refusal<StagedAction>(R"({"last_status":null,"last_status":null})"),
            "duplicate field `last_status` at line 1 column 33");
  EXPECT_EQ(refusal<StagedAction>("\"text\""),
            "invalid type: string \"text\", expected struct StagedAction at line 1 column 6");
  EXPECT_EQ(refusal<StagedAction>(replace(R"("action_type":"send")", R"("action_type":"Send")")),
            "unknown variant `Send`, expected one of `delete`, `send`, `edit_send` at line 1 column 136");
  // A null in place of a variant is refused at its first character, column 131, whereas the
  // misspelled name above is reported at its last one, column 136.
  EXPECT_EQ(refusal<StagedAction>(replace(R"("action_type":"send")", R"("action_type":null)")),
            "expected value at line 1 column 131");
  EXPECT_EQ(refusal<StagedAction>(replace(R"("action_type":"send")", R"("action_type":{"send":1})")),
            "invalid type: integer `1`, expected unit at line 1 column 139");
  EXPECT_EQ(refusal<StagedAction>(replace(R"("action_type":"send")", R"("action_type":{})")),
            "expected value at line 1 column 132");
  // The object form takes exactly one key. The column, 142, is the end of the first null, just
  // ahead of the comma.
  EXPECT_EQ(refusal<StagedAction>(replace(R"("action_type":"send")", R"("action_type":{"send":null,"x":null})")),
            "expected value at line 1 column 142");
  EXPECT_EQ(refusal<StagedAction>(replace(R"("delete_original":false)", R"("delete_original":0)")),
            "invalid type: integer `0`, expected a boolean at line 1 column 156");
  // Neither 0 nor "true" is converted to a boolean; only the JSON literals are taken.
  EXPECT_EQ(refusal<StagedAction>(replace(R"("delete_original":false)", R"("delete_original":"true")")),
            "invalid type: string \"true\", expected a boolean at line 1 column 161");
  EXPECT_EQ(refusal<StagedAction>(replace(R"("updated_at":"")", R"("updated_at":"","destination_sequence_number":12)")),
            "invalid type: integer `12`, expected a string at line 1 column 316");
  // The bracket itself is at column 305. The wrong type is noticed before the sequence is entered,
  // so the position is still that of the colon before it.
  EXPECT_EQ(refusal<StagedAction>(replace(R"("updated_at":"")", R"("updated_at":"","edited_attributes":[])")),
            "invalid type: sequence, expected a map at line 1 column 304");
  // The sample ends at column 284 and a blank follows, which puts the x at column 286. Blanks
  // after a record are allowed, anything else is not.
  EXPECT_EQ(refusal<StagedAction>(kRequiredOnly + " x"), "trailing characters at line 1 column 286");
  // The value of an unknown key is skipped but must still be valid JSON, so the brace after the
  // comma is refused.
  EXPECT_EQ(refusal<StagedAction>(replace(R"("updated_at":"")", R"("updated_at":"","x":[1,)")),
            "expected value at line 1 column 292");
  EXPECT_EQ(refusal<StagedAction>(""), "EOF while parsing a value at line 1 column 0");
}

TEST(StagedActionText, ArrayForm) {
  const std::string text = to_json(full_action());
  // Build the array form from the written object.
  const auto object = nlohmann::json::parse(text, nullptr, false, false);
  nlohmann::json array = nlohmann::json::array();
  // The array form has no keys and is read by position, so this list has to follow the record's
  // field order. Looping over the parsed object would not do, because nlohmann::json sorts its
  // keys alphabetically.
  for (const char* key : {"id",
                          "queue_id",
                          "queue_name",
                          "queue_url",
                          "queue_region",
                          "message_id",
                          "action_type",
                          "target_queue_id",
                          "target_queue_url",
                          "target_queue_name",
                          "edited_body",
                          "edited_attributes",
                          "delete_original",
                          "operation_id",
                          "execution_state",
                          "publisher_run_id",
                          "destination_message_id",
                          "destination_body_md5",
                          "destination_sequence_number",
                          "deduplication_id",
                          "send_confirmed_at",
                          "created_at",
                          "updated_at",
                          "last_status",
                          "last_reason",
                          "last_attempted_at"}) {
    array.push_back(object.at(key));
  }
  auto read = from_json<StagedAction>(array.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, full_action());

  nlohmann::json shorter = array;
  // With 25 elements the shortage shows at the closing bracket, so the column equals the length of
  // the text. Even a nullable last field may not be left off in this form.
  shorter.erase(shorter.size() - 1);
  const std::string short_text = shorter.dump();
  EXPECT_EQ(refusal<StagedAction>(short_text),
            "invalid length 25, expected struct StagedAction with 26 elements at line 1 column " +
                std::to_string(short_text.size()));
  nlohmann::json longer = array;
  // After 26 elements the record is complete, and the extra 1 is reported as trailing characters.
  // It is the last character but one, hence the length minus 1.
  longer.push_back(1);
  const std::string long_text = longer.dump();
  EXPECT_EQ(refusal<StagedAction>(long_text),
            "trailing characters at line 1 column " + std::to_string(long_text.size() - 1));
}

TEST(AttributeMapText, ReadsObjectsArraysAndRefusals) {
  // An attribute may be an object, where absent optional keys read as none and unknown ones are
  // ignored, or an array of exactly three elements.
  auto read = from_json<MessageAttributeMap>(
      R"({"a":{"data_type":"String","extra":[1]},"b":["Number","5",null],"c":{"data_type":"Binary","binary_value_base64":"AQ=="}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at("a"), (SqsMessageAttribute{"String", std::nullopt, std::nullopt}));
  EXPECT_EQ(read->at("b"), (SqsMessageAttribute{"Number", "5", std::nullopt}));
  EXPECT_EQ(read->at("c"), (SqsMessageAttribute{"Binary", std::nullopt, "AQ=="}));
  EXPECT_EQ(refusal<MessageAttributeMap>(R"({"a":{"string_value":"x"}})"),
            "missing field `data_type` at line 1 column 25");
  // The object form would accept data_type alone, but the array form needs a null for each value
  // that is absent.
  EXPECT_EQ(refusal<MessageAttributeMap>(R"({"a":["String"]})"),
            "invalid length 1, expected struct SqsMessageAttribute with 3 elements at line 1 column 15");
  EXPECT_EQ(refusal<MessageAttributeMap>(R"({"a":["String",null,null,null]})"),
            "trailing characters at line 1 column 26");
  EXPECT_EQ(refusal<MessageAttributeMap>(R"({"a":5})"),
            "invalid type: integer `5`, expected struct SqsMessageAttribute at line 1 column 6");
  // The outermost value is refused before a single character is consumed, which gives column 0.
  EXPECT_EQ(refusal<MessageAttributeMap>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(to_json(MessageAttributeMap{}), "{}");
}

TEST(ExternalPayloadRefText, ReadsAndWrites) {
  // The confidence is a float and is written with the shortest digits that restore it. Widened to
  // double first, 0.98f would print as 0.9800000190734863.
  const ExternalPayloadRef ref{ExternalPayloadProvider::S3, "bucket", "path/key.json", "sqs_extended_client", 0.98f};
  EXPECT_EQ(
      to_json(ref),
      R"({"provider":"s3","bucket":"bucket","key":"path/key.json","detector":"sqs_extended_client","confidence":0.98})");
  EXPECT_EQ(from_json<ExternalPayloadRef>(to_json(ref)).value(), ref);
  // A whole number is accepted for the float, and the provider may use the object form of an enum.
  auto integer =
      from_json<ExternalPayloadRef>(R"({"provider":{"s3":null},"bucket":"b","key":"k","detector":"d","confidence":1})");
  ASSERT_TRUE(integer) << integer.error();
  EXPECT_EQ(integer->confidence, 1.0f);
  EXPECT_EQ(from_json<ExternalPayloadRef>(R"(["s3","b","k","d",0.5])").value().confidence, 0.5f);
  EXPECT_EQ(refusal<ExternalPayloadRef>(R"({"provider":"s3","bucket":"b","key":"k","detector":"d","confidence":null})"),
            "invalid type: null, expected f32 at line 1 column 72");
  EXPECT_EQ(refusal<ExternalPayloadRef>(R"({"provider":"gcs","bucket":"b","key":"k","detector":"d","confidence":1})"),
            "unknown variant `gcs`, expected `s3` at line 1 column 17");
  EXPECT_EQ(refusal<ExternalPayloadRef>(R"({"provider":"s3","bucket":"b","key":"k","confidence":1})"),
            "missing field `detector` at line 1 column 55");
  EXPECT_EQ(refusal<ExternalPayloadRef>(R"(["s3","b","k","d"])"),
            "invalid length 4, expected struct ExternalPayloadRef with 5 elements at line 1 column 18");

  // A confidence that is not finite is written so that the text still reads back.
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    ExternalPayloadRef odd = ref;
    odd.confidence = bad;
    // JSON has no spelling for infinity or NaN, and null is refused for this field, as checked
    // above. Writing 0.0 keeps the text readable, at the price of the original value.
    EXPECT_NE(to_json(odd).find(R"("confidence":0.0})"), std::string::npos);
    EXPECT_TRUE(from_json<ExternalPayloadRef>(to_json(odd)));
  }
}

TEST(ExternalPayloadStatusText, ExactSpellingsOnly) {
  EXPECT_EQ(from_spelling<ExternalPayloadStatus>("manual_resolved"), ExternalPayloadStatus::ManualResolved);
  // Matching is case-sensitive, and an unknown spelling gives nullopt.
  EXPECT_EQ(from_spelling<ExternalPayloadStatus>("Manual_Resolved"), std::nullopt);
  EXPECT_EQ(spelling(ExternalPayloadStatus::RetrievalFailed), "retrieval_failed");
}

TEST(WindowStateText, ReadsAndWrites) {
  // The position is signed, so a window left of the origin keeps its x of -20. Width and height
  // are unsigned.
  const PersistedWindowState state{-20, 15, 1280, 800, true, false};
  const std::string text = window_state_to_file_text(state);
  EXPECT_EQ(text,
            "{\n  \"x\": -20,\n  \"y\": 15,\n  \"width\": 1280,\n  \"height\": 800,\n  \"maximized\": true,\n"
            "  \"fullscreen\": false\n}");
  EXPECT_EQ(from_json<PersistedWindowState>(text).value(), state);
  EXPECT_EQ(from_json<PersistedWindowState>("[1, 2, 3, 4, false, true]").value(),
            (PersistedWindowState{1, 2, 3, 4, false, true}));
  EXPECT_EQ(refusal<PersistedWindowState>(R"({"x":1,"y":2,"width":3,"height":4,"maximized":false})"),
            "missing field `fullscreen` at line 1 column 52");
  // An integer outside the range is an invalid value, while 1.5 below is an invalid type, because
  // a fraction is never rounded to fit.
  EXPECT_EQ(
      refusal<PersistedWindowState>(R"({"x":1,"y":2,"width":-1,"height":4,"maximized":false,"fullscreen":false})"),
      "invalid value: integer `-1`, expected u32 at line 1 column 23");
  EXPECT_EQ(refusal<PersistedWindowState>(R"({"x":1.5})"),
            "invalid type: floating point `1.5`, expected i32 at line 1 column 8");
  // An unknown key such as monitor is ignored, so a file that holds more than these six fields
  // still loads.
  EXPECT_TRUE(from_json<PersistedWindowState>(
      R"({"x":1,"y":2,"width":3,"height":4,"maximized":false,"fullscreen":false,"monitor":"DP-1"})"));
  EXPECT_EQ(refusal<PersistedWindowState>(R"({"x":1,"x":1})"), "duplicate field `x` at line 1 column 10");
}

TEST(PolicyAcceptanceText, StoredValueAndStatus) {
  using namespace std::chrono;
  const auto now = ombrel::support::UtcTime{sys_days{2026y / 9 / 1} + 10h + 5min + 3s + 120ms};
  // The time is passed in rather than taken from the clock, which makes the stored text
  // predictable. The 120 ms appear as .120 and the zone as +00:00.
  const StoredPolicyAcceptance stored = accept_current_policy(now);
  EXPECT_EQ(to_json(stored), R"({"version":"2026-08-28","accepted_at":"2026-09-01T10:05:03.120+00:00"})");
  EXPECT_EQ(from_json<StoredPolicyAcceptance>(to_json(stored)).value(), stored);
  EXPECT_EQ(from_json<StoredPolicyAcceptance>(R"(["2026-08-28","t"])").value(),
            (StoredPolicyAcceptance{"2026-08-28", "t"}));
  EXPECT_FALSE(from_json<StoredPolicyAcceptance>(R"({"version":"2026-08-28"})"));

  // The status uses camelCase keys, unlike the stored value with its accepted_at.
  EXPECT_EQ(to_json(policy_acceptance_status(stored)),
            R"({"currentVersion":"2026-08-28","accepted":true,"acceptedAt":"2026-09-01T10:05:03.120+00:00"})");
  // Acceptance counts only for the current version. For another one the stored time is withheld as
  // well, so the result equals that of never having accepted.
  EXPECT_EQ(to_json(policy_acceptance_status(StoredPolicyAcceptance{"2025-01-01", "t"})),
            R"({"currentVersion":"2026-08-28","accepted":false,"acceptedAt":null})");
  EXPECT_EQ(to_json(policy_acceptance_status(std::nullopt)),
            R"({"currentVersion":"2026-08-28","accepted":false,"acceptedAt":null})");
}

TEST(MessageQueryCursorText, RoundTrips) {
  const MessageQueryCursor cursor{1700000000123, "m-1"};
  EXPECT_EQ(to_json(cursor), R"({"sent_timestamp_ms":1700000000123,"message_id":"m-1"})");
  EXPECT_EQ(from_json<MessageQueryCursor>(to_json(cursor)).value(), cursor);
  // Both parts of the cursor are required; a message id without its timestamp is refused.
  EXPECT_FALSE(from_json<MessageQueryCursor>(R"({"message_id":"m"})"));
}

}  // namespace

namespace {

// Documents from outside are refused past the readers' nesting limit before any value is built, so
// a deeply nested message can never exhaust the stack of whatever copies or walks it later.
TEST(ParseDocument, NestingLimit) {
  using ombrel::records::json::kDepthLimit;
  using ombrel::records::json::parse_document;
  // Repeats the opening text depth times and then the closing text as often, so depth 3 with
  // brackets gives [[[]]].
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly the limit is still accepted; the refusal starts one level deeper.
  EXPECT_TRUE(parse_document(nested(kDepthLimit, "[", "]")));
  EXPECT_TRUE(parse_document(R"({"a":")" + std::string(1000, '[') + R"("})"));  // brackets inside a string
  // If the escaped quote were taken for the end of the string, the 1000 braces after it would
  // count as nesting and the text would be refused.
  EXPECT_TRUE(parse_document(R"({"a":"\")" + std::string(1000, '{') + R"("})"));  // after an escaped quote

  auto deep = parse_document(nested(100'000, "[", "]"));
  ASSERT_FALSE(deep);
  // Column 129 is the 129th of the 100000 opening brackets, the first one past the limit.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // The innermost object has a key without a value, so this text is not valid JSON either. The
  // nesting refusal has to come first, and only the start of the message is compared.
  auto objects = parse_document(nested(5'000, R"({"k":)", "}"));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().rfind("recursion limit exceeded", 0), 0u);

  auto broken = parse_document(R"({"cmd": )");
  ASSERT_FALSE(broken);
  // An ordinary syntax fault gives this fixed text without a position, unlike the refusals from
  // from_json.
  EXPECT_EQ(broken.error(), "invalid JSON");
}

}  // namespace
