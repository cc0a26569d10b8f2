/*
 * Carries a cache database from whatever layout it has to the newest one, by running the SQL texts
 * below in version order. `plan_migrations` reads the file's migration records, refuses a file
 * whose records do not fit the embedded list, and returns the entries to run; the caller then
 * passes them, in that order, to `apply_migration`, which runs the SQL and stores the record. Both
 * must get the same connection, inside a write transaction that the caller opens and ends, because
 * planning registers the SQL aggregate that migration 8 calls. Plan entries point into the static
 * `migrations` array, so they stay valid for the life of the program.
 */
#include "database/migrations.hpp"

#include "database/rows.hpp"

#include "support/result.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>

namespace ombrel::database {

namespace {

// A released migration's text never changes: its checksum is recorded in every file it ran on,
// and a changed byte makes those files refuse to start.

constexpr std::string_view migration_1 = R"sql(-- The first layout of the cache.
CREATE TABLE IF NOT EXISTS queues (
    id TEXT PRIMARY KEY NOT NULL,
    queue_arn TEXT,
    name TEXT NOT NULL,
    url TEXT NOT NULL UNIQUE,
    region TEXT NOT NULL,
    queue_type TEXT NOT NULL,
    approximate_message_count INTEGER,
    visibility_timeout INTEGER,
    message_retention_period INTEGER,
    dead_letter_queue TEXT,
    last_fetched TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_queues_queue_arn ON queues (queue_arn) WHERE queue_arn IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_queues_name ON queues (name);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY NOT NULL,
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    queue_name TEXT NOT NULL,
    message_id TEXT NOT NULL,
    receipt_handle TEXT NOT NULL,
    body TEXT NOT NULL,
    preview_text TEXT,
    searchable_text TEXT,
    attributes TEXT NOT NULL,
    sent_timestamp TEXT NOT NULL,
    sent_timestamp_ms INTEGER,
    approximate_receive_count INTEGER NOT NULL,
    cached_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    resolved_body TEXT,
    external_payload_ref TEXT,
    external_payload_status TEXT NOT NULL DEFAULT 'none',
    external_payload_size_bytes INTEGER,
    external_payload_error TEXT,
    UNIQUE (queue_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_messages_queue_sent_ms ON messages (queue_id, sent_timestamp_ms DESC, message_id);
CREATE INDEX IF NOT EXISTS idx_messages_sent_timestamp ON messages (sent_timestamp);
CREATE INDEX IF NOT EXISTS idx_messages_cached_at ON messages (cached_at);

CREATE TABLE IF NOT EXISTS message_facets (
    message_cache_id TEXT NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
    scope TEXT NOT NULL,
    facet_key_normalized TEXT NOT NULL,
    facet_label TEXT NOT NULL,
    facet_value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_message_facets_lookup ON message_facets (facet_key_normalized, facet_value, message_cache_id);

CREATE VIRTUAL TABLE IF NOT EXISTS message_search USING fts5 (
    searchable_text,
    content = 'messages',
    content_rowid = 'rowid'
);

CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS queue_ui_state (
    queue_id TEXT PRIMARY KEY NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    active_mode TEXT NOT NULL DEFAULT 'live',
    search_term TEXT,
    attribute_filter TEXT,
    date_range_start TEXT,
    date_range_end TEXT,
    selected_message_id TEXT,
    inspector_open INTEGER NOT NULL DEFAULT 0,
    facet_filter_open INTEGER NOT NULL DEFAULT 0,
    inspector_width REAL,
    facet_filter_width REAL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS staged_actions (
    id TEXT PRIMARY KEY NOT NULL,
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    queue_name TEXT NOT NULL,
    queue_url TEXT NOT NULL,
    queue_region TEXT NOT NULL,
    message_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    target_queue_id TEXT REFERENCES queues (id) ON DELETE SET NULL,
    target_queue_url TEXT,
    target_queue_name TEXT,
    edited_body TEXT,
    edited_attributes TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_status TEXT,
    last_reason TEXT,
    last_attempted_at TEXT,
    UNIQUE (queue_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_staged_actions_queue_id ON staged_actions (queue_id);
CREATE INDEX IF NOT EXISTS idx_staged_actions_updated_at ON staged_actions (updated_at DESC);
)sql";

// Tables holding references go before the tables they refer to, with `queues` last: with foreign
// keys enforced, SQLite deletes a table's rows as part of dropping it, and dropping a parent first
// would set off cascades into its children. `IF EXISTS` is needed because migration 1 creates
// neither `publish_runs` nor `staged_action_history`. The partial unique index on `publish_runs`
// allows one row with status 'running' per queue and any number of others, so starting a second
// run for a busy queue fails on the constraint. `operation_id` and `deduplication_id` have no
// default, so an insert of a staged action must supply both.
constexpr std::string_view migration_2 =
    R"sql(-- Rebuild the disposable cache once, with system and message attributes apart and the durable
-- state of staged actions. app_settings (and the policy acceptance in it) is kept.
DROP TABLE IF EXISTS message_search;
DROP TABLE IF EXISTS staged_action_history;
DROP TABLE IF EXISTS publish_runs;
DROP TABLE IF EXISTS staged_actions;
DROP TABLE IF EXISTS queue_ui_state;
DROP TABLE IF EXISTS message_facets;
DROP TABLE IF EXISTS messages;
DROP TABLE IF EXISTS queues;

CREATE TABLE queues (
    id TEXT PRIMARY KEY NOT NULL,
    queue_arn TEXT,
    name TEXT NOT NULL,
    url TEXT NOT NULL UNIQUE,
    region TEXT NOT NULL,
    queue_type TEXT NOT NULL,
    approximate_message_count INTEGER,
    visibility_timeout INTEGER,
    message_retention_period INTEGER,
    dead_letter_queue TEXT,
    last_fetched TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_queues_queue_arn ON queues (queue_arn) WHERE queue_arn IS NOT NULL;
CREATE INDEX idx_queues_name ON queues (name);

CREATE TABLE messages (
    id TEXT PRIMARY KEY NOT NULL,
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    queue_name TEXT NOT NULL,
    message_id TEXT NOT NULL,
    receipt_handle TEXT NOT NULL,
    body TEXT NOT NULL,
    preview_text TEXT,
    searchable_text TEXT,
    system_attributes TEXT NOT NULL,
    message_attributes TEXT NOT NULL,
    sent_timestamp TEXT NOT NULL,
    sent_timestamp_ms INTEGER,
    approximate_receive_count INTEGER NOT NULL,
    cached_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    resolved_body TEXT,
    external_payload_ref TEXT,
    external_payload_status TEXT NOT NULL DEFAULT 'none',
    external_payload_size_bytes INTEGER,
    external_payload_error TEXT,
    UNIQUE (queue_id, message_id)
);
CREATE INDEX idx_messages_queue_sent_ms ON messages (queue_id, sent_timestamp_ms DESC, message_id);
CREATE INDEX idx_messages_sent_timestamp ON messages (sent_timestamp);
CREATE INDEX idx_messages_cached_at ON messages (cached_at);

CREATE TABLE message_facets (
    message_cache_id TEXT NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
    scope TEXT NOT NULL,
    facet_key_normalized TEXT NOT NULL,
    facet_label TEXT NOT NULL,
    facet_value TEXT NOT NULL
);
CREATE INDEX idx_message_facets_lookup ON message_facets (facet_key_normalized, facet_value, message_cache_id);

CREATE VIRTUAL TABLE message_search USING fts5 (
    searchable_text,
    content = 'messages',
    content_rowid = 'rowid'
);

CREATE TABLE queue_ui_state (
    queue_id TEXT PRIMARY KEY NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    active_mode TEXT NOT NULL DEFAULT 'live',
    search_term TEXT,
    attribute_filter TEXT,
    date_range_start TEXT,
    date_range_end TEXT,
    selected_message_id TEXT,
    inspector_open INTEGER NOT NULL DEFAULT 0,
    facet_filter_open INTEGER NOT NULL DEFAULT 0,
    inspector_width REAL,
    facet_filter_width REAL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE staged_actions (
    id TEXT PRIMARY KEY NOT NULL,
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    queue_name TEXT NOT NULL,
    queue_url TEXT NOT NULL,
    queue_region TEXT NOT NULL,
    message_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    target_queue_id TEXT REFERENCES queues (id) ON DELETE SET NULL,
    target_queue_url TEXT,
    target_queue_name TEXT,
    edited_body TEXT,
    edited_attributes TEXT,
    delete_original INTEGER NOT NULL DEFAULT 0,
    operation_id TEXT NOT NULL,
    execution_state TEXT NOT NULL DEFAULT 'pending',
    publisher_run_id TEXT,
    destination_message_id TEXT,
    destination_body_md5 TEXT,
    destination_sequence_number TEXT,
    deduplication_id TEXT NOT NULL,
    send_confirmed_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_status TEXT,
    last_reason TEXT,
    last_attempted_at TEXT,
    UNIQUE (queue_id, message_id)
);
CREATE INDEX idx_staged_actions_queue_id ON staged_actions (queue_id);
CREATE INDEX idx_staged_actions_updated_at ON staged_actions (updated_at DESC);

CREATE TABLE publish_runs (
    id TEXT PRIMARY KEY NOT NULL,
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_at TEXT
);
CREATE UNIQUE INDEX idx_publish_runs_active_queue ON publish_runs (queue_id) WHERE status = 'running';

CREATE TABLE staged_action_history (
    id TEXT PRIMARY KEY NOT NULL,
    run_id TEXT NOT NULL,
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    action_json TEXT NOT NULL,
    completed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_staged_action_history_queue_completed ON staged_action_history (queue_id, completed_at DESC);
)sql";

// The lookup index of migration 2 begins with the facet key, so it cannot find rows by message
// alone; without this index each such delete would scan the whole table. The index goes away with
// `message_facets` itself in migration 7.
constexpr std::string_view migration_3 =
    R"sql(-- Every write of a message first deletes its facet rows, and deleting a message cascades into
-- them: both look facets up by message.
CREATE INDEX IF NOT EXISTS idx_message_facets_message ON message_facets (message_cache_id);
)sql";

// The formula turns a Julian day into epoch milliseconds: 1970-01-01 is day 2440587.5 and gives 0,
// and the next midnight, 2440588.5, gives 1 * 86400000. The cast cuts off the fraction, so
// floating-point rounding can leave a value one millisecond low. `julianday` yields NULL for text
// it cannot read, which keeps the column NULL for the delete to find. The order matters: deleting
// first would drop each row that still awaits its value, and rebuilding the index before the
// delete would keep entries of dropped rows.
constexpr std::string_view migration_4 =
    R"sql(-- Queries sort, bound and page on the bare sent_timestamp_ms column; fill it where it is missing.
UPDATE messages
SET sent_timestamp_ms = CAST((julianday(sent_timestamp) - 2440587.5) * 86400000 AS INTEGER)
WHERE sent_timestamp_ms IS NULL;

-- A send time that SQLite cannot read leaves no value: such rows are dropped.
DELETE FROM messages WHERE sent_timestamp_ms IS NULL;

-- Deleting rows does not touch the external-content search index; rebuild it from the rows that
-- remain so that no orphaned entry survives.
INSERT INTO message_search (message_search) VALUES ('rebuild');
)sql";

// The NOT NULL on `run_id` is lifted by copying the rows into a table without it and giving that
// table the old name. The copy must come before the drop, which would otherwise take the history
// with it. The old index disappears with the old table, and only then is its name free, since
// index names are shared across the whole schema; that is why the index is created last.
constexpr std::string_view migration_5 = R"sql(-- Outcomes produced outside a publish run have no run id.
CREATE TABLE staged_action_history_rebuilt (
    id TEXT PRIMARY KEY NOT NULL,
    run_id TEXT,
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    action_json TEXT NOT NULL,
    completed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO staged_action_history_rebuilt (id, run_id, queue_id, action_json, completed_at)
SELECT id, run_id, queue_id, action_json, completed_at FROM staged_action_history;

DROP TABLE staged_action_history;

ALTER TABLE staged_action_history_rebuilt RENAME TO staged_action_history;

CREATE INDEX idx_staged_action_history_queue_completed ON staged_action_history (queue_id, completed_at DESC);
)sql";

// SQLite accepts a NOT NULL column added to an existing table only with a non-null default. Rows
// stored before this migration therefore read 0, whatever their payload held.
constexpr std::string_view migration_6 = R"sql(-- A payload read from an object that is not UTF-8 text
-- is stored with U+FFFD in place of the bytes that are not; the row remembers that its text is not
-- the object's content.
ALTER TABLE messages ADD COLUMN external_payload_not_utf8 INTEGER NOT NULL DEFAULT 0;
)sql";

// A message may carry one key under two labels, say "OrderId" and "orderId", both with value "42".
// That makes two names and two rows in `message_facet_values`, yet `COUNT(DISTINCT ...)` adds the
// message once to the count of "42", while each name counts it once. The trigger keeps to this:
// its `IN` lowers a count row by one however many labels match. A value held by three messages
// goes 3, 2, 1, and at 0 its row is deleted. The message's facet rows must be deleted last,
// because the four statements before that read them to find which counts to change.
constexpr std::string_view migration_7 =
    R"sql(-- Facets keyed by the message's integer rowid, each name (scope, key, label) stored once, and
-- per queue the number of messages holding each value and each name, kept by the cache write and
-- by the deletion of a message, so that a queue's facets are listed without reading its messages.
CREATE TABLE facet_names (
    id INTEGER PRIMARY KEY,
    scope TEXT NOT NULL,
    facet_key_normalized TEXT NOT NULL,
    facet_label TEXT NOT NULL,
    UNIQUE (facet_key_normalized, scope, facet_label)
);

-- One row per message, name and value: a value carried twice under one name is stored once.
CREATE TABLE message_facet_values (
    message_rowid INTEGER NOT NULL,
    name_id INTEGER NOT NULL,
    facet_value TEXT NOT NULL,
    PRIMARY KEY (message_rowid, name_id, facet_value)
) WITHOUT ROWID;
CREATE INDEX idx_message_facet_values_lookup ON message_facet_values (name_id, facet_value);

-- Messages of a queue holding a value of a facet (scope, key), under any of its labels.
CREATE TABLE facet_value_counts (
    queue_id TEXT NOT NULL,
    scope TEXT NOT NULL,
    facet_key_normalized TEXT NOT NULL,
    facet_value TEXT NOT NULL,
    message_count INTEGER NOT NULL,
    PRIMARY KEY (queue_id, scope, facet_key_normalized, facet_value)
) WITHOUT ROWID;
-- The most frequent values first; a value held by one message only is read in value order from
-- the table itself.
CREATE INDEX idx_facet_value_counts_top
ON facet_value_counts (queue_id, scope, facet_key_normalized, message_count DESC, facet_value)
WHERE message_count > 1;

-- Messages of a queue holding a name.
CREATE TABLE facet_name_counts (
    queue_id TEXT NOT NULL,
    name_id INTEGER NOT NULL,
    message_count INTEGER NOT NULL,
    PRIMARY KEY (queue_id, name_id)
) WITHOUT ROWID;

INSERT INTO facet_names (scope, facet_key_normalized, facet_label)
SELECT DISTINCT scope, facet_key_normalized, facet_label FROM message_facets;

INSERT OR IGNORE INTO message_facet_values (message_rowid, name_id, facet_value)
SELECT m.rowid, n.id, f.facet_value
FROM message_facets AS f
INNER JOIN messages AS m ON m.id = f.message_cache_id
INNER JOIN facet_names AS n
ON n.scope = f.scope AND n.facet_key_normalized = f.facet_key_normalized AND n.facet_label = f.facet_label;

INSERT INTO facet_value_counts (queue_id, scope, facet_key_normalized, facet_value, message_count)
SELECT m.queue_id, n.scope, n.facet_key_normalized, f.facet_value, COUNT(DISTINCT f.message_rowid)
FROM message_facet_values AS f
INNER JOIN facet_names AS n ON n.id = f.name_id
INNER JOIN messages AS m ON m.rowid = f.message_rowid
GROUP BY m.queue_id, n.scope, n.facet_key_normalized, f.facet_value;

INSERT INTO facet_name_counts (queue_id, name_id, message_count)
SELECT m.queue_id, f.name_id, COUNT(*)
FROM (SELECT DISTINCT message_rowid, name_id FROM message_facet_values) AS f
INNER JOIN messages AS m ON m.rowid = f.message_rowid
GROUP BY m.queue_id, f.name_id;

DROP TABLE message_facets;

-- A message's facets and its share of the counts go with it, however it is deleted (by a
-- statement of its own, or by its queue's deletion).
CREATE TRIGGER messages_forget_facets AFTER DELETE ON messages
BEGIN
    UPDATE facet_value_counts SET message_count = message_count - 1
    WHERE queue_id = OLD.queue_id AND (scope, facet_key_normalized, facet_value) IN (
        SELECT n.scope, n.facet_key_normalized, f.facet_value
        FROM message_facet_values AS f INNER JOIN facet_names AS n ON n.id = f.name_id
        WHERE f.message_rowid = OLD.rowid);
    DELETE FROM facet_value_counts
    WHERE queue_id = OLD.queue_id AND message_count <= 0 AND (scope, facet_key_normalized, facet_value) IN (
        SELECT n.scope, n.facet_key_normalized, f.facet_value
        FROM message_facet_values AS f INNER JOIN facet_names AS n ON n.id = f.name_id
        WHERE f.message_rowid = OLD.rowid);
    UPDATE facet_name_counts SET message_count = message_count - 1
    WHERE queue_id = OLD.queue_id AND name_id IN (
        SELECT name_id FROM message_facet_values WHERE message_rowid = OLD.rowid);
    DELETE FROM facet_name_counts
    WHERE queue_id = OLD.queue_id AND message_count <= 0 AND name_id IN (
        SELECT name_id FROM message_facet_values WHERE message_rowid = OLD.rowid);
    DELETE FROM message_facet_values WHERE message_rowid = OLD.rowid;
END;
)sql";

// The steps depend on each other. The old count table must be gone before the new one can take its
// name, and its index goes with it, which frees `idx_facet_value_counts_top` for the new table.
// The sets are packed last, since they store the new ids. AUTOINCREMENT is what keeps an id from
// being given out again; a plain integer key could reuse the highest id once its row is deleted. A
// message without facets gets no row in `message_facet_sets`, as the inner joins start from its
// facet values. Having `facet_rows` in the index lets a date range be read without visiting the
// table.
constexpr std::string_view migration_8 =
    R"sql(-- Each message's facets once more, packed into one value of integer ids (see
-- `pack_facet_set`), so that counting the facets of the messages a query finds reads one row per
-- message and counts by number. A value's id is its row in facet_value_counts, which therefore
-- gets an integer key; the row lives as long as a message of its queue holds the value, and its id
-- is never given to another value (a listing reads a value's text after counting its id).
CREATE TABLE facet_value_counts_numbered (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    queue_id TEXT NOT NULL,
    scope TEXT NOT NULL,
    facet_key_normalized TEXT NOT NULL,
    facet_value TEXT NOT NULL,
    message_count INTEGER NOT NULL,
    UNIQUE (queue_id, scope, facet_key_normalized, facet_value)
);
INSERT INTO facet_value_counts_numbered (queue_id, scope, facet_key_normalized, facet_value, message_count)
SELECT queue_id, scope, facet_key_normalized, facet_value, message_count FROM facet_value_counts;
DROP TABLE facet_value_counts;
-- The trigger messages_forget_facets names the table: renamed without the schema check, the new
-- table takes the name the trigger reads and writes.
PRAGMA legacy_alter_table = ON;
ALTER TABLE facet_value_counts_numbered RENAME TO facet_value_counts;
PRAGMA legacy_alter_table = OFF;
CREATE INDEX idx_facet_value_counts_top
ON facet_value_counts (queue_id, scope, facet_key_normalized, message_count DESC, facet_value)
WHERE message_count > 1;

-- Keyed by the message's rowid, with its queue and send time: a query's filters apply to the set
-- as to the message, and the sets of a queue's date range are read in one pass of the index.
CREATE TABLE message_facet_sets (
    message_rowid INTEGER PRIMARY KEY,
    queue_id TEXT NOT NULL,
    sent_timestamp_ms INTEGER,
    facet_rows BLOB NOT NULL
);

INSERT INTO message_facet_sets (message_rowid, queue_id, sent_timestamp_ms, facet_rows)
SELECT f.message_rowid, m.queue_id, m.sent_timestamp_ms, ombrel_pack_facet_set(f.name_id, c.id)
FROM message_facet_values AS f
INNER JOIN messages AS m ON m.rowid = f.message_rowid
INNER JOIN facet_names AS n ON n.id = f.name_id
INNER JOIN facet_value_counts AS c
ON c.queue_id = m.queue_id AND c.scope = n.scope AND c.facet_key_normalized = n.facet_key_normalized
AND c.facet_value = f.facet_value
GROUP BY f.message_rowid;
CREATE INDEX idx_message_facet_sets_queue_sent ON message_facet_sets (queue_id, sent_timestamp_ms, facet_rows);

-- A message's packed set goes with it, however it is deleted.
CREATE TRIGGER messages_forget_facet_sets AFTER DELETE ON messages
BEGIN
    DELETE FROM message_facet_sets WHERE message_rowid = OLD.rowid;
END;
)sql";

// With `queue_id` leading, a queue's entries lie together, ordered by `cached_at` within the
// queue. That column is text, so the last entry is the latest time only as long as all writers use
// one format that sorts by time, as CURRENT_TIMESTAMP does.
constexpr std::string_view migration_9 = R"sql(-- A queue's cached messages and the latest time one was cached, read
-- from an index of the queue's cache times instead of the messages' rows: the count walks the
-- queue's entries of this index and the latest time is its last one. It replaces the index of the
-- cache times alone, which no statement uses.
DROP INDEX IF EXISTS idx_messages_cached_at;
CREATE INDEX idx_messages_queue_cached_at ON messages (queue_id, cached_at);
)sql";

// The trigger's body is that of migration 7; the `WHEN` condition is what is new. Whoever removes
// facet rows ahead of the messages must also remove their share of the counts, because for a
// message without facet rows nothing here lowers them any more. The packed sets are not covered by
// the condition: `messages_forget_facet_sets` from migration 8 still runs for each deleted
// message.
constexpr std::string_view migration_10 =
    R"sql(-- A message's facets and counts go with it only when it still has facet rows: a queue's clear
-- takes its facet rows and counts away as a whole first, and then deletes each of its messages
-- without running the trigger's statements for it. Any other deletion is what it was.
DROP TRIGGER messages_forget_facets;
CREATE TRIGGER messages_forget_facets AFTER DELETE ON messages
WHEN EXISTS (SELECT 1 FROM message_facet_values WHERE message_rowid = OLD.rowid)
BEGIN
    UPDATE facet_value_counts SET message_count = message_count - 1
    WHERE queue_id = OLD.queue_id AND (scope, facet_key_normalized, facet_value) IN (
        SELECT n.scope, n.facet_key_normalized, f.facet_value
        FROM message_facet_values AS f INNER JOIN facet_names AS n ON n.id = f.name_id
        WHERE f.message_rowid = OLD.rowid);
    DELETE FROM facet_value_counts
    WHERE queue_id = OLD.queue_id AND message_count <= 0 AND (scope, facet_key_normalized, facet_value) IN (
        SELECT n.scope, n.facet_key_normalized, f.facet_value
        FROM message_facet_values AS f INNER JOIN facet_names AS n ON n.id = f.name_id
        WHERE f.message_rowid = OLD.rowid);
    UPDATE facet_name_counts SET message_count = message_count - 1
    WHERE queue_id = OLD.queue_id AND name_id IN (
        SELECT name_id FROM message_facet_values WHERE message_rowid = OLD.rowid);
    DELETE FROM facet_name_counts
    WHERE queue_id = OLD.queue_id AND message_count <= 0 AND name_id IN (
        SELECT name_id FROM message_facet_values WHERE message_rowid = OLD.rowid);
    DELETE FROM message_facet_values WHERE message_rowid = OLD.rowid;
END;
)sql";

// The column has no default, so existing rows read NULL. In SQL a comparison `listed_by = ?` is
// not true for NULL, so such rows match no connection until a value is written.
constexpr std::string_view migration_11 =
    R"sql(-- A queue row belongs to the connection whose listing stored or last claimed it: the endpoint its
-- calls went to and the region they were signed for. A fetch or a live tail fills only a row that
-- the current connection listed. Rows stored before hold none: no connection has claimed them
-- until its next listing does.
ALTER TABLE queues ADD COLUMN listed_by TEXT;
)sql";

// The order here is the order of execution: `plan_migrations` walks the array as it stands and
// does not sort it. A new migration goes at the end with the next version, and the array size
// rises with it. Of a recorded entry, only the version and the checksum of the SQL are compared
// later; the description is stored for information.
constexpr std::array<Migration, 11> migrations{{
    {1, "initial", migration_1},
    {2, "staged action safety", migration_2},
    {3, "message facets message index", migration_3},
    {4, "backfill message sent timestamp ms", migration_4},
    {5, "history run id optional", migration_5},
    {6, "external payload not utf8", migration_6},
    {7, "compact message facets and their counts", migration_7},
    {8, "message facet sets", migration_8},
    {9, "cache times by queue", migration_9},
    {10, "message facets forgotten only when held", migration_10},
    {11, "queue rows owned by their listing", migration_11},
}};

// The SQL aggregate `ombrel_pack_facet_set(name_id, value_id)` that migration 8 packs each stored
// message's facets with, as the cache write packs them.
using FacetPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// SQLite calls this once for each row of a group. The state it keeps between calls is just a
// pointer to a vector on the heap, because SQLite releases the context memory itself without
// running C++ destructors; `pack_facet_set_final` deletes the vector.
void pack_facet_set_step(sqlite3_context* context, int, sqlite3_value** arguments) {
  // The same block comes back for each row of one group, filled with zeros on the first call, so
  // the stored pointer starts out null.
  auto** pairs = static_cast<FacetPairs**>(sqlite3_aggregate_context(context, sizeof(FacetPairs*)));
  // A null block means that SQLite could not allocate it; the error makes the running statement
  // fail, and with it the migration.
  if (!pairs) return sqlite3_result_error_nomem(context);
  if (!*pairs) *pairs = new FacetPairs();
  (*pairs)->emplace_back(sqlite3_value_int64(arguments[0]), sqlite3_value_int64(arguments[1]));
}

// Ends a group: the pairs collected by the step function become one blob, in the layout that
// `pack_facet_set` gives.
void pack_facet_set_final(sqlite3_context* context) {
  // Asking for 0 bytes returns the block of the earlier steps without allocating a new one. The
  // result is null when no step ran, as for an aggregate over no rows.
  auto** pairs = static_cast<FacetPairs**>(sqlite3_aggregate_context(context, 0));
  // Takes over the vector before anything else happens, so it is freed on each way out of this
  // function.
  const std::unique_ptr<FacetPairs> owned(pairs ? *pairs : nullptr);
  const std::string set = pack_facet_set(owned ? std::move(*owned) : FacetPairs{});
  // `set` is destroyed on return, so SQLite is told to make its own copy of the bytes.
  sqlite3_result_blob64(context, set.data(), set.size(), SQLITE_TRANSIENT);
}

// The function exists on this one connection and is not stored in the file, so it has to be
// registered again for each connection that may run migration 8.
DbResult<void> register_migration_functions(Connection& connection) {
  // The fixed count of 2 makes SQLite reject calls with any other number of arguments, which is
  // why the step function can read both without checking. Registering the name again on the same
  // connection replaces the earlier registration, so planning twice does no harm.
  const int rc = sqlite3_create_function_v2(connection.handle(), "ombrel_pack_facet_set", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr,
                                            pack_facet_set_step, pack_facet_set_final, nullptr);
  // The message is read at once, as the next call on the connection may overwrite it.
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, sqlite3_errmsg(connection.handle())));
  return {};
}

