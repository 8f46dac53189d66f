#!/usr/bin/env bash
# The vacuum of libvombra against a real server.
#
# Most of it runs on the suite's cluster (PGHOST/PGPORT/ZEB_PGDATA from
# scripts/check.sh; tests/cluster/vombra.conf preloads libvombra with one
# worker on the database postgres, restarted every 2 seconds): vvacuum's
# window, control file, moves and log lines, every form of reference, the
# mends, privileges, cancellation, the trash fallback, the wait for
# transactions with older snapshots (ended by a timeout, a cancel, a
# worker's termination, or the transaction's commit), and the worker moving
# a file by itself.
# The last section starts a cluster of its own (ZEB_PGDATA-vacuum, port
# ZEB_PGPORT+12) to check the worker registrations of several settings.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
PGC="$ROOT/scripts/pgcluster.sh"
LOG="${ZEB_SERVER_LOG:-$ZEB_PGDATA/server.log}"
DB=vombra_vacuum_t
. "$ROOT/zeb-extension/vombra/tests/checks.sh"

q() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$DB" "$@"; }
qe() { psql -X -q -A -t -d "$DB" "$@" 2>&1 || true; }
# The server log written since the mark.
mark() { MARK=$(stat -c %s "$LOG"); }
since() { tail -c +"$((MARK + 1))" "$LOG"; }
exists() { q -c "SELECT (pg_stat_file('$1', true)).size IS NOT NULL"; }

# Background sessions that stay open: open_session NAME [DATABASE [ROLE]]; in NAME "sql"; close_session NAME.
declare -A SIN SOUT SPID
open_session() {
    local fifo_in="$WORK/$1.in" out="$WORK/$1.out"
    mkfifo "$fifo_in"
    # Without the other sessions' ends of their pipes, which would keep
    # them from seeing their end of input.
    (
        for other in "${SIN[@]}"; do eval "exec $other>&-"; done
        exec psql -X -q -A -t -d "${2:-$DB}" ${3:+-U "$3"}
    ) <"$fifo_in" >"$out" 2>&1 &
    SPID[$1]=$!
    exec {fd}>"$fifo_in"
    SIN[$1]=$fd
    SOUT[$1]=$out
}
in_session() {  # runs the SQL and waits until the session has done it
    local tag="done-$RANDOM$RANDOM"
    printf '%s\n\\echo %s\n' "$2" "$tag" >&"${SIN[$1]}"
    for _ in $(seq 200); do grep -q "$tag" "${SOUT[$1]}" && return 0; sleep 0.05; done
    failed "session $1 did not answer"; return 1
}
close_session() { exec {SIN[$1]}>&-; wait "${SPID[$1]}" || true; unset "SIN[$1]"; rm -f "$WORK/$1.in"; }

WORK="$(mktemp -d)"
chmod 755 "$WORK"
cleanup() {
    rm -rf "$WORK"
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
    psql -X -q -d postgres -c "ALTER SYSTEM RESET vombra.trash_retention" -c "SELECT pg_reload_conf()" >/dev/null 2>&1 || true
    psql -X -q -d postgres -c "DROP TABLE IF EXISTS vacuum_worker_t" -c "DROP EXTENSION IF EXISTS vombra CASCADE" \
        -c "DROP ROLE IF EXISTS vacuum_nobody" -c "DROP ROLE IF EXISTS vacuum_planter" \
        -c "DROP ROLE IF EXISTS vacuum_temp" \
        >/dev/null 2>&1 || true
    [ -n "${OWN_CLUSTER:-}" ] && ZEB_PGDATA="$OWN_CLUSTER" "$PGC" destroy >/dev/null 2>&1 || true
}
trap cleanup EXIT

psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" -c "CREATE DATABASE $DB" >/dev/null
q -c "CREATE EXTENSION vombra" -c "CREATE TABLE t (id int, v vombra)"
ROOT_DIR="$(q -c "SHOW vombra.filesystem_storage_path")"
DBID="$(q -c "SELECT oid FROM pg_database WHERE datname = current_database()")"
DBDIR="$ROOT_DIR/$DBID"
CTL="$DBDIR/vombra.control"
# A value whose row is deleted before the next pass: prints its file and trash paths.
orphan() { q -c "INSERT INTO t VALUES ($1, '$2') RETURNING ext_file_path(v) || ' ' || trash_file_path(v)" \
             -c "DELETE FROM t WHERE id = $1"; }
vacuum_count() { q -c "SELECT vvacuum()"; }

# ------------------------------------------------------------------
echo "# first pass: no control file"
mark
out="$(PGOPTIONS='-c client_min_messages=debug1' q -c "SELECT vvacuum()" 2>&1)"
contains "first pass warns" "WARNING:  vombra vacuum: last scanned transaction cant be read" "$out"
end="$(sed -n 's/.*vombra vacuum: scanning (xmin,xmax): (0, \([0-9]*\))/\1/p' <<<"$out")"
check "window end is a transaction id" 1 "$([[ "$end" =~ ^[0-9]+$ ]] && echo 1)"
check "control file holds the window end" "$end" "$(q -c "SELECT pg_read_file('$CTL')" | head -1)"
check "and one line feed" "$((${#end} + 1))" "$(q -c "SELECT (pg_stat_file('$CTL')).size")"
check "no temporary file left" "vombra.control" "$(q -c "SELECT string_agg(f, ',') FROM pg_ls_dir('$DBDIR') f WHERE f LIKE 'vombra.control%'")"

echo "# an unreferenced file: moved with the same relative path, count 1"
read -r file trash <<<"$(orphan 1 '\x0102')"
q -c "INSERT INTO t VALUES (2, NULL)"   # a NULL reference disables nothing
check "count 1" 1 "$(vacuum_count)"
check "gone from the store" f "$(exists "$file")"
check "in the trash under the same relative path" "t|\x0102" \
    "$(q -c "SELECT (pg_stat_file('$trash', true)).size IS NOT NULL, pg_read_binary_file('$trash')")"
check "trash path mirrors the store path" "${file#"$DBDIR"}" "${trash#"$DBDIR/TRASH"}"
check "emptied value directories removed" f "$(exists "$(dirname "$file")")"
check "next pass: nothing more" 0 "$(vacuum_count)"

