#!/usr/bin/env bash
# A throwaway line database for tests and trials: a PostgreSQL cluster of its own on
# 127.0.0.1:55432 with its data in a temporary folder, a role `kova` with a fresh random
# password and a database `kova_line` owned by it.
#
#   eval "$(bash scripts/line-db.sh start)"   # start (or find running), print the exports
#   bash scripts/line-db.sh env                # print the exports of the running cluster
#   bash scripts/line-db.sh restart            # restart the server (same data, same password)
#   bash scripts/line-db.sh freeze             # stop every process of the server (SIGSTOP):
#                                              # connections stay open, nothing answers
#   bash scripts/line-db.sh thaw               # let them go on (SIGCONT)
#   bash scripts/line-db.sh stop               # stop it and remove its folder
#
# The server starts with fsync, synchronous_commit and full_page_writes off (throwaway data,
# fast tests). KOVA_LINE_DB_DURABLE=1 keeps the server's defaults (every commit flushed to
# disk), as a line's own server runs: for measuring the line's ceiling.
#
# The password is written only into a pgpass file (mode 0600) that PGPASSFILE names: the
# connection string KOVA_TEST_ODBC carries none, and libpq finds the password there, the
# way a station keeps its credentials.
set -euo pipefail

port="${KOVA_LINE_DB_PORT:-55432}"
root="${KOVA_LINE_DB_DIR:-${TMPDIR:-/tmp}/kova-line-db-$port}"
data="$root/data"
sock="$root/sock"
logs="$root/log"
pgpass="$root/pgpass"

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bindir" ]; then
    echo "line-db: PostgreSQL is not installed (bash scripts/setup.sh installs it)" >&2
    exit 1
fi

# initdb and the server refuse to run as root: as root they run as `postgres`.
if [ "$(id -u)" = 0 ]; then
    dbuser=postgres
    as_db() { runuser -u postgres -- "$@"; }
else
    dbuser=$(id -un)
    as_db() { "$@"; }
fi

running() { [ -d "$data" ] && as_db "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; }

print_env() {
    echo "export PGPASSFILE='$pgpass'"
    echo "export KOVA_TEST_ODBC='Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=kova_line;Uid=kova;'"
}

psql_admin() {
    as_db "$bindir/psql" -X -q -h "$sock" -p "$port" -U "$dbuser" -d postgres -v ON_ERROR_STOP=1 "$@"
}

start() {
    if running; then
        print_env
        return
    fi
    rm -rf "$root"
    mkdir -p "$root"
    chmod 0755 "$root"
    mkdir -p "$data" "$sock" "$logs"
    if [ "$(id -u)" = 0 ]; then chown postgres: "$data" "$sock" "$logs"; fi
    chmod 0700 "$data"
    as_db "$bindir/initdb" -D "$data" -U "$dbuser" -E UTF8 --no-locale \
        --auth-local=peer --auth-host=scram-sha-256 >"$root/initdb.log" 2>&1 || {
        cat "$root/initdb.log" >&2
        exit 1
    }
    # Throwaway data: no fsync, unless durable commits are asked for. Room for many
    # stations' connections at once.
    local durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [ "${KOVA_LINE_DB_DURABLE:-0}" = 1 ] && durability=""
    as_db "$bindir/pg_ctl" -D "$data" -w -t 60 -l "$logs/server.log" \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$sock $durability -c max_connections=200" \
        start >/dev/null || {
        cat "$logs/server.log" >&2
        exit 1
    }
    local password
    password=$(openssl rand -hex 24)
    # Through stdin, so the password is in no process's arguments.
    psql_admin <<SQL
CREATE ROLE kova LOGIN CREATEROLE PASSWORD '$password';
CREATE DATABASE kova_line OWNER kova ENCODING 'UTF8' TEMPLATE template0;
SQL
    (
        umask 077
        printf '127.0.0.1:%s:*:kova:%s\nlocalhost:%s:*:kova:%s\n' \
            "$port" "$password" "$port" "$password" >"$pgpass"
    )
    chmod 0600 "$pgpass"
    echo "line-db: PostgreSQL on 127.0.0.1:$port, data in $data" >&2
    print_env
}

stop() {
    # A frozen server would never see the stop.
    for pid in $(server_pids); do kill -s CONT "$pid" 2>/dev/null || true; done
    if running; then
        as_db "$bindir/pg_ctl" -D "$data" -w -t 60 -m fast stop >/dev/null || true
    fi
    rm -rf "$root"
}

# The postmaster and every process it started: a frozen server keeps its sockets, so
# clients see neither a refusal nor a reset, only silence, as with a hung host.
server_pids() {
    local main
    main=$(head -n 1 "$data/postmaster.pid" 2>/dev/null) || return 0
    [ -n "$main" ] || return 0
    echo "$main"
    pgrep -P "$main" || true
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    restart)
        running || { echo "line-db: not running" >&2; exit 1; }
        for pid in $(server_pids); do kill -s CONT "$pid" 2>/dev/null || true; done
        as_db "$bindir/pg_ctl" -D "$data" -w -t 60 -m fast restart >/dev/null
        ;;
    freeze | thaw)
        [ -f "$data/postmaster.pid" ] || { echo "line-db: not running" >&2; exit 1; }
        signal=STOP
        [ "$1" = thaw ] && signal=CONT
        for pid in $(server_pids); do kill -s "$signal" "$pid" 2>/dev/null || true; done
        ;;
    env)
        running || { echo "line-db: not running (bash scripts/line-db.sh start)" >&2; exit 1; }
        print_env
        ;;
    *)
        echo "usage: bash scripts/line-db.sh start|stop|restart|freeze|thaw|env" >&2
        exit 2
        ;;
esac
