-- Learning from relations: the three methods, re-learning, settings,
-- refusals. Nothing a failed call began is stored.
CREATE EXTENSION nupra;
\set VERBOSITY default
-- A stored graph ends with the facts of its learning, the rows it learned
-- from and when; the time is masked here.
CREATE FUNCTION doc(data json) RETURNS text LANGUAGE sql IMMUTABLE
  AS $$ SELECT regexp_replace(data::text, '"learned_at":"[^"]*"', '"learned_at":"(time)"') $$;

-- Parameters x (bool) and age (float8: <18, 18..65, >=65); hypotheses h, g.
SELECT nupra_create_model('m', '[
  {"name":"x","type":"bool","distrib":"bool"},
  {"name":"age","type":"float8","distrib":"discrete","ranges":[18,65]},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true},
  {"name":"g","type":"bool","distrib":"bool","is_hypothesis":true}]');
CREATE TABLE four (id int PRIMARY KEY, value json);
INSERT INTO four VALUES
  (1, '{"x":true,  "age":10, "h":true,  "g":false}'),
  (2, '{"x":true,  "age":30, "h":true,  "g":true}'),
  (3, '{"x":false, "age":30, "h":false, "g":true}'),
  (4, '{"x":false, "age":70, "h":true,  "g":false}');

-- Naive, worked out by hand: odds against h are 1/3 overall, against g 1.
-- Per value, odds against the hypothesis among the samples with that value:
-- x false/true: h 1, 0; g 1, 1. age <18, 18..65, >=65: h 0, 1, 0; g never
-- true (null), 0, never true (null).
SELECT nupra_learn('m', 'naive', 'naive', 'four', 0);
SELECT doc(data) AS data FROM nupra_model_data WHERE graph_name = 'naive';
-- The parallel form stores exactly the same.
SELECT nupra_learn_mt('m', 'naive_mt', 'naive', 'four', 0);
SELECT doc(a.data) = doc(b.data) AS same FROM nupra_model_data a, nupra_model_data b
 WHERE a.graph_name = 'naive' AND b.graph_name = 'naive_mt';

-- The relation may be a view, a qualified name or a parenthesised subquery.
CREATE VIEW four_view AS SELECT id, value FROM four;
SELECT nupra_learn('m', 'from_view', 'naive', 'public.four_view', 0);
SELECT nupra_learn('m', 'from_query', 'naive', '(SELECT value FROM four WHERE id <= 4 ORDER BY id) AS s', 0);
SELECT count(DISTINCT doc(data)) AS distinct_documents FROM nupra_model_data
 WHERE graph_name IN ('naive', 'from_view', 'from_query');

-- "mi": with the default limits each hypothesis depends on both parameters,
-- the one that tells more about it first: x for h, age for g. Each table
-- holds the share of samples with the hypothesis true per combination
-- (null where no sample had it).
SELECT nupra_learn('m', 'mi', 'mi', 'four', 0);
SELECT doc(data) AS data FROM nupra_model_data WHERE graph_name = 'mi';
-- The steps of "mi" in the log at DEBUG3: the mutual information of every
-- parameter (rows) with every hypothesis (columns), the model before and
-- after counting, the parameters' numbers of values.
SET client_min_messages = debug3;
SELECT nupra_learn('m', 'mi_logged', 'mi', 'four', 0);
RESET client_min_messages;
-- The sample query may itself call the extension (here classifying with a
-- stored graph while the samples are read).
SELECT nupra_learn('m', 'nested', 'naive',
  '(SELECT json_build_object(''x'', (nupra_solve(''m'', ''mi'', value)->>0)::float8 > 0.5, ''age'', 30,
                              ''h'', true, ''g'', false) AS value FROM four) s', 0);
SELECT data->'hypothesis_frequencies' AS nested FROM nupra_model_data WHERE graph_name = 'nested';
-- "mcmc": the iteration count is raised to 10 with a warning; a negative
-- count is refused.
SELECT nupra_learn('m', 'mcmc', 'mcmc', 'four_view', 3);
SELECT nupra_learn('m', 'mcmc_neg', 'mcmc', 'four_view', -5);
SELECT data->>'type' AS type, json_array_length(data->'hypotheses_models') AS hypotheses
  FROM nupra_model_data WHERE graph_name = 'mcmc';
