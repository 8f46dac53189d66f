-- vombra and bytea: the casts in both directions and ranges of a value.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS vombra;
RESET client_min_messages;
\set VERBOSITY terse
\getenv tests VOMBRA_TESTS
\i :tests/fixtures/error_text.sql

CREATE TABLE bsrc (id int PRIMARY KEY, b bytea);
INSERT INTO bsrc VALUES (1, ''), (2, '\x00'), (3, NULL),
    (4, (SELECT decode(string_agg(encode(sha256(int4send(i)), 'hex'), ''), 'hex') FROM generate_series(1, 10000) i));
-- Assignment from a bytea column, a bytea expression and a typed literal.
CREATE TABLE bv (id int, v vombra);
INSERT INTO bv SELECT id, b FROM bsrc;
INSERT INTO bv VALUES (5, '\x0102'::bytea), (6, decode('ff00', 'hex'));
UPDATE bv SET v = b FROM bsrc WHERE bsrc.id = 2 AND bv.id = 6;
SELECT id, v::bytea = b AS same, v IS NULL AS null_v, len(v) FROM bv LEFT JOIN bsrc USING (id) ORDER BY id;
SELECT v::bytea FROM bv WHERE id = 5;
-- The casts of NULL.
SELECT NULL::bytea::vombra IS NULL AS to_vombra, NULL::vombra::bytea IS NULL AS to_bytea;
-- vombra to bytea is explicit only; bytea to vombra not implicit.
SELECT length(v) FROM bv WHERE id = 5;
SELECT uuid('\x01'::bytea) IS NOT NULL AS implicit_from_bytea;
SELECT castcontext, castfunc::regproc FROM pg_cast
WHERE castsource = 'bytea'::regtype AND casttarget = 'vombra'::regtype
   OR castsource = 'vombra'::regtype AND casttarget = 'bytea'::regtype ORDER BY 1;

-- Ranges against substring of the same bytes (1-based there).
SELECT o, n, vombra_read(v, o, n) = substring(b FROM o + 1 FOR n) AS same, length(vombra_read(v, o, n))
FROM bv JOIN bsrc USING (id), (VALUES (0, 0), (0, 1), (1, 31), (319968, 100), (319999, 1), (320000, 1),
                                      (320001, 5)) r(o, n)
WHERE id = 4 ORDER BY o, n;
SELECT length(vombra_read(v, 9223372036854775807, 9223372036854775807)) AS largest_bounds,
       vombra_read(v, 319990, 9223372036854775807) = substring(b FROM 319991) AS largest_length
FROM bv JOIN bsrc USING (id) WHERE id = 4;
SELECT vombra_read(v, 0, 5) FROM bv WHERE id IN (1, 6) ORDER BY id;
SELECT vombra_read(v, -1, 1) FROM bv WHERE id = 4;
SELECT vombra_read(v, 0, -1) FROM bv WHERE id = 4;
SELECT vombra_read(v, NULL, 1) IS NULL AS null_offset, vombra_read(NULL, 0, 1) IS NULL AS null_value
FROM bv WHERE id = 4;

-- A missing file and a file in the trash: errors that name it.
CREATE FUNCTION sh(cmd text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', cmd);
END $$;
INSERT INTO bv VALUES (7, '\x0707'::bytea), (8, '\x0808'::bytea);
SELECT ext_file_path(v) AS f7, trash_file_path(v) AS t7 FROM bv WHERE id = 7 \gset
SELECT ext_file_path(v) AS f8 FROM bv WHERE id = 8 \gset
SELECT sh(format('mkdir -p %s && mv %s %s', pg_catalog.regexp_replace(:'t7', '/[^/]*$', ''), :'f7', :'t7'));
SELECT sh('rm ' || :'f8');
-- report(q): the SQLSTATE, message, DETAIL and HINT of the error q raises,
-- the two paths written {file} and {trash}, a UUID {uuid}.
CREATE FUNCTION report(q text, f text, t text) RETURNS TABLE (part text, txt text) LANGUAGE plpgsql AS $$
DECLARE s text; m text; d text; h text;
BEGIN
    EXECUTE q;
EXCEPTION WHEN others THEN
    GET STACKED DIAGNOSTICS s = RETURNED_SQLSTATE, m = MESSAGE_TEXT, d = PG_EXCEPTION_DETAIL, h = PG_EXCEPTION_HINT;
    RETURN QUERY SELECT x.part, regexp_replace(replace(replace(x.txt, f, '{file}'), t, '{trash}'), '[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}', '{uuid}')
        FROM (VALUES ('sqlstate', s), ('message', m), ('detail', d), ('hint', h)) x(part, txt);
END $$;
SELECT * FROM report($$SELECT vombra_read(v, 0, 1) FROM bv WHERE id = 7$$, :'f7', :'t7');
SELECT error_text($$SELECT vombra_read(v, 0, 1) FROM bv WHERE id = 8$$, :'f8') AS missing_error;
SELECT * FROM report($$SELECT vombra_read(v, 0, 1) FROM bv WHERE id = 8$$, :'f8', '') WHERE part = 'sqlstate';
-- The whole read and the cast keep the safety net: a value in the trash
-- still reads whole (with a LOG line); a missing one is an error.
SELECT v::bytea AS from_trash FROM bv WHERE id = 7;
SELECT error_text($$SELECT v::bytea FROM bv WHERE id = 8$$, :'f8') AS cast_missing;
SELECT len(v) FROM bv WHERE id = 7;
DELETE FROM bv WHERE id IN (7, 8);

-- Every new object is described.
SELECT p.oid::regprocedure, d.description IS NOT NULL AS commented
FROM pg_proc p LEFT JOIN pg_description d ON d.objoid = p.oid AND d.classoid = 'pg_proc'::regclass
WHERE p.proname IN ('vombra_from_bytea', 'vombra_to_bytea', 'vombra_read') ORDER BY 1::text;
SELECT c.castsource::regtype, c.casttarget::regtype, d.description IS NOT NULL AS commented
FROM pg_cast c LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_cast'::regclass
WHERE c.castsource = 'vombra'::regtype AND c.casttarget = 'bytea'::regtype
   OR c.castsource = 'bytea'::regtype AND c.casttarget = 'vombra'::regtype ORDER BY 1::text, 2::text;
DROP EXTENSION vombra CASCADE;
