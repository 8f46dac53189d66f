\echo Use "ALTER EXTENSION nupra UPDATE TO '1.1'" to load this file. \quit

-- nupra 1.1. A fresh install runs nupra--1.0.sql and then this script, so
-- an upgraded install and a fresh one are the same by construction; the
-- suite compares their catalogues all the same.
