#!/usr/bin/env bash
# An installation updated from 1.5.3 (ALTER EXTENSION telk UPDATE) equals a
# fresh one (CREATE EXTENSION telk): the same member objects with the same
# definitions, labels, rights and comments, and the same schema dump.
set -euo pipefail
OLD=telk_upgrade_old
NEW=telk_upgrade_new
WORK="$(mktemp -d /tmp/telk-upgrade.XXXXXX)"
chmod 755 "$WORK"
cleanup() {
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $OLD" -c "DROP DATABASE IF EXISTS $NEW" >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT
psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "SET client_min_messages = warning" \
    -c "DROP DATABASE IF EXISTS $OLD" -c "DROP DATABASE IF EXISTS $NEW" \
    -c "CREATE DATABASE $OLD" -c "CREATE DATABASE $NEW" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 -d "$OLD" -c "CREATE SCHEMA telk" \
    -c "CREATE EXTENSION telk SCHEMA telk VERSION '1.5.3'" -c "ALTER EXTENSION telk UPDATE" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 -d "$NEW" -c "CREATE SCHEMA telk" -c "CREATE EXTENSION telk SCHEMA telk" >/dev/null

# Every member object: its identity, and for functions everything that
# \df+ shows.
members() {
    psql -X -q -At -v ON_ERROR_STOP=1 -d "$1" <<'SQL'
SELECT e.extversion FROM pg_extension e WHERE e.extname = 'telk';
SELECT pg_describe_object(d.classid, d.objid, d.objsubid)
FROM pg_depend d JOIN pg_extension e ON e.oid = d.refobjid AND d.refclassid = 'pg_extension'::regclass
WHERE e.extname = 'telk' AND d.deptype = 'e' ORDER BY 1;
SELECT p.oid::regprocedure, p.prorettype::regtype, p.provolatile, p.proisstrict, p.proparallel, p.prosecdef,
       p.prosrc, p.probin, p.proacl, obj_description(p.oid, 'pg_proc')
FROM pg_proc p WHERE p.pronamespace = 'telk'::regnamespace ORDER BY 1::text;
SQL
}
members "$OLD" >"$WORK/old.txt"
members "$NEW" >"$WORK/new.txt"
# The dump's \restrict key is drawn anew for every dump.
PG_DUMP="$("${PG_CONFIG:-pg_config}" --bindir)/pg_dump"
"$PG_DUMP" --schema-only --no-owner -d "$OLD" | grep -v '^\\\(un\)\?restrict ' >"$WORK/old.sql"
"$PG_DUMP" --schema-only --no-owner -d "$NEW" | grep -v '^\\\(un\)\?restrict ' >"$WORK/new.sql"

status=0
if [ "$(head -n 1 "$WORK/new.txt")" != "1.6" ]; then
    echo "a fresh install is at version $(head -n 1 "$WORK/new.txt"), not 1.6"
    status=1
fi
if ! grep -q '|Writes a message to the server log at LOG' "$WORK/new.txt"; then
    echo "the functions carry no comments"
    status=1
fi
if ! diff -u "$WORK/old.txt" "$WORK/new.txt"; then
    echo "the updated install's objects differ from a fresh install's"
    status=1
fi
if ! diff -u "$WORK/old.sql" "$WORK/new.sql"; then
    echo "the updated install's schema dump differs from a fresh install's"
    status=1
fi
if [ $status -eq 0 ]; then
    echo "updated and fresh installs are equal ($(grep -c '' "$WORK/new.txt") lines of objects compared)"
    echo "1 passed, 0 failed"
fi
exit $status
