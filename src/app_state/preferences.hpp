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
// Each save stores the secret as an item of its own, named by the data folder (`data_folder`: the
// folder's path; by default the file's folder) and by a name of the save; the other items of the
// folder are deleted only once a written file names the new one. A start takes the secret from the
// item that app_settings records as the saved one (the earlier item when a later store landed after
// its save gave up), and copies an older version's item into one of its own, the older one kept.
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
// Never fails; may rewrite the file in its current form (a failure only logs a warning). With
// `secret_in_keyring`, it is told whether the saved SQS-compatible choice's secret may be in the
// Secret Service: the file names the choice without its secret, or the secret it kept in the clear
// was moved there (or the move given up on past its time limit); false when there is no such choice
// or the move was refused, the secret then never having reached a keyring.
records::CredentialPreferences load_credential_preferences(const std::filesystem::path& path,
                                                           bool* secret_in_keyring = nullptr);

// The load of a start, with what the deletion of the folder's other items needs to know.
struct LoadedPreferences {
  records::CredentialPreferences preferences;
  // False when the file gives no record (not there, unreadable, not UTF-8, fitting no shape): it
  // names no choice, nor proves that none is saved.
  bool gave_record = true;
  bool secret_in_keyring = false;
  // The save whose item holds the saved choice's secret, when the keyring told it (or took in the
  // moved secret); `item_certain` is false when it cannot tell which of the folder's items of the
  // choice holds it (the keyring not read, or several and none recorded).
  std::optional<std::string> saved_item;
  bool item_certain = true;
  // A call of the load was given up on unanswered: the keyring is not waited for again this start.
  bool keyring_unanswered = false;
};

// As load_credential_preferences, for the items of `data_folder`, `recorded_item` being the save
// that app_settings records for the saved choice.
LoadedPreferences load_preferences(const std::filesystem::path& path, const std::string& data_folder,
                                   const std::optional<std::string>& recorded_item);

// How a save kept the record: as written, or, when `secret_not_stored` says why, not at all because
// the Secret Service did not store the saved choice's secret (the file still names the former
// choice). When the Secret Service did not delete the other connections' secrets,
// `secrets_not_deleted` says why.
struct SavedPreferences {
  std::optional<SecretFailure> secret_not_stored;
  std::optional<KeptSecrets> secrets_not_deleted;
  // The save whose item holds the written choice's secret.
  std::optional<std::string> stored_item;
  // Why the store could not record that item as the saved one, when the keyring keeps an earlier
  // item of the same connection that the next start takes instead: the new secret then holds for
  // this run only.
  std::optional<std::string> item_not_recorded;
};

// The connection whose secret the saved choice of `preferences` keeps in the Secret Service, if any.
std::optional<StoredSecretKey> choice_key(const records::CredentialPreferences& preferences);

// Stores the connection secret of the saved choice in the Secret Service, then writes the record,
// then deletes the other connections' secrets: at every moment the file names a choice whose secret
// the Secret Service holds. When the secret cannot be stored, the file is not written and the choice
// holds for this run only: a warning says so, and the save succeeds with the Secret Service's
// failure in `secret_not_stored`. A failed write puts the Secret Service back as it was for the
// record the file keeps (`former`): the item this save stored is deleted, and no other. Secrets the Secret Service does not delete stay: a warning says so,
// and the save succeeds with its failure in `secrets_not_deleted`. Each Secret Service call waits
// at most kSecretServiceTimeLimit.
std::expected<SavedPreferences, records::AppError> save_credential_preferences(
    const std::filesystem::path& path, const records::CredentialPreferences& preferences,
    const records::CredentialPreferences& former = {}, const std::optional<std::string>& data_folder = std::nullopt);

// Deletes every item of `data_folder` but the item of the save `saved_item` or, when that is not
// known, every item of the saved choice of `preferences`, and the older
// version's item of `older` when given. The answer is the Secret Service's failure, if any (see
// clear_connection_secrets); it is not logged here.
std::expected<void, KeptSecrets> delete_other_connection_secrets(const records::CredentialPreferences& preferences,
                                                                 const std::string& data_folder,
                                                                 const std::optional<std::string>& saved_item,
                                                                 const std::optional<StoredSecretKey>& older);

}  // namespace ombrel::app_state
