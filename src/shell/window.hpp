#pragma once
// The window "main": the GTK window with the menu bar and the WebKitGTK view, its geometry, the
// native question box, the page's context menu, the page's drag areas, events to the page, close,
// exit and restart, and the WebKitWebDriver automation hooks. The bridge (shell/bridge.hpp) answers
// the page's calls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "application/menu.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace ombrel::shell {

// The question box for `request`, with Cancel as the default response (Enter never confirms an
// action by itself). Emits "response" with GTK_RESPONSE_OK or GTK_RESPONSE_CANCEL.
GtkWidget* build_message_dialog(GtkWindow* parent, const MessageDialogRequest& request);

// The page's context menu keeps only the editing items (cut, copy, paste, select all, spelling,
// input methods and the like), and only in an editable field: no Back, Forward, Stop or Reload,
// which would drop the page's state. Returns false when no menu is to be shown.
bool keep_editing_items(WebKitContextMenu* menu, bool editable);

// The page marks the places that move the window with the attribute `data-window-drag-region`
// (docs/bridge.md). This script answers whether the element at the point (x, y), in CSS pixels of
// the view, lies inside such an area; x and y are its arguments, never script text.
extern const char* const kDragAreaHitScript;

// Runs kDragAreaHitScript in `view` for the view point (x, y) and hands the answer to `done` on the
// main thread (false when the page cannot answer).
void hit_test_drag_area(WebKitWebView* view, double x, double y, std::function<void(bool)> done);

class MainWindow final : public WindowControl {
 public:
  MainWindow(AppContext context, ShellOptions options);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Builds the web context, the (hidden) window and the view.
  void build();
  // Starts loading the page, runs the setup step, restores the saved geometry and arms the show
  // fallback.
  void run_setup(const SetupStep& setup);
  // After the main loop: the exit code, or the restart (which does not return).
  int finish();

  void deliver_event(const std::string& name, const std::string& payload);
  // Events and the answers to calls go to the page through one outbox (PageOutbox), in the order
  // they are handed over. Sending an answer takes over the reference to `reply`; once the window is
  // gone the reply is only released.
  void return_to_page(WebKitScriptMessageReply* reply, std::string envelope);
  void request_exit(int code);

  // WindowControl
  bool page_is_local() const override;
  void show() override;
  void focus() override;
  bool visible() const override;
  void ask(const MessageDialogRequest& request, std::shared_ptr<support::Responder> responder) override;
  void restart() override;

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);

  // What a button press carried, for a move that starts once the page has answered.
  struct Press {
    guint button;
    gdouble x_root;
    gdouble y_root;
    guint32 time;
  };
  void begin_move_drag(const Press& press);

  void build_window();
  void set_window_icon();
  void menu_item_activated(const application::MenuItem& item);
  void close_window();

  AppContext context_;
  ShellOptions options_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<support::EventSink> events_;
  std::shared_ptr<support::ExitControl> exit_control_;
  std::optional<std::filesystem::path> window_state_path_;
  Bridge bridge_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::unique_ptr<PageOutbox> outbox_;

  int exit_code_ = 0;
  bool restart_requested_ = false;
  bool window_gone_ = false;
};

}  // namespace ombrel::shell
