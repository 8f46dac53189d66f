#!/usr/bin/env bash
# Learning from SQL over generated samples (20 parameters, 4 hypotheses),
# every figure the fastest of several rounds, the forms taking turns, so that
# a round slowed down by other work on the machine does not count.
#
#   read:    nupra_learn "naive" and "mi" against reading the same rows with
#            the server's own JSON parsing
#            (SELECT count(*) FROM samples WHERE value::jsonb IS NOT NULL).
#            Target: ratio <= 2.0.
#   export:  nupra_learn "naive" against what a user would do otherwise:
#            export the rows (COPY ... TO STDOUT) and fit scikit-learn's
#            CategoricalNB on the same discretised values (fit_sklearn.py,
#            one fit per hypothesis). Target: in-database learning at most
#            half the time (ratio <= 0.5).
#   threads: nupra_learn_mt against nupra_learn ("naive"), with two
#            ceilings measured in the same run beside it (bench_pool_ceiling):
#            the pool ceiling, what two busy loops gain on the pool right
#            now, and the work ceiling, what the pool's share of the work
#            (parsing and counting texts in memory, no server) gains split
#            in two. The backend thread fetches batches up to two ahead
#            and counts parts of them between fetches, beside one pool
#            thread per further processor; the fetching takes its share of
#            the processors, so the figure can approach the work ceiling,
#            not exceed it (unless the machine's speed changed
#            between the forms: the speed-up of each round is printed too,
#            and the ceilings before and after the rounds). Target: >= 1.6
#            on two cores.
#   memory:  peak memory of the backend (VmHWM) learning "naive" and "mi"
#            from ZEB_BENCH_ROWS rows and from four times as many, each in a
#            fresh session. Target: difference < 64 MiB.
#
#   bench/nupra_learn/run.sh   ZEB_BENCH_ROWS (default 1000000),
#                              ZEB_BENCH_ROUNDS (default 5),
#                              ZEB_BENCH_MEMORY=0 skips the memory part
#
# Uses the cluster named by PGHOST/PGPORT when one answers, else starts a
# throwaway one of its own (in a fresh directory, port ZEB_BENCH_PORT,
# default 54392) and removes it afterwards, also when something fails. The
# nupra extension must be installed; bench_pool_ceiling is looked for in
# ZEB_BUILD_DIR (default build/) and python3-sklearn is needed for "export".
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/bench/nupra_learn"
ROWS="${ZEB_BENCH_ROWS:-1000000}"
ROUNDS="${ZEB_BENCH_ROUNDS:-5}"
MEMORY="${ZEB_BENCH_MEMORY:-1}"
CEILING="${ZEB_BUILD_DIR:-$ROOT/build}/bench/nupra_learn/bench_pool_ceiling"
DB=zeb_bench_nupra_learn
# The Python that has scikit-learn (Debian's, rather than one found first
# on the PATH), or ZEB_BENCH_PYTHON.
. "$ROOT/bench/common/sklearn.sh"
PYTHON="$(sklearn_python)"

. "$ROOT/bench/common/cluster.sh"
. "$ROOT/bench/common/rounds.sh"
. "$ROOT/bench/common/nupra_samples.sh"
bench_cluster "$DB" zeb-bench-nupra 54392

nupra_samples "$DB" "$ROWS"

floor_read() { bench_sql "SELECT count(*) FROM samples WHERE value::jsonb IS NOT NULL"; }
learn_naive() { bench_sql "SELECT nupra_learn('bench', 'naive', 'naive', 'samples', 0)"; }
learn_naive_mt() { bench_sql "SELECT nupra_learn_mt('bench', 'naive_mt', 'naive', 'samples', 0)"; }
learn_mi() { bench_sql "SELECT nupra_learn('bench', 'mi', 'mi', 'samples', 0)"; }
export_fit() {
    psql -X -q -v ON_ERROR_STOP=1 -d "$DB" -c "COPY (SELECT value FROM samples) TO STDOUT" |
        "$PYTHON" "$HERE/fit_sklearn.py" "$model"
}

FORMS=(floor_read learn_naive learn_mi learn_naive_mt)
if [ -n "$PYTHON" ]; then
    FORMS+=(export_fit)
else
    echo "python3-sklearn is not installed: the export form is skipped"
fi
# The ceilings just before the rounds and just after them: the machine's
# speed may change meanwhile.
pool_ceiling() {
    if [ -x "$CEILING" ]; then "$CEILING" | sed 's/^/    /'; else echo "    ($CEILING not built: no ceiling)"; fi
}
CEILING_BEFORE="$(pool_ceiling)"
bench_rounds "$ROUNDS"
CEILING_AFTER="$(pool_ceiling)"
# The two forms store the same graph.
psql -X -At -d "$DB" -c "SELECT 'naive and naive_mt store the same graph: ' || (a.data::text = b.data::text)
       FROM nupra_model_data a, nupra_model_data b WHERE a.graph_name = 'naive' AND b.graph_name = 'naive_mt'"

echo
echo "== $ROWS rows, fastest of $ROUNDS rounds"
printf 'read (floor, value::jsonb)       %8.3f s\n' "${best[floor_read]}"
printf 'nupra_learn naive                %8.3f s   ratio to read %s (target <= 2.0)\n' \
    "${best[learn_naive]}" "$(ratio "${best[learn_naive]}" "${best[floor_read]}")"
printf 'nupra_learn mi                   %8.3f s   ratio to read %s (target <= 2.0)\n' \
    "${best[learn_mi]}" "$(ratio "${best[learn_mi]}" "${best[floor_read]}")"
if [ -n "${best[export_fit]:-}" ]; then
    printf 'COPY + CategoricalNB             %8.3f s   naive in-database / export+fit %s (target <= 0.5)\n' \
        "${best[export_fit]}" "$(ratio "${best[learn_naive]}" "${best[export_fit]}")"
fi
printf 'nupra_learn_mt naive             %8.3f s   speed-up over nupra_learn %s (target >= 1.6 on two cores)\n' \
    "${best[learn_naive_mt]}" "$(ratio "${best[learn_naive]}" "${best[learn_naive_mt]}")"
printf '                                             speed-up in each round: %s\n' \
    "$(round_ratios learn_naive learn_naive_mt)"
printf 'ceilings before the rounds:\n%s\nceilings after the rounds:\n%s\n' "$CEILING_BEFORE" "$CEILING_AFTER"

if [ "$MEMORY" = 1 ]; then
    echo
    echo "generating $((ROWS * 4)) samples for the memory part..."
    bench_sql "CREATE TABLE samples4 AS SELECT s.value FROM samples s, generate_series(1, 4)" >/dev/null
    # Peak memory of a fresh backend that learned from `relation`, in KiB.
    peak_kib() {
        psql -X -q -At -v ON_ERROR_STOP=1 -d "$DB" <<SQL | tail -1
SELECT nupra_learn('bench', 'memory', '$1', '$2', 0);
SELECT substring(pg_read_file('/proc/self/status') FROM 'VmHWM:\s*(\d+) kB');
SQL
    }
    for method in naive mi; do
        small=$(peak_kib "$method" samples)
        large=$(peak_kib "$method" samples4)
        printf 'peak backend memory, %-5s %8d KiB at %d rows, %8d KiB at %d rows: difference %d KiB (target < 65536)\n' \
            "$method" "$small" "$ROWS" "$large" "$((ROWS * 4))" "$((large - small))"
    done
fi
