\echo Use "ALTER EXTENSION vombra UPDATE TO '1.1'" to load this file. \quit

-- vombra 1.1. A fresh install runs vombra--1.0.sql and then this script, so
-- an upgraded install and a fresh one are the same by construction; the
-- suite compares their catalogues all the same.