// Failures of planning and applying all leave as `invalid_data` errors built here, so callers can
// tell them apart by their text and not by an SQLite result code.
DbError migrator_error(std::string text) { return DbError::invalid_data(std::move(text)); }

DbError while_executing_migrations(const DbError& error) {
  return migrator_error(fmt::format("while executing migrations: {}", error.display_text()));
}

// A step of the migrator: its failure carries the migrator's text.
template <class T>
DbResult<T> step(DbResult<T> result) {
  // A successful value passes through unchanged; only the error is rewritten, so the calls below
  // can be wrapped without changing what they return.
  return map_error(std::move(result), while_executing_migrations);
}

}  // namespace

// Nothing is rolled back here. If a statement fails, the effects of the earlier ones stay in the
// caller's transaction, and the caller has to roll it back to keep the file as it was. Since the
// SQL and its record are written in the same transaction, they are committed or lost together.
DbResult<void> apply_migration(Connection& transaction, const MigrationPlan::Entry& entry,
                               const std::function<void(std::size_t done, std::size_t total)>& after_statement) {
  const Migration& migration = *entry.migration;
  // The steady clock is used because a change of the system time during a long migration would
  // falsify the duration.
  const auto started = std::chrono::steady_clock::now();
  // This failure is reported with the migration's version, as in "while executing migration 8:
  // ...", where `step` would give the general text without a number.
  if (auto ran = transaction.execute_statements(migration.sql, after_statement); !ran) {
    return std::unexpected(
        migrator_error(fmt::format("while executing migration {}: {}", migration.version, ran.error().display_text())));
  }
  // An entry that is run again already has its row, and `version` is the primary key, so a second
  // insert would fail.
  if (!entry.record) return {};
  // Measured before the insert, so the stored time, in nanoseconds, covers the migration's
  // statements and the `after_statement` callbacks run among them, but not the record.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // Five columns take four bound values, because `success` is the literal TRUE: this point is
  // reached only after the SQL has run to its end. The checksum is bound as raw bytes, not as hex
  // text, which is the form `plan_migrations` reads back and compares. `installed_on` is filled by
  // its default.
  OMBREL_TRY(step(transaction.execute(
      fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, ?)",
                  migrations_table),
      {migration.version, std::string(migration.description), Blob{migration_checksum(migration.sql)},
       static_cast<std::int64_t>(elapsed)})));
  return {};
}

