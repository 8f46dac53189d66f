-- Classifying row by row and a relation at once: jsonb, NULL observations,
-- rows with their keys, and the graph a statement keeps for its rows.
CREATE EXTENSION nupra;
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'::jsonb);
CREATE TABLE samples (value jsonb);
INSERT INTO samples VALUES ('{"x":true,"h":true}'), ('{"x":true,"h":true}'), ('{"x":true,"h":false}'),
  ('{"x":false,"h":false}');
-- The opposite: a graph learned from them says the opposite for x true.
CREATE TABLE flipped (value jsonb);
INSERT INTO flipped VALUES ('{"x":true,"h":false}'), ('{"x":false,"h":true}');
SELECT nupra_learn('m', 'g', 'naive', 'samples', 0);
SELECT nupra_learn('m', 'mi', 'mi', 'samples', 0);
CREATE TABLE obs (id int, value jsonb);
INSERT INTO obs VALUES (1, '{"x":true}'), (2, NULL), (3, '{"x":false}'), (NULL, '{"x":true}');

-- jsonb, json and text observations give the same document; NULL gives NULL.
SELECT id, nupra_solve('m', 'g', value) AS from_jsonb,
       nupra_solve('m', 'g', value::json)::text IS NOT DISTINCT FROM nupra_solve('m', 'g', value)::text AS json_same,
       nupra_solve('m', 'g', value::text)::text IS NOT DISTINCT FROM nupra_solve('m', 'g', value)::text AS text_same,
       nupra_solve_mt('m', 'mi', value) AS mi_mt
  FROM obs ORDER BY id;
SELECT nupra_solve('m', 'g', '{"x":'::text);
SELECT nupra_solve('m', 'g', '[1, 2]'::jsonb);

-- Every row with its key, in the relation's order; a NULL key or a NULL
-- value stands in its place.
SELECT * FROM nupra_solve_view('m', 'g', 'obs', 'id');
SELECT * FROM nupra_solve_view_mt('m', 'mi', '(SELECT * FROM obs ORDER BY id) o', 'id');
SELECT nupra_solve_view('m', 'g', '(SELECT * FROM obs ORDER BY id) o');
-- The key is the column of that name (of any type, as its text), never an
-- expression.
SELECT * FROM nupra_solve_view('m', 'g',
  '(SELECT value, ARRAY[id, -id] AS "Key ""1""", id AS "ID" FROM obs WHERE id = 1) o', 'Key "1"');
SELECT * FROM nupra_solve_view('m', 'g', '(SELECT value, id AS "ID" FROM obs WHERE id = 1) o', 'ID');
SELECT * FROM nupra_solve_view('m', 'g', 'obs', 'ID');
SELECT * FROM nupra_solve_view('m', 'g', 'obs', 'id) FROM obs; --');
SELECT * FROM nupra_solve_view('m', 'g', 'obs', 'no_such_column');
SELECT * FROM nupra_solve_view('m', 'g', 'obs', NULL);
SELECT * FROM nupra_solve_view('m', 'g', 'obs', '');

-- LIMIT in the select list stops the classification early: 999 rows are
-- left unread, the bad last one among them. In FROM the server reads a
-- set-returning function to its end first, and meets the bad row.
CREATE TABLE long_obs AS
  SELECT i AS id, CASE WHEN i = 1000 THEN '{"x":'::text ELSE '{"x":true}' END AS value
    FROM generate_series(1, 1000) i;
SELECT (r).key, (r).doc FROM (SELECT nupra_solve_view('m', 'g', '(SELECT * FROM long_obs ORDER BY id) o', 'id') AS r
  LIMIT 1) q;
SELECT * FROM nupra_solve_view('m', 'g', '(SELECT * FROM long_obs ORDER BY id) o', 'id') LIMIT 1;

