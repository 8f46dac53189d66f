#!/usr/bin/env bash
# pg_cancel_backend from another session ends a long nupra_solve_view (and
# its parallel form) with the server's own cancel error, and the same session
# then goes on normally.
set -euo pipefail
DB=nupra_solve_cancel
psql -X -q -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB" >/dev/null
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"; psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true' EXIT
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" >/dev/null <<'SQL'
SET client_min_messages = warning;
CREATE EXTENSION nupra;
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
INSERT INTO nupra_model_data VALUES ('m', 'g', '{"type":"Naive",
  "frequencies":{"v":1,"dim":[1,1],"data":[[1.0,2.0]]},"hypothesis_frequencies":[1.0]}');
SQL

for fn in nupra_solve_view nupra_solve_view_mt; do
    # One session: the endless query, then an ordinary one.
    psql -X -d "$DB" -v ON_ERROR_STOP=0 >"$WORK/out" 2>&1 <<SQL &
SET application_name = 'nupra_cancel_$fn';
SELECT count(*) FROM $fn('m', 'g', '(SELECT json_build_object(''x'', true) AS value FROM generate_series(1, 1000000000)) q');
SELECT nupra_solve('m', 'g', '{"x":true}') AS after_cancel;
SQL
    client=$!
    # Cancel it once it has been running for a moment.
    cancelled=f
    for _ in $(seq 1 600); do
        cancelled="$(psql -X -A -t -d postgres -c "SELECT coalesce(bool_or(pg_cancel_backend(pid)), false) FROM pg_stat_activity
            WHERE application_name = 'nupra_cancel_$fn' AND state = 'active' AND query LIKE 'SELECT count(*)%'
              AND now() - query_start > interval '300 ms'")"
        [ "$cancelled" = t ] && break
        sleep 0.1
    done
    wait "$client" || true
    if [ "$cancelled" != t ]; then
        echo "$fn: the query was never seen running"; cat "$WORK/out"; exit 1
    fi
    grep -q '^ERROR:  canceling statement due to user request$' "$WORK/out" ||
        { echo "$fn: no cancel error"; cat "$WORK/out"; exit 1; }
    grep -q '{"h":0.3333333333333333}' "$WORK/out" ||
        { echo "$fn: the session did not go on"; cat "$WORK/out"; exit 1; }
done
echo "cancelled and went on"
