#pragma once
// The secret access key of a saved SQS-compatible connection lives in the desktop's Secret Service
// (libsecret), never in preferences.json. Items are labelled "Ombrel connection secret" and carry
// the connection's endpoint URL, region and access key ID, the data folder whose save stored them
// and a name of that save of their own: each save stores an item of its own, so that a store never
// replaces another item (the saved one included), and each data folder deletes only its own items.
// An older version's item carries the connection's attributes alone; it is found by them. Error
// texts never contain the secret.
//
// Every call is a D-Bus round trip that a desktop may leave unanswered (a provider or a bus
// autolaunch that hangs), so each runs on a thread of its own and its caller waits for it at most
// kSecretServiceTimeLimit: past it the call is cancelled and fails. While a call abandoned that way
// has still not returned, or the Secret Service has not been seen to answer since, further calls
// fail at once rather than pile up behind it or wait the limit again. A call that finds the session
// libsecret keeps with the service gone, or the service itself (it restarted or ended), is made once
// more, within the same limit, through a new session.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::app_state {

inline constexpr std::chrono::seconds kSecretServiceTimeLimit{3};

struct StoredSecretKey {
  std::string endpoint_url;
  std::string region;
  std::string access_key_id;

  bool operator==(const StoredSecretKey&) const = default;
};

// Why a Secret Service call failed (`reason`, outside text), and whether the keyring may still do
// what was asked (`unanswered`: the call was sent and given up on past the time limit, so it may yet
// be done), as against a call that was refused or never reached a keyring.
struct SecretFailure {
  std::string reason;
  bool unanswered = false;
};

// The item one save of a data folder stores: `data_folder` names the folder, `save` the save.
struct SecretItem {
  std::string data_folder;
  std::string save;

  bool operator==(const SecretItem&) const = default;
};

// A name no other save has given its item.
std::string new_save_name();

// Stores the secret of one connection as the item of one save; the keyring's other items stay as
// they are. A store given up on unanswered may still land: until a search sees its item, every
// deletion of `clear_connection_secrets` for its data folder fails (see there).
std::expected<void, SecretFailure> store_connection_secret(const StoredSecretKey& key, const std::string& secret,
                                                           const SecretItem& item);

// Deletes the item of one save, if the keyring holds it; no other item is touched.
std::expected<void, std::string> delete_secret_item(const SecretItem& item);

// The secret of one connection: the item of the save `recorded`, whichever spelling of a folder's
// path it carries (no other save has its name); else the items of a data folder, or else an older
// version's item of it. `save` names the item it was taken from; none for an older version's item.
// `certain` is false when the folder holds several items of the connection and none is the one
// `recorded` names: the first stored is taken.
struct FoundSecret {
  std::string secret;
  std::optional<std::string> save;
  bool certain = true;
  // The data folder the item names; none for an older version's item.
  std::optional<std::string> data_folder;
};
std::expected<std::optional<FoundSecret>, SecretFailure> lookup_connection_secret(
    const StoredSecretKey& key, const std::string& data_folder, const std::optional<std::string>& recorded);

// The secret of any item of one connection, whichever data folder stored it, or nothing when none is.
std::expected<std::optional<std::string>, std::string> lookup_connection_secret(const StoredSecretKey& key);

// Why connection secrets were not deleted: the Secret Service's failure (`reason`, outside text),
// and whether the keyring was seen to hold them still (`seen`: it answered a search that found
// them), as against a keyring that could not be asked at all.
struct KeptSecrets {
  std::string reason;
  bool seen = false;
};

// Which items a deletion takes: every item of `data_folder` but the one of the save `keep_save` and
// those of the connection `keep_key`, when given, and the older version's items (which name no data
// folder) of the connection `older_key`. Another data folder's items are never touched.
struct SecretDeletion {
  std::string data_folder;
  std::optional<std::string> keep_save;
  std::optional<StoredSecretKey> keep_key;
  std::optional<StoredSecretKey> older_key;
};

// Deletes the items `deletion` names. Done only when a search afterwards finds none of them, locked
// items included, and no store for the folder given up on in this run may still land: an item the
// keyring keeps locked, a refusal, a call past its time limit, a keyring that cannot be reached or
// such a store ("the system keyring may still store a secret it was asked to store") is a failure.
std::expected<void, KeptSecrets> clear_connection_secrets(const SecretDeletion& deletion);

// Deletes every connection secret item, whichever data folder stored it (for tests).
std::expected<void, KeptSecrets> clear_connection_secrets();

}  // namespace ombrel::app_state
