#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/data_dir.hpp"
#include "lib/logging.hpp"
#include "lib/menu.hpp"
#include "lib/window_state.hpp"
#include "shell/menu_bar.hpp"
#include "shell/window_geometry.hpp"
#include "support/log.hpp"

namespace ombrel::shell {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "ombrel_lib";
constexpr const char* kScheme = "ombrel";
constexpr const char* kStartUri = "ombrel://localhost/";
constexpr const char* kHandlerName = "ombrel";
constexpr const char* kUpdaterUnavailable =
    "Updates are not available: the update service cannot be reached from this build";

class Shell;

// Shared with whatever may outlive the shell on other threads (responders, the event sink, the exit
// control). `shell` is read and cleared on the main thread only; `open` may be read anywhere.
struct Link {
  Shell* shell = nullptr;
  std::atomic<bool> open{true};
};

// Runs `fn` on the main thread at the next turn of the GTK main loop (never inline, so callers on
// the main thread are not re-entered).
void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Answers one call of the page with the envelope {"ok": …} or {"err": …}, on the main thread.
class BridgeResponder final : public support::Responder {
 public:
  BridgeResponder(std::string command, WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<Link> link)
      : command_(std::move(command)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        link_(std::move(link)) {}

  ~BridgeResponder() override {
    if (!answered_.exchange(true)) {
      send(fmt::format("{{\"err\":{}}}", dump(json(fmt::format("Command {} ended without an answer", command_)))));
    }
  }

  void resolve(std::string json_text) override {
    if (answered_.exchange(true)) return;
    send("{\"ok\":" + json_text + "}");
  }

  void reject(json error) override {
    if (answered_.exchange(true)) return;
    send("{\"err\":" + dump(error) + "}");
  }

 private:
  void send(std::string envelope) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    on_main([reply, context, envelope = valid_utf8(envelope), link = link_] {
      if (link->shell != nullptr) {
        JSCValue* value = jsc_value_new_string(context, envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::string command_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<Link> link_;
  std::atomic<bool> answered_{false};
};

class ShellEventSink final : public support::EventSink {
 public:
  explicit ShellEventSink(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  bool emit(std::string_view event, std::string payload_json) override;

 private:
  std::shared_ptr<Link> link_;
};

class ShellExitControl final : public support::ExitControl {
 public:
  ShellExitControl(std::shared_ptr<Link> link, std::thread::id main_thread)
      : link_(std::move(link)), main_thread_(main_thread) {}
  void exit(int code) override;
  void restart() override;

 private:
  std::shared_ptr<Link> link_;
  std::thread::id main_thread_;
};

class Shell {
 public:
  Shell(AppContext context, ShellOptions options)
      : context_(std::move(context)), options_(std::move(options)), link_(std::make_shared<Link>()) {
    link_->shell = this;
    events_ = std::make_shared<ShellEventSink>(link_);
    exit_control_ = std::make_shared<ShellExitControl>(link_, std::this_thread::get_id());
    window_state_path_ = lib::window_state_path();
    if (auto root = app_state::user_data_root()) data_root_ = *root;
  }

  ~Shell() {
    link_->open = false;
    link_->shell = nullptr;
  }

  void build();
  void run_setup(const SetupStep& setup);
  int finish();

  void deliver_event(const std::string& name, const std::string& payload);
  void request_exit(int code);
  void request_restart();

 private:
  // Signal handlers.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void build_window();
  void set_window_icon();
  void serve(WebKitURISchemeRequest* request);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_shell_command(const std::string& command, const json& args, const std::shared_ptr<support::Responder>& responder);
  void show_message_dialog(const json& args, const std::shared_ptr<support::Responder>& responder);
  void open_url(const json& args, const std::shared_ptr<support::Responder>& responder);
  void open_path(const json& args, const std::shared_ptr<support::Responder>& responder);
  void menu_item_activated(const lib::MenuItem& item);
  void show_window();
  void close_window();
  bool page_is_local() const;

  AppContext context_;
  ShellOptions options_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<ShellEventSink> events_;
  std::shared_ptr<ShellExitControl> exit_control_;
  std::optional<std::filesystem::path> window_state_path_;
  std::filesystem::path data_root_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;

  CommandHandler handler_;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_listener_ = 0;
  int exit_code_ = 0;
  bool restart_requested_ = false;
  bool window_gone_ = false;
};

bool ShellEventSink::emit(std::string_view event, std::string payload_json) {
  if (!link_->open.load()) return false;
  on_main([link = link_, name = std::string(event), payload = std::move(payload_json)] {
    if (link->shell != nullptr) link->shell->deliver_event(name, payload);
  });
  return true;
}

void ShellExitControl::exit(int code) {
  on_main([link = link_, code] {
    if (link->shell != nullptr) link->shell->request_exit(code);
  });
}

void ShellExitControl::restart() {
  on_main([link = link_] {
    if (link->shell != nullptr) link->shell->request_restart();
  });
  // The caller never continues: the process is replaced once the main loop has wound down. On the
  // main thread itself that must happen after this call returns, so it is the one exception.
  if (std::this_thread::get_id() == main_thread_) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- window, view and menu ------------------------------------------------------------------

void Shell::build() {
  if (context_.window.dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  // WebKit keeps its own storage (the page's local storage) in a folder of its own beside ours.
  const std::string data_dir = (app_state::app_data_dir() / "webview").string();
  const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / "ombrel" / "webview").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  webkit_web_context_register_uri_scheme(web_context_, kScheme, &Shell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
  }

  content_manager_ = webkit_user_content_manager_new();
  g_signal_connect(content_manager_, "script-message-with-reply-received::ombrel",
                   G_CALLBACK(&Shell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kHandlerName, nullptr);

  build_window();
}

void Shell::build_window() {
  const WindowConfig& config = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);

  // The minimum is the initial size, except on a monitor too small for it: there the work area is
  // the minimum, so the window still fits.
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) hints.min_width = std::min(hints.min_width, area.width);
    if (area.height > 0) hints.min_height = std::min(hints.min_height, area.height);
  }
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: #{:02X}{:02X}{:02X}; }}", config.background[0],
                                       config.background[1], config.background[2]);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  set_window_icon();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // For developers: OMBREL_WEBVIEW_CONSOLE=1 copies the page's console messages to standard output.
  if (const char* console = g_getenv("OMBREL_WEBVIEW_CONSOLE"); console && *console) {
    g_object_set(settings, "enable-write-console-messages-to-stdout", TRUE, nullptr);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_manager_, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  const GdkRGBA background{config.background[0] / 255.0, config.background[1] / 255.0, config.background[2] / 255.0,
                           config.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(&Shell::on_view_close), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* menu_bar =
      build_menu_bar(GTK_WINDOW(window_), [this](const lib::MenuItem& item) { menu_item_activated(item); });
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);  // the window itself stays hidden until the page shows it

  track_window_flags(window);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_destroy), this);
}

void Shell::set_window_icon() {
  GList* icons = nullptr;
  for (const AssetEntry& entry : context_.icons.list()) {
    if (!entry.path.ends_with(".png")) continue;
    auto bytes = context_.icons.get(entry.path);
    if (!bytes || !*bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>((*bytes)->data()), (*bytes)->size(),
                                            nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  if (icons != nullptr) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
}

void Shell::menu_item_activated(const lib::MenuItem& item) {
  using K = lib::MenuItemKind;
  switch (item.kind) {
    case K::Command:
      if (auto payload = lib::menu_command_payload(item.id)) {
        if (!events_->emit("menu-command", dump(json(std::string(*payload))))) {
          support::log::error(kTarget, "Failed to emit menu command event: {}", "the window is closed");
        }
      }
      break;
    case K::Cut: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT); break;
    case K::Copy: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY); break;
    case K::Paste: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE); break;
    case K::SelectAll: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case K::CloseWindow: gtk_window_close(GTK_WINDOW(window_)); break;
    case K::Minimize: gtk_window_iconify(GTK_WINDOW(window_)); break;
    case K::Maximize:
      if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
        gtk_window_unmaximize(GTK_WINDOW(window_));
      } else {
        gtk_window_maximize(GTK_WINDOW(window_));
      }
      break;
    case K::About: {
      const std::string name(context_.identity.product_name);
      const std::string version(context_.identity.version);
      gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", name.c_str(), "version", version.c_str(), nullptr);
      break;
    }
    case K::Separator: break;
  }
}

void Shell::show_window() {
  if (window_gone_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// ---- start-up, close, exit and restart ----------------------------------------------------------

void Shell::run_setup(const SetupStep& setup) {
  // The page starts loading now; its calls are handled once the main loop runs, after setup.
  webkit_web_view_load_uri(view_, kStartUri);

  ShellServices services{events_, exit_control_};
  auto handler = setup(services);
  if (!handler) lib::fatal_startup_error("Failed to initialize application state: " + handler.error());
  handler_ = std::move(*handler);

  restore_window_state(GTK_WINDOW(window_), window_state_path_);

  // If the page has not shown the window after 5 seconds, show it anyway.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 5,
      [](gpointer data) -> gboolean {
        auto& link = *static_cast<std::shared_ptr<Link>*>(data);
        if (link->shell != nullptr) link->shell->show_window();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Link>(link_), [](gpointer data) { delete static_cast<std::shared_ptr<Link>*>(data); });
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  save_window_state(GTK_WINDOW(self->window_), self->window_state_path_);
  auto listening = self->listeners_.find("close-requested");
  if (listening != self->listeners_.end() && !listening->second.empty()) {
    // The page decides (through the core's lifecycle commands); the window stays.
    self->deliver_event("close-requested", "null");
    return TRUE;
  }
  return FALSE;
}

void Shell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  self->window_gone_ = true;
  self->link_->open = false;
  gtk_main_quit();
}

void Shell::on_view_close(WebKitWebView*, gpointer data) {
  // The automation session (or the page) closed the view: the window goes with it.
  static_cast<Shell*>(data)->close_window();
}

void Shell::close_window() {
  if (window_gone_) return;
  save_window_state(GTK_WINDOW(window_), window_state_path_);
  gtk_widget_destroy(window_);
}

void Shell::request_exit(int code) {
  exit_code_ = code;
  close_window();
}

void Shell::request_restart() {
  restart_requested_ = true;
  close_window();
}

int Shell::finish() {
  link_->open = false;
  if (!restart_requested_) return exit_code_;
  std::vector<char*> argv;
  for (std::string& argument : options_.argv) argv.push_back(argument.data());
  argv.push_back(nullptr);
  lib::shutdown_logging();
  ::execv("/proc/self/exe", argv.data());
  support::log::error(kTarget, "Failed to restart the application: {}", std::strerror(errno));
  lib::shutdown_logging();
  // The task that asked for the restart waits forever on a runtime thread; ending the process here
  // keeps the runtime's shutdown from waiting for it.
  std::_Exit(1);
}

// ---- automation (WebKitWebDriver) --------------------------------------------------------------

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(shell->context_.identity.product_name);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(shell->context_.version.major),
                                      static_cast<guint64>(shell->context_.version.minor),
                                      static_cast<guint64>(shell->context_.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_create_view), shell);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->show_window();
  return shell->view_;
}

// ---- the page's origin and navigation ----------------------------------------------------------

bool Shell::page_is_local() const {
  const gchar* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && g_str_has_prefix(uri, kStartUri);
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has no listeners yet.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(self)->listeners_.clear();
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  const bool own_page = uri.starts_with(kStartUri) || uri == "about:blank";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the page, or a new window: refused. A link the user followed to an https address
  // opens in the system's browser instead.
  const bool user_link = webkit_navigation_action_is_user_gesture(action) &&
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (user_link && uri.starts_with("https://")) {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- serving the embedded page ------------------------------------------------------------------

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->serve(request);
}

void Shell::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [&](GQuark domain, int code, const std::string& message) {
    GError* error = g_error_new_literal(domain, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!uri.starts_with(kStartUri)) {
    fail(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    return;
  }
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto served = context_.assets.serve(path ? path : "/");
  if (!served) {
    support::log::error(kTarget, "Failed to serve {}: {}", uri, served.error());
    fail(G_IO_ERROR, G_IO_ERROR_FAILED, served.error());
    return;
  }
  const gsize size = served->body.size();
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // Once headers are given, WebKit takes the content type from them only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- the bridge --------------------------------------------------------------------------------

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  static_cast<Shell*>(self)->handle_message(value, reply);
  return TRUE;
}

void Shell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  json message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  const bool well_formed = message.is_object() && message.contains("cmd") && message["cmd"].is_string();
  const std::string command = well_formed ? message["cmd"].get<std::string>() : std::string();
  auto responder = std::make_shared<BridgeResponder>(command, reply, jsc_value_get_context(value), link_);
  if (!well_formed) {
    responder->reject(json("Invalid command message: expected {\"cmd\": name, \"args\": object}"));
    return;
  }
  json args = message.contains("args") ? message["args"] : json::object();

  const CallContext call{page_is_local(), context_.window.label};
  if (auto refusal = context_.permissions.check(command, call)) {
    responder->reject(json(*refusal));
    return;
  }
  if (command.starts_with("plugin:")) {
    handle_shell_command(command, args, responder);
    return;
  }
  if (!handler_) {
    responder->reject(json(fmt::format("Command {} not found", command)));
    return;
  }
  try {
    handler_(support::Invocation{command, std::move(args), responder});
  } catch (const std::exception& e) {
    support::log::error(kTarget, "Command {} failed: {}", command, e.what());
    responder->reject(json(fmt::format("Command {} failed: {}", command, e.what())));
  }
}

void Shell::handle_shell_command(const std::string& command, const json& args,
                                 const std::shared_ptr<support::Responder>& responder) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bad_args = [&](const char* key) {
    responder->reject(json(fmt::format("invalid args `{}` for command `{}`", key, command)));
  };

  if (command == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event) return bad_args("event");
    const std::uint64_t id = ++next_listener_;
    listeners_[*event].insert(id);
    responder->resolve(std::to_string(id));
  } else if (command == "plugin:event|unlisten") {
    auto event = text_arg("event");
    auto id = args.find("eventId");
    if (!event) return bad_args("event");
    if (id == args.end() || !id->is_number_unsigned()) return bad_args("eventId");
    if (auto it = listeners_.find(*event); it != listeners_.end()) {
      it->second.erase(id->get<std::uint64_t>());
      if (it->second.empty()) listeners_.erase(it);
    }
    responder->resolve("null");
  } else if (command == "plugin:window|show") {
    show_window();
    responder->resolve("null");
  } else if (command == "plugin:window|set_focus") {
    if (!window_gone_) gtk_window_present(GTK_WINDOW(window_));
    responder->resolve("null");
  } else if (command == "plugin:window|is_visible") {
    responder->resolve(!window_gone_ && gtk_widget_get_visible(window_) ? "true" : "false");
  } else if (command == "plugin:app|version") {
    responder->resolve(dump(json(std::string(context_.identity.version))));
  } else if (command == "plugin:app|name") {
    responder->resolve(dump(json(std::string(context_.identity.product_name))));
  } else if (command == "plugin:app|identifier") {
    responder->resolve(dump(json(std::string(context_.identity.identifier))));
  } else if (command == "plugin:dialog|message") {
    show_message_dialog(args, responder);
  } else if (command == "plugin:opener|open_url") {
    open_url(args, responder);
  } else if (command == "plugin:opener|open_path") {
    open_path(args, responder);
  } else if (command == "plugin:process|restart") {
    responder->resolve("null");
    request_restart();
  } else if (command == "plugin:updater|check" || command == "plugin:updater|download_and_install") {
    responder->reject(json(kUpdaterUnavailable));
  } else if (command == "plugin:resources|close") {
    responder->resolve("null");
  } else {
    responder->reject(json(fmt::format("Command {} is not supported by this shell", command)));
  }
}

