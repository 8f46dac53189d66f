-- libvombra: binary values whose bytes live in files.
\c zeb_demo
SET client_min_messages = warning;
CREATE EXTENSION vombra;
CREATE TABLE document (id int PRIMARY KEY, body vombra);
INSERT INTO document VALUES
    (1, '\x48656c6c6f2c20776f726c6421'),
    (2, decode(repeat('0123456789abcdef', 65536), 'hex')::text::vombra);
-- The text form is the bytea text form: body::text::bytea gives the content.
SELECT id, len(body), md5(body), md5(body) = md5(body::text::bytea) AS same_as_server_md5
FROM document ORDER BY id;
SELECT convert_from(decode(substr(body::text, 3), 'hex'), 'UTF8') AS text_of_1 FROM document WHERE id = 1;
SELECT uuid(body) = body::uuid AS cast_works, txid_created(body) > 0 AS has_txid, lmx_mode(body) AS encrypted,
       regexp_replace(ext_file_path(body), '^.*/vombra/', '<storage>/') AS file
FROM document WHERE id = 1;
-- The vacuum: a file that no row references any more is moved to the trash
-- (the first pass of a database has no window yet and says so at WARNING).
DELETE FROM document WHERE id = 2;
SELECT vvacuum() AS files_moved_to_trash;
SELECT id, len(body) FROM document ORDER BY id;
