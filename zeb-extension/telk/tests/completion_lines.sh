#!/usr/bin/env bash
# The completion lines (DEBUG1) of the registry functions, as a client with
# client_min_messages = debug1 receives them: their texts are fixed apart
# from the id and the duration (seconds with nine decimals).
set -euo pipefail
DB=telk_completion_lines
psql -X -q -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB" >/dev/null
trap 'psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true' EXIT
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" >/dev/null <<SQL
SET client_min_messages = warning;
CREATE EXTENSION telk;
\i $HERE/../examples/catalogue.sql
CREATE TABLE person (id bigint NOT NULL, sd timestamp NOT NULL, ed timestamp NOT NULL, name text);
CREATE TABLE tag (id uuid NOT NULL, name text);
CREATE TABLE badge (id uuid NOT NULL, sd timestamp NOT NULL, ed timestamp NOT NULL, name text);
INSERT INTO obj (id, tab, is_temporal) VALUES (1, 'person', true), (2, 'tag', false), (3, 'badge', true);
INSERT INTO obj_item (up, name, ord) VALUES (1, 'id', 0), (1, 'sd', 1), (1, 'ed', 2), (1, 'name', 3),
                                            (2, 'id', 0), (2, 'name', 1),
                                            (3, 'id', 0), (3, 'sd', 1), (3, 'ed', 2), (3, 'name', 3);
SQL

out="$(psql -X -q -v ON_ERROR_STOP=1 -d "$DB" 2>&1 >/dev/null <<'SQL'
SET client_min_messages = debug1;
SELECT create_local(1, NULL, 7, '2020-01-01', 'infinity', 'name', 'a'::text);
SELECT change_local(1, NULL, 7, '2021-01-01', '2022-01-01', 'name', 'b'::text);
SELECT change_local_reg(1, NULL, 7, '2023-01-01', NULL, NULL, 'name', 'c'::text);
SELECT close_local(1, NULL, 7, '2024-01-01', NULL);
SELECT create_global(2, NULL, '00000000-0000-0000-0000-000000000001', NULL, NULL, 'name', 'x'::text);
SELECT change_global(2, NULL, '00000000-0000-0000-0000-000000000001', NULL, NULL, 'name', 'y'::text);
SELECT close_global(2, NULL, '00000000-0000-0000-0000-000000000001', NULL, NULL);
SQL
)"
# The uuid creation reports its id as text (its Datum would be an address).
expected=(
    '^DEBUG:  tElK, created id: 7, duration: [0-9]+\.[0-9]{9} secs$'
    '^DEBUG:  tElK, changed_local, touched 3 record\(s\), duration: [0-9]+\.[0-9]{9} secs$'
    '^DEBUG:  tElK, change_local_reg, touched 2 record\(s\), duration: [0-9]+\.[0-9]{9} secs$'
    '^DEBUG:  tElK, closed_local, touched 1 record\(s\), duration: [0-9]+\.[0-9]{9} secs$'
    '^DEBUG:  tElK, created id: 00000000-0000-0000-0000-000000000001, duration: [0-9]+\.[0-9]{9} secs$'
    '^DEBUG:  tElK, changed_local, touched 1 record\(s\), duration: [0-9]+\.[0-9]{9} secs$'
    '^DEBUG:  tElK, closed_local, touched 1 record\(s\), duration: [0-9]+\.[0-9]{9} secs$'
)
mapfile -t lines < <(grep 'tElK' <<<"$out")
status=0
if [ "${#lines[@]}" -ne "${#expected[@]}" ]; then
    echo "not ok - ${#lines[@]} completion lines, expected ${#expected[@]}:"; printf '%s\n' "$out"
    exit 1
fi
for i in "${!expected[@]}"; do
    if [[ "${lines[$i]}" =~ ${expected[$i]} ]]; then
        echo "ok   - ${lines[$i]}"
    else
        echo "not ok - '${lines[$i]}' does not match '${expected[$i]}'"
        status=1
    fi
done

# At DEBUG3, which any client may ask for, the traces show by-value Datums
# (the int8 id) but never the address of a by-reference one (the text, the
# uuid id of the versions of a kind with global ids).
trace="$(psql -X -q -v ON_ERROR_STOP=1 -d "$DB" 2>&1 >/dev/null <<'SQL'
SELECT create_global(3, NULL, '00000000-0000-0000-0000-000000000002', '2020-01-01', 'infinity', 'name', 'p'::text);
SET client_min_messages = debug3;
SELECT change_local(1, NULL, 7, '2020-06-01', '2020-07-01', 'name', 'd'::text);
SELECT change_global(3, NULL, '00000000-0000-0000-0000-000000000002', '2021-01-01', '2022-01-01', 'name', 'q'::text);
SQL
)"
check_trace() {
    if grep -qE -- "$2" <<<"$trace"; then echo "ok   - $1"; else echo "not ok - $1: no line matches '$2'"; status=1; fi
}
check_trace_lacks() {
    if grep -qE -- "$2" <<<"$trace"; then echo "not ok - $1: '$(grep -E -- "$2" <<<"$trace" | head -1)'"; status=1; else echo "ok   - $1"; fi
}
check_trace "the text value's Datum is hidden" 'value_string_by_oid entered, datum: <reference>, in hex: <reference> type: 25,'
check_trace "the id's Datum is shown" 'value_string_by_oid entered, datum: 7, in hex: 7 type: 20,'
check_trace "a text column's value is hidden" 'column_type: 25, column_value: <reference>'
check_trace "a version's int8 id is shown" 'Record \{ obj: 1, id_value: 7, id_type: 20,'
check_trace "a version's uuid id is hidden" 'Record \{ obj: 3, id_value: <reference>, id_type: 2950,'
check_trace_lacks "no uuid id's address anywhere" 'id_value: [0-9]+, id_type: 2950'
check_trace_lacks "no text's address anywhere" \
    'datum: [0-9]+, in hex: [0-9a-f]+ type: 25, is_null:  ,|column_type: 25, column_value: [0-9]+, column_value_is_null: false'
exit $status
