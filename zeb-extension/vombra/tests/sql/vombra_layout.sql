-- The two layouts of a database's value store: a store made by an earlier
-- version (no marker: the nested layout) read, written and vacuumed, then
-- upgraded in place; a marker that cannot be read or is unknown. Runs in a
-- database of its own, whose store directory it makes by hand before the
-- first value, as an earlier version did.
\set VERBOSITY terse
CREATE DATABASE regress_vombra_nested;
\c regress_vombra_nested
SET client_min_messages = warning;
CREATE EXTENSION vombra;
CREATE FUNCTION sh(cmd text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', cmd);
END $$;
SELECT current_setting('vombra.filesystem_storage_path') || '/' ||
       (SELECT oid FROM pg_database WHERE datname = current_database()) AS db \gset
-- err(q, db): the SQLSTATE and message of the error q raises, the store's
-- directory db written {db}.
CREATE FUNCTION err(q text, db text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE q;
    RETURN 'no error';
EXCEPTION WHEN others THEN
    RETURN SQLSTATE || ': ' || replace(SQLERRM, db, '{db}');
END $$;
SELECT sh('mkdir ' || :'db');
SELECT vombra_store_layout();
-- A vacuum pass leaves a store without a marker as it is.
SET client_min_messages = error;
SELECT vvacuum() AS moved;
SET client_min_messages = warning;

-- Old values: seven directory levels, the file named by the last four digits.
CREATE TABLE t (id int, v vombra);
INSERT INTO t SELECT i, ('\x' || repeat(lpad(to_hex(i), 2, '0'), 1000))::bytea FROM generate_series(10, 15) i;
CREATE VIEW paths AS
SELECT id, v, replace(uuid(v)::text, '-', '') AS h, length(ext_file_dir(v)) - length(:'db') AS dir_len FROM t;
SELECT bool_and(ext_file_dir(v) = :'db' || '/' || substr(h, 1, 4) || '/' || substr(h, 5, 4) || '/' || substr(h, 9, 4) || '/' ||
                substr(h, 13, 4) || '/' || substr(h, 17, 4) || '/' || substr(h, 21, 4) || '/' || substr(h, 25, 4)) AS nested_dir,
       bool_and(ext_file_path(v) = ext_file_dir(v) || '/' || substr(h, 29, 4) || '.' || txid_created(v)) AS nested_file,
       bool_and(trash_file_path(v) = :'db' || '/TRASH' || substr(ext_file_path(v), length(:'db') + 1)) AS nested_trash,
       bool_and((pg_stat_file(ext_file_path(v))).size = len(v)) AS on_disk
FROM paths;
SELECT (pg_stat_file(:'db' || '/vombra.layout', true)).size IS NULL AS still_no_marker;

-- The vacuum pass walks the nested tree: an unreferenced value goes to the
-- nested trash.
DELETE FROM t WHERE id = 15 RETURNING ext_file_path(v) AS f15, trash_file_path(v) AS t15 \gset
SELECT vvacuum() AS moved, (pg_stat_file(:'db' || '/vombra.layout', true)).size IS NULL AS still_no_marker;
SELECT (pg_stat_file(:'f15', true)).size IS NULL AS gone, (pg_stat_file(:'t15', true)).size AS in_nested_trash;

-- (a value made after that pass, for the next one)
INSERT INTO t VALUES (16, ('\x' || repeat('10', 1000))::bytea);

-- The upgrade in place: new values in the compact layout, old ones stay
-- where they are and read as before.
SELECT vombra_upgrade_layout() AS upgraded, vombra_upgrade_layout() AS again, vombra_store_layout();
SELECT pg_read_file(:'db' || '/vombra.layout') AS marker;
INSERT INTO t SELECT i, ('\x' || repeat(lpad(to_hex(i), 2, '0'), 1000))::bytea FROM generate_series(20, 23) i;
SELECT id, dir_len,
       ext_file_path(v) = ext_file_dir(v) || '/' || (CASE WHEN id < 20 THEN substr(h, 29, 4) ELSE h END) || '.' ||
           txid_created(v) AS file_ok,
       trash_file_path(v) = :'db' || '/TRASH' || substr(ext_file_path(v), length(:'db') + 1) AS trash_ok,
       (pg_stat_file(ext_file_path(v))).size = len(v) AS on_disk,
       v::bytea = ('\x' || repeat(lpad(to_hex(id), 2, '0'), 1000))::bytea AS reads, md5(v) = md5(v::bytea) AS md5_ok,
       vombra_read(v, 998, 5) = ('\x' || repeat(lpad(to_hex(id), 2, '0'), 2))::bytea AS range_ok
FROM paths ORDER BY id;
-- The vacuum pass walks both trees: an unreferenced value of each layout
-- goes to the trash of its own layout.
DELETE FROM t WHERE id = 16 RETURNING ext_file_path(v) AS f16, trash_file_path(v) AS t16 \gset
DELETE FROM t WHERE id = 23 RETURNING ext_file_path(v) AS f23, trash_file_path(v) AS t23 \gset
SELECT vvacuum() AS moved;
SELECT (pg_stat_file(:'f16', true)).size IS NULL AS gone16, (pg_stat_file(:'t16', true)).size AS in_nested_trash,
       (pg_stat_file(:'f23', true)).size IS NULL AS gone23, (pg_stat_file(:'t23', true)).size AS in_compact_trash,
       length(regexp_replace(:'t23', '[.][0-9]+$', '')) - length(:'db') AS compact_trash_len;
SELECT count(*) AS rows, bool_and(v::bytea = ('\x' || repeat(lpad(to_hex(id), 2, '0'), 1000))::bytea) AS all_read FROM t;

-- A marker that cannot be read, or that holds something unknown: every use
-- of the store says so, and nothing is written anywhere.
SELECT sh('chmod 000 ' || :'db' || '/vombra.layout');
\c regress_vombra_nested
SET client_min_messages = warning;
SELECT err('SELECT v::bytea FROM t WHERE id = 20', :'db') AS unreadable_read;
SELECT err($$INSERT INTO t VALUES (30, '\x30'::bytea)$$, :'db') AS unreadable_write;
SELECT err('SELECT vombra_store_layout()', :'db') AS unreadable_layout;
SELECT sh('chmod 600 ' || :'db' || '/vombra.layout && echo deep > ' || :'db' || '/vombra.layout');
\c regress_vombra_nested
SET client_min_messages = warning;
SELECT err('SELECT len(v) FROM t WHERE id = 10', :'db') AS unknown_marker;
SELECT err('SELECT ext_file_path(v) FROM t WHERE id = 10', :'db') AS unknown_marker_path;
-- (the pass fails with the marker's error and moves nothing)
SET client_min_messages = error;
SELECT err('SELECT vvacuum()', :'db') AS unknown_marker_vacuum;
SET client_min_messages = warning;
SELECT count(*) AS rows_after_failures FROM t;
SELECT sh('echo compact upgraded > ' || :'db' || '/vombra.layout');
\c regress_vombra_nested
SELECT count(*) AS rows, bool_and(v::bytea = ('\x' || repeat(lpad(to_hex(id), 2, '0'), 1000))::bytea) AS all_read FROM t;

SELECT sh('rm -rf ' || :'db');
\c regress_vombra
DROP DATABASE regress_vombra_nested;
