// The message list in the real window on one queue of 100,000 cached messages: (a) selecting the
// queue until its first rows are painted, (b) typing a two-word search until its rows are painted.
// Both are measured inside the page: a mark when the click or the first key happens, and the
// animation frame after the rows are in the document (the frame that paints them).
//
//   bench/ui_list/measure.sh [--runs N] [--messages N]
//
// The program connects to the emulator with a saved compatible connection; the cache is seeded
// through the store's own write path (Database::cache_messages, which derives previews, search
// text and facets as a fetch does), since fetching 100,000 messages through the emulator is slow.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/store_fixture.hpp"
#include "integration/command_runner.hpp"
#include "integration/emulator_queues.hpp"
#include "support/emulator.hpp"
#include "webdriver.hpp"

namespace {

using namespace ombrel;
using e2e::WebDriverSession;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kQueue = "bench-orders";
const std::string kOtherQueue = "bench-refunds";
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};

// One message: "alpha" in every 10th body, "bravo" in every 4th, so both in every 20th.
std::string body_of(std::int64_t n) {
  std::string words;
  if (n % 10 == 0) words += "alpha ";
  if (n % 4 == 0) words += "bravo ";
  words += kWords[2 + n % 6];
  return fmt::format(R"({{"orderId":"ORD-{}","status":"{}","note":"{} order {}"}})", n, n % 3 == 0 ? "open" : "closed",
                     words, n);
}

void seed(const std::filesystem::path& cache_db, const std::string& queue_id, std::int64_t count) {
  support::Runtime runtime(2);
  using database::testing::run;
  auto db = run(runtime, database::Database::open(cache_db, runtime.executor()));
  if (!db) throw std::runtime_error("cannot open cache.db: " + db.error().display_text());
  if (auto ready = run(runtime, (*db)->initialize()); !ready) throw std::runtime_error(ready.error().display_text());
  constexpr std::int64_t kBatch = 1000;
  for (std::int64_t first = 0; first < count; first += kBatch) {
    std::vector<records::CachedMessage> batch;
    for (std::int64_t n = first; n < std::min(count, first + kBatch); ++n) {
      const std::int64_t sent_ms = 1'760'000'000'000 + n * 1000;
      auto message = database::testing::make_message(queue_id, fmt::format("{:08x}-bench-{:012}", n, n), sent_ms,
                                                     body_of(n), {{"SentTimestamp", std::to_string(sent_ms)}});
      message.queue_name = kQueue;
      batch.push_back(std::move(message));
    }
    if (auto written = run(runtime, (*db)->cache_messages(batch)); !written) {
      throw std::runtime_error("seeding failed: " + written.error().display_text());
    }
  }
}

// Selects the queue and answers the milliseconds until the first rows are painted; for a queue
// without messages, until its empty state is painted.
constexpr const char* kSelectScript = R"(
const [name, hasRows, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const item = [...document.querySelectorAll('.queue-list-item')].find((e) => e.textContent.trim() === name);
if (!item) { done(-1); return; }
const start = performance.now();
item.click();
const look = () => {
  const rows = document.querySelectorAll('[role=grid][aria-label=Messages] [aria-label^="Message "]');
  const shown = hasRows ? rows.length > 0 : document.body.innerText.includes('No messages cached');
  if (shown) requestAnimationFrame(() => done(performance.now() - start));
  else requestAnimationFrame(look);
};
requestAnimationFrame(look);
)";

