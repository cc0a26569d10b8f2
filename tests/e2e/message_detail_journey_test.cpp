// The message detail panel on large messages in the real window: a body of about 1 MiB of JSON
// and an S3 payload of about 2 MB, shown in every tab that holds them, while the window keeps
// answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "journey.hpp"
#include "large_messages.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The window answers a script within a generous bound while it shows a large text, and the shown
// tab holds a few hundred elements, not one per token of the text. A frozen window answers only
// when its drawing is done, or not before the driver gives up.
void expect_window_answers(WebDriverSession& page, const std::string& what) {
  const auto start = std::chrono::steady_clock::now();
  const json elements = page.execute("return document.querySelector('[role=tabpanel][data-state=active]').querySelectorAll('*').length;");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << what << ": the window took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms to answer";
  EXPECT_LT(elements.get<int>(), 3000) << what;
}

// The shown tab's code view once it is there: it holds `part` (at its start when `at_start`), and
// the window answers meanwhile.
void expect_shown(WebDriverSession& page, const std::string& what, const std::string& part, bool at_start) {
  const std::string code = page.text_of(page.wait_for(css("[role=tabpanel] [data-testid=detail-large-text]")));
  expect_window_answers(page, what);
  const auto at = code.find(part);
  EXPECT_TRUE(at_start ? at == 0 : at != std::string::npos) << what << ": " << code.substr(0, 400);
}

// The Raw tab of the shown message: the whole record, its id among the first fields.
void expect_raw_tab(WebDriverSession& page, const std::string& what) {
  page.click(tab("Raw"));
  page.wait_for(button("Copy raw message JSON"));
  expect_shown(page, what, "\"message_id\"", false);
}

constexpr const char* kLargeNote = "Highlighting is off for texts over 256 KB: shown as received.";

TEST_F(Journey, LargeBodiesAndPayloadsKeepTheWindowAnswering) {
  const std::string body = large_json("journey-large", 1'040'000);
  const std::string payload = large_json("journey-payload", 2'000'000);
  const std::string url = queues().create_queue("journey-large");
  queues().send(url, body);
  queues().send(url, put_s3_payload(endpoint(), "journey-payloads", "orders-2mb", payload));
  open_queue("journey-large");
  fetch(10);
  page().wait_for(xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'PayloadS3Pointer')]"));

  // The 1 MiB body: shown as received in the Body tab, as part of the record in the Raw tab.
  page().click(xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'journey-large')]"));
  page().wait_for_text(kLargeNote);
  expect_shown(page(), "the Body tab of a 1 MiB body", R"({"kind":"journey-large")", true);
  expect_raw_tab(page(), "the Raw tab of a 1 MiB body");
  page().screenshot("detail-large-raw");

  // The 2 MB payload, retrieved by hand (above the automatic limit): the S3 tab and the Raw tab.
  page().click(xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'PayloadS3Pointer')]"));
  page().click(button("Retrieve"));
  page().wait_for(text_containing("Manually retrieved"));
  page().click(tab("S3"));
  page().wait_for(button("Copy S3 payload"));
  page().wait_for_text(kLargeNote);
  expect_shown(page(), "the S3 tab of a 2 MB payload", R"({"kind":"journey-payload")", true);
  expect_raw_tab(page(), "the Raw tab of a 2 MB payload");
  page().screenshot("detail-large-payload");

  const std::string queue_id = cached_queue_id("journey-large");
  EXPECT_EQ(cache_value("SELECT length(body) FROM messages WHERE queue_id = '" + queue_id + "' AND resolved_body IS NULL"),
            std::to_string(body.size()));
  const auto row = cache_rows("SELECT external_payload_status, length(resolved_body) FROM messages WHERE queue_id = '" +
                              queue_id + "' AND resolved_body IS NOT NULL");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"manual_resolved", std::to_string(payload.size())}));
}

}  // namespace
}  // namespace ombrel::e2e
