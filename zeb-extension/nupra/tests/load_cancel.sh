#!/usr/bin/env bash
# A large graph's load (its stored description and document read, the graph
# built) ends at statement_timeout and at pg_cancel_backend, and the session
# then goes on normally. The bounds are raised for the test's sessions so
# that the graph (3,000,000 cells) can be stored and read at all. The times
# of a whole load and of the cancelled ones are printed, not checked.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/cancel_common.sh"

RAISE="SELECT nupra_drop_graph('none', 'none');
SET nupra.max_values_per_parameter = 3000000;
SET nupra.max_graph_cells = 4000000;"

cancel_setup nupra_load_cancel <<SQL
$RAISE
SELECT nupra_create_model('big', json_build_array(
  json_build_object('name', 'n', 'type', 'discrete_integer', 'distrib', 'discrete',
                    'acceptable', (SELECT json_agg(i) FROM generate_series(1, 3000000) i)),
  json_build_object('name', 'h', 'type', 'bool', 'distrib', 'bool', 'is_hypothesis', true)));
INSERT INTO nupra_model_data SELECT 'big', 'g', json_build_object('type', 'Naive',
  'frequencies', json_build_object('v', 1, 'dim', json_build_array(1, 1),
    'data', json_build_array((SELECT json_agg(0.5) FROM generate_series(1, 3000000)))),
  'hypothesis_frequencies', json_build_array(1.0));
SQL

# The whole load, for comparison.
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" >"$OUT" 2>&1 <<SQL
$RAISE
\timing on
SELECT nupra_solve('big', 'g', '{"n":7}');
SQL
grep -q '{"h":' "$OUT" || { echo "the whole load failed"; cat "$OUT"; exit 1; }
echo "whole load: $(grep '^Time:' "$OUT" | tail -1)"

# statement_timeout.
psql -X -q -d "$DB" >"$OUT" 2>&1 <<SQL
$RAISE
SET statement_timeout = '200ms';
\timing on
SELECT nupra_solve('big', 'g', '{"n":7}');
\timing off
RESET statement_timeout;
SELECT 'after timeout' AS session;
SQL
grep -q '^ERROR:  canceling statement due to statement timeout$' "$OUT" ||
    { echo "no timeout error"; cat "$OUT"; exit 1; }
grep -q 'after timeout' "$OUT" || { echo "the session did not go on"; cat "$OUT"; exit 1; }
echo "ended by statement_timeout (200 ms) after: $(grep '^Time:' "$OUT" | head -1)"

# pg_cancel_backend from another session, a second after the load started.
cancel_session nupra_load_cancel 'SELECT nupra_solve%' <<SQL
$RAISE
SELECT nupra_solve('big', 'g', '{"n":7}') FROM generate_series(1, 100);
SELECT 'after cancel' AS session;
SQL
grep -q '^ERROR:  canceling statement due to user request$' "$OUT" ||
    { echo "no cancel error"; cat "$OUT"; exit 1; }
grep -q 'after cancel' "$OUT" || { echo "the session did not go on"; cat "$OUT"; exit 1; }
echo "cancelled and went on"
