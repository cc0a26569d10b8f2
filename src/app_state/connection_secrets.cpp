#include "app_state/connection_secrets.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

#include <string_view>

namespace ombrel::app_state {
namespace {

constexpr const char* kLogTarget = "ombrel_lib::app_state";

struct Record {
  std::string_view key;
  const char* what;  // for the log: "Could not read whether {what}"
};

constexpr Record kStored{database::kStoredSecretsSetting, "the system keyring holds a connection secret"};
constexpr Record kOwed{database::kOwedSecretDeletionSetting, "connection secrets are still to be deleted"};

support::awaitable<bool> is_set(database::Database& database, const Record& record) {
  auto value = co_await database.get_integer_setting(std::string(record.key), 0);
  if (!value) {
    support::log::warn(kLogTarget, "Could not read whether {}: {}", record.what, value.error().display_text());
    co_return true;
  }
  co_return *value != 0;
}

// True when the record is written.
support::awaitable<bool> set(database::Database& database, const Record& record) {
  if (auto written = co_await database.set_setting(std::string(record.key), 1); !written) {
    support::log::warn(kLogTarget, "Could not record that {}: {}", record.what, written.error().display_text());
    co_return false;
  }
  co_return true;
}

support::awaitable<void> unset(database::Database& database, const Record& record) {
  if (auto deleted = co_await database.delete_setting(std::string(record.key)); !deleted) {
    support::log::warn(kLogTarget, "Could not record that no longer {}: {}", record.what,
                       deleted.error().display_text());
  }
}

// Why the record was not written, if it was not (logged).
support::awaitable<std::optional<std::string>> record_saved_item(database::Database& database,
                                                                 const std::optional<std::string>& save) {
  const std::string key(database::kSavedSecretItemSetting);
  database::DbResult<void> written;
  if (save) {
    const std::vector<std::string> value{*save};
    written = co_await database.set_string_list_setting(key, value);
  } else {
    written = co_await database.delete_setting(key);
  }
  if (!written) {
    support::log::warn(kLogTarget, "Could not record which item holds the saved connection's secret: {}",
                       written.error().display_text());
    co_return written.error().display_text();
  }
  co_return std::nullopt;
}

bool names_compatible_choice(const records::CredentialPreferences& preferences) {
  return preferences.saved_config && preferences.saved_config->aws_compatible() != nullptr;
}

// Whether what the keyring kept stays owed: when Ombrel may have stored a secret in it, when a
// deletion was owed already, or when it was seen to hold one. A keyring that could not be asked, in
// which nothing was ever stored and of which nothing was owed, holds none.
bool still_owed(const KeptSecrets& kept, bool stored, bool owed) { return stored || owed || kept.seen; }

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
  auto& database = *state.database;
  const auto storable = storable_config(config);
  const bool stores = storable && storable->aws_compatible() != nullptr;
  const bool stored_before = co_await is_set(database, kStored);
  const bool owed_before = co_await is_set(database, kOwed);
  // Recorded before the secret is asked to be stored: a process ending midway leaves none unrecorded.
  if (stores && !stored_before) co_await set(database, kStored);
  // The save deletes the earlier connections' secrets; owed from before that is asked for until it
  // is made, so that a process ending midway leaves them to the next start (which spares the
  // choice saved by then).
  bool owed = owed_before;
  if (stored_before && !owed) owed = co_await set(database, kOwed);
  auto saved = state.connection->apply_aws_config(config);
  if (!saved || saved->secret_not_stored) {
    // Nothing was deleted: what was owed before stays so, and no more. A store that was refused left
    // the keyring as it was; one given up on may still be made, and a file that could not be written
    // after the store leaves the secret behind when its undoing fails: the keyring may then hold it
    // until a search finds it gone.
    if (saved && !saved->secret_not_stored->unanswered && stores && !stored_before) co_await unset(database, kStored);
    if (owed && !owed_before) co_await unset(database, kOwed);
    co_return saved;
  }
  // The file names the new choice: its item is the saved one from now on.
  if (auto not_recorded = co_await record_saved_item(database, saved->stored_item); not_recorded && saved->stored_item) {
    // The record still names an earlier save. The next start looks the secret up as here: when the
    // keyring kept an earlier item of this connection that it takes instead (the one recorded, or
    // an older one when the recorded one is another connection's), the new secret holds for this
    // run only.
    const auto recorded = co_await saved_secret_item(database);
    bool takes_the_new = false;
    if (const auto key = choice_key(state.connection->credential_preferences())) {
      const auto found = lookup_connection_secret(*key, state.connection->data_folder(), recorded);
      takes_the_new = found && *found && (*found)->save == saved->stored_item;
    }
    if (!takes_the_new) saved->item_not_recorded = std::move(not_recorded);
  }
  if (saved->secrets_not_deleted) {
    if (!owed && still_owed(*saved->secrets_not_deleted, stored_before, owed_before)) co_await set(database, kOwed);
    co_return saved;
  }
  // Only the saved choice's secret is left in the keyring, if it keeps one.
  if (owed) co_await unset(database, kOwed);
  if (!stores && stored_before) co_await unset(database, kStored);
  co_return saved;
}

support::awaitable<std::expected<std::optional<std::string>, AppError>> forget_connection_and_secrets(
    AppState& state, const support::AsyncMutex::Guard& /*connection_change*/) {
  auto& database = *state.database;
  const bool stored = co_await is_set(database, kStored);
  const bool owed_before = co_await is_set(database, kOwed);
  // Owed from before the deletion is asked for until it is made: neither a refusal nor a process
  // ending midway leaves a stored secret behind for good.
  bool owed = owed_before;
  if (stored && !owed) owed = co_await set(database, kOwed);
  // The cache is gone whatever follows. The empty preferences may not be written (on a full disk
  // either): the saved connection then stays, file and choice alike, and the answer says so.
  auto forgotten = state.connection->forget_connection();
  if (!forgotten) {
    co_return std::unexpected(
        AppError::internal("The local cache was purged, but the saved connection could not be removed (" +
                           forgotten.error().display_text() + "): free some space and purge again"));
  }
  if (const auto& kept = forgotten->secrets_not_deleted; kept && still_owed(*kept, stored, owed_before)) {
    if (!owed) owed = co_await set(database, kOwed);
    if (!owed) {
      // The Secret Service's failure is outside text, shown as such.
      co_return std::unexpected(AppError::internal(
          "The local data was deleted, but the connection's secret could not be removed from the system keyring (" +
          support::shown_text(kept->reason, support::kShownMessageBytes) + "): purge again to remove it"));
    }
    co_return kept->reason;
  }
  // Every connection secret is gone, or none ever reached a keyring.
  if (owed) co_await unset(database, kOwed);
  if (stored) co_await unset(database, kStored);
  co_return std::nullopt;
}

support::awaitable<void> settle_connection_secrets(database::Database& database, const LoadedPreferences& loaded,
                                                   const std::string& data_folder) {
  // A file that is not there, or gives no record, names no choice: it proves no secret unwanted.
  if (!loaded.gave_record) co_return;
  const auto& preferences = loaded.preferences;
  bool stored = co_await is_set(database, kStored);
  // A store from an older version recorded nothing: its saved choice's secret is in the keyring,
  // unless the file kept it in the clear and no keyring could take it in.
  if (!stored && loaded.secret_in_keyring) {
    co_await set(database, kStored);
    stored = true;
  }
  if (loaded.keyring_unanswered) {
    // The start waited the full limit for the keyring once: it does not again. What the keyring
    // holds stays as it is until a start whose keyring answers.
    support::log::warn(kLogTarget,
                       "The Secret Service did not answer at this start; its connection secrets are settled at the "
                       "next start");
    co_return;
  }
  std::optional<std::string> saved_item = loaded.item_certain ? loaded.saved_item : std::nullopt;
  if (saved_item) {
    co_await record_saved_item(database, saved_item);
  } else if (!preferences.saved_config) {
    // A file that names no choice while the store records the saved one's item (written by hand, or
    // by a save whose record could not follow) proves that item no more unwanted than no file does.
    saved_item = co_await saved_secret_item(database);
  }
  const bool owed = co_await is_set(database, kOwed);
  // Whatever the records say: a secret the keyring stored after its call was given up on, one a save
  // killed midway left, or one the file no longer names. Loading touched the saved choice's item
  // only, which this deletion spares: a connection saved since the purge stays. An older version's
  // item stays once it has been moved: it names no data folder, so another folder's saved choice
  // may still be in it. Another data folder's items are never touched.
  auto deleted = delete_other_connection_secrets(preferences, data_folder, saved_item, std::nullopt);
  if (!deleted) {
    if (owed) {
      support::log::warn(kLogTarget,
                         "Could not delete the connection secrets of purged local data from the Secret Service: {}; "
                         "the next start tries again",
                         deleted.error().reason);
    } else {
      support::log::warn(kLogTarget,
                         "Could not delete the connection secrets no saved choice names from the Secret Service: {}; "
                         "the next start tries again",
                         deleted.error().reason);
      // Seen and kept: a purge while the keyring cannot be asked says so.
      if (deleted.error().seen) co_await set(database, kOwed);
    }
    co_return;
  }
  if (owed) co_await unset(database, kOwed);
  if (stored && !names_compatible_choice(preferences) && !saved_item) co_await unset(database, kStored);
}

}  // namespace ombrel::app_state
