// Needs a display: run under Xvfb (scripts/test does).
#include "shell/menu_bar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// GTK and fontconfig keep caches for the life of the process, which LeakSanitizer would report at
// exit; address and undefined-behaviour checks stay on.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace ombrel::shell {
namespace {

struct ShortcutCase {
  const char* name;
  guint key;
  GdkModifierType modifiers;
  const char* expected;  // the activated item's id, or its label for a standard item
};

class MenuShortcutTest : public ::testing::TestWithParam<ShortcutCase> {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
};

TEST_P(MenuShortcutTest, ActivatesTheItem) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::vector<std::string> activated;
  GtkWidget* bar = build_menu_bar(GTK_WINDOW(window), [&](const application::MenuItem& item) {
    activated.emplace_back(item.kind == application::MenuItemKind::Command ? item.id : item.label);
  });
  gtk_container_add(GTK_CONTAINER(window), bar);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  // What the window does with a key press before the focused widget sees it.
  gtk_accel_groups_activate(G_OBJECT(window), GetParam().key, GetParam().modifiers);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  if (*GetParam().expected == '\0') {
    EXPECT_TRUE(activated.empty());
  } else {
    EXPECT_EQ(activated, std::vector<std::string>{GetParam().expected});
  }
  gtk_widget_destroy(window);
}

INSTANTIATE_TEST_SUITE_P(Shortcuts, MenuShortcutTest,
                         ::testing::Values(ShortcutCase{"CtrlComma", GDK_KEY_comma, GDK_CONTROL_MASK, "open-settings"},
                                           ShortcutCase{"CtrlQ", GDK_KEY_q, GDK_CONTROL_MASK, "quit"},
                                           ShortcutCase{"CtrlF", GDK_KEY_f, GDK_CONTROL_MASK, "focus-search"},
                                           ShortcutCase{"CtrlR", GDK_KEY_r, GDK_CONTROL_MASK, "refresh-messages"},
                                           ShortcutCase{"CtrlShiftK", GDK_KEY_k,
                                                        GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
                                                        "clear-filters"},
                                           ShortcutCase{"CtrlC", GDK_KEY_c, GDK_CONTROL_MASK, "_Copy"},
                                           ShortcutCase{"CtrlA", GDK_KEY_a, GDK_CONTROL_MASK, "Select _All"},
                                           ShortcutCase{"CtrlKAlone", GDK_KEY_k, GDK_CONTROL_MASK, ""},
                                           ShortcutCase{"PlainQ", GDK_KEY_q, GdkModifierType(0), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel::shell