void Shell::show_message_dialog(const json& args, const std::shared_ptr<support::Responder>& responder) {
  auto text = [&](const char* key, const char* fallback) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  const std::string kind = text("kind", "info");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(window_gone_ ? nullptr : GTK_WINDOW(window_), GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", text("message", "").c_str());
  const std::string title = text("title", context_.window.title.data());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), text("cancelLabel", "Cancel").c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text("okLabel", "OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new std::shared_ptr<support::Responder>(responder);
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        (*static_cast<std::shared_ptr<support::Responder>*>(data))->resolve(response == GTK_RESPONSE_OK ? "true" : "false");
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      pending, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<support::Responder>*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

namespace {

// Opens a URI with the desktop's default handler, answering the page when the launch has finished.
void launch_uri(const std::string& uri, const std::shared_ptr<support::Responder>& responder) {
  auto* pending = new std::shared_ptr<support::Responder>(responder);
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<support::Responder>> owner(static_cast<std::shared_ptr<support::Responder>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*owner)->resolve("null");
        } else {
          (*owner)->reject(json(fmt::format("Failed to open: {}", error ? error->message : "unknown error")));
          if (error) g_error_free(error);
        }
      },
      pending);
}

}  // namespace

void Shell::open_url(const json& args, const std::shared_ptr<support::Responder>& responder) {
  auto it = args.find("url");
  if (it == args.end() || !it->is_string()) {
    responder->reject(json("invalid args `url` for command `open_url`"));
    return;
  }
  const std::string url = it->get<std::string>();
  const Grant* grant = context_.permissions.find("plugin:opener|open_url");
  const CommandScope* scope = grant && grant->scope_id ? context_.permissions.scope(*grant->scope_id) : nullptr;
  if (scope == nullptr || !url_in_scope(*scope, url)) {
    responder->reject(json(fmt::format("Not allowed to open url {}", url)));
    return;
  }
  launch_uri(url, responder);
}

