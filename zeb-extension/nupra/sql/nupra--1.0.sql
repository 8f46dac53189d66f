\echo Use "CREATE EXTENSION nupra" to load this file. \quit

-- The model catalogue. Both tables belong to the extension and live in its
-- schema; the library names them schema-qualified. They are created here,
-- owned by the role that creates the extension, rather than by whoever
-- first calls a function: grant other roles what they may do, for example
--   GRANT SELECT, INSERT, UPDATE, DELETE ON nupra_model_description, nupra_model_data TO analyst;
-- Their rows are the users' data: pg_dump dumps them.
CREATE TABLE nupra_model_description (
    model_name varchar NOT NULL,
    model_parameters json NOT NULL,
    CONSTRAINT nupra_model_un UNIQUE (model_name)
);

CREATE TABLE nupra_model_data (
    model_name varchar NOT NULL,
    graph_name varchar NOT NULL,
    data json,
    CONSTRAINT nupra_model_graph_un UNIQUE (model_name, graph_name)
);

SELECT pg_catalog.pg_extension_config_dump('nupra_model_description', '');
SELECT pg_catalog.pg_extension_config_dump('nupra_model_data', '');

-- Names are text (not cstring), so that text variables and columns can be
-- passed as well as literals. Every function is non-strict: a NULL argument
-- reaches the body, which refuses it with its own message.

-- The description as text (a literal, or text holding the JSON array) or as
-- json; both forms run the same body.
CREATE FUNCTION nupra_create_model(model text, description text) RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_create_model' LANGUAGE C VOLATILE;
CREATE FUNCTION nupra_create_model(model text, description json) RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_create_model' LANGUAGE C VOLATILE;

CREATE FUNCTION nupra_drop_model(model text) RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_drop_model' LANGUAGE C VOLATILE;

CREATE FUNCTION nupra_drop_graph(model text, graph text) RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_drop_graph' LANGUAGE C VOLATILE;

-- Learning: model_type is "naive", "mi" or "mcmc"; relation completes the
-- query "select value from " (a table or view name, a schema-qualified name,
-- or a parenthesised subquery with an alias) and is run as the caller;
-- iteration_count is used by "mcmc" only, but must not be NULL.
CREATE FUNCTION nupra_learn(model text, graph text, model_type text, relation text, iteration_count bigint)
    RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_learn' LANGUAGE C VOLATILE;

-- The same, the naive method's counting spread over the backend's thread pool.
CREATE FUNCTION nupra_learn_mt(model text, graph text, model_type text, relation text, iteration_count bigint)
    RETURNS void
    AS 'MODULE_PATHNAME', 'nupra_learn_mt' LANGUAGE C VOLATILE;

-- Continues the search of a graph learned with "mcmc"; returns its mean best score.
CREATE FUNCTION nupra_learn_again(model text, graph text, model_type text, relation text, iteration_count bigint)
    RETURNS double precision
    AS 'MODULE_PATHNAME', 'nupra_learn_again' LANGUAGE C VOLATILE;

-- Classifying. The observation of nupra_solve is given as json or as text
-- holding the JSON object (a literal picks the text form); both forms run the
-- same body. The relation of the view functions is the text that completes
-- "select value from ...": a table or view name, qualified or not, or a
-- parenthesised subquery with an alias. It runs as one read-only query with
-- the caller's own rights; pass names that come from elsewhere through
-- quote_ident() or format('%I').
CREATE FUNCTION nupra_solve(model text, graph text, simple_event text) RETURNS json
    AS 'MODULE_PATHNAME', 'nupra_solve' LANGUAGE C VOLATILE;
CREATE FUNCTION nupra_solve(model text, graph text, simple_event json) RETURNS json
    AS 'MODULE_PATHNAME', 'nupra_solve' LANGUAGE C VOLATILE;
CREATE FUNCTION nupra_solve_mt(model text, graph text, simple_event text) RETURNS json
    AS 'MODULE_PATHNAME', 'nupra_solve_mt' LANGUAGE C VOLATILE;
CREATE FUNCTION nupra_solve_mt(model text, graph text, simple_event json) RETURNS json
    AS 'MODULE_PATHNAME', 'nupra_solve_mt' LANGUAGE C VOLATILE;

CREATE FUNCTION nupra_solve_view(model text, graph text, relation text) RETURNS SETOF json
    AS 'MODULE_PATHNAME', 'nupra_solve_view' LANGUAGE C VOLATILE ROWS 1000;
CREATE FUNCTION nupra_solve_view_mt(model text, graph text, relation text) RETURNS SETOF json
    AS 'MODULE_PATHNAME', 'nupra_solve_view_mt' LANGUAGE C VOLATILE ROWS 1000;
