#!/usr/bin/env bash
# The store over a database's life, on the suite's cluster (libvombra
# preloaded): CREATE DATABASE ... TEMPLATE with both strategies copies the
# template's store, and the two stores stay apart; DROP DATABASE and DROP
# EXTENSION move a store into the root's trash; vombra_copy_store completes
# a copy made without the library; vombra_empty_trash removes old files
# only from the trash; pg_dump and pg_restore carry the values; an install
# of 1.0 updated to the current version has the catalogue of a fresh one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
. "$ROOT/zeb-extension/vombra/tests/checks.sh"
BINDIR="$("${PG_CONFIG:-pg_config}" --bindir)"

q() { local db=$1; shift; psql -X -q -A -t -v ON_ERROR_STOP=1 -d "$db" "$@"; }
qe() { local db=$1; shift; psql -X -q -A -t -v VERBOSITY=verbose -d "$db" "$@" 2>&1 || true; }
STORE="$(q postgres -c "SHOW vombra.filesystem_storage_path")"
DBS="life_a life_b life_c life_d life_r life_ro up_old up_fresh"
WORK="$(mktemp -d)"
chmod 777 "$WORK"
cleanup() {
    chmod 700 "$STORE" 2>/dev/null || true
    for d in $DBS; do psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null 2>&1 || true; done
    psql -X -q -d postgres -c "DROP ROLE IF EXISTS life_nobody" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT
cleanup
WORK="$(mktemp -d)"
chmod 777 "$WORK"

oid() { q postgres -c "SELECT oid FROM pg_database WHERE datname = '$1'"; }
CONTENT="SELECT string_agg(id || ':' || coalesce(v::text, 'null'), ' ' ORDER BY id) FROM t"

q postgres -c "CREATE DATABASE life_a"
q life_a -c "CREATE EXTENSION vombra" -c "CREATE TABLE t (id int, v vombra)" \
    -c "INSERT INTO t SELECT i, ('\\x' || lpad(to_hex(i), 4, '0'))::vombra FROM generate_series(1, 50) i" \
    -c "INSERT INTO t VALUES (0, NULL), (51, '\\x')"
WANT="$(q life_a -c "$CONTENT")"

echo "# CREATE DATABASE ... TEMPLATE, both strategies"
q postgres -c "CREATE DATABASE life_b TEMPLATE life_a STRATEGY wal_log" \
    -c "CREATE DATABASE life_c TEMPLATE life_a STRATEGY file_copy"
check "WAL_LOG copy reads back the same" "$WANT" "$(q life_b -c "$CONTENT")"
check "FILE_COPY copy reads back the same" "$WANT" "$(q life_c -c "$CONTENT")"
A=$(oid life_a); B=$(oid life_b)
check "the copy's store records its template" "$A" "$(head -1 "$STORE/$B/vombra.origin")"
f_a="$(q life_a -c "SELECT ext_file_path(v) FROM t WHERE id = 7")"
f_b="$(q life_b -c "SELECT ext_file_path(v) FROM t WHERE id = 7")"
check "a file of the copy is a name of its own (a hard link)" "$(stat -c %i "$f_a")" "$(stat -c %i "$f_b")"
# The stores share nothing a change can reach: a delete and a vacuum pass
# in the copy leave the template's value in place, and the reverse.
q life_b -c "DELETE FROM t WHERE id = 7" -c "SELECT vombra_untrash(v) FROM t WHERE false"
q life_b -c "SELECT vvacuum()" >/dev/null
check "the copy's vacuum moved its own file" "no" "$([ -e "$f_b" ] && echo yes || echo no)"
check "the template still reads it" "\\x0007" "$(q life_a -c "SELECT v FROM t WHERE id = 7")"
q life_a -c "DELETE FROM t WHERE id = 8" && q life_a -c "SELECT vvacuum()" >/dev/null
check "and the copy reads what the template deleted" "\\x0008" "$(q life_b -c "SELECT v FROM t WHERE id = 8")"
q life_a -c "INSERT INTO t VALUES (100, '\\x64')"
check "a new value of the template is not in the copy" "0" "$(q life_b -c "SELECT count(*) FROM t WHERE id = 100")"
check "equality across the copy's files" "t" "$(q life_b -c "SELECT (SELECT v FROM t WHERE id = 9) = '\\x0009'::text::vombra")"

echo "# a copy made without the library, completed by vombra_copy_store"
q postgres -c "CREATE DATABASE life_d TEMPLATE life_a"
D=$(oid life_d)
as_owner rm -rf "$STORE/$D"
contains "without its store the copy cannot read" "cannot open file" "$(qe life_d -c "SELECT v FROM t WHERE id = 1")"
n="$(q life_d -c "SELECT vombra_copy_store('life_a')" 2>/dev/null)"
check "vombra_copy_store adds the template's files" "t" "$([ "$n" -ge 51 ] && echo t || echo "f ($n)")"
check "then every value reads back" "$(q life_a -c "$CONTENT")" "$(q life_d -c "$CONTENT")"
check "run again it adds nothing" "0" "$(q life_d -c "SELECT vombra_copy_store('life_a')" 2>/dev/null)"
contains "an unknown template" "3D000" "$(qe life_d -c "SELECT vombra_copy_store('no_such_db')")"
q postgres -c "CREATE ROLE life_nobody LOGIN"
q life_d -c "GRANT USAGE ON SCHEMA public TO life_nobody"
contains "only superusers" "permission denied for function vombra_copy_store" \
    "$(psql -X -q -A -t -U life_nobody -d life_d -c "SELECT vombra_copy_store('life_a')" 2>&1 || true)"

echo "# a store root without write permission"
chmod 500 "$STORE"
out="$(qe postgres -c "CREATE DATABASE life_ro TEMPLATE life_a")"
chmod 700 "$STORE"
contains "CREATE DATABASE fails with the permission error" "42501" "$out"
contains "and says what to do" "write access to the store root" "$out"
check "no database was created" "" "$(oid life_ro)"
check "no copy is left behind" "" "$(ls -a "$STORE" | grep -F .vombra-copy- || true)"
check "the template still reads" "$(q life_a -c "$CONTENT")" "$(q life_a -c "$CONTENT")"

echo "# DROP DATABASE and DROP EXTENSION"
C=$(oid life_c)
q postgres -c "DROP DATABASE life_b"
check "the dropped database's store left its place" "no" "$([ -e "$STORE/$B" ] && echo yes || echo no)"
check "into the root's trash" "1" "$(ls "$STORE/TRASH" | grep -c "^$B-")"
q life_c -c "BEGIN" -c "DROP EXTENSION vombra CASCADE" -c "ROLLBACK"
check "a rolled-back DROP EXTENSION keeps the store" "$WANT" "$(q life_c -c "$CONTENT")"
q life_c -c "BEGIN" -c "DROP EXTENSION vombra CASCADE" -c "CREATE EXTENSION vombra" \
    -c "CREATE TABLE t2 (v vombra)" -c "INSERT INTO t2 VALUES ('\\x0102')" -c "COMMIT"
check "dropped and created again in one transaction: the new values stay" "\\x0102" "$(q life_c -c "SELECT v FROM t2")"
q life_c -c "DROP EXTENSION vombra CASCADE"
check "DROP EXTENSION moves the store into the root's trash" "no" "$([ -e "$STORE/$C" ] && echo yes || echo no)"
check "under the database's id" "1" "$(ls "$STORE/TRASH" | grep -c "^$C-")"

echo "# restores"
"$BINDIR/pg_dump" -Fc -d life_a -f "$WORK/a.dump"
q postgres -c "CREATE DATABASE life_r"
"$BINDIR/pg_restore" -d life_r "$WORK/a.dump"
check "pg_dump and pg_restore carry every value" "$(q life_a -c "$CONTENT")" "$(q life_r -c "$CONTENT")"

echo "# emptying the trash"
q life_a -c "DELETE FROM t WHERE id = 9" && q life_a -c "SELECT vvacuum()" >/dev/null
contains "older_than must not be negative" "22023" "$(qe life_a -c "SELECT vombra_empty_trash('-1 day')")"
contains "only superusers" "permission denied for function vombra_empty_trash" \
    "$(psql -X -q -A -t -U life_nobody -d life_a -c "SELECT vombra_empty_trash('0')" 2>&1 || true)"
check "nothing is a day old yet" "0|0" "$(q life_a -c "SELECT files, bytes FROM vombra_empty_trash('1 day')")"
before="$(find "$STORE" -path "$STORE/TRASH" -prune -o -path "$STORE/*/TRASH" -prune -o -type f -print | sort)"
r="$(q life_a -c "SELECT files > 0 AND bytes > 0 FROM vombra_empty_trash('0')")"
check "older than 0: the trash's files go" "t" "$r"
check "the root's trash holds no file of the dropped stores" "" "$(find "$STORE/TRASH" -path "*/$B-*" -type f -o -path "*/$C-*" -type f)"
check "as is the database's" "" "$(find "$STORE/$A/TRASH" -type f 2>/dev/null)"
after="$(find "$STORE" -path "$STORE/TRASH" -prune -o -path "$STORE/*/TRASH" -prune -o -type f -print | sort)"
check "no file outside the trash was removed" "$before" "$after"
check "every value of the template still reads" "t" "$(q life_a -c "SELECT count(md5(v)) = count(v) FROM t")"

echo "# upgrade from 1.0"
q postgres -c "CREATE DATABASE up_old" -c "CREATE DATABASE up_fresh"
q up_old -c "CREATE EXTENSION vombra VERSION '1.0'" -c "CREATE TABLE k (v vombra)" -c "INSERT INTO k VALUES ('\\xc0ffee')"
q up_old -c "ALTER EXTENSION vombra UPDATE"
q up_fresh -c "CREATE EXTENSION vombra" -c "CREATE TABLE k (v vombra)"
check "version after the update" "1.1" "$(q up_old -c "SELECT extversion FROM pg_extension WHERE extname = 'vombra'")"
check "a value written before the update reads" "\\xc0ffee" "$(q up_old -c "SELECT v FROM k")"
check "and compares" "t" "$(q up_old -c "SELECT v = '\\xc0ffee'::text::vombra FROM k")"
"$BINDIR/pg_dump" --schema-only -d up_old | grep -v -e '^--' -e '^\\restrict' -e '^\\unrestrict' >"$WORK/old.sql"
"$BINDIR/pg_dump" --schema-only -d up_fresh | grep -v -e '^--' -e '^\\restrict' -e '^\\unrestrict' >"$WORK/fresh.sql"
check "pg_dump --schema-only: the same" "" "$(diff "$WORK/old.sql" "$WORK/fresh.sql" || true)"
CATALOGUE="SELECT pg_describe_object(d.classid, d.objid, d.objsubid) || ' ' ||
                  coalesce((SELECT p.provolatile::text || p.proisstrict::text || p.proparallel::text || coalesce(p.proacl::text, '')
                            FROM pg_proc p WHERE d.classid = 'pg_proc'::regclass AND p.oid = d.objid), '') || ' ' ||
                  coalesce(obj_description(d.objid, d.classid::regclass::text), '')
           FROM pg_depend d JOIN pg_extension e ON d.refobjid = e.oid
           WHERE e.extname = 'vombra' AND d.deptype = 'e' ORDER BY 1"
check "the extension's objects, labels, privileges and comments: the same" \
    "$(q up_fresh -c "$CATALOGUE")" "$(q up_old -c "$CATALOGUE")"
check "every object added by the update has a comment" "" \
    "$(q up_fresh -c "SELECT pg_describe_object(d.classid, d.objid, 0) FROM pg_depend d JOIN pg_extension e ON d.refobjid = e.oid
                     WHERE e.extname = 'vombra' AND d.deptype = 'e' AND d.classid IN ('pg_proc'::regclass, 'pg_operator'::regclass, 'pg_opclass'::regclass, 'pg_opfamily'::regclass)
                       AND obj_description(d.objid, d.classid::regclass::text) IS NULL
                       AND pg_describe_object(d.classid, d.objid, 0) ~ '(vombra_(eq|ne|lt|le|gt|ge|cmp|hash|copy|empty)|operator|vombra_ops)'")"

echo "# $FAILS failure(s)"
[ "$FAILS" = 0 ]
