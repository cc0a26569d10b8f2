#pragma once
// The secret access key of a saved SQS-compatible connection lives in the desktop's Secret Service
// (libsecret), never in preferences.json. Items are labelled "Ombrel connection secret" and found
// by the connection's endpoint URL, region and access key ID. Error texts never contain the secret.
//
// Every call is a D-Bus round trip that a desktop may leave unanswered (a provider or a bus
// autolaunch that hangs), so each runs on a thread of its own and its caller waits for it at most
// kSecretServiceTimeLimit: past it the call is cancelled and fails. While a call abandoned that way
// has still not returned, further calls fail at once rather than pile up behind it.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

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

// Stores (or replaces) the secret of one connection.
std::expected<void, SecretFailure> store_connection_secret(const StoredSecretKey& key, const std::string& secret);

// Deletes the secret of one connection, if the keyring holds it.
std::expected<void, std::string> delete_connection_secret(const StoredSecretKey& key);

// The secret of one connection, or nothing when none is stored.
std::expected<std::optional<std::string>, std::string> lookup_connection_secret(const StoredSecretKey& key);

// Why connection secrets were not deleted: the Secret Service's failure (`reason`, outside text),
// and whether the keyring was seen to hold them still (`seen`: it answered a search that found
// them), as against a keyring that could not be asked at all.
struct KeptSecrets {
  std::string reason;
  bool seen = false;
};

// Deletes every connection secret that Ombrel stored, but the one of `keep` when given. Done only
// when a search afterwards finds none of them, locked items included: an item the keyring keeps
// locked, a refusal, a call past its time limit or a keyring that cannot be reached is a failure.
std::expected<void, KeptSecrets> clear_connection_secrets(const std::optional<StoredSecretKey>& keep = std::nullopt);

}  // namespace ombrel::app_state
