// The Ombrel program: resolves the data folder, starts logging, locks the folder, builds the shell's configuration on
// a thread of its own, and runs the desktop shell until the user quits. The core's state is built
// on the runtime while the shell already serves the page.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/data_dir.hpp"
#include "app_state/data_dir_lock.hpp"
#include "app_state/secret_store.hpp"
#include "application/logging.hpp"
#include "application/startup.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  using namespace ombrel;

  app_state::migrate_legacy_app_data_dir();
  const auto data_dir = app_state::app_data_dir();
  application::install_logging(data_dir / "logs");

  // One Ombrel per data folder: the lock is taken before the store is opened, and held until the
  // process ends. A second start says so (a message box when there is a display) and leaves.
  auto lock = app_state::DataDirLock::acquire(data_dir);
  if (!lock) {
    if (lock.error().in_use) shell::show_already_running(lock.error().message);
    application::fatal_startup_error(lock.error().message);
  }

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
  const int code = shell::run(
      std::move(*context), std::move(options),
      [&](const shell::ShellServices& services) -> std::expected<shell::CommandHandler, std::string> {
        core = std::make_unique<application::CoreStarter>(runtime, services.events, services.exit);
        core->start(std::move(*lock));
        return [starter = core.get()](support::Invocation invocation) { starter->invoke(std::move(invocation)); };
      });
  // Quitting before the state is built (the window closed during the store's update, or start-up
  // failed) leaves the store's worker thread possibly deep inside SQLite, running a migration.
  // Tearing down under it (the runtime's objects, the shared-map VFS's table among the static
  // destructors) would pull the store out from under that call. Nothing needs tearing down then:
  // the update's transaction has not committed, and SQLite rolls it back when the store is next
  // opened. So the process ends here, at once, once the log is written.
  if (core == nullptr || !core->state_built()) {
    application::shutdown_logging();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  // The window went without a quit (the page never asked for one): a save waiting at a keyring
  // prompt would hold the runtime's stop below (which waits for work on threads of its own) until
  // the person answers.
  app_state::stop_waiting_for_keyring_prompts();
  runtime.stop();
  application::shutdown_logging();
  return code;
}
