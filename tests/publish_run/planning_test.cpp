// The pure decisions of a publish run: what a send puts on the wire, which failed sends prove that
// nothing reached SQS, the FIFO order of the claimed actions, and the progress record.
#include "publish_run/publish_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::publish_run {
namespace {

using records::AwsErrorKind;
using records::MessageAttributeMap;
using records::SqsMessageAttribute;
using records::StagedActionType;

// ---- prepare_send ----------------------------------------------------------------------------

constexpr const char* kStandard = "https://sqs.us-east-1.amazonaws.com/000000000000/dest";
constexpr const char* kFifo = "https://sqs.us-east-1.amazonaws.com/000000000000/dest.fifo";
// Differs from kFifo only in the case of its ending, to show that the ending is matched exactly.
constexpr const char* kUpperFifo = "https://sqs.us-east-1.amazonaws.com/000000000000/dest.FIFO";

// One attribute fills the string value and the other the binary one, so a send that dropped or
// swapped either field would not compare equal.
MessageAttributeMap source_attributes() {
  return {{"colour", SqsMessageAttribute{"String", "blue", std::nullopt}},
          {"blob", SqsMessageAttribute{"Binary", std::nullopt, "AAEC"}}};
}

// The edited body and attributes stay unset for the cases to fill in. The deduplication id is set
// on every action, so where a prepared send has none, prepare_send left it out.
StagedAction action_of(StagedActionType type, std::optional<std::string> target) {
  StagedAction action;
  action.id = "action-1";
  action.queue_id = "q1";
  action.message_id = "m1";
  action.action_type = type;
  action.target_queue_url = std::move(target);
  action.operation_id = "op-1";
  action.deduplication_id = "dedup-1";
  return action;
}

// A group brings a sequence number with it, as on a message received from a FIFO queue; without a
// group neither system attribute is set. Unless a case passes its own map, the source carries both
// attributes of source_attributes.
CachedMessage source_of(std::optional<std::string> group, MessageAttributeMap attributes = source_attributes()) {
  CachedMessage message;
  message.queue_id = "q1";
  message.message_id = "m1";
  message.receipt_handle = "rh-m1";
  message.body = "as delivered";
  // A body fetched from S3 is shown and searched, never sent in place of the delivered one.
  message.resolved_body = "resolved from S3";
  message.message_attributes = std::move(attributes);
  if (group) {
    message.system_attributes["MessageGroupId"] = *group;
    message.system_attributes["SequenceNumber"] = "18800000000000000001";
  }
  return message;
}

// Expected outcome of one prepare_send call. When `refusal` is set the test returns after checking
// it, so the fields from `body` on are not read and the refused cases leave them empty.
struct PrepareCase {
  std::string name;
  StagedAction action;
  CachedMessage source;
  std::optional<std::string> refusal;  // the Configuration message, when refused
  std::string body;
  // No map and an empty map are different expectations: nullopt means that no attributes were
  // prepared, an empty map that the edit explicitly asked for none.
  std::optional<MessageAttributeMap> attributes;
  std::optional<std::string> group;
  std::optional<std::string> deduplication_id;
};

std::vector<PrepareCase> prepare_cases() {
  std::vector<PrepareCase> cases;
  {
    // The edited body is there to show that it does not stand in for the missing destination: the
    // refusal is the same as for an EditSend without one.
    auto action = action_of(StagedActionType::Send, std::nullopt);
    action.edited_body = "edited";
    cases.push_back({"SendWithoutDestinationEvenWithAnEditedBody", action, source_of(std::nullopt),
                     "Send action is missing a destination queue", {}, {}, {}, {}});
  }
  {
    auto action = action_of(StagedActionType::EditSend, std::nullopt);
    action.edited_body = "edited";
    cases.push_back({"EditSendWithoutDestination", action, source_of(std::nullopt),
                     "Send action is missing a destination queue", {}, {}, {}, {}});
  }
  cases.push_back({"EditSendWithoutEditedBody", action_of(StagedActionType::EditSend, kStandard),
                   source_of(std::nullopt), "Edit & Send action is missing an edited body", {}, {}, {}, {}});
  {
    // The source has two attributes here, yet none may be sent: an edit without attributes of its
    // own does not inherit them.
    auto action = action_of(StagedActionType::EditSend, kStandard);
    action.edited_body = "edited";
    cases.push_back({"EditSendWithoutEditedAttributesSendsNoneOfTheSourcesOwn", action, source_of(std::nullopt),
                     std::nullopt, "edited", std::nullopt, std::nullopt, std::nullopt});
  }
  {
    auto action = action_of(StagedActionType::EditSend, kStandard);
    action.edited_body = "edited";
    // An explicitly empty map is passed through as a map. Compare the plain Send of a message
    // whose own map is empty, which prepares nullopt.
    action.edited_attributes = MessageAttributeMap{};
    cases.push_back({"EditSendWithAnEmptyAttributeMapKeepsIt", action, source_of(std::nullopt), std::nullopt, "edited",
                     MessageAttributeMap{}, std::nullopt, std::nullopt});
  }
  {
    auto action = action_of(StagedActionType::EditSend, kStandard);
    action.edited_body = "edited";
    action.edited_attributes = MessageAttributeMap{{"size", SqsMessageAttribute{"Number", "3", std::nullopt}}};
    cases.push_back({"EditSendCarriesItsOwnAttributesOnly", action, source_of(std::nullopt), std::nullopt, "edited",
                     action.edited_attributes, std::nullopt, std::nullopt});
  }
  cases.push_back({"SendOfAMessageWithoutAttributesPreparesNone", action_of(StagedActionType::Send, kStandard),
                   source_of(std::nullopt, {}), std::nullopt, "as delivered", std::nullopt, std::nullopt,
                   std::nullopt});
  cases.push_back({"SendCarriesTheDeliveredBodyAndAttributes", action_of(StagedActionType::Send, kStandard),
                   source_of(std::nullopt), std::nullopt, "as delivered", source_attributes(), std::nullopt,
                   std::nullopt});
  // This case and the next three separate the two FIFO fields. The group goes along to either kind
  // of queue whenever the source has one; the deduplication id needs both a group and a
  // destination ending in ".fifo".
  cases.push_back({"FifoDestinationWithAGroupGetsGroupAndDeduplicationId", action_of(StagedActionType::Send, kFifo),
                   source_of("g1"), std::nullopt, "as delivered", source_attributes(), "g1", "dedup-1"});
  cases.push_back({"FifoDestinationWithoutAGroupGetsNeither", action_of(StagedActionType::Send, kFifo),
                   source_of(std::nullopt), std::nullopt, "as delivered", source_attributes(), std::nullopt,
                   std::nullopt});
  cases.push_back({"StandardDestinationWithAGroupGetsTheGroupOnly", action_of(StagedActionType::Send, kStandard),
                   source_of("g1"), std::nullopt, "as delivered", source_attributes(), "g1", std::nullopt});
  cases.push_back({"UpperCaseFifoEndingGetsNoDeduplicationId", action_of(StagedActionType::Send, kUpperFifo),
                   source_of("g1"), std::nullopt, "as delivered", source_attributes(), "g1", std::nullopt});
  {
    // Editing replaces the body and attributes only: the group still comes from the source message
    // and the deduplication id from the action.
    auto action = action_of(StagedActionType::EditSend, kFifo);
    action.edited_body = "edited";
    cases.push_back({"EditSendToFifoKeepsTheSourcesGroup", action, source_of("g2"), std::nullopt, "edited",
                     std::nullopt, "g2", "dedup-1"});
  }
  return cases;
}

// Named in test listings by the case, not by its bytes.
void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

class PrepareSend : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareSend, PreparesOrRefuses) {
  const PrepareCase& c = GetParam();
  const auto prepared = prepare_send(c.action, c.source);
  // A refusal must be a Configuration error with the exact message. The early return matters,
  // because a refused result holds no value for the checks below to read.
  if (c.refusal) {
    ASSERT_FALSE(prepared);
    const auto* refusal = prepared.error().get_if<AppError::Configuration>();
    ASSERT_NE(refusal, nullptr) << prepared.error().display_text();
    EXPECT_EQ(refusal->message, *c.refusal);
    return;
  }
  ASSERT_TRUE(prepared) << prepared.error().display_text();
  // Reading the target without a check holds because every case without a refusal names a
  // destination.
  EXPECT_EQ(prepared->destination_queue_url, *c.action.target_queue_url);
  EXPECT_EQ(prepared->body, c.body);
  EXPECT_EQ(prepared->message_attributes, c.attributes);
  EXPECT_EQ(prepared->message_group_id, c.group);
  EXPECT_EQ(prepared->message_deduplication_id, c.deduplication_id);
}

