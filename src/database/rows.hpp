#pragma once
// The store's own row helpers: reading its rows into records and the statements that several of
// its operations run on a connection they already hold. Only the database module's sources include
// this header; callers outside it use the named operations of `Database`.
#include "database/database.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// A message's facets packed into one value (`message_facet_sets.facet_rows`) from its (name id,
// value id) pairs, a value id being its `facet_value_counts` row (a value id below zero stands for
// a name alone): per name in ascending id, the name id, the number of its values and their ids,
// each an unsigned LEB128 number. A value id belongs to one facet (scope, key); it is listed once
// per message, under the first of the names that carry it, so that reading the set counts each
// value once however many labels of its facet the message holds it under.
inline std::string pack_facet_set(std::vector<std::pair<std::int64_t, std::int64_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  auto put = [](std::string& out, std::uint64_t number) {
    do {
      const auto low = static_cast<unsigned char>(number & 0x7f);
      number >>= 7;
      out.push_back(static_cast<char>(number ? low | 0x80 : low));
    } while (number);
  };
  std::vector<std::int64_t> listed;  // sorted
  std::string set;
  for (std::size_t at = 0; at < pairs.size();) {
    const auto name_id = pairs[at].first;
    std::vector<std::int64_t> values;
    for (; at < pairs.size() && pairs[at].first == name_id; ++at) {
      const auto value_id = pairs[at].second;
      if (value_id < 0) continue;
      const auto found = std::lower_bound(listed.begin(), listed.end(), value_id);
      if (found != listed.end() && *found == value_id) continue;
      listed.insert(found, value_id);
      values.push_back(value_id);
    }
    put(set, static_cast<std::uint64_t>(name_id));
    put(set, values.size());
    for (const auto value_id : values) put(set, static_cast<std::uint64_t>(value_id));
  }
  return set;
}

// Hands each name of a packed set to `on_name(name_id)`, which answers whether its values are
// wanted, and each wanted value to `on_value(value_id)`; false when the set is malformed (what came
// before the fault has been handed over).
template <class OnName, class OnValue>
bool for_each_facet_set_entry(std::string_view set, OnName&& on_name, OnValue&& on_value) {
  const auto* at = reinterpret_cast<const unsigned char*>(set.data());
  const auto* const end = at + set.size();
  auto get = [&](std::uint64_t& number) {
    number = 0;
    for (int shift = 0; shift < 64 && at != end; shift += 7) {
      const unsigned char byte = *at++;
      number |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  };
  while (at != end) {
    std::uint64_t name_id = 0;
    std::uint64_t count = 0;
    if (!get(name_id) || !get(count)) return false;
    const bool wanted = on_name(static_cast<std::int64_t>(name_id));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t value_id = 0;
      if (!get(value_id)) return false;
      if (wanted) on_value(static_cast<std::int64_t>(value_id));
    }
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

// ---- The file ----------------------------------------------------------------------------------
// Writes the file anew with VACUUM (its copy in a temporary file), switched to giving back the
// pages later deletions free (`auto_vacuum` INCREMENTAL): after an upgrade's migrations, and after
// a clear that freed much of the file. The caller then settles the work (`settle_owed_work`),
// which empties the log into the file.
DbResult<void> compact_file(Connection& c);

// Work on the file that a process ending midway leaves owed: each is recorded in app_settings by
// the transaction that makes it owed and deleted once it is done, and start-up finishes what is
// recorded. A clear's room (its value "1" where the pages it freed were not zeroed, so that they
// must be cut from the file, else "0"), and an update's compaction (`compact_file`).
inline constexpr std::string_view kOwedRoomSetting = "owed_room_of_a_clear";
inline constexpr std::string_view kOwedCompactionSetting = "owed_compaction_of_an_update";
// Records owed work on the caller's open transaction; a "1" already recorded stays.
DbResult<void> owe_work(Connection& transaction, std::string_view setting, std::string_view value);
// The recorded value of owed work; none when it is not owed.
DbResult<std::optional<std::string>> owed_work(Connection& c, std::string_view setting);
// Empties the log into the file, then deletes the record of the work done and empties the log
// again; a reader keeping the log leaves the work owed.
DbResult<void> settle_owed_work(Connection& c, std::string_view setting);
// Gives back the room of a clear that was left owed, as the clear would have; nothing when none is.
DbResult<void> give_owed_room_back(Connection& c);

// ---- Publish runs -------------------------------------------------------------------------------
// Ends the "running" publish runs (one run, or with none every run) with `status` and settles what
// they leave, on the caller's open transaction: a send still `sending` has an unknown outcome, a
// confirmed move owes its delete, and every claim of theirs is released. Start-up recovery ends
// every run so; a run ends itself so, and so does the next run of its queue when that end was not
// recorded.
DbResult<void> end_publish_runs(Connection& transaction, const std::optional<std::string>& run_id,
                                const std::string& status);

}  // namespace ombrel::database
