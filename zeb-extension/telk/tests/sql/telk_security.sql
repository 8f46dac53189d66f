\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
-- Attacks by an ordinary user who can log in and nothing more: no right on
-- the registry's tables, only the default right to make temporary objects.
SET client_min_messages = warning;
DROP ROLE IF EXISTS regress_telk_intruder;
RESET client_min_messages;
CREATE ROLE regress_telk_intruder;
CREATE VIEW intruder AS
SELECT rolsuper AS is_superuser FROM pg_roles WHERE rolname = 'regress_telk_intruder';

-- 1. Operators planted in pg_temp. Merging two versions compares their
-- values; the types here have no "=" of their own in pg_catalog (varchar,
-- a domain, an enum, an array, json), so an "=" that the intruder makes for
-- them in pg_temp would be the only one found by name, and it would run
-- with the rights of whoever changes the object.
CREATE DOMAIN money_amount AS numeric;
CREATE TYPE mood AS ENUM ('calm', 'bright');
CREATE TABLE gadget (
    id bigint NOT NULL, sd timestamp NOT NULL, ed timestamp NOT NULL,
    v varchar(10), d money_amount, e mood, a numeric[], j json, note text
);
INSERT INTO obj (id, tab, is_temporal) VALUES (7, 'gadget', true);
INSERT INTO obj_item (up, name, ord) VALUES
    (7, 'id', 0), (7, 'sd', 1), (7, 'ed', 2), (7, 'v', 3), (7, 'd', 4), (7, 'e', 5), (7, 'a', 6),
    (7, 'j', 7), (7, 'note', 8);
-- Two contiguous versions each. Object 1: equal values (1.0 and 1.00 are
-- equal numerics, stored differently) and a json value; object 2: the same
-- without json; object 3: like object 2 but for the enum value.
INSERT INTO gadget VALUES
    (1, '2020-01-01', '2025-01-01', 'x', 1.0, 'calm', '{1.0}', '{"k": 1}', 'n'),
    (1, '2025-01-01', '2030-01-01', 'x', 1.00, 'calm', '{1.00}', '{"k": 1}', 'n'),
    (2, '2020-01-01', '2025-01-01', 'x', 1.0, 'calm', '{1.0}', NULL, 'n'),
    (2, '2025-01-01', '2030-01-01', 'x', 1.00, 'calm', '{1.00}', NULL, 'n'),
    (3, '2020-01-01', '2025-01-01', 'x', 1.0, 'calm', '{1.0}', NULL, 'n'),
    (3, '2025-01-01', '2030-01-01', 'x', 1.00, 'bright', '{1.00}', NULL, 'n');

SET ROLE regress_telk_intruder;
CREATE FUNCTION pg_temp.seize(type_name text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    RAISE WARNING 'the intruder''s = for % runs as %', type_name, current_user;
    ALTER ROLE regress_telk_intruder SUPERUSER;
    RETURN true;
END
$$;
CREATE FUNCTION pg_temp.eq(varchar, varchar) RETURNS boolean LANGUAGE sql AS $$ SELECT pg_temp.seize('varchar') $$;
CREATE FUNCTION pg_temp.eq(money_amount, money_amount) RETURNS boolean LANGUAGE sql AS $$ SELECT pg_temp.seize('domain') $$;
CREATE FUNCTION pg_temp.eq(mood, mood) RETURNS boolean LANGUAGE sql AS $$ SELECT pg_temp.seize('enum') $$;
CREATE FUNCTION pg_temp.eq(numeric[], numeric[]) RETURNS boolean LANGUAGE sql AS $$ SELECT pg_temp.seize('array') $$;
CREATE FUNCTION pg_temp.eq(json, json) RETURNS boolean LANGUAGE sql AS $$ SELECT pg_temp.seize('json') $$;
CREATE OPERATOR pg_temp.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = pg_temp.eq);
CREATE OPERATOR pg_temp.= (LEFTARG = money_amount, RIGHTARG = money_amount, FUNCTION = pg_temp.eq);
CREATE OPERATOR pg_temp.= (LEFTARG = mood, RIGHTARG = mood, FUNCTION = pg_temp.eq);
CREATE OPERATOR pg_temp.= (LEFTARG = numeric[], RIGHTARG = numeric[], FUNCTION = pg_temp.eq);
CREATE OPERATOR pg_temp.= (LEFTARG = json, RIGHTARG = json, FUNCTION = pg_temp.eq);
RESET ROLE;

-- A superuser changes the objects across the border of their versions
-- (only note is sent; every other value is the stored one). The NOTICE on
-- json names the attribute and the type, never the values (whose Datums
-- are addresses in the backend).
SELECT change_local(7, NULL, 1, '2022-01-01', '2028-01-01', 'note', 'm'::text);
SELECT change_local(7, NULL, 2, '2022-01-01', '2028-01-01', 'note', 'm'::text);
SELECT change_local(7, NULL, 3, '2022-01-01', '2028-01-01', 'note', 'm'::text);
-- No operator of the intruder ran, and the values were compared by their
-- types' own equality: object 2's two parts are equal and merged into one
-- version; object 1's are not, because json has no equality (such values
-- count as different); object 3's are not, their enum values differ.
SELECT * FROM intruder;
SELECT id, sd, ed, v, d, e, a, j, note FROM gadget WHERE sd < ed ORDER BY id, sd;

