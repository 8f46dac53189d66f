-- What the vacuum pass counts as a reference: every place that can keep a
-- value keeps its file through a pass, whatever the value is nested in;
-- a value nested too deep for the stack is refused, and the server stays up.
CREATE EXTENSION vombra;
-- Moves what the files run before left behind (the first pass in a
-- database also warns that it found no window).
SET client_min_messages = error;
SELECT vvacuum() >= 0 AS first_pass;
RESET client_min_messages;

CREATE TYPE pair AS (v vombra, note text);
CREATE TYPE pair_range AS RANGE (subtype = pair);
CREATE DOMAIN pairs AS pair[];
CREATE TABLE rows_t (p pair);
CREATE TABLE nested_t (p pairs);
CREATE TABLE range_t (r pair_range);
CREATE TABLE multi_t (m pair_multirange);
CREATE TABLE source (id int, v vombra);
CREATE TABLE by_pair (p pair) PARTITION BY LIST (p);
CREATE FUNCTION keep_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$;

-- One holder per case, each made by a statement of its own and followed by
-- a pass of its own: the pass examines the files created since the last
-- one, so "moved" is 1 exactly when the holder's value was taken for
-- unreferenced.
CREATE TABLE cases (n int, holder text, ddl text);
INSERT INTO cases VALUES
 (1, 'composite row with a NULL field', $$INSERT INTO rows_t VALUES (ROW('\x01', NULL))$$),
 (2, 'domain over an array of composites with NULL fields', $$INSERT INTO nested_t VALUES (ARRAY[ROW('\x02', NULL)::pair])$$),
 (3, 'range over a composite with a NULL field', $$INSERT INTO range_t VALUES (pair_range(ROW('\x03', NULL), NULL))$$),
 (4, 'multirange over it', $$INSERT INTO multi_t VALUES (pair_multirange(pair_range(NULL, ROW('\x04', NULL))))$$),
 (5, 'domain default', $$CREATE DOMAIN dflt_d AS vombra DEFAULT '\x05'$$),
 (6, 'nested domain default', $$CREATE DOMAIN dflt_nested AS pairs DEFAULT ARRAY[ROW('\x06', NULL)::pair]$$),
 (7, 'column default', $$ALTER TABLE source ALTER COLUMN v SET DEFAULT '\x07'$$),
 (8, 'check constraint', $$ALTER TABLE source ADD CHECK (uuid(v) <> uuid('\x08'::vombra))$$),
 (9, 'domain check constraint', $$CREATE DOMAIN checked_d AS vombra CHECK (uuid(VALUE) <> uuid('\x09'::vombra))$$),
 (10, 'index expression', $$CREATE INDEX ON source ((uuid(coalesce(v, '\x0a'::vombra))))$$),
 (11, 'partial index predicate', $$CREATE INDEX ON source (id) WHERE uuid(v) <> uuid('\x0b'::vombra)$$),
 (12, 'view', $$CREATE VIEW const_v AS SELECT '\x0c'::vombra AS v$$),
 (13, 'rule', $$CREATE RULE also AS ON INSERT TO source DO ALSO INSERT INTO rows_t VALUES (ROW('\x0d', 'rule'))$$),
 (14, 'row security policy', $$CREATE POLICY p ON source USING (uuid(v) <> uuid('\x0e'::vombra))$$),
 (15, 'trigger condition', $$CREATE TRIGGER t BEFORE INSERT ON source FOR EACH ROW WHEN (uuid(NEW.v) <> uuid('\x0f'::vombra)) EXECUTE FUNCTION keep_row()$$),
 (16, 'argument default', $$CREATE FUNCTION with_default(v vombra DEFAULT '\x10') RETURNS bigint LANGUAGE sql RETURN len(v)$$),
 (17, 'SQL-standard function body', $$CREATE FUNCTION body_const() RETURNS vombra LANGUAGE sql RETURN '\x11'::vombra$$),
 (18, 'partition key expression', $$CREATE TABLE by_key (v vombra) PARTITION BY LIST ((uuid(coalesce(v, '\x12'::vombra))))$$),
 (19, 'partition bound', $$CREATE TABLE by_pair_1 PARTITION OF by_pair FOR VALUES IN (ROW('\x13', NULL))$$),
 (20, 'statistics expression', $$CREATE STATISTICS st ON (uuid(coalesce(v, '\x14'::vombra))) FROM source$$),
 (21, 'materialised view', $$CREATE MATERIALIZED VIEW mv AS SELECT ROW('\x15', NULL)::pair AS p$$);
