#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include "application/logging.hpp"
#include "shell/window.hpp"

namespace ombrel::shell {

int run(AppContext context, ShellOptions options, SetupStep setup) {
  if (!gtk_init_check(nullptr, nullptr)) application::fatal_startup_error("building the application failed: cannot open the display");
  auto window = std::make_unique<MainWindow>(std::move(context), std::move(options));
  window->build();
  window->run_setup(setup);
  gtk_main();
  return window->finish();
}

}  // namespace ombrel::shell
