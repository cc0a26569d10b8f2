#pragma once
// Drives the real ombrel program through WebKitWebDriver (W3C WebDriver over HTTP on 127.0.0.1).
// The driver runs in a process group of its own with a HOME and XDG folders of the test's choosing
// (a throw-away one by default); the session's end and the destructor stop the program, the driver
// and everything they started. A restart is a new session on the same home.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/paths.hpp"

namespace ombrel::e2e {

using namespace std::chrono_literals;

// How the program is started.
struct ProgramOptions {
  std::filesystem::path program;
  // The program's HOME (its XDG folders lie inside it); empty: a throw-away folder of the session.
  std::filesystem::path home;
  // Extra "NAME=value" entries of the program's environment (after the home's own).
  std::vector<std::string> environment;
};

// One element of the page, as the driver refers to it.
struct Element {
  std::string id;
  nlohmann::json reference() const;  // the W3C element reference, for script arguments
};

// How an element is found: a CSS selector, an XPath expression, a shown element by its text, or a
// CSS selector narrowed to the shown elements whose accessible name is exactly `name`
// (aria-labelledby, aria-label, a <label>, else the text; white space collapsed).
struct Locator {
  enum class Kind { Css, XPath, Text, Named };
  Kind kind;
  std::string selector;
  std::string name;  // the accessible name (Named), or the text sought (Text)
  std::string describe() const;
};
Locator css(std::string selector);
Locator xpath(std::string expression);
// The innermost element whose whole text (white space collapsed) is exactly `text`.
Locator text(const std::string& text);
// An element whose text contains `text`.
Locator text_containing(const std::string& text);
Locator named(std::string selector, std::string name);
Locator button(std::string name);  // <button> or role=button, by accessible name
Locator field(std::string name);   // input, text area or select, by accessible name
Locator tab(std::string name);     // role=tab, by accessible name
// `text` as an XPath string literal (concat() when it holds both kinds of quote).
std::string xpath_literal(const std::string& text);

class WebDriverSession {
 public:
  // Starts WebKitWebDriver on a free loopback port and opens a session on `program --automation`.
  explicit WebDriverSession(const std::filesystem::path& program);
  explicit WebDriverSession(ProgramOptions options);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs a synchronous script in the page; returns the script's value.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Runs an asynchronous script; the script calls its last argument with the result.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

  // Invokes a command from the page through window.webkit.messageHandlers.ombrel and returns the
  // parsed reply envelope ({"ok": …} or {"err": …}).
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Waits until the page has loaded from the program's own scheme.
  void wait_for_page(std::chrono::seconds timeout = std::chrono::seconds(30));

  // ---- elements ----
  std::optional<Element> try_find(const Locator& locator);
  std::vector<Element> find_all(const Locator& locator);
  Element find(const Locator& locator);  // throws when there is none
  // Waits until the element exists; the failure names the locator and the page's text.
  Element wait_for(const Locator& locator, std::chrono::milliseconds timeout = 30s);
  // Waits until such an element takes a pointer's input: shown, and not covered at its centre (by
  // an overlay, or by a neighbour while a transition still folds it away).
  Element wait_for_input(const Locator& locator, std::chrono::milliseconds timeout = 30s);
  // Waits until no such element exists.
  void wait_for_absence(const Locator& locator, std::chrono::milliseconds timeout = 30s);
  void click(const Element& element);
  void click(const Locator& locator) { click(wait_for_input(locator)); }
  void clear(const Element& element);
  void send_keys(const Element& element, const std::string& keys);
  // Empties the field, then types `value` into it with key events.
  void type_into(const Element& element, const std::string& value);
  void type_into(const Locator& locator, const std::string& value) { type_into(wait_for_input(locator), value); }
  // The element's rendered text (innerText, trimmed).
  std::string text_of(const Element& element);
  std::optional<std::string> attribute(const Element& element, const std::string& name);
  nlohmann::json property(const Element& element, const std::string& name);
  bool enabled(const Element& element);
  // Waits until the element is there and enabled (or, with `wanted` false, there and disabled).
  void wait_for_enabled(const Locator& locator, bool wanted = true, std::chrono::milliseconds timeout = 30s);
  // The page's visible text (document.body.innerText).
  std::string page_text();

