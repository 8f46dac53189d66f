\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
-- Long registry work stops promptly on statement_timeout, with the server's
-- own error, and the session goes on working. The work here is long in the
-- registry's own loops, between statements: a change of a kind with 1,500
-- attributes that sends 100,000 name/value pairs as one array looks every
-- attribute up among all the pairs (half a minute of work and more without
-- a check; the timeout is long enough to fall into that work).
DO $$
BEGIN
    EXECUTE 'CREATE TABLE wide (id bigint NOT NULL, sd timestamp NOT NULL, ed timestamp NOT NULL, '
            || (SELECT string_agg(format('c%s text', i), ', ' ORDER BY i) FROM generate_series(1, 1500) i)
            || ')';
END
$$;
INSERT INTO obj (id, tab, is_temporal) VALUES (12, 'wide', true);
INSERT INTO obj_item (up, name, ord)
SELECT 12, name, ord FROM (VALUES ('id', 0), ('sd', 1), ('ed', 2)) v(name, ord)
UNION ALL
SELECT 12, 'c' || i, i + 2 FROM generate_series(1, 1500) i;
INSERT INTO wide (id, sd, ed, c1) VALUES (1, '2020-01-01', 'infinity', 'a');
CREATE TABLE many AS
SELECT array_agg(CASE WHEN i % 2 = 0 THEN 'c1' ELSE 'b' END ORDER BY i) AS pairs
FROM generate_series(0, 199999) i;

SELECT clock_timestamp() AS started \gset
SET statement_timeout = '1s';
SELECT change_local(12, NULL, 1, '2021-01-01', NULL, VARIADIC (SELECT pairs FROM many));
RESET statement_timeout;
SELECT clock_timestamp() - :'started' < interval '6 seconds' AS ended_promptly;
-- The session works, and the change left nothing behind.
SELECT sd, ed, c1 FROM wide ORDER BY sd;
SELECT change_local(12, NULL, 1, '2021-01-01', NULL, 'c1', 'z'::text);
SELECT sd, ed, c1 FROM wide ORDER BY sd;
