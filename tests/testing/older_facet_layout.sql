-- Turns a store of today's layout back into the layout of the version before the compact facets
-- (migration 7): each message's facets as rows of message_facets under the message's id, written
-- in message order with their indexes in place as that version's cache write left them, the
-- compact tables, the packed facet sets, the index of each queue's cache times and their triggers
-- gone (the index of the cache times alone back), the queue rows' listing connection gone, and the
-- records of migration 7 and those after it removed. A fixture of the tests and of the start-up benchmark: a store of that version holding
-- the same messages.
BEGIN;
CREATE TABLE message_facets (
    message_cache_id TEXT NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
    scope TEXT NOT NULL,
    facet_key_normalized TEXT NOT NULL,
    facet_label TEXT NOT NULL,
    facet_value TEXT NOT NULL
);
CREATE INDEX idx_message_facets_lookup ON message_facets (facet_key_normalized, facet_value, message_cache_id);
CREATE INDEX idx_message_facets_message ON message_facets (message_cache_id);
INSERT INTO message_facets (message_cache_id, scope, facet_key_normalized, facet_label, facet_value)
SELECT m.id, n.scope, n.facet_key_normalized, n.facet_label, f.facet_value
FROM message_facet_values AS f
INNER JOIN messages AS m ON m.rowid = f.message_rowid
INNER JOIN facet_names AS n ON n.id = f.name_id
ORDER BY f.message_rowid;
DROP TRIGGER messages_forget_facets;
DROP TRIGGER IF EXISTS messages_forget_facet_sets;
DROP TABLE IF EXISTS message_facet_sets;
DROP INDEX IF EXISTS idx_messages_queue_cached_at;
CREATE INDEX IF NOT EXISTS idx_messages_cached_at ON messages (cached_at);
DROP TABLE message_facet_values;
DROP TABLE facet_value_counts;
DROP TABLE facet_name_counts;
DROP TABLE facet_names;
DELETE FROM sqlite_sequence WHERE name = 'facet_value_counts';
ALTER TABLE queues DROP COLUMN listed_by;
DELETE FROM schema_migrations WHERE version >= 7;
COMMIT;
