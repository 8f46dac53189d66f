\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
SET timezone = 'UTC';
-- Histories that the registry must not make worse: overlapping versions,
-- gaps, long histories. Kind 10 is a temporal kind of its own.
CREATE TABLE span (
    id   bigint NOT NULL,
    sd   timestamp NOT NULL,
    ed   timestamp NOT NULL,
    note text
);
CREATE INDEX span_id_sd ON span (id, sd) WHERE sd < ed;
INSERT INTO obj (id, tab, is_temporal, is_logging) VALUES (10, 'span', true, true);
INSERT INTO obj_item (up, name, ord) VALUES (10, 'id', 0), (10, 'sd', 1), (10, 'ed', 2), (10, 'note', 3);
CREATE FUNCTION span_versions(obj_id bigint) RETURNS TABLE (sd timestamp, ed timestamp, note text)
LANGUAGE sql AS $$ SELECT sd, ed, note FROM span WHERE id = obj_id AND sd < ed ORDER BY sd $$;
CREATE FUNCTION span_actions(obj_id bigint) RETURNS TABLE (lnk_dt timestamptz, action smallint)
LANGUAGE sql AS $$ SELECT lnk_dt, action FROM action WHERE r_object = '10:' || obj_id ORDER BY action_id $$;

-- A new version that shares time with a version of the same object is
-- refused; one that only touches it is not.
SELECT create_local(10, NULL, 1, '2020-01-01', '2020-03-01', 'note', 'a'::text);
SELECT create_local(10, NULL, 1, '2020-02-01', '2020-04-01', 'note', 'b'::text);
\set VERBOSITY sqlstate
SELECT create_local(10, NULL, 1, '2020-02-01', '2020-04-01', 'note', 'b'::text);
\set VERBOSITY default
SELECT create_local(10, NULL, 1, '2019-01-01', 'infinity', 'note', 'b'::text);
SELECT create_local(10, NULL, 1, '2020-01-01', '2020-01-02', 'note', 'b'::text);
SELECT create_local(10, NULL, 1, '2020-03-01', '2020-04-01', 'note', 'b'::text);
SELECT create_local(10, NULL, 1, '2019-01-01', '2020-01-01', 'note', 'c'::text);
SELECT * FROM span_versions(1);

-- Overlapping versions written around the registry are an inconsistent
-- history: a change refuses it and changes nothing (it used to loop until
-- memory ran out).
INSERT INTO span VALUES (2, '2020-01-01', '2020-03-01', 'a'), (2, '2020-02-01', '2020-04-01', 'b');
SELECT change_local(10, NULL, 2, '2020-01-01', NULL, 'note', 'x'::text);
SELECT * FROM span_versions(2);
SELECT count(*) AS actions FROM span_actions(2);

-- A change never fills a gap, and a version that only touches the change
-- is left as it is (no action records for it).
-- The change ends where the version after the gap starts:
INSERT INTO span VALUES (3, '2020-01-01', '2021-01-01', 'a'), (3, '2022-01-01', '2023-01-01', 'b');
SELECT change_local(10, NULL, 3, '2020-01-01', '2022-01-01', 'note', 'x'::text);
SELECT * FROM span_versions(3);
SELECT * FROM span_actions(3);
-- The change starts where the version before the gap ends:
INSERT INTO span VALUES (4, '2020-01-01', '2021-01-01', 'a'), (4, '2022-01-01', '2023-01-01', 'b');
SELECT change_local(10, NULL, 4, '2021-01-01', '2023-01-01', 'note', 'x'::text);
SELECT * FROM span_versions(4);
SELECT * FROM span_actions(4);
-- Both borders in gaps, nothing sent: the touched version is rewritten as it was.
INSERT INTO span VALUES (5, '2020-01-01', '2021-01-01', 'a'), (5, '2022-01-01', '2023-01-01', 'b'),
                        (5, '2024-01-01', '2025-01-01', 'c');
SELECT change_local(10, NULL, 5, '2021-06-01', '2023-06-01');
SELECT * FROM span_versions(5);
-- Only touching versions, or an empty interval: nothing to change.
SELECT change_local(10, NULL, 4, '2021-01-01', '2022-01-01', 'note', 'y'::text);
SELECT change_local(10, NULL, 4, '2022-06-01', '2022-06-01', 'note', 'y'::text);
SELECT change_local(10, NULL, 4, '2022-06-01', '2022-03-01', 'note', 'y'::text);
SELECT * FROM span_versions(4);

