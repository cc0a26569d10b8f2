// The message detail panel on large messages in the real window: a body of about 1 MiB of JSON
// and an S3 payload of about 2 MB, shown in every tab that holds them, while the window keeps
// answering; and real editing keys (Ctrl+A, Ctrl+C) copying each pane's text, a large body whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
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
  const json elements =
      page.execute("return document.querySelector('[role=tabpanel][data-state=active]').querySelectorAll('*').length;");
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
  EXPECT_EQ(
      cache_value("SELECT length(body) FROM messages WHERE queue_id = '" + queue_id + "' AND resolved_body IS NULL"),
      std::to_string(body.size()));
  const auto row = cache_rows("SELECT external_payload_status, length(resolved_body) FROM messages WHERE queue_id = '" +
                              queue_id + "' AND resolved_body IS NOT NULL");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"manual_resolved", std::to_string(payload.size())}));
}

// The text a pane of the inspector shows, as a user reads it: a text shown as received as it is,
// numbered JSON lines without their numbers, any other pane as it is laid out (without the line end
// that innerText gives its last block).
std::string pane_text(WebDriverSession& page, const Element& pane) {
  return page
      .execute(R"(
const pane = arguments[0];
const raw = pane.querySelector('[data-testid=detail-raw-text]');
if (raw) return raw.textContent;
const lines = pane.querySelector('[data-testid=detail-json] code');
if (!lines) return pane.innerText.replace(/\n+$/, '');
return [...lines.children]
  .map((line) => [...line.children].filter((part) => !part.hasAttribute('aria-hidden')).map((part) => part.textContent).join(''))
  .join('\n');)",
               json::array({pane.reference()}))
      .get<std::string>();
}

// Real Ctrl+A then Ctrl+C (xdotool, through the window's accelerators) copies what the focused part
// of the page selects: from each pane of the inspector clicked into, exactly its text (the whole
// body from a large Body pane, though it draws only the rows in view); the text of a focused field
// alone (a number field's too); the page where nothing editable has the focus. A selection changed
// after Ctrl+A is copied as it stands; the menu's Select All selects what Ctrl+A selects, also after
// a click below a list's rows; a copy with nothing selected leaves the clipboard as it was; a pane
// reached with Tab shows the focus ring. Ctrl+V pastes into the field, and the menu's other
// accelerators still act while the page has the focus.
TEST_F(Journey, EditingKeysActOnTheFocusedPartOfThePage) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string body = large_json("large-body", 590'000);
  const std::string small_body = "small-body: order 7 shipped\n  to the second door";
  const std::string payload = R"({"kind":"small-payload","orders":[{"id":1,"tags":["a","b"],"ok":true}]})";
  const std::string url = queues().create_queue("journey-keys");
  queues().send(url, body);
  queues().call("SendMessage",
                {{"QueueUrl", url},
                 {"MessageBody", small_body},
                 {"MessageAttributes", {{"Colour", {{"DataType", "String"}, {"StringValue", "blue"}}}}}});
  queues().send(url, put_s3_payload(endpoint(), "journey-keys-payloads", "small-payload", payload));
  open_queue("journey-keys");
  fetch(10);
  const Locator large_message = xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'large-body')]");
  const Locator small_message = xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'small-body')]");
  const Locator s3_message = xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'PayloadS3Pointer')]");
  page().wait_for(s3_message);
  page().click(large_message);
  page().wait_for_text(kLargeNote);

  // Waits until the clipboard holds what is wanted; what it then holds.
  auto copy_with_keys_done = [&](const std::string& what, const std::function<bool(const std::string&)>& wanted) {
    std::string copied;
    page().wait_until(what, [&](std::string& seen) {
      copied = clipboard_text();
      seen = std::to_string(copied.size()) + " bytes: " + copied.substr(0, 200);
      return wanted(copied);
    });
    return copied;
  };
  auto copy_with_keys = [&](const std::string& what, const std::function<bool(const std::string&)>& wanted) {
    page().press_keys("ctrl+a ctrl+c");
    return copy_with_keys_done(what, wanted);
  };

  page().click(css("[data-testid=detail-large-text]"));
  const std::string copied_body = copy_with_keys("the whole body in the clipboard",
                                                 [&](const std::string& text) { return text.size() == body.size(); });
  EXPECT_TRUE(copied_body == body) << "the clipboard holds " << copied_body.size() << " bytes, not the body";
  page().screenshot("keys-body-selected");

  // Each pane of a small message, and of a payload held in S3, clicked into: its text and nothing else.
  struct Pane {
    const Locator& message;
    Locator tab;
    std::string label;
    std::optional<std::string> known;  // the text where the journey knows it beforehand
  };
  const Pane panes[] = {
      {small_message, tab("Body"), "Message body", small_body},
      {small_message, xpath("//*[@role='tab' and starts-with(normalize-space(.), 'Attributes')]"), "Attributes",
       std::nullopt},
      {small_message, tab("System"), "System", std::nullopt},
      {small_message, tab("Raw"), "Raw message JSON", std::nullopt},
      {s3_message, tab("S3"), "S3 payload", std::nullopt},
  };
  page().click(s3_message);
  page().click(button("Retrieve"));
  page().wait_for(text_containing("Manually retrieved"));
  for (const Pane& pane : panes) {
    page().click(pane.message);
    page().click(pane.tab);
    const Locator region = named("[role=tabpanel] [role=region]", pane.label);
    const std::string expected = pane_text(page(), page().wait_for(region));
    ASSERT_FALSE(expected.empty()) << pane.label;
    if (pane.known) {
      EXPECT_EQ(expected, *pane.known) << pane.label;
    }
    page().click(region);
    wait_for_focus(pane.label);
    const std::string copied =
        copy_with_keys("the " + pane.label + " pane's text in the clipboard: " + json(expected).dump(),
                       [&](const std::string& text) { return text == expected; });
    EXPECT_EQ(copied, expected) << pane.label;
  }
  page().screenshot("keys-pane-selected");

  // Other ways of selecting and copying in a pane, and what the clipboard holds after each: the
  // pane's text, the selection the keys left, or what it held before when nothing is selected.
  enum class Wanted { Pane, Selection, Kept };
  struct Copying {
    std::string what;
    Locator tab;
    std::string label;
    bool below_rows;  // clicked with the real pointer below the pane's rows, else at its centre
    std::string keys;
    Wanted wanted;
  };
  const Locator attributes_tab = xpath("//*[@role='tab' and starts-with(normalize-space(.), 'Attributes')]");
  const Copying copyings[] = {
      {"Ctrl+A, then Shift+Up shrinks the selection", tab("Body"), "Message body", false, "ctrl+a shift+Up ctrl+c",
       Wanted::Selection},
      {"Edit, Select All from the menu", tab("Body"), "Message body", false, "alt+e a ctrl+c", Wanted::Pane},
      {"Edit, Select All from the menu", attributes_tab, "Attributes", false, "alt+e a ctrl+c", Wanted::Pane},
      {"a click below the rows, then Ctrl+A", attributes_tab, "Attributes", true, "ctrl+a ctrl+c", Wanted::Pane},
      {"a click below the rows, then Ctrl+A", tab("System"), "System", true, "ctrl+a ctrl+c", Wanted::Pane},
      {"Ctrl+C with nothing selected", tab("Body"), "Message body", false, "ctrl+c", Wanted::Kept},
      {"Ctrl+Insert with nothing selected", tab("Raw"), "Raw message JSON", false, "ctrl+Insert", Wanted::Kept},
      {"Edit, Copy from the menu with nothing selected", attributes_tab, "Attributes", false, "alt+e c", Wanted::Kept},
  };
  const std::string kept = "held before the copy";
  auto selection_text = [&] { return page().execute("return window.getSelection().toString();").get<std::string>(); };
  auto copy_a_way = [&](const Copying& copying, const std::string& what) {
    page().click(small_message);
    page().click(copying.tab);
    const Locator region = named("[role=tabpanel] [role=region]", copying.label);
    const Element pane = page().wait_for(region);
    const std::string shown = pane_text(page(), pane);
    if (copying.below_rows) {
      // Halfway between the last row and the bottom of the tab.
      const json point = page().execute(R"(
const pane = arguments[0];
const rows = pane.querySelector('dl').getBoundingClientRect();
const tab = pane.closest('[role=tabpanel]').getBoundingClientRect();
return [rows.left + rows.width / 2, (rows.bottom + tab.bottom) / 2, tab.bottom - rows.bottom];)",
                                        json::array({pane.reference()}));
      if (point[2].get<double>() < 40) throw std::runtime_error("no room below the rows");
      page().click_at(point[0].get<double>(), point[1].get<double>());
    } else {
      page().click(pane);
    }
    wait_for_focus(copying.label);
    if (copying.wanted == Wanted::Kept) set_clipboard_text(kept);
    page().press_keys(copying.keys);
    switch (copying.wanted) {
      case Wanted::Pane:
        copy_with_keys_done(what, [&](const std::string& text) { return text == shown; });
        break;
      case Wanted::Selection:
        page().wait_until(what + ": the shrunk selection in the clipboard", [&](std::string& seen) {
          const std::string selected = selection_text();
          const std::string copied = clipboard_text();
          seen = "selected " + json(selected).dump() + ", copied " + json(copied).dump();
          return !selected.empty() && selected != shown && copied == selected;
        });
        break;
      case Wanted::Kept: {
        // Select All after the copy, waited for, shows that the copy has been handled by then.
        page().press_keys("ctrl+a");
        page().wait_until(what + ": the pane selected after the copy", [&](std::string& seen) {
          seen = selection_text();
          return !seen.empty();
        });
        std::string now;
        try {
          now = clipboard_text();
        } catch (const std::exception& error) {
          now = error.what();
        }
        EXPECT_EQ(now, kept) << what;
        break;
      }
    }
  };
  for (const Copying& copying : copyings) {
    // Each way from a fresh click, whatever the one before it left.
    const std::string what = copying.what + " in the " + copying.label + " pane";
    try {
      copy_a_way(copying, what);
    } catch (const std::exception& error) {
      ADD_FAILURE() << what << ": " << error.what();
    }
  }
  page().screenshot("keys-ways-of-copying");

  // A pane reached with Tab shows the focus ring a control reached with the keyboard shows: the
  // accent's ring, as the pane's copy button before it draws it (the pane draws it as its border).
  page().click(small_message);
  page().click(tab("Body"));
  page().click(named("[role=tabpanel] [role=region]", "Message body"));
  wait_for_focus("Message body");
  // The focused element's look once its transitions (a button's ring fades in) have ended.
  const char* const focus_look = R"(
