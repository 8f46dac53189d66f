-- Classifying observations and relations with trained graphs. The graphs are
-- written here as stored documents, so that every expected probability can
-- be worked out by hand.
CREATE EXTENSION nupra;
\set VERBOSITY default

-- Parameters: x (bool), age (float8, intervals <18, 18..65, >=65), kind
-- (integer 1, 2 or 5). Hypotheses: h and g.
SELECT nupra_create_model('m', '[
  {"name":"x","type":"bool","distrib":"bool"},
  {"name":"age","type":"float8","distrib":"discrete","ranges":[18,65]},
  {"name":"kind","type":"discrete_integer","distrib":"discrete","acceptable":[1,2,5]},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},
  {"name":"g","type":"bool","distrib":"bool","is_hypothesis":true}]');
-- Naive: prior odds against h 1 and against g 3. Odds given x: h 1 (false)
-- and 2 (true); g 0.5 (false) and never true with x true (null). age and kind
-- change nothing (odds equal to the prior), except age >= 65, after which g
-- was always true (0.0).
INSERT INTO nupra_model_data VALUES ('m', 'naive', '{"type":"Naive",
  "frequencies":{"v":1,"dim":[3,2],"data":[[1.0,2.0],[0.5,null],[1.0,1.0,1.0],[3.0,3.0,0.0],[1.0,1.0,1.0],[3.0,3.0,3.0]]},
  "hypothesis_frequencies":[1.0,3.0]}');
-- Dependency model: h depends on x (0.25 when false, never seen true), g on
-- nothing (0.5).
INSERT INTO nupra_model_data VALUES ('m', 'mi', '{"type":"Mi",
  "hypotheses_models":[{"model":{"data_table":[0.25,null]},"dependencies":[0]},
                       {"model":{"data_table":[0.5]},"dependencies":[]}],
  "variables_data":[2,3,3]}');

-- One observation. A naive graph gives an object (its members in no
-- particular order, hence ::jsonb here), a dependency model an array in the
-- hypothesis order.
SELECT nupra_solve('m', 'naive', '{"x":false,"age":30,"kind":2}')::jsonb;
SELECT nupra_solve('m', 'naive', '{"x":true,"age":30,"kind":5,"unknown":[1]}')::jsonb;
SELECT nupra_solve('m', 'naive', '{"x":false,"age":70,"kind":1}')::jsonb;
SELECT nupra_solve('m', 'mi', '{"x":false}'), nupra_solve('m', 'mi', '{"x":true}');
-- The observation as json too, and with the parallel form.
SELECT nupra_solve('m', 'mi', '{"x":false}'::json), nupra_solve_mt('m', 'naive', '{"x":true,"age":1,"kind":1}'::json)::jsonb;

-- Observations of a table, and the same through text variables.
CREATE TABLE obs (id int PRIMARY KEY, value json);
INSERT INTO obs SELECT i, json_build_object('x', i % 2 = 0, 'age', i * 7, 'kind', (ARRAY[1,2,5])[i % 3 + 1])
  FROM generate_series(1, 12) i;
SELECT id, nupra_solve('m', 'naive', value)::jsonb AS naive, nupra_solve('m', 'mi', value) AS mi FROM obs ORDER BY id;
SELECT bool_and(nupra_solve('m', g, value)::jsonb = nupra_solve_mt('m', g, value)::jsonb) AS same
  FROM obs, (VALUES ('naive'), ('mi')) AS graphs(g);
DO $$
DECLARE
  model text := 'm';
  graph text := 'mi';
  event text := '{"x":false}';
  relation text := 'obs';
  n int;
BEGIN
  RAISE NOTICE '%', nupra_solve(model, graph, event);
  SELECT count(*) INTO n FROM nupra_solve_view(model, graph, relation);
  RAISE NOTICE '% rows', n;
END $$;

-- A whole relation: one document per row, in the relation's order.
SELECT nupra_solve_view('m', 'mi', '(SELECT value FROM obs ORDER BY id DESC LIMIT 4) AS q');
SELECT r::jsonb FROM nupra_solve_view('m', 'naive', '(SELECT value FROM obs ORDER BY id LIMIT 3) q') AS r;
-- A schema-qualified name, a view, a text column holding JSON.
CREATE VIEW obs_view AS SELECT value FROM obs WHERE id <= 2 ORDER BY id;
SELECT nupra_solve_view('m', 'mi', 'public.obs_view');
CREATE TABLE obs_text (value text);
INSERT INTO obs_text VALUES ('{"x":true}'), ('{"x":false}');
SELECT nupra_solve_view_mt('m', 'mi', 'obs_text');
-- The parallel form returns the same rows in the same order, for a relation
-- longer than one batch: the same texts (a row that one form lacks stands
-- beside NULL and differs).
CREATE TABLE many AS SELECT i AS id, json_build_object('x', i % 3 = 0, 'age', i % 90, 'kind', (ARRAY[1,2,5])[i % 3 + 1]) AS value
  FROM generate_series(1, 20000) i;
