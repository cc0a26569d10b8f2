// The store's side of a publish run: its row in publish_runs, the claim of a queue's actions, the
// state changes the run writes before and after each AWS call, the move of a finished action into
// the history, and the removal of a deleted message from the cache. Every statement that changes
// an action is guarded by the run's claim; each is committed by itself, so a crash leaves every
// started action in a state that start-up recovery and the resolution commands can finish.
#include "database/database.hpp"
#include "support/result.hpp"
#include "support/uuid.hpp"

namespace ombrel::database {

using records::StagedAction;

asio::awaitable<DbResult<std::string>> Database::create_publish_run(const std::string& queue_id) {
  std::string run_id = support::new_uuid_v4();
  // While another run of the queue is "running" the unique index refuses this row.
  auto job = [run_id, queue_id](Connection& c) -> DbResult<void> {
    OMBREL_TRY(c.execute("INSERT INTO publish_runs (id, queue_id, status) VALUES (?, ?, 'running')", {run_id, queue_id}));
    return {};
  };
  OMBREL_CO_TRY_VOID(co_await run_on_connection(std::move(job)));
  co_return run_id;
}

asio::awaitable<DbResult<void>> Database::finish_publish_run(const std::string& run_id, const std::string& status) {
  // Two statements, each committed by itself: the status is recorded even when the release fails.
  auto record = [run_id, status](Connection& c) -> DbResult<void> {
    OMBREL_TRY(c.execute("UPDATE publish_runs SET status = ?, completed_at = CURRENT_TIMESTAMP WHERE id = ?",
                         {status, run_id}));
    return {};
  };
  OMBREL_CO_TRY_VOID(co_await run_on_connection(std::move(record)));
  auto release = [run_id](Connection& c) -> DbResult<void> {
    OMBREL_TRY(c.execute("UPDATE staged_actions SET publisher_run_id = NULL WHERE publisher_run_id = ?", {run_id}));
    return {};
  };
  co_return co_await run_on_connection(std::move(release));
}

asio::awaitable<DbResult<std::vector<StagedAction>>> Database::claim_staged_actions(const std::string& queue_id,
                                                                                    const std::string& run_id) {
  auto job = [queue_id, run_id](Connection& c) -> DbResult<std::vector<StagedAction>> {
    OMBREL_TRY(c.execute(
        "UPDATE staged_actions\n"
        "SET publisher_run_id = ?, updated_at = CURRENT_TIMESTAMP\n"
        "WHERE queue_id = ?\n"
        "AND publisher_run_id IS NULL\n"
        "AND execution_state IN ('pending', 'failed', 'delete_pending', 'send_confirmed')",
        {run_id, queue_id}));
    // One statement stamps every claimed row with the same updated_at: the order is in effect by id.
    auto rows = OMBREL_TRY(c.fetch_all(
        "SELECT * FROM staged_actions WHERE queue_id = ? AND publisher_run_id = ? ORDER BY updated_at, id",
        {queue_id, run_id}));
    std::vector<StagedAction> actions;
    actions.reserve(rows.size());
    for (const auto& row : rows) actions.push_back(OMBREL_TRY(staged_action_from_row(row)));
    return actions;
  };
  co_return co_await run_in_transaction(std::move(job));
}

asio::awaitable<DbResult<std::uint64_t>> Database::begin_staged_action_send(const std::string& action_id,
                                                                            const std::string& run_id) {
  auto job = [action_id, run_id](Connection& c) -> DbResult<std::uint64_t> {
    auto changed = OMBREL_TRY(c.execute(
        "UPDATE staged_actions\n"
        "SET execution_state = 'sending', updated_at = CURRENT_TIMESTAMP\n"
        "WHERE id = ? AND publisher_run_id = ? AND execution_state IN ('pending', 'failed')",
        {action_id, run_id}));
    return static_cast<std::uint64_t>(changed);
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<std::uint64_t>> Database::confirm_staged_action_send(const std::string& action_id,
                                                                              const std::string& run_id,
                                                                              const SentCopy& copy, bool owes_delete) {
  auto job = [action_id, run_id, copy, owes_delete](Connection& c) -> DbResult<std::uint64_t> {
    auto changed = OMBREL_TRY(c.execute(
        "UPDATE staged_actions\n"
        "SET execution_state = 'send_confirmed',\n"
        "destination_message_id = ?,\n"
        "destination_body_md5 = ?,\n"
        "destination_sequence_number = ?,\n"
        "send_confirmed_at = CURRENT_TIMESTAMP,\n"
        "updated_at = CURRENT_TIMESTAMP\n"
        "WHERE id = ? AND publisher_run_id = ? AND execution_state = 'sending'",
        {copy.message_id, value_of(copy.body_md5), value_of(copy.sequence_number), action_id, run_id}));
    // A move owes the delete of its original from here on; both land in one commit, since nothing
    // happens between them.
    if (changed == 1 && owes_delete) OMBREL_TRY(owe_delete(c, action_id, run_id, std::nullopt));
    return static_cast<std::uint64_t>(changed);
  };
  co_return co_await run_in_transaction(std::move(job));
}

asio::awaitable<DbResult<void>> Database::mark_staged_action_outcome_unknown(const std::string& action_id,
                                                                             const std::string& run_id,
                                                                             const std::string& reason) {
  auto job = [action_id, run_id, reason](Connection& c) -> DbResult<void> {
    OMBREL_TRY(c.execute(
        "UPDATE staged_actions\n"
        "SET execution_state = 'outcome_unknown', publisher_run_id = NULL,\n"
        "last_status = 'failed', last_reason = ?, last_attempted_at = CURRENT_TIMESTAMP,\n"
        "updated_at = CURRENT_TIMESTAMP\n"
        "WHERE id = ? AND publisher_run_id = ?",
        {reason, action_id, run_id}));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<void>> Database::finish_staged_action_in_run(const std::string& action_id,
                                                                      const std::string& run_id, bool source_deleted,
                                                                      std::int64_t history_limit) {
  // The cache's write lock only when the cached message goes too.
  support::AsyncMutex::Guard guard;
  if (source_deleted) guard = co_await write_lock().lock();
  // One transaction: the action is recorded as done, moved into the history, the history trimmed,
  // and a deleted source message taken out of the cache, all together or not at all.
  auto job = [action_id, run_id, source_deleted, history_limit](Connection& c) -> DbResult<void> {
    // Only while the run still holds it: an action cleared or re-staged meanwhile is not the run's.
    auto row = OMBREL_TRY(c.fetch_optional(
        "UPDATE staged_actions\n"
        "SET last_status = ?,\n"
        "last_reason = ?,\n"
        "last_attempted_at = CURRENT_TIMESTAMP,\n"
        "updated_at = CURRENT_TIMESTAMP\n"
        "WHERE id = ? AND publisher_run_id = ?\n"
        "RETURNING *",
        {std::string("success"), Null{}, action_id, run_id}));
    if (!row) return std::unexpected(DbError::row_not_found());
    const StagedAction action = OMBREL_TRY(staged_action_from_row(*row));
    OMBREL_TRY_VOID(finish_staged_action(c, action));
    OMBREL_TRY_VOID(prune_history(c, action.queue_id, history_limit));
    if (source_deleted) OMBREL_TRY_VOID(remove_cached_message(c, action.queue_id, action.message_id));
    return {};
  };
  co_return co_await run_in_transaction(std::move(job));
}

DbResult<void> Database::remove_cached_message(Connection& transaction, const std::string& queue_id,
                                               const std::string& message_id) {
  // The facets and their counts go with the row (a trigger); the search entry is removed with the
  // text it was built from.
  if (auto stored = OMBREL_TRY(get_message_row_state(transaction, queue_id, message_id))) {
    OMBREL_TRY_VOID(delete_search_entry(transaction, stored->rowid, stored->searchable_text));
  }
  OMBREL_TRY(transaction.execute("DELETE FROM messages WHERE queue_id = ? AND message_id = ?", {queue_id, message_id}));
  return {};
}

}  // namespace ombrel::database
