\getenv abs_srcdir PG_ABS_SRCDIR
\set fixture :abs_srcdir '/fixtures/registry.sql'
\i :fixture
SET datestyle = 'ISO, YMD';
SET timezone = 'UTC';
-- What every action record holds: the object's reference through uref, the
-- link time, the code, the database, no schema, the session user, the
-- backend and the acting user.
DELETE FROM action;
SELECT create_local_reg(1, NULL, 50, '2020-01-01', NULL, '11111111-2222-3333-4444-555555555555', 'name', 'Eve'::text);
SELECT change_local(1, NULL, 50, '2021-01-01', '2022-01-01', 'name', 'Eva'::text);
SELECT close_local(1, NULL, 50, '2023-01-01', NULL);
SELECT r_object, lnk_dt, action, userid, db_ok, schema_null, user_ok FROM action_log ORDER BY action_id;
SELECT count(*) FILTER (WHERE pid = pg_backend_pid()) AS own_pid,
       count(*) FILTER (WHERE fct_dt BETWEEN now() - interval '1 minute' AND clock_timestamp()) AS fct_recent
FROM action;
-- Without a version start the link time is the clock time of the insert.
SELECT create_local(2, NULL, 51, NULL, NULL, 'label', 'cup'::text);
SELECT abs(extract(epoch FROM fct_dt - lnk_dt)) < 1 AS link_is_clock FROM action WHERE r_object = '2:51';

-- A kind with logging off records nothing and raises nothing.
DELETE FROM action;
SELECT create_local(5, NULL, 1, '2020-01-01', 'infinity', 'note', 'n1'::text);
SELECT change_local(5, NULL, 1, '2021-01-01', NULL, 'note', 'n2'::text);
SELECT close_local(5, NULL, 1, '2022-01-01', NULL);
SELECT sd, ed, note FROM quiet ORDER BY sd, ed;
ALTER TABLE obj ALTER is_logging DROP NOT NULL;
UPDATE obj SET is_logging = NULL WHERE id = 5;
SELECT change_local(5, NULL, 1, '2021-06-01', NULL, 'note', 'n3'::text);
SELECT count(*) AS recorded FROM action;

-- The whole operation is one with the caller's transaction: a failing
-- action insert undoes the change.
UPDATE obj SET is_logging = true WHERE id = 5;
ALTER TABLE action ADD CONSTRAINT no_changes CHECK (action <> 2);
\set VERBOSITY terse
SELECT change_local(5, NULL, 1, '2021-06-01', NULL, 'note', 'n4'::text);
\set VERBOSITY default
ALTER TABLE action DROP CONSTRAINT no_changes;
SELECT sd, ed, note FROM quiet ORDER BY sd, ed;
