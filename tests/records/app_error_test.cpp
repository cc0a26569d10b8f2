/*
 * Pins the text forms an AppError can take: the JSON object for a command's caller, the JSON
 * string with members in declared order, the display text and the diagnostic form, along with the
 * spellings of AwsErrorKind. Several tests render the same throttled AWS call, so the differences
 * between the forms can be read side by side. The expected texts are compared whole, which means
 * that a changed member order or prefix fails here. The tests share no changing state and need no
 * order.
 */
#include "records/app_error.hpp"

#include <gtest/gtest.h>

namespace {

using ombrel::records::AppError;
using ombrel::records::AwsErrorKind;

// Code and KMS action are left empty, so tests that use this error also cover how absent values
// are written: as null, with the member kept.
AppError throttled() {
  return AppError::aws_call(AwsErrorKind::Throttled, "sqs:ReceiveMessage",
                            "https://sqs.eu-west-1.amazonaws.com/1/q", std::nullopt, std::nullopt,
                            "sqs:ReceiveMessage failed for https://sqs.eu-west-1.amazonaws.com/1/q: Rate exceeded");
}

TEST(AppError, AwsCallAsCommandErrorHasSortedMembers) {
  // Sorted by name, "code" comes first and "resource" last.
  EXPECT_EQ(throttled().to_command_error().dump(),
            R"({"AwsCall":{"code":null,"kind":"throttled","kms_action":null,"message":"sqs:ReceiveMessage failed for )"
            R"(https://sqs.eu-west-1.amazonaws.com/1/q: Rate exceeded","operation":"sqs:ReceiveMessage",)"
            R"("resource":"https://sqs.eu-west-1.amazonaws.com/1/q"}})");
}

TEST(AppError, AwsCallEmbeddedKeepsDeclarationOrder) {
  // The same members in declared order, "kind" first and "message" last. The two forms are not
  // interchangeable where text is compared.
  EXPECT_EQ(throttled().to_json(),
            R"({"AwsCall":{"kind":"throttled","operation":"sqs:ReceiveMessage",)"
            R"("resource":"https://sqs.eu-west-1.amazonaws.com/1/q","code":null,"kms_action":null,)"
            R"("message":"sqs:ReceiveMessage failed for https://sqs.eu-west-1.amazonaws.com/1/q: Rate exceeded"}})");
}

TEST(AppError, LiveReceiptHandleRequiredOrders) {
  const auto error = AppError::live_receipt_handle_required("https://q", "m-1");
  EXPECT_EQ(error.to_json(), R"({"LiveReceiptHandleRequired":{"queue_url":"https://q","message_id":"m-1"}})");
  EXPECT_EQ(error.to_command_error().dump(),
            R"({"LiveReceiptHandleRequired":{"message_id":"m-1","queue_url":"https://q"}})");
  EXPECT_EQ(error.display_text(), "Live receipt handle required for message: m-1");
}

TEST(AppError, DisplayTexts) {
  // An AWS call shows its message as it stands, whereas the kinds below put a fixed prefix before
  // theirs.
  EXPECT_EQ(throttled().display_text(),
            "sqs:ReceiveMessage failed for https://sqs.eu-west-1.amazonaws.com/1/q: Rate exceeded");
  EXPECT_EQ(AppError::aws_sdk("x").display_text(), "AWS SDK error: x");
  EXPECT_EQ(AppError::database("x").display_text(), "Database error: x");
  EXPECT_EQ(AppError::serialization("x").display_text(), "Serialization error: x");
  EXPECT_EQ(AppError::configuration("x").display_text(), "Configuration error: x");
  EXPECT_EQ(AppError::queue_not_found("q-id").display_text(), "Queue not found: q-id");
  EXPECT_EQ(AppError::message_not_found("m").display_text(), "Message not found: m");
  EXPECT_EQ(AppError::network("x").display_text(), "Network error: x");
  // An empty message is not treated specially: the prefix stays, with its trailing space.
  EXPECT_EQ(AppError::internal("").display_text(), "Internal error: ");
  EXPECT_EQ(AppError::internal("").to_json(), R"({"Internal":{"message":""}})");
}

TEST(AppError, DatabaseFailureKeepsLayerText) {
  const auto error = AppError::from_database_error("no such table: messages");
  ASSERT_TRUE(error.is<AppError::Database>());
  // The stored message has no prefix; display_text adds it. Storing it with the prefix would show
  // it twice.
  EXPECT_EQ(error.get_if<AppError::Database>()->message, "no such table: messages");
  EXPECT_EQ(error.display_text(), "Database error: no such table: messages");
}

TEST(AppError, DiagnosticForm) {
  const auto error = AppError::aws_call(AwsErrorKind::AccessDenied, "sqs:ListQueues", "eu-west-1",
                                        "AccessDenied", "kms:Decrypt", "say \"no\"\n");
  // Optional values that are set appear as Some(...), and quotes and newlines in text are escaped.
  // The expected text is a raw literal, so its \n is a backslash and an n.
  EXPECT_EQ(error.diagnostic(),
            R"(AwsCall { kind: AccessDenied, operation: "sqs:ListQueues", resource: "eu-west-1", )"
            R"(code: Some("AccessDenied"), kms_action: Some("kms:Decrypt"), message: "say \"no\"\n" })");
  EXPECT_EQ(AppError::database("locked").diagnostic(), R"(Database { message: "locked" })");
}

TEST(AppError, InvalidUtf8NeverBreaksWriting) {
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The space
  // after the escape matters: without it the "b" of "byte" would be read as another hex digit.
  const auto error = AppError::network(std::string("bad \xff byte"));
  EXPECT_EQ(error.to_json(), "{\"Network\":{\"message\":\"bad \xEF\xBF\xBD byte\"}}");
  EXPECT_NO_THROW((void)error.to_command_error().dump());
  EXPECT_EQ(error.to_command_error()["Network"]["message"], "bad \xEF\xBF\xBD byte");
}

TEST(AwsErrorKind, Spellings) {
  using ombrel::records::spelling;
  EXPECT_EQ(spelling(AwsErrorKind::AccessDenied), "access_denied");
  EXPECT_EQ(spelling(AwsErrorKind::Credentials), "credentials");
  EXPECT_EQ(spelling(AwsErrorKind::NotFound), "not_found");
  EXPECT_EQ(spelling(AwsErrorKind::Throttled), "throttled");
  EXPECT_EQ(spelling(AwsErrorKind::Network), "network");
  EXPECT_EQ(spelling(AwsErrorKind::Other), "other");
}

}  // namespace
