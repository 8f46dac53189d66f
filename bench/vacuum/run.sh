#!/usr/bin/env bash
# Vacuum passes over a database with N value files (default 100,000), of
# which 10% are referenced by no row, against listing the same directory
# tree with `find` in the same run: a full pass (vvacuum(true)), which moves
# the 10%, then a windowed pass over the new empty window and a second full
# pass that finds every file referenced. Prints the times, the ratios and
# files per second. Target: ratio of the full pass <= 3.
#
#   bench/vacuum/run.sh [N]
#
# ZEB_BENCH_LAYOUT chooses the store's layout: "compact" (two levels, that
# of new stores) or "nested" (seven levels, the default: stores made before
# the compact layout).
#
# The files and the rows are made directly (the files by a script, the rows
# by a binary COPY of their 72-byte references), so that building the data
# set does not pay for a flush of every value. Uses the cluster named by
# PGHOST/PGPORT when one answers (libvombra preloaded or not), else starts a
# throwaway one (bench/common/cluster.sh) and removes it afterwards.
# libvombra must be installed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
N="${1:-100000}"
LAYOUT="${ZEB_BENCH_LAYOUT:-nested}"
case "$LAYOUT" in compact | nested) ;; *) echo "ZEB_BENCH_LAYOUT: compact or nested, not '$LAYOUT'" >&2; exit 2 ;; esac
DB=zeb_bench_vacuum
OSUSER="${ZEB_PGUSER_OS:-postgres}"
as_owner() { if [ "$(id -u)" = 0 ]; then runuser -u "$OSUSER" -- "$@"; else "$@"; fi; }

. "$ROOT/bench/common/cluster.sh"
bench_cluster "$DB" zeb-bench-vacuum 54392
# The value files live outside the database: removed with it.
vacuum_cleanup() {
    if [ -n "${DBDIR:-}" ]; then as_owner rm -rf "$DBDIR"; fi
    bench_cleanup
}
trap vacuum_cleanup EXIT

psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB" >/dev/null
q() { psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$DB" "$@"; }
q -c "SET client_min_messages = warning" -c "CREATE EXTENSION vombra" -c "CREATE TABLE refs (id int, v vombra)"
STORE="$(q -c "SHOW vombra.filesystem_storage_path")"
case "$STORE" in /*) ;; *) STORE="$(q -c "SHOW data_directory")/$STORE" ;; esac
DBDIR="$STORE/$(q -c "SELECT oid FROM pg_database WHERE datname = current_database()")"
# Files of a transaction below every window end.
TX="$(q -c "SELECT txid_current() - 1")"

echo "# building $N value files under $DBDIR ($((N / 10)) unreferenced, $LAYOUT layout)"
# The files are made by the server's user; the COPY data goes to stdout.
as_owner python3 -c "$(cat <<'PY'
import os, struct, sys, uuid
db, n, tx, compact = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "compact"
os.makedirs(db, exist_ok=True)
marker = os.path.join(db, "vombra.layout")
if compact:
    with open(marker, "w") as f:
        f.write("compact\n")
elif os.path.exists(marker):
    os.remove(marker)
with os.fdopen(sys.stdout.fileno(), "wb") as out:
    out.write(b"PGCOPY\n\xff\r\n\x00" + struct.pack("!ii", 0, 0))
    for i in range(n):
        u = uuid.uuid4().bytes
        h = u.hex()
        parts = [h[k:k + 4] for k in range(0, 32, 4)]
        if compact:
            d, name = os.path.join(db, h[:2], h[2]), h
        else:
            d, name = os.path.join(db, *parts[:7]), parts[7]
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "%s.%d" % (name, tx)), "wb") as f:
            f.write(b"v%d" % i)
        if i % 10 != 0:  # every tenth file is referenced by no row
            rec = struct.pack("<II", 1, 0) + bytes(40) + struct.pack("<Q", tx) + u
            out.write(struct.pack("!h", 2) + struct.pack("!i", 4) + struct.pack("!i", i)
                      + struct.pack("!i", 72) + rec)
    out.write(struct.pack("!h", -1))
PY
)" "$DBDIR" "$N" "$TX" "$LAYOUT" >"$WORK/refs.copy"
q -c "\\copy refs FROM '$WORK/refs.copy' WITH (FORMAT binary)"
as_owner rm -f "$DBDIR/vombra.control"
echo "# rows: $(q -c "SELECT count(*) FROM refs")"

now() { date +%s.%N; }
# Warm the cache once, then time both on the same warm tree.
as_owner find "$DBDIR" -type f >/dev/null
t0=$(now); files=$(as_owner find "$DBDIR" -type f | wc -l); t1=$(now)
moved="$(q -c "SET client_min_messages = error" -c "SELECT vvacuum(true)")"
t2=$(now)
q -c "SET client_min_messages = error" -c "SELECT vvacuum()" >/dev/null
t3=$(now)
again="$(q -c "SET client_min_messages = error" -c "SELECT vvacuum(true)")"
t4=$(now)
python3 - "$t0" "$t1" "$t2" "$t3" "$t4" "$files" "$moved" "$again" "$N" <<'PY'
import sys
t0, t1, t2, t3, t4 = map(float, sys.argv[1:6])
files, moved, again, n = map(int, sys.argv[6:10])
find, full, window, full2 = t1 - t0, t2 - t1, t3 - t2, t4 - t3
print(f"find:              {files} files in {find:.3f} s")
print(f"vvacuum(true):     {moved} of {n} files moved in {full:.3f} s ({n / full:,.0f} files/s)")
print(f"vvacuum():         empty window in {window:.3f} s")
print(f"vvacuum(true) again: {again} moved of {n - moved} in {full2:.3f} s")
print(f"ratio full pass/find: {full / find:.2f} (target <= 3)")
print(f"ratio second full pass/find: {full2 / find:.2f}")
PY
