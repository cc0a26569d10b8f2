#include "app_state/preferences.hpp"

#include "app_state/secret_store.hpp"
#include "records/json_writer.hpp"
#include "support/atomic_file.hpp"
#include "support/held_folder.hpp"
#include "support/log.hpp"
#include "support/small_file.hpp"
#include "support/text.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <system_error>

namespace ombrel::app_state {
namespace {

constexpr const char* kLogTarget = "ombrel_lib::app_state";
constexpr mode_t kPreferencesMode = 0600;
constexpr const char* kOlderSecretUnknown =
    "the system keyring keeps a connection secret of an older version that this data folder may have saved";
constexpr const char* kUnnamedSecretUnknown =
    "the system keyring keeps a secret of the saved connection that this data folder's record does not name";

using records::AppError;

// The file and the folder are looked at and changed through `support::held_files`: in the held
// data folder, wherever it has been moved, never in what stands at its path by then.
bool path_exists(const std::filesystem::path& path) {
  struct stat metadata {};
  return support::held_files::stat(path.c_str(), &metadata) == 0;
}

// Whether anything stands at `path`, a symbolic link included whatever it points at (nothing, or
// itself): such a file is there, though it gives no record.
bool path_stands(const std::filesystem::path& path) {
  struct stat metadata {};
  return support::held_files::lstat(path.c_str(), &metadata) == 0;
}

// The file's content; a FIFO, a device, an oversized file or a symbolic link is refused unread (a
// link is not followed: its target, wherever it is, is neither read nor narrowed). The file holds
// connection choices, so looser permission bits than 0600 are narrowed on the way.
std::expected<std::string, support::SmallFileError> read_preferences(const std::filesystem::path& path) {
  return support::read_small_file(path, {.tighten_mode = kPreferencesMode, .follow_links = false});
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto content = read_preferences(path);
  if (!content) return std::unexpected(std::move(content.error().text));
  return std::move(*content);
}

void warn_rewrite(const AppError& error) {
  support::log::warn(kLogTarget, "Could not rewrite credential preferences: {}", error.display_text());
}

StoredSecretKey secret_key(const records::AwsConfig::AwsCompatible& config) {
  return StoredSecretKey{config.endpoint_url, config.region, config.access_key_id};
}

// The saved SQS-compatible choice of the record, when it has one.
records::AwsConfig::AwsCompatible* compatible_choice(records::CredentialPreferences& preferences) {
  if (!preferences.saved_config) return nullptr;
  return std::get_if<records::AwsConfig::AwsCompatible>(&preferences.saved_config->value);
}

// Replaces the file's content when it differs from the current form of `preferences`.
void rewrite_if_different(const std::filesystem::path& path, const records::CredentialPreferences& preferences) {
  if (!path_exists(path)) return;
  std::string text = records::preferences_file_text(preferences);
  auto current = read_file(path);
  if (!current) {
    warn_rewrite(AppError::internal("Failed to read preferences file: " + current.error()));
    return;
  }
  if (*current == text) return;
  if (auto written = support::write_file_atomically(path, text, kPreferencesMode); !written) {
    warn_rewrite(AppError::internal("Failed to write preferences file: " + written.error()));
  }
}

std::string folder_of(const std::filesystem::path& path, const std::optional<std::string>& data_folder) {
  return data_folder ? *data_folder : path.parent_path().string();
}

// Writes the record; a failure is logged with what it leaves (`then`).
bool write_record(const std::filesystem::path& path, const KeyringRecord& record, const char* then) {
  if (auto written = write_keyring_record(keyring_record_path(path), record); !written) {
    support::log::warn(kLogTarget, "Could not write keyring-items.json: {}; {}", written.error(), then);
    return false;
  }
  return true;
}

// The item of `items` named `name` holding the secret of `key`, if any.
const KeyringItem* named_item(const std::vector<KeyringItem>& items, const std::optional<std::string>& name,
                              const StoredSecretKey& key) {
  if (!name) return nullptr;
  const auto found =
      std::ranges::find_if(items, [&](const KeyringItem& item) { return item.save == name && item.key == key; });
  return found == items.end() ? nullptr : &*found;
}

// The older version's item of `key` among `items` (it carries the connection's attributes alone),
// if any.
const KeyringItem* older_item(const std::vector<KeyringItem>& items, const StoredSecretKey& key) {
  const auto found = std::ranges::find_if(
      items, [&](const KeyringItem& item) { return item.key == key && !item.save && !item.data_folder; });
  return found == items.end() ? nullptr : &*found;
}

// How many of `items` hold a secret of `key` under a save `record` does not name: a copy of the
// folder, another install or this folder before its record was lost may have stored them, so they
// are neither used nor deleted.
std::size_t unnamed_items(const std::vector<KeyringItem>& items, const KeyringRecord& record,
                          const StoredSecretKey& key) {
  return std::ranges::count_if(items, [&](const KeyringItem& item) {
    return item.key == key && item.save && item.save != record.saved && item.save != record.saving &&
           std::ranges::find(record.owed, *item.save) == record.owed.end();
  });
}

// Why a save or purge leaves items of the connection `key` the file named: none of the items
// `record` names holds its secret, and the keyring holds some it does not name.
std::optional<KeptSecrets> unnamed_kept(const std::vector<KeyringItem>& items, const KeyringRecord& record,
                                        const StoredSecretKey& key) {
  if (named_item(items, record.saved, key) != nullptr || named_item(items, record.saving, key) != nullptr) {
    return std::nullopt;
  }
  if (unnamed_items(items, record, key) == 0) return std::nullopt;
  return KeptSecrets{kUnnamedSecretUnknown, true, true};
}

// The record with the item a save was storing decided: once the file names its connection, it holds
// the saved choice's secret and the former saved item is owed; otherwise it stays owed.
KeyringRecord settled_saving(KeyringRecord record, bool holds_the_choice) {
  if (!record.saving) return record;
  if (holds_the_choice) {
    add_name(record.owed, record.saved);
    record.saved = record.saving;
  } else {
    add_name(record.owed, record.saving);
  }
  std::erase(record.owed, record.saved.value_or(""));
  record.saving.reset();
  return record;
}

// Stores `secret` as a new item of the folder, recorded first as being stored (owed until the file
// names it) and then as the saved one: a move of a secret in the clear or of an older version's
// item. The record is changed only when the store is done.
std::expected<void, SecretFailure> move_into_own_item(const std::filesystem::path& path, KeyringRecord& record,
                                                      const StoredSecretKey& key, const std::string& secret) {
  KeyringRecord asking = record;
  asking.saving = new_save_name();
  add_name(asking.owed, asking.saving);
  if (auto written = write_keyring_record(keyring_record_path(path), asking); !written) {
    return std::unexpected(SecretFailure{"keyring-items.json could not be written: " + written.error()});
  }
  if (auto stored = store_connection_secret(key, secret, *asking.saving); !stored) {
    if (!stored.error().unanswered) write_record(path, record, "the item it names is owed");
    else record = asking;
    return stored;
  }
  record = settled_saving(std::move(asking), true);
  write_record(path, record, "the next start decides by preferences.json");
  return {};
}

// The older version's item of the choice `key`, which `record` owes once it is moved, moved into one
// of this folder's own: false, with a warning, when its copy is not recorded saved.
bool move_older_item(const std::filesystem::path& path, KeyringRecord& record, const StoredSecretKey& key,
                     const std::string& secret, LoadedPreferences& loaded) {
  auto moved = move_into_own_item(path, record, key, secret);
  if (moved) return true;
  loaded.keyring_unanswered = moved.error().unanswered;
  support::log::warn(kLogTarget,
                     "Could not move the connection secret into an item of its own: {}; the next start tries again",
                     moved.error().reason);
  return false;
}

}  // namespace

std::optional<StoredSecretKey> choice_key(const records::CredentialPreferences& preferences) {
  if (!preferences.saved_config) return std::nullopt;
  if (const auto* compatible = preferences.saved_config->aws_compatible()) return secret_key(*compatible);
  return std::nullopt;
}

std::optional<records::AwsConfig> storable_config(const records::AwsConfig& config) {
  if (config.is_storable()) return config;
  return std::nullopt;
}

records::CredentialPreferences load_credential_preferences(const std::filesystem::path& path) {
  return load_preferences(path, folder_of(path, std::nullopt), std::nullopt).preferences;
}

TakenOver take_over(const std::vector<KeyringItem>& items, const std::string& data_folder,
                    const std::optional<std::string>& recorded_item, const std::optional<StoredSecretKey>& key) {
  const auto folders = [&](const KeyringItem& item) {
    return item.save && (item.data_folder == data_folder || item.save == recorded_item);
  };
  // The recorded item of the choice, else the first stored of the folder's items of it, else an
  // older version's item of it.
  const KeyringItem* saved = key ? named_item(items, recorded_item, *key) : nullptr;
  const KeyringItem* older = nullptr;
  if (key && saved == nullptr) {
    for (const KeyringItem& item : items) {
      if (item.key == *key && folders(item) && (saved == nullptr || item.created < saved->created)) saved = &item;
    }
    older = older_item(items, *key);
  }
  TakenOver taken;
  for (const KeyringItem& item : items) {
    if (folders(item) && &item != saved) add_name(taken.record.owed, item.save);
  }
  if (saved != nullptr) {
    taken.record.saved = saved->save;
    taken.secret = saved->secret;
  } else if (older != nullptr) {
    taken.secret = older->secret;
    taken.older = true;
  }
  return taken;
}

LoadedPreferences load_preferences(const std::filesystem::path& path, const std::string& data_folder,
                                   const std::optional<std::string>& recorded_item) {
  LoadedPreferences loaded;
  loaded.gave_record = false;
  // Not there (moved aside, or never written): no choice, and no proof that none is saved.
  if (!path_stands(path)) return loaded;
  auto text = read_file(path);
  if (text && !records::json::is_valid_utf8(*text))
    text = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!text) {
    warn_rewrite(AppError::internal("Failed to read preferences file: " + text.error()));
    return loaded;
  }
  auto stored = records::read_preferences_file(*text);
  if (!stored) return loaded;
  loaded.gave_record = true;
  records::CredentialPreferences& preferences = loaded.preferences;
  preferences = records::to_current_preferences(std::move(*stored));
  if (preferences.saved_config) preferences.saved_config = storable_config(*preferences.saved_config);