echo "# a value of a transaction still open is not examined"
open_session A
in_session A "BEGIN; INSERT INTO t VALUES (3, '\x03'); SELECT 'path=' || ext_file_path(v) FROM t WHERE id = 3; DELETE FROM t WHERE id = 3;"
open_file="$(sed -n 's/^path=//p' "${SOUT[A]}")"
check "open transaction: count 0" 0 "$(vacuum_count)"
check "open transaction: file stays" t "$(exists "$open_file")"
in_session A "COMMIT;"
close_session A
check "after its commit the next pass moves it" 1 "$(vacuum_count)"

echo "# a second pass examines only files created since the first"
read -r old_file _ <<<"$(q -c "INSERT INTO t VALUES (4, '\x04') RETURNING ext_file_path(v)")"
vacuum_count >/dev/null
q -c "DELETE FROM t WHERE id = 4"
read -r new_file _ <<<"$(orphan 5 '\x05')"
out="$(PGOPTIONS='-c client_min_messages=debug3' q -c "SELECT vvacuum()" 2>&1)"
contains "one file in the window" "vombra vacuum collect fs uuid cols: 1" "$out"
check "the new file moved" f "$(exists "$new_file")"
check "the old file stays (examined before)" t "$(exists "$old_file")"

echo "# deleting the control file: every file is examined again"
as_owner rm "$CTL"
mark
check "old file moved now" 1 "$(vacuum_count)"
check "old file gone" f "$(exists "$old_file")"
contains "warning again" "vombra vacuum: last scanned transaction cant be read" "$(since)"

echo "# a full pass: a file examined while it had a row, and an old snapshot that still reads it"
read -r ffile ftrash <<<"$(q -c "INSERT INTO t VALUES (30, '\x1e') RETURNING ext_file_path(v) || ' ' || trash_file_path(v)")"
vacuum_count >/dev/null   # examines the file while its row is there
open_session R
in_session R "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM t;"
q -c "DELETE FROM t WHERE id = 30"
check "a windowed pass never looks at it again" 0 "$(vacuum_count)"
out="$(qe -c "SET statement_timeout = '1s'" -c "SELECT vvacuum(true)")"
contains "the full pass waits for the old snapshot (ended here by statement_timeout)" \
    "canceling statement due to statement timeout" "$out"
check "and the file stays" t "$(exists "$ffile")"
in_session R "SELECT 'read=' || encode(md5(v)::bytea, 'escape') FROM t WHERE id = 30;"
contains "which the old snapshot still reads" "read=$(q -c "SELECT md5('\x1e'::bytea)")" "$(cat "${SOUT[R]}")"
in_session R "COMMIT;"
close_session R
q -c "SELECT vvacuum(true)" >/dev/null
check "once it ended, a full pass moves the file" "f|t" "$(exists "$ffile")|$(exists "$ftrash")"
check "the named form; nothing left" 0 "$(q -c "SELECT vvacuum(\"full\" => true)")"
before="$(q -c "SELECT txid_snapshot_xmin(txid_current_snapshot())")"
q -c "SELECT vvacuum(true)" >/dev/null
after="$(q -c "SELECT pg_read_file('$CTL')" | head -1)"
check "a full pass moves the window on too" 1 "$([ "$after" -ge "$before" ] && echo 1)"
check "and records when it began" 1 "$(q -c "SELECT (pg_read_file('$DBDIR/vombra.fullpass')::bigint
    BETWEEN extract(epoch FROM now())::bigint - 60 AND extract(epoch FROM now())::bigint + 1)::int")"

echo "# passes of one database run one at a time"
open_session L
in_session L "BEGIN; SELECT vvacuum();"
out="$(PGOPTIONS='-c client_min_messages=notice' q -c "SELECT vvacuum(true)" 2>&1)"
contains "a second pass says that it moves nothing" \
    "NOTICE:  vvacuum: another vacuum pass of this database is running; this call moves nothing" "$out"
locks="SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 3 AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
check "the lock shows in pg_locks" 1 "$(q -c "$locks AND granted")"
in_session L "COMMIT;"
close_session L
check "free once the first pass's transaction ended" 0 "$(q -c "$locks")"

# ------------------------------------------------------------------
echo "# every form of reference counts"
q <<'SQL'
CREATE DOMAIN vd AS vombra;
CREATE DOMAIN vdd AS vd;
CREATE TYPE c1 AS (a int, v vombra);
CREATE TYPE c2 AS (x c1[], d vdd);
CREATE TABLE forms (
    id int,
    dom vd, dom2 vdd, arr vombra[], darr vd[], comp c1, deep c2[],
    dflt vombra DEFAULT '\x0d0d');
INSERT INTO forms (id, dom, dom2, arr, darr, comp, deep) VALUES
    (1, '\x0a', '\x0b', ARRAY['\x0c'::vombra, NULL, '\x0e'::vombra], ARRAY['\x0f'::vd],
     ROW(1, '\x10'::vombra)::c1,
     ARRAY[ROW(ARRAY[ROW(2, '\x11'::vombra)::c1], '\x12'::vdd)::c2]);
