-- Every error a caller can cause, with the SQLSTATE the server would give the
-- same situation, its DETAIL and its HINT: a table of cases, each statement
-- run in a block that catches its error. No case ends as XX000 (the code of a
-- server bug) nor as 38000 (an internal fault).
CREATE EXTENSION nupra;

SELECT nupra_create_model('m', '[
  {"name":"age","type":"float8","distrib":"discrete","ranges":[18,65]},
  {"name":"smoker","type":"bool","distrib":"bool"},
  {"name":"visits","type":"discrete_integer","distrib":"discrete","acceptable":[1,2,5]},
  {"name":"sick","type":"bool","distrib":"bool","is_hypothesis":true}]');
CREATE TABLE samples (value json);
INSERT INTO samples VALUES
  ('{"age":30,"smoker":true,"visits":2,"sick":true}'),
  ('{"age":70,"smoker":false,"visits":1,"sick":false}'),
  ('{"age":10,"smoker":false,"visits":5,"sick":false}');
SELECT nupra_learn('m', 'g', 'naive', 'samples', 0);
-- A graph whose hypothesis was true in every sample: its prediction is 1.0
-- before any parameter is read.
INSERT INTO nupra_model_data VALUES ('m', 'always', '{"type":"Naive",
  "frequencies":{"v":1,"dim":[3,1],"data":[[1.0,1.0,1.0],[1.0,1.0],[1.0,1.0,1.0]]},
  "hypothesis_frequencies":[0.0]}');
-- A graph of another description, and one without data.
INSERT INTO nupra_model_data VALUES ('m', 'other', '{"type":"Naive",
  "frequencies":{"v":1,"dim":[1,1],"data":[[0.5,1.0]]},"hypothesis_frequencies":[1.0]}');
INSERT INTO nupra_model_data VALUES ('m', 'empty', NULL);

CREATE TABLE texts (value text);
INSERT INTO texts VALUES ('{"age":30,"smoker":true,"visits":2,"sick":true}');
CREATE TABLE bad_value (n int, value json);
INSERT INTO bad_value VALUES (0, '{"age":30,"smoker":true,"visits":2,"sick":true}'),
  (1, '{"age":30,"smoker":true,"visits":7,"sick":true}');
