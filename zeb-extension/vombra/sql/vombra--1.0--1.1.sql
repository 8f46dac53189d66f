\echo Use "ALTER EXTENSION vombra UPDATE TO '1.1'" to load this file. \quit

-- vombra 1.1. A fresh install runs vombra--1.0.sql and then this script, so
-- an upgraded install and a fresh one are the same by construction; the
-- suite compares their catalogues all the same.

-- What \dT+, \df+ and every GUI show for the objects of 1.0.
COMMENT ON TYPE vombra IS 'binary value whose bytes live in a file of the server''s store (optionally encrypted); the row holds a 72-byte reference';
COMMENT ON FUNCTION vombra_in(cstring) IS 'text input of vombra: bytea''s text form in, a new file written';
COMMENT ON FUNCTION vombra_out(vombra) IS 'text output of vombra: the content in bytea''s text form, read from its file';
COMMENT ON FUNCTION vombra_recv(internal) IS 'binary input of vombra: a 72-byte reference to a file of this database''s store';
COMMENT ON FUNCTION vombra_send(vombra) IS 'binary output of vombra: the 72-byte reference, not the content';
COMMENT ON FUNCTION vombra_create() IS 'placeholder kept for compatibility: does nothing';
COMMENT ON FUNCTION vombra_create_with_data(bytea) IS 'placeholder kept for compatibility: does nothing';
COMMENT ON FUNCTION uuid(vombra) IS 'the UUID that names a vombra value''s file';
COMMENT ON FUNCTION txid_created(vombra) IS 'the id of the transaction that created a vombra value';
COMMENT ON FUNCTION lmx_mode(vombra) IS 'true when a vombra value is stored encrypted by the host''s security service';
COMMENT ON FUNCTION len(vombra) IS 'size in bytes of a vombra value''s content (read from the file''s metadata)';
COMMENT ON FUNCTION md5(vombra) IS 'MD5 digest of a vombra value''s content, as lower-case hexadecimal';
COMMENT ON FUNCTION sha256(vombra) IS 'SHA-256 digest of a vombra value''s content, as lower-case hexadecimal';
COMMENT ON FUNCTION ext_file_dir(vombra) IS 'the directory of the store that holds a vombra value''s file';
COMMENT ON FUNCTION ext_file_path(vombra) IS 'the path of a vombra value''s file in the store';
COMMENT ON FUNCTION trash_file_dir(vombra) IS 'the directory of the trash where the vacuum would move a vombra value''s file';
COMMENT ON FUNCTION trash_file_path(vombra) IS 'the path in the trash where the vacuum would move a vombra value''s file';
COMMENT ON CAST (vombra AS uuid) IS 'the UUID that names a vombra value''s file';
COMMENT ON FUNCTION vvacuum() IS 'one vacuum pass over this database: moves the files that no row references into the trash; returns how many (superuser)';
COMMENT ON FUNCTION vombra_untrash(vombra) IS 'moves a vombra value''s file back from the trash into the store; true when a file was moved (superuser)';

-- The walker behind this function follows any value's nesting; the vacuum
-- pass walks values in C and does not call it, so no role but the
-- extension's owner and those it grants it to needs it.
REVOKE ALL ON FUNCTION vombra_referenced_uuids(anyelement) FROM PUBLIC;
COMMENT ON FUNCTION vombra_referenced_uuids(anyelement) IS
    'The UUIDs of every vombra value inside a value of any type (arrays, composites, domains, ranges)';

