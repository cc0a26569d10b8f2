// End-to-end journeys through the real window: the ombrel program under WebKitWebDriver (Xvfb).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webdriver.hpp"

extern char** environ;

namespace ombrel::e2e {
namespace {

using nlohmann::json;

class WindowJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    session_ = std::make_unique<WebDriverSession>(OMBREL_PROGRAM);
    session_->wait_for_page();
  }
  void TearDown() override { session_.reset(); }
  std::unique_ptr<WebDriverSession> session_;
  std::chrono::steady_clock::time_point started_;  // just before the program was started
};

// Posts `text` as it stands to the bridge and returns the parsed envelope.
constexpr const char* kPostScript = R"(
const done = arguments[arguments.length - 1];
const depth = arguments[1];
const text = arguments[0] + "[".repeat(depth) + "]".repeat(depth) + "}";
window.webkit.messageHandlers.ombrel.postMessage(text)
  .then((reply) => done(reply), (error) => done(JSON.stringify({bridge_failure: String(error)})));
)";

TEST_F(WindowJourney, ThePageLoadsFromTheProgramAndCallsTheCore) {
  EXPECT_EQ(session_->execute("return document.title;"), "Ombrel");

  // A fresh data folder: nothing accepted yet.
  const json acceptance = session_->invoke("get_policy_acceptance");
  ASSERT_TRUE(acceptance.contains("ok")) << acceptance.dump();
  EXPECT_TRUE(acceptance["ok"]["currentVersion"].is_string()) << acceptance.dump();
  EXPECT_EQ(acceptance["ok"]["accepted"], false) << acceptance.dump();
  EXPECT_TRUE(acceptance["ok"]["acceptedAt"].is_null()) << acceptance.dump();

  EXPECT_EQ(session_->invoke("no_such_command"), (json{{"err", "Command no_such_command not found"}}));
  EXPECT_TRUE(session_->invoke("get_log_directory")["ok"].get<std::string>().ends_with("/data/ombrel/logs"));
}

TEST_F(WindowJourney, TheShellRefusesWhatTheWindowIsNotGranted) {
  EXPECT_EQ(session_->invoke("plugin:window|close"), (json{{"err", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(session_->invoke("plugin:process|exit", {{"code", 0}}),
            (json{{"err", "Command plugin:process|exit not allowed by ACL"}}));
  EXPECT_EQ(session_->invoke("plugin:app|version"), (json{{"ok", "1.2.3"}}));
  EXPECT_EQ(session_->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            (json{{"err", "Not allowed to open url file:///etc/passwd"}}));
  const std::string outside = (session_->home() / "data/ombrel/logs/../../..").string();
  EXPECT_EQ(session_->invoke("plugin:opener|open_path", {{"path", outside}}),
            (json{{"err", "Not allowed to open path " + outside}}));
}

TEST_F(WindowJourney, ADeeplyNestedMessageIsRefusedAndTheProgramGoesOn) {
  const std::string prefix = R"({"cmd":"get_log_directory","args":)";
  for (int depth : {5'000, 100'000}) {
    const json reply = session_->execute_async(kPostScript, json::array({prefix, depth}));
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    EXPECT_EQ(json::parse(reply.get<std::string>()),
              (json{{"err", "Invalid command message: recursion limit exceeded at line 1 column " +
                                std::to_string(prefix.size() + 128)}}))
        << depth;
  }
  EXPECT_EQ(session_->invoke("plugin:app|version"), (json{{"ok", "1.2.3"}}));
}

TEST_F(WindowJourney, TheProgramKeepsAnsweringAfterAQuietSpell) {
  // Calls, a quiet spell long enough for the engine to release what they used (the sanitizer build
  // once ended there, about 10 s after start), and calls again.
  auto burst = [&] {
    for (int call = 0; call < 5; ++call) {
      const json acceptance = session_->invoke("get_policy_acceptance");
      ASSERT_EQ(acceptance["ok"]["accepted"], false) << acceptance.dump();
      ASSERT_EQ(session_->invoke("plugin:app|version"), (json{{"ok", "1.2.3"}}));
      ASSERT_EQ(session_->execute("return document.title;"), "Ombrel");
    }
  };
  burst();
  // At least 12 quiet seconds, and the second burst well past 15 s after start however fast the first was.
  std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now() + std::chrono::seconds(12),
                                         started_ + std::chrono::seconds(16)));
  burst();
  EXPECT_GT(std::chrono::steady_clock::now() - started_, std::chrono::seconds(15));
  EXPECT_EQ(session_->invoke("plugin:window|is_visible"), (json{{"ok", true}}));
}

TEST_F(WindowJourney, ThePageShowsTheWindow) {
  // The page shows the window once it has rendered; the shell does so at once.
  EXPECT_EQ(session_->invoke("plugin:window|is_visible"), (json{{"ok", true}}));
}

// ---- moving the window from the page's drag area ------------------------------------------------

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Geometry&) const = default;
  friend void PrintTo(const Geometry& g, std::ostream* out) {
    *out << g.width << "x" << g.height << " at " << g.x << "," << g.y;
  }
};

