#!/usr/bin/env bash
# One vacuum pass (vvacuum) over a database with N value files (default
# 100,000), of which 10% are referenced by no row, against listing the same
# directory tree with `find` in the same run. Prints both times, the ratio
# and files per second. Target: ratio <= 3.
#
#   bench/vacuum/run.sh [N]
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

echo "# building $N value files under $DBDIR ($((N / 10)) unreferenced)"
# The files are made by the server's user; the COPY data goes to stdout.
as_owner python3 -c "$(cat <<'PY'
import os, struct, sys, uuid
db, n, tx = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with os.fdopen(sys.stdout.fileno(), "wb") as out:
    out.write(b"PGCOPY\n\xff\r\n\x00" + struct.pack("!ii", 0, 0))
    for i in range(n):
        u = uuid.uuid4().bytes
        h = u.hex()
        parts = [h[k:k + 4] for k in range(0, 32, 4)]
        d = os.path.join(db, *parts[:7])
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "%s.%d" % (parts[7], tx)), "wb") as f:
            f.write(b"v%d" % i)
        if i % 10 != 0:  # every tenth file is referenced by no row
            rec = struct.pack("<II", 1, 0) + bytes(40) + struct.pack("<Q", tx) + u
            out.write(struct.pack("!h", 2) + struct.pack("!i", 4) + struct.pack("!i", i)
                      + struct.pack("!i", 72) + rec)
    out.write(struct.pack("!h", -1))
PY
)" "$DBDIR" "$N" "$TX" >"$WORK/refs.copy"
q -c "\\copy refs FROM '$WORK/refs.copy' WITH (FORMAT binary)"
as_owner rm -f "$DBDIR/vombra.control"
echo "# rows: $(q -c "SELECT count(*) FROM refs")"

now() { date +%s.%N; }
# Warm the cache once, then time both on the same warm tree.
as_owner find "$DBDIR" -type f >/dev/null
t0=$(now); files=$(as_owner find "$DBDIR" -type f | wc -l); t1=$(now)
moved="$(q -c "SET client_min_messages = error" -c "SELECT vvacuum()")"
t2=$(now)
python3 - "$t0" "$t1" "$t2" "$files" "$moved" "$N" <<'PY'
import sys
t0, t1, t2 = map(float, sys.argv[1:4])
files, moved, n = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
find, vac = t1 - t0, t2 - t1
print(f"find:    {files} files in {find:.3f} s")
print(f"vvacuum: {moved} of {n} files moved in {vac:.3f} s ({n / vac:,.0f} files/s)")
print(f"ratio vvacuum/find: {vac / find:.2f} (target <= 3)")
PY
