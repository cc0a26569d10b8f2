// The store's side of a publish run: its row in publish_runs, the claim of a queue's actions, the
// state changes the run writes before and after each AWS call, the move of a finished action into
// the history, and the removal of a deleted message from the cache. Every statement that changes
// an action is guarded by the run's claim. The state writes are committed through
// `write_run_state`: writes made while another commit is under way share the next transaction, and
// each caller goes on only once its own write is committed, so a crash leaves every started action
// in a state that start-up recovery and the resolution commands can finish.
#include "database/database.hpp"
#include "database/rows.hpp"
#include "support/result.hpp"
#include "support/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

namespace ombrel::database {

using records::StagedAction;

asio::awaitable<DbResult<std::string>> Database::create_publish_run(const std::string& queue_id) {
  std::string run_id = support::new_uuid_v4();
  // While another run of the queue is "running" the unique index refuses this row.
  auto job = [run_id, queue_id](Connection& c) -> DbResult<void> {
    OMBREL_TRY(
        c.execute("INSERT INTO publish_runs (id, queue_id, status) VALUES (?, ?, 'running')", {run_id, queue_id}));
    return {};
  };
  OMBREL_CO_TRY_VOID(co_await run_on_connection(std::move(job)));
  co_return run_id;
}

DbResult<void> end_publish_runs(Connection& c, const std::optional<std::string>& run_id, const std::string& status) {
  // Each statement takes the run as ?1: NULL stands for every run.
  constexpr std::array<std::string_view, 3> settle_actions{
      "UPDATE staged_actions SET execution_state = 'outcome_unknown', publisher_run_id = NULL "
      "WHERE execution_state = 'sending' AND (?1 IS NULL OR publisher_run_id = ?1)",
      "UPDATE staged_actions SET execution_state = 'delete_pending', publisher_run_id = NULL "
      "WHERE execution_state = 'send_confirmed' AND delete_original = 1 AND (?1 IS NULL OR publisher_run_id = ?1)",
      "UPDATE staged_actions SET publisher_run_id = NULL "
      "WHERE execution_state IN ('pending', 'failed', 'delete_pending', 'send_confirmed') "
      "AND (?1 IS NULL OR publisher_run_id = ?1)",
  };
  const Value run = value_of(run_id);
  for (auto statement : settle_actions) OMBREL_TRY(c.execute(statement, {run}));
  OMBREL_TRY(c.execute("UPDATE publish_runs SET status = ?2, completed_at = CURRENT_TIMESTAMP "
                       "WHERE status = 'running' AND (?1 IS NULL OR id = ?1)",
                       {run, status}));
  return {};
}

asio::awaitable<DbResult<void>> Database::finish_publish_run(const std::string& run_id, const std::string& status) {
  auto end = [run_id, status](Connection& c) { return end_publish_runs(c, run_id, status); };
  co_return co_await run_in_transaction(std::move(end));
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

// ---- shared commits of run states ---------------------------------------------------------------

// A write waits for one answer: its result, or the lead (committing the next transaction itself).
struct Database::RunWrites {
  struct Answer {
    bool lead = false;
    DbResult<std::uint64_t> result;
  };
  using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;
  struct Waiting {
    RunStateWrite write;
    bool removes_cached_message = false;
    std::shared_ptr<Slot> slot;
  };

  std::mutex mutex;
  std::deque<std::shared_ptr<Waiting>> queue;  // writes not yet taken into a transaction
  bool committing = false;                      // a writer leads; the others wait for it
};

Database::Database(std::shared_ptr<Pool> pool, support::Executor executor)
    : pool_(std::move(pool)),
      executor_(executor),
      write_lock_(executor),
      latest_reads_(std::move(executor)),
      run_writes_(std::make_shared<RunWrites>()) {}

DbResult<std::vector<DbResult<std::uint64_t>>> Database::commit_run_writes(Connection& c,
                                                                          std::vector<RunStateWrite>& writes) {
  OMBREL_TRY_VOID(c.begin_immediate());
  std::vector<DbResult<std::uint64_t>> results;
  results.reserve(writes.size());
  for (auto& write : writes) {
    if (auto opened = c.execute("SAVEPOINT run_state"); !opened) {
      results.emplace_back(std::unexpected(std::move(opened).error()));
      continue;
    }
    DbResult<std::uint64_t> result = invoke_guarded(write, c);
    // SQLite rolled the whole transaction back by itself (a full disk, an I/O error): the writes
    // before are gone with it, and the rest are not run, since outside a transaction each would be
    // committed by itself. The commit below answers that statement's error to every write.
    if (!c.in_transaction()) break;
    // A failed write leaves nothing of its own; the others' stand.
    if (!result) (void)c.execute("ROLLBACK TO run_state");
    (void)c.execute("RELEASE run_state");
    results.push_back(std::move(result));
  }
  if (auto committed = c.commit(); !committed) {
    c.rollback();
    return std::unexpected(std::move(committed).error());
  }
  return results;
}

asio::awaitable<DbResult<std::uint64_t>> Database::commit_run_state(RunStateWrite write, bool removes_cached_message) {
  const std::shared_ptr<RunWrites> writes = run_writes_;
  auto waiting = std::make_shared<RunWrites::Waiting>();
  waiting->write = std::move(write);
  waiting->removes_cached_message = removes_cached_message;
  const auto executor = co_await asio::this_coro::executor;
  waiting->slot = std::make_shared<RunWrites::Slot>(executor, 1);
  bool lead = false;
  {
    const std::lock_guard lock(writes->mutex);
    writes->queue.push_back(waiting);
    lead = !std::exchange(writes->committing, true);
  }
  if (!lead) {
    auto [ec, answer] = co_await waiting->slot->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(DbError{DbError::Kind::Io, ec.message(), 0, {}});
    if (!answer.lead) co_return std::move(answer.result);
  }

  // Leading: everything queued (this write among it) goes into one transaction.
  std::vector<std::shared_ptr<RunWrites::Waiting>> batch;
  {
    const std::lock_guard lock(writes->mutex);
    batch.assign(writes->queue.begin(), writes->queue.end());
    writes->queue.clear();
  }
  std::vector<RunStateWrite> statements;
  statements.reserve(batch.size());
  for (const auto& entry : batch) statements.push_back(entry->write);
  const bool takes_cache =
      std::any_of(batch.begin(), batch.end(), [](const auto& w) { return w->removes_cached_message; });
  support::AsyncMutex::Guard guard;
  if (takes_cache) guard = co_await write_lock().lock();
  auto job = [statements = std::move(statements)](Connection& c) mutable { return commit_run_writes(c, statements); };
  auto committed = co_await run_on_connection(std::move(job));
  guard.unlock();

  DbResult<std::uint64_t> mine = std::unexpected(DbError::row_not_found());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    DbResult<std::uint64_t> result =
        committed ? std::move((*committed)[i]) : DbResult<std::uint64_t>(std::unexpected(committed.error()));
    if (batch[i] == waiting) {
      mine = std::move(result);
    } else {
      batch[i]->slot->try_send(boost::system::error_code{}, RunWrites::Answer{false, std::move(result)});
    }
  }
  // The first write queued meanwhile leads the next transaction.
  {
    const std::lock_guard lock(writes->mutex);
    if (writes->queue.empty()) {
      writes->committing = false;
    } else {
      writes->queue.front()->slot->try_send(boost::system::error_code{}, RunWrites::Answer{true, 0});
    }
  }
  co_return mine;
}

// ---- the run's states ---------------------------------------------------------------------------

namespace {

DbResult<std::uint64_t> begin_send(Connection& c, const std::string& action_id, const std::string& run_id) {
  auto changed = OMBREL_TRY(c.execute(
      "UPDATE staged_actions\n"
      "SET execution_state = 'sending', updated_at = CURRENT_TIMESTAMP\n"
      "WHERE id = ? AND publisher_run_id = ? AND execution_state IN ('pending', 'failed')",
      {action_id, run_id}));
  return static_cast<std::uint64_t>(changed);
}

}  // namespace

asio::awaitable<DbResult<std::uint64_t>> Database::begin_staged_action_send(const std::string& action_id,
                                                                            const std::string& run_id) {
  auto job = [action_id, run_id](Connection& c) { return begin_send(c, action_id, run_id); };
  co_return co_await write_run_state(std::move(job));
}

asio::awaitable<DbResult<Database::BegunSend>> Database::read_source_and_begin_send(
    const std::string& action_id, const std::string& run_id, const std::string& queue_id,
    const std::string& message_id, std::function<bool(const records::CachedMessage&)> may_begin) {
  // Read inside the run's own transaction: no wait behind the commits of the actions beside it.
  auto begun = std::make_shared<BegunSend>();
  auto job = [action_id, run_id, queue_id, message_id, may_begin = std::move(may_begin),
              begun](Connection& c) -> DbResult<std::uint64_t> {
    *begun = BegunSend{};
    begun->source = OMBREL_TRY(read_cached_message(c, queue_id, message_id));
    if (!begun->source || !may_begin(*begun->source)) return std::uint64_t{0};
    begun->marked = OMBREL_TRY(begin_send(c, action_id, run_id));
    return begun->marked;
  };
  OMBREL_CO_TRY_VOID(co_await write_run_state(std::move(job)));
  co_return std::move(*begun);
}

namespace {

DbResult<std::uint64_t> confirm_send(Connection& c, const std::string& action_id, const std::string& run_id,
                                     const Database::SentCopy& copy) {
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
  return static_cast<std::uint64_t>(changed);
}

}  // namespace

asio::awaitable<DbResult<std::uint64_t>> Database::confirm_staged_action_send(const std::string& action_id,
                                                                              const std::string& run_id,
                                                                              const SentCopy& copy, bool owes_delete) {
  auto job = [action_id, run_id, copy, owes_delete](Connection& c) -> DbResult<std::uint64_t> {
    const auto changed = OMBREL_TRY(confirm_send(c, action_id, run_id, copy));
    // A move owes the delete of its original from here on; both land in one commit, since nothing
    // happens between them.
    if (changed == 1 && owes_delete) OMBREL_TRY(owe_delete(c, action_id, run_id, std::nullopt));
    return changed;
  };
  co_return co_await write_run_state(std::move(job));
}

asio::awaitable<DbResult<std::uint64_t>> Database::confirm_and_finish_staged_action_send(const std::string& action_id,
                                                                                         const std::string& run_id,
                                                                                         const SentCopy& copy,
                                                                                         std::int64_t history_limit) {
  // Nothing happens between the confirmation and the move into the history: one commit.
  auto job = [action_id, run_id, copy, history_limit](Connection& c) -> DbResult<std::uint64_t> {
    const auto changed = OMBREL_TRY(confirm_send(c, action_id, run_id, copy));
    if (changed == 1) OMBREL_TRY(finish_staged_action_in_run_on(c, action_id, run_id, false, history_limit));
    return changed;
  };
  co_return co_await write_run_state(std::move(job));
}

asio::awaitable<DbResult<void>> Database::mark_staged_action_outcome_unknown(const std::string& action_id,
                                                                             const std::string& run_id,
                                                                             const std::string& reason) {
  auto job = [action_id, run_id, reason](Connection& c) -> DbResult<std::uint64_t> {
    OMBREL_TRY(c.execute(
        "UPDATE staged_actions\n"
        "SET execution_state = 'outcome_unknown', publisher_run_id = NULL,\n"
        "last_status = 'failed', last_reason = ?, last_attempted_at = CURRENT_TIMESTAMP,\n"
        "updated_at = CURRENT_TIMESTAMP\n"
        "WHERE id = ? AND publisher_run_id = ?",
        {reason, action_id, run_id}));
    return std::uint64_t{0};
  };
  OMBREL_CO_TRY_VOID(co_await write_run_state(std::move(job)));
  co_return DbResult<void>();
}

DbResult<std::uint64_t> finish_staged_action_in_run_on(Connection& c, const std::string& action_id,
                                                       const std::string& run_id, bool source_deleted,
                                                       std::int64_t history_limit) {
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
  OMBREL_TRY_VOID(Database::finish_staged_action(c, action));
  OMBREL_TRY_VOID(prune_history(c, action.queue_id, history_limit));
  if (source_deleted) OMBREL_TRY_VOID(Database::remove_cached_message(c, action.queue_id, action.message_id));
  return std::uint64_t{1};
}

asio::awaitable<DbResult<void>> Database::finish_staged_action_in_run(const std::string& action_id,
                                                                      const std::string& run_id, bool source_deleted,
                                                                      std::int64_t history_limit) {
  // One transaction: the action is recorded as done, moved into the history, the history trimmed,
  // and a deleted source message taken out of the cache (under the cache's write lock), all
  // together or not at all.
  auto job = [action_id, run_id, source_deleted, history_limit](Connection& c) {
    return finish_staged_action_in_run_on(c, action_id, run_id, source_deleted, history_limit);
  };
  OMBREL_CO_TRY_VOID(co_await write_run_state(std::move(job), source_deleted));
  co_return DbResult<void>();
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
