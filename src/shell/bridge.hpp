#pragma once
// The bridge between the page and the program (docs/bridge.md): reads each message the page posts,
// refuses what the window is not granted, answers the shell's own "plugin:" operations from a table
// and hands every application command to the program's command handler. Answers reach the page
// as the envelope {"ok": …} or {"err": …}. Runs on the GTK main thread.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"
#include "support/command_bridge.hpp"
#include "updater/updater.hpp"

namespace ombrel::shell {

// Reads the message text the page posted ({"cmd": name, "args": value}). Nesting deeper than the
// records reader takes is refused before a value is built; the refusal is the text the page receives
// ("Invalid command message: …").
std::expected<records::CommandCall, std::string> read_command_message(std::string_view text);

// The reply envelopes: {"ok": result} around the result's JSON text, {"err": error}.
std::string ok_envelope(std::string_view result_json);
std::string err_envelope(const nlohmann::json& error);

// The native question box behind "plugin:dialog|message".
struct MessageDialogRequest {
  std::string kind;  // "info", "warning" or "error"
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

// What the bridge's operations need of the window.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Whether the page that calls is the program's own, in the main frame.
  virtual bool page_is_local() const = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual bool visible() const = 0;
  // Asks the user; answers true when OK was chosen.
  virtual void ask(const MessageDialogRequest& request, std::shared_ptr<support::Responder> responder) = 0;
  virtual void restart() = 0;
};

// The start-up fallback for a page that never asks to be shown: shows a window that is still hidden
// and leaves a shown one alone, since presenting it again would take the focus from wherever the
// user went.
inline void show_if_still_hidden(WindowControl& window) {
  if (!window.visible()) window.show();
}

// Makes the responder for one call, given the command's name (empty for a malformed message).
using ReplyFactory = std::function<std::shared_ptr<support::Responder>(const std::string& command)>;

class Bridge {
 public:
  // `events` carries the updater's download progress to the page; `program` is the program's file,
  // resolved at start, which an update replaces.
  Bridge(const AppContext& context, WindowControl& window, std::filesystem::path data_root,
         std::shared_ptr<support::EventSink> events = nullptr, std::filesystem::path program = {});

  // The application command handler, once setup has built it; until then commands are not found.
  void set_handler(CommandHandler handler) { handler_ = std::move(handler); }

  // Handles one message text from the page; the call is answered exactly once through the
  // responder that `reply` makes.
  void handle(std::string_view text, const ReplyFactory& reply);

  // Whether the page listens to `event`; events nobody listens to are dropped.
  bool listens(const std::string& event) const;
  // A new document has no listeners.
  void forget_listeners() { listeners_.clear(); }

 private:
  struct Call {
    const std::string& command;
    const nlohmann::json& args;
    const std::shared_ptr<support::Responder>& responder;
  };
  using Operation = void (*)(Bridge&, const Call&);
  // The shell's own operations by name.
  static const std::map<std::string_view, Operation>& operations();

  void listen(const Call& call);
  void unlisten(const Call& call);
  void ask(const Call& call);
  void open_url(const Call& call);
  void open_path(const Call& call);
  void check_for_update(const Call& call);
  void install_update(const Call& call);
  void close_resource(const Call& call);
  void write_clipboard_text(const Call& call);

  const AppContext& context_;
  WindowControl& window_;
  std::filesystem::path data_root_;
  std::shared_ptr<support::EventSink> events_;
  updater::Updater updater_;
  CommandHandler handler_;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_listener_ = 0;
};

// The responder for one call that arrived through WebKit's script message `reply`: it sends the
// envelope on the main thread while the window is open (MainWindow::return_to_page), and answers
// "Command NAME ended without an answer" if it is dropped unanswered.
std::shared_ptr<support::Responder> make_page_responder(std::string command, WebKitScriptMessageReply* reply,
                                                        std::shared_ptr<Link> link);

// Everything the shell sends to the page, the answers to its calls and the events alike, leaves in
// the order it was handed over. WebKit reads a reply's value in the one JavaScript context it shares
// between all script messages, which it drops after some seconds unused and makes anew for the next
// message; a value made in any other context (the message's own, kept while a command ran for tens
// of seconds) is read across two JavaScript machines, and the window was seen to crash once such a
// kept context was released. So no message's context is kept: a reply's value is made in the
// context of the answer to a trivial script run in the view, which at that turn of the main loop is
// WebKit's current one. Whatever is handed over while that script runs waits behind the reply, so
// an event never overtakes an earlier answer; once the script has answered, everything waiting
// leaves at that same turn, every reply made in that one context. A page that can no longer run the
// script (its process ended, another document replaced it meanwhile) gets no value for the reply at
// the head (WebKit answers it with undefined once it is released), and what follows goes on.
// Lives and runs on the main thread.
class PageOutbox {
 public:
  explicit PageOutbox(WebKitWebView* view);
  // Closes the outbox.
  ~PageOutbox();
  PageOutbox(const PageOutbox&) = delete;
  PageOutbox& operator=(const PageOutbox&) = delete;

  // Answers a script message with `envelope` (valid UTF-8) as a string, taking over the caller's
  // reference to `reply`.
  void reply(WebKitScriptMessageReply* reply, std::string envelope);
  // Calls the page's `window.__ombrelEvent(name, payload)`, with both as arguments, never as script.
  void event(std::string name, std::string payload);
  // The view is going: the waiting replies are released unanswered and the waiting events dropped,
  // and so is whatever is handed over later.
  void close();

  // What is waiting, shared with the script under way (bridge.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::shell
