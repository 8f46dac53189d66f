\echo Use "CREATE EXTENSION telk" to load this file. \quit

-- Server log functions. Non-strict: a NULL level or message logs nothing.
-- Their C symbols carry the prefix telk_, their SQL names do not.
CREATE FUNCTION elog(level int4, message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_elog' LANGUAGE C VOLATILE PARALLEL SAFE;
CREATE FUNCTION debug(message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_debug' LANGUAGE C VOLATILE PARALLEL SAFE;
CREATE FUNCTION debug2(message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_debug2' LANGUAGE C VOLATILE PARALLEL SAFE;
CREATE FUNCTION debug3(message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_debug3' LANGUAGE C VOLATILE PARALLEL SAFE;
CREATE FUNCTION log(message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_log' LANGUAGE C VOLATILE PARALLEL SAFE;
CREATE FUNCTION info(message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_info' LANGUAGE C VOLATILE PARALLEL SAFE;
CREATE FUNCTION notice(message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_notice' LANGUAGE C VOLATILE PARALLEL SAFE;
CREATE FUNCTION warning(message text) RETURNS void
    AS 'MODULE_PATHNAME', 'telk_warning' LANGUAGE C VOLATILE PARALLEL SAFE;

-- Module information.
CREATE FUNCTION telk_version() RETURNS text
    AS 'MODULE_PATHNAME', 'telk_version' LANGUAGE C STABLE STRICT PARALLEL SAFE;
CREATE FUNCTION telk_appname() RETURNS text
    AS 'MODULE_PATHNAME', 'telk_appname' LANGUAGE C STABLE STRICT PARALLEL SAFE;
CREATE FUNCTION telk_authors() RETURNS text
    AS 'MODULE_PATHNAME', 'telk_authors' LANGUAGE C STABLE STRICT PARALLEL SAFE;
CREATE FUNCTION telk_autors() RETURNS text
    AS 'MODULE_PATHNAME', 'telk_autors' LANGUAGE C STABLE STRICT PARALLEL SAFE;

-- Registry of business objects. The registry works on the database's
-- catalogue tables obj and obj_item, its action table and its function uref
-- (see examples/catalogue.sql for a reference catalogue). Every function is
-- non-strict: a NULL kind id or table name selects the kind by the other
-- one, a NULL sd/ed/user means "not given".
--
-- Create: the new object's id. Arguments: kind id, kind table, id (NULL:
-- the table's default), sd, ed (temporal kinds only), [acting user], then
-- attribute name/value pairs.
CREATE FUNCTION create_local(obj bigint, tab text, id bigint, sd timestamp, ed timestamp)
    RETURNS int8 AS 'MODULE_PATHNAME', 'create_local' LANGUAGE C VOLATILE;
CREATE FUNCTION create_local(obj bigint, tab text, id bigint, sd timestamp, ed timestamp, VARIADIC attrs "any")
    RETURNS int8 AS 'MODULE_PATHNAME', 'create_local' LANGUAGE C VOLATILE;
CREATE FUNCTION create_local_reg(obj bigint, tab text, id bigint, sd timestamp, ed timestamp, userid uuid)
    RETURNS int8 AS 'MODULE_PATHNAME', 'create_local_reg' LANGUAGE C VOLATILE;
CREATE FUNCTION create_local_reg(obj bigint, tab text, id bigint, sd timestamp, ed timestamp, userid uuid,
                                 VARIADIC attrs "any")
    RETURNS int8 AS 'MODULE_PATHNAME', 'create_local_reg' LANGUAGE C VOLATILE;
CREATE FUNCTION create_global(obj bigint, tab text, id uuid, sd timestamp, ed timestamp)
    RETURNS uuid AS 'MODULE_PATHNAME', 'create_global' LANGUAGE C VOLATILE;
CREATE FUNCTION create_global(obj bigint, tab text, id uuid, sd timestamp, ed timestamp, VARIADIC attrs "any")
    RETURNS uuid AS 'MODULE_PATHNAME', 'create_global' LANGUAGE C VOLATILE;
CREATE FUNCTION create_global_reg(obj bigint, tab text, id uuid, sd timestamp, ed timestamp, userid uuid)
    RETURNS uuid AS 'MODULE_PATHNAME', 'create_global_reg' LANGUAGE C VOLATILE;
CREATE FUNCTION create_global_reg(obj bigint, tab text, id uuid, sd timestamp, ed timestamp, userid uuid,
                                  VARIADIC attrs "any")
    RETURNS uuid AS 'MODULE_PATHNAME', 'create_global_reg' LANGUAGE C VOLATILE;

-- Change: the number of rows touched. For a temporal kind the new values
-- apply from sd (NULL: now) to ed (NULL: plus infinity).
CREATE FUNCTION change_local(obj bigint, tab text, id bigint, sd timestamp, ed timestamp)
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_local' LANGUAGE C VOLATILE;
CREATE FUNCTION change_local(obj bigint, tab text, id bigint, sd timestamp, ed timestamp, VARIADIC attrs "any")
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_local' LANGUAGE C VOLATILE;
CREATE FUNCTION change_local_reg(obj bigint, tab text, id bigint, sd timestamp, ed timestamp, userid uuid)
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_local_reg' LANGUAGE C VOLATILE;
CREATE FUNCTION change_local_reg(obj bigint, tab text, id bigint, sd timestamp, ed timestamp, userid uuid,
                                 VARIADIC attrs "any")
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_local_reg' LANGUAGE C VOLATILE;
CREATE FUNCTION change_global(obj bigint, tab text, id uuid, sd timestamp, ed timestamp)
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_global' LANGUAGE C VOLATILE;
CREATE FUNCTION change_global(obj bigint, tab text, id uuid, sd timestamp, ed timestamp, VARIADIC attrs "any")
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_global' LANGUAGE C VOLATILE;
CREATE FUNCTION change_global_reg(obj bigint, tab text, id uuid, sd timestamp, ed timestamp, userid uuid)
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_global_reg' LANGUAGE C VOLATILE;
CREATE FUNCTION change_global_reg(obj bigint, tab text, id uuid, sd timestamp, ed timestamp, userid uuid,
                                  VARIADIC attrs "any")
    RETURNS bigint AS 'MODULE_PATHNAME', 'change_global_reg' LANGUAGE C VOLATILE;

-- Close: the number of rows touched. A non-temporal object is deleted; the
-- open versions of a temporal one end at ed (NULL: now).
CREATE FUNCTION close_local(obj bigint, tab text, id bigint, ed timestamp, userid uuid)
    RETURNS bigint AS 'MODULE_PATHNAME', 'close_local' LANGUAGE C VOLATILE;
CREATE FUNCTION close_global(obj bigint, tab text, id uuid, ed timestamp, userid uuid)
    RETURNS bigint AS 'MODULE_PATHNAME', 'close_global' LANGUAGE C VOLATILE;
