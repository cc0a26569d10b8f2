// The checks of a request to stage an action that need no store: the request's own rules, SQS's
// body rule, and the record built from a request.
#include "commands/staging.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ombrel::commands::build_staged_action;
using ombrel::commands::validate_sqs_body;
using ombrel::commands::validate_staged_action;
using ombrel::records::MessageAttributeMap;
using ombrel::records::SqsMessageAttribute;
using ombrel::records::StagedActionType;
using ombrel::records::StagedExecutionState;
using ombrel::records::UpsertStagedActionRequest;

// The upper bound is inclusive: 1,048,576 bytes pass and 1,048,577 do not.
constexpr const char* kSize = "SQS message bodies must be between 1 byte and 1 MiB";
constexpr const char* kCharacters = "Message body contains characters that SQS does not accept";
// Only the start of the message. The reader's own description follows it, and the table test below
// recognises such a prefix by its closing ": ".
constexpr const char* kJson = "edited_body must be valid JSON: ";

// The refusal's text, or "" when the check passed.
template <class Result>
std::string refusal(const Result& result) {
  if (result) return "";
  // The word template is needed because the error's type depends on Result. An error of any other
  // kind yields a text that no case expects, so it fails the comparison instead of passing for a
  // refusal.
  const auto* configuration = result.error().template get_if<ombrel::records::AppError::Configuration>();
  return configuration ? configuration->message : "not a configuration error";
}

// Holds only what names the message and the action. That is enough for a delete, while a send is
// refused until it has a destination.
UpsertStagedActionRequest request(StagedActionType type) {
  UpsertStagedActionRequest r;
  r.queue_id = "q1";
  r.queue_name = "orders";
  r.queue_url = "https://sqs.local/q1";
  r.queue_region = "us-east-1";
  r.message_id = "m1";
  r.action_type = type;
  return r;
}

// Fills in the whole destination and a body, so that a case can take away or spoil one thing and
// know that it alone causes the refusal.
UpsertStagedActionRequest edit_send(std::string body) {
  auto r = request(StagedActionType::EditSend);
  r.target_queue_id = "q2";
  r.target_queue_url = "https://sqs.local/q2";
  r.target_queue_name = "q2";
  r.edited_body = std::move(body);
  return r;
}

// The names a0, a1 and so on differ, so the map holds exactly count entries. A count of 0 gives an
// empty map, which is still a value in the optional field.
MessageAttributeMap attributes(int count) {
  MessageAttributeMap map;
  for (int i = 0; i < count; ++i) map["a" + std::to_string(i)] = SqsMessageAttribute{"String", "v", std::nullopt};
  return map;
}

// A JSON string of exactly `bytes` bytes, quotes included, made of `unit` repeated.
std::string json_string_of(std::size_t bytes, const std::string& unit) {
  // The loop always leaves room for the closing quote. For 1,048,576 bytes of "x" that makes
  // 1,048,574 units between the quotes, and for the two-byte letter 524,287. The size is exact
  // only if the unit's length divides bytes - 2.
  std::string text = "\"";
  while (text.size() + unit.size() + 1 <= bytes) text += unit;
  text += '"';
  return text;
}

TEST(StagingChecks, TheBodyRuleCountsBytesAndRefusesTheCharactersSqsDoesNot) {
  // One character but two bytes in UTF-8, which tells a count of bytes from a count of characters.
  const std::string two_byte = "\u00e9";
  // Tab, line feed and carriage return pass, while the other control characters tried here are
  // refused. U+D7FF and U+E000 are the neighbours of the surrogate range, and U+FFFD is the last
  // one before the refused U+FFFE. The string with a NUL needs its length spelled out, since a
  // plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", kSize},
      {"x", ""},
      {std::string(1048576, 'x'), ""},
      {std::string(1048577, 'x'), kSize},
      {[&] {
         std::string s;
         // 524,288 letters of two bytes are exactly 1,048,576 bytes, the largest size that passes.
         for (int i = 0; i < 524288; ++i) s += two_byte;
         return s;
       }(),
       ""},
      {[&] {
         std::string s;
         // One letter more makes 1,048,578 bytes: too large, although there are only 524,289
         // characters.
         for (int i = 0; i < 524289; ++i) s += two_byte;
         return s;
       }(),
       kSize},
      {"a\tb\nc\rd", ""},
      {"\U0001F600 \u00e9 \uD7FF \uE000 \uFFFD \U0010FFFF", ""},
      {std::string("a\0b", 3), kCharacters},
      {"a\x0b", kCharacters},
      {"a\x0c", kCharacters},
      {"\x1f", kCharacters},
      {"ok \uFFFE", kCharacters},
      {"ok \uFFFF", kCharacters},
      {"\xc3", kCharacters},  // a byte that is not UTF-8
  };
  // Only the first 40 bytes are printed on failure, as some bodies are a megabyte long; the size
  // tells them apart.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(refusal(validate_sqs_body(body)), expected) << body.substr(0, 40) << " (" << body.size() << " bytes)";
  }
}