CREATE TABLE bad_json (value json);
INSERT INTO bad_json SELECT value FROM samples;
INSERT INTO bad_json VALUES ('[1]');
CREATE TABLE no_outcome (value json);
INSERT INTO no_outcome VALUES ('{"age":30,"smoker":true,"visits":2}');
-- A graph searched by mcmc, to continue; graphs whose facts of learning
-- (the members after the graph's own) were written by hand.
SELECT nupra_learn('m', 'searched', 'mcmc', 'samples', 10);
INSERT INTO nupra_model_data SELECT 'm', 'bad_rows', (rtrim(data::text, '}') || ',"learned_rows":"many"}')::json
  FROM nupra_model_data WHERE graph_name = 'g';
INSERT INTO nupra_model_data SELECT 'm', 'negative_rows', (rtrim(data::text, '}') || ',"learned_rows":-3}')::json
  FROM nupra_model_data WHERE graph_name = 'g';
INSERT INTO nupra_model_data SELECT 'm', 'bad_time', (rtrim(data::text, '}') || ',"learned_at":"yesterday"}')::json
  FROM nupra_model_data WHERE graph_name = 'g';

CREATE FUNCTION outcome(statement text, OUT code text, OUT message text, OUT detail text, OUT hint text)
LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE statement;
  code := 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS code = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
    detail = PG_EXCEPTION_DETAIL, hint = PG_EXCEPTION_HINT;
END $$;

CREATE TABLE cases (n serial, statement text);
INSERT INTO cases (statement) VALUES
  -- names that do not exist
  ($$SELECT nupra_solve('nope', 'g', '{}')$$),
  ($$SELECT nupra_solve('m', 'nope', '{}')$$),
  ($$SELECT nupra_learn('nope', 'g', 'naive', 'samples', 0)$$),
  ($$SELECT * FROM nupra_graph_info('m', 'nope')$$),
  ($$SELECT * FROM nupra_evaluate('nope', 'g', 'samples')$$),
  -- NULL arguments
  ($$SELECT nupra_solve(NULL, 'g', '{}')$$),
  ($$SELECT nupra_solve('m', NULL, '{}')$$),
  ($$SELECT nupra_learn('m', 'g', 'naive', NULL, 0)$$),
  ($$SELECT nupra_learn('m', 'g', 'mi', 'samples', NULL)$$),
  ($$SELECT nupra_create_model('x', NULL::json)$$),
  ($$SELECT nupra_drop_graph('m', NULL)$$),
  ($$SELECT nupra_graph_dot('m', NULL)$$),
  -- malformed JSON
  ($$SELECT nupra_solve('m', 'g', '{"age":')$$),
  ($$SELECT nupra_create_model('x', 'not json')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"discrete_integer","distrib":"discrete","acceptable":["1"]}]')$$),
  ($$SELECT nupra_solve('m', 'g', '[1]')$$),
  ($$SELECT nupra_learn('m', 'g2', 'naive', 'bad_json', 0)$$),
  -- values the model cannot take, also where the prediction stops early
  ($$SELECT nupra_solve('m', 'g', '{"age":"50","smoker":true,"visits":2}')$$),
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":1,"visits":2}')$$),
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":null,"visits":2}')$$),
  ($$SELECT nupra_solve('m', 'always', '{"age":50,"smoker":true,"visits":7}')$$),
  ($$SELECT nupra_solve('m', 'always', '{"age":50,"smoker":true,"visit":2}')$$),
  ($$SELECT nupra_solve('m', 'g', '{"smoker":true,"visits":2}')$$),
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":true,"visits":2,"sick":"yes"}')$$),
  ($$SELECT nupra_solve_view('m', 'g', '(SELECT value FROM bad_value ORDER BY n) s')$$),
  ($$SELECT nupra_learn('m', 'g2', 'naive', '(SELECT value FROM bad_value ORDER BY n) s', 0)$$),
  ($$SELECT nupra_learn_mt('m', 'g2', 'naive', '(SELECT value FROM bad_value ORDER BY n) s', 0)$$),
  ($$SELECT nupra_learn('m', 'g2', 'mi', '(SELECT value FROM bad_value ORDER BY n) s', 0)$$),
  ($$SELECT nupra_learn('m', 'g2', 'mcmc', 'no_outcome', 10)$$),
  ($$SELECT * FROM nupra_evaluate('m', 'g', '(SELECT value FROM bad_value ORDER BY n) s')$$),
  -- integers beyond 64 bits, fractions, keys that cannot be kept in place
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":true,"visits":12345678901234567890}')$$),
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":true,"visits":-1e19}'::jsonb)$$),
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":true,"visits":2.5}')$$),
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":true,"visits":2,"\u0000":1}'::json)$$),
  ($$SELECT nupra_solve('m', 'g', '{"age":50,"smoker":true,"visits":2,"a\nb":1}'::json)$$),
  -- relations and columns
  ($$SELECT nupra_solve_view('m', 'g', 'no_such_table')$$),
  ($$SELECT nupra_learn('m', 'g2', 'naive', '(SELECT 1 AS v) s', 0)$$),
  ($$SELECT nupra_learn('m', 'g2', 'naive', 'texts', 0)$$),
  ($$SELECT * FROM nupra_evaluate('m', 'g', 'texts')$$),
  ($$SELECT nupra_solve_view('m', 'g', 'samples; SELECT 1')$$),
  -- methods and settings
  ($$SELECT nupra_learn('m', 'g2', 'Naive', 'samples', 0)$$),
  ($$SELECT nupra_learn_again('m', 'g', 'mcmc', 'samples', 10)$$),
  ($$SELECT nupra_learn_again('m', 'searched', 'naive', 'samples', 10)$$),
  ($$SELECT nupra_learn_again('m', 'searched', 'mi', 'samples', 10)$$),
  ($$SELECT nupra_learn('m', 'g2', 'mcmc', 'samples', -1)$$),
  ($$SELECT nupra_learn('m', 'g2', 'naive', 'samples', -9223372036854775808)$$),
  ($$SELECT nupra_learn_again('m', 'searched', 'mcmc', 'samples', -10)$$),
  ($$SELECT set_config('nupra.max_dependencies', '0', true), nupra_learn('m', 'g2', 'mcmc', 'samples', 10)$$),
  -- descriptions
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"bool","distrib":"discrete"}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"h","type":"float8","distrib":"discrete","is_hypothesis":true}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"float8","distrib":"discrete","ranges":[]}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"float8","distrib":"discrete"}]'::jsonb)$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"discrete_integer","distrib":"discrete","acceptable":[3,1,3.0]}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"discrete_integer","distrib":"discrete","acceptable":[1,1e20]}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"","type":"bool","distrib":"bool"}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"","type":"bool","distrib":"bool","is_hypothesis":true}]'::jsonb)$$),
  ($$SELECT nupra_create_model('x', '[{"name":"","type":"bool","distrib":"bool"},{"name":"","type":"bool","distrib":"bool"}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a\u0000","type":"bool","distrib":"bool"}]'::json)$$),
  -- fields that are misspelt, unknown or of another type (a hypothesis
  -- declared with "is_hypotesis" would be a parameter)
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypotesis":true}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"discrete_integer","distrib":"discrete","acceptible":[1]},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'::jsonb)$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"bool","distrib":"bool","extra":1},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]'::json)$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"float8","distrib":"discrete","ranges":[1],"acceptable":[1]},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"discrete_integer","distrib":"discrete","acceptable":[1],"ranges":[]},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"bool","distrib":"bool"},{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true,"ranges":[1]}]')$$),
  -- stored graphs that cannot serve
  ($$SELECT nupra_solve('m', 'other', '{}')$$),
  ($$SELECT nupra_solve('m', 'empty', '{}')$$),
  ($$SELECT * FROM nupra_graph_info('m', 'bad_rows')$$),
  ($$SELECT * FROM nupra_graph_info('m', 'negative_rows')$$),
  ($$SELECT * FROM nupra_graph_info('m', 'bad_time')$$);