-- (The pass's work tables exist from the first pass on: no notice of them.)
SET client_min_messages = warning;
SELECT s FROM cases, LATERAL (VALUES (1, ddl), (2, format('SELECT %s AS n, %L AS holder, vvacuum() AS moved', n, holder))) x(k, s)
ORDER BY n, k \gexec

-- The pass does move what nothing references: a value that a committed
-- statement made and never stored.
SELECT len('\xff'::vombra);
SELECT vvacuum() AS moved_unreferenced;
RESET client_min_messages;

-- New rows take the defaults, whose files are still in the store.
CREATE TABLE uses_defaults (v dflt_d, p dflt_nested, w vombra DEFAULT '\x16');
INSERT INTO uses_defaults DEFAULT VALUES;
SELECT v, (p[1]).v AS nested, (pg_stat_file(ext_file_path(v), true)).size IS NOT NULL AS in_store,
       (pg_stat_file(ext_file_path((p[1]).v), true)).size IS NOT NULL AS nested_in_store
FROM uses_defaults;
SELECT (p).v, (pg_stat_file(ext_file_path((p).v), true)).size IS NOT NULL AS in_store FROM rows_t ORDER BY (p).v::text;
SELECT with_default(), body_const(), (pg_stat_file(ext_file_path(body_const()), true)).size IS NOT NULL AS in_store;

-- A value nested deeper than the stack holds: a chain of domains over
-- arrays of vombra, built by a role without privileges, given to the
-- walker under deep PL/pgSQL recursion. The walker is not for PUBLIC; it
-- keeps the parts still to look at on a list of its own, so its owner gets
-- the value's one reference at any depth, and the server stays up.
CREATE ROLE regress_vombra_deep LOGIN;
SET ROLE regress_vombra_deep;
DO $$
DECLARE
    levels int := 3000;
    per_statement int := 250;
    nest text;
BEGIN
    CREATE DOMAIN pg_temp.deep_0 AS vombra[];
    FOR i IN 1..levels LOOP
        EXECUTE format('CREATE DOMAIN pg_temp.deep_%s AS pg_temp.deep_%s[]', i, i - 1);
    END LOOP;
    CREATE TEMP TABLE deep AS SELECT ARRAY['\x01'::vombra]::pg_temp.deep_0 AS v;
    FOR c IN 0..levels / per_statement - 1 LOOP
        SELECT repeat('ARRAY[', per_statement) || 'v' || string_agg(']::pg_temp.deep_' || j, '' ORDER BY j) INTO nest
        FROM generate_series(c * per_statement + 1, (c + 1) * per_statement) j;
        EXECUTE 'CREATE TEMP TABLE deep_next AS SELECT ' || nest || ' AS v FROM deep';
        DROP TABLE deep;
        ALTER TABLE deep_next RENAME TO deep;
    END LOOP;
END $$;
SELECT pg_typeof(v) FROM deep;
CREATE FUNCTION pg_temp.walk_deep(depth int, deep_value boolean) RETURNS int LANGUAGE plpgsql AS $$
BEGIN
    IF depth > 0 THEN
        RETURN pg_temp.walk_deep(depth - 1, deep_value);
    END IF;
    IF deep_value THEN
        RETURN (SELECT cardinality(vombra_referenced_uuids(v)) FROM deep);
    END IF;
    RETURN cardinality(vombra_referenced_uuids(ARRAY['\x01'::vombra]));
END $$;
\set VERBOSITY terse
SELECT pg_temp.walk_deep(0, true);
RESET ROLE;
-- The recursion fits in the stack, and the deep value adds nothing to it.
SELECT pg_temp.walk_deep(500, false);
SELECT pg_temp.walk_deep(500, true);
\set VERBOSITY default
-- A full vacuum pass over the table holding it succeeds and keeps its
-- file, even with less stack than the value's levels would take one by one.
SET max_stack_depth = '500kB';
SET client_min_messages = warning;
SELECT vvacuum(true) >= 0 AS pass_succeeded;
RESET client_min_messages;
RESET max_stack_depth;
SELECT vombra_file_state((vombra_referenced_uuids(v))[1]) AS deep_file FROM deep;
-- The same session goes on, and so does a new one.
SELECT count(*) AS rows_left FROM deep;
\c -
SELECT 1 AS new_session;

SET client_min_messages = warning;
DROP EXTENSION vombra CASCADE;
DROP ROLE regress_vombra_deep;
