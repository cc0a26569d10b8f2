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
  // Woken by every `publish_held_status`: the expiry of held receipts arms itself again for the
  // registry's earliest deadline, which the change may have moved.
  support::Notification held_status_published;
  // Held for the whole of one release run.
  support::AsyncMutex release_lock;
  std::atomic<bool> shutdown_started{false};
  Guarded<std::unordered_map<std::string, ActiveFetch>> active_fetches;
  // Woken by each fetch when it has removed its entry from `active_fetches`.
  support::Notification fetch_finished;
  // The publish runs in progress, by queue id (how many of each), and the wake-up each run gives
  // when it ends. Clearing a queue's cache and purging wait for the runs they would pull data from.
  Guarded<std::unordered_map<std::string, std::size_t>> active_publishes;
  support::Notification publish_finished;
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

// Forgets the connection: rewrites preferences.json with the empty record (no saved choice, no last
// used profile; the stored connection secret is deleted with it), then clears the current choice,
// the service cache, the loaded configurations and the preferences record. A failed write changes
// nothing.
std::expected<void, AppError> forget_connection(AppState& state);

// --- held status ---

// Starts the background tasks of the held status: the forwarder, which turns each change of the
// held counts into the event "held-messages-changed" ({"message_count": n, "queue_count": m}), and
// the expiry, which publishes the held status when the earliest held receipt runs out, so that
// the counts fall without any command (no receipt expires unannounced). The forwarder subscribes
// at once, so the counts at the start count as seen; neither waits while holding the registry's
// lock, and the expiry sleeps without a deadline while nothing is held. The expiry holds the state
// weakly: it ends once the state is gone.
void start_held_status_forwarder(const AppStatePtr& state, std::shared_ptr<support::EventSink> events);

// Prunes the registry and sends its counts on `state.held_status` when they changed, then wakes
// the expiry to arm for the earliest deadline. The caller holds the registry's write lock and
// passes the registry it guards.
void publish_held_status(AppState& state, live_receipts::LiveReceiptRegistry& registry);

// The counts of receipts whose deadline lies after `at`, for one queue URL or all. Never prunes.
HeldMessageStatus held_message_status(const AppState& state, const std::optional<std::string>& queue_url,
                                      live_receipts::Time at);

// --- live receipts ---

// A copy of the receipt held for the message of that queue URL, if any. Changes nothing.
std::optional<live_receipts::LiveReceipt> live_receipt(const AppState& state, const std::string& queue_url,
                                                       const std::string& message_id);

// The receipt of the message when an action can still use it: its handle is `expected_handle` and
// its visibility lasts more than 5 seconds from now. Otherwise LiveReceiptHandleRequired; a receipt
// without a deadline, or whose deadline is no more than 5 seconds away, is removed on the way and the
// held counts are published.
std::expected<live_receipts::LiveReceipt, AppError> actionable_live_receipt(AppState& state, const std::string& queue_url,
                                                                            const std::string& message_id,
                                                                            const std::string& expected_handle);

// Moves the deadline of the message's receipt to now + `visibility_timeout` seconds, while the
// receipt still has `expected_handle`, and publishes the held status; otherwise
// LiveReceiptHandleRequired.
std::expected<void, AppError> extend_live_receipt(AppState& state, const std::string& queue_url,
                                                 const std::string& message_id, const std::string& expected_handle,
                                                 std::int32_t visibility_timeout);

// Forgets the receipt of one message (its message was deleted) and publishes the held counts.
void forget_live_receipt(AppState& state, const std::string& queue_url, const std::string& message_id);

// Forgets every live receipt (without releasing anything) and publishes the held counts.
void forget_live_receipts(AppState& state);

// --- live tails ---

// Whether the queue has a live tail that has not stopped (its entry is there and not cancelled).
bool live_tail_running(const AppState& state, const std::string& queue_id);

// Registers a new live tail of the queue and gives its token, or nothing when one is running. The
// check, the removal of a tail that stopped on its own and the insert are one step under the
// registry's lock, so two starts at once register one tail. A replaced tail's task is waited for
// before the answer.
support::awaitable<std::optional<support::CancellationToken>> begin_live_tail(AppStatePtr state, std::string queue_id);

// Attaches the task to the queue's entry while that entry is still the one registered with `token`.
// Otherwise (the tail was stopped, or stopped and started anew, in between) cancels `token`, which
// ends the task at its first wait.
void attach_live_tail_task(AppState& state, const std::string& queue_id, const support::CancellationToken& token,
                           support::TaskHandle task);

// Every tail that leaves the running state through the two calls below is announced once with
// "live-tail-stopped" ({"queue_id", "reason"}), so the page never shows a tail that is not running:
// a tail that stopped on its own carries the reason it stopped, a tail stopped on request (the
// switch, clearing the queue's cache, stopping the in-flight work) an empty reason. A failed emit
// is logged as "Failed to emit live tail stopped event: {}".

// Marks the queue's live tail as stopped on its own: cancels its token and keeps its entry, while the
// entry is still the one registered with `token`, then announces the stop with `reason`. Gives
// whether it was (otherwise nothing is announced: whoever took the entry out has announced it).
bool mark_live_tail_stopped(AppState& state, support::EventSink& events, const std::string& queue_id,
                            const support::CancellationToken& token, std::string reason);

// --- in-flight work ---

// Stops the live tail of one queue: takes it out, cancels it and waits until its task has ended,
// then announces the stop with an empty reason when the tail was running (one that had stopped on
// its own was announced then).
support::awaitable<void> stop_live_tail(AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                        std::string queue_id);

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

// Waits until no fetch of `queue_url` is registered, or until `wait` has passed (then logs "Timed out
// waiting for in-flight fetches to finish"). Fetches of other queues do not count.
support::awaitable<void> wait_for_fetch_to_finish(AppStatePtr state, std::string queue_url,
                                                  std::chrono::steady_clock::duration wait = std::chrono::seconds(30));

// A publish run of the queue in progress; clearing and purging wait for it to end.
void register_publish(AppState& state, const std::string& queue_id);
void finish_publish(AppState& state, const std::string& queue_id);

// Waits until no publish run of the queue (or, with none, of any queue) is in progress.
support::awaitable<void> wait_for_publishes(AppStatePtr state, std::optional<std::string> queue_id);

// Stops every live tail (each announced as `stop_live_tail` does), cancels every fetch and waits up
// to `fetch_wait` (30 seconds) for the fetches to end, then cancels and renews the hydration token.
support::awaitable<void> stop_in_flight_work(AppStatePtr state, std::shared_ptr<support::EventSink> events,
                                             std::chrono::steady_clock::duration fetch_wait = std::chrono::seconds(30));

}  // namespace ombrel::app_state
