// The store's side of staged actions and their history.
#include "database/database.hpp"
#include "database/rows.hpp"
#include "support/result.hpp"
#include "support/uuid.hpp"

#include <fmt/format.h>

namespace ombrel::database {

namespace {

using records::StagedAction;

// Stored spellings come back through the codec's own table, so a spelling it does not know becomes
// a decode error rather than a default value. `what` only names the field in the message: the text
// "foo" with "staged action type" gives "Unknown staged action type: foo".
template <class E>
DbResult<E> decode_enum(const std::string& text, std::string_view what) {
  auto value = records::from_spelling<E>(text);
  if (!value) return std::unexpected(DbError::decode(fmt::format("Unknown {}: {}", what, text)));
  return *value;
}

// The job of a statement by which a run gives up its claim on one action, recording why; it binds
// the reason, the action id and the run id, and gives the number of rows changed.
auto give_up_claim(const char* statement, const std::string& action_id, const std::string& run_id,
                   const std::string& reason) {
  // The strings are captured by value, so the job does not depend on the caller's references.
  // `statement` is kept as a bare pointer and must outlive the job, which the string literals
  // passed below do.
  return [statement, action_id, run_id, reason](Connection& c) -> DbResult<std::uint64_t> {
    // The bind order is fixed here, so a statement given to this helper must have its placeholders
    // in the order reason, action id, run id. Zero rows changed is a normal result: the run no
    // longer holds the action, or the row is gone.
    auto changed = OMBREL_TRY(c.execute(statement, {reason, action_id, run_id}));
    return static_cast<std::uint64_t>(changed);
  };
}

// One row per queue and message: staging again for the same message replaces the row, its id
// included, and wipes what an earlier send recorded. created_at is not in the update list, so it
// keeps the time of the first staging. The closing WHERE tests the state already stored, not the
// new one. A row in one of the four started states is left untouched, while a 'pending' or
// 'failed' one is overwritten and loses its claim.
constexpr std::string_view upsert_staged_action_sql =
    "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type,\n"
    "target_queue_id, target_queue_url, target_queue_name, edited_body, edited_attributes, delete_original,\n"
    "operation_id, execution_state, deduplication_id, created_at, updated_at, last_status, last_reason,\n"
    "last_attempted_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, NULL, NULL, NULL)\n"
    "ON CONFLICT(queue_id, message_id) DO UPDATE SET\n"
    "id = excluded.id,\n"
    "queue_name = excluded.queue_name,\n"
    "queue_url = excluded.queue_url,\n"
    "queue_region = excluded.queue_region,\n"
    "action_type = excluded.action_type,\n"
    "target_queue_id = excluded.target_queue_id,\n"
    "target_queue_url = excluded.target_queue_url,\n"
    "target_queue_name = excluded.target_queue_name,\n"
    "edited_body = excluded.edited_body,\n"
    "edited_attributes = excluded.edited_attributes,\n"
    "delete_original = excluded.delete_original,\n"
    "operation_id = excluded.operation_id,\n"
    "execution_state = excluded.execution_state,\n"
    "deduplication_id = excluded.deduplication_id,\n"
    "publisher_run_id = NULL,\n"
    "destination_message_id = NULL,\n"
    "destination_body_md5 = NULL,\n"
    "destination_sequence_number = NULL,\n"
    "send_confirmed_at = NULL,\n"
    "last_status = NULL,\n"
    "last_reason = NULL,\n"
    "last_attempted_at = NULL,\n"
    "updated_at = CURRENT_TIMESTAMP\n"
    "WHERE staged_actions.execution_state\n"
    "NOT IN ('sending', 'send_confirmed', 'delete_pending', 'outcome_unknown')";

// Each row in turn; the first that does not decode fails the whole list.
template <class T, class Decode>
DbResult<std::vector<T>> decode_rows(const std::vector<Row>& rows, Decode decode) {
  std::vector<T> records;
  records.reserve(rows.size());
  // A failed decode returns from the function in mid-loop, and the records gathered so far are
  // dropped with the vector.
  for (const auto& row : rows) records.push_back(OMBREL_TRY(decode(row)));
  return records;
}

// What an abandoned delete kept, by the action's type.
std::string abandoned_delete_reason(records::StagedActionType type) {
  // A Delete action sends nothing, so only the original message is left to speak of. Any other
  // type reaches this point after its send was confirmed, so the copy at the destination is what
  // remains.
  return type == records::StagedActionType::Delete ? "Delete abandoned; the message was left on the queue"
                                                   : "Delete abandoned; the copy at the destination was kept";
}

}  // namespace

// Works in two passes: first all columns are read, then the stored JSON and spellings are decoded.
// A missing or mistyped column is therefore reported before any bad content. The queries feeding
// it use SELECT *, so a column added here must exist in the table, and one read with text() must
// not be NULL.
DbResult<StagedAction> staged_action_from_row(const Row& row) {
  StagedAction action;
  action.id = OMBREL_TRY(row.text("id"));
  action.queue_id = OMBREL_TRY(row.text("queue_id"));
  action.queue_name = OMBREL_TRY(row.text("queue_name"));
  action.queue_url = OMBREL_TRY(row.text("queue_url"));
  action.queue_region = OMBREL_TRY(row.text("queue_region"));
  action.message_id = OMBREL_TRY(row.text("message_id"));
  // Held as raw text until the checks below; the same goes for the attributes, the execution state
  // and the last status.
  const auto action_type = OMBREL_TRY(row.text("action_type"));
  action.target_queue_id = OMBREL_TRY(row.optional_text("target_queue_id"));
  action.target_queue_url = OMBREL_TRY(row.optional_text("target_queue_url"));
  action.target_queue_name = OMBREL_TRY(row.optional_text("target_queue_name"));
  action.edited_body = OMBREL_TRY(row.optional_text("edited_body"));
  const auto edited_attributes = OMBREL_TRY(row.optional_text("edited_attributes"));
  action.delete_original = OMBREL_TRY(row.boolean("delete_original"));
  action.operation_id = OMBREL_TRY(row.text("operation_id"));
  const auto execution_state = OMBREL_TRY(row.text("execution_state"));
  action.publisher_run_id = OMBREL_TRY(row.optional_text("publisher_run_id"));
  action.destination_message_id = OMBREL_TRY(row.optional_text("destination_message_id"));
  action.destination_body_md5 = OMBREL_TRY(row.optional_text("destination_body_md5"));
  action.destination_sequence_number = OMBREL_TRY(row.optional_text("destination_sequence_number"));
  action.deduplication_id = OMBREL_TRY(row.text("deduplication_id"));
  action.send_confirmed_at = OMBREL_TRY(row.optional_text("send_confirmed_at"));
  action.created_at = OMBREL_TRY(row.text("created_at"));
  action.updated_at = OMBREL_TRY(row.text("updated_at"));
  const auto last_status = OMBREL_TRY(row.optional_text("last_status"));
  action.last_reason = OMBREL_TRY(row.optional_text("last_reason"));
  action.last_attempted_at = OMBREL_TRY(row.optional_text("last_attempted_at"));

  // Checks of stored content, in this order; the first failure is reported.
  if (edited_attributes) {
    action.edited_attributes =
        OMBREL_TRY(map_error(records::from_json<records::MessageAttributeMap>(*edited_attributes), DbError::decode));
  }
  if (last_status) {
    action.last_status = OMBREL_TRY(decode_enum<records::StagedActionOutcome>(*last_status, "staged action status"));
  }
  // These two columns are required, so they are decoded without a presence test, unlike the two
  // optional ones above.
  action.action_type = OMBREL_TRY(decode_enum<records::StagedActionType>(action_type, "staged action type"));
  action.execution_state =
      OMBREL_TRY(decode_enum<records::StagedExecutionState>(execution_state, "staged execution state"));
  return action;
}

// The action is rebuilt from the JSON snapshot taken when it was finished, not from
// staged_actions, where its row no longer exists. A change to the JSON form of StagedAction must
// therefore still read the snapshots already stored. The entry's own id, run and queue come from
// the history columns.
DbResult<records::StagedActionHistoryEntry> Database::history_entry_from_row(const Row& row) {
  records::StagedActionHistoryEntry entry;
  const auto action_json = OMBREL_TRY(row.text("action_json"));
  entry.action = OMBREL_TRY(map_error(records::from_json<StagedAction>(action_json), DbError::decode));
  entry.id = OMBREL_TRY(row.text("id"));
  entry.run_id = OMBREL_TRY(row.optional_text("run_id"));
  entry.queue_id = OMBREL_TRY(row.text("queue_id"));
  entry.completed_at = OMBREL_TRY(row.text("completed_at"));
  return entry;
}

// A message without a staged action gives an empty optional, not an error; errors are kept for
// failed queries and rows that do not decode. At most one row can match, since the upsert's
// conflict target needs a unique index on these two columns.
asio::awaitable<DbResult<std::optional<StagedAction>>> Database::get_staged_action_for_message(
    const std::string& queue_id, const std::string& message_id) {
  auto job = [queue_id, message_id](Connection& c) -> DbResult<std::optional<StagedAction>> {
    auto row = OMBREL_TRY(
        c.fetch_optional("SELECT * FROM staged_actions WHERE queue_id = ? AND message_id = ?", {queue_id, message_id}));
    if (!row) return std::optional<StagedAction>();
    return std::optional<StagedAction>(OMBREL_TRY(staged_action_from_row(*row)));
  };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<void>> Database::upsert_staged_actions(std::span<const StagedAction> actions) {
  // Nothing to write, so no transaction is opened.
  if (actions.empty()) co_return DbResult<void>();
  // The span is captured, not the actions behind it, so the caller must keep them alive and
  // unchanged until the awaited call has finished. All the actions go through one job, and the
  // first failing statement ends it with an error. If two actions name the same queue and message,
  // the later one replaces the earlier, unless the earlier was stored in a started state.
  auto job = [actions](Connection& c) -> DbResult<void> {
    for (const auto& action : actions) {
      // The order must match the sixteen placeholders of the upsert, which are bound by position.
      // The claim, the destination fields and the last outcome of the given action are not among
      // them, so whatever the caller set there is not stored.
      const Value values[] = {
          action.id,
          action.queue_id,
          action.queue_name,
          action.queue_url,
          action.queue_region,
          action.message_id,
          std::string(records::spelling(action.action_type)),
          value_of(action.target_queue_id),
          value_of(action.target_queue_url),
          value_of(action.target_queue_name),
          value_of(action.edited_body),
          action.edited_attributes ? Value(records::to_json(*action.edited_attributes)) : Value(Null{}),
          std::int64_t{action.delete_original ? 1 : 0},
          action.operation_id,
          std::string(records::spelling(action.execution_state)),
          action.deduplication_id,
      };
      // A started action wins: the guarded update leaves it as it is, and that is no error.
      OMBREL_TRY(c.execute(upsert_staged_action_sql, values));
    }
    return {};
  };
  co_return co_await run_in_transaction(std::move(job));
}

// Moves an action from the staged table to the history. Both statements run on the caller's
// connection, which must be inside a transaction: otherwise a failed delete would leave the action
// in both tables. The snapshot is of the object passed in, not of the stored row, so the caller
// sets the final outcome on it first. Neither the claim nor the number of deleted rows is checked
// here.
DbResult<void> Database::finish_staged_action(Connection& transaction, const StagedAction& action) {
  // The entry gets an id of its own, separate from the action's. The run id is NULL when no run
  // held the action, and completed_at is left to the column's default.
  OMBREL_TRY(transaction.execute(
      "INSERT INTO staged_action_history (id, run_id, queue_id, action_json) VALUES (?, ?, ?, ?)",
      {support::new_uuid_v4(), value_of(action.publisher_run_id), action.queue_id, records::to_json(action)}));
  OMBREL_TRY(transaction.execute("DELETE FROM staged_actions WHERE id = ?", {action.id}));
  return {};
}

// Records a failed attempt and releases the claim in one statement. An action whose send is
// already confirmed keeps its state, because turning it into 'failed' would let the upsert replace
// it and lose the fact that a copy was sent. So 'sending' becomes 'failed', while 'delete_pending'
// stays and only gains the reason. The result is 0 when this run does not hold the action.
asio::awaitable<DbResult<std::uint64_t>> Database::fail_staged_action_in_run(const std::string& action_id,
                                                                             const std::string& run_id,
                                                                             const std::string& reason) {
  auto job = give_up_claim(
      "UPDATE staged_actions\n"
      "SET execution_state = CASE\n"
      "WHEN execution_state IN ('send_confirmed', 'delete_pending')\n"
      "THEN execution_state\n"
      "ELSE 'failed'\n"
      "END,\n"
      "publisher_run_id = NULL,\n"
      "last_status = 'failed', last_reason = ?, last_attempted_at = CURRENT_TIMESTAMP,\n"
      "updated_at = CURRENT_TIMESTAMP\n"
      "WHERE id = ? AND publisher_run_id = ?",
      action_id, run_id, reason);
  co_return co_await write_run_state(std::move(job));
}

// Releases the claim with a reason, without judging the action itself. A 'pending' row stays
// 'pending', where fail_staged_action_in_run would make it 'failed'. last_status still reads
// 'failed', so the reason has an outcome to go with it.
asio::awaitable<DbResult<std::uint64_t>> Database::defer_staged_action_in_run(const std::string& action_id,
                                                                              const std::string& run_id,
                                                                              const std::string& reason) {
  // Nothing was attempted: the state and the time of the last attempt stay as they were.
  auto job = give_up_claim(
      "UPDATE staged_actions\n"
      "SET publisher_run_id = NULL,\n"
      "last_status = 'failed', last_reason = ?,\n"
      "updated_at = CURRENT_TIMESTAMP\n"
      "WHERE id = ? AND publisher_run_id = ?",
      action_id, run_id, reason);
  co_return co_await write_run_state(std::move(job));
}

// Notes that the send side is done and the original message must still be deleted. The claim is
// kept, unlike in the two methods above, so the same run can go on to the delete. It takes a
// connection so that it can be part of a larger job.
DbResult<std::uint64_t> owe_delete(Connection& connection, const std::string& action_id,
                                   const std::string& run_id, const std::optional<std::string>& reason) {
  // With a reason, the row shows a failed delete attempt; without one, both outcome columns are
  // cleared, so a reason from an earlier try does not linger. The attempt time is set either way.
  auto changed = OMBREL_TRY(connection.execute(
      "UPDATE staged_actions\n"
      "SET execution_state = 'delete_pending', last_status = ?, last_reason = ?,\n"
      "last_attempted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP\n"
      "WHERE id = ? AND publisher_run_id = ?",
      {reason ? Value(std::string("failed")) : Value(Null{}), value_of(reason), action_id, run_id}));
  return static_cast<std::uint64_t>(changed);
}

asio::awaitable<DbResult<std::uint64_t>> Database::mark_delete_pending(const std::string& action_id,
                                                                       const std::string& run_id,
                                                                       const std::optional<std::string>& reason) {
  auto job = [action_id, run_id, reason](Connection& c) { return owe_delete(c, action_id, run_id, reason); };
  co_return co_await write_run_state(std::move(job));
}

// Keeps the newest `keep` entries of one queue: with 103 entries and a keep of 100, the three
// oldest go. Timestamps have whole seconds, so the id settles ties, and the order must stay the
// same as in list_staged_action_history for both to agree on which entries are newest. A keep of 0
// removes them all; a negative one removes none, since SQLite reads a negative LIMIT as no limit.
DbResult<void> prune_history(Connection& connection, const std::string& queue_id, std::int64_t keep) {
  OMBREL_TRY(connection.execute(
      "DELETE FROM staged_action_history\n"
      "WHERE queue_id = ? AND id NOT IN (\n"
      "SELECT id FROM staged_action_history\n"
      "WHERE queue_id = ?\n"
      "ORDER BY completed_at DESC, id DESC\n"
      "LIMIT ?\n"
      ")",
      {queue_id, queue_id, keep}));
  return {};
}

asio::awaitable<DbResult<std::uint64_t>> Database::prune_staged_action_history(const std::string& queue_id,
                                                                               std::int64_t keep) {
  auto job = [queue_id, keep](Connection& c) -> DbResult<std::uint64_t> {
    OMBREL_TRY_VOID(prune_history(c, queue_id, keep));
    // SQLite reports the rows changed by the latest completed statement on this connection, so
    // nothing else may write on it between the prune and this line.
    return static_cast<std::uint64_t>(sqlite3_changes(c.handle()));
  };
  co_return co_await run_in_transaction(std::move(job));
}

// Without a queue id the count covers all queues.
asio::awaitable<DbResult<std::int64_t>> Database::count_staged_actions(const std::optional<std::string>& queue_id) {
  auto job = [queue_id](Connection& c) -> DbResult<std::int64_t> {
    const auto row = OMBREL_TRY(
        queue_id ? c.fetch_optional("SELECT COUNT(*) AS n FROM staged_actions WHERE queue_id = ?", {*queue_id})
                 : c.fetch_optional("SELECT COUNT(*) AS n FROM staged_actions"));
    // COUNT(*) yields a row even for an empty table, so this is only a fallback.
    if (!row) return 0;
    return row->integer("n");
  };
  co_return co_await run_on_connection(std::move(job));
}

// Most recently changed first, for one queue or, without an id, for all. One row that does not
// decode makes the whole call fail instead of being left out.
asio::awaitable<DbResult<std::vector<StagedAction>>> Database::list_staged_actions(
    const std::optional<std::string>& queue_id) {
  auto job = [queue_id](Connection& c) -> DbResult<std::vector<StagedAction>> {
    const auto rows = OMBREL_TRY(queue_id ? c.fetch_all("SELECT * FROM staged_actions\n"
                                                        "WHERE queue_id = ?\n"
                                                        "ORDER BY updated_at DESC",
                                                        {*queue_id})
                                          : c.fetch_all("SELECT * FROM staged_actions\n"
                                                        "ORDER BY updated_at DESC"));
    return decode_rows<StagedAction>(rows, &staged_action_from_row);
  };
  co_return co_await run_on_connection(std::move(job));
}

// Idle is judged by the state alone, with the same four started states as the upsert's guard; the
// two lists must change together. A missing or started action is left as it is and the call still
// succeeds, so success does not prove that a row was removed.
asio::awaitable<DbResult<void>> Database::delete_idle_staged_action(const std::string& queue_id,
                                                                    const std::string& message_id) {
  auto job = [queue_id, message_id](Connection& c) -> DbResult<void> {
    OMBREL_TRY(c.execute("DELETE FROM staged_actions\n"
                         "WHERE queue_id = ? AND message_id = ?\n"
                         "AND execution_state NOT IN\n"
                         "('sending', 'send_confirmed', 'delete_pending', 'outcome_unknown')",
                         {queue_id, message_id}));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

// Goes by the claim and not by the state, unlike delete_idle_staged_action. The queue may still
// have staged actions after a successful call.
asio::awaitable<DbResult<void>> Database::clear_staged_actions(const std::string& queue_id) {
  // A claimed action stays: the run that holds it goes on recording its outcome, and a row
  // deleted under it would lose a send that may already have happened.
  auto job = [queue_id](Connection& c) -> DbResult<void> {
    OMBREL_TRY(c.execute("DELETE FROM staged_actions WHERE queue_id = ? AND publisher_run_id IS NULL", {queue_id}));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

// Newest first, and at most 100 entries, the same number that abandon_staged_action_delete keeps
// when it prunes.
asio::awaitable<DbResult<std::vector<records::StagedActionHistoryEntry>>> Database::list_staged_action_history(
    const std::string& queue_id) {
  auto job = [queue_id](Connection& c) -> DbResult<std::vector<records::StagedActionHistoryEntry>> {
    const auto rows = OMBREL_TRY(
        c.fetch_all("SELECT id, run_id, queue_id, action_json, completed_at FROM staged_action_history "
                    "WHERE queue_id = ? ORDER BY completed_at DESC, id DESC LIMIT 100",
                    {queue_id}));
    return decode_rows<records::StagedActionHistoryEntry>(rows, &Database::history_entry_from_row);
  };
  co_return co_await run_on_connection(std::move(job));
}

// Removes only finished entries; actions still staged for the queue are not touched.
asio::awaitable<DbResult<void>> Database::clear_staged_action_history(const std::string& queue_id) {
  auto job = [queue_id](Connection& c) -> DbResult<void> {
    OMBREL_TRY(c.execute("DELETE FROM staged_action_history WHERE queue_id = ?", {queue_id}));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

// Puts the action back to 'pending' under a new operation id and forgets what the earlier send
// recorded. last_attempted_at is kept, so the time of the uncertain attempt can still be seen.
asio::awaitable<DbResult<void>> Database::retry_outcome_unknown_action(const std::string& action_id,
                                                                       const std::string& operation_id) {
  // The deduplication id stays, so a FIFO queue can still drop a second copy within its window.
  auto job = [action_id, operation_id](Connection& c) -> DbResult<void> {
    // The state is tested by the UPDATE itself, so it cannot change between a check and the write.
    const auto changed = OMBREL_TRY(c.execute(
        "UPDATE staged_actions\n"
        "SET execution_state = 'pending', operation_id = ?,\n"
        "publisher_run_id = NULL, destination_message_id = NULL, destination_body_md5 = NULL,\n"
        "destination_sequence_number = NULL, send_confirmed_at = NULL,\n"
        "last_status = NULL, last_reason = NULL, updated_at = CURRENT_TIMESTAMP\n"
        "WHERE id = ? AND execution_state = 'outcome_unknown'",
        {operation_id, action_id}));
    // Zero rows means that the id is unknown or the action is in another state; the caller gets
    // the same error for both.
    if (changed != 1) return std::unexpected(DbError::invalid_data("Only an outcome-unknown action can be retried"));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

// Deletes the row outright: unlike an abandoned delete, a cancelled action leaves no history
// entry.
asio::awaitable<DbResult<void>> Database::cancel_outcome_unknown_action(const std::string& action_id) {
  auto job = [action_id](Connection& c) -> DbResult<void> {
    const auto deleted = OMBREL_TRY(
        c.execute("DELETE FROM staged_actions WHERE id = ? AND execution_state = 'outcome_unknown'", {action_id}));
    if (deleted != 1) return std::unexpected(DbError::invalid_data("Only an outcome-unknown action can be cancelled"));
    return {};
  };
  co_return co_await run_on_connection(std::move(job));
}

// Gives up the delete that an action still owes and files the action in the history as failed. The
// message itself is not touched, only the store's record of it.
asio::awaitable<DbResult<void>> Database::abandon_staged_action_delete(const std::string& action_id) {
  // The guarded read and the move to the history share one transaction: a run can only take the
  // action by claiming it, and a claimed action does not qualify.
  auto job = [action_id](Connection& c) -> DbResult<std::string> {
    // Each condition shuts out a case: a claimed action belongs to its run, other states have no
    // confirmed send or pending delete, and a copy with delete_original = 0 owes no delete. A copy
    // with delete_original = 1 in 'send_confirmed' qualifies.
    const auto row = OMBREL_TRY(c.fetch_optional("SELECT * FROM staged_actions\n"
                                                 "WHERE id = ?\n"
                                                 "AND publisher_run_id IS NULL\n"
                                                 "AND execution_state IN ('send_confirmed', 'delete_pending')\n"
                                                 "AND (action_type = 'delete' OR delete_original = 1)",
                                                 {action_id}));
    if (!row) {
      return std::unexpected(DbError::invalid_data("Only an idle action that still owes a delete can be abandoned"));
    }
    auto action = OMBREL_TRY(staged_action_from_row(*row));
    // Recorded as it was read but for its outcome: its state and times stay as stored.
    action.last_status = records::StagedActionOutcome::Failed;
    // Set before finish_staged_action, which writes the object as it stands into the snapshot.
    action.last_reason = abandoned_delete_reason(action.action_type);
    OMBREL_TRY_VOID(finish_staged_action(c, action));
    // The queue id is known only from the row, and the pruning below needs it. It is moved out
    // last, because finish_staged_action still binds it.
    return std::move(action.queue_id);
  };
  auto abandoned = co_await run_in_transaction(std::move(job));
  if (!abandoned) co_return std::unexpected(std::move(abandoned).error());
  // Pruned after the commit; a failure here leaves the abandonment in place.
  const std::string queue_id = std::move(*abandoned);
  // An error from here reaches the caller although the action is already in the history; a second
  // call would then find no staged row and answer with invalid data.
  auto pruned = co_await prune_staged_action_history(queue_id, 100);
  if (!pruned) co_return std::unexpected(std::move(pruned).error());
  co_return DbResult<void>();
}

}  // namespace ombrel::database
