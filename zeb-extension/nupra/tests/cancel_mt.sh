#!/usr/bin/env bash
# A long multi-threaded learning ends promptly on pg_cancel_backend and on
# statement_timeout, with the server's own errors, while the backend's thread
# waits for the pool's workers; the same session then goes on as usual. (A
# learning that did not stop would read rows for days: the test's timeout
# catches it.)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/cancel_common.sh"
cancel_setup regress_nupra_cancel_mt <<'SQL'
-- Endless samples: a billion rows made as they are read.
CREATE VIEW endless AS SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) AS value
  FROM generate_series(1, 1000000000) i;
CREATE TABLE few AS SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) AS value
  FROM generate_series(1, 100) i;
SQL

# The session: an endless learning cancelled from outside, one ended by its
# statement timeout, then more work.
cancel_session nupra_cancel_mt_victim "%''cancelled''%" <<'SQL'
SELECT nupra_learn_mt('m', 'cancelled', 'naive', 'endless', 0);
SET statement_timeout = '2s';
SELECT nupra_learn_mt('m', 'timed_out', 'naive', 'endless', 0);
RESET statement_timeout;
SELECT nupra_learn_mt('m', 'after', 'naive', 'few', 0);
SELECT graph_name FROM nupra_model_data ORDER BY 1;
SQL

cat "$OUT"
grep -q '^ERROR:  canceling statement due to user request$' "$OUT"
grep -q '^ERROR:  canceling statement due to statement timeout$' "$OUT"
# The next statements of the same session ran: only the last graph exists.
grep -q '^ after$' "$OUT"
! grep -q '^ cancelled$' "$OUT"
! grep -q '^ timed_out$' "$OUT"
echo "cancelled and timed out, and the session went on"
