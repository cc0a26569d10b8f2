// The message list in the real window on a large cached queue of realistic messages, each figure
// beside its reference measured in the same run:
//   (a) selecting the queue until its first rows are painted;
//   (b) typing a two-word search, key by key, until its rows are painted;
//   (c) ticking a facet value until the list and the other facets' counts are painted;
//   (d) selecting the queue until the facet panel's groups (with their counts) are painted.
// All four are timed inside the page: a mark at the click or the key, and the animation frame
// after the awaited state is in the document (the frame that paints it). The references: the
// statements the core runs for the same query (page and count built by the core's own builders,
// facets through the store's own operation), run in this process on a warm connection of the same
// file while the window is idle; the bare window (ui_list_bare_window: a GTK window with one
// WebKit view and nothing of Ombrel, inserting the same rows on a click, with the same styles,
// timed the same way); and Ombrel's own floors (selecting a queue with no messages, typing the
// same keys into the facet panel's own search, which asks nothing of the core).
//
//   bench/ui_list/measure.sh [--runs N] [--shape 110k|300k] ...   (see bench/README.md)
//
// The store is seeded through the store's own write path (Database::cache_messages derives the
// preview, search text and facets as a fetch does), once per shape into --store-cache; every run
// works on a copy, so the measured runs never change the seeded file.
#include "seeded_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "database/message_query.hpp"
#include "integration/command_runner.hpp"
#include "integration/emulator_queues.hpp"
#include "testing/emulator.hpp"
#include "webdriver.hpp"

#include <spdlog/spdlog.h>

