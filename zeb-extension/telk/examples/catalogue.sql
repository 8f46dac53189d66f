-- Reference catalogue of the telk object registry.
--
-- The registry functions (create_*, change_*, close_*) read the kinds of
-- objects from obj and obj_item, record every operation in action through
-- uref, and write the objects into each kind's own table. Those objects
-- belong to the database, not to the extension: this script is one form
-- that fits what the functions need, to be run (or adapted) once per
-- database after CREATE EXTENSION telk:
--
--   psql -d mydb -f catalogue.sql        (installed as
--                                         $(pg_config --sharedir)/extension/telk_example_catalogue.sql)
--
-- The registry finds these objects in one schema only: the schema the
-- extension is installed in (never through search_path, never in pg_temp).
-- This script therefore creates them there, whatever search_path says.
--
-- What the functions rely on:
--   obj(id, tab, is_temporal, is_logging): one row per kind; tab names the
--       kind's table, with its schema ('sales.person') or without one
--       ('person': then the table is looked up in the extension's schema
--       only). A quoted part keeps its case: 'sales."Person"'.
--   obj_item(up, name, ord): the kind's attributes; name equals a column of
--       the kind's table. Temporal kinds list id, sd and ed too.
--   action(r_object, lnk_dt, fct_dt, action, "database", schema, dbuser,
--       pid, userid): the action log.
--   uref(kind bigint, id bigint) and uref(kind bigint, id uuid): the stored
--       reference of an object in the action log.
-- A kind's table needs a column id (bigint for create_local & co, uuid for
-- create_global & co) and, for temporal kinds, sd and ed of type timestamp,
-- and an index on (id, sd) WHERE sd < ed.
--
-- The script runs as one transaction: the search_path it sets lasts until
-- its end, and the caller's comes back afterwards.

BEGIN;
DO $$
BEGIN
    PERFORM pg_catalog.set_config('search_path', pg_catalog.quote_ident(n.nspname), true)
       FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
      WHERE e.extname = 'telk';
    IF NOT FOUND THEN
        RAISE EXCEPTION 'CREATE EXTENSION telk first';
    END IF;
END
$$;

CREATE TABLE obj (
    id          bigint PRIMARY KEY,
    tab         text NOT NULL UNIQUE,
    is_temporal boolean NOT NULL DEFAULT false,
    is_logging  boolean NOT NULL DEFAULT true,
    description text
);
COMMENT ON TABLE obj IS 'Kinds of registry objects: the table that holds them, whether they keep versions, whether their operations are logged';

CREATE TABLE obj_item (
    up   bigint NOT NULL REFERENCES obj (id) ON DELETE CASCADE,
    name text NOT NULL,
    ord  integer NOT NULL,
    PRIMARY KEY (up, name)
);
COMMENT ON TABLE obj_item IS 'Attributes of a kind: columns of its table, in order (id, sd, ed are always placed first)';

-- A change of the kinds reaches every session at once: sessions keep the
-- kinds they have used, and this trigger tells them to read them again.
-- Enabled ALWAYS, so that it fires also under session_replication_role =
-- replica; without it every registry call reads the catalogue.
CREATE TRIGGER obj_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON obj
    FOR EACH STATEMENT EXECUTE FUNCTION telk_catalogue_changed();
ALTER TABLE obj ENABLE ALWAYS TRIGGER obj_changed;
CREATE TRIGGER obj_item_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON obj_item
    FOR EACH STATEMENT EXECUTE FUNCTION telk_catalogue_changed();
ALTER TABLE obj_item ENABLE ALWAYS TRIGGER obj_item_changed;

-- Action codes: 1 created, 2 changed (new values or a copied version),
-- 3 version cut (its end moved, emptied, or its tail copied), 4 closed.
CREATE TABLE action (
    action_id  bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    r_object   text NOT NULL,
    lnk_dt     timestamptz NOT NULL,
    fct_dt     timestamptz NOT NULL,
    action     smallint NOT NULL,
    "database" text NOT NULL,
    schema     varchar,
    dbuser     text NOT NULL,
    pid        integer NOT NULL,
    userid     uuid
);
CREATE INDEX action_r_object ON action (r_object, fct_dt);
COMMENT ON TABLE action IS 'Log of registry operations: object reference, version start (lnk_dt), time of the operation (fct_dt), action code, who and where';

-- An object reference: the kind id and the object id, as "kind:id".
CREATE FUNCTION uref(kind bigint, id bigint) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    RETURN kind::text || ':' || id::text;
CREATE FUNCTION uref(kind bigint, id uuid) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
    RETURN kind::text || ':' || id::text;
COMMENT ON FUNCTION uref(bigint, bigint) IS 'The reference of an object in the action log: kind id, a colon, object id';
COMMENT ON FUNCTION uref(bigint, uuid) IS 'The reference of an object in the action log: kind id, a colon, object id';
COMMIT;

-- Registering a kind, for example a temporal person with a name and a city:
--
--   CREATE TABLE person (
--       id   bigint GENERATED BY DEFAULT AS IDENTITY,
--       sd   timestamp NOT NULL DEFAULT localtimestamp,
--       ed   timestamp NOT NULL DEFAULT 'infinity',
--       name text,
--       city text
--   );
--   CREATE INDEX person_id_sd ON person (id, sd) WHERE sd < ed;
--   INSERT INTO obj (id, tab, is_temporal) VALUES (1, 'person', true);
--   INSERT INTO obj_item (up, name, ord) VALUES
--       (1, 'id', 0), (1, 'sd', 1), (1, 'ed', 2), (1, 'name', 3), (1, 'city', 4);
