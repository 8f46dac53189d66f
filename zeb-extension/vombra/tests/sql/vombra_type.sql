-- The vombra type: text round trips, files, binary form, settings of the
-- preloaded library.
CREATE EXTENSION vombra;
\set VERBOSITY terse

-- Values of several sizes, the bytea of each kept beside it.
CREATE TABLE src (id int PRIMARY KEY, b bytea);
INSERT INTO src VALUES
    (1, ''),
    (2, '\x00'),
    (3, 'abc'),
    (4, '\x00ff10275c27'),
    (5, (SELECT string_agg(md5(i::text), '') FROM generate_series(1, 40000) i)::bytea),
    (6, (SELECT decode(string_agg(encode(sha256(int4send(i)), 'hex'), ''), 'hex') FROM generate_series(1, 50000) i));
SELECT id, length(b) FROM src ORDER BY id;

SET bytea_output = 'hex';
CREATE TABLE vt (id int, v vombra);
INSERT INTO vt SELECT id, b::text::vombra FROM src;
SELECT id, v::text = b::text AS same_text, length(v::text) AS text_len FROM vt JOIN src USING (id) ORDER BY id;
SELECT v FROM vt WHERE id IN (1, 2, 3, 4) ORDER BY id;

-- The escape form, as input and as output.
SET bytea_output = 'escape';
INSERT INTO vt SELECT id + 10, b::text::vombra FROM src;
SELECT v FROM vt WHERE id IN (1, 2, 3, 4, 11, 12, 13, 14) ORDER BY id;
SELECT count(*) AS all_equal FROM vt JOIN src ON src.id = vt.id % 10 WHERE v::text = b::text;
SET bytea_output = 'hex';
SELECT count(*) AS all_equal_hex FROM vt JOIN src ON src.id = vt.id % 10 WHERE v::text = b::text;

-- Invalid text is the server's own bytea input error; NULL stays NULL.
SELECT '\xZZ'::vombra;
SELECT NULL::vombra IS NULL AS is_null, uuid(NULL::vombra) IS NULL AS uuid_null;

-- Two inputs of the same text: two UUIDs, two files.
CREATE TABLE twins (v vombra);
INSERT INTO twins VALUES ('\x0102'), ('\x0102');
SELECT count(DISTINCT uuid(v)) AS uuids, count(DISTINCT ext_file_path(v)) AS files FROM twins;

-- Sizes and digests against the server's own functions on the same bytes.
SELECT vt.id, len(v) = length(b) AS len_ok, md5(v) = md5(b) AS md5_ok, sha256(v) = encode(sha256(b), 'hex') AS sha_ok
FROM vt JOIN src ON src.id = vt.id % 10 ORDER BY vt.id;
SELECT md5(v), sha256(v), len(v) FROM vt WHERE id = 1;

-- Record fields and the cast to uuid.
SELECT bool_and(v::uuid = uuid(v)) AS cast_ok, bool_and(NOT lmx_mode(v)) AS plain,
       bool_and(uuid(v)::text ~ '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$') AS v4
FROM vt;

-- The creating transaction.
BEGIN;
INSERT INTO vt VALUES (100, '\xaa');
SELECT txid_created(v) = txid_current() % 4294967296 AS current_tx FROM vt WHERE id = 100;
COMMIT;
SELECT count(DISTINCT txid_created(v)) AS one_tx_for_twins FROM twins;

-- Path layout of a new store (compact): {root}/{dbid}/h[1-2]/h[3]/h.{tx_min}
-- for the UUID's 32 digits h, trash under TRASH; the nested layout of older
-- stores is tested in vombra_layout.
CREATE VIEW layout AS
SELECT v, current_setting('vombra.filesystem_storage_path') || '/' ||
          (SELECT oid FROM pg_database WHERE datname = current_database()) AS db,
       replace(uuid(v)::text, '-', '') AS h
