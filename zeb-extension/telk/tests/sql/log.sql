-- Server log functions and module information.
CREATE EXTENSION IF NOT EXISTS telk;
SELECT current_database() AS testdb \gset
SELECT telk_version(), telk_appname(), telk_authors(), length(telk_authors()) AS authors_len,
       telk_autors() = telk_authors() AS same_authors;

-- Levels 10..19 are logged; 9, 20, 21 and NULL log nothing and raise nothing.
-- (DEBUG4 and DEBUG5 would also show the server's own transaction trace.)
SET client_min_messages = debug3;
SELECT elog(19, 'elog at warning');
SELECT elog(18, 'elog at notice');
SELECT elog(17, 'elog at info');
SELECT elog(14, 'elog at debug1');
SELECT elog(12, 'elog at debug3');
SELECT elog(10, 'elog at debug5: below the client level');
SELECT elog(9, 'not logged: 9');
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
