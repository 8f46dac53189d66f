#!/usr/bin/env bash
# vombra against bytea as a client uses them, measured in one run on one
# cluster, each case's forms taking turns over ZEB_BENCH_ROUNDS rounds
# (default 5) and compared round by round (the ratios of every round and
# their median are printed):
#   rows:   2,000 single-row INSERTs of 4 KiB, each its own transaction,
#           sent by psql from a script (target <= 2.0);
#   bulk:   20,000 values of 2 KiB in one INSERT ... SELECT from a bytea
#           table, commit included (target <= 3);
#   disk:   the disk used by those 20,000 values: the store's files and
#           directories plus the table of references, against the bytea
#           table with its TOAST table (target <= 1.5); once, first, so that
#           the directories it makes are counted;
#   read:   one 64 MiB value read through the cast (v::bytea) in binary
#           format (COPY ... TO STDOUT (FORMAT binary)), against the bytea
#           column read the same way (target <= 1.1);
#   range:  vombra_read of 1 MiB at 50 offsets spread over a 1 GiB value and
#           over a 64 MiB one, median time per read as psql's \timing shows
#           it (target: under 10 ms, the same for both sizes); substring()
#           of 1 MiB from the 64 MiB bytea (stored uncompressed, so that it
#           reads only the slice's chunks) for comparison;
#   vacuum: bench/vacuum/run.sh over ZEB_BENCH_VACUUM_FILES (default
#           100,000) files of the compact layout, against find (target
#           <= 3); ZEB_BENCH_VACUUM_FILES=0 skips it.
# And what bounds the loading cases, on the store's file system: one
# commit's flushes, one new 4 KiB file with its four directories (fsync
# each, as a transaction of one value does) against one 8 KiB WAL write
# (write + fdatasync of a preallocated file), median of 200 each; and
# 20,000 files of 2 KiB made by a script in the compact layout, then one
# syncfs, added to bytea's bulk load.
#
#   bench/vombra/run.sh
#
# Uses the cluster named by PGHOST/PGPORT when one answers (libvombra
# preloaded, plain values), else starts a throwaway one
# (bench/common/cluster.sh); either way it removes its database, its value
# files and its scratch files on exit. libvombra must be installed. The
# test cluster logs DEBUG1; the database logs warnings only, as production
# servers do, so that the commit's debug line is not measured.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ROUNDS="${ZEB_BENCH_ROUNDS:-5}"
VACUUM_FILES="${ZEB_BENCH_VACUUM_FILES:-100000}"
DB=zeb_bench_vombra
OSUSER="${ZEB_PGUSER_OS:-postgres}"
as_owner() { if [ "$(id -u)" = 0 ]; then runuser -u "$OSUSER" -- "$@"; else "$@"; fi; }

. "$ROOT/bench/common/cluster.sh"
. "$ROOT/bench/common/rounds.sh"
bench_cluster "$DB" zeb-bench-vombra 54393
vombra_cleanup() {
    if [ -n "${DBDIR:-}" ]; then
        psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
        as_owner rm -rf "$DBDIR" "${SCRATCH:-}"
    fi
    bench_cleanup
}
trap vombra_cleanup EXIT
chmod 755 "$WORK"

psql -X -q -v ON_ERROR_STOP=1 -d postgres <<SQL
SET client_min_messages = warning;
DROP DATABASE IF EXISTS $DB;
CREATE DATABASE $DB;
ALTER DATABASE $DB SET log_min_messages = warning;
SQL
q() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$DB" "$@"; }
q <<'SQL'
SET client_min_messages = warning;
CREATE EXTENSION vombra;
CREATE TABLE rows_b (b bytea);
CREATE TABLE rows_v (v vombra);
CREATE TABLE bulk_b (b bytea);
CREATE TABLE bulk_v (v vombra);
CREATE TABLE disk_b (b bytea);
CREATE TABLE disk_v (v vombra);
CREATE TABLE big_b (id int, b bytea);
ALTER TABLE big_b ALTER b SET STORAGE EXTERNAL;
CREATE TABLE big_v (id int, v vombra);
-- 20,000 values of 2 KiB that do not compress (MD5 digests of random
-- numbers), the source of the bulk loads.
CREATE TABLE src AS
SELECT s.i, (SELECT decode(string_agg(md5(s.i || ':' || k || ':' || random()), ''), 'hex')
             FROM generate_series(1, 128) g(k)) AS b