SELECT count(*) AS rows, bool_and(a::text IS NOT DISTINCT FROM b::text) AS same
  FROM ROWS FROM (nupra_solve_view('m', 'naive', '(SELECT value FROM many ORDER BY id) q'),
                  nupra_solve_view_mt('m', 'naive', '(SELECT value FROM many ORDER BY id) q')) AS t(a, b);
SELECT count(*) AS rows, bool_and(a::text IS NOT DISTINCT FROM b::text) AS same
  FROM ROWS FROM (nupra_solve_view('m', 'mi', '(SELECT value FROM many ORDER BY id) q'),
                  nupra_solve_view_mt('m', 'mi', '(SELECT value FROM many ORDER BY id) q')) AS t(a, b);
-- The relation's own query may classify as well.
SELECT nupra_solve_view('m', 'mi',
  '(SELECT json_build_object(''x'', (nupra_solve(''m'', ''mi'', value)->>0) IS NULL) AS value FROM obs ORDER BY id LIMIT 3) q');
-- A relation without rows gives none.
CREATE TABLE empty_obs (value json);
SELECT count(*) FROM nupra_solve_view('m', 'naive', 'empty_obs');

-- NULL arguments, each refused with its own message; a NULL observation
-- has a NULL result.
SELECT nupra_solve(NULL, 'naive', '{}');
SELECT nupra_solve('m', NULL, '{}');
SELECT nupra_solve('m', 'naive', NULL) IS NULL AS null_result;
SELECT nupra_solve_mt('m', 'naive', NULL::json) IS NULL AS null_result;
SELECT nupra_solve_view(NULL, 'naive', 'obs');
SELECT nupra_solve_view('m', NULL, 'obs');
SELECT nupra_solve_view_mt('m', 'naive', NULL);

-- An observation that is not JSON is refused before the model is looked up.
SELECT nupra_solve('no such model', 'naive', '{"x":');
-- Keys written with escapes are the names they spell, as text, json and
-- jsonb alike.
SELECT nupra_solve('m', 'naive', '{"\u0078":true}');
SELECT nupra_solve('m', 'naive', '{"x":false,"\u0061ge":30,"k\u0069nd":2}')::jsonb = r AS same_text,
       nupra_solve('m', 'naive', '{"x":false,"\u0061ge":30,"k\u0069nd":2}'::json)::jsonb = r AS same_json,
       nupra_solve('m', 'naive', '{"x":false,"\u0061ge":30,"k\u0069nd":2}'::jsonb)::jsonb = r AS same_jsonb
  FROM (SELECT nupra_solve('m', 'naive', '{"x":false,"age":30,"kind":2}')::jsonb AS r) s;
SELECT nupra_solve('m', 'naive', '[true]');
-- Unknown graphs and models: both names quoted, a line break shown as \n.
SELECT nupra_solve('m', 'nope', '{}');
SELECT nupra_solve(E'two\nlines', 'g', '{}');
SELECT nupra_solve_view(E'two\nlines', E'it''s', 'obs');
-- A graph stored without data.
INSERT INTO nupra_model_data VALUES ('m', 'empty', NULL);
SELECT nupra_solve('m', 'empty', '{}');
-- Observations the graph cannot classify: the learning core's error is the
-- cause.
SELECT nupra_solve('m', 'naive', '{"x":false,"age":30}');
SELECT nupra_solve('m', 'naive', '{"x":false,"age":30,"kind":3}');
SELECT nupra_solve('m', 'mi', '{"x":"false"}');
SELECT nupra_solve_mt('m', 'mi', '{}');
-- A stored graph that does not fit the description (wrong number of values
-- of x).
INSERT INTO nupra_model_data VALUES ('m', 'misfit', '{"type":"Mi",
  "hypotheses_models":[{"model":{"data_table":[0.1]},"dependencies":[0]}],"variables_data":[1,3,3]}');
SELECT nupra_solve('m', 'misfit', '{"x":true}');

