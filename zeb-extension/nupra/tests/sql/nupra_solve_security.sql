-- Classifying as an unprivileged role. The relation text completes the
-- caller's own query, run with the caller's own rights: it reaches no more
-- than the caller could read anyway, and runs as one read-only statement.
-- The catalogue is found where the extension put it, whatever the caller's
-- search_path and temporary tables say.
CREATE EXTENSION nupra;
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
INSERT INTO nupra_model_data VALUES ('m', 'g', '{"type":"Naive",
  "frequencies":{"v":1,"dim":[1,1],"data":[[1.0,2.0]]},"hypothesis_frequencies":[1.0]}');
CREATE TABLE shared_obs (value json);
INSERT INTO shared_obs VALUES ('{"x":true}'), ('{"x":false}');
CREATE TABLE secret_obs (value json);
INSERT INTO secret_obs VALUES ('{"x":true}');
SET client_min_messages = warning;
DROP ROLE IF EXISTS nupra_solve_intruder;
RESET client_min_messages;
CREATE ROLE nupra_solve_intruder;
GRANT SELECT ON nupra_model_description, nupra_model_data, shared_obs TO nupra_solve_intruder;
CREATE SCHEMA intruder AUTHORIZATION nupra_solve_intruder;

SET ROLE nupra_solve_intruder;
-- Reading the catalogue is enough to classify.
SELECT nupra_solve('m', 'g', '{"x":true}');
SELECT nupra_solve_view('m', 'g', 'shared_obs');
-- A relation the role may not read stays closed.
SELECT nupra_solve_view('m', 'g', 'secret_obs');
SELECT nupra_solve_view('m', 'g', '(SELECT value FROM shared_obs UNION ALL SELECT value FROM secret_obs) q');
-- No second statement, no writing through the relation text.
SELECT nupra_solve_view('m', 'g', 'shared_obs; DROP TABLE shared_obs');
SELECT nupra_solve_view_mt('m', 'g', '(WITH gone AS (DELETE FROM shared_obs RETURNING value) SELECT value FROM gone) q');
SELECT nupra_solve_view('m', 'g', 'shared_obs FOR UPDATE');
SELECT count(*) FROM shared_obs;
-- Read through a cursor WITH HOLD, the rows classified at the commit are
-- read with the role's rights too: a relation it may not read fails the
-- commit, and no cursor is left.
BEGIN;
DECLARE held CURSOR WITH HOLD FOR SELECT nupra_solve_view_mt('m', 'g', 'shared_obs');
DECLARE held_secret CURSOR WITH HOLD FOR SELECT nupra_solve_view('m', 'g', 'secret_obs');
FETCH 1 FROM held;
COMMIT;
SELECT count(*) AS cursors FROM pg_cursors;
BEGIN;
DECLARE held CURSOR WITH HOLD FOR SELECT nupra_solve_view_mt('m', 'g', 'shared_obs');
FETCH 1 FROM held;
COMMIT;
FETCH ALL FROM held;
CLOSE held;
-- The catalogue is not writable for the role, and a temporary table of the
-- same name does not stand in for it.
INSERT INTO nupra_model_data VALUES ('m', 'forged', '{}');
CREATE TEMP TABLE nupra_model_data (model_name varchar, graph_name varchar, data json);
INSERT INTO nupra_model_data VALUES ('m', 'g', '{"type":"Naive",
  "frequencies":{"v":1,"dim":[1,1],"data":[[0.0,0.0]]},"hypothesis_frequencies":[1.0]}');
SELECT nupra_solve('m', 'g', '{"x":true}');
-- Nor does an equality operator of the role's own, first on its search_path.
CREATE FUNCTION intruder.always(varchar, varchar) RETURNS boolean LANGUAGE sql AS 'SELECT true';
CREATE OPERATOR intruder.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = intruder.always);
SET search_path = intruder, pg_catalog, public;
SELECT nupra_solve('m', 'nope', '{"x":true}');
SELECT nupra_solve_view('m', 'g', 'public.shared_obs');
RESET search_path;
DROP TABLE pg_temp.nupra_model_data;
RESET ROLE;

DROP SCHEMA intruder CASCADE;
REVOKE ALL ON nupra_model_description, nupra_model_data, shared_obs FROM nupra_solve_intruder;
DROP ROLE nupra_solve_intruder;