-- Comparison by content, as bytea compares: byte by byte, a shorter value
-- before a longer one that starts with it. Two references to the same file
-- are equal without a read; otherwise both files are read (and decrypted)
-- piece by piece. The hash is that of the content's SHA-256 digest.
CREATE FUNCTION vombra_eq(vombra, vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_eq' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_ne(vombra, vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_ne' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_lt(vombra, vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_lt' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_le(vombra, vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_le' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_gt(vombra, vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_gt' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_ge(vombra, vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_ge' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_cmp(vombra, vombra) RETURNS integer
    AS 'MODULE_PATHNAME', 'vombra_cmp' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_hash(vombra) RETURNS integer
    AS 'MODULE_PATHNAME', 'vombra_hash' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_hash_extended(vombra, bigint) RETURNS bigint
    AS 'MODULE_PATHNAME', 'vombra_hash_extended' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

COMMENT ON FUNCTION vombra_eq(vombra, vombra) IS 'true when two vombra values have the same content';
COMMENT ON FUNCTION vombra_ne(vombra, vombra) IS 'true when two vombra values differ in content';
COMMENT ON FUNCTION vombra_lt(vombra, vombra) IS 'true when the first vombra value sorts before the second (as bytea)';
COMMENT ON FUNCTION vombra_le(vombra, vombra) IS 'true when the first vombra value sorts before the second or equals it (as bytea)';
COMMENT ON FUNCTION vombra_gt(vombra, vombra) IS 'true when the first vombra value sorts after the second (as bytea)';
COMMENT ON FUNCTION vombra_ge(vombra, vombra) IS 'true when the first vombra value sorts after the second or equals it (as bytea)';
COMMENT ON FUNCTION vombra_cmp(vombra, vombra) IS 'orders two vombra values by content as bytea does: -1, 0 or 1';
COMMENT ON FUNCTION vombra_hash(vombra) IS 'hash of a vombra value''s content';
COMMENT ON FUNCTION vombra_hash_extended(vombra, bigint) IS 'hash of a vombra value''s content with a seed';

CREATE OPERATOR = (
    LEFTARG = vombra, RIGHTARG = vombra, FUNCTION = vombra_eq,
    COMMUTATOR = =, NEGATOR = <>, RESTRICT = eqsel, JOIN = eqjoinsel, HASHES, MERGES
);
CREATE OPERATOR <> (
    LEFTARG = vombra, RIGHTARG = vombra, FUNCTION = vombra_ne,
    COMMUTATOR = <>, NEGATOR = =, RESTRICT = neqsel, JOIN = neqjoinsel
);
CREATE OPERATOR < (
    LEFTARG = vombra, RIGHTARG = vombra, FUNCTION = vombra_lt,
    COMMUTATOR = >, NEGATOR = >=, RESTRICT = scalarltsel, JOIN = scalarltjoinsel
);
CREATE OPERATOR <= (
    LEFTARG = vombra, RIGHTARG = vombra, FUNCTION = vombra_le,
    COMMUTATOR = >=, NEGATOR = >, RESTRICT = scalarlesel, JOIN = scalarlejoinsel
);
CREATE OPERATOR > (
    LEFTARG = vombra, RIGHTARG = vombra, FUNCTION = vombra_gt,
    COMMUTATOR = <, NEGATOR = <=, RESTRICT = scalargtsel, JOIN = scalargtjoinsel
);
CREATE OPERATOR >= (
    LEFTARG = vombra, RIGHTARG = vombra, FUNCTION = vombra_ge,
    COMMUTATOR = <=, NEGATOR = <, RESTRICT = scalargesel, JOIN = scalargejoinsel
);

COMMENT ON OPERATOR = (vombra, vombra) IS 'equal content';
COMMENT ON OPERATOR <> (vombra, vombra) IS 'different content';
COMMENT ON OPERATOR < (vombra, vombra) IS 'sorts before (by content, as bytea)';
COMMENT ON OPERATOR <= (vombra, vombra) IS 'sorts before or equal (by content, as bytea)';
COMMENT ON OPERATOR > (vombra, vombra) IS 'sorts after (by content, as bytea)';
COMMENT ON OPERATOR >= (vombra, vombra) IS 'sorts after or equal (by content, as bytea)';

CREATE OPERATOR CLASS vombra_ops DEFAULT FOR TYPE vombra USING btree AS
    OPERATOR 1 <,
    OPERATOR 2 <=,
    OPERATOR 3 =,
    OPERATOR 4 >=,
    OPERATOR 5 >,
    FUNCTION 1 vombra_cmp(vombra, vombra);
CREATE OPERATOR CLASS vombra_ops DEFAULT FOR TYPE vombra USING hash AS
    OPERATOR 1 =,
    FUNCTION 1 vombra_hash(vombra),
    FUNCTION 2 vombra_hash_extended(vombra, bigint);

COMMENT ON OPERATOR CLASS vombra_ops USING btree IS 'orders vombra values by content, as bytea';
COMMENT ON OPERATOR CLASS vombra_ops USING hash IS 'hashes vombra values by content';
COMMENT ON OPERATOR FAMILY vombra_ops USING btree IS 'orders vombra values by content, as bytea';
COMMENT ON OPERATOR FAMILY vombra_ops USING hash IS 'hashes vombra values by content';

-- The life of a database's store. With libvombra in shared_preload_libraries,
-- CREATE DATABASE ... TEMPLATE copies the template's store and DROP DATABASE
-- and DROP EXTENSION move the store into the trash of the store root. A
-- database created while the library was not loaded gets its template's
-- store from this function, run in the new database. Superusers only.
CREATE FUNCTION vombra_copy_store(template_database text) RETURNS bigint
    AS 'MODULE_PATHNAME', 'vombra_copy_store' LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION vombra_copy_store(text) FROM PUBLIC;
COMMENT ON FUNCTION vombra_copy_store(text) IS
    'copies the vombra files of the template database into this database''s store; returns the number of files added';

-- Removes the files that have been in the trash for at least older_than:
-- the trash of this database and the trash of the store root (the stores
-- of dropped databases and extensions). A file being read from the trash
-- is kept. Superusers only.
CREATE FUNCTION vombra_empty_trash(older_than interval, OUT files bigint, OUT bytes bigint)
    AS 'MODULE_PATHNAME', 'vombra_empty_trash' LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION vombra_empty_trash(interval) FROM PUBLIC;
COMMENT ON FUNCTION vombra_empty_trash(interval) IS
    'removes vombra files that have been in the trash for at least the given time, except those a reference still names (moved back into the store); returns the files and bytes removed';
-- Temporary tables. Only the session that owns a temporary table can read
-- its rows, so a vacuum pass in another session cannot see the references
-- in it. Every statement that writes such a table with columns able to hold
-- vombra values records the references it wrote here, under the session's
-- process id and temporary schema; a pass keeps them while that session
-- lives and examines their files again once it has ended. A crash ends
-- every session, so the table is unlogged.
CREATE UNLOGGED TABLE vombra_temp_references (
    pid integer NOT NULL,
    temp_schema oid NOT NULL,
    ref uuid NOT NULL
);
CREATE INDEX vombra_temp_references_session ON vombra_temp_references (pid, temp_schema);
REVOKE ALL ON vombra_temp_references FROM PUBLIC;
COMMENT ON TABLE vombra_temp_references IS
    'References to vombra values kept in sessions'' temporary tables, which a vacuum pass of another session cannot read';

-- Trigger function of the statement triggers put on temporary tables:
-- records the references in the rows the statement wrote (its transition
-- table new_rows).
CREATE FUNCTION vombra_note_temp_references() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    -- Whole rows as new_rows.* and qualified names: a column of the table
    -- may be named like anything here.
    INSERT INTO @extschema@.vombra_temp_references (pid, temp_schema, ref)
    SELECT pg_backend_pid(), pg_my_temp_schema(), r.ref
    FROM new_rows, unnest(@extschema@.vombra_referenced_uuids(new_rows.*)) AS r(ref);
    RETURN NULL;
END
$$;
COMMENT ON FUNCTION vombra_note_temp_references() IS
    'Records the vombra references a statement wrote into a temporary table, for the vacuum passes of other sessions';

-- Records the references already in one of the session's own temporary
-- tables (filled by CREATE TABLE AS, rewritten by ALTER TABLE).
CREATE FUNCTION vombra_note_temp_table(rel regclass) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_class c
                   WHERE c.oid = rel AND c.relpersistence = 't' AND c.relnamespace = pg_my_temp_schema()) THEN
        RAISE EXCEPTION 'vombra_note_temp_table: % is not a temporary table of this session', rel
            USING ERRCODE = 'wrong_object_type';
    END IF;
    EXECUTE format('INSERT INTO @extschema@.vombra_temp_references (pid, temp_schema, ref)'
                   ' SELECT pg_catalog.pg_backend_pid(), pg_catalog.pg_my_temp_schema(), r.ref'
                   ' FROM ONLY %s AS t, pg_catalog.unnest(@extschema@.vombra_referenced_uuids(t.*)) AS r(ref)', rel);
END
$$;
COMMENT ON FUNCTION vombra_note_temp_table(regclass) IS
    'Records the vombra references in one of the session''s own temporary tables, for the vacuum passes of other sessions';

-- Whether a value of a type can hold vombra values (the type, or domains,
-- arrays, composites, ranges and multiranges over such types).
CREATE FUNCTION vombra_type_holds_values(regtype) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_type_holds_values' LANGUAGE C STRICT STABLE PARALLEL SAFE;
COMMENT ON FUNCTION vombra_type_holds_values(regtype) IS
    'Whether a value of the type can hold vombra values (domains, arrays, composites, ranges over vombra)';

-- The event trigger: after DDL that can make or change a temporary table
-- able to hold vombra values, puts the two statement triggers on each such
-- table of the session that lacks them and records the references already
-- in the tables the command made or rewrote.
CREATE FUNCTION vombra_watch_temp_tables() RETURNS event_trigger
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    r record;
BEGIN
    IF pg_my_temp_schema() = 0
       OR NOT EXISTS (SELECT FROM pg_class WHERE relnamespace = pg_my_temp_schema() AND relkind IN ('r', 'p')) THEN
        RETURN;
    END IF;
    FOR r IN
        SELECT c.oid AS rel,
               NOT EXISTS (SELECT FROM pg_trigger g
                           WHERE g.tgrelid = c.oid AND g.tgname = 'vombra_temp_references_insert') AS unwatched,
               has_table_privilege(c.oid, 'TRIGGER') AS may_watch,
               c.oid IN (SELECT objid FROM pg_event_trigger_ddl_commands()) AS changed
        FROM pg_class c
        WHERE c.relnamespace = pg_my_temp_schema() AND c.relkind IN ('r', 'p')
          AND EXISTS (SELECT FROM pg_attribute a
                      WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
                        AND @extschema@.vombra_type_holds_values(a.atttypid))
    LOOP
        -- A table of another role of this session (SET ROLE) is left to that
        -- role's own DDL.
        IF r.unwatched AND r.may_watch THEN
            EXECUTE format('CREATE TRIGGER vombra_temp_references_insert AFTER INSERT ON %s'
                           ' REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT'
                           ' EXECUTE FUNCTION @extschema@.vombra_note_temp_references()', r.rel::regclass);
            EXECUTE format('CREATE TRIGGER vombra_temp_references_update AFTER UPDATE ON %s'
                           ' REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT'
                           ' EXECUTE FUNCTION @extschema@.vombra_note_temp_references()', r.rel::regclass);
        END IF;
        IF r.unwatched OR r.changed THEN
            PERFORM @extschema@.vombra_note_temp_table(r.rel::regclass);
        END IF;
    END LOOP;
END
$$;
COMMENT ON FUNCTION vombra_watch_temp_tables() IS
    'Puts the triggers that record vombra references on the session''s temporary tables able to hold them';

CREATE EVENT TRIGGER vombra_watch_temp_tables ON ddl_command_end
    WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO', 'ALTER TABLE', 'ALTER TYPE')
    EXECUTE FUNCTION vombra_watch_temp_tables();
COMMENT ON EVENT TRIGGER vombra_watch_temp_tables IS
    'Watches the session''s temporary tables able to hold vombra values, so that vacuum passes of other sessions keep their values';


-- bytea and vombra. A bytea (a client's bytes sent as a parameter, a bytea
-- column) goes into a vombra column by an assignment cast, which stores it
-- as a new value; a value reads back as bytea by an explicit cast.
CREATE FUNCTION vombra_from_bytea(bytea) RETURNS vombra
    AS 'MODULE_PATHNAME', 'vombra_from_bytea' LANGUAGE C STRICT VOLATILE;
COMMENT ON FUNCTION vombra_from_bytea(bytea) IS 'stores the bytes as a new vombra value (the cast from bytea)';
CREATE FUNCTION vombra_to_bytea(vombra) RETURNS bytea
    AS 'MODULE_PATHNAME', 'vombra_to_bytea' LANGUAGE C STRICT STABLE PARALLEL SAFE;
COMMENT ON FUNCTION vombra_to_bytea(vombra) IS 'the content of a vombra value as bytea (the cast to bytea)';
CREATE CAST (bytea AS vombra) WITH FUNCTION vombra_from_bytea(bytea) AS ASSIGNMENT;
COMMENT ON CAST (bytea AS vombra) IS 'stores bytea as a new vombra value; applied on assignment to a vombra column';
CREATE CAST (vombra AS bytea) WITH FUNCTION vombra_to_bytea(vombra);
COMMENT ON CAST (vombra AS bytea) IS 'reads the content of a vombra value as bytea';

-- A range of a value's content, read from its file without reading the rest
-- (an encrypted value is still read and authenticated whole).
CREATE FUNCTION vombra_read(v vombra, "offset" bigint, length bigint) RETURNS bytea
    AS 'MODULE_PATHNAME', 'vombra_read' LANGUAGE C STRICT STABLE PARALLEL SAFE;
COMMENT ON FUNCTION vombra_read(vombra, bigint, bigint) IS
    'length bytes of a vombra value from byte offset (counted from 0); fewer at its end, none past it';

-- The layout of the current database's value store: 'compact' (every store
-- made by this version), 'nested' (a store made by an earlier one) or
-- 'compact, upgraded from nested'.
CREATE FUNCTION vombra_store_layout() RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_store_layout' LANGUAGE C VOLATILE;
COMMENT ON FUNCTION vombra_store_layout() IS
    'the layout of this database''s value store: compact, nested, or compact upgraded from nested';
-- Upgrades a nested store in place: new values go into the compact layout,
-- older ones stay where they are and still read. Superusers only.
CREATE FUNCTION vombra_upgrade_layout() RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_upgrade_layout' LANGUAGE C VOLATILE;
REVOKE ALL ON FUNCTION vombra_upgrade_layout() FROM PUBLIC;
COMMENT ON FUNCTION vombra_upgrade_layout() IS
    'puts new values of this database''s nested value store into the compact layout; true when it changed';

-- The full vacuum pass: every file of the database, not only those made
-- since the last pass.
CREATE FUNCTION vvacuum("full" boolean) RETURNS bigint
    AS 'MODULE_PATHNAME', 'vvacuum' LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION vvacuum(boolean) FROM PUBLIC;
COMMENT ON FUNCTION vvacuum(boolean) IS
    'One vacuum pass in the current database (with true, a full pass over every file); the number of files moved to the trash';

-- What the store of the current database holds. It walks the database's
-- whole directory tree (about as long as `find` over it): for
-- administrators and monitoring roles, not for every client.
CREATE FUNCTION vombra_store_stats(OUT files bigint, OUT bytes bigint, OUT directories bigint,
                                   OUT trash_files bigint, OUT trash_bytes bigint)
    RETURNS record AS 'MODULE_PATHNAME', 'vombra_store_stats' LANGUAGE C VOLATILE PARALLEL SAFE;
REVOKE ALL ON FUNCTION vombra_store_stats() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION vombra_store_stats() TO pg_monitor;
COMMENT ON FUNCTION vombra_store_stats() IS
    'Value files, bytes and directories of the current database''s store, and the value files and bytes in its trash';

-- Where the file of the value with this UUID lies: 'stored', 'in trash' or
-- 'missing'. Used by vombra_verify.
CREATE FUNCTION vombra_file_state(uuid) RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_file_state' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
REVOKE ALL ON FUNCTION vombra_file_state(uuid) FROM PUBLIC;
COMMENT ON FUNCTION vombra_file_state(uuid) IS
    'Where the file of the value with this UUID lies in the current database''s store: stored, in trash or missing';

-- One row per reference whose file is not in the store: every column of
-- vombra, of a domain over it, or of an array, composite or range holding
-- one, in every table and materialised view that the caller can read. It
-- reads all of them and looks up one directory per reference.
CREATE FUNCTION vombra_verify(OUT "table" regclass, OUT "column" name, OUT ctid tid, OUT uuid uuid,
                              OUT state text)
    RETURNS SETOF record LANGUAGE plpgsql VOLATILE
    SET search_path = pg_catalog, pg_temp
AS $verify$
DECLARE
    vombra_type oid := '@extschema@.vombra'::regtype;
    col record;
BEGIN
    -- The calls below name the extension's functions in its schema, and a
    -- function of the same name that another role declared there for a
    -- type of its own would be chosen over them and run with the caller's
    -- rights.
    IF EXISTS (SELECT FROM pg_proc p
               WHERE p.pronamespace = '@extschema@'::regnamespace
                 AND p.proname IN ('vombra_referenced_uuids', 'vombra_file_state')
                 AND NOT EXISTS (SELECT FROM pg_depend d
                                 WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                                   AND d.refclassid = 'pg_extension'::regclass AND d.deptype = 'e')) THEN
        RAISE EXCEPTION 'vombra_verify: the schema of the extension holds a function of its own name that is not the extension''s'
            USING ERRCODE = 'object_not_in_prerequisite_state',
                  DETAIL = (SELECT string_agg(p.oid::regprocedure::text, ', ') FROM pg_proc p
                            WHERE p.pronamespace = '@extschema@'::regnamespace
                              AND p.proname IN ('vombra_referenced_uuids', 'vombra_file_state')),
                  HINT = 'Drop the function that is not the extension''s, or move it to another schema.';
    END IF;
    FOR col IN
        WITH RECURSIVE edges(child, parent) AS (
            SELECT t.oid, t.typbasetype FROM pg_type t WHERE t.typtype = 'd'
            UNION ALL SELECT t.typarray, t.oid FROM pg_type t WHERE t.typarray <> 0
            UNION ALL SELECT c.reltype, a.atttypid FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid
                      WHERE c.reltype <> 0 AND a.attnum > 0 AND NOT a.attisdropped
            UNION ALL SELECT r.rngtypid, r.rngsubtype FROM pg_range r
            UNION ALL SELECT r.rngmultitypid, r.rngtypid FROM pg_range r
        ), holders(t) AS (
            SELECT vombra_type
            UNION SELECT e.child FROM holders h JOIN edges e ON e.parent = h.t
        )
        SELECT a.attrelid::regclass AS rel, a.attname, a.atttypid
        FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
        WHERE a.attnum > 0 AND NOT a.attisdropped AND a.atttypid IN (SELECT t FROM holders)
          AND (c.relkind = 'r' OR (c.relkind = 'm' AND c.relispopulated))
          AND (c.relpersistence <> 't' OR c.relnamespace = pg_my_temp_schema())
          AND has_column_privilege(a.attrelid, a.attnum, 'SELECT')
        ORDER BY a.attrelid, a.attnum
    LOOP
        -- The library's walker finds the values inside a value of any of
        -- these types, the vombra type itself included. Being strict, it
        -- skips the NULL values; IS NOT NULL would also skip every row
        -- value that has a NULL field, and the references in its others.
        RETURN QUERY EXECUTE format(
            'SELECT * FROM (SELECT %3$L::regclass, %2$L::name, r.ctid, u, @extschema@.vombra_file_state(u) AS s'
            ' FROM ONLY %1$s r, LATERAL pg_catalog.unnest(@extschema@.vombra_referenced_uuids(r.%2$I)) u'
            ' OFFSET 0) x WHERE x.s <> ''stored''',
            col.rel, col.attname, col.rel::oid);
    END LOOP;
END
$verify$;
REVOKE ALL ON FUNCTION vombra_verify() FROM PUBLIC;
COMMENT ON FUNCTION vombra_verify() IS
    'One row per reference in the current database whose file is missing from the store or only in its trash';