Geometry geometry_of(const std::string& window) {
  // Lines WINDOW=…, X=…, Y=…, WIDTH=…, HEIGHT=…, SCREEN=…
  Geometry geometry;
  const std::string out = xdotool({"getwindowgeometry", "--shell", window});
  for (const auto& [key, field] : {std::pair{"X=", &geometry.x}, std::pair{"Y=", &geometry.y},
                                   std::pair{"WIDTH=", &geometry.width}, std::pair{"HEIGHT=", &geometry.height}}) {
    const auto at = out.find(std::string("\n") + key);
    if (at == std::string::npos) throw std::runtime_error("no " + std::string(key) + " in " + out);
    *field = std::stoi(out.substr(at + 1 + std::string(key).size()));
  }
  return geometry;
}

// Presses the primary button at (x, y) of the screen, moves the pointer by (dx, dy) in two steps
// with the button held, and releases it.
void drag(int x, int y, int dx, int dy) {
  const auto at = [&](int step) {
    return std::pair{std::to_string(x + dx * step / 2), std::to_string(y + dy * step / 2)};
  };
  // The shell asks the page before it starts the move: the button stays down a moment first.
  const auto [x0, y0] = at(0);
  const auto [x1, y1] = at(1);
  const auto [x2, y2] = at(2);
  xdotool({"mousemove", x0, y0, "sleep", "0.2", "mousedown", "1", "sleep", "0.5", "mousemove", x1, y1, "sleep", "0.2",
           "mousemove", x2, y2, "sleep", "0.3", "mouseup", "1", "sleep", "0.2"});
}

class WindowDragJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    window_manager_ = std::make_unique<RealKeys>();
    if (!window_manager_->available()) GTEST_SKIP() << "openbox and xdotool are needed (scripts/setup installs them)";
    session_ = std::make_unique<WebDriverSession>(OMBREL_PROGRAM);
    session_->wait_for_page();
  }
  void TearDown() override {
    session_.reset();
    window_manager_.reset();
  }

  // The program's window, once it is shown.
  std::string find_window() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      try {
        const std::string out = xdotool({"search", "--onlyvisible", "--name", "^Ombrel$"});
        if (const auto end = out.find('\n'); end != std::string::npos && end > 0) return out.substr(0, end);
      } catch (const std::exception&) {
        // nothing found yet
      }
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the window was not shown");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // openbox on the display: a move the window asks for is carried out as on a desktop.
  std::unique_ptr<RealKeys> window_manager_;
  std::unique_ptr<WebDriverSession> session_;
};

// Lays two halves over the whole page, the left one marked as a drag area, the right one not. They
// take the pointer even while the page's own modal dialog (the policy) keeps it from the rest.
constexpr const char* kHalvesScript = R"(
for (const [side, marked] of [['left', true], ['right', false]]) {
  const half = document.createElement('div');
  half.style.cssText = `position: fixed; top: 0; bottom: 0; ${side}: 0; width: 50%; z-index: 2147483647; pointer-events: auto`;
  if (marked) half.setAttribute('data-window-drag-region', '');
  document.body.append(half);
}
)";

TEST_F(WindowDragJourney, PressingTheMarkedDragAreaAndMovingMovesTheWindow) {
  session_->execute(kHalvesScript);
  const std::string window = find_window();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // placed by the window manager
  const Geometry start = geometry_of(window);

  // On the marked half the window follows the pointer.
  drag(start.x + start.width / 4, start.y + start.height / 2, 120, 80);
  Geometry moved = start;
  for (int turn = 0; turn < 50 && moved == start; ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    moved = geometry_of(window);
  }
  EXPECT_EQ(moved.x - start.x, 120);
  EXPECT_EQ(moved.y - start.y, 80);
  EXPECT_EQ(moved.width, start.width);
  EXPECT_EQ(moved.height, start.height);

  // On the unmarked half it stays where it is.
  drag(moved.x + moved.width * 3 / 4, moved.y + moved.height / 2, 120, 80);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(geometry_of(window), moved);

  // The page carries on.
  EXPECT_EQ(session_->invoke("plugin:app|version"), (json{{"ok", "1.2.3"}}));
}

}  // namespace
}  // namespace ombrel::e2e