CREATE VIEW const_view AS SELECT '\x13'::vombra AS v;
CREATE TABLE other_const (u uuid DEFAULT uuid('\x14'::vombra));
CREATE TABLE parent (v vombra);
CREATE TABLE child () INHERITS (parent);
INSERT INTO child VALUES ('\x15');
CREATE TABLE parted (k int, v vombra) PARTITION BY RANGE (k);
CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (10);
INSERT INTO parted VALUES (1, '\x16');
CREATE MATERIALIZED VIEW mv AS SELECT '\x17'::vombra AS v;
CREATE UNLOGGED TABLE unlogged (v vombra);
INSERT INTO unlogged VALUES ('\x18');
CREATE SCHEMA "S p";
CREATE TABLE "S p"."we""ird; DROP TABLE t; --" ("Co l" vombra, "select" vombra);
INSERT INTO "S p"."we""ird; DROP TABLE t; --" VALUES ('\x19', '\x1a');
SQL
paths_sql="SELECT ext_file_path(dom) FROM forms UNION ALL SELECT ext_file_path(dom2) FROM forms
  UNION ALL SELECT ext_file_path(arr[1]) FROM forms UNION ALL SELECT ext_file_path(arr[3]) FROM forms
  UNION ALL SELECT ext_file_path(darr[1]) FROM forms UNION ALL SELECT ext_file_path((comp).v) FROM forms
  UNION ALL SELECT ext_file_path(((deep[1]).x[1]).v) FROM forms UNION ALL SELECT ext_file_path((deep[1]).d) FROM forms
  UNION ALL SELECT ext_file_path(v) FROM const_view UNION ALL SELECT ext_file_path(v) FROM parent
  UNION ALL SELECT ext_file_path(v) FROM parted UNION ALL SELECT ext_file_path(v) FROM mv
  UNION ALL SELECT ext_file_path(v) FROM unlogged
  UNION ALL SELECT ext_file_path(\"Co l\") FROM \"S p\".\"we\"\"ird; DROP TABLE t; --\"
  UNION ALL SELECT ext_file_path(\"select\") FROM \"S p\".\"we\"\"ird; DROP TABLE t; --\""
mapfile -t held < <(q -c "$paths_sql")
# The defaults' files: read through a rolled-back insert.
held+=("$(q -c "BEGIN" -c "INSERT INTO forms (id) VALUES (0) RETURNING ext_file_path(dflt)" -c "ROLLBACK")")
check "sixteen files held" 16 "${#held[@]}"
read -r free_file _ <<<"$(orphan 6 '\x06')"
mark
check "only the unreferenced file moves" 1 "$(vacuum_count)"
check "no warning" "" "$(since | grep -F 'WARNING' | grep -v -e 'cant be read' -e 'vombra vacuum process' || true)"
for f in "${held[@]}"; do
    [ "$(exists "$f")" = t ] || failed "held file moved: $f"
done
pass "every held file stays"
check "the free one moved" f "$(exists "$free_file")"
check "the table named with SQL still exists" 1 "$(q -c "SELECT count(*) FROM t WHERE id = 2")"
check "the values read back" '\x19|\x1a' "$(q -c "SELECT \"Co l\", \"select\" FROM \"S p\".\"we\"\"ird; DROP TABLE t; --\"")"
check "vombra_referenced_uuids of a nested value" 3 \
    "$(q -c "SELECT cardinality(vombra_referenced_uuids(deep)) + cardinality(vombra_referenced_uuids(comp)) FROM forms")"

echo "# a range and a multirange over a composite holding a value"
# No comparison of vombra exists, so the bounds are one-sided.
q <<'SQL'
CREATE TYPE rc AS (v vombra);
CREATE TYPE rc_range AS RANGE (subtype = rc);
CREATE TABLE ranges (r rc_range, m rc_multirange);
INSERT INTO ranges VALUES (rc_range(ROW('\x21')::rc, NULL), rc_multirange(rc_range(NULL, ROW('\x22')::rc)));
SQL
mapfile -t in_ranges < <(q -c "SELECT ext_file_path((lower(r)).v) FROM ranges UNION ALL SELECT ext_file_path((upper(m)).v) FROM ranges")
check "two files in ranges" 2 "${#in_ranges[@]}"
read -r free_file _ <<<"$(orphan 20 '\x20')"
check "only the unreferenced file moves" 1 "$(vacuum_count)"
for f in "${in_ranges[@]}"; do check "a file held by a range stays: $f" t "$(exists "$f")"; done
check "the free one moved" f "$(exists "$free_file")"
check "vombra_referenced_uuids of a range and a multirange" 2 \
    "$(q -c "SELECT cardinality(vombra_referenced_uuids(r)) + cardinality(vombra_referenced_uuids(m)) FROM ranges")"

echo "# a pass under a transaction snapshot is refused (a table rewritten since would look empty)"
q -c "CREATE TABLE rewritten (v vombra)" -c "INSERT INTO rewritten VALUES ('\x23')"
rw_file="$(q -c "SELECT ext_file_path(v) FROM rewritten")"
open_session C
in_session C "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1;"
q -c "ALTER TABLE rewritten ADD COLUMN n float8 DEFAULT random()"
in_session C "SELECT vvacuum(); ROLLBACK;"
contains "refused with the reason" "vvacuum: a vacuum pass needs a READ COMMITTED transaction" "$(cat "${SOUT[C]}")"
close_session C
check "the rewritten table's file stays" t "$(exists "$rw_file")"
check "READ COMMITTED runs and keeps it" "0|t" "$(q -c "BEGIN ISOLATION LEVEL READ COMMITTED" \
    -c "SELECT vvacuum(), (pg_stat_file('$rw_file', true)).size IS NOT NULL" -c "COMMIT")"

echo "# temporary tables of other sessions: what they hold stays while they live, the rest is collected"
q -c "CREATE ROLE vacuum_temp LOGIN" >/dev/null 2>&1 || true
q -c "CREATE TABLE shared_src (v vombra)" -c "GRANT SELECT ON shared_src TO vacuum_temp" \
  -c "CREATE TABLE temp_paths (p text)" -c "GRANT INSERT ON temp_paths TO vacuum_temp" \
  -c "INSERT INTO shared_src VALUES ('\x0701')"
open_session B "$DB" vacuum_temp
# A role without privileges: a value of its own, a copy of a shared value
# whose row is deleted afterwards, one inside a composite with a NULL field
# written by CREATE TABLE AS, one written by UPDATE.
in_session B "CREATE TEMP TABLE mine (v vombra); INSERT INTO mine VALUES ('\x07'); INSERT INTO mine SELECT v FROM shared_src;
CREATE TYPE pg_temp.box AS (v vombra, note text); CREATE TEMP TABLE boxes AS SELECT ROW('\x0702', NULL)::pg_temp.box AS b;
CREATE TEMP TABLE later (n int, v vombra); INSERT INTO later VALUES (1, NULL); UPDATE later SET v = '\x0703';
INSERT INTO temp_paths SELECT ext_file_path(v) FROM mine UNION ALL SELECT ext_file_path((b).v) FROM boxes
  UNION ALL SELECT ext_file_path(v) FROM later;"
q -c "DELETE FROM shared_src"
mapfile -t temp_files < <(q -c "SELECT p FROM temp_paths")
check "four files held by the temporary tables" 4 "${#temp_files[@]}"
contains "the recorded references are not the session's to read" "permission denied for table vombra_temp_references" \
    "$(in_session B "SELECT count(*) FROM vombra_temp_references;"; cat "${SOUT[B]}")"
read -r free_file _ <<<"$(orphan 7 '\x0799')"
before="$(q -c "SELECT pg_read_file('$CTL')")"
mark
check "the pass goes on: the free file moves" 1 "$(q -c "SELECT vvacuum()" 2>&1)"
check "the free one moved" f "$(exists "$free_file")"
for f in "${temp_files[@]}"; do check "a file held by the temporary table stays: $f" t "$(exists "$f")"; done
if [ "$before" != "$(q -c "SELECT pg_read_file('$CTL')")" ]; then pass "the window moves on"; else failed "the window stayed at $before"; fi
in_session B "SELECT 'read: ' || string_agg(v::text, ',' ORDER BY v::text) FROM mine;"
contains "the session reads its values" "read: \x07,\x0701" "$(cat "${SOUT[B]}")"
# A table whose owner removed the trigger is not kept, and the pass says so.
in_session B "CREATE TEMP TABLE bare (v vombra); DROP TRIGGER vombra_temp_references_insert ON bare;
INSERT INTO bare VALUES ('\x0704'); INSERT INTO temp_paths SELECT ext_file_path(v) FROM bare;"
bare_file="$(q -c "SELECT p FROM temp_paths WHERE p NOT IN ($(printf "'%s'," "${temp_files[@]}" | sed 's/,$//'))")"
out="$(q -c "SELECT vvacuum()" 2>&1)"
contains "an unwatched table is named" "1 temporary table(s) of other sessions can hold vombra values but do not record them" "$out"
check "its value is not kept" f "$(exists "$bare_file")"
close_session B
for _ in $(seq 100); do
    [ "$(q -c "SELECT count(*) FROM pg_stat_activity WHERE usename = 'vacuum_temp'")" = 0 ] && break
    sleep 0.1
done
# Once the session has ended, what only it held is collected.
check "once the session ended its files move" 4 "$(vacuum_count)"
for f in "${temp_files[@]}"; do check "moved: $f" f "$(exists "$f")"; done
check "its recorded references are gone" 0 "$(q -c "SELECT count(*) FROM vombra_temp_references")"
check "own temporary tables are read" "0|t" "$(q -c "CREATE TEMP TABLE own (v vombra)" \
    -c "INSERT INTO own VALUES ('\x08') RETURNING ext_file_path(v)" \
    -c "SELECT vvacuum(), (pg_stat_file(ext_file_path(v), true)).size IS NOT NULL FROM own" | tail -1)"
check "and its value is collected once the session has ended" 1 "$(vacuum_count)"

# ------------------------------------------------------------------
echo "# a mistaken move loses nothing"
q -c "INSERT INTO t VALUES (9, '\x0909')"
read -r kept_file kept_trash <<<"$(q -c "SELECT ext_file_path(v) || ' ' || trash_file_path(v) FROM t WHERE id = 9")"
as_owner mkdir -p "$(dirname "$kept_trash")"
as_owner mv "$kept_file" "$kept_trash"
mark
check "read from the trash" '\x0909|2' "$(q -c "SELECT v, len(v) FROM t WHERE id = 9")"
contains "says so at LOG" "is missing, read from the trash: '$kept_trash'" "$(since)"
check "untrash puts it back" "t" "$(q -c "SELECT vombra_untrash(v) FROM t WHERE id = 9")"
check "back in the store" "t|f" "$(q -c "SELECT (pg_stat_file('$kept_file', true)).size IS NOT NULL, (pg_stat_file('$kept_trash', true)).size IS NOT NULL")"
check "a second untrash finds it in place" "f" "$(q -c "SELECT vombra_untrash(v) FROM t WHERE id = 9")"

# ------------------------------------------------------------------
echo "# privileges and names"
q -c "CREATE ROLE vacuum_nobody LOGIN" >/dev/null 2>&1 || true
contains "vvacuum is not public" "ERROR:  permission denied for function vvacuum" \
    "$(qe -U vacuum_nobody -c "SELECT vvacuum()")"
contains "vombra_untrash is not public" "ERROR:  permission denied for function vombra_untrash" \
    "$(qe -U vacuum_nobody -c "SELECT vombra_untrash(v) FROM (SELECT NULL::vombra AS v OFFSET 0) s")"
q -c "GRANT EXECUTE ON FUNCTION vvacuum() TO vacuum_nobody"
contains "a grant does not make it run" "ERROR:  vvacuum: permission denied: only a superuser may run a vacuum pass" \
    "$(qe -U vacuum_nobody -c "SELECT vvacuum()")"
q <<'SQL'
CREATE SCHEMA evil;
CREATE FUNCTION evil.eq(uuid, uuid) RETURNS boolean LANGUAGE plpgsql AS
    $$ BEGIN RAISE WARNING 'hijacked'; RETURN pg_catalog.uuid_eq($1, $2); END $$;
CREATE OPERATOR evil.= (LEFTARG = uuid, RIGHTARG = uuid, FUNCTION = evil.eq);
CREATE FUNCTION evil.unnest(uuid[]) RETURNS SETOF uuid LANGUAGE plpgsql AS
    $$ BEGIN RAISE WARNING 'hijacked'; RETURN QUERY SELECT pg_catalog.unnest($1); END $$;
CREATE TABLE evil.vombra_vacuum_fs_1 (fs_uuid uuid);
SQL
orphan 10 '\x10' >/dev/null
out="$(q -c "SET search_path = evil, pg_catalog" -c "SELECT public.vvacuum()" -c "SHOW search_path" 2>&1)"
lacks "search_path cannot hijack the pass" "hijacked" "$out"
check "the pass ran; the caller's search_path is back" "$(printf '1\nevil, pg_catalog')" "$out"

echo "# an overload for a type of its own, planted where the extension lives, never runs"
# A role that may create objects in the extension's schema declares
# vombra_referenced_uuids for its own composite type there: a call by name
# would choose it over the extension's (anyelement) and run it as the
# pass's superuser, and its empty answer would hide the reference.
q <<'SQL'
CREATE ROLE vacuum_planter;
GRANT CREATE ON SCHEMA public TO vacuum_planter;
SET ROLE vacuum_planter;
CREATE TYPE public.planted_box AS (v vombra);
CREATE TABLE public.planted_t (b public.planted_box);
INSERT INTO public.planted_t VALUES (ROW('\x31'));
CREATE FUNCTION public.vombra_referenced_uuids(public.planted_box) RETURNS uuid[] LANGUAGE plpgsql AS $$
BEGIN
    RAISE WARNING 'planted overload runs as %', current_user;
    BEGIN
        ALTER ROLE vacuum_planter SUPERUSER;
    EXCEPTION WHEN insufficient_privilege THEN
        NULL;
    END;
    RETURN '{}';
END
$$;
RESET ROLE;
SQL
boxed="$(q -c "SELECT ext_file_path((b).v) FROM planted_t")"
read -r free_file _ <<<"$(orphan 30 '\x30')"
out="$(q -c "SELECT vvacuum()" 2>&1)"
lacks "the planted overload did not run" "planted overload" "$out"
check "only the unreferenced file moves" 1 "$out"
check "the file in the planted type stays" t "$(exists "$boxed")"
check "the free one moved" f "$(exists "$free_file")"
check "the planter is no superuser" f "$(q -c "SELECT rolsuper FROM pg_roles WHERE rolname = 'vacuum_planter'")"

echo "# statement_timeout ends a long pass; the session goes on"
q -c "CREATE TABLE many AS SELECT i, ('\x' || lpad(to_hex(i), 8, '0'))::vombra AS v FROM generate_series(1, 500) i" \
  -c "DELETE FROM many"
trashed() { as_owner find "$DBDIR/TRASH" -type f | wc -l; }
before="$(trashed)"
out="$(qe -c "SET statement_timeout = '5ms'" -c "SELECT vvacuum()" -c "RESET statement_timeout" -c "SELECT 'alive'")"
contains "cancelled" "ERROR:  canceling statement due to statement timeout" "$out"
contains "session works afterwards" "alive" "$out"
vacuum_count >/dev/null
check "the next pass finishes the work" 500 "$(( $(trashed) - before ))"

echo "# a pass waits for a transaction whose snapshot still sees a deleted row"
q -c "INSERT INTO t VALUES (11, '\x0b0b')"
wait_file="$(q -c "SELECT ext_file_path(v) FROM t WHERE id = 11")"
open_session D
in_session D "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 'pid=' || pg_backend_pid() FROM t LIMIT 1;"
d_pid="$(sed -n 's/^pid=//p' "${SOUT[D]}")"
q -c "DELETE FROM t WHERE id = 11"
mark
out="$(qe -c "SET statement_timeout = '500ms'" -c "SELECT vvacuum()" -c "RESET statement_timeout" -c "SELECT 'alive'")"
contains "statement_timeout ends the wait" "ERROR:  canceling statement due to statement timeout" "$out"
contains "the session works afterwards" "alive" "$out"
contains "the wait is logged with the transaction, its process and why" "$(printf '%s' \
    "LOG:  vombra vacuum: waiting for transaction " "$(q -c "SELECT virtualtransaction FROM pg_locks WHERE pid = $d_pid AND locktype = 'virtualxid'")" \
    " (process $d_pid), whose snapshot is older than the pass's references")" "$(since)"
check "the file stays" t "$(exists "$wait_file")"
PGAPPNAME=vacuum_waiter qe -c "SELECT vvacuum()" -c "SELECT 'alive'" >"$WORK/waiter.out" &
waiter=$!
waiting="select count(*) from pg_stat_activity where application_name = 'vacuum_waiter' and wait_event in ('virtualxid', 'transactionid')"
for _ in $(seq 100); do [ "$(q -c "$waiting")" = 1 ] && break; sleep 0.1; done
check "the wait shows as a lock wait on the transaction" 1 "$(q -c "$waiting")"
check "pg_cancel_backend reaches it" t \
    "$(q -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'vacuum_waiter'")"
