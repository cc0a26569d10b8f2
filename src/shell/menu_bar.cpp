/*
 * Turns the application menu's table into GTK widgets. Each submenu becomes a top-level item, and
 * its entries become menu items or separators. Clicks and shortcuts both raise an item's
 * "activate" signal, whose handler finds the shared callback on the item and passes it the table
 * entry.
 */
#include "shell/menu_bar.hpp"

#include <string>

namespace ombrel::shell {
namespace {

constexpr const char* kCallbackKey = "ombrel-menu-activation";

// `entry` points into the application menu's own table, so those entries must outlive the widgets.
void on_item_activated(GtkMenuItem* item, gpointer entry) {
  auto* callback = static_cast<MenuActivation*>(g_object_get_data(G_OBJECT(item), kCallbackKey));
  if (callback != nullptr && *callback) (*callback)(*static_cast<const application::MenuItem*>(entry));
}

}  // namespace

GtkWidget* build_menu_bar(GtkWindow* window, MenuActivation on_activate) {
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accelerators);
  GtkWidget* bar = gtk_menu_bar_new();
  // One copy of the callback, owned by the bar; the items borrow it.
  auto* callback = new MenuActivation(std::move(on_activate));
  // The destroy function frees the callback together with the bar.
  g_object_set_data_full(G_OBJECT(bar), kCallbackKey, callback,
                         [](gpointer data) { delete static_cast<MenuActivation*>(data); });
  for (const application::Submenu& submenu : application::application_menu()) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const application::MenuItem& entry : submenu.items) {
      if (entry.kind == application::MenuItemKind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(std::string(entry.label).c_str());
      // Set without a destroy function: an item that freed the callback would leave the others
      // with a dangling pointer.
      g_object_set_data(G_OBJECT(item), kCallbackKey, callback);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), const_cast<application::MenuItem*>(&entry));
      if (!entry.accelerator.empty()) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(std::string(entry.accelerator).c_str(), &key, &modifiers);
        // A key of 0 means that the text could not be parsed; the item then works by click only.
        if (key != 0) gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(std::string(submenu.label).c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // Drops only the creator's reference; the window and the menus hold their own.
  g_object_unref(accelerators);
  return bar;
}

}  // namespace ombrel::shell
