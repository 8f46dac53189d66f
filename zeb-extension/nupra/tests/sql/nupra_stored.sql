-- Stored graphs are data that anyone allowed to update the catalogue can
-- rewrite. A graph that does not fit its model's description is refused when
-- it is read, before anything is built from it: no table sized by a stored
-- number, no walk over stored dimensions.
CREATE EXTENSION nupra;
\set VERBOSITY default
CREATE ROLE nupra_tamperer LOGIN;
GRANT SELECT, INSERT, UPDATE, DELETE ON nupra_model_description, nupra_model_data TO nupra_tamperer;
CREATE TABLE samples (value json);
INSERT INTO samples SELECT json_build_object('x', i % 2 = 0, 'k', i % 150 + 1, 'h', i % 3 = 0)
  FROM generate_series(1, 300) i;
GRANT SELECT ON samples TO nupra_tamperer;

SET ROLE nupra_tamperer;
-- x (bool), k (one of 150 integers); hypothesis h.
SELECT nupra_create_model('m', json_build_array(
  json_build_object('name', 'x', 'type', 'bool', 'distrib', 'bool'),
  json_build_object('name', 'k', 'type', 'discrete_integer', 'distrib', 'discrete',
                    'acceptable', (SELECT json_agg(i) FROM generate_series(1, 150) i)),
  json_build_object('name', 'h', 'type', 'bool', 'distrib', 'bool', 'is_hypothesis', true))::text);
SELECT nupra_learn('m', 'naive', 'naive', 'public.samples', 0);
SELECT nupra_learn('m', 'mcmc', 'mcmc', 'public.samples', 10);
SELECT nupra_solve('m', 'naive', '{"x":true,"k":3}')::jsonb ? 'h' AS naive_solves,
       json_array_length(nupra_solve('m', 'mcmc', '{"x":true,"k":3}')) AS mcmc_solves;

-- A naive table of 2^64 - 1 rows and no column.
UPDATE nupra_model_data SET data = '{"type":"Naive",
  "frequencies":{"v":1,"dim":[18446744073709551615,0],"data":[]},"hypothesis_frequencies":[]}'
  WHERE graph_name = 'naive';
SELECT nupra_solve('m', 'naive', '{"x":true,"k":3}');
-- Rows and columns must be the description's parameters and hypotheses.
UPDATE nupra_model_data SET data = '{"type":"Naive",
  "frequencies":{"v":1,"dim":[1,1],"data":[[0.5,1.0]]},"hypothesis_frequencies":[1.0]}'
  WHERE graph_name = 'naive';
SELECT nupra_solve_mt('m', 'naive', '{"x":true,"k":3}');

-- A dependency set that repeats k four times would make a table of 150^4
-- cells when learning again: refused, whatever nupra.max_variants allows
-- for one k.
UPDATE nupra_model_data SET data = '{"type":"Mcmc","variables_data":[2,150],
  "hypotheses_models":[{"model":{"data_table":[0.5]},"dependencies":[1,1,1,1]}]}'
  WHERE graph_name = 'mcmc';
SELECT nupra_learn_again('m', 'mcmc', 'mcmc', 'public.samples', 10);
SELECT nupra_solve('m', 'mcmc', '{"x":true,"k":3}');
-- A repeated parameter within the limit.
UPDATE nupra_model_data SET data = '{"type":"Mcmc","variables_data":[2,150],
  "hypotheses_models":[{"model":{"data_table":[0.5,0.5,0.5,0.5]},"dependencies":[0,0]}]}'
  WHERE graph_name = 'mcmc';
SELECT nupra_learn_again('m', 'mcmc', 'mcmc', 'public.samples', 10);
-- Dependencies beyond the parameters: of the description, and of the
-- graph's own value counts.
UPDATE nupra_model_data SET data = '{"type":"Mi","variables_data":[2,150],
  "hypotheses_models":[{"model":{"data_table":[0.5,0.5]},"dependencies":[2]}]}'
  WHERE graph_name = 'mcmc';
SELECT nupra_solve('m', 'mcmc', '{"x":true,"k":3}');
UPDATE nupra_model_data SET data = '{"type":"Mi","variables_data":[2],
  "hypotheses_models":[{"model":{"data_table":[0.5,0.5]},"dependencies":[1]}]}'
  WHERE graph_name = 'mcmc';
SELECT nupra_solve('m', 'mcmc', '{"x":true,"k":3}');
-- A lower nupra.max_variants applies to stored graphs too.
UPDATE nupra_model_data SET data = '{"type":"Mi","variables_data":[2,150],
  "hypotheses_models":[{"model":{"data_table":[0.5,0.5]},"dependencies":[0]}]}'
  WHERE graph_name = 'mcmc';
SELECT nupra_solve('m', 'mcmc', '{"x":true,"k":3}');
SET nupra.max_variants = 1;
SELECT nupra_solve('m', 'mcmc', '{"x":true,"k":3}');
RESET nupra.max_variants;
RESET ROLE;

DROP OWNED BY nupra_tamperer;
DROP ROLE nupra_tamperer;