  if (auto record = read_keyring_record(keyring_record_path(path)); !record) {
    loaded.record_unreadable = true;
    support::log::warn(kLogTarget, "Could not read keyring-items.json: {}; no keyring item is deleted",
                       record.error());
  } else {
    loaded.record = std::move(*record);
  }

  bool rewrite = true;
  if (auto* compatible = compatible_choice(preferences)) {
    const StoredSecretKey key = secret_key(*compatible);
    if (compatible->secret_access_key) {
      // A secret in the clear: move it into the Secret Service before the file loses it.
      std::optional<SecretFailure> failure;
      if (loaded.record_unreadable) {
        failure = SecretFailure{"keyring-items.json could not be read"};
      } else {
        KeyringRecord record = loaded.record.value_or(KeyringRecord{});
        if (auto moved = move_into_own_item(path, record, key, *compatible->secret_access_key); !moved) {
          failure = std::move(moved).error();
        }
        loaded.record = std::move(record);
      }
      if (failure) {
        rewrite = false;
        loaded.keyring_unanswered = failure->unanswered;
        support::log::warn(kLogTarget,
                           "Could not move the connection secret into the Secret Service: {}; preferences.json "
                           "keeps it until it can be moved",
                           failure->reason);
      }
    } else {
      // A folder taken over needs every item of Ombrel's; otherwise the connection's own.
      auto items = find_connection_items(loaded.record || loaded.record_unreadable ? std::optional(key) : std::nullopt);
      std::optional<std::string> secret;
      bool held = false;  // an item of the folder holds it, whether or not the keyring gave its secret
      std::size_t unnamed = 0;  // the connection's items the folder's record does not name
      if (!items) {
        loaded.keyring_unanswered = items.error().unanswered;
        support::log::warn(kLogTarget, "Could not read the connection secret from the Secret Service: {}",
                           items.error().reason);
      } else if (loaded.record) {
        const KeyringItem* saving = named_item(*items, loaded.record->saving, key);
        const KeyringItem* saved = saving != nullptr ? saving : named_item(*items, loaded.record->saved, key);
        if (saved != nullptr) secret = saved->secret;
        KeyringRecord settled = settled_saving(*loaded.record, saving != nullptr);
        // The file names the saved item's connection: that item is not owed (a save of another
        // choice or a purge ended before its file was written).
        if (saved != nullptr) std::erase(settled.owed, *saved->save);
        if (settled != *loaded.record) {
          loaded.record = std::move(settled);
          write_record(path, *loaded.record, "the next start decides again");
        }
        held = saved != nullptr;
        unnamed = unnamed_items(*items, *loaded.record, key);
        // A take-over of the older version's item of the choice that did not get as far as naming
        // its copy saved (refused, unanswered, killed, or its secret locked away): made again.
        const KeyringItem* older = older_item(*items, key);
        if (saved == nullptr && older != nullptr &&
            std::ranges::find(loaded.record->owed_older, key) != loaded.record->owed_older.end()) {
          held = true;
          secret = older->secret;
          if (secret) move_older_item(path, *loaded.record, key, *secret, loaded);
        }
      } else if (!loaded.record_unreadable) {
        TakenOver taken = take_over(*items, data_folder, recorded_item, key);
        secret = taken.secret;
        held = taken.record.saved || taken.older;
        unnamed = unnamed_items(*items, taken.record, key);
        // The older version's item is the folder's, and owed once its copy is the saved item.
        if (taken.older) taken.record.owed_older.push_back(key);
        if (taken.older && taken.secret) {
          if (move_older_item(path, taken.record, key, *taken.secret, loaded)) loaded.record = std::move(taken.record);
        } else if (write_record(path, taken.record, "the folder is taken over at the next start")) {
          loaded.record = std::move(taken.record);
        }
      }
      if (secret) {
        compatible->secret_access_key = std::move(secret);
      } else if (held) {
        support::log::warn(kLogTarget, "Could not read the connection secret from the Secret Service: {}",
                           "the system keyring is locked");
      } else if (items && !loaded.record_unreadable && unnamed > 0) {
        support::log::warn(kLogTarget,
                           "The Secret Service holds {} item(s) of the connection to {} that this data folder's "
                           "record does not name; a copy of the folder or another install may have saved them, so "
                           "the connection runs without its secret and they are not deleted",
                           unnamed, support::url_without_password(compatible->endpoint_url));
      } else if (items && !loaded.record_unreadable) {
        support::log::warn(kLogTarget, "No connection secret is stored in the Secret Service for {}",
                           support::url_without_password(compatible->endpoint_url));
      }
    }
  }
  if (rewrite) rewrite_if_different(path, preferences);
  return loaded;
}