-- Learning is reproducible: the same samples give the same graph, and
-- learning again under a name keeps one row with the last result.
SELECT nupra_learn('m', 'mcmc_again', 'mcmc', '(SELECT value FROM four ORDER BY id) s', 10);
SELECT doc(a.data) = doc(b.data) AS same FROM nupra_model_data a, nupra_model_data b
 WHERE a.graph_name = 'mcmc' AND b.graph_name = 'mcmc_again';
SELECT nupra_learn('m', 'mcmc_again', 'naive', 'four', 0);
SELECT count(*), min(data->>'type') FROM nupra_model_data WHERE graph_name = 'mcmc_again';

-- Methods that read the samples more than once run the query once: every
-- pass sees the same rows, even from a volatile query.
CREATE SEQUENCE drawn;
SELECT nupra_learn('m', 'volatile', 'mi',
  '(SELECT json_build_object(''x'', nextval(''drawn'') % 2 = 0, ''age'', 30, ''h'', true, ''g'', false) AS value
    FROM generate_series(1, 50)) s', 0);
SELECT currval('drawn');
SELECT nupra_learn('m', 'volatile', 'mcmc',
  '(SELECT json_build_object(''x'', nextval(''drawn'') % 2 = 0, ''age'', 30, ''h'', true, ''g'', false) AS value
    FROM generate_series(1, 50)) s', 10);
SELECT currval('drawn');

-- Re-learning continues an "mcmc" graph (one iteration fewer than learning)
-- and returns the mean best score; the other methods are refused.
SELECT nupra_learn_again('m', 'mcmc', 'mcmc', 'four', 3) BETWEEN 0 AND 1 AS score_is_probability;
SELECT data->>'type' AS type FROM nupra_model_data WHERE graph_name = 'mcmc';
SELECT nupra_learn_again('m', 'naive', 'mcmc', 'four', 10);
SELECT nupra_learn_again('m', 'mi', 'naive', 'four', 10);
SELECT nupra_learn_again('m', 'nothing', 'mcmc', 'four', 10);
SELECT nupra_learn_again(E'two\nlines', 'nothing', 'mcmc', 'four', 10);
SELECT nupra_learn_again('m', 'mcmc', 'bayes', 'four', 10);

-- Settings: nupra.max_dependencies limits the dependencies of a hypothesis,
-- nupra.max_variants the combinations of their values. Unusable texts
-- (a sign alone, a minus, a unit) leave the default.
CREATE FUNCTION dependencies(graph text) RETURNS text LANGUAGE sql AS $$
  SELECT string_agg((h->'dependencies')::text, ' ' ORDER BY ord)
    FROM nupra_model_data, json_array_elements(data->'hypotheses_models') WITH ORDINALITY AS t(h, ord)
   WHERE model_name = 'm' AND graph_name = graph $$;
SELECT dependencies('mi');
SET nupra.max_dependencies = 1;
SELECT nupra_learn('m', 'mi_1', 'mi', 'four', 0);
SELECT dependencies('mi_1');
SET nupra.max_dependencies = '+2';
SET nupra.max_variants = '5';
SELECT nupra_learn('m', 'mi_5', 'mi', 'four', 0);
SELECT dependencies('mi_5');
SET nupra.max_dependencies = '-1';
SET nupra.max_variants = '70k';
SELECT nupra_learn('m', 'mi_default', 'mi', 'four', 0);
SELECT dependencies('mi_default');
RESET nupra.max_dependencies;
RESET nupra.max_variants;
-- Limits any user can set that leave nothing to learn. With no dependencies
-- allowed, "mi" learns hypotheses that depend on no parameter, while the
-- structure search has no size to draw from: "mcmc" and re-learning refuse
-- it with an ordinary error (after the warning for few iterations), as they
-- refuse max_variants 0 and a max_dependencies beyond what they support.
-- Nothing is stored.
SET nupra.max_dependencies = 0;
SELECT nupra_learn('m', 'mi_0', 'mi', 'four', 0);
SELECT dependencies('mi_0');
SELECT nupra_learn('m', 'mcmc_0', 'mcmc', 'four', 10);
SELECT nupra_learn('m', 'mcmc_0', 'mcmc', 'four', 3);
SELECT nupra_learn_again('m', 'mcmc', 'mcmc', 'four', 10);
SET nupra.max_dependencies = '+0';
SELECT nupra_learn_mt('m', 'mcmc_0', 'mcmc', 'four', 10);
SET nupra.max_dependencies = 18446744073709551615;
SELECT nupra_learn('m', 'mcmc_0', 'mcmc', 'four', 10);
RESET nupra.max_dependencies;
SET nupra.max_variants = 0;
SELECT nupra_learn('m', 'mcmc_0', 'mcmc', 'four', 10);
-- Tables of more than 2^26 entries (1 GiB of counts each) are refused before
-- anything is sized, by both dependency methods; up to that, the setting
-- is taken as given, and "naive" does not use it.
SET nupra.max_variants = 67108865;
SELECT nupra_learn('m', 'mcmc_0', 'mcmc', 'four', 10);
SELECT nupra_learn('m', 'mcmc_0', 'mi', 'four', 0);
SELECT nupra_learn_again('m', 'mcmc', 'mcmc', 'four', 10);
SET nupra.max_variants = 18446744073709551615;
SELECT nupra_learn('m', 'mcmc_0', 'mi', 'four', 0);
SELECT nupra_learn('m', 'naive_any_variants', 'naive', 'four', 0);
-- (raised this far only within a superuser's bound on a graph's cells)
SET nupra.max_graph_cells = 200000000;
SET nupra.max_variants = 67108864;
SELECT nupra_learn('m', 'mi_most_variants', 'mi', 'four', 0);
SELECT dependencies('mi_most_variants');
RESET nupra.max_variants;
RESET nupra.max_graph_cells;
SELECT count(*) AS stored FROM nupra_model_data WHERE graph_name = 'mcmc_0';
SELECT nupra_drop_graph('m', 'naive_any_variants'), nupra_drop_graph('m', 'mi_most_variants');

