\echo Use "ALTER EXTENSION vombra UPDATE TO '1.1'" to load this file. \quit

-- vombra 1.1. A fresh install runs vombra--1.0.sql and then this script, so
-- an upgraded install and a fresh one are the same by construction; the
-- suite compares their catalogues all the same.

-- The walker behind this function follows any value's nesting; the vacuum
-- pass walks values in C and does not call it, so no role but the
-- extension's owner and those it grants it to needs it.
REVOKE ALL ON FUNCTION vombra_referenced_uuids(anyelement) FROM PUBLIC;
COMMENT ON FUNCTION vombra_referenced_uuids(anyelement) IS
    'The UUIDs of every vombra value inside a value of any type (arrays, composites, domains, ranges)';
