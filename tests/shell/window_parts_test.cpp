// The window's question box and the page's context menu. Needs a display: run under Xvfb.
#include "shell/window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ombrel::shell {
namespace {

class WindowPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
};

TEST_F(WindowPartsTest, EnterInTheQuestionBoxCancels) {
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

TEST_F(WindowPartsTest, TheContextMenuKeepsOnlyEditingItemsInEditableFields) {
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
      {"text outside a field", {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD}, false,
       false, {}},
      {"a field", both, true, true,
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"a field offering only browser items", browser, true, false, {}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = menu_of(c.offered);
    EXPECT_EQ(keep_editing_items(menu, c.editable), c.shown) << c.name;
    EXPECT_EQ(actions_of(menu), c.kept) << c.name;
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace ombrel::shell
