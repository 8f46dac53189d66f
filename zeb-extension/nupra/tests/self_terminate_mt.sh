#!/usr/bin/env bash
# A multi-threaded learning whose relation's own query terminates its
# backend (pg_terminate_backend(pg_backend_pid()), which any role may call)
# in the middle of the rows: the fetch of the next rows exits the process
# while the pool's tasks still count the rows fetched before. The session
# created a temporary table after its first parallel call, so the server
# set up an exit step of its own (the removal of those tables, which aborts
# the transaction) that runs before the pool's: the abort must still wait
# for the tasks before it frees their rows. Were it not to, a task would
# read freed memory, and the crash would make the server restart every
# session. Both at the top level and inside a subtransaction (a PL/pgSQL
# block with an exception handler), whose abort frees the rows first.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/cancel_common.sh"
cancel_setup regress_nupra_self_terminate_mt <<'SQL'
-- Wide rows (padded with blanks: a key the model does not know is refused), so that the tasks are still counting when the fetch ends.
CREATE TABLE wide AS SELECT i, format('{"x":%s, "h":%s%s}', (i % 2 = 0)::text, (i % 3 = 0)::text, repeat(' ', 4000))::json AS value
  FROM generate_series(1, 30000) i;
SQL
watch_for_crashes

# Runs the learning in a new session whose relation terminates it at row $1;
# $2 wraps the learning call ("%s" stands for it).
self_terminate() {
    local rel="(SELECT value FROM wide WHERE CASE WHEN i = $1 THEN pg_terminate_backend(pg_backend_pid()) ELSE true END) s"
    local call
    # shellcheck disable=SC2059
    call=$(printf "$2" "nupra_learn_mt('m', 'mt', 'naive', '${rel//\'/\'\'}', 0)")
    psql -X -q -d "$DB" >"$OUT" 2>&1 <<SQL || true
SELECT nupra_learn_mt('m', 'first', 'naive', '(SELECT value FROM wide LIMIT 10) s', 0);
CREATE TEMP TABLE created_after_the_first_parallel_call (a int);
$call;
SQL
    expect_terminated
}

# The rows fetched at a time depend on the pool's threads: the termination
# falls in the second, third or fourth batch of one thread or more.
for at in 4500 8500 9000 13000 17000; do
    self_terminate "$at" "SELECT %s"
    self_terminate "$at" "DO \$\$ BEGIN PERFORM %s; EXCEPTION WHEN others THEN NULL; END \$\$"
done

# No backend crashed: the server was not restarted and logged no signal.
no_backend_crashed
# Sessions work as before.
[ "$(psql -X -At -d "$DB" -c "SELECT count(*) FROM nupra_solve_view_mt('m', 'first', '(SELECT value FROM wide LIMIT 5) s')")" = 5 ]
echo "self-terminations with temporary tables: no crash, the server went on"