namespace {

using namespace ombrel;
using namespace ombrel::bench_ui_list;
using e2e::WebDriverSession;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- options ----------------------------------------------------------------------------------

struct Options {
  int runs = 5;
  SeedShape shape{100'000, 110'000, "damaged parcel"};
  std::filesystem::path store_cache;  // the seeded store of this shape; seeded when missing
  int key_interval_ms = 100;  // between the search's keys, one WebDriver call each
  std::chrono::seconds step_timeout = 600s;
  bool seed_only = false;  // seed the store (when it is not kept yet) and stop
  bool timeline = false;   // print, for each selection of the measured queue, the page's calls and frames
};

// ---- the facets the steps use ---------------------------------------------------------------------

// The facet ticked in (c), and the value of another facet whose count (c) waits for.
const std::string kTickGroup = "order.status";
const std::string kTickValue = "shipped";
const std::string kWatchGroup = "customer.tier";
const std::string kWatchValue = "gold";

// ---- the store ----------------------------------------------------------------------------------

// The copy of the seeded store that a run works on, with the queues' URLs those of this run's
// emulator (its port changes from run to run; the program finds a listed queue by its URL).
void point_queues_at(support::Runtime& runtime, database::Database& db, const std::vector<QueueRef>& queues) {
  for (const auto& queue : queues) {
    auto job = [queue](database::Connection& c) -> database::DbResult<std::int64_t> {
      // No listing has claimed the row yet: the program's listing of this run's emulator takes it as it is.
      return c.execute("UPDATE queues SET url = ?, listed_by = NULL WHERE id = ?", {queue.url, queue.id});
    };
    if (check(run_to_end(runtime, db.run_in_transaction(std::move(job))), "point a queue at the emulator") != 1) {
      throw std::runtime_error("the seeded store has no queue " + queue.id + ": remove the cached store and rerun");
    }
  }
}

// ---- the references: the core's statements on a warm connection ----------------------------------

records::QueryCachedMessagesRequest request_of(const std::string& queue_id, const std::optional<std::string>& search,
                                               bool ticked) {
  records::QueryCachedMessagesRequest request;
  request.queue_id = queue_id;
  request.search_term = search;
  if (ticked) request.facet_filters.push_back({std::string("body"), kTickGroup, {kTickValue}});
  request.sort_direction = records::SortDirection::Desc;
  request.page_size = 100;  // the page's MESSAGE_PAGE_SIZE
  return request;
}

struct ListTimes {
  double count_ms = 0;  // the sizes read and the count statement, as the core runs them
  double page_ms = 0;   // the page statement (101 rows)
  std::int64_t total = 0;
};

// The list's two statements, built by the core's builders, timed on the connection's own thread.
ListTimes time_list(support::Runtime& runtime, database::Database& db, const database::MessageQueryPlan& plan) {
  auto job = [plan](database::Connection& c) -> database::DbResult<ListTimes> {
    ListTimes times;
    auto start = Clock::now();
    const auto forms = database::choose_query_forms(plan, OMBREL_TRY(database::measure_query_sizes(c, plan)));
    const auto row = OMBREL_TRY(c.fetch_optional(database::build_message_count_query(plan, forms)));
    times.total = row ? OMBREL_TRY(row->integer("total")) : 0;
    times.count_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    const auto rows = OMBREL_TRY(c.fetch_all(database::build_message_page_query(plan, plan.page_size + 1)));
    for (const auto& page_row : rows) OMBREL_TRY(database::message_summary_from_row(page_row));
    times.page_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return times;
  };
  return check(run_to_end(runtime, db.run_on_connection(std::move(job))), "time the list statements");
}

struct FacetTimes {
  double ms = 0;
  records::MessageFacetsResponse answer;
};

// The store's own facet operation (its statements, in turn, on the pool's one warm connection).
FacetTimes time_facets(support::Runtime& runtime, database::Database& db, const database::MessageQueryPlan& plan) {
  FacetTimes times;
  const auto start = Clock::now();
  times.answer = check(run_to_end(runtime, db.message_facets(plan)), "time the facets");
  times.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return times;
}

std::int64_t facet_count(const records::MessageFacetsResponse& answer, const std::string& label,
                         const std::string& value) {
  for (const auto& group : answer.groups) {
    if (group.label != label) continue;
    for (const auto& option : group.options) {
      if (option.value == value) return option.count;
    }
  }
  throw std::runtime_error(fmt::format("no facet {} = {} in the store's answer", label, value));
}

// ---- the page -------------------------------------------------------------------------------------

// Watches the page from now on, frame by frame, for each named condition, and records for each the
// milliseconds from the start mark to the animation frame after it first held (the frame that
// paints it) in window.__bench.marks. The start mark is set at once ("now"), by the script that
// clicks ("none"), or by the keys pressed in a field (the first or the last key counts).
//
// arguments[0]: {name: condition}, a condition being one of
//   {rows: true}                    the message grid shows rows
//   {total: N}                      the list says it found N (its "Showing ... of N messages", or N rows)
//   {empty: true}                   the list's empty state "No messages cached"
//   {groups: LABEL}                 the facet panel lists the group LABEL
//   {count: [LABEL, VALUE, N]}      the open facet group LABEL shows N beside VALUE
//   {value: [FIELD, TEXT]}          the field named FIELD holds TEXT
// arguments[1]: how the start is marked: "now", "none", "first-key" or "last-key" (of the field
// named arguments[2]); with keys, arguments[3] is the whole text to be typed.
constexpr const char* kWatchScriptBody = R"(
const [conditions, startOn, fieldName, fullText] = arguments;
window.__benchStop?.abort();
window.__benchStop = new AbortController();
const bench = window.__bench = {start: null, firstKey: null, marks: {}, done: false};
if (startOn === 'now') bench.start = performance.now();
else if (startOn === 'first-key' || startOn === 'last-key') {
  const field = document.querySelector(`input[aria-label="${fieldName}"]`);
  field.addEventListener('keydown', () => {
    const now = performance.now();
    if (bench.firstKey === null) bench.firstKey = now;
    if (startOn === 'last-key' || bench.start === null) bench.start = now;
  }, {signal: window.__benchStop.signal});
}
const listTotal = () => {
  const footer = [...document.querySelectorAll('span')].find((s) => s.textContent.startsWith('Showing '));
  if (footer) {
    const m = footer.textContent.match(/of (.*) messages/);
    return m ? Number(m[1].replace(/\D/g, '')) : null;
  }
  return null;
};
const rowCount = () => document.querySelectorAll('[role=grid][aria-label=Messages] [aria-label^="Message "]').length;
const holds = (c) => {
  if (c.rows) return rowCount() > 0;
  if (c.total !== undefined) return listTotal() === c.total || (c.total <= 100 && listTotal() === null && rowCount() === c.total);
  if (c.empty) return document.body.textContent.includes('No messages cached');
  if (c.groups !== undefined) return groupTrigger(c.groups) !== undefined;
  if (c.count !== undefined) {
    const [label, value, n] = c.count;
    const shown = facetOption(label, value)?.nextElementSibling;
    return !!shown && Number(shown.textContent.replace(/\D/g, '')) === n;
  }
  if (c.value !== undefined) {
    const field = document.querySelector(`input[aria-label="${c.value[0]}"]`);
    return !!field && field.value === c.value[1];
  }
  return false;
};
// With keys, nothing counts until the field holds the whole text.
const armed = () => bench.start !== null && (fullText === null ||
  document.querySelector(`input[aria-label="${fieldName}"]`)?.value === fullText);
const look = () => {
  if (armed()) {
    for (const [name, c] of Object.entries(conditions)) {
      if (bench.marks[name] === undefined && holds(c)) {
        bench.marks[name] = null;
        requestAnimationFrame(() => { bench.marks[name] = performance.now() - bench.start; });
      }
    }
  }
  const all = Object.keys(conditions).every((name) => typeof bench.marks[name] === 'number');
  if (all) bench.done = true;
  else requestAnimationFrame(look);
};
requestAnimationFrame(look);
)";