-- Errors at a row of a relation: the rows before it are returned, then the
-- query fails; the parallel form reports the same error with the prefix of
-- nupra_solve_view.
CREATE TABLE bad_obs (id int, value text);
INSERT INTO bad_obs VALUES (1, '{"x":true}'), (2, '{"x":false}'), (3, '{"y":1}'), (4, '{"x":');
BEGIN;
DECLARE rows CURSOR FOR SELECT nupra_solve_view('m', 'mi', '(SELECT value FROM bad_obs ORDER BY id) q');
FETCH 1 FROM rows;
FETCH 1 FROM rows;
FETCH 1 FROM rows;
ROLLBACK;
SELECT * FROM nupra_solve_view_mt('m', 'mi', '(SELECT value FROM bad_obs ORDER BY id) q');
SELECT * FROM nupra_solve_view('m', 'mi', '(SELECT ''{"x":'' AS value) q');
-- A NULL value has a NULL document, in its place.
INSERT INTO bad_obs VALUES (0, NULL);
SELECT * FROM nupra_solve_view('m', 'mi', '(SELECT value FROM bad_obs WHERE id < 3 ORDER BY id NULLS FIRST) q');
-- Errors of the relation query are the server's own.
SELECT * FROM nupra_solve_view('m', 'mi', 'no_such_table');
SELECT * FROM nupra_solve_view_mt('m', 'mi', '(SELECT 1 AS other) q');
SELECT * FROM nupra_solve_view('m', 'mi', '(SELECT json_build_object(''x'', 1/(3-id) > 0) AS value FROM bad_obs WHERE id > 0) q');
-- The parallel form fetches the next batch while the pool classifies one: a
-- row that fails in one batch is reported before a server error of the query
-- in the batch after it, as the sequential form reports it (rows 3000 and
-- 5000 fall in two consecutive batches).
CREATE VIEW failing_late AS
  SELECT CASE WHEN i = 3000 THEN '{"x":'
              WHEN i = 5000 THEN (1 / (i - i))::text
              ELSE '{"x":true}' END AS value
    FROM generate_series(0, 9999) i;
SELECT count(*) FROM nupra_solve_view('m', 'mi', 'failing_late');
SELECT count(*) FROM nupra_solve_view_mt('m', 'mi', 'failing_late');
-- Without the failing row, the server's error.
SELECT count(*) FROM nupra_solve_view_mt('m', 'mi', '(SELECT value FROM failing_late WHERE value <> ''{"x":'') q');
-- Both forms return the rows before the failing row, then its error: read
-- one row at a time, the rows returned, the error, and whether the parallel
-- form returned the same documents in the same order with the same error.
-- The failing rows sit at the edges of the runs that a batch is cut into on
-- two pool threads (the batch of rows 4032 to 8127 in runs of 256), in two
-- runs of one batch, in the last row of a relation. In failing_late the
-- batch fetched ahead meets the division by zero of row 5000 while row
-- 3000 fails: the parallel form reports the same row's error, but at once,
-- without the rows of that batch before it (the server failed its query,
-- so the statement must end): fewer rows (mt_rows), not the same.
CREATE FUNCTION rows_then_error(query text, OUT rows int, OUT error text, OUT docs text) LANGUAGE plpgsql AS $$
DECLARE
  c refcursor;
  d text;
  all_docs text[] := '{}';
BEGIN
  rows := 0;
  BEGIN
    OPEN c FOR EXECUTE query;
    LOOP
      FETCH c INTO d;
      EXIT WHEN NOT FOUND;
      rows := rows + 1;
      all_docs := array_append(all_docs, d);
    END LOOP;
  EXCEPTION WHEN OTHERS THEN
    error := SQLERRM;
  END;
  docs := md5(array_to_string(all_docs, E'\n'));
END $$;
SELECT name, s.rows, p.rows AS mt_rows, s.error, s.error IS NOT DISTINCT FROM p.error AS same_error,
       (s.rows, s.error, s.docs) IS NOT DISTINCT FROM (p.rows, p.error, p.docs) AS same
  FROM (VALUES
    ('failing_late', 'failing_late'),
    ('first row of a run', '(SELECT CASE WHEN i = 4288 THEN ''{"x":'' ELSE ''{"x":true}'' END AS value FROM generate_series(0, 9999) i) q'),
    ('last row of a run', '(SELECT CASE WHEN i = 4287 THEN ''{"y":1}'' ELSE ''{"x":false}'' END AS value FROM generate_series(0, 9999) i) q'),
    ('NULL in the first row of a run', '(SELECT CASE WHEN i <> 4288 THEN ''{"x":true}'' END AS value FROM generate_series(0, 9999) i) q'),
    ('two runs of a batch fail', '(SELECT CASE WHEN i = 7000 THEN ''{"x":'' WHEN i = 4400 THEN ''{"y":1}'' ELSE ''{"x":true}'' END AS value FROM generate_series(0, 9999) i) q'),
    ('the last row', '(SELECT CASE WHEN i = 4096 THEN ''{"x":'' ELSE ''{"x":true}'' END AS value FROM generate_series(0, 4096) i) q')
  ) AS cases(name, relation),
  LATERAL rows_then_error(format('SELECT nupra_solve_view(%L, %L, %L)', 'm', 'mi', relation)) s,
  LATERAL rows_then_error(format('SELECT nupra_solve_view_mt(%L, %L, %L)', 'm', 'mi', relation)) p;