  // Polls `condition` (every 100 ms) until it answers true. The condition may write what it saw
  // into its argument; it may throw, which counts as "not yet". Throws std::runtime_error naming
  // `what` and the last thing seen when `timeout` passes first.
  void wait_until(const std::string& what, const std::function<bool(std::string& seen)>& condition,
                  std::chrono::milliseconds timeout = 30s);
  // Waits until an element has exactly this text (`text(…)`); a failure shows the page's text.
  Element wait_for_text(const std::string& text, std::chrono::milliseconds timeout = 30s);

  // Notes from now on whether `text` ever appears in the page, however briefly (a card shown while
  // a short attempt runs); text_was_shown answers it.
  void watch_for_text(const std::string& text);
  bool text_was_shown(const std::string& text);

  // Writes the window's screenshot (PNG) to <build tree>/test-artifacts/e2e/<name>.png.
  std::filesystem::path screenshot(const std::string& name);

  // Real key presses through xdotool to the program's window (under a window manager, see
  // RealKeys), e.g. "ctrl+f" or "ctrl+shift+k": they reach the native menu's accelerators. Chords
  // separated by spaces ("alt+f Down Return") are pressed in turn.
  void press_keys(const std::string& keys);
  // A real press and release of the pointer's first button (xdotool) at this point of the page, in
  // CSS pixels from the top left of the page's viewport: `clicks` times in a row (2 is a double
  // click), with the key `held` ("shift") held down meanwhile when one is named.
  void click_at(double x, double y, int clicks = 1, const std::string& held = "");
  // A real drag with the pointer's first button from one point of the page to another.
  void drag(double from_x, double from_y, double to_x, double to_y);

  // The home folder of the program under test.
  const std::filesystem::path& home() const { return home_; }

  // Ends the WebDriver session, which closes the program's window (its view's close, which the
  // page does not intercept); the driver itself stays until this object goes.
  void end_session();

 private:
  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body,
                         long timeout_seconds = 60);
  // A request to the session; throws with the driver's error when it answers one.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());
  void stop();
  // Where the page lies in the program's window, and xdotool's arguments that put the pointer at a
  // point of the page (CSS pixels from the top left of its viewport).
  struct PageOnScreen {
    std::string window;
    double left;
    double top;
    std::vector<std::string> move_to(double x, double y) const;
  };
  PageOnScreen page_on_screen();

  std::unique_ptr<testing::TempDir> own_home_;
  std::filesystem::path home_;
  int port_ = 0;
  pid_t driver_ = -1;
  std::string session_;
};

// Runs xdotool with these arguments (no shell) on the display; what it printed. Throws when it fails.
std::string xdotool(const std::vector<std::string>& arguments);
// The display's clipboard as text (xclip). Throws when xclip cannot read it (no owner, or no xclip).
std::string clipboard_text();
// Makes `text` the display's clipboard, owned by an xclip of its own until another program takes it.
void set_clipboard_text(const std::string& text);
// What the clipboard holds once `copy` (a copy button's click, a key press) has copied: it is given
// "held before the copy" first, which it still holds when `copy` copied nothing within 3 s.
std::string clipboard_after(WebDriverSession& page, const std::function<void()>& copy);

// A window manager (openbox) on the display for the life of the value, so that xdotool can
// activate the program's window and its key presses reach GTK. available() is false when openbox
// or xdotool is missing or there is no display; tests that need real keys skip then.
class RealKeys {
 public:
  RealKeys();
  ~RealKeys();
  RealKeys(const RealKeys&) = delete;
  RealKeys& operator=(const RealKeys&) = delete;
  bool available() const { return available_; }
  static bool tools_installed();

 private:
  pid_t window_manager_ = -1;
  bool available_ = false;
};

}  // namespace ombrel::e2e
