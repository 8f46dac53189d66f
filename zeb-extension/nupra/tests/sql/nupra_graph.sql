-- Judging and reading trained graphs: nupra_graph_info, nupra_graph_dot and
-- nupra_evaluate, on graphs written here as stored documents so that every
-- figure can be worked out by hand, and on one learned here.
CREATE EXTENSION nupra;
\set VERBOSITY default

SELECT nupra_create_model('m', '[
  {"name":"x","type":"bool","distrib":"bool"},
  {"name":"kind","type":"discrete_integer","distrib":"discrete","acceptable":[1,2,5]},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},
  {"name":"g","type":"bool","distrib":"bool","is_hypothesis":true}]');
-- h depends on x (0.25 when false, 0.75 when true) and kind, g on nothing
-- (0.5). Stored as a graph of 1.0 was: without the facts of its learning.
INSERT INTO nupra_model_data VALUES ('m', 'mi', '{"type":"Mi",
  "hypotheses_models":[{"model":{"data_table":[0.25,0.25,0.25,0.75,0.75,0.75]},"dependencies":[0,1]},
                       {"model":{"data_table":[0.5]},"dependencies":[]}],
  "variables_data":[2,3]}');

-- The method, the facts of the learning (unknown here), and per hypothesis
-- the parameters it depends on, in their order.
SELECT * FROM nupra_graph_info('m', 'mi');
SELECT nupra_graph_dot('m', 'mi');

-- A graph learned here records the rows it learned from and when.
CREATE TABLE samples (value json);
INSERT INTO samples SELECT json_build_object('x', i % 2 = 0, 'kind', (ARRAY[1,2,5])[i % 3 + 1],
                                             'h', i % 4 = 0, 'g', i % 3 = 0)
  FROM generate_series(1, 30) i;
BEGIN;
SELECT nupra_learn('m', 'naive', 'naive', 'samples', 0);
SELECT method, rows_learned, learned_at = now() AS learned_now, hypothesis, dependencies
  FROM nupra_graph_info('m', 'naive');
COMMIT;
-- A naive graph: every hypothesis weighs every parameter.
SELECT nupra_graph_dot('m', 'naive');
-- Both multi-threaded and sequential learning count the same rows; mi and
-- mcmc read the samples more than once but learned from 30 rows all the same.
SELECT nupra_learn_mt('m', 'naive_mt', 'naive', 'samples', 0), nupra_learn('m', 'mi2', 'mi', 'samples', 0),
       nupra_learn('m', 'mcmc', 'mcmc', 'samples', 10);
SELECT g, (SELECT array_agg(DISTINCT rows_learned) FROM nupra_graph_info('m', g)) AS rows_learned
  FROM unnest(ARRAY['naive_mt', 'mi2', 'mcmc']) g;

-- Judging a graph against known outcomes. h: rows 1 to 3 (row 4 leaves h
-- unknown), right twice (0.75 for a false h is wrong), Brier score
-- (0.0625 + 0.0625 + 0.5625) / 3, log loss -(2 ln 0.75 + ln 0.25) / 3.
-- g: rows 1, 2 and 4 (row 3 lacks it); 0.5 counts as true, so the false g
-- of row 2 is the one wrong; Brier score 0.25, log loss ln 2.
CREATE TABLE judged (n int, value json);
INSERT INTO judged VALUES
  (1, '{"x":false,"kind":1,"h":false,"g":true}'),
  (2, '{"x":true,"kind":2,"h":true,"g":false}'),
  (3, '{"x":true,"kind":5,"h":false}'),
  (4, '{"x":false,"kind":1,"h":null,"g":true}');
SELECT hypothesis, rows_used, round(accuracy::numeric, 6) AS accuracy,
       round(brier_score::numeric, 6) AS brier_score, round(log_loss::numeric, 6) AS log_loss
  FROM nupra_evaluate('m', 'mi', 'judged');
SELECT round((0.0625 + 0.0625 + 0.5625) / 3, 6) AS h_brier,
       round((-(2 * ln(0.75) + ln(0.25)) / 3)::numeric, 6) AS h_log_loss, round(ln(2)::numeric, 6) AS g_log_loss;
-- No known outcome: no row counted, no score.
SELECT * FROM nupra_evaluate('m', 'mi', '(SELECT value FROM judged WHERE n = 3 AND false) s');
SELECT * FROM nupra_evaluate('m', 'mi', $$(SELECT '{"x":true,"kind":1}'::json AS value) s$$);

-- Names that would break DOT are quoted: a stored description may hold any
-- name (a submission cannot carry escapes).
INSERT INTO nupra_model_description VALUES ('odd', '{"parameters":[{"name":"a\"b\\c\n}","type_":"Bool"}],
  "hypotheses":["h -> x; }"]}');
INSERT INTO nupra_model_data VALUES ('odd', 'g', '{"type":"Mi",
  "hypotheses_models":[{"model":{"data_table":[0.5,0.5]},"dependencies":[0]}], "variables_data":[2]}');
SELECT nupra_graph_dot('odd', 'g');

-- As an unprivileged role: reading the catalogue is enough, as for solving,
-- and the relation of nupra_evaluate is read with the role's rights.
SET client_min_messages = warning;
DROP ROLE IF EXISTS nupra_graph_reader;
RESET client_min_messages;
CREATE ROLE nupra_graph_reader;
GRANT SELECT ON nupra_model_description, nupra_model_data, judged TO nupra_graph_reader;
SET ROLE nupra_graph_reader;
SELECT hypothesis, dependencies FROM nupra_graph_info('m', 'mi');
SELECT length(nupra_graph_dot('m', 'mi')) > 0 AS dot;
SELECT hypothesis, rows_used FROM nupra_evaluate('m', 'mi', 'judged');
SELECT hypothesis, rows_used FROM nupra_evaluate('m', 'mi', 'samples');
RESET ROLE;
REVOKE SELECT ON nupra_model_description, nupra_model_data, judged FROM nupra_graph_reader;
SET ROLE nupra_graph_reader;
SELECT * FROM nupra_graph_info('m', 'mi');
RESET ROLE;
DROP ROLE nupra_graph_reader;

-- The new functions' labels and comments.
SELECT p.proname, p.provolatile, p.proretset, obj_description(p.oid, 'pg_proc') IS NOT NULL AS commented
  FROM pg_proc p WHERE p.proname IN ('nupra_evaluate', 'nupra_graph_info', 'nupra_graph_dot') ORDER BY 1;