// The order shows where a request breaks two rules. An empty body gets the JSON message and not
// the size one, so parsing comes before the body rule; a body with U+FFFF and eleven attributes
// gets the character message, so the body rule comes before the attribute count.
TEST(StagingChecks, TheRequestsOwnRulesInTheirOrder) {
  struct Case {
    std::string name;
    UpsertStagedActionRequest request;
    std::string expected;  // "" passes; a text ending in ": " is a prefix
  };
  // Takes the request by value and clears the one optional field that the member pointer names, so
  // one helper serves the three target fields and the body.
  auto without = [](UpsertStagedActionRequest r, std::optional<std::string> UpsertStagedActionRequest::*field) {
    (r.*field).reset();
    return r;
  };
  auto with_attributes = [](UpsertStagedActionRequest r, int count) {
    r.edited_attributes = attributes(count);
    return r;
  };
  // Eleven attributes and an empty body would each be refused in an edit; a delete must pass with
  // both.
  auto delete_everything = request(StagedActionType::Delete);
  delete_everything.edited_attributes = attributes(11);
  delete_everything.edited_body = "";
  // A plain send keeps its destination but is not judged by its edited fields, so neither the
  // broken JSON nor the 50 attributes matter.
  auto send = edit_send("not json");
  send.action_type = StagedActionType::Send;
  send.edited_attributes = attributes(50);

  const std::vector<Case> cases{
      {"delete alone", request(StagedActionType::Delete), ""},
      {"delete with anything", delete_everything, ""},
      {"send without a destination", request(StagedActionType::Send), "Send actions require a destination queue"},
      {"send with many attributes and a bad edited body", send, ""},
      {"edit without target name", without(edit_send("{}"), &UpsertStagedActionRequest::target_queue_name),
       "Send actions require a destination queue"},
      {"edit without target url", without(edit_send("{}"), &UpsertStagedActionRequest::target_queue_url),
       "Send actions require a destination queue"},
      {"edit without target id", without(edit_send("{}"), &UpsertStagedActionRequest::target_queue_id),
       "Send actions require a destination queue"},
      {"edit without body", without(edit_send("{}"), &UpsertStagedActionRequest::edited_body),
       "edit_send requires edited_body"},
      {"empty body", edit_send(""), kJson},
      {"a JSON string", edit_send("\"word\""), ""},
      {"a bare word", edit_send("word"), kJson},
      {"text after the value", edit_send("{} x"), kJson},
      {"a line feed after the value", edit_send("{\"a\":1}\n"), ""},
      {"whitespace around", edit_send(" \t\r\n[1, 2]\n "), ""},
      {"scalars", edit_send("null"), ""},
      {"a byte order mark", edit_send("\uFEFF{}"), kJson},
      {"a NUL after the value", edit_send(std::string("{}\0", 3)), kJson},
      {"two values", edit_send("{}{}"), kJson},
      {"nested 128 deep", edit_send(std::string(128, '[') + std::string(128, ']')), ""},
      {"nested 129 deep", edit_send(std::string(129, '[') + std::string(129, ']')), kJson},
      {"body of 1 MiB", edit_send(json_string_of(1048576, "x")), ""},
      {"body past 1 MiB", edit_send(json_string_of(1048577, "x")), kSize},
      {"two-byte body of 1 MiB", edit_send(json_string_of(1048576, "\u00e9")), ""},
      {"control character in the JSON", edit_send("\"a\\u0000\" "), ""},
      {"U+FFFE in a JSON string", edit_send("\"\uFFFE\""), kCharacters},
      {"ten attributes", with_attributes(edit_send("{}"), 10), ""},
      {"eleven attributes", with_attributes(edit_send("{}"), 11), "SQS messages support at most 10 message attributes"},
      {"no attributes", with_attributes(edit_send("{}"), 0), ""},
      {"body checked before attributes", with_attributes(edit_send("\"\uFFFF\""), 11), kCharacters},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(validate_staged_action(c.request));
    if (c.expected.ends_with(": ")) {
      // The length check demands that some description follows the prefix.
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // The reader's description names where the text went wrong.
  EXPECT_EQ(refusal(validate_staged_action(edit_send("{} x"))),
            "edited_body must be valid JSON: trailing characters at line 1 column 4");
  // Columns count from 1: a bare word fails at its first letter, while in "{} x" above the x is
  // the fourth character.
  EXPECT_EQ(refusal(validate_staged_action(edit_send("word"))),
            "edited_body must be valid JSON: expected value at line 1 column 1");
}

// The same request is built twice, so ids that differ between the results cannot come from the
// request itself.
TEST(StagingChecks, ABuiltActionIsPendingWithFreshIdsAndTheRequestsFields) {
  auto r = edit_send("{\"a\":1}");
  r.edited_attributes = attributes(2);
  r.delete_original = true;
  const auto first = build_staged_action(r);
  const auto second = build_staged_action(r);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.operation_id.size(), 36u);
  EXPECT_NE(first.id, first.operation_id);
  EXPECT_EQ(first.deduplication_id, first.operation_id);
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.operation_id, second.operation_id);

  // The generated ids cannot be known beforehand, so the expectation starts as a copy and every
  // field with a known value is then overwritten. Fields left as copied are compared with
  // themselves and prove nothing, which is why the ids above and the unset fields below have
  // checks of their own.
  auto expected = first;
  expected.queue_id = "q1";
  expected.queue_name = "orders";
  expected.queue_url = "https://sqs.local/q1";
  expected.queue_region = "us-east-1";
  expected.message_id = "m1";
  expected.action_type = StagedActionType::EditSend;
  expected.target_queue_id = "q2";
  expected.target_queue_url = "https://sqs.local/q2";
  expected.target_queue_name = "q2";
  expected.edited_body = "{\"a\":1}";
  expected.edited_attributes = attributes(2);
  expected.delete_original = true;
  expected.execution_state = StagedExecutionState::Pending;
  EXPECT_EQ(first, expected);
  // Nothing the store or a run sets.
  EXPECT_FALSE(first.publisher_run_id || first.destination_message_id || first.destination_body_md5 ||
               first.destination_sequence_number || first.send_confirmed_at || first.last_status || first.last_reason ||
               first.last_attempted_at);
  EXPECT_TRUE(first.created_at.empty() && first.updated_at.empty());
}

}  // namespace