// The case name becomes part of the test name, so it has to be unique in the list and made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareSend, ::testing::ValuesIn(prepare_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- is_definite_send_rejection --------------------------------------------------------------

AppError aws_call(AwsErrorKind kind, std::optional<std::string> code) {
  // Operation, resource and text are the same in every case, so only the kind and the code can
  // change the verdict.
  return AppError::aws_call(kind, "sqs:SendMessage", "https://sqs.local/dest", std::move(code), std::nullopt,
                            "SendMessage failed");
}

struct RejectionCase {
  std::string name;
  AppError error;
  // True only where the failure proves that the message was not accepted. A false verdict means
  // the outcome is unknown, not that the message was sent.
  bool definite;
};

std::vector<RejectionCase> rejection_cases() {
  std::vector<RejectionCase> cases;
  // Each refusal family, in mixed case, under the two kinds that say nothing by themselves.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"InvalidParameter", "InvalidParameterValue"},
      {"InvalidParameterPrefixed", "AWS.SimpleQueueService.INVALIDPARAMETERVALUE"},
      {"InvalidMessageContents", "invalidMessageContents"},
      {"InvalidAttribute", "InvalidAttributeName"},
      {"MessageTooLong", "MESSAGETOOLONG"},
      {"UnsupportedOperation", "AWS.SimpleQueueService.UnsupportedOperation"},
      {"Validation", "ValidationError"},
      {"ValidationInside", "kms.validationexception"},
  };
  // Eight codes under two kinds give 16 cases. The family name is found in any case and anywhere
  // in the code: "kms.validationexception" counts although it starts with another word.
  for (const auto& [name, code] : refusals) {
    cases.push_back({"Throttled" + name, aws_call(AwsErrorKind::Throttled, code), true});
    cases.push_back({"Other" + name, aws_call(AwsErrorKind::Other, code), true});
  }
  // The same two kinds with a code outside the families, or with no code, prove nothing, so the
  // send stays uncertain.
  cases.push_back({"ThrottledWithAThrottlingCode", aws_call(AwsErrorKind::Throttled, "ThrottlingException"), false});
  cases.push_back({"OtherWithAServerCode", aws_call(AwsErrorKind::Other, "InternalError"), false});
  cases.push_back({"OtherWithoutCode", aws_call(AwsErrorKind::Other, std::nullopt), false});
  cases.push_back({"CredentialsCode", aws_call(AwsErrorKind::Credentials, "ExpiredToken"), false});
  // For AccessDenied and NotFound the kind alone decides. Even a code that reads like a server
  // failure, such as "ServiceUnavailable", does not weaken the verdict.
  cases.push_back({"AccessDeniedWithoutCode", aws_call(AwsErrorKind::AccessDenied, std::nullopt), true});
  cases.push_back({"AccessDeniedWithAnyCode", aws_call(AwsErrorKind::AccessDenied, "ServiceUnavailable"), true});
  cases.push_back({"NotFoundWithoutCode", aws_call(AwsErrorKind::NotFound, std::nullopt), true});
  cases.push_back({"NotFoundWithAnyCode", aws_call(AwsErrorKind::NotFound, "InternalError"), true});
  cases.push_back({"NetworkWithoutCode", aws_call(AwsErrorKind::Network, std::nullopt), false});
  // The call succeeded but returned no message id, so the message may well be in the queue;
  // treating this as a rejection could lead to a second copy.
  cases.push_back({"AwsSdk", AppError::aws_sdk("SendMessage succeeded without a destination message ID"), false});
  cases.push_back({"Serialization", AppError::serialization("binary value is not valid base64"), false});
  cases.push_back({"Database", AppError::database("disk I/O error"), false});
  cases.push_back({"Network", AppError::network("connection reset"), false});
  // The text matches a refusal family, but it is the message of an Internal error and not an AWS
  // code, so it must not count.
  cases.push_back({"Internal", AppError::internal("invalidparameter"), false});
  cases.push_back({"MessageNotFound", AppError::message_not_found("m1"), false});
  // This is the error prepare_send itself returns, before there is anything to send, which makes
  // it definite without any answer from AWS.
  cases.push_back({"Configuration", AppError::configuration("Send action is missing a destination queue"), true});
  cases.push_back({"QueueNotFound", AppError::queue_not_found("dest"), true});
  return cases;
}

