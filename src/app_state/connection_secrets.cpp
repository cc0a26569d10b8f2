#include "app_state/connection_secrets.hpp"

#include "app_state/keyring_record.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <string_view>

namespace ombrel::app_state {
namespace {

constexpr const char* kLogTarget = "ombrel_lib::app_state";

// The records an earlier version kept in app_settings, which the folder's record replaces.
constexpr std::string_view kEarlierRecords[] = {database::kStoredSecretsSetting, database::kOwedSecretDeletionSetting,
                                                database::kSavedSecretItemSetting};

support::awaitable<void> forget_earlier_records(database::Database& database) {
  for (const std::string_view key : kEarlierRecords) {
    if (auto deleted = co_await database.delete_setting(std::string(key)); !deleted) {
      support::log::warn(kLogTarget, "Could not remove an earlier version's record of keyring items: {}",
                         deleted.error().display_text());
    }
  }
}

void write_or_warn(const std::filesystem::path& preferences_path, const KeyringRecord& record) {
  if (auto written = write_keyring_record(keyring_record_path(preferences_path), record); !written) {
    support::log::warn(kLogTarget, "Could not write keyring-items.json: {}; the next start deletes its items again",
                       written.error());
  }
}

}  // namespace

support::awaitable<std::optional<std::string>> saved_secret_item(database::Database& database) {
  auto value = co_await database.get_string_list_setting(std::string(database::kSavedSecretItemSetting), {});
  if (!value) {
    support::log::warn(kLogTarget, "Could not read which item holds the saved connection's secret: {}",
                       value.error().display_text());
    co_return std::nullopt;
  }
  if (value->size() != 1) co_return std::nullopt;
  co_return value->front();
}

support::awaitable<std::expected<SavedPreferences, AppError>> save_connection(AppState& state,
                                                                              const records::AwsConfig& config) {
  const auto one_at_a_time = co_await state.connection_change.lock();
  // The keyring may wait for a person (an unlock prompt): no thread of the runtime waits with it.
  auto saving =
      support::run_blocking([connection = state.connection, config] { return connection->apply_aws_config(config); });
  co_return co_await std::move(saving);
}

support::awaitable<std::expected<std::optional<KeptSecrets>, AppError>> forget_connection_and_secrets(
    AppState& state, const support::AsyncMutex::Guard& /*connection_change*/) {
  // A folder standing at preferences.json's name refuses every write of the file, this one's too:
  // the purge frees the name, as it frees the record's below.
  if (auto freed = move_folder_aside(state.connection->preferences_path()); !freed) {
    support::log::warn(kLogTarget, "Could not move preferences.json, a folder, out of the way: {}", freed.error());
  } else if (*freed) {
    support::log::warn(kLogTarget, "Moved preferences.json, a folder with files in it, aside to {}",
                       (*freed)->filename().string());
  }
  // The cache is gone whatever follows. The empty preferences may not be written (on a full disk
  // either): the saved connection then stays, file and choice alike, and the answer says so.
  auto forgetting = support::run_blocking([connection = state.connection] { return connection->forget_connection(); });
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) {
    co_return std::unexpected(
        AppError::internal("The local cache was purged, but the saved connection could not be removed (" +
                           forgotten.error().display_text() + "): free some space and purge again"));
  }
  const auto& kept = forgotten->secrets_not_deleted;
  if (!kept) co_return std::nullopt;
  // A record that cannot be read names no item that can be deleted, and would refuse every later
  // save's store: the items it named stay in the keyring for good, and the record goes, so that
  // the folder saves again.
  const auto record_path = keyring_record_path(state.connection->preferences_path());
  if (read_keyring_record(record_path)) co_return kept;
  std::string reason = kept->reason +
                       ": which of the system keyring's items were this data folder's is not known, so "
                       "they stay in it";
  if (auto removed = remove_keyring_record(record_path); !removed) {
    support::log::warn(kLogTarget, "Could not remove keyring-items.json: {}", removed.error());
    reason += ", and keyring-items.json could not be removed (" + removed.error() + ")";
  } else if (*removed) {
    support::log::warn(kLogTarget, "Moved keyring-items.json, a folder with files in it, aside to {}",
                       (*removed)->filename().string());
  } else {
    support::log::info(kLogTarget, "Removed keyring-items.json, which could not be read");
  }
  co_return KeptSecrets{std::move(reason), kept->seen, true};
}

support::awaitable<void> settle_connection_secrets(database::Database& database, const LoadedPreferences& loaded,
                                                   const std::filesystem::path& preferences_path,
                                                   const std::string& data_folder) {
  // A file that is not there, or gives no record, names no choice: it proves no item unwanted.
  if (!loaded.gave_record || loaded.record_unreadable) co_return;
  if (loaded.keyring_unanswered) {
    // The start waited the full limit for the keyring once: it does not again. What the keyring
    // holds stays as it is until a start whose keyring answers.
    support::log::warn(kLogTarget,
                       "The Secret Service did not answer at this start; its connection secrets are settled at the "
                       "next start");
    co_return;
  }
  const auto key = choice_key(loaded.preferences);
  std::optional<KeyringRecord> record = loaded.record;
  // Read before the keyring is asked: the start's first commands are taken up while the settle
  // waits for the store, before it waits for the keyring.
  const auto recorded_item = co_await saved_secret_item(database);
  if (!record) {
    // A folder an earlier version wrote: its items are found once, then named by its record.
    auto finding = support::run_blocking([] { return find_connection_items(std::nullopt); });
    auto items = co_await std::move(finding);
    if (!items) {
      support::log::warn(kLogTarget, "Could not read the connection secrets of this data folder: {}; the next start "
                                     "tries again", items.error().reason);
      co_return;
    }
    TakenOver taken = take_over(*items, data_folder, recorded_item, key);
    // Its older version's item is moved by the load, which did not get to it: the next start does.
    if (taken.older) co_return;
    if (auto written = write_keyring_record(keyring_record_path(preferences_path), taken.record); !written) {
      support::log::warn(kLogTarget, "Could not write keyring-items.json: {}; the next start tries again",
                         written.error());
      co_return;
    }
    record = std::move(taken.record);
  }
  co_await forget_earlier_records(database);
  // An item a save was storing, not decided by the keyring yet: the next start decides.
  if (record->saving) co_return;
  // The saved item stays while the file names a connection it may hold.
  SecretDeletion deletion = record->deletion(key);
  if (key && record->saved) std::erase(deletion.saves, *record->saved);
  if (deletion.saves.empty() && deletion.older.empty()) co_return;
  auto deleting = support::run_blocking([deletion] { return clear_connection_secrets(deletion); });
  if (auto deleted = co_await std::move(deleting); !deleted) {
    support::log::warn(kLogTarget,
                       "Could not delete the connection secrets this data folder no longer needs from the Secret "
                       "Service: {}; the next start tries again",
                       deleted.error().reason);
    co_return;
  }
  write_or_warn(preferences_path, record->without(deletion));
}

}  // namespace ombrel::app_state