std::span<const Migration> embedded_migrations() { return migrations; }

// The SHA-384 digest of the whole text, 48 raw bytes. The SQL comments inside a migration count
// too: rewording one changes the checksum just as a changed statement does.
std::string migration_checksum(std::string_view sql) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
  // The length is passed explicitly because a digest may contain zero bytes, at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// The checks run from the file's own state to the embedded list: a partial migration, then an
// unknown version, then a changed text, and the first fault ends the planning. With
// `rerun_recorded`, migrations that already have a record are planned as well, marked so that no
// second record is written. Apart from creating the record table, planning changes nothing in the
// file.
DbResult<MigrationPlan> plan_migrations(Connection& transaction, bool rerun_recorded) {
  // On a new file this leaves an empty table, so the reads below need no special case: nothing is
  // recorded and all migrations are planned.
  OMBREL_TRY_VOID(step(transaction.execute_batch(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ")",
      migrations_table))));

  // `apply_migration` writes records with `success` TRUE only, so this looks for rows that came
  // about in some other way. If there are several, the lowest version is reported.
  const auto dirty = OMBREL_TRY(step(transaction.fetch_optional(
      fmt::format("SELECT version FROM {} WHERE success = FALSE ORDER BY version LIMIT 1", migrations_table))));
  if (dirty) {
    const auto version = OMBREL_TRY(step(dirty->integer("version")));
    return std::unexpected(migrator_error(fmt::format(
        "migration {} is partially applied; fix it and remove its row from the {} table", version, migrations_table)));
  }

  // Read on the caller's write transaction: another instance that migrated the file first has
  // committed its records before this transaction could begin, so they are seen here.
  const auto rows = OMBREL_TRY(
      step(transaction.fetch_all(fmt::format("SELECT version, checksum FROM {} ORDER BY version", migrations_table))));
  // Keyed by version for the lookups below, and ordered, so that the lowest unknown version is the
  // one named in the error. The primary key of the table rules out duplicates.
  std::map<std::int64_t, std::string> recorded;
  for (const auto& row : rows) {
    auto version = OMBREL_TRY(step(row.integer("version")));
    auto checksum = OMBREL_TRY(step(row.blob("checksum")));
    recorded.emplace(version, std::move(checksum));
  }

  // A record without an embedded migration means the file's layout may have moved past what this
  // list describes. With versions 1 to 11 embedded, a file that also records 12 is refused here.
  for (const auto& [version, checksum] : recorded) {
    bool known = false;
    for (const auto& migration : migrations) known = known || migration.version == version;
    if (!known) {
      return std::unexpected(migrator_error(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", version)));
    }
  }
  // Every recorded migration is checked before anything runs, so a refused file stays as it is.
  for (const auto& migration : migrations) {
    // A migration without a record is no fault at this point; it is simply still to be run.
    auto found = recorded.find(migration.version);
    if (found != recorded.end() && found->second != migration_checksum(migration.sql)) {
      return std::unexpected(
          migrator_error(fmt::format("migration {} was previously applied but has been modified", migration.version)));
    }
  }

  // Done after the checks, so a refused file never gets this far, and before any entry is handed
  // out, since migration 8 cannot run without the aggregate.
  OMBREL_TRY_VOID(step(register_migration_functions(transaction)));
  MigrationPlan plan;
  // Taken from the records and not from the entries, because the entry list alone cannot tell a
  // new file from a recorded one: with `rerun_recorded` both get the full list.
  plan.had_records = !recorded.empty();
  // For a file that records versions 1 to 9, the plan holds 10 and 11, both to be recorded. With
  // `rerun_recorded` it holds all 11, the first nine with `record` false. A version missing
  // between recorded ones is planned too, and runs although later ones have already run.
  for (const auto& migration : migrations) {
    const bool is_recorded = recorded.contains(migration.version);
    if (is_recorded && !rerun_recorded) continue;
    // The stored pointer is that of the array element, which holds only because the loop variable
    // is a reference; a copy would leave the plan pointing at a dead local.
    plan.entries.push_back({&migration, !is_recorded});
  }
  return plan;
}

}  // namespace ombrel::database
