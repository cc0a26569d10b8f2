#pragma once
// Helpers for code that runs on the GTK main thread: handing work to it from anywhere, and
// keeping a responder alive while GTK holds a callback that will answer through it.
#include <glib-object.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "support/command_bridge.hpp"

namespace ombrel::shell {

class MainWindow;

// Shared with whatever may outlive the window on other threads (responders, the event sink, the
// exit control). `window` is read and cleared on the main thread only; `open` may be read anywhere.
struct Link {
  MainWindow* window = nullptr;
  std::atomic<bool> open{true};
};

// Runs `fn` on the main thread at the next turn of the GTK main loop (never inline, so callers on
// the main thread are not re-entered).
void on_main(std::function<void()> fn);

// `text` as valid UTF-8 (invalid sequences replaced), as GLib and JavaScriptCore require.
std::string valid_utf8(const std::string& text);

// A responder handed to GTK as a callback's user data. `hold` gives GTK its own reference; the
// callback answers through `of` (a signal handler, freed by `release` as the closure's notify) or
// takes the reference back with `take` (a one-shot asynchronous callback).
struct HeldResponder {
  static gpointer hold(std::shared_ptr<support::Responder> responder);
  static support::Responder& of(gpointer data);
  static std::shared_ptr<support::Responder> take(gpointer data);
  static void release(gpointer data, GClosure*);
};

}  // namespace ombrel::shell