// The facet panel's group of a label (its trigger), and the value's text in an open group.
constexpr const char* kFacetLookup = R"(
const groupTrigger = (label) => [...document.querySelectorAll('button[aria-expanded]')]
  .find((b) => b.textContent.trim().replace(/\s*\d+ selected$/, '') === label);
const facetOption = (label, value) => {
  const trigger = groupTrigger(label);
  const region = trigger && document.querySelector(`[role=region][aria-labelledby="${trigger.id}"]`);
  return region && [...region.querySelectorAll('span[title]')].find((s) => s.getAttribute('title') === value);
};
)";
const std::string kWatchScript = std::string(kFacetLookup) + kWatchScriptBody;

// Clicks a queue of the rail, or a facet value's box, in the same task as the start mark.
constexpr const char* kClickQueueScript = R"(
const item = [...document.querySelectorAll('.queue-list-item')].find((e) => e.textContent.trim() === arguments[0]);
if (!item) return false;
window.__bench.start = performance.now();
item.click();
return true;
)";
const std::string kClickFacetScript = std::string(kFacetLookup) + R"(
const box = facetOption(arguments[0], arguments[1])?.closest('label');
if (!box) return false;
window.__bench.start = performance.now();
box.click();
return true;
)";
// Opens the facet groups named (a closed group's values are not in the document).
const std::string kOpenGroupsScript = std::string(kFacetLookup) + R"(
let open = 0;
for (const label of arguments[0]) {
  const trigger = groupTrigger(label);
  if (!trigger) continue;
  if (trigger.getAttribute('aria-expanded') !== 'true') trigger.click();
  open += 1;
}
return open;
)";

// Records the page's calls to the core (each command's name, when it was sent and answered) and
// the page's animation frames, from the moment it runs until the next watch, in
// window.__benchTimeline, times from the bench's start mark. For --timeline: what stands between a
// click and the paint.
constexpr const char* kTimelineScript = R"(
const handler = window.webkit?.messageHandlers?.ombrel;
if (!handler) return 'no bridge';
if (!handler.__benchPost) {
  const post = handler.postMessage.bind(handler);
  handler.__benchPost = post;
  handler.postMessage = (text) => {
    const timeline = window.__benchTimeline;
    let cmd = '?';
    try { cmd = JSON.parse(text).cmd; } catch { }
    const entry = {cmd, sent: performance.now(), answered: null};
    timeline?.calls.push(entry);
    const done = () => { entry.answered = performance.now(); };
    return post(text).then((reply) => { done(); return reply; }, (error) => { done(); throw error; });
  };
}
const timeline = window.__benchTimeline = {calls: [], frames: []};
const frame = (t) => {
  if (window.__benchTimeline !== timeline || timeline.frames.length > 300) return;
  timeline.frames.push(performance.now());
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return handler.postMessage === handler.__benchPost ? 'the bridge cannot be watched' : 'ok';
)";

// The timeline relative to the start mark, as lines: the calls in the order sent, then the frames.
constexpr const char* kTimelineReadScript = R"(
const start = window.__bench.start;
const timeline = window.__benchTimeline;
const at = (t) => t === null ? 'unanswered' : (t - start).toFixed(1);
const calls = timeline.calls.map((c) => `${c.cmd} sent ${at(c.sent)} answered ${at(c.answered)}`);
const frames = timeline.frames.filter((t) => t >= start).slice(0, 40).map((t) => (t - start).toFixed(1));
return calls.concat(['frames: ' + frames.join(' ')]);
)";

using Marks = std::map<std::string, double>;

// What a failed wait shows besides the marks: the facet groups' triggers and the list's footer.
constexpr const char* kDiagnosisScript = R"(
return {
  groups: [...document.querySelectorAll('button[aria-expanded]')].map((b) => b.textContent.trim()),
  footer: [...document.querySelectorAll('span')].map((s) => s.textContent).filter((t) => t.startsWith('Showing ')),
  text: document.body.innerText.slice(0, 600),
};
)";

Marks wait_for_marks(WebDriverSession& page, const std::string& what, std::chrono::seconds timeout) {
  std::cerr << "  waiting for " << what << "\n";
  Marks marks;
  const auto deadline = Clock::now() + timeout;
  json seen;
  int failures = 0;  // in a row: the program has gone when the page stops answering
  for (;;) {
    try {
      seen = page.execute("return window.__bench;");
      failures = 0;
      if (seen.is_object() && seen.value("done", false) == true) break;
    } catch (const std::exception& e) {
      if (++failures == 50)
        throw std::runtime_error("the page stopped answering while waiting for " + what + ": " + e.what());
    }
    if (Clock::now() > deadline) {
      std::string page_state;
      try {
        page.screenshot("ui_list_bench-failure");
        page_state = page.execute(kDiagnosisScript).dump();
      } catch (const std::exception& e) {
        page_state = e.what();
      }
      throw std::runtime_error(
          fmt::format("gave up waiting for {}; marks {}; the page: {}", what, seen.dump(), page_state));
    }
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& [name, value] : seen["marks"].items()) marks[name] = value.get<double>();
  return marks;
}

