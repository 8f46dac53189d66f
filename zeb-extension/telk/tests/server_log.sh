#!/usr/bin/env bash
# What the log functions write into the server log itself, whatever a client
# receives: elog writes levels 10 (DEBUG5) to 19 (WARNING) at that level and
# nothing for any other level, the fixed-level functions write at their own
# level, and a NULL message writes nothing. Also the registry's NOTICE for
# values that have no equality to be compared with.
#
# Needs ZEB_SERVER_LOG (scripts/pgcluster.sh env) and a superuser connection
# (log_min_messages is raised for the session).
set -euo pipefail
: "${ZEB_SERVER_LOG:?ZEB_SERVER_LOG must name the server log of the test cluster (scripts/pgcluster.sh env)}"
DB=telk_server_log
psql -X -q -d postgres -c "SET client_min_messages = warning" -c "DROP DATABASE IF EXISTS $DB" \
    -c "CREATE DATABASE $DB" >/dev/null
trap 'psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true' EXIT
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" -c "SET client_min_messages = warning" -c "CREATE EXTENSION telk" >/dev/null

# A mark of this run; the messages are assembled by the server, so that the
# statement texts never hold the text searched for.
mark="telk-server-log-$$-$RANDOM"
start=$(stat -c %s "$ZEB_SERVER_LOG")
psql -X -q -v ON_ERROR_STOP=1 -v mark="$mark" -d "$DB" >/dev/null 2>&1 <<'SQL'
SET log_min_messages = debug5;
SET client_min_messages = error;
SELECT elog(9, concat(:'mark', ' elog ', 9));
SELECT elog(10, concat(:'mark', ' elog ', 10));
SELECT elog(14, concat(:'mark', ' elog ', 14));
SELECT elog(15, concat(:'mark', ' elog ', 15));
SELECT elog(19, concat(:'mark', ' elog ', 19));
SELECT elog(20, concat(:'mark', ' elog ', 20));
SELECT elog(21, concat(:'mark', ' elog ', 21));
SELECT elog(NULL, concat(:'mark', ' elog null'));
SELECT debug(concat(:'mark', ' debug')), debug2(concat(:'mark', ' debug2')),
       debug3(concat(:'mark', ' debug3')), log(concat(:'mark', ' log')),
       info(concat(:'mark', ' info')), notice(concat(:'mark', ' notice')),
       warning(concat(:'mark', ' warning'));
SELECT debug(NULL), warning(NULL);
RESET log_min_messages;
SQL
logged="$(tail -c +$((start + 1)) "$ZEB_SERVER_LOG" | grep -a -F -- "$mark" || true)"

# Each message and the level it must be logged at ("-": not at all).
cases=(
    "elog 9|-"
    "elog 10|DEBUG"
    "elog 14|DEBUG"
    "elog 15|LOG"
    "elog 19|WARNING"
    "elog 20|-"
    "elog 21|-"
    "elog null|-"
    "debug|DEBUG"
    "debug2|DEBUG"
    "debug3|DEBUG"
    "log|LOG"
    "info|INFO"
    "notice|NOTICE"
    "warning|WARNING"
)
# Each logged line of this run as "LEVEL|message".
entries="$(sed -E -n 's/^.*\] ([A-Z0-9]+):  (.*)$/\1|\2/p' <<<"$logged")"
count() { grep -a -c -x -F -e "$1" <<<"$entries" || true; }
status=0
for c in "${cases[@]}"; do
    what="${c%%|*}" level="${c##*|}"
    any=$(grep -a -c -E -x -e "[A-Z0-9]+\|$mark $what" <<<"$entries" || true)
    if [ "$level" = "-" ]; then
        if [ "$any" = 0 ]; then echo "ok   - $what: not logged"; else echo "not ok - $what: logged"; status=1; fi
    elif [ "$any" = 1 ] && [ "$(count "$level|$mark $what")" = 1 ]; then
        echo "ok   - $what: logged once at $level"
    else
        echo "not ok - $what: expected once at $level, found $any line(s)"
        status=1
    fi
done
# The registry's NOTICE for values of a type without an equality (json):
# two neighbouring versions are then not merged. The line names the
# attribute and the type, never the values.
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
start=$(stat -c %s "$ZEB_SERVER_LOG")
psql -X -q -v ON_ERROR_STOP=1 -d "$DB" >/dev/null 2>&1 <<SQL
SET client_min_messages = warning;
\i $HERE/../examples/catalogue.sql
CREATE TABLE doc (id bigint NOT NULL, sd timestamp NOT NULL, ed timestamp NOT NULL, body json, note text);
INSERT INTO obj (id, tab, is_temporal) VALUES (1, 'doc', true);
INSERT INTO obj_item VALUES (1, 'id', 0), (1, 'sd', 1), (1, 'ed', 2), (1, 'body', 3), (1, 'note', 4);
INSERT INTO doc VALUES (1, '2020-01-01', '2025-01-01', '{}', 'a'), (1, '2025-01-01', '2030-01-01', '{}', 'a');
SELECT change_local(1, NULL, 1, '2022-01-01', '2028-01-01', 'note', 'b'::text);
SQL
notices="$(tail -c +$((start + 1)) "$ZEB_SERVER_LOG" | grep -a -c -F -e '] NOTICE:  Unable to compare values of attribute "body" by type 114' || true)"
if [ "$notices" = 1 ]; then
    echo "ok   - json values compared: one NOTICE"
else
    echo "not ok - json values compared: $notices NOTICE lines, expected 1"
    status=1
fi

if [ "$status" != 0 ]; then
    echo "-- lines of this run in the server log:"
    printf '%s\n' "$logged"
fi
exit $status
