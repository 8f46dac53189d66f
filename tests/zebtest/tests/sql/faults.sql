-- Internal faults become ERROR 38000 "panic: ..." with a fixed detail and
-- hint; the session goes on normally afterwards.
CREATE EXTENSION IF NOT EXISTS zebtest;
SET client_min_messages = warning;
SELECT zebtest_panic_text('something broke');
SELECT zebtest_error($$SELECT zebtest_panic_text('50% done \ with backslash')$$);
SELECT zebtest_error('SELECT zebtest_panic_nul()');
SELECT zebtest_error('SELECT zebtest_panic_nontext()');
SELECT zebtest_error('SELECT zebtest_panic_std()');
SELECT zebtest_error('SELECT zebtest_panic_thread()');
SELECT 1 AS still_working;
-- Inside a transaction: the failed call aborts it, a savepoint recovers.
BEGIN;
SAVEPOINT s;
SELECT zebtest_panic_text('in a transaction');
ROLLBACK TO SAVEPOINT s;
SELECT zebtest_spi_state();
COMMIT;
-- Server errors raised inside our C++ code reach the client unchanged.
SELECT zebtest_error($$SELECT zebtest_int4in('12x')$$);
SELECT zebtest_int4in('42');
SELECT zebtest_int4in('nope');
