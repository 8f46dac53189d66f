#!/usr/bin/env bash
# A long multi-threaded learning ends promptly on pg_cancel_backend and on
# statement_timeout, with the server's own errors, while the backend's thread
# waits for the pool's workers; the same session then goes on as usual. (A
# learning that did not stop would read rows for days: the test's timeout
# catches it.)
set -euo pipefail
DB=regress_nupra_cancel_mt
OUT="$(mktemp)"
cleanup() {
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true
    rm -f "$OUT"
}
trap cleanup EXIT

psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB"
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" <<'SQL'
CREATE EXTENSION nupra;
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
-- Endless samples: a billion rows made as they are read.
CREATE VIEW endless AS SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) AS value
  FROM generate_series(1, 1000000000) i;
CREATE TABLE few AS SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) AS value
  FROM generate_series(1, 100) i;
SQL

# The session: an endless learning cancelled from outside, one ended by its
# statement timeout, then more work.
psql -X -d "$DB" >"$OUT" 2>&1 <<'SQL' &
SET application_name = 'nupra_cancel_mt_victim';
SELECT nupra_learn_mt('m', 'cancelled', 'naive', 'endless', 0);
SET statement_timeout = '2s';
SELECT nupra_learn_mt('m', 'timed_out', 'naive', 'endless', 0);
RESET statement_timeout;
SELECT nupra_learn_mt('m', 'after', 'naive', 'few', 0);
SELECT graph_name FROM nupra_model_data ORDER BY 1;
SQL
session=$!

running=""
for _ in $(seq 1 200); do
    running=$(psql -X -At -d postgres -c "SELECT pid FROM pg_stat_activity
        WHERE application_name = 'nupra_cancel_mt_victim' AND state = 'active' AND query LIKE '%''cancelled''%'")
    [ -n "$running" ] && break
    sleep 0.1
done
[ -n "$running" ] || { echo "the learning never started"; cat "$OUT"; exit 1; }
sleep 1
psql -X -q -At -d postgres -c "SELECT pg_cancel_backend($running)" >/dev/null
wait "$session"

cat "$OUT"
grep -q '^ERROR:  canceling statement due to user request$' "$OUT"
grep -q '^ERROR:  canceling statement due to statement timeout$' "$OUT"
# The next statements of the same session ran: only the last graph exists.
grep -q '^ after$' "$OUT"
! grep -q '^ cancelled$' "$OUT"
! grep -q '^ timed_out$' "$OUT"
echo "cancelled and timed out, and the session went on"