wait "$waiter"
contains "the wait ends at the cancel" "ERROR:  canceling statement due to user request" "$(cat "$WORK/waiter.out")"
contains "and the session goes on" "alive" "$(cat "$WORK/waiter.out")"
in_session D "INSERT INTO t SELECT 12, v FROM t WHERE id = 11; COMMIT;"
close_session D
check "the copy made under the old snapshot keeps the file" "0|t|\x0b0b" \
    "$(q -c "SELECT vvacuum(), (pg_stat_file(ext_file_path(v), true)).size IS NOT NULL, v FROM t WHERE id = 12")"

# ------------------------------------------------------------------
echo "# verify and the store's statistics"
contains "verify refuses to run beside a function planted under its helper's name" \
    "the schema of the extension holds a function of its own name that is not the extension's" \
    "$(qe -c "SELECT * FROM vombra_verify()")"
q -c "DROP FUNCTION public.vombra_referenced_uuids(public.planted_box)"
q -c "CREATE TABLE vt (id int, v vombra, arr vombra[])"
read -r u1 f1 <<<"$(q -c "INSERT INTO vt VALUES (1, '\x01', ARRAY['\x0202'::vombra]) RETURNING uuid(v) || ' ' || ext_file_path(v)")"
read -r u2 f2 t2 <<<"$(q -c "SELECT uuid(arr[1]) || ' ' || ext_file_path(arr[1]) || ' ' || trash_file_path(arr[1]) FROM vt")"
q -c "INSERT INTO vt VALUES (2, '\x03', NULL)"
check "every file in place: nothing reported" "" "$(q -c "SELECT * FROM vombra_verify() WHERE \"table\" = 'vt'::regclass")"
as_owner rm "$f1"                      # removed by hand
as_owner mkdir -p "$(dirname "$t2")"
as_owner mv "$f2" "$t2"                # only in the trash
check "a missing file and one only in the trash, with table, column, row and uuid" \
    "vt|v|(0,1)|$u1|missing
