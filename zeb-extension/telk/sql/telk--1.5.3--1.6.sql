\echo Use "ALTER EXTENSION telk UPDATE TO '1.6'" to load this file. \quit

-- The catalogue's trigger: a statement that changes obj or obj_item makes
-- every backend forget the kinds it keeps. Attach it to both tables (the
-- reference catalogue does):
--   CREATE TRIGGER obj_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
--       ON obj FOR EACH STATEMENT EXECUTE FUNCTION telk_catalogue_changed();
--   ALTER TABLE obj ENABLE ALWAYS TRIGGER obj_changed;
-- and the same for obj_item. Without it the registry reads the catalogue
-- on every call.
CREATE FUNCTION telk_catalogue_changed() RETURNS trigger
    AS 'MODULE_PATHNAME', 'telk_catalogue_changed' LANGUAGE C VOLATILE;

-- What \df+ and GUI tools show for each function.
COMMENT ON FUNCTION elog(int4, text) IS
    'Writes a message to the server log at a level from 10 (DEBUG5) to 19 (WARNING); other levels and NULL write nothing';
COMMENT ON FUNCTION debug(text) IS 'Writes a message to the server log at DEBUG1; NULL writes nothing';
COMMENT ON FUNCTION debug2(text) IS 'Writes a message to the server log at DEBUG2; NULL writes nothing';
COMMENT ON FUNCTION debug3(text) IS 'Writes a message to the server log at DEBUG3; NULL writes nothing';
COMMENT ON FUNCTION log(text) IS
    'Writes a message to the server log at LOG (not the logarithm: that is pg_catalog.log); NULL writes nothing';
COMMENT ON FUNCTION info(text) IS 'Sends a message to the client at INFO; NULL sends nothing';
COMMENT ON FUNCTION notice(text) IS 'Sends a message to the client at NOTICE; NULL sends nothing';
COMMENT ON FUNCTION warning(text) IS 'Writes a message at WARNING to the client and the server log; NULL writes nothing';

COMMENT ON FUNCTION telk_version() IS 'The version of the telk library';
COMMENT ON FUNCTION telk_appname() IS 'The name of the library: telk';
COMMENT ON FUNCTION telk_authors() IS 'The authors of the telk library and their contact address';
COMMENT ON FUNCTION telk_autors() IS 'The same as telk_authors()';

COMMENT ON FUNCTION create_local(bigint, text, bigint, timestamp, timestamp) IS
    'Creates an object with a bigint id (kind id, kind table, id or NULL for the default, valid from sd to ed); returns its id';
COMMENT ON FUNCTION create_local(bigint, text, bigint, timestamp, timestamp, "any") IS
    'Creates an object with a bigint id and the attribute name/value pairs that follow; returns its id';
COMMENT ON FUNCTION create_local_reg(bigint, text, bigint, timestamp, timestamp, uuid) IS
    'Creates an object with a bigint id, recording the acting user in the action log; returns its id';
COMMENT ON FUNCTION create_local_reg(bigint, text, bigint, timestamp, timestamp, uuid, "any") IS
    'Creates an object with a bigint id and attribute name/value pairs, recording the acting user; returns its id';
COMMENT ON FUNCTION create_global(bigint, text, uuid, timestamp, timestamp) IS
    'Creates an object with a uuid id (kind id, kind table, id or NULL for the default, valid from sd to ed); returns its id';
COMMENT ON FUNCTION create_global(bigint, text, uuid, timestamp, timestamp, "any") IS
    'Creates an object with a uuid id and the attribute name/value pairs that follow; returns its id';
COMMENT ON FUNCTION create_global_reg(bigint, text, uuid, timestamp, timestamp, uuid) IS
    'Creates an object with a uuid id, recording the acting user in the action log; returns its id';
COMMENT ON FUNCTION create_global_reg(bigint, text, uuid, timestamp, timestamp, uuid, "any") IS
    'Creates an object with a uuid id and attribute name/value pairs, recording the acting user; returns its id';

COMMENT ON FUNCTION change_local(bigint, text, bigint, timestamp, timestamp) IS
    'Changes nothing but checks an object with a bigint id over sd..ed (no pairs given); returns the rows touched';
COMMENT ON FUNCTION change_local(bigint, text, bigint, timestamp, timestamp, "any") IS
    'Sets attributes (name/value pairs) of an object with a bigint id from sd (NULL: now) to ed (NULL: infinity); returns the rows touched';
COMMENT ON FUNCTION change_local_reg(bigint, text, bigint, timestamp, timestamp, uuid) IS
    'As change_local without pairs, recording the acting user; returns the rows touched';
COMMENT ON FUNCTION change_local_reg(bigint, text, bigint, timestamp, timestamp, uuid, "any") IS
    'As change_local, recording the acting user in the action log; returns the rows touched';
COMMENT ON FUNCTION change_global(bigint, text, uuid, timestamp, timestamp) IS
    'As change_local without pairs, for an object with a uuid id; returns the rows touched';
COMMENT ON FUNCTION change_global(bigint, text, uuid, timestamp, timestamp, "any") IS
    'Sets attributes (name/value pairs) of an object with a uuid id from sd (NULL: now) to ed (NULL: infinity); returns the rows touched';
COMMENT ON FUNCTION change_global_reg(bigint, text, uuid, timestamp, timestamp, uuid) IS
    'As change_global without pairs, recording the acting user; returns the rows touched';
COMMENT ON FUNCTION change_global_reg(bigint, text, uuid, timestamp, timestamp, uuid, "any") IS
    'As change_global, recording the acting user in the action log; returns the rows touched';

COMMENT ON FUNCTION close_local(bigint, text, bigint, timestamp, uuid) IS
    'Closes an object with a bigint id: deletes it, or ends its open versions at ed (NULL: now); returns the rows touched';
COMMENT ON FUNCTION close_global(bigint, text, uuid, timestamp, uuid) IS
    'Closes an object with a uuid id: deletes it, or ends its open versions at ed (NULL: now); returns the rows touched';

COMMENT ON FUNCTION telk_catalogue_changed() IS
    'Trigger for the catalogue tables obj and obj_item: makes every session re-read the kinds after a change';
