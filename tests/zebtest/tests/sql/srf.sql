-- Set-returning functions with per-query state: every way a query ends
-- releases the state (zebtest_live_states() counts the states alive) and its
-- cursor (pg_cursors).
CREATE EXTENSION IF NOT EXISTS zebtest;
SET client_min_messages = error;
SELECT zebtest_live_states();
RESET client_min_messages;
-- All values, in the select list and in FROM; an empty set.
SELECT zebtest_count(3);
SELECT * FROM zebtest_count(3) AS c(v);
SELECT count(*) FROM zebtest_count(0);
SELECT zebtest_live_states();
-- Rows of a query, read through a cursor a few rows per connection; batch
-- sizes around the row count.
CREATE TABLE srf_source (id int, v text);
INSERT INTO srf_source SELECT g, 'row ' || g FROM generate_series(1, 5) g;
SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 2);
SELECT b, count(*), min(r), max(r)
  FROM generate_series(1, 6) b, LATERAL zebtest_rows('SELECT v FROM srf_source ORDER BY id', b) r
 GROUP BY b ORDER BY b;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
-- The query stops early: LIMIT, and a LIMIT inside a subquery that is run
-- again for each outer row (a rescan).
SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 2) LIMIT 1;
SELECT zebtest_count(10) LIMIT 2;
SELECT o, (SELECT max(r) FROM (SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 1) AS r LIMIT o) s)
  FROM generate_series(1, 3) o;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
-- Inside a PL/pgSQL function (which runs its statements through SPI): our
-- calls connect and disconnect without disturbing its connection.
CREATE FUNCTION srf_first(q text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE r text;
BEGIN
    SELECT zebtest_rows(q, 2) INTO r LIMIT 1;
    RETURN r || ' / ' || (SELECT count(*) FROM srf_source);
END $$;
SELECT srf_first('SELECT v FROM srf_source ORDER BY id DESC');
-- LIMIT 1, a thousand times in one transaction: no state nor cursor is left,
-- and the backend's memory grows no more than with the server's own
-- generate_series run the same way (a PL/pgSQL loop alone grows it a little).
CREATE FUNCTION srf_memory() RETURNS bigint LANGUAGE sql AS
$$ SELECT sum(total_bytes) FROM pg_backend_memory_contexts $$;
DO $$
DECLARE start bigint; baseline bigint; ours bigint;
BEGIN
    FOR i IN 1..300 LOOP
        PERFORM generate_series(1, 10) LIMIT 1;
        PERFORM zebtest_rows('SELECT v FROM srf_source ORDER BY id', 2) LIMIT 1;
    END LOOP;
    start := srf_memory();
    FOR i IN 1..1000 LOOP
        PERFORM generate_series(1, 10) LIMIT 1;
    END LOOP;
    baseline := srf_memory() - start;
    start := srf_memory();
    FOR i IN 1..1000 LOOP
        PERFORM zebtest_rows('SELECT v FROM srf_source ORDER BY id', 2) LIMIT 1;
    END LOOP;
    ours := srf_memory() - start;
    RAISE NOTICE 'states: %, cursors: %, memory as flat as generate_series: %',
        zebtest_live_states(), (SELECT count(*) FROM pg_cursors), ours - baseline < 32768;
END $$;
-- An error elsewhere in the query, an error of the state itself, and a
-- cancel: the abort releases the state; the session goes on.
SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 2), 1 / (3 - zebtest_count(5));
SELECT zebtest_count(5, 3);
SELECT zebtest_rows('SELECT 1/0', 2);
SET statement_timeout = '200ms';
SELECT count(*) FROM zebtest_rows('SELECT pg_sleep(0.01)::text FROM generate_series(1, 1000)', 1);
SELECT count(*) FROM (SELECT zebtest_rows('SELECT pg_sleep(0.01)::text FROM generate_series(1, 1000)', 1)) s;
RESET statement_timeout;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
SELECT zebtest_count(2);
-- The same inside a transaction that goes on after a savepoint rollback.
BEGIN;
SAVEPOINT s;
SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 2), 1 / (3 - zebtest_count(5));
ROLLBACK TO s;
SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 3) LIMIT 2;
COMMIT;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
-- Read through a cursor WITH HOLD: the values not yet fetched are computed
-- at the commit, after the server has dropped the transaction's other
-- cursors; the query's own cursor is held until they are, then closed. In
-- the select list and in FROM, fetched from before the commit or not.
BEGIN;
DECLARE held CURSOR WITH HOLD FOR SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 2);
DECLARE held_from CURSOR WITH HOLD FOR SELECT * FROM zebtest_rows('SELECT v FROM srf_source ORDER BY id', 1);
DECLARE held_unread CURSOR WITH HOLD FOR SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 1);
FETCH 2 FROM held;
FETCH 1 FROM held_from;
COMMIT;
SELECT zebtest_live_states(), name, is_holdable FROM pg_cursors ORDER BY name;
FETCH ALL FROM held;
FETCH ALL FROM held_from;
FETCH ALL FROM held_unread;
CLOSE held;
CLOSE held_from;
CLOSE held_unread;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
-- Closed before the commit, rolled back, an error while the values are
-- computed at the commit (which fails), and a cursor without HOLD left open
-- at the commit: none leaves a state or a cursor behind.
BEGIN;
DECLARE held CURSOR WITH HOLD FOR SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 1);
FETCH 1 FROM held;
CLOSE held;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
DECLARE held CURSOR WITH HOLD FOR SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 1);
FETCH 1 FROM held;
ROLLBACK;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
BEGIN;
DECLARE held CURSOR WITH HOLD FOR SELECT zebtest_rows('SELECT (1 / (3 - g))::text FROM generate_series(1, 5) g', 1);
FETCH 1 FROM held;
COMMIT;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
-- An error of the query read through the cursor WITH HOLD, at the commit
-- after the commit held the function's own cursor: the commit holds the
-- transaction's cursors in no set order (the order of their names' hashes),
-- so the function's cursor comes first in some of eight transactions. Every
-- commit fails and leaves no cursor behind.
SELECT stmt FROM generate_series(1, 8) r,
  LATERAL (VALUES (1, 'BEGIN'),
                  (2, format('DECLARE %I CURSOR WITH HOLD FOR SELECT 1 / (3 - zebtest_rows(''SELECT g::text FROM generate_series(1, 5) g'', 1)::int)', 'held_' || r)),
                  (3, format('MOVE 1 FROM %I', 'held_' || r)),
                  (4, 'COMMIT')) AS steps(n, stmt)
 ORDER BY r, n \gexec
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
BEGIN;
DECLARE open_at_commit CURSOR FOR SELECT zebtest_rows('SELECT v FROM srf_source ORDER BY id', 1);
FETCH 1 FROM open_at_commit;
COMMIT;
SELECT zebtest_live_states(), (SELECT count(*) FROM pg_cursors) AS cursors;
-- An error of the first call.
SELECT zebtest_error($$SELECT zebtest_rows('SELECT 1', 0)$$);
DROP FUNCTION srf_first(text);
DROP FUNCTION srf_memory();
DROP TABLE srf_source;