\x on
SELECT c.n, c.statement, o.* FROM cases c, LATERAL outcome(c.statement) o ORDER BY c.n;
\x off
SELECT count(*) AS cases, count(*) FILTER (WHERE o.code IN ('XX000', '38000', 'ok')) AS not_a_callers_code
  FROM cases c, LATERAL outcome(c.statement) o;

-- A model stored before the rules of new descriptions (a float8 parameter
-- without ranges, as an earlier version accepted) is created again with
-- its description as it is, as setup scripts do; a changed description
-- meets the rules.
INSERT INTO nupra_model_description VALUES ('old',
  '{"parameters":[{"name":"f","type_":{"Float8":{"ranges":[]}}}],"hypotheses":["h"]}');
SELECT nupra_create_model('old', '[{"name":"f","type":"float8","distrib":"discrete"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT nupra_create_model('old', '[{"name":"f","type":"float8","distrib":"discrete"},
  {"name":"sick","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT model_parameters FROM nupra_model_description WHERE model_name = 'old';

-- One observation gives one result whether it comes as json (its text as
-- written) or as jsonb (which keeps a number's value, not its spelling):
-- integers written 2.0, 2e0 or 0.2e1 are 2, -0 is 0 for an integer and
-- for an interval, and what one form refuses the other refuses alike.
CREATE TABLE spellings (n serial, observation text);
INSERT INTO spellings (observation) VALUES
  ('{"age":50,"smoker":true,"visits":2}'),
  ('{"age":50,"smoker":true,"visits":2.0}'),
  ('{"age":50,"smoker":true,"visits":2e0}'),
  ('{"age":50,"smoker":true,"visits":0.2E1}'),
  ('{"age":50,"smoker":true,"visits":200e-2}'),
  ('{"age":-0,"smoker":true,"visits":5}'),
  ('{"age":-0.0,"smoker":true,"visits":5}'),
  ('{"age":6.5e1,"smoker":false,"visits":1}'),
  ('{"age":50,"smoker":true,"visits":-0}'),
  ('{"age":50,"smoker":true,"visits":2.000000000000000000001}'),
  ('{"age":50,"smoker":true,"visits":1e19}'),
  ('{"age":50,"smoker":true,"visits":1e-400}');
SELECT s.n, s.observation, j.code AS json_code, coalesce(j.doc, j.message) AS json_result,
       b.code = j.code AND b.doc IS NOT DISTINCT FROM j.doc AS jsonb_same
  FROM spellings s,
  LATERAL (SELECT o.code, o.message, (SELECT nupra_solve('m', 'g', s.observation::json)::text WHERE o.code = 'ok') AS doc
             FROM outcome(format('SELECT nupra_solve(%L, %L, %L::json)', 'm', 'g', s.observation)) o) j,
  LATERAL (SELECT o.code, (SELECT nupra_solve('m', 'g', s.observation::jsonb)::text WHERE o.code = 'ok') AS doc
             FROM outcome(format('SELECT nupra_solve(%L, %L, %L::jsonb)', 'm', 'g', s.observation)) o) b
  ORDER BY s.n;
-- Learning agrees too: the same samples as json and as jsonb give the same
-- graph.
CREATE TABLE spelt (value json);
INSERT INTO spelt VALUES ('{"age":-0,"smoker":true,"visits":2.0,"sick":true}'),
  ('{"age":70,"smoker":false,"visits":1e0,"sick":false}'), ('{"age":1.8e1,"smoker":false,"visits":50e-1,"sick":false}');
SELECT nupra_learn('m', 'from_json', 'naive', 'spelt', 0),
       nupra_learn('m', 'from_jsonb', 'naive', '(SELECT value::jsonb AS value FROM spelt) s', 0);
SELECT (SELECT data::jsonb - 'learned_at' FROM nupra_model_data WHERE graph_name = 'from_json')
     = (SELECT data::jsonb - 'learned_at' FROM nupra_model_data WHERE graph_name = 'from_jsonb') AS same_graph;
