#pragma once
// The store's own row helpers: reading its rows into records and the statements that several of
// its operations run on a connection they already hold. Only the database module's sources include
// this header; callers outside it use the named operations of `Database`.
#include "database/database.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::database {

// ---- Cached message rows ----------------------------------------------------------------------
// The record actually written: a payload already resolved from S3 survives an incoming copy of the
// same reference whose retrieval is still owed or failed.
records::CachedMessage effective_message(const records::CachedMessage& incoming,
                                         const std::optional<MessageRowState>& stored);
// The cached message, on the caller's connection; none when it is not cached.
DbResult<std::optional<records::CachedMessage>> read_cached_message(Connection& connection, const std::string& queue_id,
                                                                    const std::string& message_id);

// ---- Queue view state and queue rows -----------------------------------------------------------
DbResult<records::QueueUiState> queue_ui_state_from_row(const Row& row);
DbResult<QueueRow> queue_from_row(const Row& row);

// ---- Staged actions and history -----------------------------------------------------------------
DbResult<records::StagedAction> staged_action_from_row(const Row& row);
// Marks the action `delete_pending` as `Database::mark_delete_pending` does, on the caller's open
// transaction; gives the rows changed.
DbResult<std::uint64_t> owe_delete(Connection& connection, const std::string& action_id, const std::string& run_id,
                                   const std::optional<std::string>& reason);
// Keeps the newest `keep` history rows of the queue, on the caller's open transaction.
DbResult<void> prune_history(Connection& connection, const std::string& queue_id, std::int64_t keep);
// `Database::finish_staged_action_in_run` on the caller's open transaction: 1 when the run still
// held the action, the "no rows returned" error otherwise.
DbResult<std::uint64_t> finish_staged_action_in_run_on(Connection& transaction, const std::string& action_id,
                                                       const std::string& run_id, bool source_deleted,
                                                       std::int64_t history_limit);

// ---- The file ----------------------------------------------------------------------------------
// Writes the file anew with VACUUM (its copy in a temporary file), switched to giving back the
// pages later deletions free (`auto_vacuum` INCREMENTAL), then empties the log into it: after an
// upgrade's migrations, and after a clear that freed much of the file.
DbResult<void> compact_file(Connection& c);

// ---- Publish runs -------------------------------------------------------------------------------
// Ends the "running" publish runs (one run, or with none every run) with `status` and settles what
// they leave, on the caller's open transaction: a send still `sending` has an unknown outcome, a
// confirmed move owes its delete, and every claim of theirs is released. Start-up recovery ends
// every run so; a run ends itself so, and so does the next run of its queue when that end was not
// recorded.
DbResult<void> end_publish_runs(Connection& transaction, const std::optional<std::string>& run_id,
                                const std::string& status);

}  // namespace ombrel::database
