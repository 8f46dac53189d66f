#!/bin/bash
# Updating: CREATE EXTENSION nupra VERSION '1.0' then ALTER EXTENSION nupra
# UPDATE gives the same objects as a fresh install (members, definitions,
# labels, privileges, comments, the catalogue tables and what pg_dump
# dumps of them), and the models and graphs stored under 1.0 stay usable.
set -euo pipefail

OLD=nupra_upgrade_old
NEW=nupra_upgrade_new
DIR="$(mktemp -d)"
cleanup() {
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $OLD" -c "DROP DATABASE IF EXISTS $NEW" >/dev/null 2>&1 || true
    rm -rf "$DIR"
}
trap cleanup EXIT
run() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }
PGBIN="$("${PG_CONFIG:-pg_config}" --bindir)"

run -d postgres -c "DROP DATABASE IF EXISTS $OLD" -c "DROP DATABASE IF EXISTS $NEW" \
    -c "CREATE DATABASE $OLD" -c "CREATE DATABASE $NEW"

# Under 1.0: a model, a graph learned there and one stored as the library
# of 1.0 wrote it (without the facts of its learning).
run -d "$OLD" >/dev/null <<'SQL'
CREATE EXTENSION nupra VERSION '1.0';
SELECT nupra_create_model('m', '[{"name":"x","type":"bool","distrib":"bool"},
  {"name":"h","type":"bool","distrib":"bool","is_hypothesis":true}]');
CREATE TABLE samples (value json);
INSERT INTO samples SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) FROM generate_series(1, 12) i;
SELECT nupra_learn('m', 'learned', 'naive', 'samples', 0);
INSERT INTO nupra_model_data VALUES ('m', 'stored', '{"type":"Mi",
  "hypotheses_models":[{"model":{"data_table":[0.25,0.75]},"dependencies":[0]}],"variables_data":[2]}');
SQL
[ "$(psql -X -At -d "$OLD" -c "SELECT extversion FROM pg_extension WHERE extname = 'nupra'")" = 1.0 ]
run -d "$OLD" -c "ALTER EXTENSION nupra UPDATE"
run -d "$NEW" -c "CREATE EXTENSION nupra"

# Every object of the extension as the catalogue describes it.
describe() {
    psql -X -At -v ON_ERROR_STOP=1 -d "$1" <<'SQL'
SELECT 'version ' || extversion || ' schema ' || extnamespace::regnamespace || ' config '
       || (SELECT string_agg(c::regclass::text || ' ' || coalesce(f, ''), ', ')
             FROM unnest(extconfig, extcondition) AS u(c, f))
  FROM pg_extension WHERE extname = 'nupra';
SELECT pg_describe_object(classid, objid, 0) FROM pg_depend
 WHERE refclassid = 'pg_extension'::regclass AND deptype = 'e'
   AND refobjid = (SELECT oid FROM pg_extension WHERE extname = 'nupra') ORDER BY 1;
SELECT pg_get_functiondef(p.oid), p.proacl, obj_description(p.oid, 'pg_proc')
  FROM pg_proc p WHERE p.proname LIKE 'nupra%' ORDER BY p.oid::regprocedure::text;
SELECT c.relname, a.attnum, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
       col_description(c.oid, a.attnum)
  FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
 WHERE c.relname LIKE 'nupra%' ORDER BY 1, 2;
SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid::regclass::text LIKE 'nupra%' ORDER BY 1;
SELECT c.relname, c.relacl, obj_description(c.oid, 'pg_class') FROM pg_class c WHERE c.relname LIKE 'nupra%' ORDER BY 1;
SQL
}
describe "$OLD" >"$DIR/updated"
describe "$NEW" >"$DIR/fresh"
if ! diff -u "$DIR/fresh" "$DIR/updated"; then
    echo "an updated install differs from a fresh one"
    exit 1
fi
# What pg_dump writes of the schema (the samples gone), apart from the
# lines that name the database or the dump's own session.
dump() {
    psql -X -q -v ON_ERROR_STOP=1 -d "$1" -c "DROP TABLE IF EXISTS samples"
    "$PGBIN/pg_dump" --schema-only -d "$1" | grep -v -e '^-- Dumped' -e '^\\restrict' -e '^\\unrestrict'
}
dump "$OLD" >"$DIR/updated.dump"
dump "$NEW" >"$DIR/fresh.dump"
if ! diff -u "$DIR/fresh.dump" "$DIR/updated.dump"; then
    echo "pg_dump --schema-only of an updated install differs from a fresh one"
    exit 1
fi

# The graphs stored under 1.0 classify, describe and judge as before.
expected='[0.75]
["h"]|["x"]
stored|mi||
learned|naive|12|t
h|1|1'
got="$(psql -X -At -v ON_ERROR_STOP=1 -d "$OLD" <<'SQL'
SELECT nupra_solve('m', 'stored', '{"x":true}');
SELECT json_agg(hypothesis), json_agg(dependencies[1]) FROM nupra_graph_info('m', 'stored');
SELECT 'stored', method, rows_learned, learned_at FROM nupra_graph_info('m', 'stored');
SELECT 'learned', method, rows_learned, learned_at IS NOT NULL FROM nupra_graph_info('m', 'learned');
SELECT hypothesis, rows_used, accuracy FROM nupra_evaluate('m', 'stored', $$(SELECT '{"x":true,"h":true}'::json AS value) s$$);
SQL
)"
if [ "$got" != "$expected" ]; then
    printf 'graphs stored under 1.0 after the update:\n%s\nexpected:\n%s\n' "$got" "$expected"
    exit 1
fi
echo "an updated install equals a fresh one; the graphs of 1.0 serve"
