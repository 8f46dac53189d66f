#!/usr/bin/env bash
# Backtrace files against the running cluster, with the host settings of
# lmx_host changed through ALTER SYSTEM and a reload (restored at the end):
# a fault writes one file with its origin; a host request writes one without;
# failed-login codes write none; clean-up by count and by age, also with
# backtraces off; an unusable directory sends the backtrace to the server's
# standard error after a LOG line.
set -euo pipefail
log="${ZEB_SERVER_LOG:?run under scripts/check.sh}"
dir="${ZEB_PGDATA:?}/data/backtrace"
export PGOPTIONS="-c client_min_messages=error"

q() { psql -X -q -At -v ON_ERROR_STOP=1 -d postgres "$@"; }
# Runs statements that are expected to fail (faults), output discarded.
failing() { psql -X -q -v ON_ERROR_STOP=0 -d postgres "$@" >/dev/null 2>&1 || true; }
fail() { echo "FAIL: $*"; exit 1; }
expect() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"; }

# enable, max age, max count; waits until a new session sees them.
settings() {
    q -c "ALTER SYSTEM SET lmx_host.enable_backtrace = $1" \
      -c "ALTER SYSTEM SET lmx_host.backtrace_max_age = $2" \
      -c "ALTER SYSTEM SET lmx_host.backtrace_max_count = $3" -c "SELECT pg_reload_conf()" >/dev/null
    local want="$2/$3/$1" i
    for i in $(seq 100); do
        [ "$(q -c "SELECT string_agg(setting, '/' ORDER BY name) FROM pg_settings
                   WHERE name ~ '^lmx_host\.(backtrace_max_age|backtrace_max_count|enable_backtrace)$'")" = "$want" ] && return
        sleep 0.1
    done
    fail "settings $want not applied"
}
restore() {
    q -c "ALTER SYSTEM RESET lmx_host.enable_backtrace" -c "ALTER SYSTEM RESET lmx_host.backtrace_max_age" \
      -c "ALTER SYSTEM RESET lmx_host.backtrace_max_count" -c "SELECT pg_reload_conf()" >/dev/null || true
    chmod -f 700 "$dir" || true
    rm -rf "$dir"
}
trap restore EXIT
files() { ls -1 "$dir" 2>/dev/null | sort -t- -k4,4n; }
count() { files | wc -l; }
log_from() { tail -c +"$(( $1 + 1 ))" "$log"; }
log_size() { sleep 0.3; stat -c %s "$log"; }

q -c "CREATE EXTENSION IF NOT EXISTS zebtest" >/dev/null 2>&1
restore