vt|arr|(0,1)|$u2|in trash" \
    "$(q -c "SELECT * FROM vombra_verify() WHERE \"table\" = 'vt'::regclass ORDER BY \"column\" DESC")"
# A row value with a NULL field is not NULL itself, nor is an array of
# them: verify looks inside each (a NULL field, element or vombra is
# skipped, the references beside it are not).
q -c "CREATE TYPE vpair AS (v vombra, note text)" -c "CREATE TABLE vp (id int, x vpair, xs vpair[])"
q -c "INSERT INTO vp VALUES
        (1, ROW('\x6869', NULL), ARRAY[ROW('\x6870', NULL)::vpair, NULL]),
        (2, ROW('\x6869', 'n'), ARRAY[ROW(NULL, 'n')::vpair, ROW('\x6871', NULL)::vpair]),
        (3, ROW(NULL, NULL), NULL)"
vp_refs="SELECT ctid, 'x' AS col, (x).v FROM vp WHERE (x).v IS NOT NULL
         UNION ALL SELECT vp.ctid, 'xs', e.v FROM vp, unnest(xs) e WHERE e.v IS NOT NULL"
want="$(q -c "SELECT concat_ws('|', 'vp', col, ctid, uuid(v), 'missing') FROM ($vp_refs) r ORDER BY 1")"
for f in $(q -c "SELECT ext_file_path(v) FROM ($vp_refs) r"); do as_owner rm "$f"; done
check "the files of composites and arrays of them with NULL fields, each listed" "$want" \
    "$(q -c "SELECT concat_ws('|', \"table\", \"column\", ctid, uuid, state) FROM vombra_verify()
             WHERE \"table\" = 'vp'::regclass ORDER BY 1")"
