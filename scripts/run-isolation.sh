#!/usr/bin/env bash
# Runs one concurrent-session test with isolationtester against the cluster
# named by PGHOST/PGPORT, in a fresh database, and compares its output with
# the expected file. isolationtester's first line (a count of the sessions
# it read) is left out of the comparison.
#
#   scripts/run-isolation.sh <name> <steps file> <expected file> <output dir>
set -euo pipefail
name="$1" steps="$2" expected="$3" outdir="$4"
PG_CONFIG="${PG_CONFIG:-pg_config}"
tester="$("$PG_CONFIG" --pkglibdir)/pgxs/src/test/isolation/isolationtester"
db="isolation_$name"
mkdir -p "$outdir"
out="$outdir/$name.out"
psql -X -q -v ON_ERROR_STOP=1 -d postgres \
    -c "SET client_min_messages = warning" \
    -c "DROP DATABASE IF EXISTS \"$db\"" -c "CREATE DATABASE \"$db\"" >/dev/null
"$tester" "dbname=$db" <"$steps" 2>&1 | sed '1{/^Parsed test /d}' >"$out"
psql -X -q -d postgres -c "DROP DATABASE IF EXISTS \"$db\"" >/dev/null 2>&1 || true
if ! diff -u "$expected" "$out" >"$outdir/$name.diffs"; then
    cat "$outdir/$name.diffs"
    exit 1
fi
echo "isolation $name: ok"
