\echo Use "CREATE EXTENSION vombra" to load this file. \quit
