#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and demonstrations.
#
#   scripts/pgcluster.sh init|start|stop [fast|immediate]|restart [fast|immediate]|destroy|end STATUS|env
#
# Location and port come from ZEB_PGDATA (default: /tmp/zeb-cluster) and
# ZEB_PGPORT (default: 54329). The cluster runs as an unprivileged user: as
# root, the "postgres" account (ZEB_PGUSER_OS overrides it); otherwise the
# calling user. Every tests/cluster/*.conf file is appended to its
# postgresql.conf at init. `env` prints the PGHOST/PGPORT/PGUSER exports.
# `end STATUS` closes a script's run: after success (0) the cluster goes
# with its directory; after a failure it is stopped and its directory (data
# and server log) kept for a look.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PG_CONFIG="${PG_CONFIG:-pg_config}"
BINDIR="$("$PG_CONFIG" --bindir)"
PGDATA_DIR="${ZEB_PGDATA:-/tmp/zeb-cluster}"
PORT="${ZEB_PGPORT:-54329}"
OSUSER="${ZEB_PGUSER_OS:-postgres}"

as_owner() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u "$OSUSER" -- "$@"
    else
        "$@"
    fi
}

cmd="${1:-}"
case "$cmd" in
    init)
        if [ -d "$PGDATA_DIR" ]; then rm -rf "$PGDATA_DIR"; fi
        mkdir -p "$PGDATA_DIR"
        if [ "$(id -u)" = 0 ]; then chown "$OSUSER": "$PGDATA_DIR"; fi
        chmod 700 "$PGDATA_DIR"
        as_owner "$BINDIR/initdb" -D "$PGDATA_DIR/data" -A trust -U postgres -E UTF8 \
            --locale=C.UTF-8 >"$PGDATA_DIR/initdb.log" 2>&1 \
            || { cat "$PGDATA_DIR/initdb.log"; exit 1; }
        {
            echo "# throwaway test cluster"
            echo "port = $PORT"
            echo "listen_addresses = ''"
            echo "unix_socket_directories = '$PGDATA_DIR'"
            echo "fsync = on"
            echo "logging_collector = off"
            echo "log_min_messages = debug1"
            echo "log_line_prefix = '%m [%p] '"
            for f in "$ROOT"/tests/cluster/*.conf; do
                [ -e "$f" ] || continue
                echo "# from $(basename "$f")"
                sed "s|@PGDATA_DIR@|$PGDATA_DIR|g" "$f"
            done
        } | as_owner tee -a "$PGDATA_DIR/data/postgresql.conf" >/dev/null
        ;;
    start)
        as_owner "$BINDIR/pg_ctl" -D "$PGDATA_DIR/data" -l "$PGDATA_DIR/server.log" -w -t 60 start >/dev/null
        ;;
    stop)
        as_owner "$BINDIR/pg_ctl" -D "$PGDATA_DIR/data" -m "${2:-fast}" -w -t 60 stop >/dev/null || true
        ;;
    restart)
        as_owner "$BINDIR/pg_ctl" -D "$PGDATA_DIR/data" -m "${2:-fast}" -w -t 60 stop >/dev/null || true
        as_owner "$BINDIR/pg_ctl" -D "$PGDATA_DIR/data" -l "$PGDATA_DIR/server.log" -w -t 60 start >/dev/null
        ;;
    destroy)
        "$0" stop immediate
        rm -rf "$PGDATA_DIR"
        ;;
    end)
        if [ "${2:-1}" = 0 ]; then
            "$0" destroy >/dev/null 2>&1 || true
        else
            "$0" stop immediate || true
            echo "-- the stopped cluster is kept in $PGDATA_DIR"
        fi
        ;;
    env)
        echo "export PGHOST='$PGDATA_DIR' PGPORT='$PORT' PGUSER=postgres PGDATABASE=postgres"
        echo "export ZEB_PGDATA='$PGDATA_DIR' ZEB_SERVER_LOG='$PGDATA_DIR/server.log'"
        ;;
    *)
        echo "usage: $0 init|start|stop [mode]|restart [mode]|destroy|end STATUS|env" >&2
        exit 2
        ;;
esac
