// The receive side of a fetch: the batch sizes one receive call takes, what becomes of a message
// that SQS hands out without an id or a receipt handle (left out, with a debug line), against a
// scripted SQS on 127.0.0.1; and the size a received message counts for.
#include "message_fetch/receive.hpp"

#include "testing/aws_calls.hpp"
#include "integration/scripted_sqs.hpp"
#include "message_ingestion/cache_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace ombrel::message_fetch {
namespace {

using ombrel::testing::run_to_end;
using nlohmann::json;
using ombrel::testing::ScriptedSqs;
using ombrel::testing::sqs_answer;
using ombrel::testing::stub_message;

std::vector<std::string> ids_of(const std::vector<sqs_service::ReceivedMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages) ids.push_back(message.message_id);
  return ids;
}

using ombrel::testing::LogCapture;

class Receive : public ::testing::Test {
 protected:
  support::Runtime runtime_{2};
};

TEST_F(Receive, ABatchOfOneToTenIsAskedForAndAnyOtherSizeIsRefusedWithoutACall) {
  struct Case {
    int batch;
    bool accepted;
  };
  for (const Case& c : {Case{0, false}, Case{11, false}, Case{1, true}, Case{10, true}}) {
    SCOPED_TRACE(c.batch);
    ScriptedSqs sqs("sizes", 20, [](int, int asked) {
      json list = json::array();
      for (int i = 0; i < asked; ++i) list.push_back(stub_message("m-" + std::to_string(i)));
      return sqs_answer({{"Messages", list}});
    });
    const auto outcome = run_to_end(
        runtime_,
        receive_batch(message_ingestion::testing::loopback_service(sqs.endpoint()), sqs.url(), c.batch, 30, 0));
    // The size asked for comes back with the outcome either way: the fetch takes it off its count.
    EXPECT_EQ(outcome.requested, static_cast<std::uint64_t>(c.batch));
    const auto receives = sqs.receives();
    if (c.accepted) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().display_text();
      EXPECT_EQ(outcome.result->size(), static_cast<std::size_t>(c.batch));
      ASSERT_EQ(receives.size(), 1u);
      EXPECT_EQ(receives[0]["MaxNumberOfMessages"], c.batch);
      EXPECT_EQ(receives[0]["VisibilityTimeout"], 30);
      EXPECT_EQ(receives[0]["WaitTimeSeconds"], 0);
    } else {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().to_command_error(),
                (json{{"Configuration", {{"message", "SQS receive batch size must be between 1 and 10 messages"}}}}));
      EXPECT_TRUE(receives.empty()) << "no ReceiveMessage for a size out of range";
    }
  }
}

// Three messages whose second one lacks what a message is held by: the first and the third come
// back in their order, with one debug line for the one left out. Empty texts count as present.
TEST_F(Receive, AMessageWithoutAnIdOrAReceiptHandleIsLeftOutWithADebugLine) {
  const std::string skipped =
      "ombrel_lib::sqs_service: Skipped an SQS message that arrived with no id or receipt handle";
  auto without = [](const char* member) {
    json message = stub_message("m-2");
    message.erase(member);
    return message;
  };
  json empty_texts = stub_message("m-2");
  empty_texts["MessageId"] = "";
  empty_texts["ReceiptHandle"] = "";
  json neither = stub_message("m-2");
  neither.erase("MessageId");
  neither.erase("ReceiptHandle");
  struct Case {
    std::string name;
    json second;
    std::vector<std::string> ids;
    std::size_t skip_lines;
  };
  for (const Case& c :
       {Case{"no receipt handle", without("ReceiptHandle"), {"m-1", "m-3"}, 1},
        Case{"no id", without("MessageId"), {"m-1", "m-3"}, 1}, Case{"neither", neither, {"m-1", "m-3"}, 1},
        Case{"empty id and handle", empty_texts, {"m-1", "", "m-3"}, 0}}) {
    SCOPED_TRACE(c.name);
    const json answer = {{"Messages", {stub_message("m-1"), c.second, stub_message("m-3")}}};
    ScriptedSqs sqs("gaps", 3, [&](int, int) { return sqs_answer(answer); });
    LogCapture log;
    const auto outcome = run_to_end(
        runtime_, receive_batch(message_ingestion::testing::loopback_service(sqs.endpoint()), sqs.url(), 10, 30, 0));
    ASSERT_TRUE(outcome.result) << outcome.result.error().display_text();
    EXPECT_EQ(ids_of(*outcome.result), c.ids);
    const auto lines = log.lines_with("Skipped an SQS message");
    ASSERT_EQ(lines.size(), c.skip_lines);
    for (const auto& [level, text] : lines) {
      EXPECT_EQ(level, spdlog::level::debug);
      EXPECT_EQ(text, skipped);
    }
  }
}

// Body, each system attribute's name and value, each message attribute's name, type and value; a
// binary value counts as its base64 text. The id, the receipt handle, the flattened text map, the
// sent time and the receive count do not count.
TEST(MessageSize, CountsTheBodyAndBothAttributeSetsAndNothingElse) {
  struct Case {
    std::string name;
    records::SqsMessageAttribute attribute;
    std::uint64_t size;
  };
  // abc, SentTimestamp with its 13 digits, and k: String = v: 3 + (13 + 13) + (1 + 6 + 1).
  const Case string_attribute{"one string attribute", {"String", "v", std::nullopt}, 37};
  // The same with k: Binary = the three bytes 00 01 02, written AAEC: 3 + (13 + 13) + (1 + 6 + 4).
  const Case binary_attribute{"one binary attribute", {"Binary", std::nullopt, "AAEC"}, 40};
  for (const Case& c : {string_attribute, binary_attribute}) {
    SCOPED_TRACE(c.name);
    sqs_service::ReceivedMessage message;
    message.message_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    message.receipt_handle = "AQEB-a-receipt-handle";
    message.body = "abc";
    message.system_attributes = {{"SentTimestamp", "1700000000000"}};
    message.message_attributes = {{"k", c.attribute}};
    message.attributes = records::message_attribute_text_map(message.system_attributes, message.message_attributes);
    message.approximate_receive_count = 3;
    EXPECT_EQ(message_size_bytes(message), c.size);
  }
}

}  // namespace
}  // namespace ombrel::message_fetch
