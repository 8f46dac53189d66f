#!/usr/bin/env bash
# vombra values through logical replication and binary COPY.
#
# A publisher cluster of its own (ZEB_PGDATA-pub, port ZEB_PGPORT+14,
# wal_level = logical) publishes a table with REPLICA IDENTITY FULL to the
# suite's cluster. A subscription in the text form (the default) copies,
# updates and deletes rows whose values read back the same; one with
# binary = true, which would receive references to files of the publisher,
# stops at the first row with an error that says to use the text form, as
# a binary COPY between two databases does.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
PGC="$ROOT/scripts/pgcluster.sh"
LOG="${ZEB_SERVER_LOG:-$ZEB_PGDATA/server.log}"
. "$ROOT/zeb-extension/vombra/tests/checks.sh"

PUB_DIR="${ZEB_PGDATA}-pub"
PUB_PORT=$(( ${ZEB_PGPORT:-54329} + 14 ))
pub() { ZEB_PGDATA="$PUB_DIR" ZEB_PGPORT=$PUB_PORT "$PGC" "$@"; }
P() { psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$PUB_DIR" -p "$PUB_PORT" -U postgres -d repl_pub "$@"; }
S() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d repl_sub "$@"; }
Se() { psql -X -q -A -t -d repl_sub "$@" 2>&1 || true; }
WORK="$(mktemp -d)"
chmod 777 "$WORK"

cleanup() {
    for s in repl_text repl_bin; do
        psql -X -q -d repl_sub -c "ALTER SUBSCRIPTION $s DISABLE" -c "ALTER SUBSCRIPTION $s SET (slot_name = NONE)" \
            -c "DROP SUBSCRIPTION $s" >/dev/null 2>&1 || true
    done
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS repl_sub WITH (FORCE)" -c "DROP DATABASE IF EXISTS repl_other WITH (FORCE)" >/dev/null 2>&1 || true
    pub destroy >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

pub destroy >/dev/null 2>&1 || true
pub init
printf '%s\n' "wal_level = logical" "vombra.databases_for_vacuuming = ''" |
    as_owner tee -a "$PUB_DIR/data/postgresql.conf" >/dev/null
pub start

psql -X -q -h "$PUB_DIR" -p "$PUB_PORT" -U postgres -d postgres -c "CREATE DATABASE repl_pub"
psql -X -q -d postgres -c "DROP DATABASE IF EXISTS repl_sub WITH (FORCE)" -c "CREATE DATABASE repl_sub" \
    -c "DROP DATABASE IF EXISTS repl_other WITH (FORCE)" -c "CREATE DATABASE repl_other"
TABLE="CREATE EXTENSION vombra; CREATE TABLE t (id int PRIMARY KEY, v vombra, w vombra);
       ALTER TABLE t REPLICA IDENTITY FULL; CREATE TABLE tb (id int, v vombra); ALTER TABLE tb REPLICA IDENTITY FULL;"
P -c "$TABLE"
S -c "$TABLE"
P -c "INSERT INTO t VALUES (1, '\\x0102', NULL), (2, '\\x', '\\xff'), (3, '\\x0102', '\\x0102')" \
  -c "CREATE PUBLICATION repl_pub FOR TABLE t" -c "CREATE PUBLICATION repl_pub_b FOR TABLE tb"

CONN="host=$PUB_DIR port=$PUB_PORT dbname=repl_pub user=postgres"
# Waits until the subscriber's rows of t read as the publisher's.
CONTENT="SELECT coalesce(string_agg(id || ':' || coalesce(v::text, 'null') || ':' || coalesce(w::text, 'null'), ' ' ORDER BY id), '') FROM t"
converge() {
    local want got
    want="$(P -c "$CONTENT")"
    for _ in $(seq 300); do
        got="$(S -c "$CONTENT")"
        [ "$got" = "$want" ] && break
        sleep 0.1
    done
    check "$1" "$want" "$got"
}

echo "# a subscription in the text form"
S -c "CREATE SUBSCRIPTION repl_text CONNECTION '$CONN' PUBLICATION repl_pub"
converge "initial copy reads back the same"
# REPLICA IDENTITY FULL: the subscriber finds the old row by comparing
# every column, vombra ones included, by content.
P -c "UPDATE t SET w = '\\xabcd' WHERE id = 1" -c "UPDATE t SET v = '\\x0a' WHERE id = 2" -c "DELETE FROM t WHERE id = 3"
converge "updates and deletes are applied"
P -c "INSERT INTO t VALUES (4, '\\x00', '\\x00')" -c "UPDATE t SET id = 5 WHERE id = 4"
converge "an update of a row with equal values in two columns"
check "the subscriber's values are its own files" "t" \
    "$(S -c "SELECT bool_and((pg_stat_file(ext_file_path(v), true)).size IS NOT NULL) FROM t")"
lacks "no equality-operator error" "could not identify an equality operator for type vombra" "$(cat "$LOG")"

echo "# a subscription with binary = true"
MARK=$(stat -c %s "$LOG")
S -c "CREATE SUBSCRIPTION repl_bin CONNECTION '$CONN' PUBLICATION repl_pub_b WITH (binary = true, copy_data = false)"
for _ in $(seq 100); do
    [ "$(P -c "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'repl_bin' AND active")" = 1 ] && break
    sleep 0.1
done
P -c "INSERT INTO tb VALUES (1, '\\x0102')"
for _ in $(seq 300); do
    tail -c +"$((MARK + 1))" "$LOG" | grep -q "does not exist in this database's store" && break
    sleep 0.1
done
since="$(tail -c +"$((MARK + 1))" "$LOG")"
contains "the apply worker refuses the reference" \
    "vombra_recv: the file of the received vombra reference does not exist in this database's store" "$since"
contains "with the hint to use the text form" "a subscription without binary = true" "$since"
check "nothing was stored" "0" "$(S -c "SELECT count(*) FROM tb")"
S -c "ALTER SUBSCRIPTION repl_bin DISABLE"

echo "# binary COPY between databases"
S -c "CREATE TABLE c (v vombra)" -c "INSERT INTO c VALUES ('\\x0102'), (NULL)" \
  -c "COPY c TO '$WORK/c.bin' WITH (FORMAT binary)"
out="$(psql -X -q -d repl_other -c "CREATE EXTENSION vombra" -c "CREATE TABLE c (v vombra)" \
      -c "COPY c FROM '$WORK/c.bin' WITH (FORMAT binary)" 2>&1 || true)"
contains "another database refuses it" "does not exist in this database's store" "$out"
contains "and says why" "COPY without FORMAT binary" "$out"
S -c "COPY c FROM '$WORK/c.bin' WITH (FORMAT binary)"
check "the same database takes it" "4|2" "$(S -c "SELECT count(*), count(DISTINCT v) + 1 FROM c")"
check "text COPY between databases works" "4|1|\\x0102" \
    "$(S -c "COPY c TO '$WORK/c.txt'" && psql -X -q -A -t -d repl_other -c "COPY c FROM '$WORK/c.txt'" \
       -c "SELECT count(*), count(DISTINCT v), min(v::text) FROM c")"

echo "# $FAILS failure(s)"
[ "$FAILS" = 0 ]