void watch(WebDriverSession& page, const json& conditions, const std::string& start_on = "none",
           const std::string& field = "", const std::string& text = "") {
  page.execute(kWatchScript, json::array({conditions, start_on, field, text.empty() ? json() : json(text)}));
}

// Types `text` a key at a time, one WebDriver call per key, the keys `interval_ms` apart (or as
// fast as the driver takes them).
void type_keys(WebDriverSession& page, const e2e::Element& box, const std::string& text, int interval_ms) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(interval_ms) * static_cast<int>(i));
    page.send_keys(box, text.substr(i, 1));
  }
}

// ---- the bare window ------------------------------------------------------------------------------

// What the real window's list shows: the grid's markup with its rows as rendered, where it sits,
// the page's style sheets (the built page's files, named by their address on the page's scheme) and
// inline styles, the classes of the document, and the view's size.
constexpr const char* kCaptureListScript = R"(
const grid = document.querySelector('[role=grid][aria-label=Messages]');
if (!grid) return null;
const box = grid.getBoundingClientRect();
return {
  html: grid.outerHTML,
  rows: grid.querySelectorAll('[aria-label^="Message "]').length,
  left: box.left, top: box.top, width: box.width, height: box.height,
  sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname),
  inline: [...document.querySelectorAll('style')].map((s) => s.textContent),
  rootClass: document.documentElement.className, rootStyle: document.documentElement.getAttribute('style') ?? '',
  bodyClass: document.body.className,
  viewWidth: window.innerWidth, viewHeight: window.innerHeight,
};
)";

// The bare window's page and scripts, written once per bench into a folder of their own.
struct BareWindow {
  std::filesystem::path page, arm, probe, reset;
  int width = 0, height = 0;
  int rows = 0;
};

std::string html_attribute(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A page with the real page's styles, a rail item of the measured queue's name and an empty box
// where the real window's grid sits; a click on the item inserts the grid with its rows (the
// markup the real window rendered) in the click's own task. The arm script is the same watch and
// click as a selection in the real window.
BareWindow prepare_bare_window(const json& list, const std::filesystem::path& folder, const std::string& queue_name) {
  std::filesystem::create_directories(folder);
  BareWindow bare;
  bare.page = folder / "bare.html";
  bare.arm = folder / "arm.js";
  bare.probe = folder / "probe.js";
  bare.reset = folder / "reset.js";
  bare.width = static_cast<int>(list["viewWidth"].get<double>());
  bare.height = static_cast<int>(list["viewHeight"].get<double>());
  bare.rows = list["rows"].get<int>();

  std::string head = "<meta charset=\"utf-8\">\n";
  for (const auto& sheet : list["sheets"]) {
    const auto file =
        std::filesystem::path(OMBREL_UI_DIST) / std::filesystem::path(sheet.get<std::string>()).relative_path();
    if (!std::filesystem::exists(file))
      throw std::runtime_error("the page's style sheet is not in ui/dist: " + file.string());
    head += fmt::format("<link rel=\"stylesheet\" href=\"{}\">\n", html_attribute("file://" + file.string()));
  }
  for (const auto& style : list["inline"]) head += "<style>" + style.get<std::string>() + "</style>\n";
  // The rows' markup as a script string ("</" written so that no text ends the script early).
  std::string rows_literal = json(list["html"].get<std::string>()).dump();
  for (std::size_t at = 0; (at = rows_literal.find("</", at)) != std::string::npos; at += 3)
    rows_literal.replace(at, 2, "<\\/");
  const auto page = fmt::format(
      "<!doctype html>\n<html class=\"{}\" style=\"{}\">\n<head>\n{}</head>\n<body class=\"{}\">\n"
      "<div class=\"queue-list-item\" style=\"position:absolute;left:0;top:0\">{}</div>\n"
      "<div id=\"bare-list\" style=\"position:absolute;left:{}px;top:{}px;width:{}px;height:{}px;display:flex;"
      "flex-direction:column\"></div>\n"
      "<script>\nconst rows = {};\ndocument.querySelector('.queue-list-item').addEventListener('click', () => {{\n"
      "  document.getElementById('bare-list').innerHTML = rows;\n}});\n</script>\n</body>\n</html>\n",
      html_attribute(list["rootClass"].get<std::string>()), html_attribute(list["rootStyle"].get<std::string>()), head,
      html_attribute(list["bodyClass"].get<std::string>()), queue_name, list["left"].get<double>(),
      list["top"].get<double>(), list["width"].get<double>(), list["height"].get<double>(), rows_literal);
  write_text(bare.page, page);
  const json watch_arguments = json::array({{{"rows", {{"rows", true}}}}, "none", "", nullptr});
  write_text(bare.arm,
             fmt::format("(function () {{\n{}\n}}).apply(null, {});\nreturn (function () {{\n{}\n}}).apply(null, {});",
                         kWatchScript, watch_arguments.dump(), kClickQueueScript, json::array({queue_name}).dump()));
  write_text(bare.probe, "const b = window.__bench; return b && b.done ? JSON.stringify(b.marks) : '';");
  write_text(bare.reset, "document.getElementById('bare-list').replaceChildren();");
  return bare;
}

// Starts the bare window, lets it insert the rows `rounds` times and answers the last round's
// milliseconds from the click to the painted frame (the earlier rounds warm the view up).
double time_bare_window(const BareWindow& bare, int rounds) {
  const auto command = fmt::format("'{}' '{}' '{}' '{}' '{}' {} {} {}", OMBREL_BARE_WINDOW, bare.page.string(),
                                   bare.arm.string(), bare.probe.string(), bare.reset.string(), rounds, bare.width,
                                   bare.height);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("cannot start the bare window");
  std::string text;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  const int status = pclose(out);
  std::vector<double> times;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    times.push_back(json::parse(line).at("rows").get<double>());
  }
  if (status != 0 || static_cast<int>(times.size()) != rounds) {
    throw std::runtime_error(fmt::format("the bare window failed (status {}): {}", status, text));
  }
  return times.back();
}

