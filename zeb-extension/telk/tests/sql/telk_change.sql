\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
SET timezone = 'UTC';
-- Each case starts from fresh objects of kind 1 (person, temporal) and shows
-- the versions and the action records of the object afterwards.
CREATE FUNCTION versions(obj_id bigint)
RETURNS TABLE (sd timestamp, ed timestamp, name text, city varchar, age integer)
LANGUAGE sql AS $$ SELECT sd, ed, name, city, age FROM person WHERE id = obj_id ORDER BY sd, ed $$;
CREATE FUNCTION actions(obj_id bigint)
RETURNS TABLE (lnk_dt timestamptz, action smallint, userid uuid)
LANGUAGE sql AS $$ SELECT lnk_dt, action, userid FROM action WHERE r_object = '1:' || obj_id ORDER BY action_id $$;
CREATE FUNCTION fresh(obj_id bigint) RETURNS void LANGUAGE sql AS $$
    DELETE FROM person WHERE id = obj_id;
    DELETE FROM action WHERE r_object = '1:' || obj_id;
    INSERT INTO person VALUES (obj_id, '2020-01-01', '2030-01-01', 'Ann', 'Oslo', 30);
$$;

-- Strictly inside one version: the version is cut (3), the new values (2)
-- and the copy of the tail (2).
SELECT fresh(10);
SELECT change_local(1, NULL, 10, '2022-01-01', '2023-01-01', 'city', 'Rome'::varchar);
SELECT * FROM versions(10);
SELECT * FROM actions(10);

-- Starting exactly on the version's start: no cut on the left; the head is
-- emptied and the tail split off.
SELECT fresh(11);
SELECT change_local(1, 'person', 11, '2020-01-01', '2023-01-01', 'age', 31);
SELECT * FROM versions(11);
SELECT * FROM actions(11);

-- Over two contiguous versions: each new part keeps the unsent values of
-- its own stored version ...
SELECT fresh(12);
SELECT change_local(1, NULL, 12, '2025-01-01', NULL, 'city', 'Rome'::varchar);
SELECT change_local(1, NULL, 12, '2023-01-01', '2027-01-01', 'age', 40);
SELECT * FROM versions(12);
-- ... and parts that end up equal are merged into one.
SELECT fresh(13);
SELECT change_local(1, NULL, 13, '2025-01-01', NULL, 'city', 'Rome'::varchar);
SELECT change_local(1, NULL, 13, '2023-01-01', '2027-01-01', 'city', 'Bern'::varchar);
SELECT * FROM versions(13);

-- Up to plus infinity: the change is cut at every border it crosses, each
-- part keeps its own unsent values, and the last part runs on without end.
SELECT fresh(14);
SELECT change_local(1, NULL, 14, '2022-01-01', '2024-01-01', 'age', 31);
SELECT change_local(1, NULL, 14, '2021-01-01', NULL, 'name', 'Anna'::text);
SELECT * FROM versions(14);
SELECT * FROM actions(14);

-- Without sd the change starts now.
SELECT fresh(15);
UPDATE person SET ed = 'infinity' WHERE id = 15;
SELECT change_local(1, NULL, 15, NULL, NULL, 'age', 50);
SELECT count(*) AS versions_from_now FROM person
 WHERE id = 15 AND age = 50 AND ed = 'infinity' AND sd BETWEEN localtimestamp - interval '1 minute' AND localtimestamp;

-- NULL sent is written; a value not sent is kept.
SELECT fresh(16);
SELECT change_local(1, NULL, 16, '2024-01-01', NULL, 'city', NULL::varchar);
SELECT * FROM versions(16);

