/*
 * Turns each message text from the page into an answer and queues what goes back to the page.
 * Bridge::handle parses the text, obtains a responder, checks the permissions and then runs an
 * entry of the operations table or the application's handler. The responder wraps its result in an
 * envelope and posts it to the main loop, where the window takes it if the link still has one.
 * PageOutbox keeps replies and events in one queue and stops at a reply until a script has
 * supplied a JavaScript context. The listener sets and the outbox state have no lock and rely on
 * the main thread.
 */
#include "shell/bridge.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "records/commands.hpp"
#include "records/events.hpp"
#include "support/json_member.hpp"
#include "support/log.hpp"
#include "shell/window.hpp"

namespace ombrel::shell {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "ombrel_lib";
constexpr const char* kInvalidMessage = "Invalid command message";

// Invalid UTF-8 is replaced, where the library's default would throw. That matters because
// err_envelope also runs inside a destructor, where an escaping exception ends the program.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Answers one call at most once: whichever of resolve, reject and the destructor first sets
// answered_ sends, and the others do nothing. It holds its own reference to the reply, which
// send() passes on.
class PageResponder final : public support::Responder {
 public:
  PageResponder(std::string command, WebKitScriptMessageReply* reply, std::shared_ptr<Link> link)
      : command_(std::move(command)), reply_(webkit_script_message_reply_ref(reply)), link_(std::move(link)) {}

  ~PageResponder() override {
    // The last owner has let go. The exchange gives false only if nothing was sent before, so the
    // page gets an error instead of waiting for ever.
    if (!answered_.exchange(true)) {
      send(err_envelope(json(fmt::format("Command {} ended without an answer", command_))));
    }
  }

  void resolve(std::string json_text) override {
    if (answered_.exchange(true)) return;
    send(ok_envelope(json_text));
  }

  void reject(json error) override {
    if (answered_.exchange(true)) return;
    send(err_envelope(error));
  }

 private:
  void send(std::string envelope) {
    // The reference moves into the closure, which must either give it to the window or release it.
    // The closure captures no `this`, because the responder may be gone before the main loop runs
    // it, as it surely is when the destructor sends.
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    on_main([reply, envelope = valid_utf8(envelope), link = link_]() mutable {
      // Read when the closure runs, not when the answer was given, since the window may have gone
      // in between.
      if (link->window != nullptr) {
        link->window->return_to_page(reply, std::move(envelope));
      } else {
        webkit_script_message_reply_unref(reply);
      }
    });
  }

  std::string command_;
  WebKitScriptMessageReply* reply_;
  std::shared_ptr<Link> link_;
  std::atomic<bool> answered_{false};
};

// Opens a URI with the desktop's default handler, answering the page when the launch has finished.
void launch_uri(const std::string& uri, const std::shared_ptr<support::Responder>& responder) {
  // The launch ends after this function has returned, so the responder travels as boxed user data;
  // take() in the callback frees the box.
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        const std::shared_ptr<support::Responder> responder = HeldResponder::take(data);
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          responder->resolve("null");
        } else {
          responder->reject(json(fmt::format("Failed to open: {}", error ? error->message : "unknown error")));
          if (error) g_error_free(error);
        }
      },
      HeldResponder::hold(responder));
}

updater::UpdaterSettings updater_settings(const UpdaterConfig& config) {
  updater::UpdaterSettings settings{config.endpoint, config.pubkey, config.ca_file, {}};
  // A value of zero keeps the limit the settings were built with; 30 sets a limit of 30 seconds.
  if (config.stall_seconds > 0) settings.stall_limit = std::chrono::seconds(config.stall_seconds);
  return settings;
}

// The keys "date" and "body" are left out, not set to null, when the offer has no date or notes.
json offer_json(const updater::Offer& offer) {
  json value{{"rid", offer.rid}, {"currentVersion", offer.current_version}, {"version", offer.version}};
  if (offer.date) value["date"] = *offer.date;
  if (offer.notes) value["body"] = *offer.notes;
  return value;
}