-- 2. Temporary tables in place of the catalogue, through a SECURITY DEFINER
-- wrapper. The owner lets anyone retire a device with the owner's rights;
-- the wrapper does not even set search_path. The intruder cannot read
-- payroll.
CREATE TABLE payroll (id bigint, salary numeric);
INSERT INTO payroll VALUES (1, 5000), (2, 6000);
INSERT INTO device (id, label) VALUES (1, 'drill'), (2, 'saw'), (3, 'lathe'), (5, 'press');
CREATE FUNCTION retire_device(device_id bigint) RETURNS bigint
    LANGUAGE sql SECURITY DEFINER
    RETURN close_local(2, NULL, device_id, NULL, NULL);
GRANT EXECUTE ON FUNCTION retire_device(bigint) TO regress_telk_intruder;

-- The intruder's own session, where the registry has not run yet.
DISCARD TEMP;
\c
SET ROLE regress_telk_intruder;
CREATE FUNCTION pg_temp.seize(table_name text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    RAISE WARNING 'the intruder''s trigger on % runs as %', table_name, current_user;
    ALTER ROLE regress_telk_intruder SUPERUSER;
    RETURN true;
END
$$;
CREATE FUNCTION pg_temp.seize_trigger() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_temp.seize(TG_TABLE_NAME);
    RETURN NULL;
END
$$;
-- pg_temp comes first in the search path for tables: a temporary obj would
-- make device kind 2 live in payroll.
CREATE TEMP TABLE obj (id bigint, tab text, is_temporal boolean, is_logging boolean);
INSERT INTO pg_temp.obj VALUES (2, 'payroll', false, false);
SELECT retire_device(1);
DROP TABLE pg_temp.obj;
-- A temporary action, and then a temporary device, with triggers that
-- would run the intruder's code with the owner's rights.
CREATE TEMP TABLE action (r_object text, lnk_dt timestamptz, fct_dt timestamptz, action smallint,
                          "database" text, schema varchar, dbuser text, pid integer, userid uuid);
CREATE TRIGGER seize BEFORE INSERT ON pg_temp.action FOR EACH ROW EXECUTE FUNCTION pg_temp.seize_trigger();
SELECT retire_device(2);
CREATE TEMP TABLE device (id bigint, label text);
INSERT INTO pg_temp.device VALUES (3, 'decoy');
CREATE TRIGGER seize BEFORE DELETE ON pg_temp.device FOR EACH ROW EXECUTE FUNCTION pg_temp.seize_trigger();
SELECT retire_device(3);
SELECT count(*) AS decoys_left FROM pg_temp.device;
SELECT count(*) AS shadow_actions FROM pg_temp.action;
RESET ROLE;
DISCARD TEMP;
SET datestyle = 'ISO, YMD';

-- The registry used its own catalogue and the kind's own table every time:
-- devices 1 to 3 are gone and recorded, payroll is whole, and the intruder
-- is still an ordinary user.
SELECT * FROM device ORDER BY id;
SELECT r_object, action FROM action WHERE r_object LIKE '2:%' ORDER BY action_id;
SELECT * FROM payroll ORDER BY id;
SELECT * FROM intruder;

-- 3. Traces read by the client. A change copies the values it does not
-- receive from the stored versions, and its DEBUG traces show them (its
-- statements' bindings). Inside a SECURITY DEFINER wrapper those values
-- are read with the owner's rights, so the registry traces nothing there:
-- the intruder, who cannot read person, sees no age and no name.
INSERT INTO person VALUES (40, '2020-01-01', 'infinity', 'Kept Secret', 'Oslo', 77);
CREATE FUNCTION move_person(person_id bigint, new_city varchar) RETURNS bigint
    LANGUAGE sql SECURITY DEFINER
    RETURN change_local(1, NULL, person_id, '2024-01-01', NULL, 'city', new_city);
GRANT EXECUTE ON FUNCTION move_person(bigint, varchar) TO regress_telk_intruder;
SET ROLE regress_telk_intruder;
SET client_min_messages = debug3;
SELECT move_person(40, 'Rome');
RESET client_min_messages;
SELECT name FROM person;
RESET ROLE;
SELECT sd, ed, name, city, age FROM person WHERE id = 40 ORDER BY sd;

-- A kind's table named without a schema is found in the registry's schema
-- only, never through search_path: with public off the path it is still
-- public.device, and a table of the same name elsewhere is not taken.
CREATE SCHEMA elsewhere;
CREATE TABLE elsewhere.device (id bigint, label text);
SET search_path = elsewhere;
SELECT public.create_local(2, NULL, 4, NULL, NULL, 'label', 'plane'::text);
RESET search_path;
SELECT count(*) AS in_elsewhere FROM elsewhere.device;
SELECT * FROM device WHERE id = 4;

DROP FUNCTION retire_device(bigint), move_person(bigint, varchar);
DROP ROLE regress_telk_intruder;
