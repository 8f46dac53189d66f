-- A table name read from a column is copied (detoasted) after the registry
-- has connected; the copy belongs to the caller and is freed only after the
-- connection has closed, so the next calls find memory intact.
CREATE EXTENSION telk;
\getenv abs_srcdir PG_ABS_SRCDIR
\set catalogue :abs_srcdir '/../examples/catalogue.sql'
\set ECHO none
\i :catalogue
\set ECHO all
CREATE TABLE thing (id bigint PRIMARY KEY, label text);
INSERT INTO obj (id, tab, is_temporal, is_logging) VALUES (1, 'thing', false, false);
INSERT INTO obj_item (up, name, ord) VALUES (1, 'id', 0), (1, 'label', 1);
INSERT INTO thing SELECT g, 'thing ' || g FROM generate_series(1, 10) g;
CREATE TABLE args (t text);
INSERT INTO args VALUES ('thing'), ('thing');
SELECT close_local(NULL, t, 7, NULL, NULL) FROM args LIMIT 1;
SELECT close_local(NULL, 'thing', 8, NULL, NULL);
SELECT g, sum(close_local(NULL, t, g, NULL, NULL)) AS closed
  FROM args, generate_series(1, 3) g GROUP BY g ORDER BY g;
SELECT id FROM thing ORDER BY id;
