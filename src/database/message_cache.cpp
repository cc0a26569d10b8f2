// Writing messages into the cache and reading them back as full records.
#include "database/database.hpp"
#include "database/rows.hpp"
#include "message_ingestion/derived_fields.hpp"
#include "records/json_writer.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <unordered_map>

namespace ombrel::database {

namespace {

using records::CachedMessage;
using records::ExternalPayloadStatus;

constexpr std::string_view row_state_sql =
    "SELECT rowid, cached_at, resolved_body, external_payload_ref,\n"
    "external_payload_status, external_payload_error, external_payload_not_utf8, searchable_text\n"
    "FROM messages\n"
    "WHERE queue_id = ? AND message_id = ?\n"
    "LIMIT 1";

constexpr std::string_view upsert_message_sql =
    "INSERT INTO messages (id, queue_id, queue_name, message_id, receipt_handle, body, preview_text,\n"
    "searchable_text, system_attributes, message_attributes, sent_timestamp, sent_timestamp_ms,\n"
    "approximate_receive_count, cached_at, resolved_body, external_payload_ref, external_payload_status,\n"
    "external_payload_size_bytes, external_payload_error, external_payload_not_utf8)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(queue_id, message_id) DO UPDATE SET\n"
    "queue_name = excluded.queue_name,\n"
    "receipt_handle = excluded.receipt_handle,\n"
    "body = excluded.body,\n"
    "preview_text = excluded.preview_text,\n"
    "searchable_text = excluded.searchable_text,\n"
    "system_attributes = excluded.system_attributes,\n"
    "message_attributes = excluded.message_attributes,\n"
    "sent_timestamp = excluded.sent_timestamp,\n"
    "sent_timestamp_ms = excluded.sent_timestamp_ms,\n"
    "approximate_receive_count = excluded.approximate_receive_count,\n"
    "cached_at = excluded.cached_at,\n"
    "resolved_body = excluded.resolved_body,\n"
    "external_payload_ref = excluded.external_payload_ref,\n"
    "external_payload_status = excluded.external_payload_status,\n"
    "external_payload_size_bytes = excluded.external_payload_size_bytes,\n"
    "external_payload_error = excluded.external_payload_error,\n"
    "external_payload_not_utf8 = excluded.external_payload_not_utf8\n"
    "RETURNING rowid";

std::string rfc3339_text(support::UtcTime time) {
  return support::format_rfc3339(time, support::UtcDesignator::Offset);
}

DbResult<support::UtcTime> decode_time(const std::string& text) {
  return map_error(support::parse_rfc3339_time(text), DbError::decode);
}

// One change to the full-text index, held back until the batch's rows and facets are written.
struct SearchChange {
  bool remove;
  std::int64_t rowid;
  std::optional<std::string> text;
};

// What a message row needs besides the message: its derived fields and its attribute columns.
// Computed before the rows are handed to the store's worker thread, which then runs only SQL.
struct PreparedMessage {
  message_ingestion::DerivedMessageFields derived;
  std::string system_attributes;
  std::string message_attributes;
};

DbResult<message_ingestion::DerivedMessageFields> derive(const CachedMessage& message) {
  return map_error(message_ingestion::derive_message_fields(message),
                   [](const records::AppError& error) { return DbError::invalid_data(error.display_text()); });
}

DbResult<std::vector<PreparedMessage>> prepare_messages(std::span<const CachedMessage> messages) {
  std::vector<PreparedMessage> prepared;
  prepared.reserve(messages.size());
  for (const auto& message : messages) {
    prepared.push_back(PreparedMessage{OMBREL_TRY(derive(message)), records::to_json(message.system_attributes),
                                       records::to_json(message.message_attributes)});
  }
  return prepared;
}

// The store's facet names (scope, key, label) by id, read once per batch on its transaction and
// added to as the batch meets new ones.
class FacetNames {
 public:
  struct Name {
    std::string scope;
    std::string key;
  };

