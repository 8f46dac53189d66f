#!/bin/bash
# nupra_evaluate's scores against scikit-learn's metrics (accuracy_score at
# 0.5, brier_score_loss, log_loss) computed on the same predictions, read one
# by one with nupra_solve, for a naive graph and a dependency model.
set -euo pipefail

DB=nupra_evaluate_sklearn
DIR="$(mktemp -d)"
cleanup() {
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true
    rm -rf "$DIR"
}
trap cleanup EXIT

psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB"
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" >/dev/null <<'SQL'
CREATE EXTENSION nupra;
SELECT nupra_create_model('m', '[
  {"name":"a","type":"float8","distrib":"discrete","ranges":[20,40,60,80]},
  {"name":"b","type":"bool","distrib":"bool"},
  {"name":"c","type":"discrete_integer","distrib":"discrete","acceptable":[1,2,3,5,8]},
  {"name":"h1","type":"bool","distrib":"bool","is_hypothesis":true},
  {"name":"h2","type":"bool","distrib":"bool","is_hypothesis":true}]');
-- Outcomes that depend on the parameters with some noise; h2 is never true
-- for c = 8, so that the naive graph predicts exactly 0 there.
CREATE TABLE train (value json);
INSERT INTO train SELECT json_build_object('a', a, 'b', b, 'c', c,
    'h1', (a > 50) <> (i % 7 = 0), 'h2', c <> 8 AND (b OR i % 3 = 0))
  FROM (SELECT i, (i * 37) % 100 AS a, i % 5 = 0 AS b, (ARRAY[1,2,3,5,8])[i % 5 + 1] AS c
        FROM generate_series(1, 500) i) s;
CREATE TABLE test (n int, value json);
INSERT INTO test SELECT i, json_build_object('a', a, 'b', b, 'c', c,
    'h1', (a > 45) <> (i % 5 = 0), 'h2', b OR i % 4 = 0)
  FROM (SELECT i, (i * 53) % 100 AS a, i % 3 = 0 AS b, (ARRAY[1,2,3,5,8])[i % 5 + 1] AS c
        FROM generate_series(1, 300) i) s;
-- One row without outcomes: not counted.
INSERT INTO test VALUES (0, '{"a":1,"b":true,"c":1}');
SELECT nupra_learn('m', 'naive', 'naive', 'train', 0), nupra_learn('m', 'mi', 'mi', 'train', 0);
SQL

for g in naive mi; do
    # hypothesis, outcome, probability: one line per row and hypothesis.
    if [ "$g" = naive ]; then pick="nupra_solve('m', 'naive', value)->>h"; else pick="nupra_solve('m', 'mi', value)->>(k - 1)::int"; fi
    psql -X -At -F, -v ON_ERROR_STOP=1 -d "$DB" -c "SELECT h, value->>h, $pick FROM test,
        unnest(ARRAY['h1', 'h2']) WITH ORDINALITY AS u(h, k) WHERE value->>h IS NOT NULL ORDER BY n, h" \
        >"$DIR/$g.predictions"
    psql -X -q -At -F, -v ON_ERROR_STOP=1 -d "$DB" -c "SET extra_float_digits = 3;
        SELECT hypothesis, rows_used, accuracy, brier_score, log_loss FROM nupra_evaluate('m', '$g', 'test')" \
        >"$DIR/$g.scores"
done

/usr/bin/python3 - "$DIR" <<'PY'
import csv, math, sys
from sklearn.metrics import accuracy_score, brier_score_loss, log_loss

directory = sys.argv[1]
failures = 0
for graph in ("naive", "mi"):
    predictions = {}
    for h, outcome, p in csv.reader(open(f"{directory}/{graph}.predictions")):
        if p == "":  # an unobserved combination: no probability
            continue
        predictions.setdefault(h, ([], []))
        predictions[h][0].append(outcome == "true")
        predictions[h][1].append(float(p))
    for h, rows, accuracy, brier, loss in csv.reader(open(f"{directory}/{graph}.scores")):
        y, p = predictions[h]
        expected = {
            "rows_used": len(y),
            "accuracy": accuracy_score(y, [q >= 0.5 for q in p]),
            "brier_score": brier_score_loss(y, p),
            "log_loss": log_loss(y, p, labels=[False, True]),
        }
        got = {"rows_used": int(rows), "accuracy": float(accuracy), "brier_score": float(brier),
               "log_loss": float(loss)}
        for k in expected:
            same = math.isclose(got[k], expected[k], rel_tol=1e-12, abs_tol=1e-15)
            print(f"{graph} {h} {k}: nupra {got[k]!r}, scikit-learn {expected[k]!r}{'' if same else '  DIFFERENT'}")
            failures += not same
    extremes = sum(q in (0.0, 1.0) for _, p in predictions.values() for q in p)
    print(f"{graph}: {extremes} predictions of exactly 0 or 1 (clipped for the log loss)")
sys.exit(1 if failures else 0)
PY