-- Refusals of the arguments, in the order they are read. NULL is refused
-- for every argument, the iteration count included for "naive".
SELECT nupra_learn(NULL, 'g', 'naive', 'four', 0);
SELECT nupra_learn('m', NULL, 'naive', 'four', 0);
SELECT nupra_learn('m', 'g', NULL, 'four', 0);
SELECT nupra_learn('m', 'g', 'naive', NULL, 0);
SELECT nupra_learn('m', 'g', 'naive', 'four', NULL);
SELECT nupra_learn_mt(NULL, NULL, NULL, NULL, NULL);
SELECT nupra_learn_again('m', 'g', 'naive', 'four', NULL);
SELECT nupra_learn('m', 'g', 'Naive', 'four', 0);
SELECT nupra_learn('m', 'g', E'naive\t', 'four', 0);

-- Refusals of the catalogue and the relation.
SELECT nupra_learn('nobody', 'g', 'naive', 'four', 0);
SELECT nupra_learn(E'two\nlines', 'g', 'naive', 'four', 0);
SELECT nupra_learn('m', 'g', 'naive', 'no_such_table', 0);
SELECT nupra_learn('m', 'g', 'naive', '(SELECT id FROM four) s', 0);
SELECT nupra_learn('m', 'g', 'mi', '(SELECT value::text AS value FROM four) s', 0);
SELECT nupra_learn('m', 'g', 'naive', 'four; DELETE FROM four', 0);
SELECT nupra_learn('m', 'commented', 'naive', 'four -- a comment ends at the line break', 0);

-- Refusals of the samples: the first failing record is named by its
-- position in the query's result, from 0.
CREATE TABLE bad (id int PRIMARY KEY, value json);
INSERT INTO bad SELECT id, value FROM four;
-- A key written with an escape sequence is read as the name it spells:
-- here one the model does not know.
UPDATE bad SET value = '{"x":true, "a\"ge":30, "h":true, "g":true}' WHERE id = 4;
SELECT nupra_learn('m', 'g', 'naive', '(SELECT value FROM bad ORDER BY id) s', 0);
SELECT nupra_learn_mt('m', 'g', 'naive', '(SELECT value FROM bad ORDER BY id) s', 0);
SELECT nupra_learn('m', 'g', 'mcmc', '(SELECT value FROM bad ORDER BY id) s', 10);
UPDATE bad SET value = '{"x":true, "age":30, "h":true}' WHERE id = 4;
SELECT nupra_learn('m', 'g', 'naive', '(SELECT value FROM bad ORDER BY id) s', 0);
SELECT nupra_learn('m', 'g', 'mi', '(SELECT value FROM bad ORDER BY id) s', 0);
SELECT nupra_learn('m', 'g', 'mcmc', '(SELECT value FROM bad ORDER BY id) s', 10);
UPDATE bad SET value = '{"x":true, "age":"old", "h":true, "g":true}' WHERE id = 4;
SELECT nupra_learn('m', 'g', 'naive', '(SELECT value FROM bad ORDER BY id) s', 0);
-- A NULL sample is skipped; the failing record keeps its position.
UPDATE bad SET value = NULL WHERE id = 2;
SELECT nupra_learn('m', 'g', 'naive', '(SELECT value FROM bad ORDER BY id) s', 0);
SELECT nupra_learn('m', 'g', 'mi', '(SELECT value FROM bad ORDER BY id) s', 0);
-- Rows fetched in several batches: the earliest failing row is the one
-- reported, by both forms, whatever fails after it.
CREATE TABLE many (id int PRIMARY KEY, value json);
INSERT INTO many SELECT i, json_build_object('x', i % 2 = 0, 'age', i % 90, 'h', i % 3 = 0, 'g', i % 5 = 0)
  FROM generate_series(0, 19999) i;