const done = arguments[arguments.length - 1];
const focused = document.activeElement;
Promise.allSettled(focused.getAnimations().map((animation) => animation.finished)).then(() => {
  const probe = document.createElement('span');
  probe.style.color = 'var(--color-accent)';
  document.body.append(probe);
  const accent = getComputedStyle(probe).color;
  probe.remove();
  const style = getComputedStyle(focused);
  done({ label: focused.getAttribute('aria-label'), keyboard: focused.matches(':focus-visible'), accent,
         shadow: style.boxShadow, outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`,
         border: ['Top', 'Right', 'Bottom', 'Left'].map((side) => `${style[`border${side}Width`]} ${style[`border${side}Color`]}`) });
});)";
  page().press_keys("shift+Tab");
  wait_for_focus("Copy message body");
  const json button_look = page().execute_async(focus_look);
  page().press_keys("Tab");
  wait_for_focus("Message body");
  const json pane_look = page().execute_async(focus_look);
  page().screenshot("keys-pane-focus-ring");
  const std::string accent = pane_look["accent"].get<std::string>();
  EXPECT_TRUE(pane_look["keyboard"].get<bool>()) << pane_look.dump();
  EXPECT_NE(button_look["shadow"].get<std::string>().find(accent), std::string::npos) << button_look.dump();
  EXPECT_EQ(pane_look["border"], json(std::vector<std::string>(4, "2px " + accent))) << pane_look.dump();

  // Focus Search (Ctrl+F) from a pane.
  page().press_keys("ctrl+f");
  wait_for_focus("Search messages");
  page().type_into(field("Search messages"), "needle");
  copy_with_keys("the field's text in the clipboard", [](const std::string& text) { return text == "needle"; });
  page().press_keys("End ctrl+v");
  page().wait_until("the pasted text in the field", [&](std::string& seen) {
    seen = page().property(page().find(field("Search messages")), "value").dump();
    return seen == "\"needleneedle\"";
  });
  // A number field's text, whose selection the page cannot read, is the view's to copy.
  page().click(field("Message count"));
  const std::string count = page().property(page().find(field("Message count")), "value").get<std::string>();
  ASSERT_FALSE(count.empty());
  copy_with_keys("the number field's text in the clipboard: " + count,
                 [&](const std::string& text) { return text == count; });

  // Nothing editable has the focus: the page is selected and copied.
  page().execute("document.activeElement?.blur();");
  const std::string copied_page = copy_with_keys("the page's text in the clipboard", [](const std::string& text) {
    return text.find("journey-keys") != std::string::npos;
  });
  EXPECT_LT(copied_page.size(), body.size());

  // Quit (Ctrl+Q), also from a field, asks first while the fetched messages are held.
  page().click(field("Search messages"));
  page().press_keys("ctrl+q");
  page().wait_for_text("Release messages before quitting");
  page().click(button("Cancel"));
  page().wait_for_absence(text("Release messages before quitting"));
}

// A message's row in the list, by a text it shows.
Locator message_row(const std::string& shown) {
  return xpath("//*[starts-with(@aria-label,'Message ') and contains(., " + xpath_literal(shown) + ")]");
}

// Copies with a real Ctrl+C once `select` has selected; what the clipboard then holds (the text it
// held before, "held before the copy", when the copy left it as it was).
std::string copy_with_ctrl_c(WebDriverSession& page, const std::function<void()>& select) {
  return clipboard_after(page, [&] {
    select();
    page.press_keys("ctrl+c");
  });
}

// A real triple click in a small Body pane, then a real Ctrl+C: the clipboard holds the line clicked
// (of a one-line body, the whole body), without the line break after it (a CR LF as much as a LF)
// and nothing beyond the pane (the status footer below it).
TEST_F(Journey, ATripleClickInASmallBodyCopiesTheLineClicked) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string lines = "triple-lines: order 7 shipped\n  to the second door\n  with care";
  const std::string one_line = "triple-one-line: order 8 shipped";
  const std::string crlf_lines = "crlf-first line\r\nsecond line\r\n";
  const std::string url = queues().create_queue("journey-triple-click");
  queues().send(url, lines);
  queues().send(url, one_line);
  queues().send(url, crlf_lines);
  open_queue("journey-triple-click");
  fetch(10);
  const std::pair<std::string, std::vector<std::string>> bodies[] = {
      {"triple-lines", {"triple-lines: order 7 shipped", "  to the second door", "  with care"}},
      {"triple-one-line", {one_line}},
      {"crlf-first", {"crlf-first line", "second line"}},
  };
  for (const auto& [shown, body_lines] : bodies) {
    page().click(message_row(shown));
    const Element pane = page().wait_for(named("[role=tabpanel] [role=region]", "Message body"));
    for (std::size_t line = 0; line < body_lines.size(); ++line) {
      // The middle of the line's third character.
      const json point = page().execute(R"(
const [pane, line] = arguments;
const node = pane.querySelector('[data-testid=detail-raw-text]').firstChild;
const start = node.data.split('\n').slice(0, line).reduce((at, text) => at + text.length + 1, 0);
const range = document.createRange();
range.setStart(node, start + 2);
range.setEnd(node, start + 3);
const box = range.getClientRects()[0];
return [box.left + box.width / 2, box.top + box.height / 2];)",
                                        json::array({pane.reference(), line}));
      const std::string copied =
          copy_with_ctrl_c(page(), [&] { page().click_at(point[0].get<double>(), point[1].get<double>(), 3); });
      EXPECT_EQ(copied, body_lines[line]) << "a triple click on line " << line + 1 << " of " << shown;
    }
  }
  page().screenshot("triple-click-copied");
}

// Where a large pane's rows lie once it is scrolled to its top: the first character drawn (its left
// edge and the middle of its row), the height of a row, the middle of the pane across, and about
// how many characters a row holds.
struct RowsOnScreen {
  double left;
  double first_row;
  double row_height;
  double middle;
  double columns;
  double row(int index) const { return first_row + index * row_height; }
};

RowsOnScreen rows_on_screen(WebDriverSession& page, const Element& pane) {
  const json rows = page.execute_async(R"(
const [pane, done] = arguments;
for (const element of [pane, ...pane.querySelectorAll('*')]) {
  if (element.scrollHeight > element.clientHeight) element.scrollTop = 0;
}
requestAnimationFrame(() => requestAnimationFrame(() => {
  const walker = document.createTreeWalker(pane, NodeFilter.SHOW_TEXT, (node) =>
    node.textContent.trim() !== '' && !node.parentElement.closest('[aria-hidden=true]')
      ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT);
  const first = walker.nextNode();
  const range = document.createRange();
  range.setStart(first, 0);
  range.setEnd(first, 1);
  const character = range.getBoundingClientRect();
  const box = pane.getBoundingClientRect();
  const rowHeight = Number.parseFloat(getComputedStyle(first.parentElement).lineHeight);
  done([character.left, character.top + character.height / 2, rowHeight, (character.left + box.right) / 2,
        (box.right - character.left) / character.width]);
}));)",
                                       json::array({pane.reference()}));
  return {rows[0].get<double>(), rows[1].get<double>(), rows[2].get<double>(), rows[3].get<double>(),
          rows[4].get<double>()};
}

// In a large pane, each way the pointer and the keys select, then a real Ctrl+C: the clipboard holds
// exactly the text the selection covers, as the message holds it (no line break where the pane wraps
// a row, none of the rows left undrawn missing), and a selection that select all made and the keys
// then changed still spans the whole text but for what the keys took off.
TEST_F(Journey, CopyingPartOfALargeTextCopiesWhatTheSelectionCovers) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  // One line shown as received, and a body whose numbered, coloured form has many lines.
  const std::string one_line = large_json("one-line-body", 400'000);
  const std::string lined = large_json("lined-body", 128'704);
  const std::string url = queues().create_queue("journey-partial-copy");
  queues().send(url, one_line);
  queues().send(url, lined);
  open_queue("journey-partial-copy");
  fetch(10);
  const Locator large_pane = css("[role=tabpanel] [data-testid=detail-large-text]");
  page().wait_for(message_row("lined-body"));

  auto copy_after = [&](const std::function<void()>& select) { return copy_with_ctrl_c(page(), select); };
  auto open_pane = [&](const Locator& message) {
    page().click(message);
    page().click(large_pane);
    wait_for_focus("Message body");
    return rows_on_screen(page(), page().find(large_pane));
  };
  auto is_prefix = [](const std::string& prefix, const std::string& whole) {
    return whole.compare(0, prefix.size(), prefix) == 0;
  };
  auto describe = [](const std::string& copied) {
    return std::to_string(copied.size()) + " bytes: " + json(copied.substr(0, 120)).dump() + " ... " +
           json(copied.size() > 120 ? copied.substr(copied.size() - 120) : "").dump();
  };

  // The text shown as received, one line cut into rows.
  struct Way {
    std::string what;
    std::function<void(const RowsOnScreen&)> select;
    std::function<bool(const std::string& copied, const RowsOnScreen&)> holds;
  };
  const std::size_t size = one_line.size();
  const Way ways[] = {
      {"a drag across three drawn rows",
       [&](const RowsOnScreen& rows) { page().drag(rows.left + 1, rows.row(0), rows.middle, rows.row(2)); },
       [&](const std::string& copied, const RowsOnScreen& rows) {
         return is_prefix(copied, one_line) && copied.size() > 2 * rows.columns && copied.size() < 3 * rows.columns;
       }},
      {"a drag from within a row across the next rows' wraps",
       [&](const RowsOnScreen& rows) { page().drag(rows.middle, rows.row(1), rows.middle, rows.row(4)); },
       [&](const std::string& copied, const RowsOnScreen& rows) {
         return one_line.find(copied) != std::string::npos && copied.size() > 2.5 * rows.columns &&
                copied.size() < 3.5 * rows.columns;
       }},
      {"a triple click (the line: here the whole text)",
       [&](const RowsOnScreen& rows) { page().click_at(rows.middle, rows.row(1), 3); },
       [&](const std::string& copied, const RowsOnScreen&) { return copied == one_line; }},
      {"a click, then Shift+click two rows below",
       [&](const RowsOnScreen& rows) {
         page().click_at(rows.left + 1, rows.row(0));
         page().click_at(rows.middle, rows.row(2), 1, "shift");
       },
       [&](const std::string& copied, const RowsOnScreen& rows) {
         return is_prefix(copied, one_line) && copied.size() > 2 * rows.columns && copied.size() < 3 * rows.columns;
       }},
      {"a drag across three rows, then the pane scrolled to its end",
       [&](const RowsOnScreen& rows) {
         page().drag(rows.left + 1, rows.row(0), rows.middle, rows.row(2));
         page().execute_async(R"(
const [pane, done] = arguments;
for (const element of [pane, ...pane.querySelectorAll('*')]) {
  if (element.scrollHeight > element.clientHeight) element.scrollTop = element.scrollHeight;
}
requestAnimationFrame(() => requestAnimationFrame(() => done(null)));)",
                              json::array({page().find(large_pane).reference()}));
       },
       [&](const std::string& copied, const RowsOnScreen& rows) {
         return is_prefix(copied, one_line) && copied.size() > 2 * rows.columns && copied.size() < 3 * rows.columns;
       }},
      {"Ctrl+A, then Shift+Up", [&](const RowsOnScreen&) { page().press_keys("ctrl+a shift+Up"); },
       [&](const std::string& copied, const RowsOnScreen& rows) {
         return is_prefix(copied, one_line) && copied.size() < size && copied.size() + 2 * rows.columns > size;
       }},
      {"Ctrl+A, then Shift+Home", [&](const RowsOnScreen&) { page().press_keys("ctrl+a shift+Home"); },
       [&](const std::string& copied, const RowsOnScreen& rows) {
         return is_prefix(copied, one_line) && copied.size() < size && copied.size() + 2 * rows.columns > size;
       }},
      {"Ctrl+A, then Shift+Page Up", [&](const RowsOnScreen&) { page().press_keys("ctrl+a shift+Prior"); },
       [&](const std::string& copied, const RowsOnScreen& rows) {
         return is_prefix(copied, one_line) && copied.size() + 4 * rows.columns < size &&
                copied.size() + 200 * rows.columns > size;
       }},
      {"Ctrl+A, then Shift+Down", [&](const RowsOnScreen&) { page().press_keys("ctrl+a shift+Down"); },
       [&](const std::string& copied, const RowsOnScreen&) { return copied == one_line; }},
      {"Ctrl+A, then Shift+End", [&](const RowsOnScreen&) { page().press_keys("ctrl+a shift+End"); },
       [&](const std::string& copied, const RowsOnScreen&) { return copied == one_line; }},
  };
  for (const Way& way : ways) {
    const std::string what = way.what + " in a one-line text of " + std::to_string(size) + " bytes";
    try {
      const RowsOnScreen rows = open_pane(message_row("one-line-body"));
      const std::string copied = copy_after([&] { way.select(rows); });
      EXPECT_TRUE(way.holds(copied, rows))
          << what << " (rows of about " << rows.columns << " characters): the clipboard holds " << describe(copied);
    } catch (const std::exception& error) {
      ADD_FAILURE() << what << ": " << error.what();
    }
  }
  page().screenshot("partial-copy-one-line");

  // The numbered lines of a body's pretty form: everything but the last line, and three drawn rows.
  RowsOnScreen rows = open_pane(message_row("lined-body"));
  const std::string whole = copy_after([&] { page().press_keys("ctrl+a"); });
  ASSERT_GT(whole.size(), 128'704u);
  const std::size_t last_break = whole.rfind('\n');
  ASSERT_NE(last_break, std::string::npos);
  const std::size_t break_before = whole.rfind('\n', last_break - 1);
  const std::string all_but_last = copy_after([&] { page().press_keys("ctrl+a shift+Up"); });
  EXPECT_TRUE(is_prefix(all_but_last, whole) && all_but_last.size() > break_before && all_but_last.size() <= last_break)
      << "Ctrl+A, then Shift+Up in " << whole.size() << " bytes of lines: the clipboard holds "
      << describe(all_but_last);
  const json shows_end = page().execute(R"(
const pane = arguments[0];
return [pane, ...pane.querySelectorAll('*')].some((element) =>
  element.scrollHeight > element.clientHeight && element.scrollTop + element.clientHeight > element.scrollHeight - 200);)",
                                        json::array({page().find(large_pane).reference()}));
  EXPECT_TRUE(shows_end.get<bool>()) << "the pane shows where the selection now ends";
  rows = open_pane(message_row("lined-body"));
  const std::string three_rows = copy_after([&] { page().drag(rows.left + 1, rows.row(0), rows.middle, rows.row(2)); });
  EXPECT_TRUE(is_prefix(three_rows, whole) && std::count(three_rows.begin(), three_rows.end(), '\n') == 2)
      << "a drag across three numbered lines: the clipboard holds " << describe(three_rows);
  page().screenshot("partial-copy-lines");
}

// A text over 64 KB of characters outside the 16-bit range, several of them joined from many code
// points (a family joined with U+200D, a flag's two letters, flags written with tag characters, a
// letter with its accent), placed so that the 512th units of the text fall within characters of
// each kind: the large pane draws each of them whole, in one text node, at the top of the text and
// in the middle of it; a real drag to the character on the 512th unit, or a real Shift+click to the
// one on the 1,024th, then a real Ctrl+C, copies a slice of the message that ends between two
// characters; and the arrow keys, with Shift too, step over a flag whole. And a body of one letter
// with 70,000 combining marks, in the Body pane: drawn at once and whole, the window answering
// meanwhile, and copied whole.
TEST_F(Journey, ALargeTextOfEmojiIsDrawnAndCopiedByWholeCharacters) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string prefix = "emoji-body:";  // 11 units, so that each character starts on an odd unit
  const std::string england =
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE\xF3\xA0\x81\xA7\xF3\xA0\x81\xBF";
  const std::string scotland =
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0\x81\xB4\xF3\xA0\x81\xBF";
  const std::string wales =
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB7\xF3\xA0\x81\xAC\xF3\xA0\x81\xB3\xF3\xA0\x81\xBF";
  const std::string characters[] = {
      "\xF0\x9F\x98\x80",                                                          // U+1F600, 2 units
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",  // a family, 8 units
      "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",                                          // the flag of France, 4 units
      "e\xCC\x81",                                                                 // e and U+0301, 2 units
      england,                                                                     // 14 units each
      scotland,
      wales,
  };
  // A character longer than one of the pane's text nodes: a letter with 300 combining marks
  // U+1D167 (601 units), placed once within the first screen.
  std::string long_character = "a";
  for (int n = 0; n < 300; ++n) long_character += "\xF0\x9D\x85\xA7";
  std::string body = prefix;
  std::set<std::size_t> ends{prefix.size()};  // the bytes at which a character of the body ends
  for (int n = 0; n < 1'300; ++n) {
    if (n == 25) {
      body += long_character;
      ends.insert(body.size());
    }
    for (const std::string& character : characters) {
      body += character;
      ends.insert(body.size());
    }
  }
  // One letter with 70,000 combining marks U+0301 between two words: 140 KB in one character.
  std::string marks_body = "start a";
  for (int n = 0; n < 70'000; ++n) marks_body += "\xCC\x81";
  marks_body += " end";
  // The emulator takes no message body with characters outside the 16-bit range (SQS does): the
  // text is an S3 payload, retrieved by hand.
  const std::string url = queues().create_queue("journey-emoji");
  queues().send(url, put_s3_payload(endpoint(), "journey-emoji-payloads", "emoji", body));
  queues().send(url, marks_body);
  open_queue("journey-emoji");
  fetch(10);
  const Locator large_pane = css("[role=tabpanel] [data-testid=detail-large-text]");

  // The pane scrolled to a point of its text (0 its start, 1 its end), once it has drawn what is then in view.
  const auto scroll_pane_to = [&](double fraction) {
    page().execute_async(R"(
const [pane, fraction, done] = arguments;
for (const element of [pane, ...pane.querySelectorAll('*')]) {
  if (element.scrollHeight > element.clientHeight) element.scrollTop = (element.scrollHeight - element.clientHeight) * fraction;
}
requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));)",
                         json::array({page().find(large_pane).reference(), fraction}));
  };
  const auto shown_as = [](const std::string& text) {
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  // The letter with 70,000 marks: its whole line drawn at once (the marks in pieces), the window
  // answering.
  page().click(message_row("start a"));
  page().wait_for(large_pane);
  expect_window_answers(page(), "the Body tab of a letter with 70,000 marks");
  const std::string drawn =
      page()
          .execute("return [...arguments[0].querySelectorAll('.cm-line')].map((line) => line.textContent).join('\\n');",
                   json::array({page().find(large_pane).reference()}))
          .get<std::string>();
  // The line is drawn to both its ends, and of the letter the pieces about the place in view alone.
  EXPECT_TRUE(drawn.starts_with(marks_body.substr(0, 1'001)) && drawn.ends_with(" end") && drawn.size() < 20'000)
      << "the pane draws " << drawn.size() << " of " << marks_body.size() << " bytes, beginning "
      << shown_as(drawn.substr(0, 12)) << " and ending "
      << shown_as(drawn.substr(drawn.size() - std::min<std::size_t>(drawn.size(), 8)));
  page().click(large_pane);
  wait_for_focus("Message body");
  const std::string copied_marks = copy_with_ctrl_c(page(), [&] { page().press_keys("ctrl+a"); });
  EXPECT_TRUE(copied_marks == marks_body) << "the clipboard holds " << copied_marks.size() << " bytes";
  expect_window_answers(page(), "the Body tab of a letter with 70,000 marks, copied");
  // A real double click on the right half of the letter selects it with its marks (a word).
  const json letter = page().execute(R"(
const walker = document.createTreeWalker(arguments[0].querySelector('.cm-line'), NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const at = node.data.indexOf('a\u0301');
  if (at < 0) continue;
  const range = document.createRange();
  range.setStart(node, at);
  range.setEnd(node, at + 1);
  const box = range.getClientRects()[0];
  return [box.right - 1, box.top + box.height / 2];
})",
                                     json::array({page().find(large_pane).reference()}));
  const std::string word = copy_with_ctrl_c(
      page(), [&] { page().click_at(letter[0].get<double>(), letter[1].get<double>(), 2); });
  expect_window_answers(page(), "the Body tab of a letter with 70,000 marks, double-clicked");
  EXPECT_TRUE(word == marks_body.substr(6, marks_body.size() - 10))
      << "a double click on the letter: the clipboard holds " << word.size() << " bytes";
  page().screenshot("emoji-marks-body");

  page().click(message_row("PayloadS3Pointer"));
  page().click(button("Retrieve"));
  page().wait_for(text_containing("Manually retrieved"));
  page().click(tab("S3"));
  page().wait_for(button("Copy S3 payload"));
  page().click(large_pane);
  wait_for_focus("S3 payload");
  const RowsOnScreen rows = rows_on_screen(page(), page().find(large_pane));

  // The drawn text nodes of each line: none begins or ends within a character. In this text a
  // character cut shows as half a surrogate pair, a U+200D, an accent, a U+1D167 or a tag character
  // at either end (but for the tag that ends a flag, at its end), or a node holding an odd number of
  // a flag's letters. The long character is counted where it is drawn whole, all in one node.
  const char* const cut_characters = R"(
const pane = arguments[0];
const faults = [];
let nodes = 0;
let long = 0;
for (const line of pane.querySelectorAll('.cm-line')) {
  const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data;
    if (text === '') continue;
    nodes += 1;
    if (text.includes('a' + '\u{1D167}'.repeat(300))) long += 1;
    const letters = [...text].filter((c) => c.codePointAt(0) >= 0x1f1e6 && c.codePointAt(0) <= 0x1f1ff).length;
    if (/^[\uDC00-\uDFFF\u200D\u0301\u{1D167}\u{E0020}-\u{E007F}]/u.test(text) || /[\uD800-\uDBFF\u200D]$/.test(text) ||
        /[\u{1F3F4}\u{E0020}-\u{E007E}]$/u.test(text) || letters % 2 === 1) {
      faults.push([text.length, [...text.slice(0, 2), ...text.slice(-2)].map((c) => c.charCodeAt(0).toString(16))]);
    }
  }
}
return { nodes, long, faults: faults.length, first: faults.slice(0, 3) };)";
  const auto expect_whole = [&](const std::string& where) {
    const json drawn = page().execute(cut_characters, json::array({page().find(large_pane).reference()}));
    EXPECT_GT(drawn["nodes"].get<int>(), 2) << where;
    EXPECT_EQ(drawn["faults"].get<int>(), 0) << where << ": " << drawn.dump();
    return drawn["long"].get<int>();
  };
  EXPECT_EQ(expect_whole("at the top of the text"), 1) << "the long character drawn whole in one text node";

  // The point of the page within the right half of the character on this unit of the first line.
  const auto right_half_of_unit = [&](int unit) {
    const json point = page().execute(R"(
const [pane, unit] = arguments;
const walker = document.createTreeWalker(pane.querySelector('.cm-line'), NodeFilter.SHOW_TEXT);
const at = (wanted) => {
  let from = 0;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (wanted < from + node.data.length) return [node, wanted - from];
    from += node.data.length;
  }
  return null;
};
const start = at(unit - 1);
const end = at(unit + 1);
const range = document.createRange();
range.setStart(...start);
range.setEnd(...end);
const box = range.getClientRects()[0];
return [box.right - 1, box.top + box.height / 2];)",
                                      json::array({page().find(large_pane).reference(), unit}));
    return std::pair{point[0].get<double>(), point[1].get<double>()};
  };
  // A slice of the body from its start that ends between two characters, and goes past `least` bytes.
  const auto expect_slice = [&](const std::string& what, const std::string& copied, std::size_t least) {
    const bool slice = body.compare(0, copied.size(), copied) == 0;
    EXPECT_TRUE(slice && ends.count(copied.size()) == 1 && copied.size() > least)
        << what << ": the clipboard holds " << copied.size() << " bytes ending in "
        << json(copied.size() > 12 ? copied.substr(copied.size() - 12) : copied)
               .dump(-1, ' ', true, json::error_handler_t::replace)
        << (copied.find("\xEF\xBF\xBD") != std::string::npos ? ", with U+FFFD" : "");
  };
  // A real drag from the text's start to the character on the 512th unit (a flag of tag characters).
  const auto [drag_x, drag_y] = right_half_of_unit(512);
  expect_slice("a drag to the 512th unit", copy_with_ctrl_c(page(), [&] {
                 page().drag(rows.left + 1, rows.row(0), drag_x, drag_y);
               }),
               900);
  page().screenshot("emoji-drag-copied");
  // A click at the text's start, then a real Shift+click on the character on the 1,024th unit.
  const auto [shift_x, shift_y] = right_half_of_unit(1024);
  expect_slice("a Shift+click on the 1,024th unit", copy_with_ctrl_c(page(), [&] {
                 page().click_at(rows.left + 1, rows.row(0));
                 page().click_at(shift_x, shift_y, 1, "shift");
               }),
               1'900);

  // The keys from the text's start, where the first flag of tag characters is the 16th character.
  const std::string to_flags = "ctrl+Home" + [] {
    std::string keys;
    for (int n = 0; n < 15; ++n) keys += " Right";
    return keys;
  }();
  const std::pair<std::string, std::string> steps[] = {
      {to_flags + " shift+Right", england},
      {to_flags + " shift+Right Right shift+Left", england},
      {to_flags + " shift+Right shift+Right shift+Right", england + scotland + wales},
      {to_flags + " Right Right Right shift+Left shift+Left", scotland + wales},
  };
  for (const auto& [keys, flags] : steps) {
    const std::string copied = copy_with_ctrl_c(page(), [&] { page().press_keys(keys); });
    EXPECT_TRUE(copied == flags) << keys << ": the clipboard holds " << copied.size() << " bytes: "
                                 << json(copied).dump(-1, ' ', true, json::error_handler_t::replace);
  }

  // The middle of the text, where the pane draws a stretch that begins and ends within the line.
  scroll_pane_to(0.5);
  expect_whole("in the middle of the text");
  page().screenshot("emoji-middle");
}

// The window answers a script within 1 s after `act` (a click that opens a view), and the view it
// opened did not hold the page meanwhile.
void expect_answers_after(WebDriverSession& page, const std::string& what, const std::function<void()>& act) {
  const auto start = std::chrono::steady_clock::now();
  act();
  const auto probe = std::chrono::steady_clock::now();
  page.execute("return document.readyState;");
  const auto end = std::chrono::steady_clock::now();
  const auto ms = [](auto took) { return std::chrono::duration_cast<std::chrono::milliseconds>(took).count(); };
  EXPECT_LT(end - probe, 1s) << what << ": the window answered a script after " << ms(end - probe) << " ms";
  EXPECT_LT(end - start, 5s) << what << ": the view took " << ms(end - start) << " ms";
}

// The longest gap between two frames the page drew while `act` ran (and three frames after it): a
// view that holds the page while it draws stops the frames for as long.
std::chrono::milliseconds longest_frame_gap(WebDriverSession& page, const std::function<void()>& act) {
  page.execute(R"(
const gaps = { longest: 0, last: performance.now() };
const tick = (now) => {
  gaps.longest = Math.max(gaps.longest, now - gaps.last);
  gaps.last = now;
  gaps.frame = requestAnimationFrame(tick);
};
gaps.frame = requestAnimationFrame(tick);
window.ombrelFrameGaps = gaps;)");
  act();
  const json longest = page.execute_async(R"(
const done = arguments[0];
const gaps = window.ombrelFrameGaps;
requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => {
  cancelAnimationFrame(gaps.frame);
  done(Math.max(gaps.longest, performance.now() - gaps.last));
})));)");
  return std::chrono::milliseconds(static_cast<long long>(longest.get<double>()));
}

// The bytes of `text` as C escapes, for a message about a clipboard.
std::string escaped(const std::string& text) {
  return json(text).dump(-1, ' ', true, json::error_handler_t::replace).substr(0, 200);
}

// Outside text with a long character, in every view that draws it: a letter with 60,000 combining
// marks in a body the small Body pane shows, a JSON id of 100,000 marks that the list previews
// (its row, the large Body pane, the Raw tab, the facet panel), an attribute value of 60,000 marks (the
// Attributes tab), one chain of 30,000 emoji joined by U+200D in an S3 payload the large pane shows
// (opened, scrolled to its middle and its end). Each view is drawn with the window answering a
// script within 1 s, and real Ctrl+A, Ctrl+C copy the body exactly. And an S3 payload holding a NUL
// and other control characters: the copy button and real Ctrl+A, Ctrl+C copy it whole.
TEST_F(Journey, OutsideTextWithALongCharacterOrANulIsDrawnAtOnceAndCopiedExactly) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const auto marks = [](int count) {
    std::string text;
    for (int n = 0; n < count; ++n) text += "\xCC\x81";
    return text;
  };
  const std::string body = "\"M60 a" + marks(60'000) + "\" end";
  const std::string id_body = "{\"id\":\"T17 a" + marks(100'000) + "\"}";
  const std::string note = "A19v a" + marks(60'000);
  constexpr char kPayload[] = "N09 head\0tail \x01\x1b end";
  const std::string payload(kPayload, sizeof kPayload - 1);
  const std::string url = queues().create_queue("journey-chars");
  queues().send(url, body);
  queues().send(url, id_body);
  queues().call("SendMessage", {{"QueueUrl", url},
                                {"MessageBody", "attribute-body"},
                                {"MessageAttributes", {{"Note", {{"DataType", "String"}, {"StringValue", note}}}}}});
  queues().send(url, put_s3_payload(endpoint(), "journey-nul-payloads", "n09", payload));
  // The emulator takes no message body with characters outside the 16-bit range: an S3 payload.
  std::string chain = "Z30 ";
  for (int n = 0; n < 30'000; ++n) chain += n == 0 ? "\xF0\x9F\x91\xA8" : "\xE2\x80\x8D\xF0\x9F\x91\xA8";
  chain += " end";
  queues().send(url, put_s3_payload(endpoint(), "journey-chain-payloads", "z30", chain));
  open_queue("journey-chars");
  expect_answers_after(page(), "the list of messages with long characters", [&] {
    fetch(10);
    page().wait_for(message_row("T17 a"));
  });

  // The small Body pane: drawn, then copied whole with real keys.
  expect_answers_after(page(), "the Body pane of a letter with 60,000 marks", [&] {
    page().click(message_row("M60 a"));
    page().wait_for(css("[role=tabpanel] [data-testid=detail-raw-text]"));
  });
  const Locator body_pane = named("[role=tabpanel] [role=region]", "Message body");
  page().click(body_pane);
  wait_for_focus("Message body");
  const std::string copied_body = copy_with_ctrl_c(page(), [&] { page().press_keys("ctrl+a"); });
  EXPECT_TRUE(copied_body == body) << "the clipboard holds " << copied_body.size() << " of " << body.size() << " bytes";
  expect_answers_after(page(), "the Body pane of a letter with 60,000 marks, copied", [] {});

  // The id the list previews: its row, its JSON in the Body pane and the Raw tab, the facet panel.
  expect_answers_after(page(), "the Body pane of a JSON id of 100,000 marks", [&] {
    page().click(message_row("T17 a"));
    page().wait_for(css("[role=tabpanel] [data-testid=detail-large-text] .cm-line"));
  });
  expect_answers_after(page(), "the Raw tab of a JSON id of 100,000 marks", [&] {
    page().click(tab("Raw"));
    page().wait_for(button("Copy raw message JSON"));
  });
  expect_answers_after(page(), "the facet panel of an id of 100,000 marks", [&] {
    page().click(button("Facet Filters"));
    page().click(button("id"));
    page().wait_for(text_containing("T17 a"));
  });
  page().click(button("Close facet filters"));

  // The attribute value.
  expect_answers_after(page(), "the Attributes tab of a value of 60,000 marks", [&] {
    page().click(message_row("attribute-body"));
    page().click(tab("Attributes (1)"));
    page().wait_for(text_containing("A19v a"));
  });
  page().screenshot("outside-text-long-characters");

  // A payload message's row, once the pane knows its payload (shown, or to be retrieved).
  const auto open_payload_message = [&](const std::string& row) {
    page().click(message_row(row));
    page().wait_until(
        "the payload's status",
        [&](std::string& seen) {
          seen = "neither the S3 tab nor Retrieve";
          return !page().find_all(tab("S3")).empty() || !page().find_all(button("Retrieve")).empty();
        },
        30s);
  };

  // The payload with a NUL: its copy button, then real Ctrl+A, Ctrl+C in its pane.
  open_payload_message("journey-nul-payloads");
  if (page().find_all(tab("S3")).empty()) page().click(button("Retrieve"));
  page().click(tab("S3"));
  const std::string from_button = clipboard_after(page(), [&] { page().click(button("Copy S3 payload")); });
  EXPECT_TRUE(from_button == payload) << "the copy button: the clipboard holds " << escaped(from_button);
  page().click(named("[role=tabpanel] [role=region]", "S3 payload"));
  wait_for_focus("S3 payload");
  const std::string from_keys = copy_with_ctrl_c(page(), [&] { page().press_keys("ctrl+a"); });
  EXPECT_TRUE(from_keys == payload) << "Ctrl+A, Ctrl+C: the clipboard holds " << escaped(from_keys);

  // The chain of 30,000 emoji joined by U+200D: the large pane opens, scrolls and copies it at once.
  open_payload_message("journey-chain-payloads");
  const Locator chain_pane = css("[role=tabpanel] [data-testid=detail-large-text]");
  const auto opened = longest_frame_gap(page(), [&] {
    expect_answers_after(page(), "the S3 tab of a chain of 30,000 emoji", [&] {
      if (page().find_all(tab("S3")).empty()) page().click(button("Retrieve"));
      page().click(tab("S3"));
      page().wait_for(chain_pane);
    });
  });
  EXPECT_LT(opened, 1s) << "the S3 tab of a chain of 30,000 emoji stopped the frames for " << opened.count() << " ms";
  for (const double fraction : {0.5, 1.0}) {
    const auto scrolled = longest_frame_gap(page(), [&] {
      page().execute_async(R"(
const [pane, fraction, done] = arguments;
for (const element of [pane, ...pane.querySelectorAll('*')]) {
  if (element.scrollHeight > element.clientHeight) element.scrollTop = (element.scrollHeight - element.clientHeight) * fraction;
}
requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));)",
                           json::array({page().find(chain_pane).reference(), fraction}));
    });
    EXPECT_LT(scrolled, 1s) << "the chain of 30,000 emoji scrolled to " << fraction << " stopped the frames for "
                            << scrolled.count() << " ms";
    // The pieces drawn are those in view, not room standing for them.
    const int rows_in_view = page()
                                 .execute(R"(
const pane = arguments[0].querySelector('.cm-scroller').getBoundingClientRect();
let rows = 0;
for (const piece of arguments[0].querySelectorAll('.ombrel-long-cluster > span > span')) {
  for (const box of piece.getClientRects()) if (box.bottom > pane.top && box.top < pane.bottom) rows += 1;
}
return rows;)",
                                          json::array({page().find(chain_pane).reference()}))
                                 .get<int>();
    EXPECT_GT(rows_in_view, 3) << "the chain of 30,000 emoji scrolled to " << fraction << ": rows of it in view";
  }
  page().screenshot("outside-text-emoji-chain");
  page().click(chain_pane);
  wait_for_focus("S3 payload");
  const std::string chain_copied = copy_with_ctrl_c(page(), [&] { page().press_keys("ctrl+a"); });
  EXPECT_TRUE(chain_copied == chain) << "Ctrl+A, Ctrl+C: the clipboard holds " << chain_copied.size() << " of "
                                     << chain.size() << " bytes";
  expect_answers_after(page(), "the chain of 30,000 emoji, copied", [] {});
}

// An SQS-compatible server may list a queue whose name holds a letter with 60,000 combining marks
// (the emulator creates one). The rail, the queue's header and the name's title draw it in pieces,
// so selecting it or filtering the rail answers within 1 s, as every view of outside text does.
TEST_F(Journey, AQueueNamedWithALongCharacterIsDrawnAtOnce) {
  std::string name = "Q a";
  for (int n = 0; n < 60'000; ++n) name += "\xCC\x81";
  queues().create_queue(name);
  queues().create_queue("journey-plain-name");
  open_queue("journey-plain-name");
  expect_answers_after(page(), "selecting the queue named with 60,000 marks", [&] {
    page().click(css("[title^='Q a']"));
  });
  expect_answers_after(page(), "filtering the rail down to it", [&] {
    page().type_into(named("input", "Filter queues"), "Q");
  });
  page().screenshot("queue-name-long-character");
}

// A text pasted into the message search may hold a long character (an id copied from a message): the
// box takes it into the bounded editor before WebKit's input lays it out, so the window answers
// within 1 s, and the box holds the text exactly, on one line.
TEST_F(Journey, ALongCharacterPastedIntoTheMessageSearchIsEditedAtOnce) {
  queues().create_queue("journey-search-paste");
  open_queue("journey-search-paste");
  std::string pasted = "T17 a";
  for (int n = 0; n < 60'000; ++n) pasted += "\xCC\x81";
  page().click(named("input", "Search messages"));
  set_clipboard_text(pasted);
  expect_answers_after(page(), "pasting a letter with 60,000 marks into the search", [&] { page().press_keys("ctrl+v"); });
  page().wait_until(
      "the bounded editor",
      [&](std::string& seen) {
        const json state = page().execute(R"(
const field = document.querySelector('[role=textbox][aria-label="Search messages"]');
return { tag: field ? field.tagName : null, focused: field !== null && document.activeElement === field };)");
        seen = state.dump();
        return state["tag"] == "DIV" && state["focused"] == true;
      },
      5s);
  // The box stays one line, as the input was: these keys put no line break into the search.
  page().press_keys("Return shift+Return ctrl+Return");
  const std::string copied = clipboard_after(page(), [&] { page().press_keys("ctrl+a ctrl+c"); });
  EXPECT_TRUE(copied == pasted) << "the search holds " << copied.size() << " bytes"
                                << (copied.find('\n') != std::string::npos ? ", a line break among them" : "");
  page().screenshot("message-search-long-character");
}

}  // namespace
}  // namespace ombrel::e2e
