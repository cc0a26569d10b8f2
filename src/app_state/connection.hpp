#pragma once
// Connection: the connection choice the program uses and what is derived from it. It owns the
// current choice, the preferences record (the saved choice and the last used profile), the loaded
// SDK configurations and the built SQS services by connection key, and the generation that tells a
// lookup whether what it loaded still belongs to the current choice. Each value sits behind a lock
// for short sections that never wait.
#include "app_state/preferences.hpp"
#include "records/app_error.hpp"
#include "records/connection.hpp"
#include "service_cache/service_cache.hpp"
#include "sqs_service/clients.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"
#include "support/guarded.hpp"
#include "support/held_folder.hpp"
#include "support/signal.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace ombrel::app_state {

using records::AppError;
using sqs_service::SqsService;
using ServiceCache = service_cache::BasicServiceCache<SqsService, AppError>;

// The current connection choice as one lookup sees it: the service cache's generation, read
// first, then a copy of the choice. What a lookup loads under that generation is kept only while no
// connection change has happened since.
struct ConnectionSnapshot {
  std::uint64_t generation = 0;
  std::optional<records::AwsConfig> config;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection whose preferences are written to `preferences_path`, with no choice made yet;
  // with `folder` (the data folder as locked), in that folder wherever it is moved, a write being
  // refused once it has been deleted. Always held by a shared pointer: a lookup owns the connection
  // it runs on.
  // `data_folder` is the folder's path, which names the keyring items an earlier version stored
  // for it (by default the file's folder).
  explicit Connection(std::filesystem::path preferences_path,
                      std::shared_ptr<const support::HeldFolder> folder = nullptr,
                      std::optional<std::string> data_folder = std::nullopt);

  const std::string& data_folder() const { return data_folder_; }

  const std::filesystem::path& preferences_path() const { return preferences_path_; }

  // The start's load of the saved choice has begun: its secret may wait for the person at the
  // keyring's unlock prompt, and what reads the choice waits for it (`loaded`) until `restore`.
  void begin_loading();

  // Takes the choice and the preferences read at start-up as they are, and ends the load's wait.
  // Writes nothing.
  void restore(std::optional<records::AwsConfig> choice, records::CredentialPreferences preferences);

  // Returns once the choice in use is known: at once, unless the start's load has not restored it
  // yet. Whatever reads the choice (a service lookup, the identity, the page's reads) waits here
  // first; the other commands never do.
  support::awaitable<void> loaded();

  // The SQS service of the current connection choice (the AWS default chain when none is saved) in
  // `region`: cached, or built and proved with one ListQueues call. A failed build's error is given
  // back without a new build until its retry time. The lookup holds the connection from this call
  // on, so it may outlive its caller (a race that gives up on it).
  support::awaitable<std::expected<SqsService, AppError>> sqs_service(std::string region);

  ConnectionSnapshot snapshot() const;

  // The loaded SDK configuration of a connection choice, loaded on first use and kept while the
  // generation is current. Never fails.
  sqs_service::SdkConfigPtr sdk_config(const records::AwsConfig& config, std::uint64_t generation);

  // A copy of the current connection choice.
  std::optional<records::AwsConfig> current_aws_config() const;

  // A copy of the preferences record.
  records::CredentialPreferences credential_preferences() const;

  // Makes `config` the current connection choice: writes preferences.json by the saving rule (the
  // whole choice for "aws" and for the "localstack" preset, none otherwise; the profile name of a
  // profile choice as the last used profile), then stores the choice, advances the service cache's
  // generation and empties it and the loaded configurations, and stores the preferences record. A
  // failed write changes nothing. When the Secret Service did not store the choice's secret, the
  // choice is still made current, for this run only, and the result says why: preferences.json and
  // the preferences record keep the former choice, which the next start uses.
  std::expected<SavedPreferences, AppError> apply_aws_config(const records::AwsConfig& config);

  // Forgets the connection: rewrites preferences.json with the empty record (no saved choice, no
  // last used profile; the stored connection secret is deleted with it), then clears the current
  // choice, the service cache, the loaded configurations and the preferences record. A failed write
  // changes nothing. A secret the Secret Service did not delete is named in the result
  // (`secrets_not_deleted`); the connection is forgotten all the same.
  std::expected<SavedPreferences, AppError> forget_connection();

  // The endpoint identity (`sqs_service::connection_identity`) a lookup in `region` reaches now.
  std::string identity_in(const std::string& region) const;

  // The service cache's generation, advanced by every connection change.
  std::uint64_t generation() const { return service_cache_.generation(); }

  // How many SDK configurations are loaded and kept.
  std::size_t loaded_sdk_configs() const;

  // The clock of the service cache's retry times.
  void set_clock(ServiceCache::Now now) { service_cache_.set_clock(std::move(now)); }

 private:
  static support::awaitable<std::expected<SqsService, AppError>> lookup(std::shared_ptr<Connection> self,
                                                                       std::string region);
  std::expected<SavedPreferences, AppError> install(std::optional<records::AwsConfig> config,
                                                    records::CredentialPreferences preferences);

  const std::filesystem::path preferences_path_;
  const std::shared_ptr<const support::HeldFolder> folder_;
  const std::string data_folder_;
  ServiceCache service_cache_;
  support::Guarded<std::unordered_map<std::string, sqs_service::SdkConfigPtr>> sdk_configs_;
  // The current connection choice; absent when none is saved.
  support::Guarded<std::optional<records::AwsConfig>> aws_config_;
  support::Guarded<records::CredentialPreferences> credential_preferences_;
  // Set from `begin_loading` until `restore`; its end wakes the waiters of `loaded`.
  std::atomic<bool> loading_{false};
  support::Notification restored_;
};

}  // namespace ombrel::app_state
