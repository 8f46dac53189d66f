#!/usr/bin/env bash
# Cost of the entry wrapper: N calls of telk_version() against N calls of the
# server's own version() (a C function returning text built from a fixed
# string), in one session, best of several rounds. Prints the ratio.
#
#   bench/entry_wrapper/run.sh [N]      (default N = 1000000)
#
# Uses the cluster named by PGHOST/PGPORT when one answers, else starts a
# throwaway one (scripts/pgcluster.sh) and stops it afterwards. The
# extensions must be installed (scripts/check.sh or cmake --install).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
N="${1:-1000000}"
ROUNDS="${ROUNDS:-5}"

if ! psql -X -q -c 'select 1' >/dev/null 2>&1; then
    export ZEB_PGDATA="${ZEB_PGDATA:-/tmp/zeb-bench-cluster}" ZEB_PGPORT="${ZEB_PGPORT:-54390}"
    "$ROOT/scripts/pgcluster.sh" init
    "$ROOT/scripts/pgcluster.sh" start
    trap '"$ROOT/scripts/pgcluster.sh" stop' EXIT
    eval "$("$ROOT/scripts/pgcluster.sh" env)"
fi

psql -X -q -v ON_ERROR_STOP=1 <<SQL
SET client_min_messages = warning;
DROP DATABASE IF EXISTS zeb_bench_entry;
CREATE DATABASE zeb_bench_entry;
\c zeb_bench_entry
CREATE EXTENSION telk;
CREATE FUNCTION bench_ms(q text) RETURNS float8 LANGUAGE plpgsql AS \$\$
DECLARE t0 timestamptz; best float8 := 'Infinity'; ms float8;
BEGIN
    FOR i IN 1..$ROUNDS LOOP
        t0 := clock_timestamp();
        EXECUTE q;
        ms := extract(epoch FROM clock_timestamp() - t0) * 1000;
        best := least(best, ms);
    END LOOP;
    RETURN best;
END \$\$;
SELECT telk_version() \g /dev/null
\pset footer off
SELECT round(b::numeric, 1) AS "version() ms",
       round(t::numeric, 1) AS "telk_version() ms",
       round((t / b)::numeric, 3) AS "ratio (target <= 1.3)"
FROM (SELECT bench_ms('SELECT count(version()) FROM generate_series(1, $N)') AS b,
             bench_ms('SELECT count(telk_version()) FROM generate_series(1, $N)') AS t) s;
\c postgres
DROP DATABASE zeb_bench_entry;
SQL
