#include "shell/window.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/data_dir.hpp"
#include "application/logging.hpp"
#include "application/window_state.hpp"
#include "records/events.hpp"
#include "shell/menu_bar.hpp"
#include "shell/scheme.hpp"
#include "shell/window_geometry.hpp"
#include "support/log.hpp"

namespace ombrel::shell {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "ombrel_lib";
constexpr const char* kHandlerName = "ombrel";

class WindowEventSink final : public support::EventSink {
 public:
  explicit WindowEventSink(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  bool emit(std::string_view event, std::string payload_json) override {
    if (!link_->open.load()) return false;
    on_main([link = link_, name = std::string(event), payload = std::move(payload_json)] {
      if (link->window != nullptr) link->window->deliver_event(name, payload);
    });
    return true;
  }

 private:
  std::shared_ptr<Link> link_;
};

class WindowExitControl final : public support::ExitControl {
 public:
  WindowExitControl(std::shared_ptr<Link> link, std::thread::id main_thread)
      : link_(std::move(link)), main_thread_(main_thread) {}

  void exit(int code) override {
    on_main([link = link_, code] {
      if (link->window != nullptr) link->window->request_exit(code);
    });
  }

  void restart() override {
    on_main([link = link_] {
      if (link->window != nullptr) link->window->restart();
    });
    // The caller never continues: the process is replaced once the main loop has wound down. On
    // the main thread itself that must happen after this call returns, so it is the one exception.
    if (std::this_thread::get_id() == main_thread_) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  std::shared_ptr<Link> link_;
  std::thread::id main_thread_;
};

std::filesystem::path data_root() {
  auto root = app_state::user_data_root();
  return root ? *root : std::filesystem::path();
}

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE: return true;
    default: return false;
  }
}

// The key of one of the menu's editing items (Cut, Copy, Paste, Select All), by its accelerator.
bool is_editing_accelerator(const GdkEventKey& event) {
  using K = application::MenuItemKind;
  const auto modifiers = static_cast<GdkModifierType>(event.state & gtk_accelerator_get_default_mod_mask());
  const guint key = gdk_keyval_to_lower(event.keyval);
  for (const application::Submenu& submenu : application::application_menu()) {
    for (const application::MenuItem& item : submenu.items) {
      if (item.kind != K::Cut && item.kind != K::Copy && item.kind != K::Paste && item.kind != K::SelectAll) continue;
      guint item_key = 0;
      GdkModifierType item_modifiers{};
      gtk_accelerator_parse(std::string(item.accelerator).c_str(), &item_key, &item_modifiers);
      if (item_key != 0 && item_key == key && item_modifiers == modifiers) return true;
    }
  }
  return false;
}

// GTK activates a window's accelerators before the focused widget sees the key, so the menu's
// Select All would select the whole page even in a field or a pane that selects its own text. The
// editing keys go to the focused widget first; only a key it leaves runs the menu's command. The
// web view takes every key at once and asks the page afterwards: a key the page leaves comes back
// to the window, and the view then lets it pass, so it reaches the menu on that second round.
gboolean on_window_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (!is_editing_accelerator(*event)) return FALSE;
  GtkWindow* window = GTK_WINDOW(widget);
  if (!gtk_window_propagate_key_event(window, event)) gtk_window_activate_key(window, event);
  // Never to the window's own handling, which would hand the key to the view once more.
  return TRUE;
}

// The menu's Select All does what Ctrl+A does where the page has its focus: the focused element is
// handed the key first (a pane of text selects its own text then), and only a key it leaves runs
// the view's Select All, which selects the focused field's text or the page.
constexpr const char* kSelectAllKeyScript =
    "const key = new KeyboardEvent('keydown',"
    " {key: 'a', code: 'KeyA', ctrlKey: true, bubbles: true, cancelable: true});"
    " return (document.activeElement ?? document.body).dispatchEvent(key);";

void select_all(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(
      view, kSelectAllKeyScript, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        auto* view = WEBKIT_WEB_VIEW(source);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
        const bool taken = value != nullptr && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        if (!taken) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      },
      nullptr);
}

}  // namespace

const char* const kDragAreaHitScript =
    "const target = document.elementFromPoint(x, y);"
    " return target !== null && target.closest('[data-window-drag-region]') !== null;";

void hit_test_drag_area(WebKitWebView* view, double x, double y, std::function<void(bool)> done) {
  // The page measures in CSS pixels, the view in its own: they differ by the zoom level.
  const double zoom = webkit_web_view_get_zoom_level(view);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "x", g_variant_new_double(zoom > 0 ? x / zoom : x));
  g_variant_builder_add(&arguments, "{sv}", "y", g_variant_new_double(zoom > 0 ? y / zoom : y));
  webkit_web_view_call_async_javascript_function(
      view, kDragAreaHitScript, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool inside = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        (*done)(inside);
      },
      new std::function<void(bool)>(std::move(done)));
}

