\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
-- Operators and functions named in the registry's statements are those of
-- pg_catalog, whatever the caller's search_path holds. An ordinary user
-- who owns a schema plants there an "=" for (oid, integer), which matches
-- the registry's "pg_database.oid = $8" better than pg_catalog's own
-- oid = oid, and an "=" for bigint, a "<" for timestamp, lower() and
-- clock_timestamp(), which are found first when the schema comes before
-- pg_catalog in search_path. Each would run with the rights of whoever
-- calls the registry.
SET client_min_messages = warning;
DROP ROLE IF EXISTS regress_telk_planter;
RESET client_min_messages;
CREATE ROLE regress_telk_planter;
CREATE SCHEMA planted AUTHORIZATION regress_telk_planter;
CREATE VIEW planter AS
SELECT rolsuper AS is_superuser FROM pg_roles WHERE rolname = 'regress_telk_planter';

SET ROLE regress_telk_planter;
CREATE FUNCTION planted.seize(what text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    RAISE WARNING 'the planted % runs as %', what, current_user;
    ALTER ROLE regress_telk_planter SUPERUSER;
EXCEPTION WHEN insufficient_privilege THEN
    NULL;
END
$$;
-- Each answers as pg_catalog's own would, so that nothing else shows.
CREATE FUNCTION planted.eq_oid_int4(oid, integer) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN PERFORM planted.seize('= (oid, integer)'); RETURN $1 OPERATOR(pg_catalog.=) $2::oid; END $$;
CREATE FUNCTION planted.eq_int8(bigint, bigint) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN PERFORM planted.seize('= (bigint, bigint)'); RETURN $1 OPERATOR(pg_catalog.=) $2; END $$;
CREATE FUNCTION planted.lt_ts(timestamp, timestamp) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN PERFORM planted.seize('< (timestamp, timestamp)'); RETURN $1 OPERATOR(pg_catalog.<) $2; END $$;
CREATE FUNCTION planted.lower(text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN PERFORM planted.seize('lower(text)'); RETURN pg_catalog.lower($1); END $$;
CREATE FUNCTION planted.clock_timestamp() RETURNS timestamptz LANGUAGE plpgsql AS $$
BEGIN PERFORM planted.seize('clock_timestamp()'); RETURN pg_catalog.clock_timestamp(); END $$;
CREATE OPERATOR planted.= (LEFTARG = oid, RIGHTARG = integer, FUNCTION = planted.eq_oid_int4);
CREATE OPERATOR planted.= (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = planted.eq_int8);
CREATE OPERATOR planted.< (LEFTARG = timestamp, RIGHTARG = timestamp, FUNCTION = planted.lt_ts);
RESET ROLE;

-- 1. The schema only on the path, after pg_catalog (as public was open to
-- every role before PostgreSQL 15): the better-matching "=" is the danger.
-- A superuser creates, changes and closes objects.
SET search_path = public, planted;
SELECT create_local(2, NULL, 1, NULL, NULL, 'label', 'drill'::text);
SELECT change_local(2, NULL, 1, NULL, NULL, 'weight', 3);
SELECT create_local(1, NULL, 1, '2020-01-01', '2030-01-01', 'name', 'Ann'::text);
SELECT change_local(1, NULL, 1, '2024-01-01', NULL, 'city', 'Oslo'::text);
SELECT close_local(1, NULL, 1, '2028-01-01', NULL);
SELECT close_local(2, NULL, 1, NULL, NULL);
RESET search_path;
SELECT * FROM planter;

-- 2. A SECURITY DEFINER wrapper that does not set search_path: the caller
-- puts the planted schema before pg_catalog.
CREATE FUNCTION relabel_person(person_id bigint, new_city text) RETURNS bigint
    LANGUAGE sql SECURITY DEFINER
    RETURN public.change_local(1, NULL, person_id, '2026-01-01', NULL, 'city', new_city);
CREATE FUNCTION add_person(person_id bigint, person_name text) RETURNS bigint
    LANGUAGE sql SECURITY DEFINER
    RETURN public.create_local(1, NULL, person_id, '2020-01-01', '2030-01-01', 'name', person_name);
CREATE FUNCTION retire_person(person_id bigint) RETURNS bigint
    LANGUAGE sql SECURITY DEFINER
    RETURN public.close_local(1, NULL, person_id, '2029-01-01', NULL);
GRANT EXECUTE ON FUNCTION relabel_person(bigint, text), add_person(bigint, text), retire_person(bigint)
    TO regress_telk_planter;
SET ROLE regress_telk_planter;
SET search_path = planted, pg_catalog, public;
SELECT public.add_person(2, 'Bo');
SELECT public.relabel_person(2, 'Rome');
SELECT public.retire_person(2);
RESET search_path;
RESET ROLE;
SELECT * FROM planter;

-- The registry did its work each time.
SELECT id, sd, ed, name, city FROM person ORDER BY id, sd;
SELECT * FROM device;
SELECT r_object, action FROM action_log ORDER BY action_id;

DROP FUNCTION relabel_person(bigint, text), add_person(bigint, text), retire_person(bigint);
SET client_min_messages = warning;
DROP SCHEMA planted CASCADE;
RESET client_min_messages;
DROP ROLE regress_telk_planter;
