#!/usr/bin/env bash
# Runs pg_regress from a fresh temporary directory, removed afterwards, so
# that files the tests write through psql (\copy, \!) with relative names
# belong to this run alone and never stay behind.
#   regress_in_tmpdir.sh <pg_regress> <its arguments>...
set -euo pipefail
# The tests include their shared fixtures from here (\getenv VOMBRA_TESTS).
VOMBRA_TESTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export VOMBRA_TESTS
dir="$(mktemp -d "${TMPDIR:-/tmp}/vombra_regress.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$@"
