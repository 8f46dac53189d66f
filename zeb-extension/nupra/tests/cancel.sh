#!/usr/bin/env bash
# pg_cancel_backend ends a long learning with the server's own cancel error,
# and the same session then goes on as usual. (A learning that did not stop
# would run for hours: the test's timeout catches it.)
set -euo pipefail
DB=regress_nupra_cancel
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
CREATE TABLE samples AS SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) AS value
  FROM generate_series(1, 20000) i;
SQL

# The session: a learning of a billion iterations, then more work.
psql -X -d "$DB" >"$OUT" 2>&1 <<'SQL' &
SET application_name = 'nupra_cancel_victim';
SELECT nupra_learn('m', 'long', 'mcmc', 'samples', 1000000000);
SELECT nupra_learn('m', 'after', 'naive', 'samples', 0);
SELECT graph_name FROM nupra_model_data ORDER BY 1;
SQL
session=$!

running=""
for _ in $(seq 1 200); do
    running=$(psql -X -At -d postgres -c "SELECT pid FROM pg_stat_activity
        WHERE application_name = 'nupra_cancel_victim' AND state = 'active' AND query LIKE '%1000000000%'")
    [ -n "$running" ] && break
    sleep 0.1
done
[ -n "$running" ] || { echo "the learning never started"; cat "$OUT"; exit 1; }
sleep 1
psql -X -q -At -d postgres -c "SELECT pg_cancel_backend($running)" >/dev/null
wait "$session"

cat "$OUT"
grep -q '^ERROR:  canceling statement due to user request$' "$OUT"
# The next statements of the same session ran: only the second graph exists.
grep -q '^ after$' "$OUT"
! grep -q '^ long$' "$OUT"
echo "cancelled, and the session went on"
