#pragma once
// keyring-items.json, beside preferences.json in the data folder: which of the Secret Service's
// items are this data folder's. It names items, never holds a secret, and is written atomically
// with mode 0600, as preferences.json is:
// - "saved": the item that holds the secret of the choice preferences.json names;
// - "saving": the item a save is storing, which holds that secret instead once preferences.json
//   names its connection (a save ended midway leaves it here: a start decides by the file);
// - "owed": the items stored for this folder that no file needs any longer, deleted by every save,
//   purge and start until the keyring has none of them;
// - "owed_older": the connections whose item an older version stored (it names no save) and that
//   this folder took over, deleted as "owed" is once no file needs them: while preferences.json
//   names one of them, its older item stays until "saved" names the item it was moved into (a
//   take-over that has not got that far is made again by the next start).
// Items are named by a random name of their own and never by the folder's path: a folder moved or
// reached by another path keeps its items, and a copy shares them with its original until either
// one saves or purges.
#include "app_state/secret_store.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::app_state {

struct KeyringRecord {
  std::optional<std::string> saved;
  std::optional<std::string> saving;
  std::vector<std::string> owed;
  std::vector<StoredSecretKey> owed_older;

  bool operator==(const KeyringRecord&) const = default;

  // Whether the keyring may hold an item this folder would delete.
  bool owes() const { return !owed.empty() || !owed_older.empty(); }
  // The deletion of what it owes while preferences.json names the connection `choice` (none: no
  // connection of the keyring's): an older version's item of that connection is spared until
  // `saved` names the item its secret was moved into.
  SecretDeletion deletion(const std::optional<StoredSecretKey>& choice) const;
  // The record once `deletion` is done: what it took is no longer owed.
  KeyringRecord without(const SecretDeletion& deletion) const;
};

// The record's path: keyring-items.json beside preferences.json.
std::filesystem::path keyring_record_path(const std::filesystem::path& preferences_path);

// The record in the file; none when no file is at the path (a folder an older version wrote, or a
// new one). A file that stands there but cannot be read or is not a record (a folder, a link, cut
// short, not JSON, an unknown key) is a failure: it proves nothing, so nothing may be deleted by it.
std::expected<std::optional<KeyringRecord>, std::string> read_keyring_record(const std::filesystem::path& path);

// Frees the path of a record that cannot be read: the purge's way out of it. What stands there (a
// file, a link, an empty folder) is removed, whatever it holds; a folder with files in it is moved
// aside (`move_folder_aside`), and the name it was moved to is answered. Nothing there is no failure.
std::expected<std::optional<std::filesystem::path>, std::string> remove_keyring_record(
    const std::filesystem::path& path);

// Frees the path of a file of the data folder (the record, preferences.json) where a folder stands,
// which no write can replace: an empty folder is removed; one with files in it, which nothing
// proves unwanted, is moved aside to the first free name `NAME.unreadable-N` beside it (N from 1),
// and that name is answered. Anything else there, or nothing, is left as it is.
std::expected<std::optional<std::filesystem::path>, std::string> move_folder_aside(const std::filesystem::path& path);

// Replaces the file with `record`.
std::expected<void, std::string> write_keyring_record(const std::filesystem::path& path, const KeyringRecord& record);

// `names` with `name` added when it is not among them yet.
void add_name(std::vector<std::string>& names, const std::optional<std::string>& name);

}  // namespace ombrel::app_state
