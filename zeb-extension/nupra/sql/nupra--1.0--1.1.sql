\echo Use "ALTER EXTENSION nupra UPDATE TO '1.1'" to load this file. \quit

-- nupra 1.1. A fresh install runs nupra--1.0.sql and then this script, so
-- an upgraded install and a fresh one are the same by construction; the
-- suite compares their catalogues all the same.

-- What \d+, \df+ and every GUI show for the objects of 1.0.
COMMENT ON TABLE nupra_model_description IS 'the classifier''s models: each model''s parameters and hypotheses as JSON';
COMMENT ON TABLE nupra_model_data IS 'the classifier''s learned graphs: one row per model and graph, the trained data as JSON';
COMMENT ON FUNCTION nupra_create_model(text, text) IS 'creates a model (or re-creates it with the same description) from its JSON description given as text';
COMMENT ON FUNCTION nupra_create_model(text, json) IS 'creates a model (or re-creates it with the same description) from its JSON description';
COMMENT ON FUNCTION nupra_drop_model(text) IS 'drops a model and every graph learned for it';
COMMENT ON FUNCTION nupra_drop_graph(text, text) IS 'drops one learned graph of a model';
COMMENT ON FUNCTION nupra_learn(text, text, text, text, bigint) IS 'learns a graph of a model (method naive, mi or mcmc) from the value column of a relation';
COMMENT ON FUNCTION nupra_learn_mt(text, text, text, text, bigint) IS 'as nupra_learn, counting on the backend''s threads as well';
COMMENT ON FUNCTION nupra_learn_again(text, text, text, text, bigint) IS 'continues the MCMC search of a graph learned with mcmc (model_type must be mcmc); returns its mean best score';
COMMENT ON FUNCTION nupra_solve(text, text, text) IS 'the probability of each hypothesis of a model for one observation given as JSON text';
COMMENT ON FUNCTION nupra_solve(text, text, json) IS 'the probability of each hypothesis of a model for one observation';
COMMENT ON FUNCTION nupra_solve_mt(text, text, text) IS 'as nupra_solve, predicting on the backend''s threads as well';
COMMENT ON FUNCTION nupra_solve_mt(text, text, json) IS 'as nupra_solve, predicting on the backend''s threads as well';
COMMENT ON FUNCTION nupra_solve_view(text, text, text) IS 'the probabilities of each hypothesis for every row of the value column of a relation, in its order';
COMMENT ON FUNCTION nupra_solve_view_mt(text, text, text) IS 'as nupra_solve_view, predicting on the backend''s threads as well';

-- jsonb wherever a JSON value is taken: the same bodies read the jsonb
-- value's text. Results stay json.
CREATE FUNCTION nupra_create_model(model text, description jsonb) RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_create_model' LANGUAGE C VOLATILE;
COMMENT ON FUNCTION nupra_create_model(text, jsonb) IS
    'creates a model (or re-creates it with the same description) from its JSON description given as jsonb';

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

-- Judging and reading a trained graph. Like the solving functions, they run
-- with the caller's rights: reading a graph takes SELECT on the catalogue
-- tables, and nupra_evaluate reads its relation as the caller.
CREATE FUNCTION nupra_evaluate(model text, graph text, relation text)
    RETURNS TABLE (hypothesis text, rows_used bigint, accuracy double precision,
                   brier_score double precision, log_loss double precision)
    AS 'MODULE_PATHNAME', 'nupra_evaluate' LANGUAGE C VOLATILE ROWS 10;
COMMENT ON FUNCTION nupra_evaluate(text, text, text) IS
    'Scores a graph against the known outcomes in a relation''s value column: per hypothesis the rows used, accuracy at 0.5, Brier score and log loss';

CREATE FUNCTION nupra_graph_info(model text, graph text)
    RETURNS TABLE (method text, rows_learned bigint, learned_at timestamp with time zone,
                   hypothesis text, dependencies text[])
    AS 'MODULE_PATHNAME', 'nupra_graph_info' LANGUAGE C STABLE ROWS 10;
COMMENT ON FUNCTION nupra_graph_info(text, text) IS
    'Describes a trained graph: its learning method, rows and time of learning, and per hypothesis the parameters it depends on';

CREATE FUNCTION nupra_graph_dot(model text, graph text) RETURNS text
    AS 'MODULE_PATHNAME', 'nupra_graph_dot' LANGUAGE C STABLE;
COMMENT ON FUNCTION nupra_graph_dot(text, text) IS
    'The structure of a trained graph as Graphviz DOT text: an edge from each parameter to each hypothesis that depends on it';
