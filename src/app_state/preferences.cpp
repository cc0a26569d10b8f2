#include "app_state/preferences.hpp"

#include "app_state/secret_store.hpp"
#include "records/json_writer.hpp"
#include "support/atomic_file.hpp"
#include "support/held_folder.hpp"
#include "support/log.hpp"
#include "support/small_file.hpp"
#include "support/text.hpp"

#include <sys/stat.h>

#include <system_error>

namespace ombrel::app_state {
namespace {

constexpr const char* kLogTarget = "ombrel_lib::app_state";
constexpr mode_t kPreferencesMode = 0600;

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

// Undoes what a save whose file could not be written did to the Secret Service: the item it stored
// is deleted. Every other item stays, the file's choice's among them, whatever the record in memory
// knows of its secret.
void undo_stored_secret(const SecretItem& stored) {
  if (auto deleted = delete_secret_item(stored); !deleted) {
    support::log::warn(kLogTarget, "Could not delete the unsaved connection's secret from the Secret Service: {}",
                       deleted.error());
  }
}

std::string folder_of(const std::filesystem::path& path, const std::optional<std::string>& data_folder) {
  return data_folder ? *data_folder : path.parent_path().string();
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

records::CredentialPreferences load_credential_preferences(const std::filesystem::path& path, bool* secret_in_keyring) {
  auto loaded = load_preferences(path, folder_of(path, std::nullopt), std::nullopt);
  if (secret_in_keyring != nullptr) *secret_in_keyring = loaded.secret_in_keyring;
  return std::move(loaded.preferences);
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

  bool rewrite = true;
  if (auto* compatible = compatible_choice(preferences)) {
    loaded.secret_in_keyring = true;
    // Moved into an item of this folder's own: a secret in the clear, or an older version's item.
    auto move = [&](const std::string& secret) {
      const SecretItem item{data_folder, new_save_name()};
      auto stored_secret = store_connection_secret(secret_key(*compatible), secret, item);
      if (stored_secret) loaded.saved_item = item.save;
      return stored_secret;
    };
    if (compatible->secret_access_key) {
      // A secret in the clear: move it into the Secret Service before the file loses it.
      if (auto stored_secret = move(*compatible->secret_access_key); !stored_secret) {
        rewrite = false;
        loaded.secret_in_keyring = stored_secret.error().unanswered;
        loaded.keyring_unanswered = stored_secret.error().unanswered;
        support::log::warn(kLogTarget,
                           "Could not move the connection secret into the Secret Service: {}; preferences.json "
                           "keeps it until it can be moved",
                           stored_secret.error().reason);
      }
    } else {
      auto found = lookup_connection_secret(secret_key(*compatible), data_folder, recorded_item);
      if (!found) {
        loaded.item_certain = false;
        loaded.keyring_unanswered = found.error().unanswered;
        support::log::warn(kLogTarget, "Could not read the connection secret from the Secret Service: {}",
                           found.error().reason);
      } else if (!*found) {
        support::log::warn(kLogTarget, "No connection secret is stored in the Secret Service for {}",
                           support::url_without_password(compatible->endpoint_url));
      } else {
        compatible->secret_access_key = (*found)->secret;
        loaded.saved_item = (*found)->save;
        loaded.item_certain = (*found)->certain;
        // An older version's item, or the recorded save's item under another folder's name (this
        // folder's before it was moved, or the one it was copied from): this folder's own holds it
        // from now on. The other stays: an older one names no folder, and a copy cannot be told
        // from a move (the original may be away, on a disk not mounted), so another folder's saved
        // choice may be in it too.
        if (!(*found)->save || (*found)->data_folder != data_folder) {
          if (auto moved = move((*found)->secret); !moved) {
            loaded.item_certain = false;
            loaded.keyring_unanswered = moved.error().unanswered;
            support::log::warn(kLogTarget, "Could not move the connection secret into an item of its own: {}",
                               moved.error().reason);
          }
        }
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
  // The secret is stored before the file names its choice, and the others are deleted only once it
  // does: a process ending between any two steps leaves a file whose choice has its secret, and the
  // secrets no file names to the next start (see connection_secrets.hpp).
  const bool stores = compatible != nullptr && compatible->secret_access_key;
  const SecretItem item{folder, new_save_name()};
  if (stores) {
    if (auto stored = store_connection_secret(secret_key(*compatible), *compatible->secret_access_key, item);
        !stored) {
      // The file must not name a choice whose secret is stored nowhere: it keeps the former choice,
      // and the new one lasts for this run.
      support::log::warn(kLogTarget,
                         "Could not store the connection secret in the Secret Service: {}; the connection holds for "
                         "this run only",
                         stored.error().reason);
      SavedPreferences saved;
      saved.secret_not_stored = std::move(stored).error();
      return saved;
    }
  }
  std::string text = records::preferences_file_text(copy);
  if (auto written = support::write_file_atomically(path, text, kPreferencesMode); !written) {
    if (stores) undo_stored_secret(item);
    return std::unexpected(AppError::internal("Failed to write preferences file: " + written.error()));
  }
  // Only the secret of the saved choice stays in the Secret Service; purging (the empty record) and
  // choosing another connection delete the others. One left behind is named by no file: its
  // deletion is owed to the next starts (see connection_secrets.hpp).
  SavedPreferences saved;
  if (stores) saved.stored_item = item.save;
  if (auto cleared = delete_other_connection_secrets(copy, folder, saved.stored_item, choice_key(former)); !cleared) {
    support::log::warn(kLogTarget, "Could not delete the connection secret from the Secret Service: {}",
                       cleared.error().reason);
    saved.secrets_not_deleted = std::move(cleared).error();
  }
  return saved;
}

std::expected<void, KeptSecrets> delete_other_connection_secrets(const records::CredentialPreferences& preferences,
                                                                 const std::string& data_folder,
                                                                 const std::optional<std::string>& saved_item,
                                                                 const std::optional<StoredSecretKey>& older) {
  SecretDeletion deletion{data_folder, std::nullopt, std::nullopt, older};
  // The saved choice's item, when it is known which; otherwise each of the folder's items of it.
  if (saved_item) {
    deletion.keep_save = saved_item;
  } else {
    deletion.keep_key = choice_key(preferences);
  }
  return clear_connection_secrets(deletion);
}

}  // namespace ombrel::app_state