void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.name; }

class DefiniteRejection : public ::testing::TestWithParam<RejectionCase> {};

TEST_P(DefiniteRejection, Classifies) {
  EXPECT_EQ(is_definite_send_rejection(GetParam().error), GetParam().definite) << GetParam().error.display_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, DefiniteRejection, ::testing::ValuesIn(rejection_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- compare_sequence_numbers ----------------------------------------------------------------

struct SequenceCase {
  std::string x;
  std::string y;
  std::strong_ordering expected;
};

// Sequence numbers are compared as digit strings because they can outgrow the integer types.
// Leading zeros carry no weight, so "007" equals "7" and the empty string equals "000"; "9" is
// less than "10" although it is greater as text. A non-digit is not refused: "12" sorts before
// "1a".
TEST(SequenceNumbers, CompareNumericallyWithoutConverting) {
  const std::vector<SequenceCase> cases{
      {"9", "10", std::strong_ordering::less},
      {"10", "100", std::strong_ordering::less},
      {"9", "100", std::strong_ordering::less},
      {"007", "7", std::strong_ordering::equal},
      {"", "000", std::strong_ordering::equal},
      {"", "0", std::strong_ordering::equal},
      {"000", "0", std::strong_ordering::equal},
      {"12", "1a", std::strong_ordering::less},
      {"0012", "13", std::strong_ordering::less},
      // Longer than any integer type holds.
      {"18800000000000000000000000000009", "18800000000000000000000000000010", std::strong_ordering::less},
      {"99999999999999999999", "100000000000000000000", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(compare_sequence_numbers(c.x, c.y) == c.expected) << '"' << c.x << "\" vs \"" << c.y << '"';
    // The order is antisymmetric.
    const auto reversed = c.expected == std::strong_ordering::less      ? std::strong_ordering::greater
                          : c.expected == std::strong_ordering::greater ? std::strong_ordering::less
                                                                        : std::strong_ordering::equal;
    EXPECT_TRUE(compare_sequence_numbers(c.y, c.x) == reversed) << '"' << c.y << "\" vs \"" << c.x << '"';
  }
}

// ---- fifo_order_less -------------------------------------------------------------------------

struct Listed {
  std::string id;
  // Without a value the action gets no entry in the positions map, which is how fifo_order_less
  // sees an action that has no FIFO position.
  std::optional<FifoPosition> position;
};

struct OrderCase {
  std::string name;
  std::vector<Listed> listed;
  std::vector<std::string> expected;
};

// Sorts the listed actions as a run would order them and returns their ids. Positions are looked
// up by action id, so the ids within one case must differ.
std::vector<std::string> sorted_ids(const std::vector<Listed>& listed) {
  FifoPositions positions;
  std::vector<StagedAction> actions;
  for (const auto& item : listed) {
    StagedAction action;
    action.id = item.id;
    actions.push_back(action);
    if (item.position) positions.emplace(item.id, *item.position);
  }
  // The sort has to be stable: fifo_order_less calls two unpositioned actions, or two with equal
  // group and sequence number, equivalent, and only stability then keeps them in listing order.
  std::stable_sort(actions.begin(), actions.end(),
                   [&](const StagedAction& a, const StagedAction& b) { return fifo_order_less(positions, a, b); });
  std::vector<std::string> ids;
  for (const auto& action : actions) ids.push_back(action.id);
  return ids;
}

TEST(FifoOrder, StableSortOfTheListedActions) {
  // In the last case z, w and v all have the value zero and x and y the value seven. The zeros
  // therefore move ahead as a block, and inside each block the listing order remains: z, w, v, x,
  // y.
  const std::vector<OrderCase> cases{
      {"groups in byte order whatever the sequence numbers",
       {{"b1", FifoPosition{"B", "1"}}, {"ab", FifoPosition{"AB", "1"}}, {"a9", FifoPosition{"A", "900"}},
        {"a2", FifoPosition{"A", "2"}}},
       {"a2", "a9", "ab", "b1"}},
      {"lower-case after upper-case, as bytes",
       {{"lower", FifoPosition{"a", "1"}}, {"upper", FifoPosition{"Z", "5"}}},
       {"upper", "lower"}},
      {"sequence numbers numerically", {{"s100", FifoPosition{"g", "100"}}, {"s9", FifoPosition{"g", "9"}},
                                        {"s10", FifoPosition{"g", "10"}}},
       {"s9", "s10", "s100"}},
      {"positioned before unpositioned, even listed later",
       {{"u1", std::nullopt}, {"p1", FifoPosition{"g", "5"}}, {"u2", std::nullopt}, {"p2", FifoPosition{"g", "1"}}},
       {"p2", "p1", "u1", "u2"}},
      {"unpositioned keep their listing order",
       {{"u3", std::nullopt}, {"u1", std::nullopt}, {"u2", std::nullopt}},
       {"u3", "u1", "u2"}},
      {"equal group and sequence keep their listing order",
       {{"x", FifoPosition{"g", "007"}}, {"y", FifoPosition{"g", "7"}}, {"z", FifoPosition{"g", ""}},
        {"w", FifoPosition{"g", "000"}}, {"v", FifoPosition{"g", "0"}}},
       {"z", "w", "v", "x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_ids(c.listed), c.expected) << c.name;
}

TEST(FifoOrder, WithoutPositionsNothingIsLess) {
  StagedAction a;
  a.id = "a";
  StagedAction b;
  b.id = "b";
  // With no positions at all every pair is equivalent, so sorting a standard queue's actions would
  // leave them as listed.
  const FifoPositions none;
  EXPECT_FALSE(fifo_order_less(none, a, b));
  EXPECT_FALSE(fifo_order_less(none, b, a));
  EXPECT_FALSE(fifo_order_less(none, a, a));
  // An action is never less than itself, positioned or not.
  const FifoPositions some{{"a", FifoPosition{"g", "1"}}};
  EXPECT_FALSE(fifo_order_less(some, a, a));
  EXPECT_FALSE(fifo_order_less(some, b, b));
  // Only a has a position here, so it goes before b and never the other way round. Were both
  // directions true, the comparison would not be a valid ordering for a sort.
  EXPECT_TRUE(fifo_order_less(some, a, b));
  EXPECT_FALSE(fifo_order_less(some, b, a));
}

// Adds the group, then the sequence number, then takes the group away again, so each attribute is
// seen alone once and gives no position.
TEST(FifoOrder, APositionNeedsBothTheGroupAndTheSequenceNumber) {
  CachedMessage message;
  EXPECT_FALSE(fifo_position_of(message));
  message.system_attributes["MessageGroupId"] = "g";
  EXPECT_FALSE(fifo_position_of(message));
  message.system_attributes["SequenceNumber"] = "42";
  const auto position = fifo_position_of(message);
  ASSERT_TRUE(position);
  EXPECT_EQ(position->message_group_id, "g");
  EXPECT_EQ(position->sequence_number, "42");
  message.system_attributes.erase("MessageGroupId");
  EXPECT_FALSE(fifo_position_of(message));
}

TEST(UnsentGroupsTest, OnlyLaterMessagesOfTheSameGroupAreBehind) {
  UnsentGroups unsent;
  EXPECT_FALSE(unsent.behind(FifoPosition{"g", "1"})) << "nothing unsent yet";
  // Added out of order: the lowest sequence number (numerically) is what holds the group back.
  unsent.add(FifoPosition{"g", "100"});
  unsent.add(FifoPosition{"g", "20"});
  unsent.add(FifoPosition{"g", "300"});
  // The group is held back from 20 on. "20" itself and its other spelling "020" are not behind,
  // "3" is not although it is greater than "20" as text, and "100" is, although it was added as
  // unsent too. Groups are told apart by exact bytes, so "G" is free while "g" waits.
  const std::vector<std::pair<FifoPosition, bool>> cases{
      {{"g", "3"}, false},     {{"g", "20"}, false},   {{"g", "020"}, false}, {{"g", "21"}, true},
      {{"g", "100"}, true},    {{"g", "1000"}, true},  {{"h", "1000"}, false}, {{"G", "1000"}, false},
  };
  for (const auto& [position, behind] : cases) {
    EXPECT_EQ(unsent.behind(position), behind) << position.message_group_id << " " << position.sequence_number;
  }
}

// ---- report_progress -------------------------------------------------------------------------

class RecordingSink : public support::EventSink {
 public:
  // Keeps each event it is given and answers with a fixed verdict. A refused event is recorded as
  // well, which lets a test count the attempts.
  explicit RecordingSink(bool accepts = true) : accepts_(accepts) {}
  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    return accepts_;
  }
  // Returns a copy made under the lock, so the caller can go through it while further events
  // arrive.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  bool accepts_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

PublishActionResult result_of(std::string message_id, PublishActionStatus status) {
  // The elements of a braced list are evaluated from left to right, so the action id is built from
  // message_id before the next element moves it away. Reordering these two would leave the action
  // id without its message part.
  return PublishActionResult{"action-" + message_id, std::move(message_id), StagedActionType::Send, status,
                             status == PublishActionStatus::Failed ? std::optional<std::string>("why") : std::nullopt};
}

TEST(Progress, NothingWithoutAnEmitterOrResults) {
  auto sink = std::make_shared<RecordingSink>();
  const PublishProgressEmitter emitter(sink);
  const std::vector<PublishActionResult> one{result_of("m1", PublishActionStatus::Success)};
  report_progress(nullptr, "q1", 3, one);
  // With no results there is no last one to name, so nothing is sent, not even a count of zero.
  report_progress(&emitter, "q1", 3, {});
  EXPECT_TRUE(sink->events().empty());
  // An emitter without a window drops the record quietly.
  const PublishProgressEmitter detached(nullptr);
  // There is no sink to inspect here; the test passes if the call simply returns.
  report_progress(&detached, "q1", 3, one);
}

TEST(Progress, ReportsTheLastResultWithTheCountSoFar) {
  auto sink = std::make_shared<RecordingSink>();
  const PublishProgressEmitter emitter(sink);
  std::vector<PublishActionResult> results;
  results.push_back(result_of("m1", PublishActionStatus::Success));
  report_progress(&emitter, "q1", 3, results);
  // A failed action counts as completed too, so the count reaches the total whatever the outcomes.
  // Its error text "why" does not appear in the record.
  results.push_back(result_of("m2", PublishActionStatus::Failed));
  report_progress(&emitter, "q1", 3, results);
  results.push_back(result_of("m3", PublishActionStatus::Success));
  report_progress(&emitter, "q1", 3, results);
  // The payloads are compared as text, so field names, field order and the lower-case status are
  // all fixed. `completed` is the number of results so far and `total` is the value passed in.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"publish-progress", R"({"queue_id":"q1","completed":1,"total":3,"message_id":"m1","status":"success"})"},
      {"publish-progress", R"({"queue_id":"q1","completed":2,"total":3,"message_id":"m2","status":"failed"})"},
      {"publish-progress", R"({"queue_id":"q1","completed":3,"total":3,"message_id":"m3","status":"success"})"},
  };
  EXPECT_EQ(sink->events(), expected);
}

TEST(Progress, ARefusedEmitIsDropped) {
  auto sink = std::make_shared<RecordingSink>(false);
  const PublishProgressEmitter emitter(sink);
  const std::vector<PublishActionResult> one{result_of("m1", PublishActionStatus::Success)};
  report_progress(&emitter, "q1", 1, one);
  report_progress(&emitter, "q1", 1, one);
  // Two events mean that the first refusal neither stopped the second report nor caused a retry.
  EXPECT_EQ(sink->events().size(), 2u);
}

}  // namespace
}  // namespace ombrel::publish_run
