#pragma once
// The desktop shell: one GTK window "main" holding the menu bar and a WebKitGTK view that shows the
// embedded page from the ombrel:// scheme. The page calls commands through a script message handler
// (see docs/bridge.md); the shell answers its own "plugin:" operations and hands every application
// command to the program's command handler; events reach the page through an EventSink.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/command_bridge.hpp"
#include "shell/manifest.hpp"

namespace ombrel::shell {

struct ShellOptions {
  // The program's own arguments, kept for a restart (which runs the program's file with them).
  std::vector<std::string> argv;
  // The program's file, resolved when the process started: an update replaces it and a restart runs
  // it (the running image may by then be a deleted file).
  std::filesystem::path program;
  // Started by WebKitWebDriver: allow automation and hand the main view to the driver's session.
  bool automation = false;
};

// Handles one application command; answers through the invocation's responder, exactly once.
using CommandHandler = std::function<void(support::Invocation)>;

// What the setup step receives: the ways to reach the page and to end or restart the program.
struct ShellServices {
  std::shared_ptr<support::EventSink> events;
  std::shared_ptr<support::ExitControl> exit;
};

// Runs once on the main thread after the (hidden) window exists and before the first command is
// handled; yields the application command handler, or the error that stops start-up.
using SetupStep = std::function<std::expected<CommandHandler, std::string>(const ShellServices&)>;

// Tells the user, in a message box of its own, that another Ombrel uses the data folder (`detail`
// says which), and returns once the box is closed. Without a display it returns at once: the
// caller has the text on standard error and in the log.
void show_already_running(const std::string& detail);

// Builds the window, runs the setup step and the GTK main loop. Returns the exit code; a restart
// replaces the process and does not return.
int run(AppContext context, ShellOptions options, SetupStep setup);

}  // namespace ombrel::shell