std::expected<SavedPreferences, AppError> save_credential_preferences(const std::filesystem::path& path,
                                                                      const records::CredentialPreferences& preferences,
                                                                      const records::CredentialPreferences& former,
                                                                      const std::optional<std::string>& data_folder) {
  const std::string folder = folder_of(path, data_folder);
  // A held folder is there as long as it lives (moved or not); only a folder of no held one is made.
  if (path.has_parent_path() && !path_exists(path.parent_path())) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(AppError::internal("Failed to create preferences directory: " + ec.message()));
  }

  records::CredentialPreferences copy = preferences;
  const auto* compatible = compatible_choice(copy);
  const bool stores = compatible != nullptr && compatible->secret_access_key;
  const std::filesystem::path record_path = keyring_record_path(path);
  auto before = read_keyring_record(record_path);
  std::optional<KeptSecrets> unknown;
  std::optional<SecretFailure> search_unanswered;
  if (!before) {
    // The folder's items are not known: none is deleted, nor a new one stored that no record names.
    const std::string reason = "keyring-items.json could not be read (" + before.error() + ")";
    if (stores) {
      SavedPreferences saved;
      saved.secret_not_stored = SecretFailure{reason};
      return saved;
    }
    unknown = KeptSecrets{reason, false, true};
  }
  KeyringRecord record;
  const auto former_key = choice_key(former);
  if (before && *before) {
    record = **before;
    // Items of the former choice that the record does not name are not deleted: the answer says so.
    if (former_key) {
      if (auto items = find_connection_items(former_key)) unknown = unnamed_kept(*items, record, *former_key);
    }
  } else if (before) {
    // A folder an earlier version wrote, not taken over yet: its items are found by its path, and
    // the older version's item of the choice the file names.
    if (auto items = find_connection_items(std::nullopt); items) {
      record = take_over(*items, folder, std::nullopt, former_key).record;
      // An older version's item names no folder: without a choice read from the file, none is
      // known to be this folder's, nor known not to be. It stays, and the answer says so.
      const bool older = std::ranges::any_of(*items, [](const KeyringItem& item) { return !item.save && !item.data_folder; });
      if (!former_key && older) unknown = KeptSecrets{kOlderSecretUnknown, true, true};
      if (former_key) unknown = unnamed_kept(*items, record, *former_key);
    } else if (stores && items.error().unanswered) {
      // The keyring this save waited for is not asked again: the save fails by that wait.
      search_unanswered = std::move(items).error();
    } else {
      support::log::warn(kLogTarget, "Could not read the connection secrets of this data folder: {}",
                         items.error().reason);
    }
    if (former_key) record.owed_older.push_back(*former_key);
  }

  // Recorded before the secret is stored and before the file changes: the item being stored and the
  // saved one are owed unless the file ends up naming their connection (see settled_saving).
  KeyringRecord asking = record;
  // An item a save was storing when its process ended, not decided yet: no file names it from now on.
  add_name(asking.owed, asking.saving);
  asking.saving.reset();
  if (stores) asking.saving = new_save_name();
  add_name(asking.owed, asking.saved);
  add_name(asking.owed, asking.saving);
  if (before && asking != record) {
    if (auto written = write_keyring_record(record_path, asking); !written) {
      return std::unexpected(AppError::internal("Failed to write keyring-items.json: " + written.error()));
    }
  }
  if (stores) {
    auto stored = search_unanswered
                      ? std::expected<void, SecretFailure>(std::unexpected(*search_unanswered))
                      : store_connection_secret(secret_key(*compatible), *compatible->secret_access_key, *asking.saving);
    if (!stored) {
      // The file must not name a choice whose secret is stored nowhere: it keeps the former choice,
      // and the new one lasts for this run. A store given up on may still land: its item stays owed.
      support::log::warn(kLogTarget,
                         "Could not store the connection secret in the Secret Service: {}; the connection holds for "
                         "this run only",
                         stored.error().reason);
      KeyringRecord back = record;
      if (stored.error().unanswered && !search_unanswered) add_name(back.owed, asking.saving);
      write_record(path, back, "the item it names is owed");
      SavedPreferences saved;
      saved.secret_not_stored = std::move(stored).error();
      return saved;
    }
  }
  std::string text = records::preferences_file_text(copy);
  if (auto written = support::write_file_atomically(path, text, kPreferencesMode); !written) {
    KeyringRecord back = record;
    if (stores) {
      // The item this save stored is deleted; no other.
      if (auto deleted = clear_connection_secrets(SecretDeletion{{*asking.saving}, {}}); !deleted) {
        support::log::warn(kLogTarget, "Could not delete the unsaved connection's secret from the Secret Service: {}",
                           deleted.error().reason);
        add_name(back.owed, asking.saving);
      }
    }
    if (before) write_record(path, back, "the item it names is owed");
    return std::unexpected(AppError::internal("Failed to write preferences file: " + written.error()));
  }
  SavedPreferences saved;
  if (unknown && !before) {
    saved.secrets_not_deleted = std::move(unknown);
    return saved;
  }
  if (unknown) saved.secrets_not_deleted = std::move(unknown);
  // The file names the new choice: its item is the saved one, and every other is owed.
  KeyringRecord after = settled_saving(std::move(asking), true);
  if (!stores) after.saved.reset();
  write_record(path, after, "the next start decides by preferences.json");
  const SecretDeletion deletion = after.deletion(choice_key(copy));
  if (deletion.saves.empty() && deletion.older.empty()) return saved;
  if (auto cleared = clear_connection_secrets(deletion); !cleared) {
    support::log::warn(kLogTarget, "Could not delete the connection secret from the Secret Service: {}",
                       cleared.error().reason);
    saved.secrets_not_deleted = std::move(cleared).error();
    return saved;
  }
  write_record(path, after.without(deletion), "the next start deletes its items again");
  return saved;
}

}  // namespace ombrel::app_state