// ---- figures ------------------------------------------------------------------------------------

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  std::string summary() const {
    if (values.empty()) return "-";
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto n = sorted.size();
    const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    return fmt::format("{:.1f} ms ({:.1f}-{:.1f}), n={}", median, sorted.front(), sorted.back(), n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--runs" && has_value) options.runs = std::stoi(argv[++i]);
    else if (option == "--queue-messages" && has_value) options.shape.queue_messages = std::stoll(argv[++i]);
    else if (option == "--store-messages" && has_value) options.shape.store_messages = std::stoll(argv[++i]);
    else if (option == "--store-cache" && has_value) options.store_cache = argv[++i];
    else if (option == "--key-interval-ms" && has_value) options.key_interval_ms = std::stoi(argv[++i]);
    else if (option == "--seed-only") options.seed_only = true;
    else if (option == "--timeline") options.timeline = true;
    else if (option == "--step-timeout-s" && has_value)
      options.step_timeout = std::chrono::seconds(std::stoi(argv[++i]));
    else {
      std::cerr << "usage: ui_list_bench [--runs N] [--queue-messages N] [--store-messages N] [--store-cache FILE]\n"
                   "                     [--key-interval-ms MS] [--step-timeout-s S] [--seed-only] [--timeline]\n";
      return 2;
    }
  }
  if (options.shape.store_messages < options.shape.queue_messages || options.shape.queue_messages < 1000 ||
      options.runs < 1) {
    std::cerr << "ui_list_bench: the store needs at least the queue's messages, the queue at least 1,000\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);  // not a line per cached batch while seeding
  try {
    ombrel::testing::TempDir machine;
    ombrel::testing::isolate_from_the_machine(machine.path(), /*keep_session_bus=*/true, /*keep_display=*/true);

    ombrel::testing::Emulator emulator;
    ombrel::testing::EmulatorQueues sqs(emulator.url());
    std::vector<QueueRef> queues = bench_queues();
    for (auto& queue : queues) queue.url = sqs.create_queue(queue.name);

    ombrel::testing::TempDir home;
    const auto data_dir = home.path() / "data" / "ombrel";
    std::filesystem::create_directories(data_dir);
    const auto cache_db = data_dir / "cache.db";
    if (options.store_cache.empty() || !std::filesystem::exists(options.store_cache)) {
      std::cerr << fmt::format("seeding {} messages ({} in {}) through Database::cache_messages\n",
                               options.shape.store_messages, options.shape.queue_messages, kQueue);
      seed_store(cache_db, queues, options.shape);
      if (!options.store_cache.empty()) {
        std::filesystem::create_directories(options.store_cache.parent_path());
        const auto partial = options.store_cache.string() + ".partial";
        std::filesystem::copy_file(cache_db, partial, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(partial, options.store_cache);
        std::cerr << "seeded store kept as " << options.store_cache << "\n";
      }
    } else if (!options.seed_only) {
      std::cerr << "copying the seeded store " << options.store_cache << "\n";
      std::filesystem::copy_file(options.store_cache, cache_db);
    }
    if (options.seed_only) return 0;
    std::cerr << fmt::format("store file: {:.0f} MB\n",
                             static_cast<double>(std::filesystem::file_size(cache_db)) / 1e6);

    // The bench's own handle on the same file: one connection, kept warm, for the references.
    support::Runtime runtime(2);
    database::Pool::Options one_connection;
    one_connection.max_connections = 1;
    auto db =
        check(run_to_end(runtime, database::Database::open(cache_db, runtime.executor(), one_connection)), "open");
    check(run_to_end(runtime, db->initialize()), "bring the copy to the current schema");
    point_queues_at(runtime, *db, queues);

    const auto plan_of = [&](const std::optional<std::string>& search, bool ticked) {
      auto plan = database::plan_message_query(request_of(queues[0].id, search, ticked));
      if (!plan) throw std::runtime_error(plan.error().display_text());
      return *plan;
    };
    const auto plain = plan_of(std::nullopt, false);
    const auto searched = plan_of(options.shape.search, false);
    const auto ticked = plan_of(std::nullopt, true);

    // The expected answers, from the store (and a warm-up of its connection).
    std::cerr << "reading the expected answers from the store\n";
    const std::int64_t total = time_list(runtime, *db, plain).total;
    const std::int64_t search_total = time_list(runtime, *db, searched).total;
    const std::int64_t tick_total = time_list(runtime, *db, ticked).total;
    const auto facets_plain = time_facets(runtime, *db, plain);
    const auto facets_searched = time_facets(runtime, *db, searched);
    const auto facets_ticked = time_facets(runtime, *db, ticked);
    const std::int64_t status_all = facet_count(facets_plain.answer, kTickGroup, kTickValue);
    const std::int64_t status_searched = facet_count(facets_searched.answer, kTickGroup, kTickValue);
    const std::int64_t tier_all = facet_count(facets_plain.answer, kWatchGroup, kWatchValue);
    const std::int64_t tier_ticked = facet_count(facets_ticked.answer, kWatchGroup, kWatchValue);
    std::size_t facet_rows = 0;
    for (const auto& group : facets_plain.answer.groups) facet_rows += group.options.size();
    std::cerr << fmt::format("queue total {}, search '{}' {}, {}={} {}; {} facet groups ({} values shown)\n", total,
                             options.shape.search, search_total, kTickGroup, kTickValue, tick_total,
                             facets_plain.answer.groups.size(), facet_rows);
    if (total != options.shape.queue_messages)
      throw std::runtime_error("the measured queue holds " + std::to_string(total));
    // The list says how many it found only while a further page exists.
    if (search_total <= 100 || tick_total <= 100)
      throw std::runtime_error("the queue is too small for the search and the facet");

    ombrel::testing::save_compatible_connection(data_dir, emulator.url());
    const e2e::ProgramOptions program{OMBREL_PROGRAM, home.path(), {}};
    std::unique_ptr<WebDriverSession> session;
    std::optional<BareWindow> bare;
    const auto timeout = options.step_timeout;
    const auto select = [&](const std::string& name, const json& conditions, const std::string& what) {
      watch(*session, conditions);
      if (!session->execute(kClickQueueScript, json::array({name})).get<bool>()) {
        throw std::runtime_error(name + " is not in the rail");
      }
      return wait_for_marks(*session, what, timeout);
    };
    // Waits until the list and the two facet counts show a query's answer: nothing of the last
    // query is still in flight when the next step begins.
    const auto settle = [&](std::int64_t list_total, std::int64_t status, std::int64_t tier, const std::string& what) {
      watch(*session, {{"total", {{"total", list_total}}},
                       {"status", {{"count", {kTickGroup, kTickValue, status}}}},
                       {"tier", {{"count", {kWatchGroup, kWatchValue, tier}}}}},
            "now");
      wait_for_marks(*session, what, timeout);
    };
    // Starts the program on the copy and opens the facet panel on the measured queue (its view
    // state keeps it open, also across a restart).
    const auto start_program = [&] {
      session.reset();
      session = std::make_unique<WebDriverSession>(program);
      session->wait_for_page();
      for (const auto& queue : queues) {
        session->wait_for(
            e2e::xpath("//*[contains(@class,'queue-list-item')][normalize-space(.)='" + queue.name + "']"), 60s);
      }
      std::cerr << "opening the facet panel\n";
      select(kQueue, {{"rows", {{"rows", true}}}}, "the first rows");
      if (!session->try_find(e2e::text("Facet filters"))) {
        session->click(e2e::button("Facet Filters"));
        session->wait_for_text("Facet filters");
      }
      // A search the view state kept from a run the program died in is cleared.
      const auto box = session->wait_for(e2e::field("Search messages"));
      if (session->property(box, "value") != "") session->type_into(box, "");
      watch(*session, {{"groups", {{"groups", kTickGroup}}}, {"total", {{"total", total}}}}, "now");
      wait_for_marks(*session, "the facet panel's groups", timeout);
      std::this_thread::sleep_for(1500ms);  // the view state (the panel open) is saved a moment later
      if (!bare) {
        // The bare window's rows: the measured queue's first rows as this window rendered them.
        const auto list = session->execute(kCaptureListScript);
        if (!list.is_object()) throw std::runtime_error("the message list is not shown");
        bare = prepare_bare_window(list, home.path() / "bare-window", kQueue);
        std::cerr << fmt::format("bare window: {} rows in a {} by {} view\n", bare->rows, bare->width, bare->height);
      }
    };
    const auto program_alive = [&] {
      try {
        session->execute("return 1;");
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };

    Series key_gap;  // the mean time between two keys of the search, as the page saw them
    Series select_rows, select_facets, idle_select, bare_select, search_last, search_first, facet_search_typing,
        tick_list, tick_facets, tick_both;
    Series ref_plain_count, ref_plain_page, ref_search_count, ref_search_page, ref_tick_count, ref_tick_page,
        ref_facets_plain, ref_facets_search, ref_facets_tick;
    const std::string two_words = options.shape.search;
    int restarts = 0;
    start_program();
    for (int r = 0; r < options.runs; ++r) {
      std::cerr << fmt::format("run {} of {}\n", r + 1, options.runs);
      // The references, with the window idle.
      auto list = time_list(runtime, *db, plain);
      ref_plain_count.add(list.count_ms);
      ref_plain_page.add(list.page_ms);
      list = time_list(runtime, *db, searched);
      ref_search_count.add(list.count_ms);
      ref_search_page.add(list.page_ms);
      list = time_list(runtime, *db, ticked);
      ref_tick_count.add(list.count_ms);
      ref_tick_page.add(list.page_ms);
      ref_facets_plain.add(time_facets(runtime, *db, plain).ms);
      ref_facets_search.add(time_facets(runtime, *db, searched).ms);
      ref_facets_tick.add(time_facets(runtime, *db, ticked).ms);
      // The bare window, while the program's window is idle: its own window, the same rows.
      bare_select.add(time_bare_window(*bare, 3));
      std::this_thread::sleep_for(1s);  // the program's page back in view before it is used
      try {
        WebDriverSession& page = *session;
        // The bare window: a queue with no messages (a query with nothing to read).
        idle_select.add(select(kIdleQueue, {{"empty", {{"empty", true}}}}, "the idle queue's empty state")["empty"]);
        std::this_thread::sleep_for(1s);  // its facet answer replaces the measured queue's, which the page keeps

        // (a) and (d): one selection, two marks.
        if (options.timeline) {
          const auto installed = page.execute(kTimelineScript).get<std::string>();
          if (installed != "ok") std::cerr << "  timeline: " << installed << "\n";
        }
        auto marks = select(kQueue, {{"rows", {{"rows", true}}}, {"groups", {{"groups", kTickGroup}}}},
                            "the first rows and the facet groups");
        select_rows.add(marks["rows"]);
        select_facets.add(marks["groups"]);
        if (options.timeline) {
          std::cout << fmt::format("run {}: selection timeline (ms from the click; rows painted at {:.1f})\n", r + 1,
                                   marks["rows"]);
          for (const auto& entry : page.execute(kTimelineReadScript))
            std::cout << "  " << entry.get<std::string>() << "\n";
        }
        if (page.execute(kOpenGroupsScript, json::array({json::array({kTickGroup, kWatchGroup})})).get<int>() != 2) {
          throw std::runtime_error("the facet panel does not list " + kTickGroup + " and " + kWatchGroup);
        }
        settle(total, status_all, tier_all, "the queue's facet counts");

        // The bare window for typing: the same keys into the facet panel's own search (no query).
        const auto facet_box = page.wait_for(e2e::field("Search facets"));
        watch(page, {{"typed", {{"value", {"Search facets", two_words}}}}}, "last-key", "Search facets", two_words);
        type_keys(page, facet_box, two_words, options.key_interval_ms);
        facet_search_typing.add(wait_for_marks(page, "the facet search's text", timeout)["typed"]);
        page.type_into(facet_box, "");
        page.execute(kOpenGroupsScript, json::array({json::array({kTickGroup, kWatchGroup})}));
        settle(total, status_all, tier_all, "the facet panel after its search is cleared");

        // (c) ticking a facet value: the list and the other group's counts.
        watch(page,
              {{"list", {{"total", tick_total}}}, {"facets", {{"count", {kWatchGroup, kWatchValue, tier_ticked}}}}});
        if (!page.execute(kClickFacetScript, json::array({kTickGroup, kTickValue})).get<bool>()) {
          throw std::runtime_error("no box for " + kTickGroup + " = " + kTickValue);
        }
        marks = wait_for_marks(page, "the ticked facet's list and counts", timeout);
        tick_list.add(marks["list"]);
        tick_facets.add(marks["facets"]);
        tick_both.add(std::max(marks["list"], marks["facets"]));
        watch(page, {{"list", {{"total", total}}}, {"facets", {{"count", {kWatchGroup, kWatchValue, tier_all}}}}});
        page.execute(kClickFacetScript, json::array({kTickGroup, kTickValue}));
        wait_for_marks(page, "the list after the facet is unticked", timeout);

        // (b) the search, typed key by key; timed from the last key and from the first.
        const auto box = page.wait_for(e2e::field("Search messages"));
        watch(page,
              {{"rows", {{"total", search_total}}}, {"status", {{"count", {kTickGroup, kTickValue, status_searched}}}}},
              "last-key", "Search messages", two_words);
        type_keys(page, box, two_words, options.key_interval_ms);
        marks = wait_for_marks(page, "the search's rows", timeout);
        search_last.add(marks["rows"]);
        const double first_key_gap =
            page.execute("return window.__bench.start - window.__bench.firstKey;").get<double>();
        search_first.add(marks["rows"] + first_key_gap);
        key_gap.add(first_key_gap / static_cast<double>(two_words.size() - 1));
        page.type_into(box, "");
        settle(total, status_all, tier_all, "the list after the search is cleared");
      } catch (const std::exception& e) {
        if (program_alive() || restarts > options.runs) throw;
        // The program died under the run (it has, in WebKit's JavaScriptCore, after the search
        // was cleared on 100,000 messages): the figures taken so far stand; start it again on the
        // same copy for the next run.
        ++restarts;
        std::cerr << "the program died during the run (" << e.what() << "); starting it again\n";
        start_program();
      }
    }

    std::cout << fmt::format(
        "store: {} messages, {} in the measured queue ({} other queues and an empty one); file {:.0f} MB\n",
        options.shape.store_messages, options.shape.queue_messages, queues.size() - 2,
        static_cast<double>(std::filesystem::file_size(cache_db)) / 1e6);
    std::cout << fmt::format("runs: {}; search '{}' finds {}; {} = {} finds {}; keys sent {} ms apart at least, "
                             "seen {} apart\n", options.runs, two_words, search_total, kTickGroup, kTickValue,
                             tick_total, options.key_interval_ms, key_gap.summary());
    std::cout << "median (min-max) over the runs; the window's figures timed in the page to the painted frame\n";
    if (restarts > 0) {
      std::cout << fmt::format("the program died {} time(s) during a run and was started again; a figure's n says how "
                               "many runs reached it\n", restarts);
    }
    const auto line = [](const std::string& what, const Series& s) {
      std::cout << fmt::format("  {:<58} {}\n", what, s.summary());
    };
    line("(a) select the queue -> first rows painted", select_rows);
    line("    ref: count statement (sizes + count), warm connection", ref_plain_count);
    line("    ref: page statement, warm connection", ref_plain_page);
    line(fmt::format("    ref: bare window, click -> the same {} rows painted", bare->rows), bare_select);
    line("    ref: Ombrel, select an empty queue -> painted", idle_select);
    line("(b) two-word search, from the last key -> rows painted", search_last);
    line("    the same from the first key (the typing included)", search_first);
    line("    ref: count statement under the search", ref_search_count);
    line("    ref: page statement under the search", ref_search_page);
    line("    ref: facets under the search (store's message_facets)", ref_facets_search);
    line("    ref: bare window, same keys into the facet search", facet_search_typing);
    line("(c) tick a facet value -> list and facet counts painted", tick_both);
    line("    list painted", tick_list);
    line("    facet counts painted", tick_facets);
    line("    ref: count statement under the facet", ref_tick_count);
    line("    ref: page statement under the facet", ref_tick_page);
    line("    ref: facets under the facet (store's message_facets)", ref_facets_tick);
    line("(d) select the queue -> facet groups with counts painted", select_facets);
    line("    ref: facets (store's message_facets, warm connection)", ref_facets_plain);
    std::cout << fmt::format(
        "raw (ms): a {:.0f} | b {:.0f} | c {:.0f} | d {:.0f} | bare window {:.0f} | empty queue {:.0f} | "
        "facet typing {:.0f}\n",
        fmt::join(select_rows.values, " "), fmt::join(search_last.values, " "), fmt::join(tick_both.values, " "),
        fmt::join(select_facets.values, " "), fmt::join(bare_select.values, " "), fmt::join(idle_select.values, " "),
        fmt::join(facet_search_typing.values, " "));
  } catch (const std::exception& e) {
    std::cerr << "ui_list_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