-- One statement loads its graph once for all its rows, and reads it again
-- whenever what it was read from may have changed: in one PL/pgSQL function
-- (one transaction, the same expression each time), a graph learned again,
-- changed by hand, rolled back or dropped between two statements is seen.
CREATE FUNCTION changes_between() RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
  PERFORM nupra_learn('m', 'g2', 'naive', 'samples', 0);
  FOR i IN 1..6 LOOP
    BEGIN
      RETURN NEXT i || ': ' || nupra_solve('m', 'g2', '{"x":true}'::jsonb)::text;
    EXCEPTION WHEN others THEN
      RETURN NEXT i || ': ' || SQLERRM;
    END;
    CASE i
      WHEN 1 THEN PERFORM nupra_learn('m', 'g2', 'naive', 'flipped', 0);
      WHEN 2 THEN UPDATE nupra_model_data SET data = (SELECT data FROM nupra_model_data WHERE graph_name = 'g')
                   WHERE graph_name = 'g2';
      WHEN 3 THEN
        BEGIN
          PERFORM nupra_learn('m', 'g2', 'naive', 'flipped', 0);
          RETURN NEXT '   within: ' || nupra_solve('m', 'g2', '{"x":true}'::jsonb)::text;
          RAISE EXCEPTION 'undone';
        EXCEPTION WHEN raise_exception THEN
          NULL;
        END;
      WHEN 4 THEN PERFORM nupra_drop_graph('m', 'g2');
      WHEN 5 THEN PERFORM nupra_learn('m', 'g2', 'naive', 'flipped', 0);
      ELSE NULL;
    END CASE;
  END LOOP;
END $$;
SELECT * FROM changes_between();
-- Within one statement: a graph learned by an earlier call of the same
-- statement is seen by the later rows.
SELECT id, nupra_learn('m', 'g3', 'naive', CASE WHEN id = 1 THEN 'samples' ELSE 'flipped' END, 0) AS learned,
       nupra_solve('m', 'g3', '{"x":true}'::jsonb) AS doc
  FROM (VALUES (1), (2)) AS t(id) ORDER BY id;

-- And a function of the same statement that changes the catalogue by hand.
CREATE FUNCTION copy_graph(target text, source text) RETURNS void LANGUAGE sql AS $$
  UPDATE nupra_model_data SET data = (SELECT data FROM nupra_model_data WHERE graph_name = source)
   WHERE graph_name = target $$;
SELECT nupra_learn('m', 'g5', 'naive', 'samples', 0);
SELECT i, nupra_solve('m', 'g5', '{"x":true}'::jsonb) AS doc, CASE WHEN i = 1 THEN copy_graph('g5', 'g2') END AS copied
  FROM generate_series(1, 2) i ORDER BY i;

-- A cursor's query fetched over several statements: a write of the session
-- between two fetches is seen by the rows fetched after it.
SELECT nupra_learn('m', 'g4', 'naive', 'samples', 0);
BEGIN;
DECLARE fetched CURSOR FOR SELECT i, nupra_solve('m', 'g4', '{"x":true}'::jsonb) FROM generate_series(1, 3) i;
FETCH 1 FROM fetched;
UPDATE nupra_model_data SET data = (SELECT data FROM nupra_model_data WHERE graph_name = 'g2')
 WHERE graph_name = 'g4';
FETCH 1 FROM fetched;
ROLLBACK;

-- The catalogue is the extension's, whatever the search_path says, also
-- for a statement planned once and run again.
CREATE SCHEMA decoy;
CREATE TABLE decoy.nupra_model_data (model_name varchar, graph_name varchar, data json);
INSERT INTO decoy.nupra_model_data SELECT model_name, graph_name, '{"forged":true}' FROM nupra_model_data;
PREPARE solve_one AS SELECT nupra_solve('m', 'g', '{"x":true}'::jsonb);
EXECUTE solve_one;
SET search_path = decoy, public;
EXECUTE solve_one;
SELECT public.nupra_solve('m', 'g', '{"x":true}'::jsonb);
RESET search_path;
DEALLOCATE solve_one;

-- A role without rights on the catalogue is refused, after the owner's
-- calls too.
SET client_min_messages = warning;
DROP ROLE IF EXISTS nupra_rows_reader;
RESET client_min_messages;
CREATE ROLE nupra_rows_reader;
SET ROLE nupra_rows_reader;
SELECT nupra_solve('m', 'g', '{"x":true}'::jsonb);
RESET ROLE;
DROP ROLE nupra_rows_reader;