FROM vt;
SELECT bool_and(ext_file_dir(v) = db || '/' || substr(h, 1, 2) || '/' || substr(h, 3, 1)) AS dir_ok,
       bool_and(ext_file_path(v) = ext_file_dir(v) || '/' || h || '.' || txid_created(v)) AS file_ok,
       bool_and(trash_file_dir(v) = db || '/TRASH' || substr(ext_file_dir(v), length(db) + 1)) AS trash_dir_ok,
       bool_and(trash_file_path(v) = trash_file_dir(v) || '/' || h || '.' || txid_created(v))
           AS trash_file_ok,
       bool_and((pg_stat_file(ext_file_path(v))).size = len(v)) AS file_exists
FROM layout;
SELECT vombra_store_layout();

-- Binary form: the 72-byte record, received back unchanged.
SELECT length(s) AS len, get_byte(s, 0) AS tag, encode(substring(s FROM 9 FOR 40), 'hex') = repeat('0', 80) AS no_header,
       encode(substring(s FROM 57 FOR 16), 'hex') = replace(uuid(v)::text, '-', '') AS uuid_bytes,
       get_byte(s, 48) + get_byte(s, 49) * 256 + get_byte(s, 50) * 65536 + get_byte(s, 51)::bigint * 16777216
           = txid_created(v) AND get_byte(s, 52) + get_byte(s, 53) + get_byte(s, 54) + get_byte(s, 55) = 0 AS tx_le
FROM (SELECT v, vombra_send(v) AS s FROM vt WHERE id = 3) x;
\copy (SELECT id, v FROM vt WHERE id < 10) TO 'binary.copy' WITH (FORMAT binary)
CREATE TABLE vt_back (id int, v vombra);
\copy vt_back FROM 'binary.copy' WITH (FORMAT binary)
SELECT count(*) AS same_reference FROM vt JOIN vt_back USING (id)
WHERE uuid(vt.v) = uuid(vt_back.v) AND vombra_send(vt.v) = vombra_send(vt_back.v) AND vt.v::text = vt_back.v::text;

-- Any 72 bytes are received unchanged: nothing is checked or read.
\! printf '\120\107\103\117\120\131\012\377\015\012\000\000\000\000\000\000\000\000\000\000\001\000\000\000\110\007\000\000\000\240\241\242\243\244\245\246\247\250\251\252\253\254\255\256\257\260\261\262\263\264\265\266\267\270\271\272\273\274\275\276\277\300\301\302\303\304\305\306\307\310\311\312\313\314\315\316\317\320\321\322\323\324\325\326\327\330\331\332\333\334\335\336\337\340\341\342\343\377\377' > any72.copy
CREATE TABLE any72 (v vombra);
\copy any72 FROM 'any72.copy' WITH (FORMAT binary)
SELECT encode(vombra_send(v), 'hex') AS record, lmx_mode(v), txid_created(v) FROM any72;

-- A removed file: the open error with the file's path.
\getenv tests VOMBRA_TESTS
\i :tests/fixtures/error_text.sql
SELECT ext_file_path(v) AS gone FROM vt WHERE id = 3 \gset
\set rm_cmd 'rm -f ' :gone
COPY (SELECT 1) TO PROGRAM :'rm_cmd';
SELECT error_text('SELECT v::text FROM vt WHERE id = 3', :'gone');
SELECT error_text('SELECT len(v) FROM vt WHERE id = 3', :'gone');
SELECT error_text('SELECT md5(v) FROM vt WHERE id = 3', :'gone');
SELECT error_text('SELECT sha256(v) FROM vt WHERE id = 3', :'gone');
-- The record functions do not need the file.
SELECT uuid(v) IS NOT NULL AS uuid_ok, ext_file_path(v) = :'gone' AS path_ok, lmx_mode(v) FROM vt WHERE id = 3;

-- Placeholders do nothing.
SELECT vombra_create(), vombra_create_with_data('\x01');

-- The settings are fixed at server start: SET is refused, and values are
-- still stored as configured.
SET vombra.filesystem_lmx_mode = '1';
INSERT INTO vt VALUES (200, '\x0b');
SELECT lmx_mode(v) FROM vt WHERE id = 200;
SHOW lmx_mode;
SET lmx_mode = 1;

DROP EXTENSION vombra CASCADE;
