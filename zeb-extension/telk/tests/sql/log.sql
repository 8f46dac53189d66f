-- Server log functions and module information.
CREATE EXTENSION IF NOT EXISTS telk;
SELECT current_database() AS testdb \gset
SELECT telk_version(), telk_appname(), telk_authors(), length(telk_authors()) AS authors_len,
       telk_autors() = telk_authors() AS same_authors;

-- Levels 10..19 are reported; 9, 20, 21 and NULL raise nothing. What reaches
-- the server log, also at the levels no client here receives (9, 10), is
-- checked in the log itself by server_log.sh.
SET client_min_messages = debug3;
SELECT elog(19, 'elog at warning');
SELECT elog(18, 'elog at notice');
SELECT elog(17, 'elog at info');
SELECT elog(14, 'elog at debug1');
SELECT elog(12, 'elog at debug3');
SELECT elog(20, 'not logged: 20');
SELECT elog(21, 'not logged: 21');
SELECT elog(NULL, 'not logged: null level');
SELECT elog(19, NULL);
SELECT debug('at debug1'), debug2('at debug2'), debug3('at debug3');
SELECT log('at log'), info('at info'), notice('at notice'), warning('at warning');
SELECT debug(NULL), debug2(NULL), debug3(NULL), log(NULL), info(NULL), notice(NULL), warning(NULL);
RESET client_min_messages;

-- Message text reaches the server as it is: no format directives, the
-- backslash shows doubled.
SELECT notice('50%');
SELECT notice('%s %d %n');
SELECT notice(E'back\\slash');
SELECT warning('multi' || chr(10) || 'line');

-- Arguments that are not UTF-8 text (possible in a SQL_ASCII database).
CREATE DATABASE telk_log_ascii ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;
\c telk_log_ascii
SET client_min_messages = warning;
CREATE EXTENSION telk;
SELECT debug(E'ok\xff');
SELECT elog(19, E'\xc3(');
SELECT notice(E'cut \xe2\x82');
\c :testdb
DROP DATABASE telk_log_ascii;

-- The C symbols of the log functions carry the library's prefix: the
-- generic names are not exported, so no other library can bind to them.
DO $$
DECLARE
    sym text;
BEGIN
    FOREACH sym IN ARRAY ARRAY['elog', 'debug', 'debug2', 'debug3', 'log', 'info', 'notice', 'warning',
                               'telk_elog', 'telk_warning'] LOOP
        BEGIN
            EXECUTE format('CREATE FUNCTION pg_temp.probe() RETURNS void AS %L, %L LANGUAGE C',
                           '$libdir/libtelk', sym);
            DROP FUNCTION pg_temp.probe();
            RAISE NOTICE '% exported', sym;
        EXCEPTION WHEN undefined_function THEN
            RAISE NOTICE '% not exported', sym;
        END;
    END LOOP;
END
$$;
