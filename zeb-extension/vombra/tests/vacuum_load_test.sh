#!/usr/bin/env bash
# Vacuum passes that share a store under load, on the suite's cluster
# (tests/cluster/vombra.conf: a worker on the database postgres, restarted
# every 2 seconds). For ZEB_LOAD_SECONDS (20) seconds, clients insert,
# replace, copy, delete and read values with a share of rollbacks, while
# vvacuum() runs every 3 seconds (every other one a full pass) beside the
# worker. Then: no pass failed, none deadlocked or reported another's move,
# every committed value reads back from the store (never from the trash),
# and after a last full pass the store holds exactly the referenced files.
# Last, a kill -9 of the server in the middle of a full pass: after the
# restart nothing committed is lost and the next pass succeeds and leaves
# no file both in the store and in the trash.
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
for bad in "vvacuum_one_pass failed" "vacuum pass failed" "walk error" "deadlock detected" \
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

# ------------------------------------------------------------------
echo "# kill -9 of the server in the middle of a pass, a restart and a pass"
# Many unreferenced files keep a full pass moving files long enough to be
# caught at it; the server (the postmaster and every process of it) is then
# killed as a crash of the machine would.
PGC="$ROOT/scripts/pgcluster.sh"
values="SELECT string_agg(id || ':' || md5(v), ',' ORDER BY id) FROM load_t"
want="$(q -c "$values")"
q -c "SELECT count(len(v)) FROM (SELECT i::text::vombra AS v FROM generate_series(1, ${ZEB_CRASH_FILES:-8000}) i) s" >/dev/null
trashed() { as_owner find "$DBDIR/TRASH" -type f -name '*.[0-9]*' 2>/dev/null | wc -l; }
before="$(trashed)"
# The worker may hold the pass lock: the call then says so and is retried.
(
    for _ in $(seq 60); do
        out="$(psql -X -q -A -t -d postgres -c "SELECT vvacuum(true)" 2>&1 || true)"
        grep -qF "another vacuum pass of this database is running" <<<"$out" || break
        sleep 0.2
    done
) >/dev/null 2>&1 &
PASS_PID=$!
caught=no
for _ in $(seq 600); do
    [ "$(trashed)" -gt $((before + 200)) ] && caught=yes && break
    sleep 0.05
done
PM="$(head -1 "$ZEB_PGDATA/data/postmaster.pid")"
children="$(pgrep -P "$PM" || true)"
kill -9 "$PM" $children 2>/dev/null || true
wait "$PASS_PID" 2>/dev/null || true
# The server starts again once no process of the old one is left.
for _ in $(seq 100); do
    alive=no
    for p in $PM $children; do kill -0 "$p" 2>/dev/null && alive=yes; done
    [ $alive = no ] && break
    sleep 0.1
done
check "the pass was caught moving files" yes "$caught"
moved_then="$(trashed)"
echo "# files in the trash at the crash: $moved_then"
"$PGC" start >/dev/null
both() {  # value files that are both in the store and in the trash
    comm -12 <(cd "$DBDIR" && as_owner find . -path ./TRASH -prune -o -type f -name '*.[0-9]*' -print | sort) \
             <(cd "$DBDIR/TRASH" 2>/dev/null && as_owner find . -type f -name '*.[0-9]*' -print | sort)
}
echo "# files in both places after the restart: $(both | wc -l)"
check "every committed value reads back the same" "$want" "$(q -c "$values")"
check "no reference points outside the store" "" "$(q -c "SELECT uuid || ' ' || state FROM vombra_verify()")"
for _ in $(seq 60); do
    out="$(q -c "SELECT vvacuum(true)" 2>&1 || true)"
    grep -qF "another vacuum pass of this database is running" <<<"$out" || break
    sleep 0.5
done
check "the pass after the restart succeeds" yes "$([[ "$out" =~ ^[0-9]+$ ]] && echo yes || echo "no: $out")"
check "no file is both in the store and in the trash" "" "$(both)"
check "every value still reads back the same" "$want" "$(q -c "$values")"
referenced="$(q -c "SELECT count(DISTINCT uuid(v)) FROM (SELECT v FROM load_t UNION ALL SELECT v FROM load_copy) s")"
stored="$(as_owner find "$DBDIR" -path "$DBDIR/TRASH" -prune -o -type f -name '*.[0-9]*' -print | wc -l)"
check "and the store holds only the referenced files" "$referenced" "$stored"

echo "# $FAILS failure(s)"
[ "$FAILS" = 0 ]
