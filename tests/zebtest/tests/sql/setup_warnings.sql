-- A library whose _PG_init never set up error handling warns on its first
-- call in a process, and only then.
CREATE EXTENSION IF NOT EXISTS zebtest;
\c
SELECT zebtest_data_dir() <> '' AS has_data_dir;
SELECT zebtest_data_dir() <> '' AS has_data_dir;
