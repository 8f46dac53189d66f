# Sourced by the cancel and termination tests of the learning and the views: a
# database of the test's own with the extension and a two-column model, a
# file for the victim session's output, both removed on exit, and the
# cancel of the victim's statement once it runs; for the termination tests,
# the victim's pid, the check of its end and the watch for crashed backends.
#
#   . "$(dirname "${BASH_SOURCE[0]}")/cancel_common.sh"
#   cancel_setup <database> <<'SQL'      # sets DB and OUT; stdin: more SQL
#   ...
#   SQL
#   cancel_session <application_name> <LIKE pattern of its query> <<'SQL'
#   ...                                  # the victim's statements
#   SQL

# Creates the database DB with the extension and the model "m" (x, and the
# hypothesis h, both bool), then runs the SQL read from stdin in it.
cancel_setup() {
    DB="$1"
    OUT="$(mktemp)"
    trap cancel_cleanup EXIT
    psql -X -q -v ON_ERROR_STOP=1 -d postgres -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB"
    psql -X -q -v ON_ERROR_STOP=1 -d "$DB" -c "CREATE EXTENSION nupra" \
        -c "SELECT nupra_create_model('m', '[{\"name\":\"x\",\"type\":\"bool\",\"distrib\":\"bool\"},
  {\"name\":\"h\",\"type\":\"bool\",\"distrib\":\"bool\",\"is_hypothesis\":true}]')" >/dev/null
    psql -X -q -v ON_ERROR_STOP=1 -d "$DB"
}

cancel_cleanup() {
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true
    rm -f "$OUT"
}

# Waits (up to 20 s) until the session named <application_name> runs a
# statement like <pattern> (an SQL LIKE pattern, quotes doubled), lets it
# run for a second, then cancels it with pg_cancel_backend. Fails, showing
# the session's output, when the statement never starts.
cancel_when_running() {
    local app="$1" pattern="$2" running
    running="$(running_pid "$app" "$pattern")"
    [ -n "$running" ] || { echo "the learning never started"; cat "$OUT"; exit 1; }
    sleep 1
    psql -X -q -At -d postgres -c "SELECT pg_cancel_backend($running)" >/dev/null
}

# Runs the SQL read from stdin in a session of its own named
# <application_name>, its output in OUT; cancels its statement like
# <pattern> once it runs (cancel_when_running); returns when the session
# has run the rest of its statements and ended.
cancel_session() {
    local app="$1" pattern="$2" session
    { echo "SET application_name = '$app';"; cat; } | psql -X -d "$DB" >"$OUT" 2>&1 &
    session=$!
    cancel_when_running "$app" "$pattern"
    wait "$session"
}

# The pid of the session named <application_name> once it runs a statement
# like <pattern> (waits up to 20 s); empty when it never does.
running_pid() {
    local app="$1" pattern="$2" pid=""
    for _ in $(seq 1 400); do
        pid=$(psql -X -At -d postgres -c "SELECT pid FROM pg_stat_activity
            WHERE application_name = '$app' AND state = 'active' AND query LIKE '$pattern'")
        [ -n "$pid" ] && break
        sleep 0.05
    done
    echo "$pid"
}

# Fails unless the victim's output (OUT) shows that it was terminated.
expect_terminated() {
    grep -q 'FATAL:  terminating connection due to administrator command' "$OUT" ||
        { echo "not terminated as expected:"; cat "$OUT"; exit 1; }
}

# Notes where the server log ends and when the server started, for
# no_backend_crashed.
watch_for_crashes() {
    LOG="${ZEB_SERVER_LOG:?the server log (scripts/pgcluster.sh env)}"
    WATCH_STARTED="$(psql -X -At -d postgres -c "SELECT pg_postmaster_start_time()")"
    WATCH_MARK=$(stat -c %s "$LOG")
}

# Fails when a backend crashed since watch_for_crashes: a signal or an
# abnormal exit in the server log, or a server that restarted.
no_backend_crashed() {
    if tail -c +"$((WATCH_MARK + 1))" "$LOG" |
        grep -E 'terminated by signal|was terminated by|server process .* exited with exit code [^01]'; then
        echo "a backend crashed"
        exit 1
    fi
    [ "$(psql -X -At -d postgres -c "SELECT pg_postmaster_start_time()")" = "$WATCH_STARTED" ] ||
        { echo "the server restarted"; exit 1; }
}
