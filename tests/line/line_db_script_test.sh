#!/usr/bin/env bash
# scripts/line-db.sh: the throwaway server runs without flushing commits (fsync,
# synchronous_commit and full_page_writes off) unless KOVA_LINE_DB_DURABLE=1 asks for the
# server's durable defaults. Starts each on a free port of its own and asks it. Skipped
# (77) without PostgreSQL.
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bindir" ] || { echo "PostgreSQL is not installed: skipped"; exit 77; }

free_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((56000 + RANDOM % 2000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
    return 1
}

failures=0
# durable setting, then what fsync, synchronous_commit and full_page_writes read
for case in "0 off,off,off" "1 on,on,on"; do
    durable=${case%% *}
    want=${case#* }
    port=$(free_port)
    root=$(mktemp -d "${TMPDIR:-/tmp}/kova-line-db-test-XXXXXX")
    chmod 0755 "$root"
    export KOVA_LINE_DB_PORT=$port KOVA_LINE_DB_DIR=$root/db
    trap 'bash "$repo/scripts/line-db.sh" stop >/dev/null 2>&1 || true; rm -rf "$root"' EXIT
    env=$(KOVA_LINE_DB_DURABLE=$durable bash "$repo/scripts/line-db.sh" start 2>/dev/null)
    got=$(eval "$env"
        "$bindir/psql" -X -At "host=127.0.0.1 port=$port dbname=kova_line user=kova" \
            -c "SELECT current_setting('fsync') || ',' || current_setting('synchronous_commit')
                || ',' || current_setting('full_page_writes')")
    if [ "$got" = "$want" ]; then
        echo "KOVA_LINE_DB_DURABLE=$durable: $got"
    else
        echo "KOVA_LINE_DB_DURABLE=$durable: fsync,synchronous_commit,full_page_writes read $got, not $want"
        failures=$((failures + 1))
    fi
    bash "$repo/scripts/line-db.sh" stop >/dev/null
    rm -rf "$root"
    trap - EXIT
done
[ "$failures" = 0 ]
