-- The view functions leave nothing behind, however their query ends: an early
-- stop, an error elsewhere in the query, a cancelled statement.
CREATE EXTENSION nupra;
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
INSERT INTO nupra_model_data VALUES ('m', 'g', '{"type":"Naive",
  "frequencies":{"v":1,"dim":[1,1],"data":[[1.0,2.0]]},"hypothesis_frequencies":[1.0]}');
-- More rows than one batch.
CREATE TABLE obs AS SELECT json_build_object('x', i % 2 = 0) AS value FROM generate_series(1, 5000) i;

-- Private memory of this backend (its heap) and the memory of its server
-- contexts, in KiB.
CREATE FUNCTION pg_temp.heap_kib() RETURNS bigint LANGUAGE sql AS $$
  SELECT (regexp_match(pg_read_file('/proc/' || pg_backend_pid() || '/status'), 'RssAnon:\s+(\d+)'))[1]::bigint $$;
CREATE FUNCTION pg_temp.contexts_kib() RETURNS bigint LANGUAGE sql AS $$
  SELECT sum(total_bytes)::bigint / 1024 FROM pg_backend_memory_contexts $$;

-- An early stop closes the view's cursor at once, not at the end of the
-- transaction.
BEGIN;
DECLARE c CURSOR FOR SELECT nupra_solve_view('m', 'g', 'obs');
FETCH 2 FROM c;
SELECT count(*) AS cursors_open FROM pg_cursors;
CLOSE c;
SELECT count(*) AS cursors_open FROM pg_cursors;
-- So do a thousand of them in one transaction.
DO $$
BEGIN
  FOR i IN 1..1000 LOOP
    PERFORM nupra_solve_view('m', 'g', 'obs') LIMIT 1;
  END LOOP;
END $$;
SELECT count(*) AS cursors_open FROM pg_cursors;
COMMIT;

-- A thousand statements with LIMIT 1, each form: the memory of the backend
-- stays where it was after the first few.
\set ECHO none
\o /dev/null
SELECT 'SELECT * FROM nupra_solve_view(''m'', ''g'', ''obs'') LIMIT 1' FROM generate_series(1, 50) \gexec
SELECT 'SELECT nupra_solve_view_mt(''m'', ''g'', ''obs'') LIMIT 1' FROM generate_series(1, 50) \gexec
\o
SELECT pg_temp.heap_kib() AS heap_before, pg_temp.contexts_kib() AS contexts_before \gset
\o /dev/null
SELECT 'SELECT * FROM nupra_solve_view(''m'', ''g'', ''obs'') LIMIT 1' FROM generate_series(1, 1000) \gexec
SELECT 'SELECT nupra_solve_view(''m'', ''g'', ''obs'') LIMIT 1' FROM generate_series(1, 1000) \gexec
SELECT 'SELECT nupra_solve_view_mt(''m'', ''g'', ''obs'') LIMIT 1' FROM generate_series(1, 1000) \gexec
\o
\set ECHO all
SELECT pg_temp.heap_kib() - :heap_before < 2048 AS heap_flat,
       pg_temp.contexts_kib() - :contexts_before < 256 AS contexts_flat;

-- Queries that fail elsewhere while the view is half-way (the third row
-- divides by zero), caught by a handler each time: nothing accumulates
-- either.
DO $$
BEGIN
  FOR i IN 1..300 LOOP
    BEGIN
      PERFORM v, 1 / (3 - n) FROM (SELECT nupra_solve_view('m', 'g', 'obs') AS v, generate_series(1, 10) AS n) s;
    EXCEPTION WHEN division_by_zero THEN
    END;
  END LOOP;
END $$;
SELECT pg_temp.heap_kib() - :heap_before < 2048 AS heap_flat,
       pg_temp.contexts_kib() - :contexts_before < 256 AS contexts_flat;

-- A statement that runs out of time ends with the server's own error
-- (wherever it was stopped: the context lines are left out).
\set VERBOSITY terse
SET statement_timeout = '500ms';
SELECT count(*) FROM nupra_solve_view('m', 'g',
  '(SELECT json_build_object(''x'', true) AS value FROM generate_series(1, 1000000000)) q');
SELECT count(*) FROM nupra_solve_view_mt('m', 'g',
  '(SELECT json_build_object(''x'', true) AS value FROM generate_series(1, 1000000000)) q');
RESET statement_timeout;
\set VERBOSITY default

-- After all of that every function still works, in the same session.
SELECT count(*) AS cursors_open FROM pg_cursors;
SELECT nupra_solve('m', 'g', '{"x":true}'), nupra_solve_mt('m', 'g', '{"x":false}');
SELECT count(*), count(DISTINCT v::text) FROM nupra_solve_view('m', 'g', 'obs') AS v;
SELECT count(*), count(DISTINCT v::text) FROM nupra_solve_view_mt('m', 'g', 'obs') AS v;
SELECT nupra_create_model('m2', '[{"name":"x","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'), nupra_drop_graph('m', 'g'), nupra_drop_model('m2');
SELECT nupra_solve('m', 'g', '{"x":true}');