// ---- the question box and the context menu ------------------------------------------------------

GtkWidget* build_message_dialog(GtkWindow* parent, const MessageDialogRequest& request) {
  const GtkMessageType type = request.kind == "warning" ? GTK_MESSAGE_WARNING
                              : request.kind == "error" ? GTK_MESSAGE_ERROR
                                                        : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return dialog;
}

bool keep_editing_items(WebKitContextMenu* menu, bool editable) {
  if (!editable) {
    webkit_context_menu_remove_all(menu);
    return false;
  }
  // Separators stay only between kept items, one at a time.
  std::vector<WebKitContextMenuItem*> dropped;
  WebKitContextMenuItem* pending_separator = nullptr;
  bool kept_any = false;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!kept_any || pending_separator != nullptr) {
        dropped.push_back(item);
      } else {
        pending_separator = item;
      }
    } else if (is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      kept_any = true;
      pending_separator = nullptr;
    } else {
      dropped.push_back(item);
    }
  }
  if (pending_separator != nullptr) dropped.push_back(pending_separator);
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  return kept_any;
}

// ---- window, view and menu ------------------------------------------------------------------

MainWindow::MainWindow(AppContext context, ShellOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      link_(std::make_shared<Link>()),
      events_(std::make_shared<WindowEventSink>(link_)),
      bridge_(context_, *this, data_root(), events_, options_.program) {
  link_->window = this;
  exit_control_ = std::make_shared<WindowExitControl>(link_, std::this_thread::get_id());
  window_state_path_ = application::window_state_path();
}

MainWindow::~MainWindow() {
  link_->open = false;
  link_->window = nullptr;
}

void MainWindow::build() {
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

  register_page_scheme(web_context_, context_.assets);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&MainWindow::on_automation_started), this);
  }

  content_manager_ = webkit_user_content_manager_new();
  g_signal_connect(content_manager_, "script-message-with-reply-received::ombrel",
                   G_CALLBACK(&MainWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kHandlerName, nullptr);

  build_window();
}

void MainWindow::build_window() {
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
  if (monitor == nullptr && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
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
  outbox_ = std::make_unique<PageOutbox>(view_);
  const GdkRGBA background{config.background[0] / 255.0, config.background[1] / 255.0, config.background[2] / 255.0,
                           config.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&MainWindow::on_context_menu), this);
  g_signal_connect(view_, "create", G_CALLBACK(&MainWindow::on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(&MainWindow::on_view_close), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&MainWindow::on_web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&MainWindow::on_button_press), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* menu_bar =
      build_menu_bar(GTK_WINDOW(window_), [this](const application::MenuItem& item) { menu_item_activated(item); });
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);  // the window itself stays hidden until the page shows it

  track_window_flags(window);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_window_key_press), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);
}

void MainWindow::set_window_icon() {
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

void MainWindow::menu_item_activated(const application::MenuItem& item) {
  using K = application::MenuItemKind;
  switch (item.kind) {
    case K::Command:
      if (auto payload = application::menu_command_payload(item.id)) {
        if (!records::emit(*events_, records::events::menu_command, std::string(*payload))) {
          support::log::error(kTarget, "Failed to emit menu command event: {}", "the window is closed");
        }
      }
      break;
    case K::Cut: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT); break;
    case K::Copy: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY); break;
    case K::Paste: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE); break;
    case K::SelectAll: select_all(view_); break;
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

