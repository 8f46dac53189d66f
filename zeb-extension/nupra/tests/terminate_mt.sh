#!/usr/bin/env bash
# pg_terminate_backend of a session inside a multi-threaded learning or
# classification ends that session only. The termination exits the backend
# from inside the server (it does not unwind): the pool's tasks, which read
# the rows the backend fetched, are cancelled and waited for before the
# exit frees those rows. Were they not, a task would read freed memory and
# the crash would make the server restart every session. The moment of the
# termination varies, so that it falls both in a wait for the pool and in
# the fetch of the next rows.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/cancel_common.sh"
LOG="${ZEB_SERVER_LOG:?the server log (scripts/pgcluster.sh env)}"
cancel_setup regress_nupra_terminate_mt <<'SQL'
-- Wide rows, so that fetching is a good part of the work.
CREATE TABLE wide AS SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0, 'pad', repeat('p', 1800)) AS value
  FROM generate_series(1, 20000) i;
SELECT nupra_learn('m', 'g', 'naive', 'wide', 0);
SQL
started="$(psql -X -At -d postgres -c "SELECT pg_postmaster_start_time()")"
mark=$(stat -c %s "$LOG")

# Runs the statement in a session of its own and terminates it after the
# given delay (it runs far longer).
terminate_after() {
    psql -X -q -d "$DB" -c "SET application_name = 'nupra_terminate_victim'" -c "SET jit = on" -c "$1" >"$OUT" 2>&1 &
    local session=$! pid=""
    for _ in $(seq 1 200); do
        pid=$(psql -X -At -d postgres -c "SELECT pid FROM pg_stat_activity
            WHERE application_name = 'nupra_terminate_victim' AND state = 'active' AND query LIKE '%nupra_%'")
        [ -n "$pid" ] && break
        sleep 0.05
    done
    [ -n "$pid" ] || { echo "the statement never started"; cat "$OUT"; exit 1; }
    sleep "$2"
    psql -X -q -At -d postgres -c "SELECT pg_terminate_backend($pid)" >/dev/null
    wait "$session" || true
    grep -q 'FATAL:  terminating connection due to administrator command' "$OUT" ||
        { echo "not terminated as expected:"; cat "$OUT"; exit 1; }
}

endless="(SELECT w.value FROM wide w, generate_series(1, 100000) g) s"
for delay in 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1.0 1.1 1.2; do
    terminate_after "SELECT nupra_learn_mt('m', 'mt', 'naive', '$endless', 0)" "$delay"
    terminate_after "SELECT count(*) FROM nupra_solve_view_mt('m', 'g', '$endless')" "$delay"
done

# No backend crashed: the server was not restarted and logged no signal.
tail -c +"$((mark + 1))" "$LOG" | grep -E 'terminated by signal|was terminated by|server process .* exited with exit code [^01]' &&
    { echo "a backend crashed"; exit 1; }
now="$(psql -X -At -d postgres -c "SELECT pg_postmaster_start_time()")"
[ "$now" = "$started" ] || { echo "the server restarted"; exit 1; }
# Sessions work as before.
[ "$(psql -X -At -d "$DB" -c "SELECT count(*) FROM nupra_solve_view_mt('m', 'g', 'wide')")" = 20000 ]
echo "22 terminations, no crash, the server went on"
