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
  -- relations and columns
  ($$SELECT nupra_solve_view('m', 'g', 'no_such_table')$$),
  ($$SELECT nupra_learn('m', 'g2', 'naive', '(SELECT 1 AS v) s', 0)$$),
  ($$SELECT nupra_learn('m', 'g2', 'naive', 'texts', 0)$$),
  ($$SELECT * FROM nupra_evaluate('m', 'g', 'texts')$$),
  ($$SELECT nupra_solve_view('m', 'g', 'samples; SELECT 1')$$),
  -- methods and settings
  ($$SELECT nupra_learn('m', 'g2', 'Naive', 'samples', 0)$$),
  ($$SELECT nupra_learn_again('m', 'g', 'mcmc', 'samples', 10)$$),
  ($$SELECT set_config('nupra.max_dependencies', '0', true), nupra_learn('m', 'g2', 'mcmc', 'samples', 10)$$),
  -- descriptions
  ($$SELECT nupra_create_model('x', '[{"name":"a","type":"bool","distrib":"discrete"}]')$$),
  ($$SELECT nupra_create_model('x', '[{"name":"h","type":"float8","distrib":"discrete","is_hypothesis":true}]')$$),
  -- stored graphs that cannot serve
  ($$SELECT nupra_solve('m', 'other', '{}')$$),
  ($$SELECT nupra_solve('m', 'empty', '{}')$$);

\x on
SELECT c.n, c.statement, o.* FROM cases c, LATERAL outcome(c.statement) o ORDER BY c.n;
\x off
SELECT count(*) AS cases, count(*) FILTER (WHERE o.code IN ('XX000', '38000', 'ok')) AS not_a_callers_code
  FROM cases c, LATERAL outcome(c.statement) o;
