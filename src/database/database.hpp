#pragma once
// The store handle: a pool of SQLite connections to cache.db and the one-permit asynchronous lock
// that serialises writes to the message cache. The store owns its SQL: callers outside this
// module use the named operations below. Each operation runs its statements through
// `run_on_connection` (one statement or several, no transaction) or `run_in_transaction` (one
// BEGIN IMMEDIATE transaction, committed when the job succeeds, rolled back otherwise).
#include "database/latest_reads.hpp"
#include "database/message_query.hpp"
#include "database/pool.hpp"
#include "database/queues/queue_row.hpp"
#include "database/sqlite.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"
#include "support/async.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::database {

inline constexpr std::string_view log_target = "ombrel_lib::database";

// The records of connection secrets that an earlier version kept in app_settings: whether a
// deletion of them was owed, whether one was stored, and which save's item held the saved choice's
// secret (a list of one). A start reads them once to take the data folder over into its own record
// of keyring items (keyring-items.json), and then removes them.
inline constexpr std::string_view kOwedSecretDeletionSetting = "owed_deletion_of_connection_secrets";
inline constexpr std::string_view kStoredSecretsSetting = "connection_secrets_in_keyring";
inline constexpr std::string_view kSavedSecretItemSetting = "saved_connection_secret_item";

// What the message cache write needs of a stored message row.
struct MessageRowState {
  std::int64_t rowid = 0;  // also the row's document id in message_search
  support::UtcTime cached_at{};
  std::optional<std::string> resolved_body;
  std::optional<std::string> external_payload_ref;
  std::optional<std::string> external_payload_status;  // unparsed
  std::optional<std::string> external_payload_error;
  bool external_payload_not_utf8 = false;
  std::optional<std::string> searchable_text;  // the text the search entry was built from
};

// A payload already fetched from S3 for a cached message: its reference, body, status, size and
// whether the object was not UTF-8 text.
struct ResolvedPayload {
  std::string message_id;
  std::string external_payload_ref;
  std::string resolved_body;
  records::ExternalPayloadStatus external_payload_status = records::ExternalPayloadStatus::None;
  std::optional<std::int64_t> external_payload_size_bytes;
  bool external_payload_not_utf8 = false;
};

// Told how far the store's update at start-up has come (`ready` is never set here).
using UpgradeReporter = std::function<void(const records::StartupProgress&)>;

// Store operations take the records by reference: await them at once, while the arguments live.
class Database {
 public:
  // Opens the pool on an existing database file and opens one connection at once, so that a
  // file that cannot be opened fails here. `executor` serves the write lock.
  static asio::awaitable<DbResult<std::shared_ptr<Database>>> open(std::filesystem::path file,
                                                                   support::Executor executor,
                                                                   Pool::Options options = {});

  Database(std::shared_ptr<Pool> pool, support::Executor executor);

  // Brings the file to the current schema: incompatible-schema reset, migrations (with, after an
  // upgrade of a store in use, the compaction of the file), the work on the file an earlier run
  // left owed (an update's compaction, a clear's room), then the recovery of publishing that an
  // earlier run left in flight. Runs once, before sharing. `report` is told each step of the
  // store's update (each migration to run, then the compaction) on the store's worker thread.
  asio::awaitable<DbResult<void>> initialize(UpgradeReporter report = {});

