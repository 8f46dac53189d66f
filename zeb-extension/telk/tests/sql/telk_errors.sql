\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SELECT current_database() AS testdb \gset
SET datestyle = 'ISO, YMD';
SET timezone = 'UTC';

-- Every error a caller can cause, one case per row: each ends with the
-- SQLSTATE PostgreSQL gives the same situation, never XX000
-- (internal_error), and says what it found in its DETAIL.
SELECT create_local(1, NULL, 1, '2020-01-01', '2030-01-01', 'name', 'Ann'::text);
SELECT create_local(2, NULL, 7, NULL, NULL, 'label', 'lamp'::text);
INSERT INTO obj (id, tab, is_temporal) VALUES (20, 'no_such_table', true);
INSERT INTO obj_item (up, name, ord) VALUES (20, 'id', 0);
CREATE TABLE odd (id bigint, sd date, ed date, note text);
INSERT INTO odd VALUES (1, '2020-01-01', 'infinity', 'x');
CREATE TABLE partial_person (LIKE person);
INSERT INTO partial_person (id, sd, ed, name) VALUES (1, '2020-01-01', 'infinity', 'x');
INSERT INTO obj (id, tab, is_temporal) VALUES (21, 'odd', true), (22, 'partial_person', true);
INSERT INTO obj_item (up, name, ord) VALUES (21, 'id', 0), (21, 'sd', 1), (21, 'ed', 2), (21, 'note', 3),
    (22, 'id', 0), (22, 'name', 1);
CREATE TABLE skipped (id bigint, label text);
CREATE FUNCTION skip_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;
CREATE TRIGGER skip BEFORE INSERT ON skipped FOR EACH ROW EXECUTE FUNCTION skip_row();
INSERT INTO obj (id, tab, is_temporal) VALUES (23, 'skipped', false);
INSERT INTO obj_item (up, name, ord) VALUES (23, 'id', 0), (23, 'label', 1);
-- Overlapping versions written around the registry.
INSERT INTO person (id, sd, ed, name) VALUES (2, '2020-01-01', '2022-01-01', 'a'), (2, '2021-01-01', '2023-01-01', 'b');

CREATE TABLE error_case (n int PRIMARY KEY, statement text NOT NULL);
INSERT INTO error_case VALUES
    (1, $$SELECT create_local(NULL, NULL, NULL, NULL, NULL, 'name', 'x'::text)$$),
    (2, $$SELECT create_local(99, NULL, NULL, NULL, NULL)$$),
    (3, $$SELECT create_local(NULL, 'nobody', NULL, NULL, NULL)$$),
    (4, $$SELECT create_local(2, 'person', NULL, NULL, NULL)$$),
    (5, $$SELECT create_local(99, 'person', NULL, NULL, NULL)$$),
    (6, $$SELECT create_local(99, 'nobody', NULL, NULL, NULL)$$),
    (7, $$SELECT create_local(20, NULL, NULL, NULL, NULL)$$),
    (8, $$SELECT create_local(1, NULL, NULL, NULL, NULL, 'name')$$),
    (9, $$SELECT create_local(1, NULL, NULL, NULL, NULL, VARIADIC ARRAY['name'])$$),
    (10, $$SELECT create_local(1, NULL, NULL, NULL, NULL, 'colour', 'red'::text)$$),
    (11, $$SELECT create_local(1, NULL, 1, '2025-01-01', NULL, 'name', 'x'::text)$$),
    (12, $$SELECT create_local(23, NULL, NULL, NULL, NULL, 'label', 'x'::text)$$),
    (13, $$SELECT change_local(1, NULL, NULL, NULL, NULL, 'name', 'x'::text)$$),
    (14, $$SELECT change_local(1, NULL, 1, NULL, NULL, 'name')$$),
    (15, $$SELECT change_local(1, NULL, 1, NULL, NULL, 'colour', 'red'::text)$$),
    (16, $$SELECT change_local(1, NULL, 1, NULL, NULL, 'sd', '2020-01-01'::timestamp)$$),
    (17, $$SELECT change_local(1, NULL, 1, '2031-01-01', '2032-01-01', 'name', 'x'::text)$$),
    (18, $$SELECT change_local(1, NULL, 1, '2025-01-01', '2024-01-01', 'name', 'x'::text)$$),
    (19, $$SELECT change_local(1, NULL, 999, '2025-01-01', NULL, 'name', 'x'::text)$$),
    (20, $$SELECT change_local(1, NULL, 2, '2020-06-01', '2021-06-01', 'name', 'x'::text)$$),
    (21, $$SELECT change_local(21, NULL, 1, '2021-06-01', NULL, 'note', 'x'::text)$$),
    (22, $$SELECT change_local(22, NULL, 1, '2021-06-01', NULL, 'name', 'x'::text)$$),
    (23, $$SELECT change_global(3, NULL, NULL, NULL, NULL)$$),
    (24, $$SELECT close_local(1, NULL, NULL, NULL, NULL)$$),
    (25, $$SELECT close_local(NULL, NULL, 1, NULL, NULL)$$),
    (26, $$SELECT close_global(99, NULL, gen_random_uuid(), NULL, NULL)$$),
    (27, $$SELECT telk_catalogue_changed()$$),
    (28, $$SELECT create_global(3, NULL, NULL, NULL, NULL, 'title')$$),
    (29, $$SELECT change_local(2, NULL, 7, NULL, NULL, 'colour', 1)$$);

CREATE FUNCTION run_case(statement text, OUT code text, OUT message text, OUT detail text, OUT hint text)
LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE statement;
    code := 'none';
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS code = RETURNED_SQLSTATE, message = MESSAGE_TEXT,
                            detail = PG_EXCEPTION_DETAIL, hint = PG_EXCEPTION_HINT;
END $$;

\pset format unaligned
\pset fieldsep ' | '
SELECT n, (run_case(statement)).* FROM error_case ORDER BY n;
\pset format aligned
SELECT count(*) AS internal_errors FROM error_case WHERE (run_case(statement)).code IN ('XX000', '38000', 'none');

-- Arguments that are not UTF-8 text (possible in a SQL_ASCII database).
CREATE DATABASE telk_errors_ascii ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;
\c telk_errors_ascii
SET client_min_messages = warning;
CREATE EXTENSION telk;
DO $$
DECLARE
    s text;
    state text;
    msg text;
BEGIN
    FOREACH s IN ARRAY ARRAY[$q$SELECT debug(E'ok\xff')$q$, $q$SELECT elog(19, E'\xc3(')$q$,
                             $q$SELECT create_local(1, E'\xff', NULL, NULL, NULL)$q$] LOOP
        BEGIN
            EXECUTE s;
        EXCEPTION WHEN OTHERS THEN
            GET STACKED DIAGNOSTICS state = RETURNED_SQLSTATE, msg = MESSAGE_TEXT;
            RAISE WARNING '% | % | %', s, state, replace(msg, chr(10), ' / ');
        END;
    END LOOP;
END $$;
\c :testdb
DROP DATABASE telk_errors_ascii;
