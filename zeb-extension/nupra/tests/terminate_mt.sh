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
cancel_setup regress_nupra_terminate_mt <<'SQL'
-- Wide rows (padded with blanks: a key the model does not know is refused), so that fetching is a good part of the work.
CREATE TABLE wide AS SELECT format('{"x":%s, "h":%s%s}', (i % 2 = 0)::text, (i % 3 = 0)::text, repeat(' ', 1800))::json AS value
  FROM generate_series(1, 20000) i;
SELECT nupra_learn('m', 'g', 'naive', 'wide', 0);
SQL
watch_for_crashes

# Runs the statement in a session of its own and terminates it after the
# given delay (it runs far longer).
terminate_after() {
    psql -X -q -d "$DB" -c "SET application_name = 'nupra_terminate_victim'" -c "SET jit = on" -c "$1" >"$OUT" 2>&1 &
    local session=$! pid
    pid="$(running_pid nupra_terminate_victim '%nupra_%')"
    [ -n "$pid" ] || { echo "the statement never started"; cat "$OUT"; exit 1; }
    sleep "$2"
    psql -X -q -At -d postgres -c "SELECT pg_terminate_backend($pid)" >/dev/null
    wait "$session" || true
    expect_terminated
}

endless="(SELECT w.value FROM wide w, generate_series(1, 100000) g) s"
for delay in 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1.0 1.1 1.2; do
    terminate_after "SELECT nupra_learn_mt('m', 'mt', 'naive', '$endless', 0)" "$delay"
    terminate_after "SELECT count(*) FROM nupra_solve_view_mt('m', 'g', '$endless')" "$delay"
done

# No backend crashed: the server was not restarted and logged no signal.
no_backend_crashed
# Sessions work as before.
[ "$(psql -X -At -d "$DB" -c "SELECT count(*) FROM nupra_solve_view_mt('m', 'g', 'wide')")" = 20000 ]
echo "22 terminations, no crash, the server went on"
