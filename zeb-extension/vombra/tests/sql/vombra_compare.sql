-- vombra values compare by content, as bytea does: =, <>, ordering, hashing,
-- DISTINCT, GROUP BY, UNION, ORDER BY, joins, and indexes.
CREATE EXTENSION IF NOT EXISTS vombra;
CREATE TABLE cmp_t (id int, v vombra, b bytea);
INSERT INTO cmp_t
SELECT id, b::text::vombra, b
FROM (VALUES (1, '\x'::bytea), (2, '\x00'), (3, '\x0001'), (4, '\x01'), (5, '\x0001'),
             (6, '\xff'), (7, '\x'), (8, NULL), (9, decode(repeat('ab', 200000), 'hex')),
             (10, decode(repeat('ab', 199999) || 'ac', 'hex'))) AS s(id, b);

-- Every pair compares as the bytea contents compare.
SELECT count(*) AS pairs,
       count(*) FILTER (WHERE (x.v = y.v) IS DISTINCT FROM (x.b = y.b)) AS eq_wrong,
       count(*) FILTER (WHERE (x.v <> y.v) IS DISTINCT FROM (x.b <> y.b)) AS ne_wrong,
       count(*) FILTER (WHERE (x.v < y.v) IS DISTINCT FROM (x.b < y.b)) AS lt_wrong,
       count(*) FILTER (WHERE (x.v <= y.v) IS DISTINCT FROM (x.b <= y.b)) AS le_wrong,
       count(*) FILTER (WHERE (x.v > y.v) IS DISTINCT FROM (x.b > y.b)) AS gt_wrong,
       count(*) FILTER (WHERE (x.v >= y.v) IS DISTINCT FROM (x.b >= y.b)) AS ge_wrong,
       count(*) FILTER (WHERE vombra_cmp(x.v, y.v) IS DISTINCT FROM sign(byteacmp(x.b, y.b))::int) AS cmp_wrong,
       count(*) FILTER (WHERE x.b = y.b AND vombra_hash(x.v) <> vombra_hash(y.v)) AS hash_wrong,
       count(*) FILTER (WHERE x.b = y.b AND vombra_hash_extended(x.v, 7) <> vombra_hash_extended(y.v, 7)) AS hashx_wrong
FROM cmp_t x, cmp_t y;

-- A value equals itself (the same file) and a copy of its reference.
SELECT v = v AS same_ref FROM cmp_t WHERE id = 3;

-- ORDER BY, DISTINCT, GROUP BY and UNION give what bytea gives.
SELECT id, v FROM cmp_t WHERE id < 9 ORDER BY v, id;
SELECT v FROM cmp_t WHERE id < 9 ORDER BY v DESC NULLS LAST, id;
SELECT DISTINCT v FROM cmp_t WHERE id < 9 ORDER BY v;
SELECT v, count(*) FROM cmp_t WHERE id < 9 GROUP BY v ORDER BY v;
SELECT v FROM cmp_t WHERE id IN (2, 3) UNION SELECT v FROM cmp_t WHERE id IN (3, 4, 5) ORDER BY 1;
SELECT count(*) FROM (SELECT DISTINCT v FROM cmp_t) s;

-- The hash and the sort paths both.
SET enable_sort = off;
SELECT v, count(*) FROM cmp_t WHERE id < 9 GROUP BY v ORDER BY v;
RESET enable_sort;
SET enable_hashagg = off;
SELECT v, count(*) FROM cmp_t WHERE id < 9 GROUP BY v ORDER BY v;
RESET enable_hashagg;
SET enable_mergejoin = off;
SET enable_nestloop = off;
SELECT x.id, y.id FROM cmp_t x JOIN cmp_t y ON x.v = y.v WHERE x.id < y.id ORDER BY 1, 2;
RESET enable_mergejoin;
RESET enable_nestloop;

-- Indexes of both kinds.
CREATE INDEX cmp_t_btree ON cmp_t (v);
CREATE INDEX cmp_t_hash ON cmp_t USING hash (v);
SET enable_seqscan = off;
SELECT id FROM cmp_t WHERE v = '\x0001'::bytea::text::vombra ORDER BY id;
RESET enable_seqscan;

-- An unprivileged role compares its own values.
CREATE ROLE cmp_user;
GRANT ALL ON cmp_t TO cmp_user;
SET ROLE cmp_user;
SELECT count(DISTINCT v) FROM cmp_t;
RESET ROLE;
DROP TABLE cmp_t;
DROP ROLE cmp_user;