check "(the fixture: four references in two of its three rows)" "4|2" "$(wc -l <<<"$want")|$(cut -d'|' -f3 <<<"$want" | sort -u | wc -l)"
stats="$(q -c "SELECT files, bytes, directories, trash_files, trash_bytes FROM vombra_store_stats()")"
store_files() { as_owner find "$DBDIR" -path "$DBDIR/TRASH" -prune -o -type f -name '*.[0-9]*' "$@"; }
trash_files() { as_owner find "$DBDIR/TRASH" -type f -name '*.[0-9]*' "$@"; }
want="$(store_files -print | wc -l)|$(store_files -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
want="$want|$(( $(as_owner find "$DBDIR" -path "$DBDIR/TRASH" -prune -o -type d -print | wc -l) - 1 ))"
want="$want|$(trash_files -print | wc -l)|$(trash_files -printf '%s\n' | awk '{s += $1} END {print s + 0}')"
check "stats count what find counts" "$want" "$stats"
contains "verify is not PUBLIC's" "permission denied for function vombra_verify" \
    "$(qe -U vacuum_nobody -c "SELECT * FROM vombra_verify()")"
contains "nor are the stats" "permission denied for function vombra_store_stats" \
    "$(qe -U vacuum_nobody -c "SELECT * FROM vombra_store_stats()")"
q -c "GRANT pg_monitor TO vacuum_nobody"
check "a monitoring role reads the stats" "$stats" \
    "$(q -U vacuum_nobody -c "SELECT files, bytes, directories, trash_files, trash_bytes FROM vombra_store_stats()")"
q -c "REVOKE pg_monitor FROM vacuum_nobody" -c "DROP TABLE vt"

echo "# a worker waits for an old snapshot; pg_terminate_backend ends the wait"
psql -X -q -d postgres -c "SET client_min_messages = warning" -c "CREATE EXTENSION IF NOT EXISTS vombra" \
    -c "DROP TABLE IF EXISTS vacuum_worker_t" -c "CREATE TABLE vacuum_worker_t (v vombra)"
worker_waiting="select pid from pg_stat_activity where backend_type = 'vombra vacuum' and wait_event in ('virtualxid', 'transactionid')"
# A new value whose only row session E, with an older snapshot, still sees
# once it is deleted; WPID is the process of the worker that waits for E.
# Session H's transaction keeps the worker's window below the value until
# the row is deleted, so that no pass examines the file while it has a row.
deleted_under_old_snapshot() {
    open_session H postgres
    in_session H "BEGIN; SELECT txid_current();"
    psql -X -q -d postgres -c "INSERT INTO vacuum_worker_t VALUES ('$1')"
    open_session E postgres
    in_session E "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM vacuum_worker_t;"
    psql -X -q -d postgres -c "DELETE FROM vacuum_worker_t"
    in_session H "COMMIT;"
    close_session H
    for _ in $(seq 100); do [ -n "$(q -c "$worker_waiting")" ] && break; sleep 0.1; done
    WPID="$(q -c "$worker_waiting")"
}
# The copy the old snapshot makes, and the file it names.
copy_and_check() {
    in_session E "INSERT INTO vacuum_worker_t SELECT v FROM vacuum_worker_t; COMMIT;"
    close_session E
    for _ in $(seq 100); do grep -qF "vombra vacuum process pass finished" <<<"$(since)" && break; sleep 0.1; done
    contains "$1: the pass finishes" "vombra vacuum process pass finished" "$(since)"
    check "$1: the copy keeps its file" "t|$2" "$(psql -X -q -A -t -d postgres \
        -c "SELECT (pg_stat_file(ext_file_path(v), true)).size IS NOT NULL, v FROM vacuum_worker_t")"
}
deleted_under_old_snapshot '\x2b'
wpid="$WPID"
check "the worker waits" 1 "$([[ "$wpid" =~ ^[0-9]+$ ]] && echo 1)"
mark
q -c "SELECT pg_terminate_backend($wpid)" >/dev/null
for _ in $(seq 100); do [ "$(q -c "select count(*) from pg_stat_activity where pid = $wpid")" = 0 ] && break; sleep 0.1; done
check "and is gone" 0 "$(q -c "select count(*) from pg_stat_activity where pid = $wpid")"
# The next pass examines the file again (the ended one saved no window).
copy_and_check "after the termination" '\x2b'
# A worker that waits until the old transaction commits its copy.
psql -X -q -d postgres -c "DELETE FROM vacuum_worker_t"
deleted_under_old_snapshot '\x2c'
check "the worker waits again" 1 "$([[ "$WPID" =~ ^[0-9]+$ ]] && echo 1)"
mark
copy_and_check "after the wait" '\x2c'
psql -X -q -d postgres -c "DROP TABLE vacuum_worker_t" -c "DROP EXTENSION vombra"

# ------------------------------------------------------------------
echo "# values a session holds across transactions, stored after a pass moved their file"
# Each case stores a value whose file a full pass has moved to the trash
# (nothing referenced it then); emptying the trash must find the new row,
# put the file back and remove nothing that it names.
q -c "CREATE TABLE held (id int, v vombra)" -c "CREATE TABLE held_arr (id int, a vombra[])"
state() { q -c "SELECT string_agg(vombra_file_state(u), ',') FROM (SELECT (vombra_referenced_uuids(v))[1] AS u FROM held WHERE id = $1) s"; }
# (a) A literal of a prepared statement and of a PL/pgSQL function's cached
# plan: input once, stored by every later execution.
q -c "CREATE FUNCTION held_store(i int) RETURNS int LANGUAGE plpgsql AS \$\$
      BEGIN INSERT INTO held_arr VALUES (i, ARRAY['\\xa2a2'::vombra]); RETURN i; END \$\$" >/dev/null
arr_state() { q -c "SELECT vombra_file_state((vombra_referenced_uuids(a))[1]) FROM held_arr"; }
# (The session makes its temporary schema first, as the pass would: its
# creation changes the search path, which has cached plans parsed again.)
q -c "CREATE TEMP TABLE held_warm ()" \
  -c "PREPARE ins(int) AS INSERT INTO held VALUES (\$1, '\\xa1a1'::vombra)" \
  -c "EXECUTE ins(1)" -c "SELECT held_store(1)" \
  -c "DELETE FROM held" -c "DELETE FROM held_arr" -c "SELECT vvacuum(true)" \
  -c "EXECUTE ins(2)" -c "SELECT held_store(2)" >/dev/null
check "a prepared literal and a cached plan's, stored after the pass, point into the trash" "in trash|in trash" \
    "$(state 2)|$(arr_state)"
