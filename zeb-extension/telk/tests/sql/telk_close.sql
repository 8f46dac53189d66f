\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
SET timezone = 'UTC';
CREATE FUNCTION cversions(obj_id bigint)
RETURNS TABLE (sd timestamp, ed timestamp, name text)
LANGUAGE sql AS $$ SELECT sd, ed, name FROM person WHERE id = obj_id ORDER BY sd, ed $$;
CREATE FUNCTION cactions(r text)
RETURNS TABLE (lnk_dt timestamptz, action smallint, userid uuid)
LANGUAGE sql AS $$ SELECT lnk_dt, action, userid FROM action WHERE r_object = r ORDER BY action_id $$;
INSERT INTO person VALUES
    (30, '2020-01-01', '2022-01-01', 'a'), (30, '2022-01-01', '2024-01-01', 'b'),
    (30, '2024-01-01', 'infinity', 'c'), (30, '2019-01-01', '2019-01-01', 'empty'),
    (31, '2020-01-01', '2022-01-01', 'a'), (31, '2022-01-01', 'infinity', 'b'),
    (32, '2020-01-01', '2021-01-01', 'a');

-- Open versions end at the close time; a version that starts later is
-- emptied; earlier and empty versions stay.
SELECT close_local(1, NULL, 30, '2023-01-01', '11111111-2222-3333-4444-555555555555');
SELECT * FROM cversions(30);
SELECT * FROM cactions('1:30');
-- A second close at the same time touches nothing and records nothing.
SELECT close_local(1, NULL, 30, '2023-01-01', NULL);
SELECT count(*) AS actions FROM cactions('1:30');

-- A close time before the first version empties every version.
SELECT close_local(1, 'person', 31, '2010-01-01', NULL);
SELECT * FROM cversions(31);
-- An object whose versions all ended before: nothing to do.
SELECT close_local(1, NULL, 32, '2022-01-01', NULL);
SELECT count(*) AS actions FROM cactions('1:32');
-- Without a close time the open versions end now.
INSERT INTO person VALUES (33, '2020-01-01', 'infinity', 'a');
SELECT close_local(1, NULL, 33, NULL, NULL);
SELECT count(*) AS ended_now FROM person
 WHERE id = 33 AND ed BETWEEN localtimestamp - interval '1 minute' AND localtimestamp;

-- Non-temporal objects are deleted; the close time is ignored and the
-- action's link time is the time of the close.
INSERT INTO device (id, label) VALUES (40, 'old');
SELECT close_local(2, NULL, 40, '1990-01-01', NULL);
SELECT count(*) AS left_over FROM device WHERE id = 40;
SELECT action, lnk_dt > '2000-01-01' AS link_is_now FROM action WHERE r_object = '2:40';
SELECT close_local(2, NULL, 40, NULL, NULL);

-- Global kinds.
INSERT INTO tag VALUES ('d0eebc99-9c0b-4ef8-bb6d-6bb9bd380a44', 'gone');
SELECT close_global(4, NULL, 'd0eebc99-9c0b-4ef8-bb6d-6bb9bd380a44', NULL, NULL);
INSERT INTO document VALUES ('e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a55', '2020-01-01', 'infinity', 'Doc');
SELECT close_global(3, 'document', 'e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a55', '2021-01-01', NULL);
SELECT title, sd, ed FROM document WHERE id = 'e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a55';
SELECT * FROM cactions('3:e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a55');

-- Errors.
SELECT close_local(1, NULL, NULL, NULL, NULL);
SELECT close_local(NULL, NULL, 30, NULL, NULL);
