#!/usr/bin/env bash
# The whole test suite: builds everything, installs the extensions (and the
# test-only extension) into the server that pg_config names, runs the unit
# tests (also under AddressSanitizer and UndefinedBehaviorSanitizer), starts
# a throwaway cluster as an unprivileged user, runs the SQL tests against it
# and removes it again (after a failure it is only stopped, and kept).
#
#   scripts/check.sh            everything
#   ZEB_SKIP_ASAN=1 scripts/check.sh   without the sanitizer build
#   ZEB_SKIP_FUZZ=1 scripts/check.sh   without the fuzz targets (built with clang, run 30 s each)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZEB_BUILD_DIR:-$ROOT/build}"
JOBS="$(nproc)"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

"$ROOT/scripts/install-deps.sh"

echo "== build"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_WERROR=ON ${PG_CONFIG:+-DPG_CONFIG="$PG_CONFIG"} >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "== install"
$SUDO cmake --install "$BUILD" >/dev/null
$SUDO cmake --install "$BUILD" --component testing >/dev/null

if [ -z "${ZEB_SKIP_ASAN:-}" ]; then
    echo "== unit tests under ASan/UBSan"
    cmake -S "$ROOT" -B "$BUILD-asan" -DCMAKE_BUILD_TYPE=Debug -DZEB_PURE_ONLY=ON \
        -DZEB_WERROR=ON -DZEB_SANITIZE=ON -DZEB_BUILD_BENCH=OFF >/dev/null
    cmake --build "$BUILD-asan" -j "$JOBS"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$BUILD-asan" -L unit --output-on-failure -j "$JOBS"
fi

if [ -z "${ZEB_SKIP_FUZZ:-}" ]; then
    echo "== fuzz targets (clang, libFuzzer), each for 30 s on its seed corpus"
    cmake -S "$ROOT" -B "$BUILD-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_C_COMPILER=clang-14 -DZEB_FUZZ=ON -DZEB_FUZZ_SECONDS=30 >/dev/null
    cmake --build "$BUILD-fuzz" -j "$JOBS"
    ctest --test-dir "$BUILD-fuzz" -L fuzz --output-on-failure
fi

echo "== cluster"
export ZEB_PGDATA="${ZEB_PGDATA:-/tmp/zeb-check-cluster}"
export ZEB_PGPORT="${ZEB_PGPORT:-54329}"
"$ROOT/scripts/pgcluster.sh" destroy >/dev/null 2>&1 || true
"$ROOT/scripts/pgcluster.sh" init
# On success the cluster goes with its directory; after a failure it is
# stopped and kept for a look.
trap '"$ROOT/scripts/pgcluster.sh" end $?' EXIT
"$ROOT/scripts/pgcluster.sh" start
eval "$("$ROOT/scripts/pgcluster.sh" env)"

echo "== tests"
ctest --test-dir "$BUILD" --output-on-failure -j 1 || {
    echo "-- tail of the server log:"; tail -n 60 "$ZEB_SERVER_LOG" || true
    exit 1
}
