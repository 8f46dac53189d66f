-- Every value file written by a transaction, and the directories leading to
-- it, are flushed before COMMIT returns: the flush reports itself at DEBUG1.
CREATE EXTENSION vombra;
CREATE TABLE d (v vombra);
SET client_min_messages = debug1;
BEGIN;
INSERT INTO d VALUES ('\x01'), ('\x02');
INSERT INTO d SELECT ('\x' || lpad(to_hex(i), 4, '0'))::vombra FROM generate_series(1, 3) i;
COMMIT;
-- Nothing is flushed for a transaction without new values, nor for one that
-- rolled back; their bookkeeping does not leak into the next transaction.
BEGIN;
SELECT count(*) FROM d;
COMMIT;
BEGIN;
INSERT INTO d VALUES ('\x03');
ROLLBACK;
BEGIN;
INSERT INTO d VALUES ('\x04');
SAVEPOINT s;
INSERT INTO d VALUES ('\x05');
ROLLBACK TO SAVEPOINT s;
COMMIT;
-- A single statement outside a block.
INSERT INTO d VALUES ('\x06');
-- A failed flush aborts the commit: the value's file vanished before it.
CREATE FUNCTION rm_file(path text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'rm -f ' || path);
END $$;
RESET client_min_messages;
-- (the message names the file's path, which differs between machines: it
-- is shown with the path replaced)
\set VERBOSITY sqlstate
BEGIN;
INSERT INTO d VALUES ('\x07');
SELECT ext_file_path(v) AS gone FROM d WHERE v::text = '\x07' \gset
SELECT rm_file(:'gone');
COMMIT;
\set VERBOSITY terse
SELECT replace(:'LAST_ERROR_MESSAGE', :'gone', '{path}') AS commit_error;
-- The transaction did not commit: its row is not there.
SELECT count(*) AS rows_after_failed_commit, count(*) FILTER (WHERE v::text = '\x07') AS failed_row FROM d;
DROP EXTENSION vombra CASCADE;
