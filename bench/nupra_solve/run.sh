#!/usr/bin/env bash
# Classifying every row of a relation from SQL over generated samples (20
# parameters, 4 hypotheses), every figure the fastest of several rounds, the
# forms taking turns, so that a round slowed down by other work on the
# machine does not count.
#
#   read:    nupra_solve_view (a naive graph and an "mi" graph learned from
#            the same rows) against reading the same rows with the server's
#            own JSON parsing
#            (SELECT count(*) FROM samples WHERE value::jsonb IS NOT NULL).
#            Target: ratio <= 2.0.
#   threads: nupra_solve_view_mt against nupra_solve_view, with two
#            ceilings measured in the same run beside it (bench_pool_ceiling):
#            the pool ceiling, what two busy loops gain on the pool right
#            now, and the work ceiling, what the pool's share of the work
#            (parsing texts in memory and predicting with a naive graph, no
#            server) gains split in two. The backend thread fetches and
#            returns rows while the pool classifies, so the figure can
#            approach the work ceiling, not exceed it (unless the machine's
#            speed changed between the forms: the speed-up of each round is
#            printed too, and the ceilings before and after the rounds).
#            Target: >= 1.6 on two cores.
#
#   bench/nupra_solve/run.sh   ZEB_BENCH_ROWS (default 1000000),
#                              ZEB_BENCH_ROUNDS (default 5)
#
# Uses the cluster named by PGHOST/PGPORT when one answers, else starts a
# throwaway one of its own (in a fresh directory, port ZEB_BENCH_PORT,
# default 54393) and removes it afterwards, also when something fails. The
# nupra extension must be installed; bench_pool_ceiling is looked for in
# ZEB_BUILD_DIR (default build/).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ROWS="${ZEB_BENCH_ROWS:-1000000}"
ROUNDS="${ZEB_BENCH_ROUNDS:-5}"
CEILING="${ZEB_BUILD_DIR:-$ROOT/build}/bench/nupra_learn/bench_pool_ceiling"
DB=zeb_bench_nupra_solve

. "$ROOT/bench/common/cluster.sh"
. "$ROOT/bench/common/rounds.sh"
. "$ROOT/bench/common/nupra_samples.sh"
bench_cluster "$DB" zeb-bench-nupra-solve 54393
nupra_samples "$DB" "$ROWS"
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" >/dev/null <<SQL
SELECT nupra_learn('bench', 'naive', 'naive', 'samples', 0);
SELECT nupra_learn('bench', 'mi', 'mi', 'samples', 0);
SQL

floor_read() { bench_sql "SELECT count(*) FROM samples WHERE value::jsonb IS NOT NULL"; }
view_naive() { bench_sql "SELECT count(*) FROM nupra_solve_view('bench', 'naive', 'samples')"; }
view_naive_mt() { bench_sql "SELECT count(*) FROM nupra_solve_view_mt('bench', 'naive', 'samples')"; }
view_mi() { bench_sql "SELECT count(*) FROM nupra_solve_view('bench', 'mi', 'samples')"; }
view_mi_mt() { bench_sql "SELECT count(*) FROM nupra_solve_view_mt('bench', 'mi', 'samples')"; }

FORMS=(floor_read view_naive view_naive_mt view_mi view_mi_mt)
# The ceilings just before the rounds and just after them: the machine's
# speed may change meanwhile.
pool_ceiling() {
    if [ -x "$CEILING" ]; then "$CEILING" | sed 's/^/    /'; else echo "    ($CEILING not built: no ceiling)"; fi
}
CEILING_BEFORE="$(pool_ceiling)"
bench_rounds "$ROUNDS"
CEILING_AFTER="$(pool_ceiling)"
# The two forms give the same documents in the same order (both scans start
# at the table's first page); a row that one form lacks stands beside NULL.
psql -X -At -d "$DB" -c "SET synchronize_seqscans = off" -c "SELECT 'nupra_solve_view and nupra_solve_view_mt agree on the first 100000 rows: ' || bool_and(a::text IS NOT DISTINCT FROM b::text)
       FROM ROWS FROM (nupra_solve_view('bench', 'naive', '(SELECT value FROM samples LIMIT 100000) q'),
                       nupra_solve_view_mt('bench', 'naive', '(SELECT value FROM samples LIMIT 100000) q')) AS t(a, b)"

echo
echo "== $ROWS rows, fastest of $ROUNDS rounds"
printf 'read (floor, value::jsonb)       %8.3f s\n' "${best[floor_read]}"
for g in naive mi; do
    printf 'nupra_solve_view %-5s           %8.3f s   ratio to read %s (target <= 2.0)\n' \
        "$g" "${best[view_$g]}" "$(ratio "${best[view_$g]}" "${best[floor_read]}")"
    printf 'nupra_solve_view_mt %-5s        %8.3f s   speed-up over nupra_solve_view %s (target >= 1.6 on two cores)\n' \
        "$g" "${best[view_${g}_mt]}" "$(ratio "${best[view_$g]}" "${best[view_${g}_mt]}")"
    printf '                                          speed-up in each round: %s\n' \
        "$(round_ratios "view_$g" "view_${g}_mt")"
done
printf 'ceilings before the rounds:\n%s\nceilings after the rounds:\n%s\n' "$CEILING_BEFORE" "$CEILING_AFTER"
