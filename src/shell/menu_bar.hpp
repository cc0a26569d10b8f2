#pragma once
// The GTK menu bar built from the application menu (lib/menu.hpp), with its accelerators on the
// window. Every activated item, by click or shortcut, is handed to `on_activate`.
#include <gtk/gtk.h>

#include <functional>

#include "application/menu.hpp"

namespace ombrel::shell {

using MenuActivation = std::function<void(const application::MenuItem&)>;

// Builds the menu bar and adds its accelerator group to `window`. The callback lives as long as
// the menu bar.
GtkWidget* build_menu_bar(GtkWindow* window, MenuActivation on_activate);

}  // namespace ombrel::shell
