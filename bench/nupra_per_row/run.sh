#!/usr/bin/env bash
# Classifying row by row against classifying a relation: scikit-learn's
# breast-cancer data (30 parameters cut at their quartiles, one hypothesis),
# a naive graph and an "mi" graph learned from its 569 samples, and
# ZEB_BENCH_ROWS rows to classify (default 20000), every figure the fastest
# of several rounds, the forms taking turns.
#
#   per_row: SELECT count(nupra_solve('bc', g, value)) FROM rows
#            (the natural query, one call per row)
#   view:    SELECT count(doc) FROM nupra_solve_view('bc', g, 'rows', 'id')
#            (the relation at once, each document with its row's key)
#   Target: per_row / view <= 1.3.
#
# count() keeps the documents' transfer to the client out of both figures.
#
#   bench/nupra_per_row/run.sh   ZEB_BENCH_ROWS (default 20000),
#                                ZEB_BENCH_ROUNDS (default 7)
#
# Uses the cluster named by PGHOST/PGPORT when one answers, else starts a
# throwaway one of its own (port ZEB_BENCH_PORT, default 54395) and removes
# it afterwards. The nupra extension must be installed; python3 with
# scikit-learn (python3-sklearn) makes the data: the system's Debian python3
# (before another on the PATH), or ZEB_BENCH_PYTHON.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ROWS="${ZEB_BENCH_ROWS:-20000}"
ROUNDS="${ZEB_BENCH_ROUNDS:-7}"
DB=zeb_bench_nupra_per_row
. "$ROOT/bench/common/sklearn.sh"
PYTHON="$(sklearn_python)"
if [ -z "$PYTHON" ]; then
    echo "python3-sklearn is not installed: no data to classify" >&2
    exit 1
fi

. "$ROOT/bench/common/cluster.sh"
. "$ROOT/bench/common/rounds.sh"
bench_cluster "$DB" zeb-bench-nupra-per-row 54395
"$PYTHON" "$ROOT/bench/nupra_per_row/breast_cancer.py" "$WORK" "$ROWS"
# The cluster may run as another user: the files go through psql's \copy.
psql -X -q -v ON_ERROR_STOP=1 -d postgres <<SQL
SET client_min_messages = warning;
DROP DATABASE IF EXISTS $DB;
CREATE DATABASE $DB;
ALTER DATABASE $DB SET log_min_messages = warning;
SQL
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" >/dev/null <<SQL
SET client_min_messages = warning;
CREATE EXTENSION nupra;
\\set model \`cat "$WORK/model.json"\`
SELECT nupra_create_model('bc', :'model');
CREATE TABLE samples (value json);
\\copy samples FROM '$WORK/learn.tsv'
CREATE TABLE rows (id int PRIMARY KEY, value json);
\\copy rows FROM '$WORK/rows.tsv'
VACUUM ANALYZE samples;
VACUUM ANALYZE rows;
SELECT nupra_learn('bc', 'naive', 'naive', 'samples', 0);
SELECT nupra_learn('bc', 'mi', 'mi', 'samples', 0);
SQL

per_row_naive() { bench_sql "SELECT count(nupra_solve('bc', 'naive', value)) FROM rows"; }
view_naive() { bench_sql "SELECT count(doc) FROM nupra_solve_view('bc', 'naive', 'rows', 'id')"; }
per_row_mi() { bench_sql "SELECT count(nupra_solve('bc', 'mi', value)) FROM rows"; }
view_mi() { bench_sql "SELECT count(doc) FROM nupra_solve_view('bc', 'mi', 'rows', 'id')"; }

FORMS=(per_row_naive view_naive per_row_mi view_mi)
bench_rounds "$ROUNDS"
# Both forms give the same document for every row.
psql -X -At -d "$DB" -c "SELECT 'nupra_solve and nupra_solve_view agree on every row: ' ||
       bool_and(v.doc::text IS NOT DISTINCT FROM nupra_solve('bc', 'naive', r.value)::text)
       FROM nupra_solve_view('bc', 'naive', 'rows', 'id') v JOIN rows r ON r.id = v.key::int"

echo
echo "== $ROWS rows, 30 parameters, fastest of $ROUNDS rounds"
for g in naive mi; do
    printf 'per row (nupra_solve)   %-5s %8.3f s\n' "$g" "${best[per_row_$g]}"
    printf 'relation (solve_view)   %-5s %8.3f s   per row / relation %s (target <= 1.3)\n' \
        "$g" "${best[view_$g]}" "$(ratio "${best[per_row_$g]}" "${best[view_$g]}")"
    printf '                              in each round: %s\n' "$(round_ratios "per_row_$g" "view_$g")"
done
echo "load: $(uptime)"
