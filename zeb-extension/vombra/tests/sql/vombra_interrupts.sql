-- Long reads stop promptly on statement_timeout, with the server's own
-- cancel error, and the session goes on working.
CREATE EXTENSION vombra;
CREATE TABLE big (v vombra);
INSERT INTO big VALUES ('\x00');
-- The value's file becomes a sparse file of 8 GiB: a digest of it takes
-- many seconds unless the read loop notices the timeout.
SELECT format('truncate -s 8G %s', ext_file_path(v)) AS grow_cmd, format('rm -f %s', ext_file_path(v)) AS rm_cmd
FROM big \gset
COPY (SELECT 1) TO PROGRAM :'grow_cmd';
SELECT len(v) AS bytes FROM big;
CREATE FUNCTION cancelled_within(q text, seconds float8) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    t0 timestamptz := clock_timestamp();
BEGIN
    EXECUTE q;
    RETURN 'finished';
EXCEPTION WHEN query_canceled THEN
    RETURN SQLSTATE || ' ' || SQLERRM || ', within the limit: ' ||
           (clock_timestamp() - t0 < seconds * interval '1 second');
END $$;
SET statement_timeout = '300ms';
SELECT cancelled_within('SELECT md5(v) FROM big', 3);
SELECT cancelled_within('SELECT sha256(v) FROM big', 3);
RESET statement_timeout;
SELECT md5('\x616263'::vombra) AS session_works;
COPY (SELECT 1) TO PROGRAM :'rm_cmd';
DROP TABLE big;
DROP FUNCTION cancelled_within(text, float8);
-- A cancel that arrives while the commit flushes the new values (here sent
-- by a deferred trigger, serviced by the flush's own report) fails the
-- commit with the cancel, not with an internal error.
CREATE TABLE at_commit (v vombra);
CREATE FUNCTION cancel_self() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RETURN CASE WHEN pg_cancel_backend(pg_backend_pid()) THEN NULL ELSE NULL END;
END $$;
CREATE CONSTRAINT TRIGGER cancel_at_commit AFTER INSERT ON at_commit DEFERRABLE INITIALLY DEFERRED
    FOR EACH ROW EXECUTE FUNCTION cancel_self();
SET client_min_messages = debug1;
BEGIN;
INSERT INTO at_commit VALUES ('\x01');
COMMIT;
RESET client_min_messages;
SELECT :'LAST_ERROR_SQLSTATE' AS commit_sqlstate, count(*) AS rows_kept FROM at_commit;
DROP TABLE at_commit;
DROP FUNCTION cancel_self();
DROP EXTENSION vombra;