UPDATE many SET value = '{"x":true, "a\"ge":30, "h":true, "g":true}' WHERE id = 8999;
UPDATE many SET value = '{"x":1}' WHERE id IN (9000, 17000);
UPDATE many SET value = NULL WHERE id = 12000;
SELECT nupra_learn('m', 'g', 'naive', '(SELECT value FROM many ORDER BY id) s', 0);
SELECT nupra_learn_mt('m', 'g', 'naive', '(SELECT value FROM many ORDER BY id) s', 0);
SELECT nupra_learn('m', 'g', 'naive', '(SELECT value FROM many WHERE id > 9000 ORDER BY id) s', 0);
SELECT nupra_learn_mt('m', 'g', 'naive', '(SELECT value FROM many WHERE id > 9000 ORDER BY id) s', 0);
SELECT nupra_learn('m', 'g', 'naive', '(SELECT value FROM many WHERE id > 12000 ORDER BY id) s', 0);
SELECT nupra_learn_mt('m', 'g', 'naive', '(SELECT value FROM many WHERE id > 12000 ORDER BY id) s', 0);
-- The parallel form fetches up to two batches ahead of the one it counts: a
-- row that fails in one batch is reported before a server error of the
-- query in a batch after it, as the sequential form reports it (rows 16000
-- and 17000 fall in two consecutive batches of 4096 rows).
CREATE VIEW failing_late AS
  SELECT CASE WHEN i = 16000 THEN '{"x":1}'::json
              WHEN i = 17000 THEN (1 / (i - i))::text::json
              ELSE json_build_object('x', true, 'age', 1, 'h', true, 'g', true) END AS value
    FROM generate_series(0, 19999) i;
SELECT nupra_learn('m', 'g', 'naive', 'failing_late', 0);
SELECT nupra_learn_mt('m', 'g', 'naive', 'failing_late', 0);
-- Without the failing row, the server's error.
SELECT nupra_learn_mt('m', 'g', 'naive', '(SELECT value FROM failing_late WHERE value::text <> ''{"x":1}'') s', 0);
-- A failing row and a server error of the query in two consecutive batches
-- of the sequential form (rows 100 and 5000): both forms report the row.
CREATE VIEW failing_next_batch AS
  SELECT CASE WHEN i = 100 THEN '{"x":1}'::json
              WHEN i = 5000 THEN (1 / (i - i))::text::json
              ELSE json_build_object('x', true, 'age', 1, 'h', true, 'g', true) END AS value
    FROM generate_series(0, 9999) i;
SELECT nupra_learn('m', 'g', 'naive', 'failing_next_batch', 0);
SELECT nupra_learn_mt('m', 'g', 'naive', 'failing_next_batch', 0);
-- The same, as a table of cases: a failing row ("bad") and a server error
-- ("boom") at rows around the batches of 4096 rows, the read-ahead's depth
-- and beyond; -1 for none. Both forms report the same error (the parallel
-- one with its own prefix), caught here in a subtransaction.
CREATE TABLE fail_at (bad int, boom int);
INSERT INTO fail_at VALUES (-1, -1);
CREATE VIEW failing_ahead AS
  SELECT CASE WHEN i = f.bad THEN '{"x":1}'::json
              WHEN i = f.boom THEN (1 / (i - i))::text::json
              ELSE json_build_object('x', true, 'age', 1, 'h', true, 'g', true) END AS value
    FROM generate_series(0, 19999) i, fail_at f;
