\echo Use "ALTER EXTENSION nupra UPDATE TO '1.1'" to load this file. \quit

-- nupra 1.1. A fresh install runs nupra--1.0.sql and then this script, so
-- an upgraded install and a fresh one are the same by construction; the
-- suite compares their catalogues all the same.

-- jsonb wherever a JSON value is taken: the same bodies read the jsonb
-- value's text. Results stay json.
CREATE FUNCTION nupra_create_model(model text, description jsonb) RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_create_model' LANGUAGE C VOLATILE;
COMMENT ON FUNCTION nupra_create_model(text, jsonb) IS
    'Creates or replaces a model from its description (an array of parameter and hypothesis declarations)';

CREATE FUNCTION nupra_solve(model text, graph text, simple_event jsonb) RETURNS json
    AS 'MODULE_PATHNAME', 'nupra_solve' LANGUAGE C VOLATILE;
COMMENT ON FUNCTION nupra_solve(text, text, jsonb) IS
    'Probability of each hypothesis for one observation, by a learned graph; NULL for a NULL observation';
CREATE FUNCTION nupra_solve_mt(model text, graph text, simple_event jsonb) RETURNS json
    AS 'MODULE_PATHNAME', 'nupra_solve_mt' LANGUAGE C VOLATILE;
COMMENT ON FUNCTION nupra_solve_mt(text, text, jsonb) IS
    'As nupra_solve, the hypotheses computed on the backend''s thread pool';

-- Every row of a relation with its key: the relation's column key_column (a
-- column name, taken as written, not an expression), as text, beside the
-- row's document; a NULL value gives a NULL document in its place.
CREATE FUNCTION nupra_solve_view(model text, graph text, relation text, key_column text)
    RETURNS TABLE (key text, doc json)
    AS 'MODULE_PATHNAME', 'nupra_solve_view' LANGUAGE C VOLATILE ROWS 1000;
COMMENT ON FUNCTION nupra_solve_view(text, text, text, text) IS
    'Probability of each hypothesis for every row of a relation, each document with the row''s key';
CREATE FUNCTION nupra_solve_view_mt(model text, graph text, relation text, key_column text)
    RETURNS TABLE (key text, doc json)
    AS 'MODULE_PATHNAME', 'nupra_solve_view_mt' LANGUAGE C VOLATILE ROWS 1000;
COMMENT ON FUNCTION nupra_solve_view_mt(text, text, text, text) IS
    'As nupra_solve_view with a key column, the rows classified on the backend''s thread pool';
