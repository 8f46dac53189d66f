#!/usr/bin/env bash
# pg_cancel_backend ends a long learning with the server's own cancel error,
# and the same session then goes on as usual. (A learning that did not stop
# would run for hours: the test's timeout catches it.)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/cancel_common.sh"
cancel_setup regress_nupra_cancel <<'SQL'
CREATE TABLE samples AS SELECT json_build_object('x', i % 2 = 0, 'h', i % 3 = 0) AS value
  FROM generate_series(1, 20000) i;
SQL

# The session: a learning of a billion iterations, then more work.
cancel_session nupra_cancel_victim '%1000000000%' <<'SQL'
SELECT nupra_learn('m', 'long', 'mcmc', 'samples', 1000000000);
SELECT nupra_learn('m', 'after', 'naive', 'samples', 0);
SELECT graph_name FROM nupra_model_data ORDER BY 1;
SQL

cat "$OUT"
grep -q '^ERROR:  canceling statement due to user request$' "$OUT"
# The next statements of the same session ran: only the second graph exists.
grep -q '^ after$' "$OUT"
! grep -q '^ long$' "$OUT"
echo "cancelled, and the session went on"
