#pragma once
// AppState: the one shared state of the core, built once at start-up and shared by every command
// handler and background task for the whole run (held as std::shared_ptr<AppState>).
//
// Locks: the maps and optional values sit behind `Guarded` (a reader-writer lock for short sections
// that never wait); the release lock is an asynchronous mutex held across a whole release. Rules:
// - the live receipt registry changes only under its write lock, and every change that can alter
//   the held counts is followed, under the same lock, by `publish_held_status`;
// - nothing waits (on the network, a timer, another lock) while holding one of these locks.
#include "app_state/guarded.hpp"
#include "database/database.hpp"
#include "support/command_bridge.hpp"
#include "live_receipts/live_receipts.hpp"
#include "records/app_error.hpp"
#include "records/connection.hpp"
#include "records/lifecycle.hpp"
#include "service_cache/service_cache.hpp"
#include "sqs_service/clients.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"
#include "support/signal.hpp"
#include "support/task.hpp"

#include <array>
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

// A live tail of one queue: its cancellation token and, once started, its task.
struct LiveTailSession {
  support::CancellationToken cancel;
  std::optional<support::TaskHandle> task;
};

// A running fetch of one queue URL. The fetch removes its entry only while the id is its own.
struct ActiveFetch {
  std::array<std::uint8_t, 16> fetch_id{};
  support::CancellationToken cancel;
};

using records::HeldMessageStatus;
using records::ReleaseProgress;
using sqs_service::SqsService;
using ServiceCache = service_cache::BasicServiceCache<SqsService, AppError>;

struct AppState {
  // The state over an application data folder whose database is open and initialised.
  AppState(const std::filesystem::path& data_dir, std::shared_ptr<database::Database> database,
           support::Executor executor);

  // Builds the state: data folder, cache.db created if missing, opened and initialised,
  // preferences loaded. Called once, at start-up. `data_dir` replaces the application data folder
  // (the headless command runner and tests); the former folder is then not migrated.
  static support::awaitable<std::expected<std::shared_ptr<AppState>, AppError>> create(
      support::Executor executor, std::optional<std::filesystem::path> data_dir = std::nullopt);

  const std::filesystem::path data_dir;
  const std::filesystem::path preferences_path;
  const std::shared_ptr<database::Database> database;
  support::Executor executor;

  // The built SQS services by connection key, and the loaded SDK configurations by the same key.
  ServiceCache service_cache;
  Guarded<std::unordered_map<std::string, sqs_service::SdkConfigPtr>> sdk_configs;
  // The current connection choice; absent when none is saved.
  Guarded<std::optional<records::AwsConfig>> aws_config;
  Guarded<records::CredentialPreferences> credential_preferences;

  Guarded<std::unordered_map<std::string, LiveTailSession>> live_tail_sessions;
  Guarded<live_receipts::LiveReceiptRegistry> live_receipts;
  Guarded<std::optional<ReleaseProgress>> release_progress;
  // The held message and queue counts; the one receiver turns changes into "held-messages-changed".
  support::Watch<HeldMessageStatus> held_status;
  // Held for the whole of one release run.
  support::AsyncMutex release_lock;
  std::atomic<bool> shutdown_started{false};
  Guarded<std::unordered_map<std::string, ActiveFetch>> active_fetches;
  // Woken by each fetch when it has removed its entry from `active_fetches`.
  support::Notification fetch_finished;
  Guarded<support::CancellationToken> hydration_cancel;
};

using AppStatePtr = std::shared_ptr<AppState>;

// Creates the database file when it is missing. The file is created exclusively, so a file that
// another process has just made is never truncated.
std::expected<void, AppError> ensure_database_file(const std::filesystem::path& file);

// --- per-region SQS service ---

// The SQS service of the current connection choice (the AWS default chain when none is saved) in
// `region`: cached, or built and proved with one ListQueues call. A failed build's error is given
// back without a new build until its retry time.
support::awaitable<std::expected<SqsService, AppError>> sqs_service(AppStatePtr state, std::string region);

// The current connection choice as one lookup sees it: the service cache's generation, read
// first, then a copy of the choice. What a lookup loads under that generation is kept only while no
// connection change has happened since.
struct ConnectionSnapshot {
  std::uint64_t generation = 0;
  std::optional<records::AwsConfig> config;
};
ConnectionSnapshot connection_snapshot(const AppState& state);

// The loaded SDK configuration of a connection choice, loaded on first use and kept while the
// generation is current. Never fails.
sqs_service::SdkConfigPtr sdk_config(AppState& state, const records::AwsConfig& config, std::uint64_t generation);

// A copy of the current connection choice.
std::optional<records::AwsConfig> current_aws_config(const AppState& state);

// A copy of the preferences record held in the state.
records::CredentialPreferences credential_preferences(const AppState& state);

// Makes `config` the current connection choice: writes preferences.json by the saving rule (the
// whole choice for "aws" and for the "localstack" preset, none otherwise; the profile name of a
// profile choice as the last used profile), then stores the choice, advances the service cache's
// generation and empties it and the loaded configurations, and stores the preferences record. A
// failed write changes nothing.
std::expected<void, AppError> apply_aws_config(AppState& state, const records::AwsConfig& config);

// --- held status ---

// Starts the background task that forwards each change of the held counts as the event
// "held-messages-changed" ({"message_count": n, "queue_count": m}). It subscribes at once, so the
// counts at the start count as seen; it never holds the registry's lock.
void start_held_status_forwarder(const AppStatePtr& state, std::shared_ptr<support::EventSink> events);

// Prunes the registry and sends its counts on `state.held_status` when they changed. The caller
// holds the registry's write lock and passes the registry it guards.
void publish_held_status(AppState& state, live_receipts::LiveReceiptRegistry& registry);

// The counts of receipts whose deadline lies after `at`, for one queue URL or all. Never prunes.
HeldMessageStatus held_message_status(const AppState& state, const std::optional<std::string>& queue_url,
                                      live_receipts::Time at);

// --- in-flight work ---

// Stops the live tail of one queue: takes it out, cancels it and waits until its task has ended.
support::awaitable<void> stop_live_tail(AppStatePtr state, std::string queue_id);

// Registers a fetch of `queue_url`: a new id and token, unless a fetch of that URL (compared
// exactly) is registered already, which fails with Configuration "A message fetch is already in
// progress for this queue". The answer is the entry as registered.
std::expected<ActiveFetch, AppError> register_fetch(AppState& state, const std::string& queue_url);

// Removes the fetch's entry while it is still this fetch's own, then, in every case and still under
// the lock, wakes every waiter on `fetch_finished`.
void finish_fetch(AppState& state, const std::string& queue_url, const std::array<std::uint8_t, 16>& fetch_id);

// Cancels the token of the fetch registered for `queue_url` when it is not cancelled yet; the entry
// stays for the fetch to remove. True when this call cancelled it.
bool cancel_fetch(AppState& state, const std::string& queue_url);

// Stops every live tail, cancels every fetch and waits up to `fetch_wait` (30 seconds) for the
// fetches to end, then cancels and renews the hydration token.
support::awaitable<void> stop_in_flight_work(AppStatePtr state,
                                             std::chrono::steady_clock::duration fetch_wait = std::chrono::seconds(30));

}  // namespace ombrel::app_state
