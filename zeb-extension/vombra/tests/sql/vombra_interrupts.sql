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
DROP EXTENSION vombra;
