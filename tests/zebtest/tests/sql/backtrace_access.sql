-- Backtrace settings and the host's export are out of reach of a session:
-- only the server configuration switches backtraces on or lifts the limits,
-- and zeb_generate_backtrace cannot be declared as an SQL function.
CREATE ROLE regress_backtrace_user LOGIN;
CREATE SCHEMA regress_backtrace AUTHORIZATION regress_backtrace_user;
SET ROLE regress_backtrace_user;
SET lmx_host.enable_backtrace = on;
SET lmx_host.backtrace_max_count = 0;
SET lmx_host.backtrace_max_age = 0;
SELECT set_config('lmx_host.enable_backtrace', 'on', true);
ALTER SYSTEM SET lmx_host.enable_backtrace = on;
CREATE FUNCTION regress_backtrace.bt(int4) RETURNS void AS 'libtelk', 'zeb_generate_backtrace' LANGUAGE C;
RESET ROLE;
-- Nor per role or database, even by a superuser.
ALTER ROLE regress_backtrace_user SET lmx_host.backtrace_max_count = 0;
ALTER DATABASE regress_framework SET lmx_host.enable_backtrace = on;
CREATE FUNCTION regress_backtrace.bt(int4) RETURNS void AS 'libtelk', 'zeb_generate_backtrace' LANGUAGE C;
SELECT name, setting, context FROM pg_settings
WHERE name ~ '^lmx_host\.(enable_backtrace|backtrace_max_age|backtrace_max_count)$' ORDER BY name;
DROP SCHEMA regress_backtrace;
DROP ROLE regress_backtrace_user;
