\echo Use "ALTER EXTENSION vombra UPDATE TO '1.1'" to load this file. \quit

-- vombra 1.1. A fresh install runs vombra--1.0.sql and then this script, so
-- an upgraded install and a fresh one are the same by construction; the
-- suite compares their catalogues all the same.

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
    'removes vombra files that have been in the trash for at least the given time; returns the files and bytes removed';
