-- Argument access and its errors; variable-length values and memory.
CREATE EXTENSION IF NOT EXISTS zebtest;
SELECT zebtest_arg_overflow(1, 2);
SELECT zebtest_strict_null_frame();
SELECT zebtest_int4_convert(2147483647), zebtest_int4_convert(-2147483648);
SELECT zebtest_int4_convert(2147483648);
SELECT zebtest_text_arg(NULL), zebtest_text_arg(''), zebtest_text_arg('abc');
CREATE TABLE big AS SELECT repeat('x', 100000) AS v;
SELECT zebtest_text_arg(v) FROM big;
SELECT zebtest_varlena_limit(3);
SELECT zebtest_varlena_limit(1073741820);
SELECT zebtest_bgw_connect(repeat('d', 64));
SELECT zebtest_alloc_from_thread();