  DbResult<std::int64_t> id_of(Connection& c, const message_ingestion::DerivedFacet& facet) {
    OMBREL_TRY_VOID(load(c));
    auto wanted = std::tie(facet.facet_key_normalized, facet.scope, facet.facet_label);
    if (auto found = ids_.find(wanted); found != ids_.end()) return found->second;
    const auto row = OMBREL_TRY(c.fetch_optional(
        "INSERT INTO facet_names (scope, facet_key_normalized, facet_label) VALUES (?, ?, ?) RETURNING id",
        {facet.scope, facet.facet_key_normalized, facet.facet_label}));
    if (!row) return std::unexpected(DbError::sqlite(SQLITE_INTERNAL, "the facet name insert returned no row"));
    const auto id = OMBREL_TRY(row->integer("id"));
    remember(id, facet.scope, facet.facet_key_normalized, facet.facet_label);
    return id;
  }

  DbResult<const Name*> name(Connection& c, std::int64_t id) {
    OMBREL_TRY_VOID(load(c));
    const auto found = names_.find(id);
    if (found == names_.end()) return std::unexpected(DbError::invalid_data("a facet row names no facet"));
    return &found->second;
  }

 private:
  DbResult<void> load(Connection& c) {
    if (loaded_) return {};
    for (const auto& row :
         OMBREL_TRY(c.fetch_all("SELECT id, scope, facet_key_normalized, facet_label FROM facet_names"))) {
      remember(OMBREL_TRY(row.integer("id")), OMBREL_TRY(row.text("scope")),
               OMBREL_TRY(row.text("facet_key_normalized")), OMBREL_TRY(row.text("facet_label")));
    }
    loaded_ = true;
    return {};
  }

  void remember(std::int64_t id, const std::string& scope, const std::string& key, const std::string& label) {
    ids_.emplace(std::tuple(key, scope, label), id);
    names_.emplace(id, Name{scope, key});
  }