void Shell::open_path(const json& args, const std::shared_ptr<support::Responder>& responder) {
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) {
    responder->reject(json("invalid args `path` for command `open_path`"));
    return;
  }
  const std::filesystem::path path = it->get<std::string>();
  const Grant* grant = context_.permissions.find("plugin:opener|open_path");
  const CommandScope* scope = grant && grant->scope_id ? context_.permissions.scope(*grant->scope_id) : nullptr;
  if (scope == nullptr || data_root_.empty() || !path_in_scope(*scope, path, data_root_)) {
    responder->reject(json(fmt::format("Not allowed to open path {}", path.string())));
    return;
  }
  // Open exactly the resolved path that was checked.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  gchar* uri = ec ? nullptr : g_filename_to_uri(resolved.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    responder->reject(json(fmt::format("Not allowed to open path {}", path.string())));
    return;
  }
  launch_uri(uri, responder);
  g_free(uri);
}

// ---- events ------------------------------------------------------------------------------------

void Shell::deliver_event(const std::string& name, const std::string& payload) {
  if (window_gone_) return;
  auto listening = listeners_.find(name);
  if (listening == listeners_.end() || listening->second.empty()) return;  // nobody listens: dropped
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(valid_utf8(name).c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(valid_utf8(payload).c_str()));
  // The payload travels as an argument, never as script text.
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__ombrelEvent === 'function') window.__ombrelEvent(name, payload);", -1,
      g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int run(AppContext context, ShellOptions options, SetupStep setup) {
  if (!gtk_init_check(nullptr, nullptr)) lib::fatal_startup_error("building the application failed: cannot open the display");
  auto shell = std::make_unique<Shell>(std::move(context), std::move(options));
  shell->build();
  shell->run_setup(setup);
  gtk_main();
  return shell->finish();
}

}  // namespace ombrel::shell
