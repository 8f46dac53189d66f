\echo Use "CREATE EXTENSION vombra" to load this file. \quit

-- The vombra type: a fixed 72-byte reference to a value whose bytes live in
-- a file of the server's file store. The text form is the content in the
-- bytea text form; the binary form is the reference itself.

CREATE TYPE vombra;

-- Input writes a new file (STABLE as I/O functions are expected to be; it
-- is never folded because every call draws a new UUID from its argument).
CREATE FUNCTION vombra_in(cstring) RETURNS vombra
    AS 'MODULE_PATHNAME', 'vombra_in' LANGUAGE C STRICT STABLE;
CREATE FUNCTION vombra_out(vombra) RETURNS cstring
    AS 'MODULE_PATHNAME', 'vombra_out' LANGUAGE C STRICT STABLE PARALLEL SAFE;
CREATE FUNCTION vombra_recv(internal) RETURNS vombra
    AS 'MODULE_PATHNAME', 'vombra_recv' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION vombra_send(vombra) RETURNS bytea
    AS 'MODULE_PATHNAME', 'vombra_send' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

CREATE TYPE vombra (
    INTERNALLENGTH = 72,
    INPUT = vombra_in,
    OUTPUT = vombra_out,
    RECEIVE = vombra_recv,
    SEND = vombra_send,
    ALIGNMENT = double,
    STORAGE = plain,
    CATEGORY = 'U'
);

-- Placeholders: no work.
CREATE FUNCTION vombra_create() RETURNS void
    AS 'MODULE_PATHNAME', 'vombra_create' LANGUAGE C STRICT;
CREATE FUNCTION vombra_create_with_data(bytea) RETURNS void
    AS 'MODULE_PATHNAME', 'vombra_create_with_data' LANGUAGE C STRICT;

-- Utility functions.
CREATE FUNCTION uuid(vombra) RETURNS uuid
    AS 'MODULE_PATHNAME', 'vombra_uuid' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION txid_created(vombra) RETURNS bigint
    AS 'MODULE_PATHNAME', 'vombra_txid_created' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION lmx_mode(vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_lmx_mode' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION len(vombra) RETURNS bigint
    AS 'MODULE_PATHNAME', 'vombra_len' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION md5(vombra) RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_md5' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION sha256(vombra) RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_sha256' LANGUAGE C STRICT VOLATILE PARALLEL SAFE;
CREATE FUNCTION ext_file_dir(vombra) RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_ext_file_dir' LANGUAGE C STRICT STABLE PARALLEL SAFE;
CREATE FUNCTION ext_file_path(vombra) RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_ext_file_path' LANGUAGE C STRICT STABLE PARALLEL SAFE;
CREATE FUNCTION trash_file_dir(vombra) RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_trash_file_dir' LANGUAGE C STRICT STABLE PARALLEL SAFE;
CREATE FUNCTION trash_file_path(vombra) RETURNS text
    AS 'MODULE_PATHNAME', 'vombra_trash_file_path' LANGUAGE C STRICT STABLE PARALLEL SAFE;

-- The vacuum pass writes column::uuid.
CREATE CAST (vombra AS uuid) WITH FUNCTION uuid(vombra);

-- One vacuum pass over the current database: moves the files of values that
-- nothing references into the trash; returns the number moved. Superusers
-- only (checked inside as well).
CREATE FUNCTION vvacuum() RETURNS bigint
    AS 'MODULE_PATHNAME', 'vvacuum' LANGUAGE C VOLATILE;
REVOKE ALL ON FUNCTION vvacuum() FROM PUBLIC;

-- The UUIDs of every vombra value inside a value of any type (arrays,
-- composites, domains); the vacuum pass reads array and composite columns
-- through it.
CREATE FUNCTION vombra_referenced_uuids(anyelement) RETURNS uuid[]
    AS 'MODULE_PATHNAME', 'vombra_referenced_uuids' LANGUAGE C STRICT IMMUTABLE PARALLEL SAFE;

-- Moves a value's file back from the trash into the store (the way back
-- from a mistaken move); true when a file was moved back.
CREATE FUNCTION vombra_untrash(vombra) RETURNS boolean
    AS 'MODULE_PATHNAME', 'vombra_untrash' LANGUAGE C STRICT VOLATILE;
REVOKE ALL ON FUNCTION vombra_untrash(vombra) FROM PUBLIC;
