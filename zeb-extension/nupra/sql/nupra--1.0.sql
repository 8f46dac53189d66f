\echo Use "CREATE EXTENSION nupra" to load this file. \quit

-- The SQL functions of the classifier are added as its drivers land; the
-- library already loads and sets up its error handling.