-- A change reads the versions it touches and their neighbours through the
-- (id, sd) index, whatever the length of the history: 1,000 daily versions,
-- a change inside one of them in the middle.
INSERT INTO span
SELECT 6, timestamp '2000-01-01' + v * interval '1 day', timestamp '2000-01-01' + (v + 1) * interval '1 day', 'n'
FROM generate_series(0, 999) v;
ANALYZE span;
-- The counters below are this backend's since its last report: report now.
SELECT pg_stat_force_next_flush();
BEGIN;
SELECT change_local(10, NULL, 6, '2001-01-01 12:00', '2001-01-02', 'note', 'x'::text);
SELECT seq_scan, idx_scan > 0 AS by_index, idx_tup_fetch < 10 AS few_rows_fetched
FROM pg_stat_xact_user_tables WHERE relid = 'span'::regclass;
ROLLBACK;
-- The same for a create after the last version.
SELECT pg_stat_force_next_flush();
BEGIN;
SELECT create_local(10, NULL, 6, '2010-01-01', '2011-01-01', 'note', 'x'::text);
SELECT seq_scan, idx_scan > 0 AS by_index, idx_tup_fetch < 10 AS few_rows_fetched
FROM pg_stat_xact_user_tables WHERE relid = 'span'::regclass;
ROLLBACK;

-- The same in a table that has no statistics yet (never analyzed, as right
-- after loading) and for an object with 1,000 emptied versions (sd = ed)
-- just before the change: the plans still read a few index entries.
CREATE TABLE span_fresh (LIKE span) WITH (autovacuum_enabled = off);
CREATE INDEX span_fresh_id_sd ON span_fresh (id, sd) WHERE sd < ed;
INSERT INTO obj (id, tab, is_temporal, is_logging) VALUES (12, 'span_fresh', true, false);
INSERT INTO obj_item (up, name, ord) VALUES (12, 'id', 0), (12, 'sd', 1), (12, 'ed', 2), (12, 'note', 3);
INSERT INTO span_fresh
SELECT 1, timestamp '2000-01-01' + v * interval '1 day', timestamp '2000-01-01' + (v + 1) * interval '1 day', 'n'
FROM generate_series(0, 999) v;
INSERT INTO span_fresh
SELECT 1, timestamp '2001-01-01 06:00' + k * interval '1 second', timestamp '2001-01-01 06:00' + k * interval '1 second', 'e'
FROM generate_series(1, 1000) k;
SELECT pg_stat_force_next_flush();
BEGIN;
SELECT change_local(12, NULL, 1, '2001-01-01 12:00', '2001-01-02', 'note', 'x'::text);
SELECT create_local(12, NULL, 1, '2010-01-01', '2011-01-01', 'note', 'x'::text);
SELECT seq_scan, idx_scan > 0 AS by_index, idx_tup_fetch < 20 AS few_rows_fetched
FROM pg_stat_xact_user_tables WHERE relid = 'span_fresh'::regclass;
ROLLBACK;

-- An exclusion constraint enforces the same rule in the table itself; the
-- registry's writes never break it (versions are shortened before new ones
-- are inserted).
CREATE EXTENSION IF NOT EXISTS btree_gist;
CREATE TABLE span_x (LIKE span);
ALTER TABLE span_x ADD CONSTRAINT span_x_versions_do_not_overlap
    EXCLUDE USING gist (id WITH =, tsrange(sd, ed) WITH &&) WHERE (sd < ed);
INSERT INTO obj (id, tab, is_temporal, is_logging) VALUES (11, 'span_x', true, false);
INSERT INTO obj_item (up, name, ord) VALUES (11, 'id', 0), (11, 'sd', 1), (11, 'ed', 2), (11, 'note', 3);
SELECT create_local(11, NULL, 1, '2020-01-01', 'infinity', 'note', 'a'::text);
SELECT change_local(11, NULL, 1, '2021-01-01', '2022-01-01', 'note', 'b'::text);
SELECT change_local(11, NULL, 1, '2020-06-01', '2021-06-01', 'note', 'c'::text);
SELECT close_local(11, NULL, 1, '2023-01-01', NULL);
SELECT sd, ed, note FROM span_x WHERE sd < ed ORDER BY sd;
INSERT INTO span_x VALUES (1, '2022-06-01', '2022-07-01', 'd');

-- A long change ends at statement_timeout, and the session goes on.
INSERT INTO span
SELECT 7, timestamp '2000-01-01' + v * interval '1 hour', timestamp '2000-01-01' + (v + 1) * interval '1 hour', 'n'
FROM generate_series(0, 49999) v;
SET statement_timeout = '300ms';
\set VERBOSITY terse
SELECT change_local(10, NULL, 7, '1999-01-01', NULL, 'note', 'x'::text);
\set VERBOSITY default
RESET statement_timeout;
SELECT change_local(10, NULL, 7, '2000-01-01 00:30', '2000-01-01 01:00', 'note', 'y'::text);
SELECT count(*) AS versions, count(*) FILTER (WHERE note = 'y') AS changed FROM span WHERE id = 7 AND sd < ed;