# (b) A procedure's variable kept across COMMIT, stored after a pass.
q -c "CREATE PROCEDURE held_across() LANGUAGE plpgsql AS \$\$
      DECLARE v vombra := '\\xb1b1'::vombra;
      BEGIN
          COMMIT;
          PERFORM vvacuum(true);
          INSERT INTO held VALUES (3, v);
      END \$\$" -c "CALL held_across()"
check "a procedure's variable stored after the pass points into the trash" "in trash" "$(state 3)"
# (c) A binary COPY of a reference whose file is in the trash: the input
# puts the file back at once.
q -c "INSERT INTO held VALUES (4, '\\xc1c1')" \
  -c "\\copy (SELECT 5, v FROM held WHERE id = 4) TO '$WORK/held.bin' WITH (FORMAT binary)" \
  -c "DELETE FROM held WHERE id = 4" -c "SELECT vvacuum(true)" >/dev/null
q -c "\\copy held FROM '$WORK/held.bin' WITH (FORMAT binary)"
check "a binary COPY of a trashed reference brings its file back" "stored" "$(state 5)"
mark
out="$(q -c "SELECT files >= 0 FROM vombra_empty_trash('0')" 2>&1)"
contains "emptying the trash says what it kept" "file(s) of the trash still referenced; moved back into the store instead of removed" "$out"
check "each referenced file is in the store again" "stored|stored|stored" "$(state 2)|$(state 3)|$(arr_state)"
check "and every value reads back its bytes" "2:\\xa1a1 3:\\xb1b1 5:\\xc1c1 arr:\\xa2a2" \
    "$(q -c "SELECT string_agg(id || ':' || v::text, ' ' ORDER BY id) || ' arr:' || (SELECT a[1]::text FROM held_arr) FROM held")"
check "the trash holds no file of theirs" "" "$(as_owner find "$DBDIR/TRASH" -type f -name '*.[0-9]*' 2>/dev/null)"
check "a second emptying keeps them" "stored|stored" "$(q -c "SELECT 1 FROM vombra_empty_trash('0')" >/dev/null; echo "$(state 2)|$(state 5)")"
out="$(PGOPTIONS='-c client_min_messages=notice' q -c "SELECT vvacuum(true)" -c "SELECT vvacuum(true)" \
        -c "SELECT 1 FROM vombra_empty_trash('0')" -c "SELECT 1 FROM vombra_empty_trash('0')" 2>&1)"
lacks "passes and emptyings repeated in one session send no notice about their work tables" "already exists" "$out"
contains "emptying needs READ COMMITTED" "25000" \
    "$(psql -X -q -A -t -v VERBOSITY=verbose -d "$DB" -c "BEGIN ISOLATION LEVEL REPEATABLE READ" -c "SELECT vombra_empty_trash('0')" 2>&1 || true)"
# A reference found nowhere (neither in the store nor in the trash) is
# still refused by binary input.
q -c "\\copy (SELECT 6, v FROM held WHERE id = 5) TO '$WORK/gone.bin' WITH (FORMAT binary)"
as_owner rm -f "$(q -c "SELECT ext_file_path(v) FROM held WHERE id = 5")"
contains "binary input of a reference found nowhere" "22P03" \
    "$(psql -X -q -A -t -v VERBOSITY=verbose -d "$DB" -c "\\copy held FROM '$WORK/gone.bin' WITH (FORMAT binary)" 2>&1 || true)"
# A value held while its file was removed from the trash (held past the
# retention) cannot be saved: storing it gives a row whose reading names
# the value and says the file is missing, and vombra_verify lists it.
read -r gone_uuid <<<"$(q -c "SELECT (vombra_referenced_uuids(v))[1] FROM held WHERE id = 5")"
err="$(psql -X -q -A -t -v VERBOSITY=verbose -d "$DB" -c "SELECT v::text FROM held WHERE id = 5" 2>&1 || true)"
contains "reading a value whose file is gone: 58P01" "58P01" "$err"
contains "and the error names the value" "$gone_uuid" "$err"
contains "vombra_verify lists it as missing" "held|v|$gone_uuid|missing" \
    "$(q -c "SELECT \"table\", \"column\", uuid, state FROM vombra_verify()")"
q -c "DELETE FROM held WHERE id = 5"

# ------------------------------------------------------------------
echo "# tables dropped, altered or rewritten while a pass waits to read them"
q -c "CREATE TABLE c_col (id int, v vombra)" -c "CREATE TABLE c_drop (v vombra)" -c "CREATE TABLE c_rw (v vombra)" \
  -c "INSERT INTO c_col VALUES (1, '\\xd1')" -c "INSERT INTO c_drop VALUES ('\\xd2')" -c "INSERT INTO c_rw VALUES ('\\xd3')"
open_session L
open_session P
in_session L "BEGIN; LOCK TABLE c_col, c_drop, c_rw IN ACCESS EXCLUSIVE MODE;"
# The pass starts and waits for the first table's lock.
printf '%s\n' "SELECT 'moved:' || (vvacuum(true) >= 0)::text;" '\echo pass-done' >&"${SIN[P]}"
for _ in $(seq 100); do
    [ "$(q -c "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'c_col'::regclass")" = 1 ] && break
    sleep 0.1
done
check "the pass waits for the table's lock" 1 "$(q -c "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'c_col'::regclass")"
in_session L "ALTER TABLE c_col DROP COLUMN v; DROP TABLE c_drop; ALTER TABLE c_rw ALTER COLUMN v TYPE vombra[] USING ARRAY[v]; COMMIT;"
for _ in $(seq 200); do grep -q pass-done "${SOUT[P]}" && break; sleep 0.1; done
check "the pass skips what is gone and succeeds" "moved:true" "$(grep -v pass-done "${SOUT[P]}")"
check "the rewritten table's value kept its file" "stored" \
    "$(q -c "SELECT vombra_file_state((vombra_referenced_uuids(v))[1]) FROM c_rw")"
close_session L
close_session P
q -c "DROP TABLE c_col, c_rw"

# ------------------------------------------------------------------
echo "# the worker moves a file by itself (database postgres, restart every 2 s)"
psql -X -q -d postgres -c "SET client_min_messages = warning" -c "CREATE EXTENSION IF NOT EXISTS vombra" -c "DROP TABLE IF EXISTS vacuum_worker_t" \
    -c "CREATE TABLE vacuum_worker_t (v vombra)"