CREATE FUNCTION learn_error(fn text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('SELECT %I(''m'', ''ahead'', ''naive'', ''failing_ahead'', 0)', fn);
  RETURN 'no error';
EXCEPTION WHEN OTHERS THEN
  RETURN replace(SQLERRM, 'nupra_learn_mt:', 'nupra_learn:');
END $$;
CREATE FUNCTION learn_errors(bad int, boom int, OUT sequential text, OUT parallel text)
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE fail_at SET bad = learn_errors.bad, boom = learn_errors.boom;
  sequential := learn_error('nupra_learn');
  parallel := learn_error('nupra_learn_mt');
END $$;
SELECT c.bad, c.boom, e.sequential, e.parallel = e.sequential AS same
  FROM (VALUES (100, 5000), (100, 9000), (100, 13000), (4095, 4096), (8191, 8192),
               (12000, 12288), (9000, 100), (-1, 9000), (19999, -1), (-1, -1)) c(bad, boom),
       LATERAL learn_errors(c.bad, c.boom) e;
UPDATE many SET value = json_build_object('x', true, 'age', 1, 'h', true, 'g', true)
 WHERE value IS NULL OR id IN (8999, 9000, 17000);
SELECT nupra_learn('m', 'many', 'naive', '(SELECT value FROM many ORDER BY id) s', 0);
SELECT nupra_learn_mt('m', 'many_mt', 'naive', '(SELECT value FROM many ORDER BY id) s', 0);
SELECT doc(a.data) = doc(b.data) AS same FROM nupra_model_data a, nupra_model_data b
 WHERE a.graph_name = 'many' AND b.graph_name = 'many_mt';
-- Relations that end at the edges of the batches of 4096 rows and of the
-- three batches in flight (the last batch a single row, in a slot taken
-- again): both forms learn the same graph, and each size its own.
CREATE FUNCTION learned_by_both(n int, OUT same boolean, OUT frequencies text) LANGUAGE plpgsql AS $$
DECLARE
  relation text := format('(SELECT value FROM many WHERE id < %s ORDER BY id) s', n);
BEGIN
  PERFORM nupra_learn('m', 'edge', 'naive', relation, 0);
  PERFORM nupra_learn_mt('m', 'edge_mt', 'naive', relation, 0);
  SELECT doc(a.data) = doc(b.data), a.data->>'hypothesis_frequencies' INTO same, frequencies
    FROM nupra_model_data a, nupra_model_data b WHERE a.graph_name = 'edge' AND b.graph_name = 'edge_mt';
END $$;
SELECT n, l.same, l.frequencies
  FROM unnest(ARRAY[0, 1, 4095, 4096, 4097, 12288, 12289, 16385]) n, LATERAL learned_by_both(n) l;
SELECT nupra_drop_graph('m', 'edge'), nupra_drop_graph('m', 'edge_mt');
-- Learnings whose query runs nupra_learn_mt, three deep: the nested ones
-- count on their backend thread alone (their pool threads would otherwise
-- wait for one another for ever), and all learn what the sequential form
-- does.
CREATE FUNCTION learn_nested(depth int) RETURNS int LANGUAGE plpgsql AS $$
BEGIN
  IF depth > 0 THEN
    EXECUTE format('SELECT nupra_learn_mt(''m'', %L, ''naive'', %L, 0)', 'nested_' || depth,
      format('(WITH once AS MATERIALIZED (SELECT learn_nested(%s)) SELECT value FROM many, once ORDER BY id) s',
             depth - 1));
  END IF;
  RETURN depth;
END $$;
SELECT learn_nested(3);
SELECT count(DISTINCT doc(data)) AS results, count(*) AS graphs FROM nupra_model_data
 WHERE graph_name IN ('many', 'nested_1', 'nested_2', 'nested_3');

-- Models the methods cannot learn.
SELECT nupra_create_model('no_hypotheses', '[{"name":"x","type":"bool","distrib":"bool"}]');
SELECT nupra_learn('no_hypotheses', 'g', 'naive', 'four', 0);
SELECT nupra_learn('no_hypotheses', 'g', 'mi', 'four', 0);
-- A new description without parameters is refused: nothing could be learned.
SELECT nupra_create_model('no_parameters', '[{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
-- One stored before this rule still loads, and learning says why it fails.
INSERT INTO nupra_model_description VALUES ('no_parameters', '{"parameters":[],"hypotheses":["h"]}');
SELECT nupra_learn('no_parameters', 'g', 'naive', 'four', 0);
SELECT nupra_learn('no_parameters', 'g', 'mi', 'four', 0);

-- Samples of type jsonb, and samples whose value is NULL: skipped, as
-- aggregates skip NULLs, with a notice saying how many. Every method learns
-- the graph it learns from the same rows without them, and from json.
CREATE TABLE with_nulls (id int PRIMARY KEY, value jsonb);
INSERT INTO with_nulls SELECT id, value::jsonb FROM four;
INSERT INTO with_nulls VALUES (10, NULL), (11, NULL), (0, NULL);
SELECT nupra_learn('m', 'nulls_' || method, method, '(SELECT value FROM with_nulls ORDER BY id) s', 10),
       nupra_learn('m', 'plain_' || method, method, '(SELECT value FROM four ORDER BY id) s', 10)
  FROM unnest(ARRAY['naive', 'mi', 'mcmc']) AS method;
SELECT nupra_learn_mt('m', 'nulls_mt', 'naive', '(SELECT value FROM with_nulls ORDER BY id) s', 0);
SELECT substr(a.graph_name, 7) AS method, a.data::text = b.data::text AS same_graph
  FROM nupra_model_data a JOIN nupra_model_data b ON b.graph_name = 'plain_' || substr(a.graph_name, 7)
 WHERE a.graph_name IN ('nulls_naive', 'nulls_mi', 'nulls_mcmc') ORDER BY 1;
SELECT nupra_learn_again('m', 'nulls_mcmc', 'mcmc', '(SELECT value FROM with_nulls ORDER BY id) s', 10) =
       nupra_learn_again('m', 'plain_mcmc', 'mcmc', '(SELECT value FROM four ORDER BY id) s', 10) AS same_score;
SELECT a.data::text = b.data::text AS mt_same_graph
  FROM nupra_model_data a, nupra_model_data b WHERE a.graph_name = 'nulls_mt' AND b.graph_name = 'plain_naive';
-- Only NULLs: no sample at all, as for an empty relation.
SELECT nupra_learn('m', 'only_nulls', 'naive', '(SELECT NULL::json AS value FROM generate_series(1, 3)) s', 0);
SELECT nupra_drop_graph('m', g) FROM unnest(ARRAY['nulls_naive', 'nulls_mi', 'nulls_mcmc', 'nulls_mt', 'plain_naive',
                                                   'plain_mi', 'plain_mcmc', 'only_nulls']) AS g;

-- None of the failed calls stored anything.
SELECT count(*) AS failed_graphs FROM nupra_model_data WHERE graph_name = 'g';

-- An empty relation passes the type check and gives the initial counts.
SELECT nupra_learn('m', 'empty', 'naive', '(SELECT value FROM four WHERE false) s', 0);
SELECT doc(data) AS data FROM nupra_model_data WHERE graph_name = 'empty';

-- Names and the relation from text variables.
DO $$
DECLARE
  model text := 'm';
  graph text := 'from_plpgsql';
  method text := 'naive';
  relation text := 'four';
BEGIN
  PERFORM nupra_learn(model, graph, method, relation, 0);
END $$;
SELECT count(*) FROM nupra_model_data WHERE graph_name = 'from_plpgsql';

-- A long learning ends at the statement timeout, with the server's own
-- error; the session goes on as usual. (Terse: the cancel may come while
-- the server runs the sample query, which then adds its context.)
\set VERBOSITY terse
SET statement_timeout = '300ms';
SELECT nupra_learn('m', 'long', 'mcmc', 'many', 1000000000);
SELECT nupra_learn_mt('m', 'long', 'naive', '(SELECT m.value FROM many m, generate_series(1, 100000)) s', 0);
RESET statement_timeout;
\set VERBOSITY default
SELECT count(*) FROM nupra_model_data WHERE graph_name = 'long';
SELECT nupra_learn('m', 'after_timeout', 'naive', 'four', 0);
SELECT count(*) FROM nupra_model_data WHERE graph_name = 'after_timeout';

-- A relation name that is not UTF-8 (text of a SQL_ASCII database) is
-- refused before anything is read.
CREATE DATABASE regress_nupra_ascii ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C';
\c regress_nupra_ascii
CREATE EXTENSION nupra;
SELECT nupra_learn('m', 'g', 'naive', E'caf\xe9', 0);
\c regress_nupra_learn
DROP DATABASE regress_nupra_ascii;
