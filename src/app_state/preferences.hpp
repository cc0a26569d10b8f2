#pragma once
// preferences.json: the saved connection choice and the last used profile. Read at start-up in any
// of its three shapes and rewritten in the current form whenever its text differs from it; written
// whole when credentials are saved or local data is purged. Every write replaces the file
// atomically, with mode 0600.
//
// The secret access key of a saved SQS-compatible choice is kept in the Secret Service, never in the
// file. A file that still holds it in the clear is read, the secret moved into the Secret Service,
// and only then rewritten without it. Without a Secret Service the secret is written nowhere: the
// choice holds for the running program only, and a warning says so.
//
// A file that is not a regular file (a symbolic link included, which is never followed) is
// unreadable: it gives the empty record and is neither changed nor written through.
//
// Each save stores the secret as an item of its own, under a name of its own, and records which items
// are the data folder's in keyring-items.json beside the file (keyring_record.hpp): a start takes the
// secret from the item the record names as saved, and moves an older version's item into one of its
// own.
#include "app_state/keyring_record.hpp"
#include "app_state/secret_store.hpp"
#include "records/app_error.hpp"
#include "records/connection.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel::app_state {

// A copy of the choice when preferences.json may keep it: target "aws", or "aws_compatible" with
// the "localstack" preset; nothing otherwise.
std::optional<records::AwsConfig> storable_config(const records::AwsConfig& config);

// The preferences in the file; the empty record when it is missing, unreadable or fits no shape.
// Never fails; may rewrite the file in its current form (a failure only logs a warning).
records::CredentialPreferences load_credential_preferences(const std::filesystem::path& path);

// The load of a start, with what the deletion of the folder's other items needs to know.
struct LoadedPreferences {
  records::CredentialPreferences preferences;
  // False when the file gives no record (not there, unreadable, not UTF-8, fitting no shape): it
  // names no choice, nor proves that none is saved.
  bool gave_record = true;
  // The folder's record of its items as the load left it; none when there is no record file yet
  // (an older version's folder, or a new one) or when it could not be read (`record_unreadable`).
  std::optional<KeyringRecord> record;
  bool record_unreadable = false;
  // A call of the load was given up on unanswered: the keyring is not waited for again this start.
  bool keyring_unanswered = false;
};

// As load_credential_preferences, the saved choice's secret taken from the item the folder's record
// names. A folder without a record (written by an earlier version) is taken over: its items are
// those named by the folder's path `data_folder`, the item `recorded_item` (what the earlier
// version recorded as the saved one) and the older version's item of the saved choice, which is
// moved into one of its own.
LoadedPreferences load_preferences(const std::filesystem::path& path, const std::string& data_folder,
                                   const std::optional<std::string>& recorded_item);

// The record of a folder without one, from what the keyring holds (`items`): the saved choice's item
// (`key`), the earlier version's items of the folder (by `data_folder` and `recorded_item`) owed.
struct TakenOver {
  KeyringRecord record;
  // The secret of the saved choice, when the keyring holds it.
  std::optional<std::string> secret;
  // The older version's item holding it, to be moved into an item of the folder's own.
  bool older = false;
};
TakenOver take_over(const std::vector<KeyringItem>& items, const std::string& data_folder,
                    const std::optional<std::string>& recorded_item, const std::optional<StoredSecretKey>& key);

// How a save kept the record: as written, or, when `secret_not_stored` says why, not at all because
// the Secret Service did not store the saved choice's secret (the file still names the former
// choice). When the Secret Service did not delete the items the folder no longer needs,
// `secrets_not_deleted` says why: the folder's record owes them to the next saves and starts, unless
// they stay for good (KeptSecrets::stays).
struct SavedPreferences {
  std::optional<SecretFailure> secret_not_stored;
  std::optional<KeptSecrets> secrets_not_deleted;
};

// The connection whose secret the saved choice of `preferences` keeps in the Secret Service, if any.
std::optional<StoredSecretKey> choice_key(const records::CredentialPreferences& preferences);

// Writes the record with the folder's items: the item about to be stored and the saved one owed
// (keyring-items.json), stores the secret of the saved choice in the Secret Service as that item,
// writes preferences.json, records the new item as the saved one, and deletes every item the record
// owes. A process ending between any two steps leaves a start that runs the secret of the choice the
// file names and owes every other item. When the secret cannot be stored, preferences.json is not
// written and the choice holds for this run only: a warning says so, and the save succeeds with the
// Secret Service's failure in `secret_not_stored`. A failed write of preferences.json deletes the
// item this save stored. Items the Secret Service does not delete stay owed: a warning says so, and
// the save succeeds with its failure in `secrets_not_deleted`. A folder without a record is taken
// over first (`data_folder`, the folder's path, names an earlier version's items; `former` is the
// record the file keeps, whose older version's item is this folder's). Each Secret Service call
// waits at most kSecretServiceTimeLimit, besides the person's answer to a keyring's unlock prompt.
std::expected<SavedPreferences, records::AppError> save_credential_preferences(
    const std::filesystem::path& path, const records::CredentialPreferences& preferences,
    const records::CredentialPreferences& former = {}, const std::optional<std::string>& data_folder = std::nullopt);

}  // namespace ombrel::app_state
