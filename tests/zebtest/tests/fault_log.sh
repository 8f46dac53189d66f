#!/usr/bin/env bash
# The fault hook writes one LOG line per internal fault, with the fault's
# location and text; a prepared error report (ReportedError) writes none.
set -euo pipefail
log="${ZEB_SERVER_LOG:?run under scripts/check.sh}"
marker="fault-log-$$-$RANDOM"
psql -X -q -v ON_ERROR_STOP=0 -d postgres >/dev/null 2>&1 <<SQL || true
CREATE EXTENSION IF NOT EXISTS zebtest;
SELECT zebtest_panic_text('$marker');
SELECT zebtest_panic_thread();
SELECT zebtest_output_from_code(10);
SQL
sleep 0.5
hook_lines=$(grep -c "zeb: internal fault detected (.*zebtest.cpp:[0-9]*:[0-9]*): $marker" "$log" || true)
panic_lines=$(grep -c "ERROR:  panic: $marker" "$log" || true)
thread_lines=$(grep -c "internal fault detected (.*): fault on a worker thread" "$log" || true)
if [ "$hook_lines" != 1 ] || [ "$panic_lines" != 1 ] || [ "$thread_lines" -lt 1 ]; then
    echo "expected one hook line and one panic line for $marker, got $hook_lines/$panic_lines (thread: $thread_lines)"
    grep -n "$marker\|worker thread" "$log" || true
    exit 1
fi
# The SPI error path is a prepared report: no hook line for it.
if grep -q "internal fault detected.*SPI_OK_CURSOR" "$log"; then
    echo "a prepared error report went through the fault hook"
    exit 1
fi
echo "fault hook lines ok"
