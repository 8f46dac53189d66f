-- Attacks through the SQL surface by a role with a login and no privilege
-- beyond the defaults: forged references through binary input, the
-- settings, the traces a client can ask for.
CREATE EXTENSION vombra;
CREATE ROLE regress_vombra_user LOGIN;
CREATE TABLE secret (v vombra);
INSERT INTO secret VALUES ('\x736563726574');
CREATE TABLE own (v vombra);
GRANT ALL ON own TO regress_vombra_user;
-- A record with every field set: tag, padding, header, transaction, UUID.
\! printf '\120\107\103\117\120\131\012\377\015\012\000\000\000\000\000\000\000\000\000\000\001\000\000\000\110\001\000\000\000\240\241\242\243\244\245\246\247\250\251\252\253\254\255\256\257\260\261\262\263\264\265\266\267\270\271\272\273\274\275\276\277\300\301\302\303\304\305\306\307\310\311\312\313\314\315\316\317\320\321\322\323\324\325\326\327\330\331\332\333\334\335\336\337\340\341\342\343\377\377' > forged.copy
-- Binary input takes only a reference whose file is in this database's
-- store: the forged record names a file made for it here.
-- (the store is made first, in the layout of a new store)
SELECT len('\x'::vombra) AS store_made;
SELECT current_setting('vombra.filesystem_storage_path') || '/' || oid || '/d4/d' AS forged_dir
FROM pg_database WHERE datname = current_database() \gset
\set forged_file :forged_dir/d4d5d6d7d8d9dadbdcdddedfe0e1e2e3.15263492781881871820
-- (made by the server's user: its directories are shared with other values)
SELECT format('COPY (SELECT 1) TO PROGRAM %L', format('mkdir -p %s && touch %s', :'forged_dir', :'forged_file')) AS make_forged \gset
:make_forged;

-- Binary input. The user has learnt the reference of a value it may not
-- read (handed over here as a binary COPY file) and loads it into a table
-- of its own, to read the value through it; or loads any 72 bytes.
\copy (SELECT v FROM secret) TO 'secret.copy' WITH (FORMAT binary)
SET ROLE regress_vombra_user;
SELECT v FROM secret;
\copy own FROM 'secret.copy' WITH (FORMAT binary)
\copy own FROM 'forged.copy' WITH (FORMAT binary)
SELECT count(*) AS received FROM own;
-- The text form stays open to everyone: it stores a new file.
INSERT INTO own VALUES ('\x6f776e');
SELECT v FROM own;
RESET ROLE;
-- Roles trusted to read the server's files may send the binary form.
GRANT pg_read_server_files TO regress_vombra_user;
SET ROLE regress_vombra_user;
\copy own FROM 'secret.copy' WITH (FORMAT binary)
SELECT v FROM own ORDER BY v::text;
RESET ROLE;
REVOKE pg_read_server_files FROM regress_vombra_user;
\copy own FROM 'forged.copy' WITH (FORMAT binary)
SELECT count(*) AS superuser_received FROM own WHERE uuid(v) = 'd4d5d6d7-d8d9-dadb-dcdd-dedfe0e1e2e3';

-- Settings: fixed in the server's configuration; the storage root and the
-- encryption switch are not even shown to the user; the prefix is reserved.
SET ROLE regress_vombra_user;
SET vombra.filesystem_storage_path = '/tmp';
SET vombra.filesystem_lmx_mode = 0;
SELECT set_config('vombra.filesystem_lmx_mode', '0', true);
SET vombra.worker_restart_time = 1;
SET vombra.databases_for_vacuuming = 'regress';
SET vombra.filesystem_storage_pat = '/tmp';
SHOW vombra.filesystem_storage_path;
SHOW vombra.filesystem_lmx_mode;
SELECT current_setting('vombra.filesystem_storage_path');
SHOW vombra.worker_restart_time;
ALTER ROLE regress_vombra_user SET vombra.filesystem_storage_path = '/tmp';
RESET ROLE;
SELECT name, context, vartype, setting = current_setting(name) AS shown_as_read FROM pg_settings
WHERE name LIKE 'vombra.%' ORDER BY name;

-- Traces: a client that raises client_min_messages sees the UUID of a
-- value, never its transaction or its encryption header.
CREATE TABLE traced (v vombra);
\copy traced FROM 'forged.copy' WITH (FORMAT binary)
GRANT SELECT ON traced TO regress_vombra_user;
SET ROLE regress_vombra_user;
SET client_min_messages = debug3;
SELECT uuid(v) IS NOT NULL AS u, txid_created(v) <> 0 AS t, lmx_mode(v) AS l FROM traced;
-- Nor where the server keeps the binary form it sends.
SELECT length(vombra_send(v)) AS sent FROM traced;
RESET client_min_messages;
RESET ROLE;

-- Filling the disk: the files and directories of the values that a
-- transaction made are gone once it rolls back.
SET ROLE regress_vombra_user;
BEGIN;
SELECT string_agg(ext_file_path(v), ' ') AS files, string_agg(ext_file_dir(v), ' ') AS dirs
FROM (SELECT (i::text)::vombra AS v FROM generate_series(1, 100) i) s \gset
RESET ROLE;
SELECT count((pg_stat_file(f, true)).size) AS files_while_open FROM unnest(string_to_array(:'files', ' ')) f;
ROLLBACK;
RESET ROLE;
SELECT count((pg_stat_file(f, true)).size) AS files_left FROM unnest(string_to_array(:'files', ' ')) f;
-- (a value directory that held values of other transactions before stays)
SELECT count(*) AS empty_value_dirs_left FROM unnest(string_to_array(:'dirs', ' ')) d
WHERE (pg_stat_file(d, true)).size IS NOT NULL AND NOT EXISTS (SELECT FROM pg_ls_dir(d, true, false));
-- The same for a value made in a released subtransaction.
BEGIN;
SAVEPOINT s;
SELECT ext_file_path('\x01'::vombra) AS sub_file \gset
RELEASE SAVEPOINT s;
ROLLBACK;
SELECT (pg_stat_file(:'sub_file', true)).size IS NULL AS sub_file_removed;

-- A value made in a subtransaction that rolls back alone may live on in
-- its parent: its file stays (the vacuum decides on it later).
CREATE TABLE kept (id int, v vombra);
GRANT ALL ON kept TO regress_vombra_user;
SET ROLE regress_vombra_user;
DO $$
DECLARE x vombra;
BEGIN
    BEGIN
        x := '\x6b657074';
        RAISE EXCEPTION 'rolled back';
    EXCEPTION WHEN raise_exception THEN NULL;
    END;
    INSERT INTO kept VALUES (1, x);
END $$;
BEGIN;
SAVEPOINT s;
SELECT ext_file_path('\x02'::vombra) AS sub_file \gset
ROLLBACK TO SAVEPOINT s;
COMMIT;
RESET ROLE;
SELECT (pg_stat_file(:'sub_file', true)).size IS NOT NULL AS left_for_the_vacuum;
-- A ROLLBACK inside a procedure or a DO block leaves it running with the
-- values it made before in its variables: their files stay too, so that a
-- value stored after the ROLLBACK can still be read.
CREATE PROCEDURE keep_across_rollback() LANGUAGE plpgsql AS $$
DECLARE x vombra;
BEGIN
    x := '\x70726f636564757265';
    ROLLBACK;
    INSERT INTO kept VALUES (4, x);
END $$;
SET ROLE regress_vombra_user;
CALL keep_across_rollback();
DO $$
DECLARE x vombra;
BEGIN
    x := '\x646f';
    ROLLBACK;
    INSERT INTO kept VALUES (5, x);
END $$;
RESET ROLE;
SELECT id, v FROM kept WHERE id >= 4 ORDER BY id;
DELETE FROM kept WHERE id >= 4;
-- A procedure that fails ends its statement before the transaction aborts:
-- the files it made are removed at once. Counted over the database's part
-- of the store.
CREATE FUNCTION store_files(root text) RETURNS bigint LANGUAGE sql AS $$
WITH RECURSIVE walk(p, d) AS (
    SELECT root, true
    UNION ALL
    SELECT w.p || '/' || n, (pg_stat_file(w.p || '/' || n)).isdir FROM walk w, pg_ls_dir(w.p) n WHERE w.d
)
SELECT count(*) FROM walk WHERE NOT d $$;
CREATE PROCEDURE fail_after_values() LANGUAGE plpgsql AS $$
BEGIN
    FOR i IN 1..10 LOOP
        INSERT INTO kept VALUES (6, i::text::vombra);
    END LOOP;
    RAISE EXCEPTION 'failed after its values';
END $$;
SELECT regexp_replace(ext_file_dir(v), '(/[0-9a-f]{4}){7}$', '') AS db_store FROM kept WHERE id = 1 \gset
SELECT store_files(:'db_store') AS files_before \gset
SET ROLE regress_vombra_user;
CALL fail_after_values();
RESET ROLE;
SELECT store_files(:'db_store') - :files_before AS files_left_by_failed_procedure;
-- Literals that a prepared statement or a cached PL/pgSQL plan keeps
-- across a rollback are made again when the plan is next used.
CREATE FUNCTION insert_literal() RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO kept VALUES (3, '\x706c706773716c');
END $$;
SET ROLE regress_vombra_user;
BEGIN;
PREPARE keep_literal AS INSERT INTO kept VALUES (2, '\x7072657061726564');
SELECT insert_literal();
ROLLBACK;
EXECUTE keep_literal;
SELECT insert_literal();
SELECT id, v FROM kept ORDER BY id;
RESET ROLE;

-- A symbolic link planted in place of a value's file is not followed, to
-- read or to measure (nor to write: new files are created exclusively).
\getenv tests VOMBRA_TESTS
\i :tests/fixtures/error_text.sql
SELECT ext_file_path(v) AS victim, format('ln -sf %s %s', current_setting('config_file'), ext_file_path(v)) AS ln_cmd
FROM kept WHERE id = 1 \gset
COPY (SELECT 1) TO PROGRAM :'ln_cmd';
SET ROLE regress_vombra_user;
SELECT error_text('SELECT v::text FROM kept WHERE id = 1', :'victim');
SELECT error_text('SELECT md5(v) FROM kept WHERE id = 1', :'victim');
SELECT error_text('SELECT len(v) FROM kept WHERE id = 1', :'victim');
RESET ROLE;

DROP TABLE secret, own, traced, kept;
DROP FUNCTION insert_literal(), error_text(text, text), store_files(text);
DROP PROCEDURE keep_across_rollback(), fail_after_values();
DEALLOCATE keep_literal;
SELECT format('COPY (SELECT 1) TO PROGRAM %L', format('rm -f %s', :'forged_file')) AS remove_forged \gset
:remove_forged;
DROP EXTENSION vombra;
DROP ROLE regress_vombra_user;
