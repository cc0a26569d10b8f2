// The message detail panel in the real window on small and large messages: for each tab shown,
// the time from the press (a message row, or a tab) until its content is painted, and the longest the page's
// main thread was blocked meanwhile and in the half second after (the longest an input event
// would have waited). Not a test: it runs the journeys' fixture (emulator, program under
// WebKitWebDriver, private keyring) on an optimised build; bench/message_detail/measure.sh runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "journey.hpp"
#include "large_messages.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

// Presses the row whose text holds `row_marker` (or, with a tab name, that tab), then waits with
// animation frames until the shown tab's code view holds `content_marker` and two more frames
// have passed (painted). A chain of 4 ms timers meanwhile records the longest gap between two of
// them: how long the main thread was busy without a break.
constexpr const char* kMeasureScript = R"JS(
const [rowMarker, tabName, contentMarker, done] = arguments;
const press = (element) => {
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) {
    const Kind = type.startsWith('pointer') ? PointerEvent : MouseEvent;
    element.dispatchEvent(new Kind(type, { bubbles: true, cancelable: true, button: 0, isPrimary: true }));
  }
};
const target = tabName
  ? [...document.querySelectorAll('[role=tab]')].find((tab) => tab.textContent === tabName)
  : [...document.querySelectorAll('[aria-label^="Message "]')].find((row) => row.textContent.includes(rowMarker));
if (!target) { done({ error: 'nothing to press for ' + (tabName || rowMarker) }); return; }
const start = performance.now();
let last = start, longest = 0, painted = null, finished = false;
const tick = () => {
  const now = performance.now();
  longest = Math.max(longest, now - last);
  last = now;
  if (!finished) setTimeout(tick, 4);
};
setTimeout(tick, 4);
const shown = () => {
  const view = document.querySelector('[role=tabpanel] [data-testid=detail-large-text], [role=tabpanel] [data-testid=detail-json], [role=tabpanel] [data-testid=detail-raw-text]');
  return view !== null && view.innerText.includes(contentMarker);
};
const wait = () => {
  if (!shown()) { requestAnimationFrame(wait); return; }
  requestAnimationFrame(() => requestAnimationFrame(() => {
    painted = performance.now() - start;
    setTimeout(() => {
      finished = true;
      const nodes = document.querySelector('[role=tabpanel][data-state=active]').querySelectorAll('*').length;
      done({ painted, longest, nodes });
    }, 500);
  }));
};
press(target);
requestAnimationFrame(wait);
)JS";

// Scrolls the shown tab's large code view down by a number of pixels a frame for 120 frames (60 px: a
// wheel turned steadily; 240 px: a fast fling or a dragged scroll bar): the time all the frames took
// and the longest of them (a smooth scroll keeps every frame near 16.7 ms).
constexpr const char* kScrollScript = R"JS(
const [pixels, done] = arguments;
const view = document.querySelector('[role=tabpanel] [data-testid=detail-large-text]');
const scroller = view && [view, ...view.querySelectorAll('*')].find((element) => element.scrollHeight > element.clientHeight + 1000);
if (!scroller) { done({ error: 'no large code view that scrolls' }); return; }
scroller.scrollTop = 0;
let frames = 0, longest = 0, start = 0, last = 0;
const step = (now) => {
  if (frames === 0) start = now;
  else longest = Math.max(longest, now - last);
  last = now;
  frames += 1;
  if (frames > 120) {
    done({ painted: now - start, longest, nodes: document.querySelector('[role=tabpanel][data-state=active]').querySelectorAll('*').length });
    return;
  }
  scroller.scrollTop += pixels;
  requestAnimationFrame(step);
};
requestAnimationFrame(() => requestAnimationFrame(step));
)JS";

struct Step {
  std::string label;
  std::string row_marker;  // a row to press, or empty
  std::string tab;         // a tab to press, or empty
  std::string content_marker;
  int scroll = 0;  // pixels a frame: scrolls the code view already shown instead (kScrollScript)
};

struct Figures {
  std::vector<double> painted;
  std::vector<double> longest;
  int nodes = 0;
};

std::string summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%8.0f (%.0f-%.0f)", values[values.size() / 2], values.front(), values.back());
  return text;
}

int runs() {
  const char* value = std::getenv("DETAIL_BENCH_RUNS");
  return value != nullptr ? std::max(1, std::atoi(value)) : 5;
}

TEST_F(Journey, DetailOnSmallAndLargeMessages) {
  const std::string url = queues().create_queue("bench-detail");
  queues().send(url, large_json("bench-small", 1'000));
  queues().send(url, large_json("bench-210k", 210 * 1024));
  queues().send(url, large_json("bench-1mib", 1'040'000));
  queues().send(url,
                put_s3_payload(endpoint(), "bench-payloads", "orders-2mb", large_json("bench-payload", 2'000'000)));
  open_queue("bench-detail");
  fetch(10);
  page().wait_for(xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'PayloadS3Pointer')]"));
  page().click(xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'PayloadS3Pointer')]"));
  page().click(button("Retrieve"));
  page().wait_for(text_containing("Manually retrieved"));

  const std::vector<Step> steps = {
      {"1 KB body: Body", "bench-small", "", "\"kind\""},
      {"1 KB body: Raw", "", "Raw", "\"message_id\""},
      {"210 KB body: Body", "bench-210k", "", "\"kind\""},
      {"210 KB body: Raw", "", "Raw", "\"message_id\""},
      {"1 MiB body: Body", "bench-1mib", "", "{\"kind\":\"bench-1mib\""},
      {"1 MiB body: scroll 60", "", "", "", 60},
      {"1 MiB body: scroll 240", "", "", "", 240},
      {"1 MiB body: Raw", "", "Raw", "\"message_id\""},
      {"pointer: Body", "PayloadS3Pointer", "", "PayloadS3Pointer"},
      {"2 MB payload: S3", "", "S3", "{\"kind\":\"bench-payload\""},
      {"2 MB payload: Raw", "", "Raw", "\"message_id\""},
  };
  std::map<std::string, Figures> figures;
  for (int run = 0; run < runs(); ++run) {
    for (const Step& step : steps) {
      const json answer = step.scroll
                              ? page().execute_async(kScrollScript, {step.scroll})
                              : page().execute_async(kMeasureScript, {step.row_marker, step.tab, step.content_marker});
      ASSERT_FALSE(answer.contains("error")) << step.label << ": " << answer.dump();
      Figures& figure = figures[step.label];
      figure.painted.push_back(answer.at("painted").get<double>());
      figure.longest.push_back(answer.at("longest").get<double>());
      figure.nodes = answer.at("nodes").get<int>();
    }
  }

  std::printf("\n%d runs; milliseconds, median (min-max)\n", runs());
  std::printf("%-20s %22s %22s %10s\n", "what", "painted", "longest block", "elements");
  for (const Step& step : steps) {
    const Figures& figure = figures[step.label];
    std::printf("%-20s %22s %22s %10d\n", step.label.c_str(), summary(figure.painted).c_str(),
                summary(figure.longest).c_str(), figure.nodes);
  }
}

}  // namespace
}  // namespace ombrel::e2e