  bool loaded_ = false;
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t, std::less<>> ids_;
  std::unordered_map<std::int64_t, Name> names_;
};

// A message's facet rows: (name id, value), sorted, each once.
using FacetRows = std::vector<std::pair<std::int64_t, std::string>>;
// What the counts hold per message: the facet (scope, key) and value, and the names, each once.
using CountedValues = std::vector<std::tuple<std::string, std::string, std::string>>;

DbResult<CountedValues> counted_values(Connection& c, FacetNames& names, const FacetRows& rows) {
  CountedValues values;
  values.reserve(rows.size());
  for (const auto& [id, value] : rows) {
    const auto* name = OMBREL_TRY(names.name(c, id));
    values.emplace_back(name->scope, name->key, value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<std::int64_t> name_ids(const FacetRows& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) {
    if (ids.empty() || ids.back() != row.first) ids.push_back(row.first);
  }
  return ids;
}

template <class T>
std::vector<T> difference(const std::vector<T>& from, const std::vector<T>& less) {
  std::vector<T> out;
  std::set_difference(from.begin(), from.end(), less.begin(), less.end(), std::back_inserter(out));
  return out;
}

// A value of a queue's facet: (queue, scope, key, value).
using QueueFacetValue = std::tuple<std::string, std::string, std::string, std::string>;

// A message whose facets changed: its packed set is written once the batch's counts are, as it
// names their rows.
struct ChangedFacetSet {
  std::string queue_id;
  std::int64_t sent_timestamp_ms = 0;
  FacetRows rows;
};

// How a batch moves the counts: per (queue, scope, key, value) and per (queue, name id); and the
// messages whose packed sets it rewrites, by rowid (the last write of a message wins).
struct CountChanges {
  std::map<QueueFacetValue, std::int64_t> values;
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> names;
  std::map<std::int64_t, ChangedFacetSet> sets;
};

// Replaces a message's facet rows (none for a new message) and notes how the queue's counts move:
// by the difference, so that a message written again with the same facets changes nothing.
DbResult<void> write_facets(Connection& c, FacetNames& names, CountChanges& counts, const std::string& queue_id,
                            std::int64_t rowid, std::int64_t sent_timestamp_ms, bool stored,
                            const std::vector<message_ingestion::DerivedFacet>& facets) {
  FacetRows rows;
  rows.reserve(facets.size());
  for (const auto& facet : facets) rows.emplace_back(OMBREL_TRY(names.id_of(c, facet)), facet.facet_value);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  FacetRows old_rows;
  if (stored) {
    for (const auto& row : OMBREL_TRY(c.fetch_all("SELECT name_id, facet_value FROM message_facet_values WHERE "
                                                  "message_rowid = ? ORDER BY name_id, facet_value",
                                                  {rowid}))) {
      old_rows.emplace_back(OMBREL_TRY(row.integer("name_id")), OMBREL_TRY(row.text("facet_value")));
    }
  }

  for (const auto& [id, value] : difference(old_rows, rows)) {
    OMBREL_TRY(c.execute("DELETE FROM message_facet_values WHERE message_rowid = ? AND name_id = ? AND facet_value = ?",
                         {rowid, id, value}));
  }
  for (const auto& [id, value] : difference(rows, old_rows)) {
    OMBREL_TRY(c.execute("INSERT INTO message_facet_values (message_rowid, name_id, facet_value) VALUES (?, ?, ?)",
                         {rowid, id, value}));
  }

  const auto values = OMBREL_TRY(counted_values(c, names, rows));
  const auto old_values = OMBREL_TRY(counted_values(c, names, old_rows));
  for (const auto& [scope, key, value] : difference(old_values, values)) --counts.values[{queue_id, scope, key, value}];
  for (const auto& [scope, key, value] : difference(values, old_values)) ++counts.values[{queue_id, scope, key, value}];
  const auto ids = name_ids(rows);
  const auto old_ids = name_ids(old_rows);
  for (const auto id : difference(old_ids, ids)) --counts.names[{queue_id, id}];
  for (const auto id : difference(ids, old_ids)) ++counts.names[{queue_id, id}];
  if (rows != old_rows) {
    counts.sets[rowid] = ChangedFacetSet{queue_id, sent_timestamp_ms, std::move(rows)};
  } else if (auto queued = counts.sets.find(rowid); queued != counts.sets.end()) {
    queued->second.sent_timestamp_ms = sent_timestamp_ms;
  } else if (stored && !rows.empty()) {
    // The set keeps the message's send time, which a later copy may correct.
    OMBREL_TRY(c.execute("UPDATE message_facet_sets SET sent_timestamp_ms = ?1 WHERE message_rowid = ?2"
                         " AND sent_timestamp_ms IS NOT ?1",
                         {sent_timestamp_ms, rowid}));
  }
  return {};
}

// Applies a batch's changes to the counts, once per value and name however many of its messages
// changed them; gives the ids of the value rows that it added to and so kept.
DbResult<std::map<QueueFacetValue, std::int64_t>> apply_count_changes(Connection& c, const CountChanges& counts) {
  std::map<QueueFacetValue, std::int64_t> value_ids;
  for (const auto& [where, change] : counts.values) {
    if (change == 0) continue;
    const auto& [queue_id, scope, key, value] = where;
    const Value binds[] = {queue_id, scope, key, value, change};
    const auto row = OMBREL_TRY(c.fetch_optional("INSERT INTO facet_value_counts (queue_id, scope, "
                                                 "facet_key_normalized, facet_value, message_count)\n"
                                                 "VALUES (?, ?, ?, ?, ?5)\n"
                                                 "ON CONFLICT DO UPDATE SET message_count = message_count + ?5\n"
                                                 "RETURNING id",
                                                 binds));
    if (row && change > 0) value_ids.emplace(where, OMBREL_TRY(row->integer("id")));
    if (change < 0) {
      OMBREL_TRY(
          c.execute("DELETE FROM facet_value_counts WHERE queue_id = ? AND scope = ? AND facet_key_normalized = ?"
                    " AND facet_value = ? AND message_count <= 0",
                    std::span<const Value>(binds, 4)));
    }
  }
  for (const auto& [where, change] : counts.names) {
    if (change == 0) continue;
    const auto& [queue_id, id] = where;
    const Value binds[] = {queue_id, id, change};
    OMBREL_TRY(c.execute("INSERT INTO facet_name_counts (queue_id, name_id, message_count) VALUES (?, ?, ?3)\n"
                         "ON CONFLICT DO UPDATE SET message_count = message_count + ?3",
                         binds));
    if (change < 0) {
      OMBREL_TRY(c.execute("DELETE FROM facet_name_counts WHERE queue_id = ? AND name_id = ? AND message_count <= 0",
                           std::span<const Value>(binds, 2)));
    }
  }
  return value_ids;
}

// Writes the packed set of each message whose facets the batch changed, after its counts: a value
// the batch did not add to keeps its row, which is looked up.
DbResult<void> write_facet_sets(Connection& c, FacetNames& names, const CountChanges& counts,
                                std::map<QueueFacetValue, std::int64_t>& value_ids) {
  for (const auto& [rowid, changed] : counts.sets) {
    if (changed.rows.empty()) {
      OMBREL_TRY(c.execute("DELETE FROM message_facet_sets WHERE message_rowid = ?", {rowid}));
      continue;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    pairs.reserve(changed.rows.size());
    for (const auto& [name_id, value] : changed.rows) {
      const auto* name = OMBREL_TRY(names.name(c, name_id));
      QueueFacetValue where{changed.queue_id, name->scope, name->key, value};
      auto found = value_ids.find(where);
      if (found == value_ids.end()) {
        const auto row = OMBREL_TRY(c.fetch_optional(
            "SELECT id FROM facet_value_counts WHERE queue_id = ? AND scope = ? AND facet_key_normalized = ?"
            " AND facet_value = ?",
            {changed.queue_id, name->scope, name->key, value}));
        if (!row) return std::unexpected(DbError::invalid_data("a message's facet value has no count"));
        found = value_ids.emplace(std::move(where), OMBREL_TRY(row->integer("id"))).first;
      }
      pairs.emplace_back(name_id, found->second);
    }
    OMBREL_TRY(c.execute("INSERT INTO message_facet_sets (message_rowid, queue_id, sent_timestamp_ms, facet_rows)"
                         " VALUES (?, ?, ?, ?)\n"
                         "ON CONFLICT DO UPDATE SET queue_id = excluded.queue_id,"
                         " sent_timestamp_ms = excluded.sent_timestamp_ms, facet_rows = excluded.facet_rows",
                         {rowid, changed.queue_id, changed.sent_timestamp_ms, Blob{pack_facet_set(std::move(pairs))}}));
  }
  return {};
}

// Writes one message (its row and its facets) on the open transaction and queues the changes to
// its search entry. Returns false when the stored copy is newer and nothing was written.
DbResult<bool> write_message(Connection& c, FacetNames& names, CountChanges& counts, const CachedMessage& incoming,
                             PreparedMessage& prepared, std::vector<SearchChange>& search) {
  auto stored = OMBREL_TRY(Database::get_message_row_state(c, incoming.queue_id, incoming.message_id));
  if (stored && stored->cached_at > incoming.cached_at) return false;

  const CachedMessage message = effective_message(incoming, stored);
  // The fields were derived from the incoming copy; only when the stored copy's resolved payload is
  // kept over it (rare: a retrieval by hand that landed after the fetch looked) are they derived
  // again here, from the body actually written.
  if (message.resolved_body != incoming.resolved_body) prepared.derived = OMBREL_TRY(derive(message));
  auto& derived = prepared.derived;

  const bool was_stored = stored.has_value();
  if (stored) search.push_back(SearchChange{true, stored->rowid, std::move(stored->searchable_text)});

  const Value values[] = {
      incoming.id,
      incoming.queue_id,
      incoming.queue_name,
      incoming.message_id,
      incoming.receipt_handle,
      incoming.body,
      derived.preview_text,
      derived.searchable_text,
      prepared.system_attributes,
      prepared.message_attributes,
      rfc3339_text(incoming.sent_timestamp),
      derived.sent_timestamp_ms,
      std::int64_t{incoming.approximate_receive_count},
      rfc3339_text(incoming.cached_at),
      value_of(message.resolved_body),
      value_of(message.external_payload_ref),
      std::string(records::spelling(message.external_payload_status)),
      value_of(message.external_payload_size_bytes),
      value_of(message.external_payload_error),
      std::int64_t{message.external_payload_not_utf8 ? 1 : 0},
  };
  auto returned = OMBREL_TRY(c.fetch_optional(upsert_message_sql, values));
  if (!returned) return std::unexpected(DbError::sqlite(SQLITE_INTERNAL, "the message upsert returned no row"));
  const auto rowid = OMBREL_TRY(returned->integer("rowid"));
  OMBREL_TRY_VOID(
      write_facets(c, names, counts, incoming.queue_id, rowid, derived.sent_timestamp_ms, was_stored, derived.facets));
  search.push_back(SearchChange{false, rowid, std::move(derived.searchable_text)});
  return true;
}

// The batch write on the store's worker thread: SQL only, in one transaction.
asio::awaitable<DbResult<std::uint64_t>> write_prepared(Database& database, std::span<const CachedMessage> messages,
                                                        std::vector<PreparedMessage>& prepared) {
  auto job = [messages, prepared = std::move(prepared)](Connection& c) mutable -> DbResult<std::uint64_t> {
    std::uint64_t written = 0;
    // Once the search table has taken part in the transaction, SQLite opens a savepoint on it for
    // every later statement that needs a statement journal (the upsert does), and FTS5 flushes its
    // pending entries into a new segment at each one: a segment per message, merged again and
    // again. The search changes therefore run after the rows and facets, in the order they were
    // made (a message written twice in one batch removes its first entry before adding the next).
    std::vector<SearchChange> search;
    search.reserve(messages.size());
    FacetNames names;
    CountChanges counts;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (OMBREL_TRY(write_message(c, names, counts, messages[i], prepared[i], search))) ++written;
    }
    auto value_ids = OMBREL_TRY(apply_count_changes(c, counts));
    OMBREL_TRY_VOID(write_facet_sets(c, names, counts, value_ids));
    for (const auto& change : search) {
      if (change.remove) {
        OMBREL_TRY_VOID(Database::delete_search_entry(c, change.rowid, change.text));
      } else {
        OMBREL_TRY(c.execute("INSERT INTO message_search(rowid, searchable_text)\nVALUES(?, ?)",
                             {change.rowid, *change.text}));
      }
    }
    return written;
  };
  auto written = co_await database.run_in_transaction(std::move(job));
  if (written) support::log::info(log_target, "Database: Cached {} message(s)", *written);
  co_return written;
}

}  // namespace

DbResult<std::optional<MessageRowState>> Database::get_message_row_state(Connection& connection,
                                                                         const std::string& queue_id,
                                                                         const std::string& message_id) {
  auto row = OMBREL_TRY(connection.fetch_optional(row_state_sql, {queue_id, message_id}));
  if (!row) return std::optional<MessageRowState>();
  MessageRowState state;
  state.rowid = OMBREL_TRY(row->integer("rowid"));
  state.cached_at = OMBREL_TRY(decode_time(OMBREL_TRY(row->text("cached_at"))));
  state.resolved_body = OMBREL_TRY(row->optional_text("resolved_body"));
  state.external_payload_ref = OMBREL_TRY(row->optional_text("external_payload_ref"));
  state.external_payload_status = OMBREL_TRY(row->optional_text("external_payload_status"));
  state.external_payload_error = OMBREL_TRY(row->optional_text("external_payload_error"));
  state.external_payload_not_utf8 = OMBREL_TRY(row->boolean("external_payload_not_utf8"));
  state.searchable_text = OMBREL_TRY(row->optional_text("searchable_text"));
  return std::optional<MessageRowState>(std::move(state));
}

DbResult<void> Database::delete_search_entry(Connection& connection, std::int64_t rowid,
                                             const std::optional<std::string>& searchable_text) {
  // An external-content entry is removed only when FTS5 is given the text it was indexed from.
  OMBREL_TRY(connection.execute("INSERT INTO message_search(message_search, rowid, searchable_text)\n"
                                "VALUES('delete', ?, ?)",
                                {rowid, value_of(searchable_text)}));
  return {};
}

CachedMessage effective_message(const CachedMessage& incoming, const std::optional<MessageRowState>& stored) {
  CachedMessage result = incoming;
  if (!stored) return result;
  if (incoming.external_payload_status != ExternalPayloadStatus::ManualRequired &&
      incoming.external_payload_status != ExternalPayloadStatus::RetrievalFailed) {
    return result;
  }
  if (!incoming.external_payload_ref || !stored->external_payload_ref ||
      *incoming.external_payload_ref != *stored->external_payload_ref) {
    return result;
  }
  if (!stored->resolved_body || stored->resolved_body->empty()) return result;
  if (!stored->external_payload_status) return result;
  auto status = records::from_spelling<ExternalPayloadStatus>(*stored->external_payload_status);
  if (!status) return result;
  result.resolved_body = stored->resolved_body;
  result.external_payload_status = *status;
  result.external_payload_error = stored->external_payload_error;
  result.external_payload_not_utf8 = stored->external_payload_not_utf8;
  return result;
}

asio::awaitable<DbResult<std::uint64_t>> Database::cache_messages(std::span<const CachedMessage> messages) {
  if (messages.empty()) co_return std::uint64_t{0};
  // Derived before the write lock is taken, so that one batch is prepared while another commits.
  OMBREL_CO_TRY(auto prepared, prepare_messages(messages));
  auto guard = co_await write_lock_.lock();
  co_return co_await write_prepared(*this, messages, prepared);
}

asio::awaitable<DbResult<std::uint64_t>> Database::cache_message_rows(std::span<const CachedMessage> messages) {
  if (messages.empty()) co_return std::uint64_t{0};
  OMBREL_CO_TRY(auto prepared, prepare_messages(messages));
  co_return co_await write_prepared(*this, messages, prepared);
}

asio::awaitable<DbResult<std::vector<ResolvedPayload>>> Database::resolved_payloads(
    const std::string& queue_id, const std::vector<std::string>& message_ids) {
  std::string sql =
      "SELECT message_id, external_payload_ref, resolved_body, external_payload_status, external_payload_size_bytes,\n"
      "external_payload_not_utf8\n"
      "FROM messages\n"
      "WHERE resolved_body IS NOT NULL\n"
      "AND external_payload_ref IS NOT NULL\n"
      "AND external_payload_status IN ('auto_resolved', 'manual_resolved')\n"
      "AND queue_id = ? AND message_id IN (";
  std::vector<Value> binds;
  binds.reserve(message_ids.size() + 1);
  binds.emplace_back(queue_id);
  for (std::size_t i = 0; i < message_ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    binds.emplace_back(message_ids[i]);
  }
  sql += ")";
  auto job = [sql = std::move(sql), binds = std::move(binds)](Connection& c) -> DbResult<std::vector<ResolvedPayload>> {
    auto rows = OMBREL_TRY(c.fetch_all(sql, binds));
    std::vector<ResolvedPayload> payloads;
    payloads.reserve(rows.size());
    for (const auto& row : rows) {
      // A row whose columns do not read could only come from a damaged file: it is left out.
      auto message_id = row.text("message_id");
      auto ref = row.text("external_payload_ref");
      auto body = row.text("resolved_body");
      auto status_text = row.text("external_payload_status");
      auto size = row.optional_integer("external_payload_size_bytes");
      auto not_utf8 = row.boolean("external_payload_not_utf8");
      if (!message_id || !ref || !body || !status_text || !size || !not_utf8) continue;
      auto status = records::from_spelling<ExternalPayloadStatus>(*status_text);
      if (!status) continue;
      payloads.push_back(
          ResolvedPayload{std::move(*message_id), std::move(*ref), std::move(*body), *status, *size, *not_utf8});
    }
    return payloads;
  };
  co_return co_await run_on_connection(std::move(job));
}

DbResult<CachedMessage> Database::cached_message_from_row(const Row& row) {
  CachedMessage message;
  // The JSON reader refuses ill-formed UTF-8, which the store cannot vouch for in every row: such
  // bytes reach the page as U+FFFD, as every other text of the row does when it is written.
  const auto system_attributes = records::json::sanitize_utf8(OMBREL_TRY(row.text("system_attributes")));
  auto system_map = OMBREL_TRY(map_error(records::from_json<records::TextMap>(system_attributes), DbError::decode));
  const auto message_attributes = records::json::sanitize_utf8(OMBREL_TRY(row.text("message_attributes")));
  auto attribute_map =
      OMBREL_TRY(map_error(records::from_json<records::MessageAttributeMap>(message_attributes), DbError::decode));
  message.attributes = records::message_attribute_text_map(system_map, attribute_map);
  message.system_attributes = std::move(system_map);
  message.message_attributes = std::move(attribute_map);

  const auto sent_timestamp = OMBREL_TRY(row.text("sent_timestamp"));
  const auto cached_at = OMBREL_TRY(row.text("cached_at"));
  const auto status = OMBREL_TRY(row.optional_text("external_payload_status"));
  message.external_payload_status =
      status ? records::from_spelling<ExternalPayloadStatus>(*status).value_or(ExternalPayloadStatus::None)
             : ExternalPayloadStatus::None;

  message.id = OMBREL_TRY(row.text("id"));
  message.queue_id = OMBREL_TRY(row.text("queue_id"));
  message.queue_name = OMBREL_TRY(row.text("queue_name"));
  message.message_id = OMBREL_TRY(row.text("message_id"));
  message.receipt_handle = OMBREL_TRY(row.text("receipt_handle"));
  message.body = OMBREL_TRY(row.text("body"));
  message.sent_timestamp = OMBREL_TRY(decode_time(sent_timestamp));
  message.approximate_receive_count = OMBREL_TRY(row.int32("approximate_receive_count"));
  message.cached_at = OMBREL_TRY(decode_time(cached_at));
  message.resolved_body = OMBREL_TRY(row.optional_text("resolved_body"));
  message.external_payload_ref = OMBREL_TRY(row.optional_text("external_payload_ref"));
  message.external_payload_error = OMBREL_TRY(row.optional_text("external_payload_error"));
  message.external_payload_size_bytes = OMBREL_TRY(row.optional_integer("external_payload_size_bytes"));
  message.external_payload_not_utf8 = OMBREL_TRY(row.boolean("external_payload_not_utf8"));
  return message;
}

DbResult<std::optional<CachedMessage>> read_cached_message(Connection& connection, const std::string& queue_id,
                                                           const std::string& message_id) {
  auto row = OMBREL_TRY(connection.fetch_optional(
      "SELECT * FROM messages\nWHERE queue_id = ? AND message_id = ?\nLIMIT 1", {queue_id, message_id}));
  if (!row) return std::optional<CachedMessage>();
  return std::optional<CachedMessage>(OMBREL_TRY(Database::cached_message_from_row(*row)));
}

asio::awaitable<DbResult<std::optional<CachedMessage>>> Database::get_cached_message(const std::string& queue_id,
                                                                                     const std::string& message_id) {
  auto job = [queue_id, message_id](Connection& c) { return read_cached_message(c, queue_id, message_id); };
  co_return co_await run_on_connection(std::move(job));
}

asio::awaitable<DbResult<records::CacheStats>> Database::get_cache_stats(const std::string& queue_id) {
  auto job = [queue_id](Connection& c) -> DbResult<records::CacheStats> {
    records::CacheStats stats;
    const auto row = OMBREL_TRY(c.fetch_optional(cache_stats_statement, {queue_id}));
    if (!row) return stats;
    stats.message_count = OMBREL_TRY(row->integer("count"));
    // The store writes every cached_at in UTC with the same offset, so the greatest text is the
    // latest time.
    const auto latest = OMBREL_TRY(row->optional_text("latest"));
    if (latest) stats.last_cached = support::parse_rfc3339(*latest);
    return stats;
  };
  co_return co_await run_on_connection(std::move(job));
}

}  // namespace ombrel::database
