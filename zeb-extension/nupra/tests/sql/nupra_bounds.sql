-- What a description may declare, and the bounds on a model's size: each
-- refusal with its SQLSTATE, DETAIL and HINT; the bounds are settings only a
-- superuser may change; a description or graph beyond them in the
-- catalogue (stored before a bound was lowered, or by hand) is refused when
-- read; JSON nested deeper than the reader's limit ends in a clean error.
CREATE EXTENSION nupra;
SET client_min_messages = warning;
\pset format unaligned
\pset tuples_only on

-- The outcome of a statement: "ok", or the error's SQLSTATE, message,
-- DETAIL and HINT.
CREATE FUNCTION outcome(statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE state text; msg text; detail text; hint text;
BEGIN
  EXECUTE statement;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, msg = MESSAGE_TEXT, detail = PG_EXCEPTION_DETAIL,
                          hint = PG_EXCEPTION_HINT;
  RETURN state || ' ' || msg || coalesce(nullif(E'\nDETAIL: ' || detail, E'\nDETAIL: '), '')
         || coalesce(nullif(E'\nHINT: ' || hint, E'\nHINT: '), '');
END $$;

-- A description of `parameters` bool parameters p1.. and `hypotheses`
-- hypotheses h1...
CREATE FUNCTION wide(parameters int, hypotheses int) RETURNS text LANGUAGE sql AS $$
  SELECT json_agg(e)::text FROM (
    SELECT json_build_object('name', 'p' || i, 'type', 'bool', 'distrib', 'bool') AS e
      FROM generate_series(1, parameters) i
    UNION ALL
    SELECT json_build_object('name', 'h' || i, 'type', 'bool', 'distrib', 'bool', 'is_hypothesis', true)
      FROM generate_series(1, hypotheses) i) s
$$;

-- Rules of a description, each in the order the elements are checked.
SELECT c, outcome(format('SELECT nupra_create_model(%L, %L)', c, d)) FROM (VALUES
  ('no hypothesis', '[{"name":"x","type":"bool","distrib":"bool"}]'),
  ('empty', '[]'),
  ('name twice', '[{"name":"x","type":"bool","distrib":"bool"},{"name":"x","type":"float8","distrib":"discrete"},
     {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'),
  ('parameter and hypothesis', '[{"name":"x","type":"bool","distrib":"bool"},
     {"name":"x","type":"bool","distrib":"bool","is_hypothesis":true}]'),
  ('hypothesis twice', '[{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},
     {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'),
  ('no acceptable', '[{"name":"n","type":"discrete_integer","distrib":"discrete"},
     {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'),
  ('empty acceptable', '[{"name":"n","type":"discrete_integer","distrib":"discrete","acceptable":[]},
     {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'),
  ('no ranges', '[{"name":"f","type":"float8","distrib":"discrete"},
     {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'),
  ('one boundary', '[{"name":"f","type":"float8","distrib":"discrete","ranges":[0]},
     {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]')
) AS cases(c, d);
SELECT count(*) AS models_stored FROM nupra_model_description;

-- The bounds, at their defaults, then lowered for the session.
SHOW nupra.max_parameters;
SHOW nupra.max_hypotheses;
SHOW nupra.max_values_per_parameter;
SHOW nupra.max_graph_cells;
SELECT outcome(format('SELECT nupra_create_model(%L, %L)', 'wide', wide(1001, 1)));
SELECT outcome(format('SELECT nupra_create_model(%L, %L)', 'wide', wide(1, 1001)));
SELECT outcome(format('SELECT nupra_create_model(%L, %L)', 'wide', wide(1000, 1)));
SELECT outcome($$SELECT nupra_create_model('values', json_build_array(
  json_build_object('name', 'n', 'type', 'discrete_integer', 'distrib', 'discrete',
                    'acceptable', (SELECT json_agg(i) FROM generate_series(1, 10001) i)),
  json_build_object('name', 'h', 'type', 'bool', 'distrib', 'bool', 'is_hypothesis', true)))$$);
SELECT outcome($$SELECT nupra_create_model('values', json_build_array(
  json_build_object('name', 'f', 'type', 'float8', 'distrib', 'discrete',
                    'ranges', (SELECT json_agg(i) FROM generate_series(1, 10000) i)),
  json_build_object('name', 'h', 'type', 'bool', 'distrib', 'bool', 'is_hypothesis', true)))$$);
SET nupra.max_graph_cells = 1000;
SELECT outcome(format('SELECT nupra_create_model(%L, %L)', 'cells', wide(20, 25)));
SELECT outcome(format('SELECT nupra_create_model(%L, %L)', 'cells', wide(20, 26)));
RESET nupra.max_graph_cells;

-- A role that may only read the catalogue cannot change the bounds.
CREATE ROLE nupra_bounds_reader;
GRANT SELECT ON nupra_model_description, nupra_model_data TO nupra_bounds_reader;
SET ROLE nupra_bounds_reader;
SELECT outcome('SET nupra.max_graph_cells = 100000000');
SELECT outcome('SET nupra.max_hypotheses = 100000000');
SELECT outcome($$SELECT set_config('nupra.max_parameters', '100000000', false)$$);
SHOW nupra.max_graph_cells;
RESET ROLE;

-- A model learned, then the bounds lowered below it: the stored description
-- and the stored graph are refused when read, learning included.
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"n","type":"discrete_integer","distrib":"discrete","acceptable":[1,2,3]},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},
  {"name":"k","type":"bool","distrib":"bool","is_hypothesis":true}]');
CREATE TABLE samples (value json);
INSERT INTO samples SELECT json_build_object('x', i % 2 = 0, 'n', i % 3 + 1, 'h', i % 5 = 0, 'k', i % 7 = 0)
  FROM generate_series(1, 40) i;
SELECT nupra_learn('m', 'naive', 'naive', 'samples', 0);
SELECT nupra_learn('m', 'mi', 'mi', 'samples', 0);
SELECT nupra_solve('m', 'mi', '{"x":true,"n":2}');
SET nupra.max_parameters = 1;
SELECT outcome($$SELECT nupra_solve('m', 'naive', '{"x":true,"n":2}')$$);
SELECT outcome($$SELECT nupra_learn('m', 'again', 'naive', 'samples', 0)$$);
RESET nupra.max_parameters;
SET nupra.max_hypotheses = 1;
SELECT outcome($$SELECT count(*) FROM nupra_solve_view('m', 'mi', 'samples')$$);
RESET nupra.max_hypotheses;
SET nupra.max_values_per_parameter = 2;
SELECT outcome($$SELECT nupra_solve('m', 'mi', '{"x":true,"n":2}')$$);
RESET nupra.max_values_per_parameter;
-- The description implies 2 x (2 + 3) = 10 cells; its naive graph has
-- those and 2 prior odds: 12. Below 10 the description is refused, below 12
-- the graph; a graph written by hand far beyond its description is refused
-- while it is read, before it is built.
SET nupra.max_graph_cells = 9;
SELECT outcome($$SELECT nupra_solve('m', 'naive', '{"x":true,"n":2}')$$);
SET nupra.max_graph_cells = 11;
SELECT outcome($$SELECT nupra_solve('m', 'naive', '{"x":true,"n":2}')$$);
SELECT outcome($$SELECT nupra_learn('m', 'mi', 'mi', 'samples', 0)$$);
RESET nupra.max_graph_cells;
-- nupra.max_variants, which any user may SET, is raised only as far as a
-- table of that size for every hypothesis fits in the bound on a graph's
-- cells; lowered, it is taken as it is.
SET nupra.max_variants = 600;
SELECT outcome($$SELECT nupra_learn('m', 'mi', 'mi', 'samples', 0)$$);
SET nupra.max_variants = 600000;
SELECT outcome($$SELECT nupra_learn('m', 'mi', 'mi', 'samples', 0)$$);
RESET nupra.max_variants;
INSERT INTO nupra_model_data SELECT 'm', 'forged', json_build_object('type', 'Naive',
  'frequencies', json_build_object('v', 1, 'dim', json_build_array(2, 2),
    'data', json_build_array((SELECT json_agg(0.5) FROM generate_series(1, 300000)), '[1]', '[1]', '[1]')),
  'hypothesis_frequencies', json_build_array(1, 1));
SET nupra.max_graph_cells = 1000;
SELECT outcome($$SELECT nupra_solve('m', 'forged', '{"x":true,"n":2}')$$);
RESET nupra.max_graph_cells;
SELECT nupra_solve('m', 'naive', '{"x":true,"n":2}') IS NOT NULL AS solved_within_bounds;

-- Creating the model again: the same description (written otherwise) keeps
-- its graphs; another one is refused while graphs exist, naming them.
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"n","type":"discrete_integer","distrib":"discrete","acceptable":[3,2,1]},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},
  {"name":"k","type":"bool","distrib":"bool","is_hypothesis":true}]'::json);
SELECT graph_name FROM nupra_model_data WHERE model_name = 'm' ORDER BY 1;
SELECT outcome($$SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]')$$);
SELECT nupra_drop_graph('m', g) FROM unnest(ARRAY['naive', 'forged']) g;
SELECT outcome($$SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]')$$);
SELECT nupra_drop_graph('m', 'mi');
SELECT outcome($$SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]')$$);
SELECT model_parameters FROM nupra_model_description WHERE model_name = 'm';
-- More graphs than a message lists.
INSERT INTO nupra_model_data SELECT 'm', 'g' || lpad(i::text, 2, '0'), NULL FROM generate_series(1, 12) i;
SELECT outcome($$SELECT nupra_create_model('m', '[{"name":"y","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]')$$);

-- JSON nested 100,000 deep, and 200 deep (beyond the reader's 128 levels),
-- to every function that reads JSON: a clean error, the server up. Given
-- as json, the server's own parser refuses the deepest first.
SELECT nupra_create_model('d', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT nupra_learn('d', 'g', 'naive', $$(VALUES ('{"x":true,"h":true}'::json), ('{"x":false,"h":false}')) s(value)$$, 0);
CREATE TABLE deep (depth int, value text);
INSERT INTO deep SELECT d, repeat('{"a":', d) || '1' || repeat('}', d) FROM (VALUES (100000), (200)) v(d);
SELECT depth, outcome(format('SELECT nupra_create_model(%L, %L)', 'deep', '[' || value || ']'))
  FROM deep ORDER BY depth;
SELECT depth, outcome(format('SELECT nupra_create_model(%L, %L::json)', 'deep', '[' || value || ']'))
  FROM deep ORDER BY depth;
SELECT depth, outcome(format('SELECT nupra_solve(%L, %L, %L)', 'd', 'g', value)) FROM deep ORDER BY depth;
SELECT depth, outcome(format('SELECT nupra_solve(%L, %L, %L::json)', 'd', 'g', value)) FROM deep ORDER BY depth;
SELECT depth, outcome(format('SELECT count(*) FROM nupra_solve_view(%L, %L, %L)', 'd', 'g',
                             '(SELECT value FROM deep WHERE depth = ' || depth || ') s'))
  FROM deep ORDER BY depth;
SELECT outcome($$SELECT nupra_learn('d', 'deep', 'naive', '(SELECT value::json FROM deep WHERE depth = 200) s', 0)$$);
SELECT outcome($$SELECT nupra_learn('d', 'deep', 'naive', '(SELECT value::json FROM deep WHERE depth = 100000) s', 0)$$);
-- A stored graph and a stored description nested too deep (by hand).
INSERT INTO nupra_model_data SELECT 'd', 'deep', value::json FROM deep WHERE depth = 200;
SELECT outcome($$SELECT nupra_solve('d', 'deep', '{"x":true}')$$);
UPDATE nupra_model_description SET model_parameters = (SELECT value::json FROM deep WHERE depth = 200)
  WHERE model_name = 'd';
SELECT outcome($$SELECT nupra_learn('d', 'g2', 'naive', 'samples', 0)$$);
SELECT 'still up' AS server;

DROP OWNED BY nupra_bounds_reader;
DROP ROLE nupra_bounds_reader;
