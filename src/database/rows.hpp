#pragma once
// The store's own row helpers: reading its rows into records and the statements that several of
// its operations run on a connection they already hold. Only the database module's sources include
// this header; callers outside it use the named operations of `Database`.
#include "database/database.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::database {

// ---- Cached message rows ----------------------------------------------------------------------
// The record actually written: a payload already resolved from S3 survives an incoming copy of the
// same reference whose retrieval is still owed or failed.
records::CachedMessage effective_message(const records::CachedMessage& incoming,
                                         const std::optional<MessageRowState>& stored);
// The cached message, on the caller's connection; none when it is not cached.
DbResult<std::optional<records::CachedMessage>> read_cached_message(Connection& connection, const std::string& queue_id,
                                                                    const std::string& message_id);

// ---- A message's facet set ----------------------------------------------------------------------
// A message's facet rows packed into one value (`message_facet_sets.facet_rows`, written in the same
// form by migration 8 in SQL): each row as its name id in decimal, a space, the value's length in
// bytes in decimal, a colon and the value's bytes.
inline void append_facet_row(std::string& set, std::int64_t name_id, std::string_view value) {
  set.append(std::to_string(name_id)).push_back(' ');
  set.append(std::to_string(value.size())).push_back(':');
  set.append(value);
}

// Hands each row of a packed set to `visit(name_id, value)`; false when the set is malformed (what
// came before the fault has been handed over).
template <class Visit>
bool for_each_facet_row(std::string_view set, Visit&& visit) {
  const char* at = set.data();
  const char* const end = at + set.size();
  while (at != end) {
    std::int64_t name_id = 0;
    std::size_t size = 0;
    auto [after_id, id_fault] = std::from_chars(at, end, name_id);
    if (id_fault != std::errc{} || after_id == end || *after_id != ' ') return false;
    auto [after_size, size_fault] = std::from_chars(after_id + 1, end, size);
    if (size_fault != std::errc{} || after_size == end || *after_size != ':') return false;
    at = after_size + 1;
    if (static_cast<std::size_t>(end - at) < size) return false;
    visit(name_id, std::string_view(at, size));
    at += size;
  }
  return true;
}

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

// ---- Publish runs -------------------------------------------------------------------------------
// Ends the "running" publish runs (one run, or with none every run) with `status` and settles what
// they leave, on the caller's open transaction: a send still `sending` has an unknown outcome, a
// confirmed move owes its delete, and every claim of theirs is released. Start-up recovery ends
// every run so; a run ends itself so, and so does the next run of its queue when that end was not
// recorded.
DbResult<void> end_publish_runs(Connection& transaction, const std::optional<std::string>& run_id,
                                const std::string& status);

}  // namespace ombrel::database