  // Runs `fn(Connection&)` on a pooled connection's worker thread, outside any transaction.
  // `fn` returns DbResult<T>. Both entry points are plain functions that hand fn on by move:
  // g++ 12 mis-copies class-type prvalue arguments (a lambda with captures) of a coroutine.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> run_on_connection(F fn) {
    return on_connection(std::move(fn));
  }

  // Runs `fn(Connection&)` inside one BEGIN IMMEDIATE transaction: committed when fn succeeds,
  // rolled back when it fails (or throws).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> run_in_transaction(F fn) {
    auto transaction = [fn = std::move(fn)](Connection& c) mutable { return run_in_transaction_on(c, fn); };
    return on_connection(std::move(transaction));
  }

  // The same transaction on the connection a job already runs on. When SQLite rolled the
  // transaction back by itself (a statement met a full disk or an I/O error, and fn went on), the
  // answer is that statement's error and nothing is committed.
  template <class F>
  static std::invoke_result_t<F&, Connection&> run_in_transaction_on(Connection& c, F& fn) {
    using R = std::invoke_result_t<F&, Connection&>;
    OMBREL_TRY_VOID(c.begin_immediate());
    R result = invoke_guarded(fn, c);
    if (!result) {
      c.rollback();
      return result;
    }
    if (auto committed = c.commit(); !committed) {
      c.rollback();
      return std::unexpected(std::move(committed).error());
    }
    return result;
  }

  // ---- Message cache write ------------------------------------------------------------------
  // Stores a batch of messages under the write lock; returns how many were written (a message
  // older than its stored copy is skipped and not counted). The preview, search text and facets
  // are derived in the calling coroutine before the lock is taken; the store's worker thread runs
  // only the statements.
  asio::awaitable<DbResult<std::uint64_t>> cache_messages(std::span<const records::CachedMessage> messages);
  // The batch write itself, in one transaction; the caller holds the write lock.
  asio::awaitable<DbResult<std::uint64_t>> cache_message_rows(std::span<const records::CachedMessage> messages);
  // The payloads already resolved (automatically or by hand) of the given messages of a queue, in
  // one statement; runs on the pool without the write lock.
  asio::awaitable<DbResult<std::vector<ResolvedPayload>>> resolved_payloads(
      const std::string& queue_id, const std::vector<std::string>& message_ids);
  static DbResult<std::optional<MessageRowState>> get_message_row_state(Connection& connection,
                                                                         const std::string& queue_id,
                                                                         const std::string& message_id);
  static DbResult<void> delete_search_entry(Connection& connection, std::int64_t rowid,
                                            const std::optional<std::string>& searchable_text);

  // ---- Clearing the cache ---------------------------------------------------------------------
  // Deletes the queue's cached messages, their facets and their search entries in one transaction,
  // then gives the room back: the write-ahead log emptied into the file and truncated, the free
  // pages cut from the file. The answer is the deletion's: a file that cannot be compacted at once
  // is logged, and the room is owed to the next start (as it is when the process ends first).
  asio::awaitable<DbResult<void>> delete_queue_messages(const std::string& queue_id);
  // Empties the write-ahead log into the file and truncates it (when the program quits). A log
  // that a reader still uses is left as it was, and logged.
  asio::awaitable<DbResult<void>> truncate_log();
  // Empties every table but the policy acceptance setting (queues, messages with their facets and
  // search index, view state, staged actions, publish runs and history), then compacts the file. A
  // failed compaction is reported although the deletions are committed. On a full disk, where
  // neither can be written, the store is made anew instead: the pool's connections closed, the
  // file deleted with its log and journal, a new one created and initialised with the kept
  // setting.
  asio::awaitable<DbResult<void>> purge_cache();

  // ---- Cached message rows --------------------------------------------------------------------
  asio::awaitable<DbResult<std::optional<records::CachedMessage>>> get_cached_message(const std::string& queue_id,
                                                                                      const std::string& message_id);
  static DbResult<records::CachedMessage> cached_message_from_row(const Row& row);

  // ---- Cached-message queries ------------------------------------------------------------------
  // How many messages the query finds: reads the sizes involved first and runs the form they favour.
  asio::awaitable<DbResult<std::int64_t>> count_cached_messages(const MessageQueryPlan& plan);
  // One page of the query: the total it finds, then up to page_size items in its order, and the
  // cursor of the next page when more follow. Two statements, each on its own.
  asio::awaitable<DbResult<records::QueryCachedMessagesResponse>> query_cached_messages(const MessageQueryPlan& plan);
  // The facet groups of the messages the query finds (at most 200), each with its value counts (at
  // most 100) under the query less the group's own filters; one statement per group, in turn.
  asio::awaitable<DbResult<records::MessageFacetsResponse>> message_facets(const MessageQueryPlan& plan);
  // How many messages of the queue are cached and the latest time one was; a stored time that does
  // not read leaves that time out. One statement (`cache_stats_statement`), answered from the index
  // of the queue's cache times without reading a message's row.
  asio::awaitable<DbResult<records::CacheStats>> get_cache_stats(const std::string& queue_id);
  static constexpr std::string_view cache_stats_statement =
      "SELECT COUNT(*) AS count, MAX(cached_at) AS latest FROM messages WHERE queue_id = ?";

  // ---- Queue view state -------------------------------------------------------------------------
  asio::awaitable<DbResult<std::optional<records::QueueUiState>>> get_queue_ui_state(const std::string& queue_id);
  // Replaces the queue's whole view state (absent values stored as NULL); the queue must have a row.
  asio::awaitable<DbResult<void>> save_queue_ui_state(const records::SaveQueueUiStateRequest& state);

  // ---- Staged actions and history -------------------------------------------------------------
  static DbResult<records::StagedActionHistoryEntry> history_entry_from_row(const Row& row);
  asio::awaitable<DbResult<std::optional<records::StagedAction>>> get_staged_action_for_message(
      const std::string& queue_id, const std::string& message_id);
  // Stages each action in one transaction; an action that has started executing is kept as it is.
  asio::awaitable<DbResult<void>> upsert_staged_actions(std::span<const records::StagedAction> actions);
  // Moves a finished action into the history, on the caller's open transaction.
  static DbResult<void> finish_staged_action(Connection& transaction, const records::StagedAction& action);
  // Run-scoped state changes: they report the rows changed; 0 means the run no longer holds it.
  asio::awaitable<DbResult<std::uint64_t>> fail_staged_action_in_run(const std::string& action_id,
                                                                     const std::string& run_id,
                                                                     const std::string& reason);
  // Gives an action the run leaves unsent back, its state kept (it is taken again by a later run),
  // with "failed" and the reason as its last status.
  asio::awaitable<DbResult<std::uint64_t>> defer_staged_action_in_run(const std::string& action_id,
                                                                      const std::string& run_id,
                                                                      const std::string& reason);
  // Marks the action `delete_pending` (its delete is owed) with the outcome of a delete attempt, if
  // any: no reason before the attempt, "failed" and the reason after a failed one.
  asio::awaitable<DbResult<std::uint64_t>> mark_delete_pending(const std::string& action_id,
                                                               const std::string& run_id,
                                                               const std::optional<std::string>& reason);
  // Keeps the newest `keep` history rows of the queue; returns how many were deleted.
  asio::awaitable<DbResult<std::uint64_t>> prune_staged_action_history(const std::string& queue_id, std::int64_t keep);
  // How many actions are staged: on one queue, or (none) on all queues.
  asio::awaitable<DbResult<std::int64_t>> count_staged_actions(const std::optional<std::string>& queue_id);
  // The staged actions of one queue, or (none) of every queue, most recently updated first. A row
  // that does not decode fails the whole listing.
  asio::awaitable<DbResult<std::vector<records::StagedAction>>> list_staged_actions(
      const std::optional<std::string>& queue_id);
  // Deletes the message's staged action unless it has started executing; nothing to delete is no error.
  asio::awaitable<DbResult<void>> delete_idle_staged_action(const std::string& queue_id, const std::string& message_id);
  // Deletes the queue's staged actions in every state, except those a publish run holds: the run
  // still reports on them.
  asio::awaitable<DbResult<void>> clear_staged_actions(const std::string& queue_id);
  // The queue's 100 newest history entries, newest first (ties by id, descending).
  asio::awaitable<DbResult<std::vector<records::StagedActionHistoryEntry>>> list_staged_action_history(
      const std::string& queue_id);
  asio::awaitable<DbResult<void>> clear_staged_action_history(const std::string& queue_id);
  // Makes an outcome-unknown action pending again under `operation_id` (its deduplication id
  // stays); any other action, or none, is refused as invalid data.
  asio::awaitable<DbResult<void>> retry_outcome_unknown_action(const std::string& action_id,
                                                               const std::string& operation_id);
  // Deletes an outcome-unknown action without a history entry; any other action, or none, is refused.
  asio::awaitable<DbResult<void>> cancel_outcome_unknown_action(const std::string& action_id);
  // Gives up the delete an unclaimed action still owes: the action moves to the history as failed,
  // with a reason that says what was kept, then the queue's history is pruned to 100 entries.
  asio::awaitable<DbResult<void>> abandon_staged_action_delete(const std::string& action_id);

  // ---- Publish runs -----------------------------------------------------------------------------
  // The copy SQS accepted: its message id, body MD5 and (FIFO) sequence number.
  struct SentCopy {
    std::string message_id;
    std::optional<std::string> body_md5;
    std::optional<std::string> sequence_number;
  };
  // A new "running" row for the queue; gives the run id. Refused while another run of the queue runs.
  asio::awaitable<DbResult<std::string>> create_publish_run(const std::string& queue_id);
  // Ends the run in one transaction: its final status recorded, and what it leaves settled as
  // start-up recovery settles it (a send still `sending` becomes `outcome_unknown`, a confirmed move
  // owes its delete, every claim the run still holds is released). A run no longer "running" is
  // left as it is.
  asio::awaitable<DbResult<void>> finish_publish_run(const std::string& run_id, const std::string& status);
  // Claims the queue's unclaimed actions in the claimable states and lists them, in one transaction.
  asio::awaitable<DbResult<std::vector<records::StagedAction>>> claim_staged_actions(const std::string& queue_id,
                                                                                     const std::string& run_id);
  // One state write of a publish run: statements guarded by the run's claim, giving the rows changed.
  using RunStateWrite = std::function<DbResult<std::uint64_t>(Connection&)>;
  // Commits a publish run's state write. Writes that arrive while another commit is under way (the
  // actions of runs going side by side) share the next transaction: each write waits for the
  // commit of the transaction that holds it, and only for that one, so a state is durable before
  // its caller goes on to the AWS call it must precede. A write that fails is rolled back alone
  // (a savepoint of its own) and answers its error; a transaction that cannot begin or commit
  // answers its error to every write in it. `removes_cached_message`: the transaction takes the
  // message cache's write lock. The run-state operations below all write through here.
  // (A plain function: the write reaches the coroutine by move, never as a temporary.)
  asio::awaitable<DbResult<std::uint64_t>> write_run_state(RunStateWrite write, bool removes_cached_message = false) {
    return commit_run_state(std::move(write), removes_cached_message);
  }
  // State changes guarded by the run's claim; they report the rows changed.
  asio::awaitable<DbResult<std::uint64_t>> begin_staged_action_send(const std::string& action_id,
                                                                    const std::string& run_id);
  // The send of an action as one step of the run's writes: its source message read (the same row
  // `get_cached_message` gives) and, when `may_begin` accepts the message (its request can be
  // made), the action marked `sending` as `begin_staged_action_send` marks it, in one commit. No
  // source, or a refusal, writes nothing.
  struct BegunSend {
    std::optional<records::CachedMessage> source;
    std::uint64_t marked = 0;  // rows marked `sending`
  };
  asio::awaitable<DbResult<BegunSend>> read_source_and_begin_send(
      const std::string& action_id, const std::string& run_id, const std::string& queue_id,
      const std::string& message_id, std::function<bool(const records::CachedMessage&)> may_begin);
  // With `owes_delete` (a move), a confirmed action is also marked `delete_pending`, in the same commit.
  asio::awaitable<DbResult<std::uint64_t>> confirm_staged_action_send(const std::string& action_id,
                                                                      const std::string& run_id, const SentCopy& copy,
                                                                      bool owes_delete = false);
  // A copy that owes nothing more: the confirmation and the move into the history (as
  // `finish_staged_action_in_run` without a deleted source) in one commit. Gives the rows the
  // confirmation changed; nothing is written unless both succeed.
  asio::awaitable<DbResult<std::uint64_t>> confirm_and_finish_staged_action_send(const std::string& action_id,
                                                                                 const std::string& run_id,
                                                                                 const SentCopy& copy,
                                                                                 std::int64_t history_limit);
  asio::awaitable<DbResult<void>> mark_staged_action_outcome_unknown(const std::string& action_id,
                                                                     const std::string& run_id,
                                                                     const std::string& reason);
  // Finishes an action the run still holds, in one transaction: its success stamped, the action
  // moved into the history, the queue's history trimmed to its `history_limit` newest, and (when
  // `source_deleted`) its source message removed from the cache with its facets and search entry.
  // An action the run no longer holds is the "no rows returned" error and nothing changes.
  asio::awaitable<DbResult<void>> finish_staged_action_in_run(const std::string& action_id, const std::string& run_id,
                                                              bool source_deleted, std::int64_t history_limit);
  // One cached message with its facets and search entry, on the caller's open transaction.
  static DbResult<void> remove_cached_message(Connection& transaction, const std::string& queue_id,
                                              const std::string& message_id);

  // ---- Settings ---------------------------------------------------------------------------------
  asio::awaitable<DbResult<std::int64_t>> get_integer_setting(const std::string& key, std::int64_t fallback);
  asio::awaitable<DbResult<void>> set_setting(const std::string& key, std::int64_t value);
  // Deletes the key's row, if any.
  asio::awaitable<DbResult<void>> delete_setting(const std::string& key);
  asio::awaitable<DbResult<std::vector<std::string>>> get_string_list_setting(const std::string& key,
                                                                             const std::vector<std::string>& fallback);
  asio::awaitable<DbResult<void>> set_string_list_setting(const std::string& key,
                                                          const std::vector<std::string>& values);
  asio::awaitable<DbResult<records::PolicyAcceptanceStatus>> get_policy_acceptance();
  // Stores the acceptance of the policy documents in one transaction.
  asio::awaitable<DbResult<void>> record_policy_acceptance(const records::StoredPolicyAcceptance& acceptance);

  // ---- Queue rows -------------------------------------------------------------------------------
  asio::awaitable<DbResult<std::optional<QueueRow>>> get_queue(const std::string& id);
  // The row that holds `url`, if any.
  asio::awaitable<DbResult<std::optional<QueueRow>>> get_queue_by_url(const std::string& url);
  // Stores listed queues' names, regions and types under their URLs, in order, each row then
  // belonging to the connection that listed them (`listed_by`, its `sqs_service::connection_identity`):
  // a new URL gets the id given with it and nothing else; a known URL keeps its id, attributes and
  // last fetch time. A URL whose row another connection listed is not taken from it: that row is
  // set aside with everything it holds, and this connection's row of the URL set aside before
  // comes back (or the URL gets the id given with it).
  // Gives the stored rows. All are written under one commit; when one fails, the queues before it
  // are still committed and its error is given. When that commit is lost (SQLite rolled the
  // transaction back by itself, or the commit failed), the queues are stored again one statement
  // at a time, each committed by itself, up to the first that fails.
  asio::awaitable<DbResult<std::vector<QueueRow>>> upsert_listed_queues(
      std::string listed_by, std::vector<std::pair<std::string, records::QueueRecord>> queues);
  // Stores a queue's nine kept fields under its URL (a new URL gets `id`, belonging to no
  // connection until a listing claims it); a null ARN keeps the stored one, and the row keeps the
  // connection that listed it. Gives the stored row. A queue has one ARN however many URLs reach it (another
  // endpoint, port or host name): the row written takes its ARN from any other row that held it,
  // in the same transaction.
  asio::awaitable<DbResult<QueueRow>> upsert_queue_details(const std::string& id, const records::QueueRecord& queue);
  // Refreshes a known queue's attributes by its URL, taking its ARN over as above; none (and
  // nothing written) when no row has that URL.
  asio::awaitable<DbResult<std::optional<QueueRow>>> update_queue_by_url(const records::QueueRecord& queue);
  // Sets the queue's last fetch time to now (and its updated_at); exactly one row must match.
  asio::awaitable<DbResult<void>> mark_queue_fetched(const std::string& queue_id);

  support::AsyncMutex& write_lock() { return write_lock_; }
  Pool& pool() { return *pool_; }
  // The browsing reads of which only the newest of a kind runs on (the window's list, its facets).
  LatestReads& latest_reads() { return latest_reads_; }

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Connection&>> on_connection(F fn) {
    OMBREL_CO_TRY(auto lease, co_await pool_->acquire());
    co_return co_await run_on(*lease, std::move(fn));
  }

  // The purge on a full disk: the file replaced by a new, initialised store holding the kept
  // settings.
  asio::awaitable<DbResult<void>> replace_with_empty_store();

  // The compaction of the file after the migrations of an upgrade, or owed by an earlier start; a
  // failure is logged, and the compaction stays owed.
  asio::awaitable<void> compact_after_upgrade();

  // The writes waiting for the next shared commit of `write_run_state`.
  struct RunWrites;
  asio::awaitable<DbResult<std::uint64_t>> commit_run_state(RunStateWrite write, bool removes_cached_message);
  // Runs `writes` in one BEGIN IMMEDIATE transaction, each in a savepoint of its own.
  static DbResult<std::vector<DbResult<std::uint64_t>>> commit_run_writes(Connection& c,
                                                                          std::vector<RunStateWrite>& writes);

  std::shared_ptr<Pool> pool_;
  support::Executor executor_;
  support::AsyncMutex write_lock_;
  LatestReads latest_reads_;
  std::shared_ptr<RunWrites> run_writes_;
};

}  // namespace ombrel::database