-- Read through a cursor WITH HOLD: the rows not yet fetched are classified
-- at the commit, after the server has dropped the transaction's other
-- cursors; the relation's cursor is held until they are, then closed. Both
-- forms, over several batches, in the select list and in FROM.
BEGIN;
DECLARE held CURSOR WITH HOLD FOR
  SELECT nupra_solve_view('m', 'naive', '(SELECT value FROM many ORDER BY id LIMIT 300) q');
DECLARE held_mt CURSOR WITH HOLD FOR
  SELECT nupra_solve_view_mt('m', 'naive', '(SELECT value FROM many ORDER BY id LIMIT 300) q');
DECLARE held_from CURSOR WITH HOLD FOR
  SELECT * FROM nupra_solve_view_mt('m', 'mi', '(SELECT value FROM many ORDER BY id LIMIT 300) q');
FETCH 2 FROM held;
FETCH 2 FROM held_mt;
FETCH 2 FROM held_from;
COMMIT;
SELECT name, is_holdable FROM pg_cursors ORDER BY name;
MOVE 295 FROM held;
FETCH ALL FROM held;
MOVE 295 FROM held_mt;
FETCH ALL FROM held_mt;
MOVE 295 FROM held_from;
FETCH ALL FROM held_from;
-- The same last rows read directly.
SELECT * FROM nupra_solve_view('m', 'naive', '(SELECT value FROM many ORDER BY id LIMIT 3 OFFSET 297) q');
SELECT * FROM nupra_solve_view('m', 'mi', '(SELECT value FROM many ORDER BY id LIMIT 3 OFFSET 297) q');
CLOSE held;
CLOSE held_mt;
CLOSE held_from;
SELECT count(*) AS cursors FROM pg_cursors;
-- Closed before the commit, and a row that fails while the rows are
-- classified at the commit (which then fails): no cursor is left.
BEGIN;
DECLARE held CURSOR WITH HOLD FOR SELECT nupra_solve_view_mt('m', 'mi', 'failing_late');
FETCH 2 FROM held;
CLOSE held;
SELECT count(*) AS cursors FROM pg_cursors;
DECLARE held CURSOR WITH HOLD FOR SELECT nupra_solve_view_mt('m', 'mi', 'failing_late');
FETCH 2 FROM held;
COMMIT;
SELECT count(*) AS cursors FROM pg_cursors;
-- A row that cannot be classified, met at the commit after the relation's
-- cursor was held: the commit holds the transaction's cursors in no set
-- order (the order of their names' hashes), so the relation's cursor comes
-- first in some of eight transactions, each with a cursor read once before.
-- Every commit fails and no cursor is left.
SELECT stmt FROM generate_series(1, 8) r,
  LATERAL (VALUES (1, 'BEGIN'),
                  (2, format('DECLARE %I CURSOR WITH HOLD FOR SELECT %I(''m'', ''mi'', ''(SELECT value FROM bad_obs WHERE id > 0 ORDER BY id) q'')',
                             'held_' || r, CASE WHEN r % 2 = 0 THEN 'nupra_solve_view_mt' ELSE 'nupra_solve_view' END)),
                  (3, format('MOVE 1 FROM %I', 'held_' || r)),
                  (4, 'COMMIT')) AS steps(n, stmt)
 ORDER BY r, n \gexec
SELECT count(*) AS cursors FROM pg_cursors;
-- The first value read in a savepoint that is then rolled back: the cursor
-- over the relation, opened then, goes with the savepoint, and reading on
-- is an error of the query (not an internal fault), in both forms and
-- through a cursor WITH HOLD.
BEGIN;
DECLARE c CURSOR FOR SELECT nupra_solve_view('m', 'mi', '(SELECT value FROM many ORDER BY id) q');
DECLARE c_mt CURSOR FOR SELECT nupra_solve_view_mt('m', 'mi', '(SELECT value FROM many ORDER BY id) q');
SAVEPOINT s;
FETCH 1 FROM c;
FETCH 1 FROM c_mt;
ROLLBACK TO s;
SAVEPOINT t;
MOVE 100 FROM c;
ROLLBACK TO t;
MOVE 100 FROM c_mt;
ROLLBACK;
BEGIN;
DECLARE held CURSOR WITH HOLD FOR SELECT nupra_solve_view_mt('m', 'mi', '(SELECT value FROM many ORDER BY id) q');
SAVEPOINT s;
FETCH 1 FROM held;
ROLLBACK TO s;
COMMIT;
SELECT count(*) AS cursors FROM pg_cursors;
-- The graph is looked up before the relation.
SELECT * FROM nupra_solve_view('m', 'nope', 'no_such_table');