// Marks the first key pressed in the search box and, from there, watches for the list that answers
// the search (its total of matches); the result lands in window.__benchSearch.
constexpr const char* kWatchSearchScript = R"(
const total = arguments[0];
window.__benchSearch = null;
const box = document.querySelector('input[aria-label="Search messages"]');
let start = null;
box.addEventListener('keydown', () => { start ??= performance.now(); }, {once: true});
// The total in any digit grouping of the page's locale.
const answered = new RegExp('Showing 100 of ' + String(total).split('').join('[,.\\s\\u202f]?') + ' messages');
const look = () => {
  const rows = document.querySelectorAll('[role=grid][aria-label=Messages] [aria-label^="Message "]');
  if (start !== null && rows.length > 0 && answered.test(document.body.innerText)) {
    requestAnimationFrame(() => { window.__benchSearch = performance.now() - start; });
  } else requestAnimationFrame(look);
};
requestAnimationFrame(look);
)";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::int64_t messages = 100'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::stoi(argv[i + 1]);
    else if (option == "--messages") messages = std::stoll(argv[i + 1]);
    else {
      std::cerr << "usage: ui_list_bench [--runs N] [--messages N]\n";
      return 2;
    }
  }
  try {
    ombrel::testing::TempDir machine;
    ombrel::testing::isolate_from_the_machine(machine.path(), /*keep_session_bus=*/true, /*keep_display=*/true);

    ombrel::testing::Emulator emulator;
    ombrel::testing::EmulatorQueues queues(emulator.url());
    queues.create_queue(kQueue);
    queues.create_queue(kOtherQueue);

    ombrel::testing::TempDir home;
    const auto data_dir = home.path() / "data" / "ombrel";
    std::filesystem::create_directories(data_dir);
    ombrel::testing::save_compatible_connection(data_dir, emulator.url());
    const e2e::ProgramOptions options{OMBREL_PROGRAM, home.path(), {}};
    auto wait_for_rail = [&](WebDriverSession& page) {
      page.wait_for_page();
      page.wait_for(e2e::xpath("//*[contains(@class,'queue-list-item')][normalize-space(.)='" + kQueue + "']"), 60s);
    };

    // A first start accepts the policy and lists the queues through the core, which stores their
    // rows and gives each its id.
    std::string queue_id;
    {
      WebDriverSession page(options);
      page.wait_for_page();
      page.invoke("record_policy_acceptance");
      const json listed = page.invoke("list_queues", {{"request", {{"region", "us-east-1"}}}});
      for (const json& queue : listed.value("ok", json::array())) {
        if (queue["name"] == kQueue) queue_id = queue["id"];
      }
      if (queue_id.empty()) throw std::runtime_error("list_queues did not list " + kQueue + ": " + listed.dump());
    }
    std::cerr << "seeding " << messages << " messages into " << kQueue << " (" << queue_id << ")\n";
    seed(data_dir / "cache.db", queue_id, messages);

    WebDriverSession page(options);
    wait_for_rail(page);
    const std::int64_t matches = (messages + 19) / 20;
    std::vector<double> select_ms;
    std::vector<double> search_ms;
    for (int run = 0; run < runs; ++run) {
      page.execute_async(kSelectScript, json::array({kOtherQueue, false}));
      select_ms.push_back(page.execute_async(kSelectScript, json::array({kQueue, true})).get<double>());
      if (select_ms.back() < 0) throw std::runtime_error("the queue is not in the rail");

      const auto box = page.wait_for(e2e::field("Search messages"));
      page.execute(kWatchSearchScript, json::array({matches}));
      page.send_keys(box, "alpha bravo");
      double elapsed = -1;
      page.wait_until("the search's rows", [&](std::string& seen) {
        const json value = page.execute("return window.__benchSearch;");
        seen = page.page_text().substr(0, 400);
        if (!value.is_number()) return false;
        elapsed = value.get<double>();
        return true;
      }, 120s);
      search_ms.push_back(elapsed);
      page.type_into(box, "");
    }
    std::cout << fmt::format("messages cached: {}\n", messages);
    std::cout << fmt::format("(a) select queue -> first rows painted: median {:.1f} ms, runs {}\n", median(select_ms),
                             fmt::join(select_ms, " "));
    std::cout << fmt::format("(b) two-word search -> rows painted: median {:.1f} ms, runs {}\n", median(search_ms),
                             fmt::join(search_ms, " "));
  } catch (const std::exception& e) {
    std::cerr << "ui_list_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
