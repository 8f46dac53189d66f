-- libtelk: log functions and module information
DROP DATABASE IF EXISTS zeb_demo;
CREATE DATABASE zeb_demo;
\c zeb_demo
CREATE EXTENSION telk;
SELECT telk_appname(), telk_version(), telk_authors();
SELECT notice('hello from telk: 50% of the demo left');
SELECT elog(19, 'a warning through elog(19, ...)');
SELECT elog(21, 'never raised: elog only logs levels 10..19');
SELECT log('this line goes to the server log');
