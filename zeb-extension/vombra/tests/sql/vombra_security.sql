-- Attacks through the SQL surface by a role with a login and no privilege
-- beyond the defaults: forged references through binary input, the
-- settings, the traces a client can ask for.
CREATE EXTENSION vombra;
CREATE ROLE regress_vombra_user LOGIN;
CREATE TABLE secret (v vombra);
INSERT INTO secret VALUES ('\x736563726574');
CREATE TABLE own (v vombra);
GRANT ALL ON own TO regress_vombra_user;
-- A record with every field set: tag, padding, header, transaction, UUID.
\! printf '\120\107\103\117\120\131\012\377\015\012\000\000\000\000\000\000\000\000\000\000\001\000\000\000\110\001\000\000\000\240\241\242\243\244\245\246\247\250\251\252\253\254\255\256\257\260\261\262\263\264\265\266\267\270\271\272\273\274\275\276\277\300\301\302\303\304\305\306\307\310\311\312\313\314\315\316\317\320\321\322\323\324\325\326\327\330\331\332\333\334\335\336\337\340\341\342\343\377\377' > forged.copy

-- Binary input. The user has learnt the reference of a value it may not
-- read (handed over here as a binary COPY file) and loads it into a table
-- of its own, to read the value through it; or loads any 72 bytes.
\copy (SELECT v FROM secret) TO 'secret.copy' WITH (FORMAT binary)
SET ROLE regress_vombra_user;
SELECT v FROM secret;
\copy own FROM 'secret.copy' WITH (FORMAT binary)
\copy own FROM 'forged.copy' WITH (FORMAT binary)
SELECT count(*) AS received FROM own;
-- The text form stays open to everyone: it stores a new file.
INSERT INTO own VALUES ('\x6f776e');
SELECT v FROM own;
RESET ROLE;
-- Roles trusted to read the server's files may send the binary form.
GRANT pg_read_server_files TO regress_vombra_user;
SET ROLE regress_vombra_user;
\copy own FROM 'secret.copy' WITH (FORMAT binary)
SELECT v FROM own ORDER BY v::text;
RESET ROLE;
REVOKE pg_read_server_files FROM regress_vombra_user;
\copy own FROM 'forged.copy' WITH (FORMAT binary)
SELECT count(*) AS superuser_received FROM own WHERE uuid(v) = 'd4d5d6d7-d8d9-dadb-dcdd-dedfe0e1e2e3';

-- Settings: fixed in the server's configuration; the storage root and the
-- encryption switch are not even shown to the user; the prefix is reserved.
SET ROLE regress_vombra_user;
SET vombra.filesystem_storage_path = '/tmp';
SET vombra.filesystem_lmx_mode = 0;
SELECT set_config('vombra.filesystem_lmx_mode', '0', true);
SET vombra.worker_restart_time = 1;
SET vombra.databases_for_vacuuming = 'regress';
SET vombra.filesystem_storage_pat = '/tmp';
SHOW vombra.filesystem_storage_path;
SHOW vombra.filesystem_lmx_mode;
SELECT current_setting('vombra.filesystem_storage_path');
SHOW vombra.worker_restart_time;
ALTER ROLE regress_vombra_user SET vombra.filesystem_storage_path = '/tmp';
RESET ROLE;
SELECT name, context, vartype, setting = current_setting(name) AS shown_as_read FROM pg_settings
WHERE name LIKE 'vombra.%' ORDER BY name;

-- Traces: a client that raises client_min_messages sees the UUID of a
-- value, never its transaction or its encryption header.
CREATE TABLE traced (v vombra);
\copy traced FROM 'forged.copy' WITH (FORMAT binary)
GRANT SELECT ON traced TO regress_vombra_user;
SET ROLE regress_vombra_user;
SET client_min_messages = debug3;
SELECT uuid(v) IS NOT NULL AS u, txid_created(v) <> 0 AS t, lmx_mode(v) AS l FROM traced;
RESET client_min_messages;
RESET ROLE;

DROP TABLE secret, own, traced;
DROP EXTENSION vombra;
DROP ROLE regress_vombra_user;
