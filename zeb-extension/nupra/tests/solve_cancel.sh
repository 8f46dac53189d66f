#!/usr/bin/env bash
# pg_cancel_backend from another session ends a long nupra_solve_view (and
# its parallel form) with the server's own cancel error, and the same session
# then goes on normally. So it does for a cursor WITH HOLD over an endless
# relation, whose rows are classified at the commit (statement_timeout does
# not cover the commit's own work: only a cancel ends it); the cursor is then
# gone.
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

# Runs the SQL read from stdin in a session named <app>, then nupra_solve;
# cancels the statement like <pattern> once it has run for a moment; checks
# the server's cancel error and that nupra_solve ran afterwards.
cancelled_session() {
    local app="$1" pattern="$2" cancelled=f client
    { echo "SET application_name = '$app';"; cat; echo "SELECT nupra_solve('m', 'g', '{\"x\":true}') AS after_cancel;"; } |
        psql -X -d "$DB" -v ON_ERROR_STOP=0 >"$WORK/out" 2>&1 &
    client=$!
    for _ in $(seq 1 600); do
        cancelled="$(psql -X -A -t -d postgres -c "SELECT coalesce(bool_or(pg_cancel_backend(pid)), false) FROM pg_stat_activity
            WHERE application_name = '$app' AND state = 'active' AND query LIKE '$pattern'
              AND now() - query_start > interval '300 ms'")"
        [ "$cancelled" = t ] && break
        sleep 0.1
    done
    wait "$client" || true
    if [ "$cancelled" != t ]; then
        echo "$app: the query was never seen running"; cat "$WORK/out"; exit 1
    fi
    grep -q '^ERROR:  canceling statement due to user request$' "$WORK/out" ||
        { echo "$app: no cancel error"; cat "$WORK/out"; exit 1; }
    grep -q '{"h":0.3333333333333333}' "$WORK/out" ||
        { echo "$app: the session did not go on"; cat "$WORK/out"; exit 1; }
}

for fn in nupra_solve_view nupra_solve_view_mt; do
    cancelled_session "nupra_cancel_$fn" 'SELECT count(*)%' <<SQL
SELECT count(*) FROM $fn('m', 'g', '(SELECT json_build_object(''x'', true) AS value FROM generate_series(1, 1000000000)) q');
SQL
    cancelled_session "nupra_cancel_held_$fn" 'COMMIT%' <<SQL
BEGIN;
DECLARE held CURSOR WITH HOLD FOR
  SELECT $fn('m', 'g', '(SELECT json_build_object(''x'', true) AS value FROM (SELECT generate_series(1, 1000000000)) s) q');
FETCH 1 FROM held;
COMMIT;
SELECT count(*) AS cursors_left FROM pg_cursors;
SQL
    grep -A2 'cursors_left' "$WORK/out" | grep -q '^ *0$' ||
        { echo "$fn: a cursor was left"; cat "$WORK/out"; exit 1; }
done
echo "cancelled and went on"