// Builds the payload of one progress event. A chunk of 4096 bytes under rid 3 gives
// {"rid":3,"event":"Progress","data":{"chunkLength":4096}}; a download of unknown length starts
// with a contentLength of null.
json download_event_json(std::uint64_t rid, const updater::DownloadEvent& event) {
  using Kind = updater::DownloadEvent::Kind;
  switch (event.kind) {
    case Kind::started:
      return {{"rid", rid},
              {"event", "Started"},
              {"data", {{"contentLength", event.content_length ? json(*event.content_length) : json(nullptr)}}}};
    case Kind::progress:
      return {{"rid", rid}, {"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case Kind::finished:
      break;
  }
  return {{"rid", rid}, {"event", "Finished"}, {"data", json::object()}};
}

// Accepts only a number the parser stored as unsigned: 7 passes, while -1, 7.0 and "7" give none.
// Arguments that are not an object give none too, because find() then returns end().
std::optional<std::uint64_t> rid_arg(const json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// A text that is not a call is told the expected shape; other faults pass on the reader's own
// reason. The doubled braces in the format string come out as single ones.
std::expected<records::CommandCall, std::string> read_command_message(std::string_view text) {
  auto call = records::read_command_call(text);
  if (call) return std::move(*call);
  if (call.error().fault == records::CallFault::not_a_call) {
    return std::unexpected(fmt::format("{}: expected {{\"cmd\": name, \"args\": object}}", kInvalidMessage));
  }
  return std::unexpected(fmt::format("{}: {}", kInvalidMessage, call.error().reason));
}

// The result is pasted in unchanged, so it must already be JSON text: null gives {"ok":null},
// whereas a plain string has to go through dump() first to be quoted.
std::string ok_envelope(std::string_view result_json) { return fmt::format("{{\"ok\":{}}}", result_json); }

std::string err_envelope(const json& error) { return "{\"err\":" + dump(error) + "}"; }

// The responder takes a reference of its own, so the caller's reference to `reply` stays the
// caller's.
std::shared_ptr<support::Responder> make_page_responder(std::string command, WebKitScriptMessageReply* reply,
                                                        std::shared_ptr<Link> link) {
  return std::make_shared<PageResponder>(std::move(command), reply, std::move(link));
}

// One reply or one event, waiting its turn.
struct Outgoing {
  // The item owns one reference, released exactly once: by answer(), by close() or when no context
  // could be had.
  WebKitScriptMessageReply* reply;  // null for an event
  std::string text;                 // the envelope, or the event's payload
  std::string event;
};

// Shared between the outbox and the callback of the script under way, so the callback can still
// read it after the outbox is destroyed.
struct PageOutbox::State {
  WebKitWebView* view;  // null once closed
  std::deque<Outgoing> waiting;
  // The context's script has been sent for the reply at the head and has not answered yet.
  bool asking = false;
};

namespace {

// The check lets an event pass without a script error when the document has not defined the
// function.
constexpr const char* kEventScript =
    "if (typeof window.__ombrelEvent === 'function') window.__ombrelEvent(name, payload);";

void send_event(WebKitWebView* view, const Outgoing& event) {
  GVariantBuilder arguments;
  // Both texts must be valid UTF-8 for g_variant_new_string, which PageOutbox::event sees to
  // before queueing them.
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.event.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(event.text.c_str()));
  // No callback is given: nothing waits for an event's script, and its result is ignored.
  webkit_web_view_call_async_javascript_function(view, kEventScript, -1, g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// Uses up the item's reference, so the item must leave the queue afterwards without being released
// again.
void answer(const Outgoing& reply, JSCContext* context) {
  JSCValue* value = jsc_value_new_string(context, reply.text.c_str());
  webkit_script_message_reply_return_value(reply.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply.reply);
}

void ask_for_context(const std::shared_ptr<PageOutbox::State>& state);

// Sends the events at the head; at the first reply, asks for the context it is to be made in.
void send_waiting(const std::shared_ptr<PageOutbox::State>& state) {
  // With event A, reply B and event C waiting, A leaves now, B starts the script and C stays
  // behind it. Callers make sure the view is not null.
  while (!state->waiting.empty() && !state->asking) {
    if (state->waiting.front().reply != nullptr) {
      ask_for_context(state);
      return;
    }
    send_event(state->view, state->waiting.front());
    state->waiting.pop_front();
  }
}

void ask_for_context(const std::shared_ptr<PageOutbox::State>& state) {
  // Set before the script starts, so that send_waiting() does nothing meanwhile and only one
  // script is under way for this outbox.
  state->asking = true;
  // The script's null result is of no interest; its JSCValue is wanted because it carries the
  // context.
  webkit_web_view_call_async_javascript_function(
      state->view, "return null;", -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the box on every way out, while the state itself stays alive until the callback
        // ends.
        const std::unique_ptr<std::shared_ptr<PageOutbox::State>> held(
            static_cast<std::shared_ptr<PageOutbox::State>*>(data));
        const std::shared_ptr<PageOutbox::State>& state = *held;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Cleared before the branches, because send_waiting() in the failure branch would
        // otherwise return at once.
        state->asking = false;
        if (state->view == nullptr) {
          // Closed meanwhile: the waiting items are gone already.
        } else if (value != nullptr) {
          // WebKit's context as it is at this turn of the main loop, which WebKit cannot drop before
          // the replies have been read: everything waiting leaves now, in its order.
          JSCContext* context = jsc_value_get_context(value);
          for (const Outgoing& item : state->waiting) {
            if (item.reply != nullptr) {
              answer(item, context);
            } else {
              send_event(state->view, item);
            }
          }
          // answer() has already used up the replies' references, so this drops only the items.
          state->waiting.clear();
        } else {
          // No page can take this answer any more (its process has ended, or another document
          // replaced it while the script ran); what follows goes on.
          support::log::info(kTarget, "A reply to the page was dropped: {}", error ? error->message : "unknown error");
          // The head is still the reply the script was sent for: while `asking` was set nothing
          // was taken from the front, and new items joined at the back.
          webkit_script_message_reply_unref(state->waiting.front().reply);
          state->waiting.pop_front();
          // Sends the events that follow and starts a new script if another reply is reached, so
          // one failure costs one reply.
          send_waiting(state);
        }
        // The context is borrowed from this value, so the value is released only after the last
        // answer was made in it.
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
      },
      new std::shared_ptr<PageOutbox::State>(state));
}

}  // namespace

// The view is kept without a reference, so close() has to come before the view is destroyed.
PageOutbox::PageOutbox(WebKitWebView* view) : state_(std::make_shared<State>(State{view, {}})) {}

PageOutbox::~PageOutbox() { close(); }

// The reference is taken over even when the outbox is closed, which is why it is released here and
// not left to the caller.
void PageOutbox::reply(WebKitScriptMessageReply* reply, std::string envelope) {
  if (state_->view == nullptr) {
    webkit_script_message_reply_unref(reply);
    return;
  }
  state_->waiting.push_back(Outgoing{reply, std::move(envelope), {}});
  send_waiting(state_);
}

void PageOutbox::event(std::string name, std::string payload) {
  if (state_->view == nullptr) return;
  // Made valid here because events, unlike envelopes, have not been through PageResponder::send.
  state_->waiting.push_back(Outgoing{nullptr, valid_utf8(payload), valid_utf8(name)});
  send_waiting(state_);
}

// The null view marks the outbox as closed, and a script still under way sees it in its callback
// and touches no item. A second call, such as the destructor's after an explicit close, finds an
// empty queue and does no harm.
void PageOutbox::close() {
  state_->view = nullptr;
  for (const Outgoing& item : state_->waiting) {
    if (item.reply != nullptr) webkit_script_message_reply_unref(item.reply);
  }
  state_->waiting.clear();
}

// The context and the window are held by reference and must outlive the bridge.
Bridge::Bridge(const AppContext& context, WindowControl& window, std::filesystem::path data_root,
               std::shared_ptr<support::EventSink> events, std::filesystem::path program)
    : context_(context),
      window_(window),
      data_root_(std::move(data_root)),
      events_(std::move(events)),
      updater_(updater_settings(context.updater), context.version, std::move(program)) {}

// Looks up with find(), so asking about an event adds no entry for it.
bool Bridge::listens(const std::string& event) const {
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void Bridge::handle(std::string_view text, const ReplyFactory& reply) {
  auto message = read_command_message(text);
  if (!message) {
    // A malformed message has no command name, but still gets a responder and so an answer.
    reply(std::string())->reject(json(message.error()));
    return;
  }
  const std::string& command = message->command;
  const std::shared_ptr<support::Responder> responder = reply(command);

  // Checked before the dispatch, so that the shell's operations and the application's commands are
  // subject to the same grants.
  const CallContext call{window_.page_is_local(), context_.window.label};
  if (auto refusal = context_.permissions.check(command, call)) {
    responder->reject(json(*refusal));
    return;
  }
  // Names with this prefix end here: an unknown one is refused and does not reach the
  // application's handler.
  if (command.starts_with("plugin:")) {
    const auto& table = operations();
    auto operation = table.find(command);
    if (operation == table.end()) {
      responder->reject(json(fmt::format("Command {} is not supported by this shell", command)));
      return;
    }
    // Call holds references to locals of this method, so an operation that finishes later must
    // copy the responder, as check_for_update does.
    operation->second(*this, Call{command, message->args, responder});
    return;
  }
  if (!handler_) {
    responder->reject(json(records::command_not_found_text(command)));
    return;
  }
  try {
    // The arguments are moved out, so the message must not be read for them afterwards. The
    // responder is kept for the catch below; if the handler had already answered, a PageResponder
    // ignores the second answer.
    handler_(support::Invocation{command, std::move(message->args), responder});
  } catch (const std::exception& e) {
    support::log::error(kTarget, "Command {} failed: {}", command, e.what());
    responder->reject(json(fmt::format("Command {} failed: {}", command, e.what())));
  }
}

// Built once, on first use. The keys view string literals, which last as long as the program, and
// the lambdas capture nothing, so they convert to plain function pointers. A new entry also needs
// a grant, since handle() checks permissions first.
const std::map<std::string_view, Bridge::Operation>& Bridge::operations() {
  static const std::map<std::string_view, Operation> table{
      {"plugin:event|listen", [](Bridge& b, const Call& c) { b.listen(c); }},
      {"plugin:event|unlisten", [](Bridge& b, const Call& c) { b.unlisten(c); }},
      {"plugin:window|show",
       [](Bridge& b, const Call& c) {
         b.window_.show();
         c.responder->resolve("null");
       }},
      {"plugin:window|set_focus",
       [](Bridge& b, const Call& c) {
         b.window_.focus();
         c.responder->resolve("null");
       }},
      {"plugin:window|is_visible",
       [](Bridge& b, const Call& c) { c.responder->resolve(b.window_.visible() ? "true" : "false"); }},
      {"plugin:app|version",
       [](Bridge& b, const Call& c) { c.responder->resolve(dump(json(std::string(b.context_.identity.version)))); }},
      {"plugin:app|name",
       [](Bridge& b, const Call& c) {
         // resolve() takes JSON text, so a plain string is quoted and escaped by dump() first.
         c.responder->resolve(dump(json(std::string(b.context_.identity.product_name))));
       }},
      {"plugin:app|identifier",
       [](Bridge& b, const Call& c) {
         c.responder->resolve(dump(json(std::string(b.context_.identity.identifier))));
       }},
      {"plugin:dialog|message", [](Bridge& b, const Call& c) { b.ask(c); }},
      {"plugin:opener|open_url", [](Bridge& b, const Call& c) { b.open_url(c); }},
      {"plugin:opener|open_path", [](Bridge& b, const Call& c) { b.open_path(c); }},
      {"plugin:process|restart",
       [](Bridge& b, const Call& c) {
         c.responder->resolve("null");
         b.window_.restart();
       }},
      {"plugin:updater|check", [](Bridge& b, const Call& c) { b.check_for_update(c); }},
      {"plugin:updater|download_and_install", [](Bridge& b, const Call& c) { b.install_update(c); }},
      {"plugin:resources|close", [](Bridge& b, const Call& c) { b.close_resource(c); }},
      {"plugin:clipboard|write_text", [](Bridge& b, const Call& c) { b.write_clipboard_text(c); }},
  };
  return table;
}

void Bridge::listen(const Call& call) {
  auto event = support::string_member(call.args, "event");
  if (!event) {
    call.responder->reject(json(fmt::format("invalid args `event` for command `{}`", call.command)));
    return;
  }
  // The first id is 1, and the counter runs across all events. forget_listeners() does not reset
  // it, so an id held by an earlier document cannot match a listener of the next one.
  const std::uint64_t id = ++next_listener_;
  listeners_[*event].insert(id);
  call.responder->resolve(std::to_string(id));
}

void Bridge::unlisten(const Call& call) {
  auto event = support::string_member(call.args, "event");
  auto id = call.args.find("eventId");
  if (!event) {
    call.responder->reject(json(fmt::format("invalid args `event` for command `{}`", call.command)));
    return;
  }
  if (id == call.args.end() || !id->is_number_unsigned()) {
    call.responder->reject(json(fmt::format("invalid args `eventId` for command `{}`", call.command)));
    return;
  }
  // An unknown event or id is no error: the page still gets null. The last listener takes the
  // event's entry with it, so the map keeps no empty sets from here.
  if (auto it = listeners_.find(*event); it != listeners_.end()) {
    it->second.erase(id->get<std::uint64_t>());
    if (it->second.empty()) listeners_.erase(it);
  }
  call.responder->resolve("null");
}

// Members that string_member does not find get a default, the title that of the window. The window
// answers through the responder once the user has chosen.
void Bridge::ask(const Call& call) {
  auto text = [&](const char* key, std::string_view fallback) {
    return support::string_member(call.args, key).value_or(std::string(fallback));
  };
  window_.ask(MessageDialogRequest{text("kind", "info"), text("title", context_.window.title), text("message", ""),
                                   text("okLabel", "OK"), text("cancelLabel", "Cancel")},
              call.responder);
}

namespace {

// The clipboard's text while the shell owns it: given to whoever asks with its length, so that a
// NUL in it is given as well (WebKit hands the clipboard a text as a C string, which ends at its
// first NUL).
void give_clipboard_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
  // May run many times, once for each request, so the text is only read here and stays owned by
  // the clipboard.
  const auto* text = static_cast<const std::string*>(owned);
  gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
}

// GTK calls this when the clipboard's contents are replaced or cleared, which ends the life of the
// string made in write_clipboard_text.
void forget_clipboard_text(GtkClipboard*, gpointer owned) { delete static_cast<std::string*>(owned); }

}  // namespace

void Bridge::write_clipboard_text(const Call& call) {
  auto text = support::string_member(call.args, "text");
  if (!text) {
    call.responder->reject(json("invalid args `text` for command `write_text`"));
    return;
  }
  // GTK's list of text formats is turned into the array that the clipboard call takes. Each has
  // info 0, because give_clipboard_text serves them all alike.
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // On the heap because GTK reads the text through this pointer long after the method has
  // returned.
  auto* owned = new std::string(std::move(*text));
  const bool taken =
      gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, static_cast<guint>(count),
                                  give_clipboard_text, forget_clipboard_text, owned) != FALSE;
  gtk_target_table_free(targets, count);
  if (!taken) {
    // When the call fails GTK uses neither callback, so the string has to be freed here.
    delete owned;
    call.responder->reject(json("The clipboard could not be written"));
    return;
  }
  call.responder->resolve("null");
}

void Bridge::open_url(const Call& call) {
  auto url = support::string_member(call.args, "url");
  if (!url) {
    call.responder->reject(json("invalid args `url` for command `open_url`"));
    return;
  }
  // The grant handle() checked covers the command, not the address. The address must also match
  // the grant's scope, and a grant without a scope, or with an id that finds none, refuses every
  // URL.
  const Grant* grant = context_.permissions.find("plugin:opener|open_url");
  const CommandScope* scope = grant && grant->scope_id ? context_.permissions.scope(*grant->scope_id) : nullptr;
  if (scope == nullptr || !url_in_scope(*scope, *url)) {
    call.responder->reject(json(fmt::format("Not allowed to open url {}", *url)));
    return;
  }
  launch_uri(*url, call.responder);
}

void Bridge::open_path(const Call& call) {
  auto text = support::string_member(call.args, "path");
  if (!text) {
    call.responder->reject(json("invalid args `path` for command `open_path`"));
    return;
  }
  const std::filesystem::path path = *text;
  const Grant* grant = context_.permissions.find("plugin:opener|open_path");
  const CommandScope* scope = grant && grant->scope_id ? context_.permissions.scope(*grant->scope_id) : nullptr;
  // An empty data root refuses every path, whatever the scope says.
  if (scope == nullptr || data_root_.empty() || !path_in_scope(*scope, path, data_root_)) {
    call.responder->reject(json(fmt::format("Not allowed to open path {}", path.string())));
    return;
  }
  // Open exactly the resolved path that was checked.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  gchar* uri = ec ? nullptr : g_filename_to_uri(resolved.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    call.responder->reject(json(fmt::format("Not allowed to open path {}", path.string())));
    return;
  }
  launch_uri(uri, call.responder);
  g_free(uri);
}

// The updater answers from its worker threads; responders and the event sink hand over to the main
// thread themselves.
void Bridge::check_for_update(const Call& call) {
  // Captures a copy of the responder only, as the Call is gone when the answer comes. An error
  // rejects, no offer resolves to null and an offer to its JSON.
  updater_.check([responder = call.responder](std::expected<std::optional<updater::Offer>, std::string> result) {
    if (!result) {
      responder->reject(json(result.error()));
    } else if (!*result) {
      responder->resolve("null");
    } else {
      responder->resolve(dump(offer_json(**result)));
    }
  });
}

void Bridge::install_update(const Call& call) {
  auto rid = rid_arg(call.args);
  if (!rid) {
    call.responder->reject(json(fmt::format("invalid args `rid` for command `{}`", call.command)));
    return;
  }
  // The callbacks hold copies of the sink, the id and the responder, not the bridge. Without a
  // sink the download runs with no progress reported.
  updater_.download_and_install(
      *rid,
      [events = events_, rid = *rid](const updater::DownloadEvent& event) {
        if (events) records::emit(*events, records::events::update_download, download_event_json(rid, event));
      },
      [responder = call.responder](std::expected<void, std::string> result) {
        if (result) {
          responder->resolve("null");
        } else {
          responder->reject(json(result.error()));
        }
      });
}

void Bridge::close_resource(const Call& call) {
  auto rid = rid_arg(call.args);
  if (!rid) {
    call.responder->reject(json(fmt::format("invalid args `rid` for command `{}`", call.command)));
    return;
  }
  // False means that no resource has this id, which the page learns as a rejection.
  if (!updater_.close(*rid)) {
    call.responder->reject(json(fmt::format("No resource is held under id {}", *rid)));
    return;
  }
  call.responder->resolve("null");
}

}  // namespace ombrel::shell