FROM generate_series(1, 20000) s(i);
SQL
STORE="$(q -c "SHOW vombra.filesystem_storage_path")"
case "$STORE" in /*) ;; *) STORE="$(q -c "SHOW data_directory")/$STORE" ;; esac
DBDIR="$STORE/$(q -c "SELECT oid FROM pg_database WHERE datname = current_database()")"
echo "# $(uptime)"
# The store is made by its first value (with the layout of new stores).
q -c "INSERT INTO disk_v VALUES ('\\x00')" -c "TRUNCATE disk_v"
echo "# store: $DBDIR, layout: $(cat "$DBDIR/vombra.layout" 2>/dev/null || echo nested)"

# The single-row scripts: the same 2,000 values of 4 KiB, as literals.
python3 - "$WORK" <<'PY'
import os, sys
work = sys.argv[1]
vals = [os.urandom(4096).hex() for _ in range(2000)]
for table in ("rows_b", "rows_v"):
    with open(os.path.join(work, table + ".sql"), "w") as f:
        for h in vals:
            f.write("INSERT INTO %s VALUES ('\\x%s');\n" % (table, h))
PY

rows_bytea() { psql -X -q -v ON_ERROR_STOP=1 -d "$DB" -f "$WORK/rows_b.sql"; }
rows_vombra() { psql -X -q -v ON_ERROR_STOP=1 -d "$DB" -f "$WORK/rows_v.sql"; }
bulk_bytea() { q -c "INSERT INTO bulk_b SELECT b FROM src"; }
bulk_vombra() { q -c "INSERT INTO bulk_v SELECT b FROM src"; }
read_bytea() { q -c "COPY (SELECT b FROM big_b WHERE id = 64) TO STDOUT (FORMAT binary)"; }
read_vombra() { q -c "COPY (SELECT v::bytea FROM big_v WHERE id = 64) TO STDOUT (FORMAT binary)"; }

echo "# disk: 20,000 values of 2 KiB into a store that holds one file"
store_kib() { as_owner du -sk "$DBDIR" | cut -f1; }
before="$(store_kib)"
q -c "INSERT INTO disk_b SELECT b FROM src" -c "INSERT INTO disk_v SELECT b FROM src" -c "CHECKPOINT"
after="$(store_kib)"
read -r files_kib dirs content_bytes <<<"$(as_owner python3 - "$DBDIR" <<'PY'
import os, sys
# The files and directories of the store, and the bytes of the values.
kib = dirs = size = 0
for d, sub, names in os.walk(sys.argv[1]):
    dirs += len(sub)
    for n in names:
        st = os.lstat(os.path.join(d, n))
        kib += st.st_blocks // 2
        size += st.st_size
print(kib, dirs, size)
PY
)"
read -r b_kib v_kib <<<"$(q -F ' ' -c "SELECT pg_total_relation_size('disk_b') / 1024, pg_total_relation_size('disk_v') / 1024")"
v_total=$(( after - before + v_kib ))
echo "bytea table with its TOAST:             $b_kib KiB"
echo "vombra: store grew by $(( after - before )) KiB (the whole store now: $files_kib KiB in files, $dirs directories), references table $v_kib KiB"

echo "# rows: 2,000 single-row INSERTs of 4 KiB, one transaction each, through psql"
FORMS=(rows_bytea rows_vombra)
bench_rounds "$ROUNDS"
ROWS="$(round_ratios rows_vombra rows_bytea)"

echo "# bulk: 20,000 values of 2 KiB in one INSERT ... SELECT"
FORMS=(bulk_bytea bulk_vombra)
bench_rounds "$ROUNDS"
BULK="$(round_ratios bulk_vombra bulk_bytea)"

echo "# read: a 64 MiB value, binary format"
q <<'SQL'
INSERT INTO big_b
SELECT 64, decode(string_agg(md5(g::text || random()::text), ''), 'hex')
FROM generate_series(1, 64 * 1024 * 1024 / 16) g;
INSERT INTO big_v SELECT id, b FROM big_b;
INSERT INTO big_v VALUES (1024, '\x00');
SQL
FORMS=(read_bytea read_vombra)
bench_rounds "$ROUNDS"
READ="$(round_ratios read_vombra read_bytea)"

echo "# range: 1 MiB read from a 1 GiB value and from a 64 MiB one"
# A value of 1 GiB cannot pass through SQL (a bytea holds less): its file is
# written in place of a small value's, as the server's user.
GIB_FILE="$(q -c "SELECT ext_file_path(v) FROM big_v WHERE id = 1024")"
as_owner sh -c "head -c 1073741824 /dev/urandom > '$GIB_FILE'"
check_len="$(q -c "SELECT len(v) FROM big_v WHERE id = 1024")"
[ "$check_len" = 1073741824 ] || { echo "the 1 GiB value reads as $check_len bytes" >&2; exit 1; }
# Median milliseconds of 50 statements; $1: id, $2: value size, $3: form.
range_ms() {
    { echo '\timing on'
      for k in $(seq 0 49); do
          off=$(( (k * 7919 % 50) * (($2 - 1048576) / 50) ))
          case "$3" in
              vombra) echo "SELECT length(vombra_read(v, $off, 1048576)) FROM big_v WHERE id = $1;" ;;
              bytea) echo "SELECT length(substring(b from $((off + 1)) for 1048576)) FROM big_b WHERE id = $1;" ;;
          esac
      done; } | q | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | sort -g | awk '{v[NR] = $1} END {printf "%.2f", (v[25] + v[26]) / 2}'
}
range_vombra_1g=() range_vombra_64m=() range_bytea_64m=()
for round in $(seq 1 "$ROUNDS"); do
    range_vombra_1g+=("$(range_ms 1024 1073741824 vombra)")
    range_vombra_64m+=("$(range_ms 64 67108864 vombra)")
    range_bytea_64m+=("$(range_ms 64 67108864 bytea)")
    printf 'round %d vombra 1 GiB %s ms, vombra 64 MiB %s ms, bytea substring 64 MiB %s ms\n' "$round" \
        "${range_vombra_1g[-1]}" "${range_vombra_64m[-1]}" "${range_bytea_64m[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "# bound: one commit's flushes on the store's file system"
SCRATCH="$STORE/bench-flush-$$"
as_owner mkdir -p "$SCRATCH"
read -r wal_ms value_ms <<<"$(as_owner python3 - "$SCRATCH" <<'PY'
import os, statistics, sys, time, uuid
base = sys.argv[1]
wal = os.open(os.path.join(base, "wal"), os.O_RDWR | os.O_CREAT, 0o600)
os.write(wal, bytes(16 << 20)); os.fsync(wal)
block = os.urandom(8192)
w, v = [], []
for k in range(200):
    t = time.perf_counter()
    os.pwrite(wal, block, (k * 8192) % (16 << 20)); os.fdatasync(wal)
    w.append(time.perf_counter() - t)
    t = time.perf_counter()
    h = uuid.uuid4().hex
    d = os.path.join(base, "db", h[:2], h[2])
    os.makedirs(d, exist_ok=True)
    f = os.open(os.path.join(d, h + ".1"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(f, block[:4096]); os.fsync(f); os.close(f)
    for p in (d, os.path.dirname(d), os.path.join(base, "db"), base):
        fd = os.open(p, os.O_RDONLY | os.O_DIRECTORY); os.fsync(fd); os.close(fd)
    v.append(time.perf_counter() - t)
print("%.3f %.3f" % (statistics.median(w) * 1e3, statistics.median(v) * 1e3))
PY
)"
# The bulk load's floor: 20,000 new files of 2 KiB in the compact layout
# (directories made as needed), then one syncfs of their file system.
read -r create_s syncfs_s <<<"$(as_owner python3 - "$SCRATCH" <<'PY'
import ctypes, os, sys, time, uuid
base = os.path.join(sys.argv[1], "bulk")
libc = ctypes.CDLL(None, use_errno=True)
block = os.urandom(2048)
t0 = time.perf_counter()
for _ in range(20000):
    h = uuid.uuid4().hex
    d = os.path.join(base, h[:2], h[2])
    os.makedirs(d, exist_ok=True)
    f = os.open(os.path.join(d, h + ".1"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(f, block)
    os.close(f)
t1 = time.perf_counter()
fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
if libc.syncfs(fd) != 0:
    raise OSError(ctypes.get_errno(), "syncfs")
os.close(fd)
t2 = time.perf_counter()
print("%.3f %.3f" % (t1 - t0, t2 - t1))
PY
)"
as_owner rm -rf "$SCRATCH"

echo
echo "# $(uptime)"
echo "rows   (2,000 x 4 KiB, a transaction each) vombra/bytea: $ROWS (target <= 2.0)"
echo "bulk   (20,000 x 2 KiB, one INSERT ... SELECT) vombra/bytea: $BULK (target <= 3)"
echo "disk   (20,000 x 2 KiB) vombra/bytea: $(ratio "$v_total" "$b_kib") ($v_total KiB against $b_kib KiB; target <= 1.5)"
echo "       of which directories: $(( dirs * 4 )) KiB at most ($dirs directories), files: $files_kib KiB for $content_bytes bytes of content"
echo "       floor of the files alone (one 4 KiB block per 2 KiB value): $(ratio "$(( 20000 * 4 ))" "$b_kib")"
bulk_b_s="$(for r in $(seq 1 "$ROUNDS"); do echo "${took[bulk_bytea,$r]}"; done | sort -g |
            awk '{v[NR] = $1} END {printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')"
echo "       floor: 20,000 files of 2 KiB made by a script $create_s s, one syncfs $syncfs_s s; with bytea's $bulk_b_s s (median): $(ratio "$(echo "$bulk_b_s + $create_s + $syncfs_s" | bc -l)" "$bulk_b_s")"
echo "read   (64 MiB, binary format) vombra/bytea: $READ (target <= 1.1)"
echo "range  (1 MiB) median ms per read: vombra 1 GiB $(median "${range_vombra_1g[@]}"), vombra 64 MiB $(median "${range_vombra_64m[@]}"), bytea substring 64 MiB $(median "${range_bytea_64m[@]}") (target < 10 ms)"
echo "flush  median per commit on the store's file system: WAL write $wal_ms ms; one value's new file and its 4 directories, fsync each in turn, $value_ms ms"
echo "       ((WAL + value) / WAL: $(ratio "$(echo "$wal_ms + $value_ms" | bc -l)" "$wal_ms"); the server flushes the five on parallel threads, which the device may merge)"

if [ "$VACUUM_FILES" != 0 ]; then
    echo
    echo "# vacuum: bench/vacuum/run.sh $VACUUM_FILES, compact layout"
    ZEB_BENCH_LAYOUT=compact "$ROOT/bench/vacuum/run.sh" "$VACUUM_FILES"
fi
