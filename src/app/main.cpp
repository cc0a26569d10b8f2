// The Ombrel program: resolves the data folder, starts logging, builds the shell's configuration on
// a thread of its own, and runs the desktop shell until the user quits. The core's state is built
// on the runtime while the shell already serves the page.
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/data_dir.hpp"
#include "application/logging.hpp"
#include "application/startup.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  using namespace ombrel;

  app_state::migrate_legacy_app_data_dir();
  application::install_logging(app_state::app_data_dir() / "logs");

  auto context = shell::build_app_context_on_thread(shell::page_asset_table(), shell::icon_asset_table());
  if (!context) application::fatal_startup_error("building the application failed: " + context.error());

  shell::ShellOptions options;
  options.argv.assign(argv, argv + argc);
  std::error_code unresolved;
  options.program = std::filesystem::read_symlink("/proc/self/exe", unresolved);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }

  support::Runtime runtime;
  std::unique_ptr<application::CoreStarter> core;
  const int code = shell::run(std::move(*context), std::move(options),
                              [&](const shell::ShellServices& services) -> std::expected<shell::CommandHandler, std::string> {
                                core = std::make_unique<application::CoreStarter>(runtime, services.events, services.exit);
                                core->start();
                                return [starter = core.get()](support::Invocation invocation) {
                                  starter->invoke(std::move(invocation));
                                };
                              });
  runtime.stop();
  application::shutdown_logging();
  return code;
}
