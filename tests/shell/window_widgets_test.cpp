// The window's question box, the page's context menu and the page's drag areas. Needs a display:
// run under Xvfb.
#include "shell/window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ombrel::shell {
namespace {

class WindowWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
};

TEST_F(WindowWidgetsTest, EnterInTheQuestionBoxCancels) {
  GtkWidget* dialog = build_message_dialog(nullptr, {"warning", "Ombrel", "Purge the queue?", "Purge", "Cancel"});
  gint answer = GTK_RESPONSE_NONE;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                     *static_cast<gint*>(data) = response;
                   }),
                   &answer);
  gtk_widget_show(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // What Enter does in a dialog: activate its default button.
  EXPECT_TRUE(gtk_window_activate_default(GTK_WINDOW(dialog)));
  // A button shows itself pressed for a moment before it answers.
  for (int turn = 0; turn < 100 && answer == GTK_RESPONSE_NONE; ++turn) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(10'000);
  }
  EXPECT_EQ(answer, GTK_RESPONSE_CANCEL);
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), std::string("Ombrel"));
  gtk_widget_destroy(dialog);
}

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                                             : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

// A menu as WebKit builds it, from `actions` (NO_ACTION is a separator).
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (WebKitContextMenuAction action : actions) {
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

TEST_F(WindowWidgetsTest, TheContextMenuKeepsOnlyEditingItemsInEditableFields) {
  constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  const std::vector<WebKitContextMenuAction> browser{
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator};
  const std::vector<WebKitContextMenuAction> field{
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      kSeparator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, kSeparator};
  std::vector<WebKitContextMenuAction> both = browser;
  both.insert(both.end(), field.begin(), field.end());

  const struct {
    const char* name;
    std::vector<WebKitContextMenuAction> offered;
    bool editable;
    bool shown;
    std::vector<WebKitContextMenuAction> kept;
  } cases[] = {
      {"the page outside a field", browser, false, false, {}},
      {"text outside a field",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       false,
       false,
       {}},
      {"a field",
       both,
       true,
       true,
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"a field offering only browser items", browser, true, false, {}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = menu_of(c.offered);
    EXPECT_EQ(keep_editing_items(menu, c.editable), c.shown) << c.name;
    EXPECT_EQ(actions_of(menu), c.kept) << c.name;
    g_object_unref(menu);
  }
}

// Runs the main loop until `done` says so, for at most 20 s; answers whether it did.
template <typename Done>
bool iterate_until(Done done) {
  const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1'000);
  }
  return done();
}

// A page of 400 by 300 CSS pixels under a policy that forbids inline script and eval, as the
// program's own does: a marked drag area with a label inside it, a decoration that takes no pointer
// and a button laid over it, and an unmarked button beside it.
constexpr const char* kDragAreaPage = R"(<!doctype html>
<html><head><meta http-equiv="Content-Security-Policy"
  content="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'"></head>
<body style="margin: 0">
<div data-window-drag-region style="position: absolute; left: 0; top: 0; width: 200px; height: 40px">
  <span style="position: absolute; left: 50px; top: 10px; width: 40px; height: 20px">label</span>
</div>
<div style="position: absolute; left: 100px; top: 0; width: 40px; height: 40px; pointer-events: none">deco</div>
<button style="position: absolute; left: 170px; top: 0; width: 30px; height: 40px">over</button>
<button style="position: absolute; left: 250px; top: 0; width: 100px; height: 40px">beside</button>
</body></html>)";

TEST_F(WindowWidgetsTest, TheHitTestFindsOnlyPointsInsideAMarkedDragArea) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, kDragAreaPage, nullptr);
  ASSERT_TRUE(iterate_until([&] { return loaded; }));

  const struct {
    const char* name;
    double x;
    double y;
    bool inside;
  } cases[] = {
      {"the marked area", 10, 10, true},
      {"a label inside the marked area", 60, 20, true},
      {"a decoration over the marked area that takes no pointer", 120, 20, true},
      {"a button laid over the marked area", 180, 20, false},
      {"a button beside it", 300, 20, false},
      {"the page below it", 10, 200, false},
      {"outside the view", 5'000, 5'000, false},
      {"before the view", -10, -10, false},
  };
  for (const auto& c : cases) {
    std::optional<bool> answer;
    hit_test_drag_area(view, c.x, c.y, [&](bool inside) { answer = inside; });
    ASSERT_TRUE(iterate_until([&] { return answer.has_value(); })) << c.name;
    EXPECT_EQ(*answer, c.inside) << c.name;
  }

  // Zoomed in, the view's point (300, 20) is the page's (150, 10), inside the marked area.
  webkit_web_view_set_zoom_level(view, 2.0);
  std::optional<bool> zoomed;
  hit_test_drag_area(view, 300, 20, [&](bool inside) { zoomed = inside; });
  ASSERT_TRUE(iterate_until([&] { return zoomed.has_value(); }));
  EXPECT_TRUE(*zoomed);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace ombrel::shell