void MainWindow::show() {
  if (window_gone_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::focus() {
  if (!window_gone_) gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::begin_move_drag(const Press& press) {
  if (window_gone_) return;
  // The page answers while the button is normally still down. After a quick click it may be up
  // already, and a move then would follow the pointer with no button held.
  GdkWindow* surface = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (surface == nullptr || pointer == nullptr) return;
  GdkModifierType state{};
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &state);
  if ((state & GDK_BUTTON1_MASK) == 0) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
}

bool MainWindow::visible() const { return !window_gone_ && gtk_widget_get_visible(window_); }

void MainWindow::ask(const MessageDialogRequest& request, std::shared_ptr<support::Responder> responder) {
  GtkWidget* dialog = build_message_dialog(window_gone_ ? nullptr : GTK_WINDOW(window_), request);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        HeldResponder::of(data).resolve(response == GTK_RESPONSE_OK ? "true" : "false");
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      HeldResponder::hold(std::move(responder)), &HeldResponder::release, GConnectFlags{});
  gtk_widget_show(dialog);
}

// ---- start-up, close, exit and restart ----------------------------------------------------------

void MainWindow::run_setup(const SetupStep& setup) {
  // The page starts loading now; its calls are handled once the main loop runs, after setup.
  webkit_web_view_load_uri(view_, kStartUri);

  ShellServices services{events_, exit_control_};
  auto handler = setup(services);
  if (!handler) application::fatal_startup_error("Failed to initialize application state: " + handler.error());
  bridge_.set_handler(std::move(*handler));

  restore_window_state(GTK_WINDOW(window_), window_state_path_);

  // If the page has not shown the window after 5 seconds, show it anyway.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 5,
      [](gpointer data) -> gboolean {
        const auto& link = *static_cast<std::shared_ptr<Link>*>(data);
        if (link->window != nullptr) show_if_still_hidden(*link->window);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Link>(link_), [](gpointer data) { delete static_cast<std::shared_ptr<Link>*>(data); });
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  save_window_state(GTK_WINDOW(self->window_), self->window_state_path_);
  const std::string close_requested(records::events::close_requested.name);
  if (self->bridge_.listens(close_requested)) {
    // The page decides (through the core's lifecycle commands); the window stays.
    self->deliver_event(close_requested, records::event_text(nullptr));
    return TRUE;
  }
  return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->window_gone_ = true;
  self->link_->open = false;
  if (self->outbox_ != nullptr) self->outbox_->close();
  gtk_main_quit();
}

void MainWindow::on_view_close(WebKitWebView*, gpointer data) {
  // The automation session (or the page) closed the view: the window goes with it.
  static_cast<MainWindow*>(data)->close_window();
}

void MainWindow::close_window() {
  if (window_gone_) return;
  save_window_state(GTK_WINDOW(window_), window_state_path_);
  gtk_widget_destroy(window_);
}

void MainWindow::request_exit(int code) {
  exit_code_ = code;
  close_window();
}

void MainWindow::restart() {
  restart_requested_ = true;
  close_window();
}

int MainWindow::finish() {
  link_->open = false;
  if (!restart_requested_) return exit_code_;
  std::vector<char*> argv;
  for (std::string& argument : options_.argv) argv.push_back(argument.data());
  argv.push_back(nullptr);
  application::shutdown_logging();
  const std::string program = options_.program.empty() ? std::string("/proc/self/exe") : options_.program.string();
  ::execv(program.c_str(), argv.data());
  support::log::error(kTarget, "Failed to restart the application: {}", std::strerror(errno));
  application::shutdown_logging();
  // The task that asked for the restart waits forever on a runtime thread; ending the process here
  // keeps the runtime's shutdown from waiting for it.
  std::_Exit(1);
}

// ---- automation (WebKitWebDriver) --------------------------------------------------------------

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(window->context_.identity.product_name);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(window->context_.version.major),
                                      static_cast<guint64>(window->context_.version.minor),
                                      static_cast<guint64>(window->context_.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&MainWindow::on_automation_create_view), window);
}

WebKitWebView* MainWindow::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->show();
  return window->view_;
}

// ---- the page: its calls, origin, navigation, context menu and events ---------------------------

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  std::string text = "null";  // anything but a string is not a command message
  if (jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  window->bridge_.handle(text, [&](const std::string& command) {
    return make_page_responder(command, reply, window->link_);
  });
  return TRUE;
}

bool MainWindow::page_is_local() const {
  const gchar* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && g_str_has_prefix(uri, kStartUri);
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has no listeners yet.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<MainWindow*>(self)->bridge_.forget_listeners();
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  // A page whose process has died can no longer answer a close request: its listeners go with it,
  // so closing the window is not intercepted any more and the window can always be closed.
  const char* cause = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was terminated";
  support::log::warn(kTarget, "The page's web process {}; closing the window is no longer intercepted", cause);
  static_cast<MainWindow*>(self)->bridge_.forget_listeners();
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  // A single press of the primary button (GDK_2BUTTON_PRESS and GDK_3BUTTON_PRESS are the double
  // and triple clicks). The page decides whether the point lies in one of its drag areas; the
  // window moves natively, with the button, position and time of this press.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto* window = static_cast<MainWindow*>(self);
  const Press press{event->button, event->x_root, event->y_root, event->time};
  hit_test_drag_area(window->view_, event->x, event->y, [link = window->link_, press](bool inside) {
    if (inside && link->window != nullptr) link->window->begin_move_drag(press);
  });
  return FALSE;  // the page sees the press as well
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                     gpointer) {
  const bool show_menu = keep_editing_items(menu, webkit_hit_test_result_context_is_editable(hit));
  return show_menu ? FALSE : TRUE;  // TRUE: no menu at all
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

void MainWindow::return_to_page(WebKitScriptMessageReply* reply, std::string envelope) {
  if (outbox_ == nullptr) {
    webkit_script_message_reply_unref(reply);
    return;
  }
  outbox_->reply(reply, std::move(envelope));
}

void MainWindow::deliver_event(const std::string& name, const std::string& payload) {
  if (window_gone_ || outbox_ == nullptr) return;
  if (!bridge_.listens(name)) return;  // nobody listens: dropped
  outbox_->event(name, payload);
}

}  // namespace ombrel::shell