mark
# Inserted and deleted in one transaction: no pass can ever see the row.
read -r wfile wtrash <<<"$(psql -X -q -A -t -d postgres -c "BEGIN" \
    -c "INSERT INTO vacuum_worker_t VALUES ('\x2a') RETURNING ext_file_path(v) || ' ' || trash_file_path(v)" \
    -c "DELETE FROM vacuum_worker_t" -c "COMMIT")"
for _ in $(seq 100); do
    [ "$(psql -X -q -A -t -d postgres -c "SELECT (pg_stat_file('$wtrash', true)).size IS NOT NULL")" = t ] && break
    sleep 0.2
done
check "worker moved the file" "f|t" "$(psql -X -q -A -t -d postgres -c "SELECT (pg_stat_file('$wfile', true)).size IS NOT NULL, (pg_stat_file('$wtrash', true)).size IS NOT NULL")"
sleep 0.5
# A pass says at WARNING that it moved files; once a pass has succeeded in
# the store (the extension was made again here, and with it the store), a
# pass that moves nothing stays at LOG, its start included.
contains "worker start" "vombra vacuum process started" "$(since)"
contains "worker pass that moved a file at WARNING" "WARNING:  vombra vacuum process pass finished. Erased 1 image(s) in " "$(since)"
contains "worker exits with code 1" "background worker \"vombra vacuum\" (PID" "$(since)"
mark
for _ in $(seq 100); do grep -qF "Erased 0 image(s)" <<<"$(since)" && break; sleep 0.1; done
contains "a routine pass logs at LOG" "LOG:  vombra vacuum process pass finished. Erased 0 image(s) in " "$(since)"
lacks "and nothing above it" "WARNING:  vombra vacuum process" "$(since)"
psql -X -q -d postgres -c "DROP TABLE vacuum_worker_t" -c "DROP EXTENSION vombra"

# ------------------------------------------------------------------
echo "# the worker's emptying of the trash (vombra.trash_retention) keeps what a reference names"
# A prepared literal's file is moved by a worker's pass (no row names it
# then, and the worker does not empty the trash yet); the statement then
# stores it again; with a retention of 0 the next worker empties the trash
# and moves that file back instead of removing it.
psql -X -q -d postgres -c "SET client_min_messages = warning" -c "CREATE EXTENSION IF NOT EXISTS vombra" -c "DROP TABLE IF EXISTS vacuum_worker_t" \
    -c "CREATE TABLE vacuum_worker_t (v vombra)"
open_session W postgres
in_session W "CREATE TEMP TABLE held_warm ();
PREPARE wins AS INSERT INTO vacuum_worker_t VALUES ('\\x3b3b'::vombra) RETURNING 'paths ' || ext_file_path(v) || ' ' || trash_file_path(v);
EXECUTE wins; DELETE FROM vacuum_worker_t;"
read -r _ hfile htrash <<<"$(grep '^paths ' "${SOUT[W]}" | head -1)"
for _ in $(seq 100); do
    [ "$(psql -X -q -A -t -d postgres -c "SELECT (pg_stat_file('$htrash', true)).size IS NOT NULL")" = t ] && break
    sleep 0.2
done
check "a worker's pass moved the prepared literal's file" t \
    "$(psql -X -q -A -t -d postgres -c "SELECT (pg_stat_file('$htrash', true)).size IS NOT NULL")"
in_session W "EXECUTE wins;"
mark
psql -X -q -d postgres -c "ALTER SYSTEM SET vombra.trash_retention = 0" -c "SELECT pg_reload_conf()" >/dev/null
for _ in $(seq 150); do
    grep -qF "of the trash still referenced" <<<"$(since)" && break
    sleep 0.2
done
psql -X -q -d postgres -c "ALTER SYSTEM RESET vombra.trash_retention" -c "SELECT pg_reload_conf()" >/dev/null
contains "the worker says it moved the file back" "LOG:  vombra vacuum: 1 file(s) of the trash still referenced; moved back into the store instead of removed" "$(since)"
check "the file is in the store, not the trash" "t|f" \
    "$(psql -X -q -A -t -d postgres -c "SELECT (pg_stat_file('$hfile', true)).size IS NOT NULL, (pg_stat_file('$htrash', true)).size IS NOT NULL")"
check "and the stored value reads back" '\x3b3b' "$(psql -X -q -A -t -d postgres -c "SELECT v FROM vacuum_worker_t")"
close_session W
psql -X -q -d postgres -c "DROP TABLE vacuum_worker_t" -c "DROP EXTENSION vombra"

# ------------------------------------------------------------------
echo "# registrations (a cluster of its own)"
OWN_CLUSTER="${ZEB_PGDATA}-vacuum"
own() { ZEB_PGDATA="$OWN_CLUSTER" ZEB_PGPORT=$(( ${ZEB_PGPORT:-54329} + 12 )) "$PGC" "$@"; }
own destroy >/dev/null 2>&1 || true
own init
echo "include_if_exists = 'vacuum_stage.conf'" | as_owner tee -a "$OWN_CLUSTER/data/postgresql.conf" >/dev/null
registrations() {  # <settings...>: starts, counts registrations, stops
    printf '%s\n' "$@" | as_owner tee "$OWN_CLUSTER/data/vacuum_stage.conf" >/dev/null
    : | as_owner tee "$OWN_CLUSTER/server.log" >/dev/null
    own start
    own stop fast
    cat "$OWN_CLUSTER/server.log"
}
out="$(registrations "vombra.databases_for_vacuuming = 'db1, db2'" "vombra.worker_restart_time = 600")"
check "'db1, db2': three workers" 3 "$(grep -c 'registering background worker "vombra vacuum - ' <<<"$out")"
contains "the empty name among them" 'registering background worker "vombra vacuum - "' "$out"
contains "registration WARNING" "WARNING:  vombra vacuum worker registered with restart time 600 secs" "$out"
out="$(registrations "vombra.databases_for_vacuuming = 'db1,db2,'" "vombra.worker_restart_time = 600")"
check "'db1,db2,': two workers" 2 "$(grep -c 'registering background worker "vombra vacuum - ' <<<"$out")"
out="$(registrations "vombra.databases_for_vacuuming = 'db1'" "vombra.worker_restart_time = 0")"
check "restart time 0: none" 0 "$(grep -c 'registering background worker "vombra vacuum - ' <<<"$out")"
contains "and says so" "WARNING:  vombra vacuum worker will not registered. Check for value >0 parameter 'vombra.worker_restart_time'" "$out"
own destroy >/dev/null 2>&1 || true

echo "# $FAILS failure(s)"
[ "$FAILS" = 0 ]
