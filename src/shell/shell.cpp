/*
 * Holds the shell's two entry points, each of which initialises GTK itself. run drives a
 * MainWindow through its life in a fixed order: build, setup, main loop, finish.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include "application/logging.hpp"
#include "shell/window.hpp"

namespace ombrel::shell {

void show_already_running(const std::string& detail) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "Ombrel is already running");
  // The text goes through "%s" because a percent sign in it would otherwise be read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Ombrel is already running");
  // Held by a reference of our own: another client may destroy the window, and GTK the dialog with it.
  g_object_ref(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
}

int run(AppContext context, ShellOptions options, SetupStep setup) {
  if (!gtk_init_check(nullptr, nullptr))
    application::fatal_startup_error("building the application failed: cannot open the display");
  // Must outlive the main loop, as GTK's signal handlers hold plain pointers to it.
  auto window = std::make_unique<MainWindow>(std::move(context), std::move(options));
  window->build();
  window->run_setup(setup);
  gtk_main();
  return window->finish();
}

}  // namespace ombrel::shell
