-- The SPI client: results, errors, nesting and recovery after server errors.
CREATE EXTENSION IF NOT EXISTS zebtest;
CREATE TABLE t (id int PRIMARY KEY, v text);
INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 5) g;
SELECT zebtest_spi_exec('SELECT v FROM t ORDER BY id');
SELECT zebtest_spi_exec('UPDATE t SET v = v || ''!'' WHERE id <= 3');
SELECT zebtest_spi_exec('UPDATE t SET v = v WHERE id = 1 RETURNING v');
SELECT zebtest_spi_exec('SELECT NULL::text');
SELECT zebtest_spi_exec('CREATE TEMP TABLE tt (x int)');
SELECT zebtest_spi_into_dataset('UPDATE t SET v = v WHERE id = 2');
-- Result codes outside the known set.
SELECT zebtest_output_from_code(10);
SELECT zebtest_output_from_code(-6);
SELECT zebtest_output_from_code(4);
-- A server error inside a statement reaches the client with its own
-- SQLSTATE, message, detail and hint; the connection guard and the counters
-- of the SPI client are consistent afterwards.
SELECT zebtest_dropped() AS dropped_before \gset
SELECT zebtest_error($$SELECT zebtest_spi_exec('SELECT 1/0')$$);
SELECT zebtest_error($$SELECT zebtest_spi_exec('INSERT INTO t VALUES (1, ''dup'')')$$);
SELECT zebtest_error($$SELECT zebtest_spi_exec('SELECT nosuchfunction(1)')$$);
SELECT zebtest_error($$SELECT zebtest_spi_exec('DO $x$ BEGIN RAISE EXCEPTION USING ERRCODE = ''P0042'', MESSAGE = ''custom'', DETAIL = ''the detail'', HINT = ''the hint''; END $x$')$$);
SELECT zebtest_dropped() - :dropped_before AS destructors_run;
SELECT zebtest_spi_exec('SELECT 1/0');
SELECT zebtest_spi_state();
SELECT zebtest_spi_exec('SELECT count(*) FROM t');
-- A statement that calls back into the library opens a nested connection.
SELECT zebtest_spi_exec('SELECT zebtest_spi_state()');
SELECT zebtest_spi_exec($$SELECT zebtest_spi_exec('SELECT 1/0')$$);
SELECT zebtest_spi_state();
-- Order faults.
SELECT zebtest_nesting_fault();
SELECT zebtest_double_connect();
SELECT zebtest_spi_state();
-- Rollback inside a non-atomic connection (a procedure called outside a
-- transaction block) ends the transaction; the next statement runs in a new
-- one.
CREATE TABLE rollback_target (v text);
CALL zebtest_rollback();
SELECT v FROM rollback_target;
-- Inside a transaction block the connection cannot end the transaction.
BEGIN;
CALL zebtest_rollback();
ROLLBACK;
SELECT zebtest_spi_state();
-- Nor can a function, whatever its connection asked for.
SELECT zebtest_rollback_in_function();
SELECT v FROM rollback_target;
-- A connection whose destructor never ran (left by an error that skipped
-- C++ frames) is ended by the server with its transaction or subtransaction,
-- and the client's access lock and nesting level follow: later connections
-- work.
SELECT zebtest_leak_connection(true);
SELECT zebtest_spi_state();
SELECT zebtest_leak_connection(false);
SELECT zebtest_spi_state();
BEGIN;
SELECT zebtest_spi_state();
SAVEPOINT s;
SELECT zebtest_leak_connection(true);
ROLLBACK TO s;
SELECT zebtest_spi_state();
SAVEPOINT t;
SELECT zebtest_leak_connection(false);
RELEASE t;
SELECT zebtest_spi_state();
COMMIT;
-- Inside a PL/pgSQL exception block (a subtransaction of its own).
DO $$
BEGIN
    BEGIN
        PERFORM zebtest_leak_connection(true);
    EXCEPTION WHEN OTHERS THEN
        RAISE NOTICE 'caught: %', SQLERRM;
    END;
    RAISE NOTICE '%', zebtest_spi_state();
END $$;
-- A procedure's own rollback keeps its connection.
CALL zebtest_rollback();
SELECT zebtest_spi_state();
