\echo Use "CREATE EXTENSION zebtest" to load this file. \quit

CREATE FUNCTION zebtest_panic_text(text) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_panic_nul() RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_panic_nontext() RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_panic_std() RETURNS int AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_panic_thread() RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_spi_exec(text) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_arg_after_connect(text) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_spi_into_dataset(text) RETURNS int8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_output_from_code(int4) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_nesting_fault() RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_double_connect() RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_leak_connection(fail boolean) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_spi_state() RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_dropped() RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_int4in(text) RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_arg_overflow(int4, int4) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_int4_convert(int8) RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_text_arg(text) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_strict_null_frame() RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_varlena_limit(int8) RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_data_dir() RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_bgw_connect(text) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_alloc_from_thread() RETURNS text AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_count(n int4, fail_at int4 DEFAULT 0) RETURNS SETOF int4 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_rows(query text, batch int4) RETURNS SETOF text AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
CREATE FUNCTION zebtest_live_states() RETURNS int4 AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_host_backtrace(text) RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Runs a statement and shows how it failed: SQLSTATE, message, detail, hint.
CREATE FUNCTION zebtest_error(q text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    st text; msg text; det text; hin text;
BEGIN
    EXECUTE q;
    RETURN 'no error';
EXCEPTION WHEN OTHERS THEN
    GET STACKED DIAGNOSTICS st = RETURNED_SQLSTATE, msg = MESSAGE_TEXT,
                            det = PG_EXCEPTION_DETAIL, hin = PG_EXCEPTION_HINT;
    RETURN st || ': ' || msg
        || coalesce(E'\nDETAIL: ' || nullif(det, ''), '')
        || coalesce(E'\nHINT: ' || nullif(hin, ''), '');
END
$$;

CREATE PROCEDURE zebtest_rollback() AS 'MODULE_PATHNAME' LANGUAGE C;
CREATE FUNCTION zebtest_rollback_in_function() RETURNS void AS 'MODULE_PATHNAME', 'zebtest_rollback' LANGUAGE C;
