#!/usr/bin/env bash
# Vacuum passes that share a store under load, on the suite's cluster
# (tests/cluster/vombra.conf: a worker on the database postgres, restarted
# every 2 seconds). For ZEB_LOAD_SECONDS (20) seconds, clients insert,
# replace, copy, delete and read values with a share of rollbacks, while
# vvacuum() runs every 3 seconds (every other one a full pass) beside the
# worker. Then: no pass failed, none deadlocked or reported another's move,
# every committed value reads back from the store (never from the trash),
# and after a last full pass the store holds exactly the referenced files.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
HERE="$ROOT/zeb-extension/vombra/tests"
LOG="${ZEB_SERVER_LOG:-$ZEB_PGDATA/server.log}"
SECONDS_LOAD="${ZEB_LOAD_SECONDS:-20}"
CLIENTS="${ZEB_LOAD_CLIENTS:-6}"
. "$HERE/checks.sh"
PGBENCH="$("${PG_CONFIG:-pg_config}" --bindir)/pgbench"

q() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d postgres "$@"; }
WORK="$(mktemp -d)"
chmod 755 "$WORK"
cleanup() {
    [ -n "${VAC_PID:-}" ] && kill "$VAC_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
    q -c "SET client_min_messages = warning" -c "DROP TABLE IF EXISTS load_t, load_copy" \
        -c "DROP EXTENSION IF EXISTS vombra CASCADE" >/dev/null 2>&1 || true
}
trap cleanup EXIT

q -c "SET client_min_messages = warning" -c "CREATE EXTENSION IF NOT EXISTS vombra" \
    -c "DROP TABLE IF EXISTS load_t, load_copy" \
    -c "CREATE TABLE load_t (id int PRIMARY KEY, v vombra)" \
    -c "CREATE TABLE load_copy (id bigserial PRIMARY KEY, v vombra)"
DBDIR="$(q -c "SHOW vombra.filesystem_storage_path")/$(q -c "SELECT oid FROM pg_database WHERE datname = 'postgres'")"
MARK=$(stat -c %s "$LOG")

# vvacuum() every 3 seconds, every other call a full pass; each result or
# error is one line of calls.txt.
(
    i=0
    end=$((SECONDS + SECONDS_LOAD))
    while [ $SECONDS -lt $end ]; do
        full=$([ $((i % 2)) = 1 ] && echo true || echo false)
        if out="$(psql -X -q -A -t -d postgres -c "SELECT vvacuum($full)" 2>&1)"; then
            echo "ok $full $out" >>"$WORK/calls.txt"
        else
            echo "error $full $out" >>"$WORK/calls.txt"
        fi
        i=$((i + 1))
        sleep 3
    done
) &
VAC_PID=$!

"$PGBENCH" -n -d postgres -c "$CLIENTS" -j 2 -T "$SECONDS_LOAD" -f "$HERE/load/vombra_churn.pgbench" \
    >"$WORK/pgbench.txt" 2>&1 && bench_rc=0 || bench_rc=$?
wait "$VAC_PID" || true
VAC_PID=""
# The worker's pass that may still be running when the load ends.
sleep 3
since="$(tail -c +"$((MARK + 1))" "$LOG")"

check "pgbench ends without error" 0 "$bench_rc"
contains "every client ran to its end" "number of failed transactions: 0" "$(cat "$WORK/pgbench.txt")"
echo "# $(grep -E '^number of transactions actually processed' "$WORK/pgbench.txt" || true)"
calls="$(cat "$WORK/calls.txt")"
echo "# vvacuum calls: $(wc -l <<<"$calls"), full: $(grep -c ' true ' <<<"$calls" || true)"
check "every vvacuum call returns" 0 "$(grep -c '^error' <<<"$calls" || true)"
worker_passes="$(grep -c 'vombra vacuum process pass finished' <<<"$since" || true)"
echo "# worker passes: $worker_passes"
check "the worker ran passes meanwhile" 1 "$([ "$worker_passes" -ge 2 ] && echo 1)"
for bad in "vvacuum_one_pass failed" "walk error" "deadlock detected" \
           "vombra vacuum error while move object to trash" "read from the trash" "cannot open file"; do
    lacks "no '$bad' in the log" "$bad" "$since"
done
check "every committed value reads back" "ok" \
    "$(q -c "SELECT 'ok' FROM (SELECT md5(v) FROM load_t UNION ALL SELECT md5(v) FROM load_copy) s HAVING true" 2>&1)"

# A last full pass with the load gone: what stays in the store is exactly
# what the rows reference.
# (The worker may hold the pass lock: the call then says so and is retried.)
for _ in $(seq 60); do
    out="$(q -c "SELECT vvacuum(true)" 2>&1)"
    grep -qF "another vacuum pass of this database is running" <<<"$out" || break
    sleep 0.5
done
referenced="$(q -c "SELECT count(DISTINCT uuid(v)) FROM (SELECT v FROM load_t UNION ALL SELECT v FROM load_copy) s")"
stored="$(as_owner find "$DBDIR" -path "$DBDIR/TRASH" -prune -o -type f -name '*.[0-9]*' -print | wc -l)"
echo "# referenced values: $referenced"
check "no file left unreferenced after a full pass" "$referenced" "$stored"
check "and every value still reads back" "ok" \
    "$(q -c "SELECT 'ok' FROM (SELECT md5(v) FROM load_t UNION ALL SELECT md5(v) FROM load_copy) s HAVING true" 2>&1)"

echo "# $FAILS failure(s)"
[ "$FAILS" = 0 ]
