#!/usr/bin/env bash
# Sets everything up (packages, build, install) and demonstrates the three
# libraries against a throwaway cluster, which is removed at the end (kept,
# stopped, when something failed).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZEB_BUILD_DIR:-$ROOT/build}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

"$ROOT/scripts/install-deps.sh"
echo "== build and install"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PG_CONFIG:+-DPG_CONFIG="$PG_CONFIG"} >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >/dev/null
$SUDO cmake --install "$BUILD" >/dev/null

export ZEB_PGDATA="${ZEB_PGDATA:-/tmp/zeb-demo-cluster}"
export ZEB_PGPORT="${ZEB_PGPORT:-54339}"
"$ROOT/scripts/pgcluster.sh" destroy >/dev/null 2>&1 || true
"$ROOT/scripts/pgcluster.sh" init
"$ROOT/scripts/pgcluster.sh" start
trap '"$ROOT/scripts/pgcluster.sh" end $?' EXIT
eval "$("$ROOT/scripts/pgcluster.sh" env)"

for f in "$ROOT"/demo/*.sql; do
    echo
    echo "================ $(basename "$f" .sql)"
    psql -X -q -a -v ON_ERROR_STOP=1 -f "$f"
done
for exe in "$BUILD"/demo/*; do
    [ -x "$exe" ] && [ -f "$exe" ] || continue
    echo
    echo "================ $(basename "$exe")"
    "$exe"
done
