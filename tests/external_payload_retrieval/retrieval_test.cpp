// The one-line error text stored with a failed retrieval, and the bounded S3 read raced against a
// cancellation token, against a loopback stub.
#include "external_payload_retrieval/retrieval.hpp"

#include "testing/aws_calls.hpp"
#include "records/json_writer.hpp"
#include "testing/http_stub.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

namespace epr = ombrel::external_payload_retrieval;
namespace records = ombrel::records;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;

namespace {

// Text above 280 bytes is cut to at most 277 bytes, leaving room for the three-byte "...". A
// character that would cross byte 277 is dropped whole, so a cut line can end up shorter than 280:
// 276 letters followed by a two-byte character give 276 + 3 = 279 bytes.
TEST(SingleLineError, OneLineAtMost280BytesCutOnACharacterBoundary) {
  // The prefix length decides where the next character falls against the 277-byte mark. After 276
  // bytes a two-byte character crosses it, after 275 it ends exactly there and stays, and after
  // 275 or 274 bytes a three- or four-byte character would end at 278 and is dropped.
  const std::string a276(276, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"line feeds become spaces, carriage returns stay", "a\nb\r\nc", "a b\r c"},
      {"280 bytes are kept whole", std::string(280, 'x'), std::string(280, 'x')},
      {"281 bytes are cut to 277 and an ellipsis", std::string(281, 'x'), std::string(277, 'x') + "..."},
      {"two-byte character across the mark", a276 + "\xC3\xA9" + std::string(10, 'b'), a276 + "..."},
      {"two-byte character ending at the mark", a276.substr(1) + "\xC3\xA9" + std::string(10, 'b'),
       a276.substr(1) + "\xC3\xA9..."},
      {"three-byte character across the mark", a276.substr(1) + "\xE2\x82\xAC" + std::string(10, 'b'),
       a276.substr(1) + "..."},
      {"four-byte character across the mark", a276.substr(2) + "\xF0\x9F\x93\xA6" + std::string(10, 'b'),
       a276.substr(2) + "..."},
  };
  for (const auto& c : cases) {
    const std::string line = epr::single_line_error(c.text);
    EXPECT_EQ(line, c.expected) << c.name;
    EXPECT_LE(line.size(), 280u) << c.name;
    // A cut in the middle of a character would leave a lead byte without its continuation bytes,
    // which the length check alone would not notice.
    EXPECT_TRUE(records::json::is_valid_utf8(line)) << c.name;
  }
  // The overload for an AppError works on the error's display text, prefix included, and replaces
  // line feeds in the same way.
  EXPECT_EQ(epr::single_line_error(records::AppError::configuration("first\nsecond")),
            "Configuration error: first second");
}

// The result has two layers. The outer one is empty when cancellation won the race; otherwise it
// holds the finished read, which is either the object's text or an AppError. Tests must check the
// outer layer before they look into the inner one.
class RetrievePayload : public ::testing::Test {
 protected:
  ombrel::sqs_service::SqsService service(const HttpStub& stub) {
    auto config = ombrel::aws::testing::loopback_config(stub.url());
    return ombrel::sqs_service::SqsService{"us-east-1", ombrel::aws::SqsClient(config), ombrel::aws::S3Client(config)};
  }

  // The default size of 4 matches the four-byte body of the successful read, so only the size test
  // needs to pass another.
  epr::PayloadReadOutcome read(const HttpStub& stub, ombrel::support::CancellationToken cancel, std::int64_t size = 4) {
    return ombrel::testing::run_to_end(runtime_, epr::retrieve_payload(service(stub), "payloads", "k1", size, cancel));
  }

  ombrel::support::Runtime runtime_{2};
};

TEST_F(RetrievePayload, AFinishedReadIsTheAnswerWithInvalidBytesReplaced) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFc" would be
  // read as one escape, not as the byte FF and a "c".
  HttpStub stub([](const StubRequest&) { return StubResponse(200, std::string("ab\xFF" "c")); });
  auto outcome = read(stub, {});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().display_text();
  // The invalid byte becomes the three bytes of U+FFFD, so the text grows to six bytes while the
  // size stays 4, that of the object itself.
  EXPECT_EQ(**outcome, (ombrel::sqs_service::S3ObjectText{"ab\xEF\xBF\xBD" "c", 4, true}));
  EXPECT_EQ(stub.requests().back().target, "/payloads/k1");
  // Both ends of an HTTP byte range are included, so 0-4 asks for five bytes.
  EXPECT_EQ(stub.requests().back().header("range"), "bytes=0-4");
}

// The object is read as the size HeadObject gave it: one byte more at most, and another size fails.
TEST_F(RetrievePayload, AnObjectOfAnotherSizeFails) {
  // The stub ignores the range and sends four bytes each time, which makes a size of 3 one byte
  // too small and a size of 5 one too large.
  HttpStub stub([](const StubRequest&) { return StubResponse(200, "abcd"); });
  struct Case {
    std::int64_t size;
    std::string range;
    std::string error;
  };
  const Case cases[] = {
      {3, "bytes=0-3", "S3 object exceeded its reported size: 4 bytes > 3 bytes"},
      {5, "bytes=0-5", "S3 object fell short of its reported size: 4 bytes < 5 bytes"},
  };
  for (const auto& c : cases) {
    auto outcome = read(stub, {}, c.size);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value()) << c.size;
    EXPECT_EQ(outcome->error(), records::AppError::configuration(c.error));
    EXPECT_EQ(stub.requests().back().header("range"), c.range);
  }
}

TEST_F(RetrievePayload, AFailedReadIsTheAnswer) {
  HttpStub stub([](const StubRequest&) {
    return StubResponse(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
                        {{"Content-Type", "application/xml"}});
  });
  auto outcome = read(stub, {});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  const auto* call = outcome->error().get_if<records::AppError::AwsCall>();
  // get_if yields null when the error is of another kind, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(call, nullptr) << outcome->error().display_text();
  EXPECT_EQ(call->kind, records::AwsErrorKind::AccessDenied);
  EXPECT_EQ(call->operation, "s3:GetObject");
}

TEST_F(RetrievePayload, ACancellationEndsAStalledRead) {
  HttpStub stub([](const StubRequest&) { return StubResponse::stalled(); });
  ombrel::support::CancellationToken cancel;
  // Cancelling waits until the stub has counted a request, so the token fires on a read already
  // under way and not on one that has yet to start. The token is handed to the read by value, so
  // its copies must share one state for this to work.
  std::thread canceller([&] {
    while (stub.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto outcome = read(stub, cancel);
  // The thread uses the stub and the token by reference and must end before they go; destroying a
  // std::thread that is still joinable terminates the program.
  canceller.join();
  EXPECT_FALSE(outcome.has_value()) << "cancelled";
}

}  // namespace
