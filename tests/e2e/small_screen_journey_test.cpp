// The workspace on a small screen (1280 by 720, the display's own size): the window as wide as the
// screen lets it be, and the filters bar laid out so that none of its controls lies over another,
// and a real click on a control reaches that control.
#include <gtest/gtest.h>

#include <string>

#include "journey.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

// The controls of the filters bar as the user sees them (a text field with its icons and buttons
// counts as one, a date field with its label as one) and every pair whose boxes meet.
const char* const kOverlapProbe = R"(
const bar = document.querySelector('.message-filters-bar');
if (!bar) return { controls: [], overlaps: ['no filters bar'] };
const whole = '.message-filters-bar__search, .message-filters-bar__date-field';
const controls = [...bar.querySelectorAll(`${whole}, button, input, select, [role=button], [role=combobox]`)]
  .filter((element) => element.matches(whole) || !element.parentElement.closest(whole))
  .filter((element) => element.getClientRects().length > 0);
const name = (element) =>
  element.getAttribute('aria-label') ?? element.querySelector('input')?.getAttribute('aria-label') ??
  (element.innerText ?? '').trim().replace(/\s+/g, ' ');
const boxes = controls.map((element) => ({ name: name(element), box: element.getBoundingClientRect() }));
const overlaps = [];
for (let i = 0; i < boxes.length; ++i) {
  for (let j = i + 1; j < boxes.length; ++j) {
    const a = boxes[i].box, b = boxes[j].box;
    if (a.left < b.right - .5 && b.left < a.right - .5 && a.top < b.bottom - .5 && b.top < a.bottom - .5)
      overlaps.push(`"${boxes[i].name}" and "${boxes[j].name}"`);
  }
}
return { width: innerWidth, controls: boxes.map((b) => b.name), overlaps };)";

class SmallScreenJourney : public Journey {};

TEST_F(SmallScreenJourney, FiltersBarControlsNeverCoverEachOther) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for the window's size";
  const std::string url = queues().create_queue("orders");
  queues().call("SendMessage", {{"QueueUrl", url}, {"MessageBody", R"({"order":7})"}});
  open_queue("orders");
  fetch(1);

  // The window as large as the screen: 1280 px wide.
  const std::string window = xdotool({"search", "--onlyvisible", "--name", "^Ombrel$"});
  const std::string id = window.substr(0, window.find('\n'));
  xdotool({"windowmove", "--sync", id, "0", "0"});
  xdotool({"windowsize", "--sync", id, "1280", "700"});
  page().wait_until("the page 1280 px wide", [&](std::string& seen) {
    seen = page().execute("return innerWidth;").dump();
    return seen == "1280";
  });

  struct Case {
    const char* what;
    const char* search;  // typed into the search box first ("" leaves it empty)
  };
  for (const Case& state : {Case{"the bar as the queue opens", ""}, Case{"with a search, and its Clear button", "order"}}) {
    SCOPED_TRACE(state.what);
    if (*state.search != '\0') {
      page().type_into(field("Search messages"), state.search);
      page().wait_for(button("Clear"));
    }
    const json seen = page().execute(kOverlapProbe);
    EXPECT_GE(seen["controls"].size(), 5U) << seen.dump();
    EXPECT_TRUE(seen["overlaps"].empty()) << seen.dump();
  }
  page().screenshot("small-screen-filters-bar");

  // A real click at the middle of "Facet Filters" opens the facet panel, not the queue tools menu.
  const json middle = page().execute(R"(
const box = [...document.querySelectorAll('.message-filters-bar button')]
  .find((b) => b.innerText.trim().startsWith('Facet Filters')).getBoundingClientRect();
return [box.left + box.width / 2, box.top + box.height / 2];)");
  page().click_at(middle[0].get<double>(), middle[1].get<double>());
  page().wait_for(field("Search facets"));
  EXPECT_FALSE(page().try_find(named("[role=menu]", "Queue tools")).has_value());
}

}  // namespace
}  // namespace ombrel::e2e
