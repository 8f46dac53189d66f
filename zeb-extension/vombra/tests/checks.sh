# What the libvombra test scripts share (sourced, not run): running a
# command as the cluster's owner, and the checks, each of which prints
# "ok   - <name>" or "FAIL - <name>: <why>" and counts failures in FAILS.

OSUSER="${ZEB_PGUSER_OS:-postgres}"
# The unprivileged owner of the cluster's files when the tests run as root.
as_owner() { if [ "$(id -u)" = 0 ]; then runuser -u "$OSUSER" -- "$@"; else "$@"; fi; }

FAILS=0
pass() { echo "ok   - $1"; }
failed() { echo "FAIL - $1"; FAILS=$((FAILS + 1)); }
# check <name> <expected> <actual>
check() { if [ "$2" = "$3" ]; then pass "$1"; else failed "$1: expected [$2], got [$3]"; fi; }
# contains <name> <needle> <haystack>
contains() { if grep -qF -- "$2" <<<"$3"; then pass "$1"; else failed "$1: [$2] not in [$3]"; fi; }
# lacks <name> <needle> <haystack>
lacks() { if grep -qF -- "$2" <<<"$3"; then failed "$1: [$2] found in [$3]"; else pass "$1"; fi; }
