#include "app_state/app_state.hpp"

#include "app_state/connection_secrets.hpp"
#include "app_state/data_dir.hpp"
#include "app_state/preferences.hpp"
#include "support/atomic_file.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <system_error>

namespace ombrel::app_state {

AppState::AppState(const std::filesystem::path& data_dir_, std::shared_ptr<database::Database> database_,
                   support::Executor executor_, std::shared_ptr<const support::HeldFolder> folder)
    : data_dir(data_dir_),
      database(std::move(database_)),
      executor(executor_),
      // Named by the held folder's own path, so that the file is read and written in that folder
      // wherever it is moved (`support::held_files`). That path also finds the keyring items an
      // earlier version named by the folder's path.
      connection(std::make_shared<Connection>((folder ? folder->path() : data_dir_) / "preferences.json", folder,
                                              (folder ? folder->path() : data_dir_).string())),
      connection_change(executor_),
      work(std::make_shared<WorkRegistry>(executor_)),
      held(std::make_shared<held_messages::HeldMessages>(
          executor_,
          [connection = connection](const std::string& region) { return connection->identity_in(region); })) {}

held_messages::ServiceLookup AppState::service_lookup() const {
  return [connection = connection](std::string region) { return connection->sqs_service(std::move(region)); };
}

namespace {

// The start's load of preferences.json with the saved choice's secret, then the settle of the
// keyring items, holding the connection change throughout (a save or a purge sent first waits for
// them). `answered` is fired once the choice is restored, or as soon as the keyring answers the load
// with its unlock prompt: the start then answers without waiting for the person, and whatever reads
// the choice waits for the load (`Connection::loaded`). The guard is given back before the state may
// go: it is the state's own mutex.
support::awaitable<void> load_and_settle(std::shared_ptr<AppState> state, std::optional<std::string> recorded,
                                         support::AsyncMutex::Guard connection_change,
                                         std::shared_ptr<support::Wakeup> answered) {
  const std::shared_ptr<AppState> owner = std::move(state);
  support::AsyncMutex::Guard held = std::move(connection_change);
  // The keyring's unlock prompt may wait for a person: no thread of the runtime waits with it.
  auto loading = support::run_blocking([connection = owner->connection, recorded, answered] {
    const KeyringPromptWatch watch([answered] { answered->fire(); });
    return load_preferences(connection->preferences_path(), connection->data_folder(), recorded);
  });
  auto loaded = co_await std::move(loading);
  std::optional<records::AwsConfig> choice;
  if (loaded.preferences.saved_config) choice = storable_config(*loaded.preferences.saved_config);
  owner->connection->restore(std::move(choice), loaded.preferences);
  answered->fire();
  // The keyring is settled once the start has answered: the first commands need none of it.
  auto settling = settle_connection_secrets(*owner->database, loaded, owner->connection->preferences_path(),
                                            owner->connection->data_folder());
  co_await std::move(settling);
  held.unlock();
}

}  // namespace

std::expected<void, AppError> ensure_database_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(AppError::internal("Failed to create database directory: " + ec.message()));
  }
  if (auto created = database::create_store_file(file); !created) {
    return std::unexpected(AppError::internal(std::move(created.error().message)));
  }
  return {};
}

support::awaitable<std::expected<std::shared_ptr<AppState>, AppError>> AppState::create(
    support::Executor executor, std::optional<std::filesystem::path> data_dir) {
  if (!data_dir) {
    migrate_legacy_app_data_dir();
    data_dir = app_data_dir();
  }
  auto lock = DataDirLock::acquire(*data_dir);
  if (!lock) co_return std::unexpected(AppError::internal(std::move(lock.error().message)));
  auto creating = create(std::move(executor), std::move(*lock));
  co_return co_await std::move(creating);
}

support::awaitable<std::expected<std::shared_ptr<AppState>, AppError>> AppState::create(
    support::Executor executor, DataDirLock lock, database::UpgradeReporter report) {
  const std::filesystem::path data_dir = lock.data_dir();
  // The store's files are named by the held folder's path: SQLite's file calls for those names go
  // to the locked folder itself, wherever it is moved meanwhile (`support::held_files`).
  auto file = (lock.folder() ? lock.folder()->path() : data_dir) / "cache.db";
  OMBREL_CO_TRY_VOID(ensure_database_file(file));

  database::Pool::Options options;
  options.folder = lock.folder();
  OMBREL_CO_TRY(std::shared_ptr<database::Database> db, co_await database::Database::open(file, executor, options));
  auto initializing = db->initialize(report);
  OMBREL_CO_TRY_VOID(co_await std::move(initializing));
  // The update is over: what follows (the keyring's lookup of the saved secret may take its whole
  // limit) is no step of it, and the start-up screen must not say so.
  if (report) report(records::StartupProgress{});

  auto state = std::make_shared<AppState>(data_dir, std::move(db), executor, lock.folder());
  state->data_dir_lock.emplace(std::move(lock));
  // The database comes first: a database failure leaves preferences.json unread and unchanged. An
  // earlier version recorded the saved item there; a folder it wrote is taken over with it once.
  auto recorded = co_await saved_secret_item(*state->database);
  // The folder is this process's alone now: what a write killed before its rename left goes.
  const auto& preferences_path = state->connection->preferences_path();
  support::remove_temporaries(preferences_path);
  support::remove_temporaries(keyring_record_path(preferences_path));
  // From here until the load has restored the choice, its readers wait for it; the connection
  // change is held until the keyring is settled.
  state->connection->begin_loading();
  auto changing = co_await state->connection_change.lock();
  auto answered = std::make_shared<support::Wakeup>(executor);
  boost::asio::co_spawn(executor, load_and_settle(state, std::move(recorded), std::move(changing), answered),
                        boost::asio::detached);
  co_await answered->wait_until(std::chrono::steady_clock::time_point::max());
  co_return state;
}

}  // namespace ombrel::app_state
