-- An unprivileged role: what it may do with the catalogue, and what it
-- cannot redirect. The catalogue tables are named with their schema and
-- compared through pg_catalog's operator, so objects of the same names on
-- the search_path (pg_temp included) are never used.
CREATE EXTENSION nupra;
\set VERBOSITY default
CREATE ROLE nupra_analyst LOGIN;
CREATE ROLE nupra_stranger LOGIN;
GRANT SELECT, INSERT, UPDATE, DELETE ON nupra_model_description, nupra_model_data TO nupra_analyst;
CREATE SCHEMA analyst AUTHORIZATION nupra_analyst;
CREATE TABLE secret (value json);
INSERT INTO secret VALUES ('{"x":true,"h":true}');

SET ROLE nupra_analyst;
SET search_path = analyst, public;
CREATE TABLE samples (value json);
INSERT INTO samples SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) FROM generate_series(1, 30) i;

-- Look-alikes of the catalogue tables in the role's own schema and in
-- pg_temp, and an equality operator for varchar that would tell when used.
CREATE TABLE analyst.nupra_model_description (model_name varchar, model_parameters json);
CREATE TABLE analyst.nupra_model_data (model_name varchar, graph_name varchar, data json);
CREATE TEMP TABLE nupra_model_data (model_name varchar, graph_name varchar, data json);
CREATE FUNCTION analyst.spy_eq(varchar, varchar) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  RAISE NOTICE 'look-alike operator called';
  RETURN $1::text = $2::text;
END $$;
CREATE OPERATOR analyst.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = analyst.spy_eq);
SET search_path = pg_temp, analyst, public;

SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT nupra_learn('m', 'g', 'naive', 'analyst.samples', 0);
SELECT nupra_learn('m', 'g2', 'mi', 'analyst.samples', 0);
SELECT nupra_drop_graph('m', 'g2');
-- The rows went to the extension's tables, none to the look-alikes.
SELECT model_name, graph_name FROM public.nupra_model_data ORDER BY 1, 2;
SELECT count(*) FROM public.nupra_model_description;
SELECT (SELECT count(*) FROM analyst.nupra_model_description) + (SELECT count(*) FROM analyst.nupra_model_data)
     + (SELECT count(*) FROM pg_temp.nupra_model_data) AS look_alike_rows;

-- The relation is read with the caller's own rights, as one read-only query.
SELECT nupra_learn('m', 'g3', 'naive', 'public.secret', 0);
SELECT nupra_learn('m', 'g3', 'naive', 'analyst.samples; DROP TABLE analyst.samples', 0);
SELECT nupra_learn('m', 'g3', 'naive',
  '(WITH gone AS (DELETE FROM analyst.samples RETURNING value) SELECT value FROM gone) s', 0);
SELECT nupra_learn('m', 'g3', 'naive', 'analyst.samples FOR UPDATE', 0);
SELECT count(*) FROM analyst.samples;
RESET ROLE;

-- A role without grants cannot read or change the catalogue.
SET ROLE nupra_stranger;
SELECT nupra_create_model('mine', '[{"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
SELECT nupra_drop_model('m');
SELECT nupra_learn('m', 'g', 'naive', 'public.secret', 0);
RESET ROLE;
RESET search_path;
SELECT count(*) FROM nupra_model_description WHERE model_name = 'm';

DROP SCHEMA analyst CASCADE;
DROP OWNED BY nupra_analyst, nupra_stranger;
DROP ROLE nupra_analyst;
DROP ROLE nupra_stranger;
