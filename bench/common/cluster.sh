# Sourced by the shell benchmarks that need a server:
#
#   . "$ROOT/bench/common/cluster.sh"
#   bench_cluster <database> <name> <default port>
#   bench_sql "<statement>"
#
# Uses the cluster named by PGHOST/PGPORT when one answers, else starts a
# throwaway one (scripts/pgcluster.sh) in a fresh directory /tmp/<name>.XXXXXX
# on port ZEB_BENCH_PORT (default <default port>). Creates $WORK (a scratch
# directory). On every exit the throwaway cluster is removed, or the
# database dropped from the cluster that was there, and $WORK is removed.
# Callers add no EXIT trap of their own (a second trap would replace this
# one).
bench_cluster() {
    BENCH_DB="$1"
    WORK="$(mktemp -d)"
    OWN_CLUSTER=""
    trap bench_cleanup EXIT
    if ! psql -X -q -d postgres -c 'select 1' >/dev/null 2>&1; then
        # Its own directory, which the cluster's unprivileged owner can enter.
        OWN_CLUSTER="$(mktemp -u "/tmp/$2.XXXXXX")"
        export ZEB_PGDATA="$OWN_CLUSTER" ZEB_PGPORT="${ZEB_BENCH_PORT:-$3}"
        "$ROOT/scripts/pgcluster.sh" init
        "$ROOT/scripts/pgcluster.sh" start
        eval "$("$ROOT/scripts/pgcluster.sh" env)"
    fi
}

# One statement in the benchmark's database, stopping at an error.
bench_sql() { psql -X -q -v ON_ERROR_STOP=1 -d "$BENCH_DB" -c "$1"; }

bench_cleanup() {
    if [ -n "$OWN_CLUSTER" ]; then
        "$ROOT/scripts/pgcluster.sh" destroy >/dev/null 2>&1 || true
    else
        # FORCE: a backend of the run that outlives its psql (still
        # ending) would make a plain DROP fail, and leave the database.
        psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $BENCH_DB WITH (FORCE)" >/dev/null 2>&1 || true
    fi
    rm -rf "$WORK"
}
