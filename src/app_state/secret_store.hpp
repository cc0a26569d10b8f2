#pragma once
// The secret access key of a saved SQS-compatible connection lives in the desktop's Secret Service
// (libsecret), never in preferences.json. Items are labelled "Ombrel connection secret" and carry
// the connection's endpoint URL, region and access key ID and a random name of their own (`save`):
// each save stores an item of its own, so that a store never replaces another item (the saved one
// included), and a data folder deletes only the items its own files name (keyring_record.hpp). No
// item names a path. An older version's item carries the connection's attributes alone; an earlier
// one's names its data folder's path too. Error texts never contain the secret.
//
// Every call is a D-Bus round trip that a desktop may leave unanswered (a provider or a bus
// autolaunch that hangs), so each runs on a thread of its own and its caller waits for it at most
// kSecretServiceTimeLimit: past it the call is cancelled and fails. While a call abandoned that way
// has still not returned, or the Secret Service has not been seen to answer a secret call since (a
// search: a service may answer the reads of its properties and hang in its secret calls), further
// calls fail at once rather than pile up behind it or wait the limit again: the limit is waited
// once in a run. A service that answers with a prompt (a locked keyring's unlock) has answered:
// the wait is then the person's, with no limit, until they unlock (the limit runs again for what
// follows) or dismiss it (the call fails: "the keyring's unlock prompt was dismissed, so it stayed
// locked"), or until the process begins to leave (`stop_waiting_for_keyring_prompts`). A call that finds the session
// libsecret keeps with the service gone, or the service itself (it restarted or ended), is made once
// more, within the same limit, through a new session.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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

// A name no other save has given its item.
std::string new_save_name();

// Stores the secret of one connection as the item named `save`; the keyring's other items stay as
// they are. A store given up on unanswered may still land: until a search sees its item, every
// deletion of `clear_connection_secrets` that names it fails (see there).
std::expected<void, SecretFailure> store_connection_secret(const StoredSecretKey& key, const std::string& secret,
                                                           const std::string& save);

// One item of Ombrel's as a search gives it: `save` names it (none for an older version's item, which
// carries the connection's attributes alone); `data_folder` is the path an earlier version named its
// items by, if any. `secret` is there when the keyring gave it (none while it keeps the item locked).
struct KeyringItem {
  std::optional<std::string> save;
  std::optional<std::string> data_folder;
  StoredSecretKey key;
  std::uint64_t created = 0;
  std::optional<std::string> secret;
};

// The items of one connection (every item of Ombrel's for none), with their secrets.
std::expected<std::vector<KeyringItem>, SecretFailure> find_connection_items(
    const std::optional<StoredSecretKey>& key);

// The secret of any item of one connection, or nothing when none is (for tests).
std::expected<std::optional<std::string>, std::string> lookup_connection_secret(const StoredSecretKey& key);

// Why connection secrets were not deleted: the Secret Service's failure (`reason`, outside text),
// whether the keyring was seen to hold them still (`seen`: it answered a search that found them),
// as against a keyring that could not be asked at all, and whether they stay for good (`stays`:
// which items were the data folder's is not known, so no record owes their deletion and no later
// start makes it), as against a deletion the folder's record owes.
struct KeptSecrets {
  std::string reason;
  bool seen = false;
  bool stays = false;
};

// Which items a deletion takes: those named `saves`, and the older version's items (which name no
// save) of the connections `older`. No other item is touched.
struct SecretDeletion {
  std::vector<std::string> saves;
  std::vector<StoredSecretKey> older;
};

// Deletes the items `deletion` names. Done only when a search afterwards finds none of them, locked
// items included, and no store of one of them given up on in this run may still land: an item the
// keyring keeps locked, a refusal, a call past its time limit, a keyring that cannot be reached or
// such a store ("the system keyring may still store a secret it was asked to store") is a failure.
std::expected<void, KeptSecrets> clear_connection_secrets(const SecretDeletion& deletion);

// Deletes every connection secret item (for tests).
std::expected<void, KeptSecrets> clear_connection_secrets();

// The process begins to leave: a call waiting for the person to answer a keyring prompt stops
// waiting, and so does every later one as soon as its prompt opens. The call is cancelled, which
// withdraws the prompt, and fails as given up on ("Ombrel is quitting: the keyring's unlock prompt
// was withdrawn"), so that the leaving never waits for the person.
void stop_waiting_for_keyring_prompts();

// While it lives, the Secret Service calls made on the thread that made it tell `opened` (on that
// thread) each time the service answers one of them with a prompt: from then on the call waits for
// the person, so whoever waits for the thread's work may go on without it.
class KeyringPromptWatch {
 public:
  explicit KeyringPromptWatch(std::function<void()> opened);
  ~KeyringPromptWatch();
  KeyringPromptWatch(const KeyringPromptWatch&) = delete;
  KeyringPromptWatch& operator=(const KeyringPromptWatch&) = delete;

 private:
  std::function<void()> opened_;
  std::function<void()>* outer_;
};

}  // namespace ombrel::app_state