-- Stored values equal under the type's equality but not in their bits
-- (varchar is compared through text's operator) merge too.
SELECT fresh(17);
SELECT change_local(1, NULL, 17, '2024-01-01', NULL, 'age', 31);
SELECT change_local(1, NULL, 17, '2022-01-01', NULL, 'age', 32);
SELECT * FROM versions(17);

-- Merging compares values through their type's equality, not their bytes:
-- the numerics 1.0 and 1.00 are stored differently but are equal, so the
-- two parts of a change across their border (nothing sent: each part keeps
-- its own stored value) merge into one version; 1.0 and 1.5 stay apart.
INSERT INTO reg."Contract" VALUES
    (2, '2020-01-01', '2025-01-01', 1.0), (2, '2025-01-01', '2030-01-01', 1.00),
    (3, '2020-01-01', '2025-01-01', 1.0), (3, '2025-01-01', '2030-01-01', 1.5);
SELECT change_local(6, NULL, 2, '2022-01-01', '2028-01-01');
SELECT change_local(6, NULL, 3, '2022-01-01', '2028-01-01');
SELECT id, sd, ed, "Amount" FROM reg."Contract" WHERE id IN (2, 3) AND sd < ed ORDER BY id, sd;

-- A change over a gap between two versions leaves the gap uncovered, also
-- when the two new parts are equal.
SELECT fresh(18);
INSERT INTO person VALUES (18, '2032-01-01', '2040-01-01', 'Ann', 'Oslo', 30);
SELECT change_local(1, NULL, 18, '2025-01-01', '2035-01-01', 'age', 33);
SELECT * FROM versions(18);

-- The pairs passed as one array; the acting user goes into the records.
SELECT fresh(19);
SELECT change_local_reg(1, NULL, 19, '2022-01-01', NULL, '11111111-2222-3333-4444-555555555555',
                        VARIADIC ARRAY['name', 'Ada']);
SELECT * FROM versions(19);
SELECT * FROM actions(19);

-- Global temporal kind.
INSERT INTO document VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2020-01-01', 'infinity', 'Plan');
SELECT change_global(3, NULL, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2024-01-01', '2025-01-01', 'title', 'Plan B'::text);
SELECT title, sd, ed FROM document WHERE id = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11' ORDER BY sd, ed;
SELECT change_global_reg(3, NULL, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2024-01-01', '2025-01-01',
                         NULL, 'title', 'Plan C'::text);
SELECT title, sd, ed FROM document WHERE id = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11' AND sd < ed ORDER BY sd;

-- A quoted table in another schema with a mixed-case attribute.
INSERT INTO reg."Contract" VALUES (1, '2020-01-01', 'infinity', 12.5);
SELECT change_local(6, NULL, 1, '2021-01-01', NULL, 'AMOUNT', 13);
SELECT * FROM reg."Contract" WHERE id = 1 ORDER BY sd, ed;

-- Non-temporal kinds are updated in place; an object that does not exist
-- is not changed and nothing is recorded.
INSERT INTO device (id, label) VALUES (7, 'lamp');
INSERT INTO tag VALUES ('b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a22', 'red');
SELECT change_local(2, NULL, 7, NULL, NULL, 'weight', 9, 'label', 'bulb'::text);
SELECT * FROM device WHERE id = 7;
SELECT change_local(2, NULL, 999, NULL, NULL, 'weight', 9);
SELECT r_object, action FROM action WHERE r_object IN ('2:7', '2:999') ORDER BY action_id;
SELECT change_global(4, NULL, 'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a22', NULL, NULL, 'name', 'green'::text);
SELECT * FROM tag WHERE id = 'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a22';

-- Errors.
SELECT fresh(20);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 'sd', '2021-01-01'::timestamp);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 'ID', 5);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 'colour', 'red'::text);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 'name=$1; drop table person; --', 'x'::text);
SELECT change_local(2, NULL, 7, NULL, NULL, 'label', 'x'::text, 'id', 1);
-- Names of other types are rendered as text (and match nothing here).
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, -5, 1);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 70000000000, 1);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 'Ab'::varchar, 1);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, '2021-02-03 04:05:06.7'::timestamp, 1);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, '11111111-2222-3333-4444-555555555555'::uuid, 1);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 'age'::bpchar, 1);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, NULL::text, 1);
SELECT change_local(1, NULL, 20, '2031-01-01', '2032-01-01', 'age', 1);
SELECT change_local(1, NULL, 999, '2022-01-01', NULL, 'age', 1);
SELECT change_local(1, NULL, NULL, '2022-01-01', NULL, 'age', 1);
SELECT change_local(1, NULL, 20, '2022-01-01', NULL, 'age');
SELECT * FROM versions(20);
SELECT count(*) AS actions FROM actions(20);
