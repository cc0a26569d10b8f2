#pragma once
// AppState: the one shared state of the core, built once at start-up and shared by the command
// handlers for the whole run (held as std::shared_ptr<AppState>). It is the composition of owned
// components, each with its own locks and private state:
// - `connection`: the connection choice, the preferences record, the SDK configurations and the
//   per-region SQS services (connection.hpp);
// - `work`: the fetches, live tails and publish runs in progress, the hydration token and the
//   shutdown flag (work_registry.hpp);
// - `held`: the held messages, their counts and the release (held_messages/held_messages.hpp).
// Modules are handed the component they need; the whole goes to the command context, start-up and
// the modules that use most of it.
#include "app_state/connection.hpp"
#include "app_state/data_dir_lock.hpp"
#include "app_state/work_registry.hpp"
#include "database/database.hpp"
#include "held_messages/held_messages.hpp"
#include "records/app_error.hpp"
#include "support/async.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace ombrel::app_state {

using records::HeldMessageStatus;
using records::ReleaseProgress;

struct AppState {
  // The state over an application data folder whose database is open and initialised. `folder`,
  // when given, is the data folder as it was locked: preferences.json is written in it wherever it
  // is moved, and no more once it has been deleted.
  AppState(const std::filesystem::path& data_dir, std::shared_ptr<database::Database> database,
           support::Executor executor, std::shared_ptr<const support::HeldFolder> folder = nullptr);

  // Builds the state: the data folder locked, cache.db created if missing, opened and
  // initialised, preferences loaded. Called once, at start-up. `data_dir` replaces the application
  // data folder (tests); the former folder is then not migrated. A folder that another process
  // holds is refused before the store is touched.
  static support::awaitable<std::expected<std::shared_ptr<AppState>, AppError>> create(
      support::Executor executor, std::optional<std::filesystem::path> data_dir = std::nullopt);
  // The same on a folder whose lock the caller has taken (the program and the headless command
  // runner take it first, to say plainly that the folder is in use); the state holds it from then on.
  // `report` is told each step of the store's update, when the store needs one.
  static support::awaitable<std::expected<std::shared_ptr<AppState>, AppError>> create(
      support::Executor executor, DataDirLock lock, database::UpgradeReporter report = {});

  const std::filesystem::path data_dir;
  const std::shared_ptr<database::Database> database;
  support::Executor executor;

  const std::shared_ptr<Connection> connection;
  // Held by each change of the connection with its secrets (connection_secrets.hpp: a save, the
  // purge's end), so that one runs at a time: the choice in use, preferences.json, the keyring and
  // the records of its secrets then change together.
  support::AsyncMutex connection_change;
  const std::shared_ptr<WorkRegistry> work;
  const std::shared_ptr<held_messages::HeldMessages> held;

  // The data folder's lock, held while the state lives (the state lives as long as the process).
  std::optional<DataDirLock> data_dir_lock;

  // The SQS service lookup of the current connection choice, as the release run takes it.
  held_messages::ServiceLookup service_lookup() const;
};

using AppStatePtr = std::shared_ptr<AppState>;

// Creates the database file when it is missing. The file is created exclusively, so a file that
// another process has just made is never truncated.
std::expected<void, AppError> ensure_database_file(const std::filesystem::path& file);

}  // namespace ombrel::app_state