# A fault writes one file, announced in the log, readable by the server's
# user only, holding the fault's origin and the frames in the set order.
settings on 0 0
start=$(log_size)
failing -c "SELECT zebtest_panic_text('backtrace fault')"
expect "files after a fault" "$(count)" 1
f="$dir/$(files)"
log_from "$start" | grep -q "LOG:  Writing backtrace to $f\$" || fail "no LOG line for $f"
mode=$(stat -c %a "$f")
[ $(( 8#$mode & 8#007 )) = 0 ] || fail "backtrace file mode $mode lets others read it"
check_doc() {
    q -v f="$f" -v pattern="$1" <<'SQL'
WITH d AS (SELECT pg_read_file(:'f')::json AS j),
frames AS (SELECT fr FROM d, json_array_elements(j->'backtrace'->'frames') fr),
syms AS (SELECT s FROM frames, json_array_elements(CASE json_typeof(fr->'symbols') WHEN 'array'
                                                    THEN fr->'symbols' ELSE '[]' END) s),
named AS (SELECT s, (SELECT convert_from(decode(string_agg(lpad(to_hex(b::int), 2, '0'), '' ORDER BY n), 'hex'), 'UTF8')
                     FROM json_array_elements_text(s->'name') WITH ORDINALITY AS t(b, n)) AS name
          FROM syms WHERE json_typeof(s->'name') = 'array')
SELECT (SELECT string_agg(k, ',') FROM d, json_object_keys(j) k),
       (SELECT CASE json_typeof(j->'origin') WHEN 'null' THEN 'null'
               ELSE (SELECT string_agg(k, ',') FROM json_object_keys(j->'origin') k) END FROM d),
       (SELECT string_agg(k, ',') FROM d, json_object_keys(j->'backtrace') k),
       (SELECT count(*) > 5 FROM frames),
       (SELECT bool_and((SELECT string_agg(k, ',') FROM json_object_keys(fr) k)
                        = 'ip,symbol_address,module_base_address,symbols') FROM frames),
       (SELECT bool_and((SELECT string_agg(k, ',') FROM json_object_keys(s) k)
                        = 'name,addr,filename,lineno,colno') FROM syms),
       (SELECT coalesce(j->'origin'->>'file' LIKE '%/zebtest.cpp', false) FROM d),
       (SELECT string_agg(DISTINCT name, ',') FROM named WHERE name LIKE :'pattern')
SQL
}
doc=$(check_doc '%zebtest_panic_text_body%')
expect "fault document" "$doc" \
  "origin,backtrace|file,line|frames|t|t|t|t|_ZL23zebtest_panic_text_bodyN3zeb19ZebFunctionCallInfoE"
# The body's frame is at the line of the fault.
at_origin=$(q -v f="$f" <<'SQL'
WITH d AS (SELECT pg_read_file(:'f')::json AS j),
frames AS (SELECT fr FROM d, json_array_elements(j->'backtrace'->'frames') fr
           WHERE json_typeof(fr->'symbols') = 'array')
SELECT count(*) FROM d, frames, json_array_elements(fr->'symbols') s
WHERE s->>'filename' LIKE '%/zebtest.cpp' AND s->>'lineno' = j->'origin'->>'line'
SQL
)
[ "$at_origin" -ge 1 ] || fail "no frame at the fault's line"

# A request of the host writes one file without origin; the codes of
# failed logins and unknown databases write none.
failing -c "SELECT zebtest_host_backtrace('28P01')" -c "SELECT zebtest_host_backtrace('28000')" \
        -c "SELECT zebtest_host_backtrace('3D000')"
expect "files after failed-login codes" "$(count)" 1
q -c "SELECT zebtest_host_backtrace('XX000')" >/dev/null
expect "files after a host request" "$(count)" 2
f="$dir/$(ls -1t "$dir" | head -n 1)"
doc=$(check_doc '%zebtest_host_backtrace_body%')
expect "host request document" "$doc" \
  "origin,backtrace|null|frames|t|t|t|f|_ZL27zebtest_host_backtrace_bodyN3zeb19ZebFunctionCallInfoE"

# Count clean-up: five files of one session, then at most three kept. It
# runs on a fault even with backtraces off; the three newest stay.
rm -f "$dir"/*
settings on 0 0
q -c "SELECT zebtest_host_backtrace('XX000')" -c "SELECT zebtest_host_backtrace('XX000')" \
  -c "SELECT zebtest_host_backtrace('XX000')" -c "SELECT zebtest_host_backtrace('XX000')" \
  -c "SELECT zebtest_host_backtrace('XX000')" >/dev/null
expect "files written" "$(count)" 5
settings off 0 3
failing -c "SELECT zebtest_panic_text('backtrace clean-up')"
expect "files kept by count" "$(files | sed 's/.*-//' | tr '\n' ' ')" "2 3 4 "

# Age clean-up: files older than one second go before the new one is written.
sleep 1.2
settings on 1 0
q -c "SELECT zebtest_host_backtrace('XX000')" >/dev/null
expect "files kept by age" "$(count)" 1

# No usable directory: the backtrace goes to standard error (the server
# log) after the LOG line; the clean-up's failure is a WARNING.
rm -rf "$dir"
touch "$dir"
chown --reference="${ZEB_PGDATA}/data" "$dir"
settings on 0 2
start=$(log_size)
q -c "SELECT zebtest_host_backtrace('XX000')" >/dev/null
after=$(log_from "$start")
grep -q "WARNING:  Unable to cleanup backtrace storage: cannot list $dir: Not a directory" <<<"$after" \
    || fail "no clean-up warning"
grep -A1 "LOG:  Unable to create directory $dir for backtrace output: File exists" <<<"$after" \
    | grep -q "^	falling back to stderr\|^falling back to stderr" || fail "no LOG line for the directory"
grep -q '^  "origin": null,$' <<<"$after" || fail "no backtrace on standard error"
grep -q '^    "frames": \[$' <<<"$after" || fail "no frames on standard error"

# A directory the server cannot write into: same, after the LOG line
# naming the file.
rm -f "$dir"
mkdir -m 500 "$dir"
chown --reference="${ZEB_PGDATA}/data" "$dir"
start=$(log_size)
q -c "SELECT zebtest_host_backtrace('XX000')" >/dev/null
after=$(log_from "$start")
grep -q "LOG:  Unable to create backtrace output file $dir/backtrace-[0-9]*-[0-9]*-0: Permission denied" <<<"$after" \
    || fail "no LOG line for the file"
grep -q '^  "origin": null,$' <<<"$after" || fail "no backtrace on standard error"
echo "backtrace files ok"
