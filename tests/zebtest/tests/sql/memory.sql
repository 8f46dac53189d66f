-- Who owns server memory while a function has an SPI connection open.
CREATE EXTENSION IF NOT EXISTS zebtest;
-- A result built while the connection is open belongs to the caller, not to
-- the connection: both values survive their connections.
SELECT concat(zebtest_spi_exec('SELECT ''aaaaaaaaaa'''), ' | ', zebtest_spi_exec('SELECT ''bbb'''));
-- Arguments read while a connection is open are copied into the caller's
-- context: short values stored in a table (1-byte header) and compressed ones
-- are copied, a literal is not; each copy is freed after the connection has
-- closed, and later calls find their memory intact.
CREATE TABLE memory_args (id int, t text);
INSERT INTO memory_args VALUES (1, 'short'), (2, repeat('x', 100000)), (3, '');
SELECT id, left(r, 12) AS head, length(r) FROM
    (SELECT id, zebtest_arg_after_connect(t) AS r FROM memory_args) s ORDER BY id;
SELECT zebtest_arg_after_connect(t) FROM memory_args WHERE id = 1 LIMIT 1;
SELECT zebtest_arg_after_connect('literal');
SELECT zebtest_arg_after_connect(t) FROM memory_args WHERE id = 1;
SELECT zebtest_spi_state();
DROP TABLE memory_args;
