#!/usr/bin/env bash
# The line soak (docs/line-soak.md): kova-sim stations of 16 drives each, AutoRun and plug
# storms, all drawing from one pool on the line database, killed with SIGKILL at random
# moments and started again in the same folder, the database server restarted once half-way;
# at the end line-soak-check compares what left the stations with the records and the pool.
#
#   eval "$(bash scripts/line-db.sh start)"
#   bash scripts/line-soak.sh --build build/release [--stations 8] [--duration 75] [--kills 4]
#                             [--seed N] [--work DIR]
#
# Exit code 0: every check held and every station ended by itself; 1 otherwise; 2 usage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=build/default
stations=8
duration=75
kills=4
seed=$(( $(date +%s) % 100000 ))
work=""
usage() {
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --build) build=$2 ;;
        --stations) stations=$2 ;;
        --duration) duration=$2 ;;
        --kills) kills=$2 ;;
        --seed) seed=$2 ;;
        --work) work=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for n in "$stations" "$duration" "$kills" "$seed"; do
    [[ "$n" =~ ^[0-9]+$ ]] || usage
done
[ "$stations" -ge 1 ] && [ "$duration" -ge 10 ] || usage
if [ -z "${KOVA_TEST_ODBC:-}" ]; then
    echo "line-soak: no line database; first: eval \"\$(bash scripts/line-db.sh start)\"" >&2
    exit 2
fi
sim="$build/tools/kova-sim/kova-sim"
line="$build/tools/kova-line/kova-line"
check="$build/tools/line-soak/line-soak-check"
for tool in "$sim" "$line" "$check"; do
    [ -x "$tool" ] || { echo "line-soak: $tool is not built" >&2; exit 2; }
done
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/kova-line-soak-XXXXXX")
mkdir -p "$work"
work=$(cd "$work" && pwd)
RANDOM=$seed

log() { echo "[$(date -u +%H:%M:%S.%N | cut -c1-12)] $*" | tee -a "$work/events.log"; }
now_ms() { date +%s%3N; }

# One pool for the whole line, under a prefix of its own so that runs never share serials.
tag=$(printf '%05X' $(( (seed * 7919 + $$) % 1048576 )))
pool="soak-$tag"
prefix="SK$tag"
"$line" --connect "$KOVA_TEST_ODBC" pool create "$pool" --prefix "$prefix" --first 1 \
    --last FFFFFFFF >/dev/null
log "pool $pool, prefix $prefix, $stations stations x 16 drives, ${duration}s, $kills kills, seed $seed, in $work"

# Odd stations write every drive of an AutoRun pass at once, even ones one at a time.
for ((i = 1; i <= stations; i++)); do
    dir="$work/st$(printf '%02d' "$i")"
    mkdir -p "$dir"
    printf '%s\r\n' "[System]" "WriteSN=1" "SerialType=1" "SerialNumber=$prefix" \
        "StartSN=0000000000000001" "EndSN=FFFFFFFFFFFFFFFF" "AutoEdit=1" \
        "[Station]" "Parallel=$((i % 2))" \
        "[Line]" "Station=soak-$tag-$(printf '%02d' "$i")" "Database=$KOVA_TEST_ODBC" \
        "Pool=$pool" "CsvRecords=1" >"$dir/KOVA.ini"
done

start_ms=$(now_ms)
end_ms=$((start_ms + duration * 1000))
declare -a pid starts
faults=0
restarts=0

# A station's scenario runs until the soak's end: storms of plugs and pulls with pauses in
# which AutoRun catches up. Each start gets its own seed.
start_station() {
    local i=$1 dir n left
    dir="$work/st$(printf '%02d' "$i")"
    n=${starts[$i]:-0}
    starts[$i]=$((n + 1))
    left=$((end_ms - $(now_ms)))
    [ "$left" -gt 1000 ] || left=1000
    cat >"$dir/scenario-$n.json" <<JSON
{
  "description": "line soak: station $i, start $n",
  "bench": "$root/benches/station16.json",
  "scanDelayMs": 100,
  "startUnplugged": "all",
  "steps": [
    {"do": "repeat", "forMs": $left, "steps": [
      {"do": "storm", "moves": 24, "seed": $((seed * 1000 + i * 50 + n)), "gapMs": 40},
      {"do": "sleep", "ms": 250}
    ]}
  ]
}
JSON
    "$sim" --scenario "$dir/scenario-$n.json" --settings "$dir" --tray "$dir/tray.jsonl" \
        --out /dev/null >"$dir/kova-sim-$n.log" 2>&1 &
    pid[$i]=$!
}

stop_all() {
    for ((i = 1; i <= stations; i++)); do
        if [ -n "${pid[$i]:-}" ] && kill -0 "${pid[$i]}" 2>/dev/null; then
            kill -9 "${pid[$i]}" 2>/dev/null || true
        fi
    done
}
trap stop_all EXIT

for ((i = 1; i <= stations; i++)); do start_station "$i"; done

# Kill moments spread over the middle 80% of the run; the server restart half-way.
kill_at=()
for ((k = 0; k < kills; k++)); do
    kill_at+=($((start_ms + duration * 100 + (RANDOM * 32768 + RANDOM) % (duration * 800))))
done
mapfile -t kill_at < <(printf '%s\n' "${kill_at[@]}" | sort -n)
db_restart_at=$((start_ms + duration * 500))
db_restarted=0
next_kill=0
killed=0

while [ "$(now_ms)" -lt "$end_ms" ]; do
    t=$(now_ms)
    # A station that ends on its own before the end has failed (kova-sim never should).
    for ((i = 1; i <= stations; i++)); do
        if ! kill -0 "${pid[$i]}" 2>/dev/null; then
            status=0
            wait "${pid[$i]}" || status=$?
            log "FAULT: station $i ended by itself with exit code $status (log: st$(printf '%02d' "$i")/kova-sim-$((starts[$i] - 1)).log)"
            faults=$((faults + 1))
            start_station "$i"
            restarts=$((restarts + 1))
        fi
    done
    if [ "$next_kill" -lt "${#kill_at[@]}" ] && [ "$t" -ge "${kill_at[$next_kill]}" ]; then
        next_kill=$((next_kill + 1))
        i=$((RANDOM % stations + 1))
        kill -9 "${pid[$i]}" 2>/dev/null || true
        wait "${pid[$i]}" 2>/dev/null || true
        killed=$((killed + 1))
        log "kill -9 station $i (pid ${pid[$i]})"
        sleep "0.$((RANDOM % 10))"
        start_station "$i"
        restarts=$((restarts + 1))
        log "station $i started again (pid ${pid[$i]})"
    fi
    if [ "$db_restarted" = 0 ] && [ "$t" -ge "$db_restart_at" ]; then
        db_restarted=1
        log "restarting the database server"
        bash scripts/line-db.sh restart >/dev/null
        log "database server back"
    fi
    sleep 0.2
done

# Each station finishes its pass and closes by itself; one that does not is a hang.
log "end of the soak: waiting for the stations to close"
close_deadline=$(($(now_ms) + 120000))
for ((i = 1; i <= stations; i++)); do
    while kill -0 "${pid[$i]}" 2>/dev/null && [ "$(now_ms)" -lt "$close_deadline" ]; do
        sleep 0.2
    done
    if kill -0 "${pid[$i]}" 2>/dev/null; then
        log "FAULT: station $i (pid ${pid[$i]}) still running 120 s after the end: hang on close"
        faults=$((faults + 1))
        kill -9 "${pid[$i]}" 2>/dev/null || true
    fi
    status=0
    wait "${pid[$i]}" 2>/dev/null || status=$?
    if [ "$status" != 0 ]; then
        log "FAULT: station $i ended with exit code $status (log: st$(printf '%02d' "$i")/kova-sim-$((starts[$i] - 1)).log)"
        faults=$((faults + 1))
    fi
done
trap - EXIT
elapsed=$((($(now_ms) - start_ms) / 1000))

echo
"$line" --connect "$KOVA_TEST_ODBC" pool use "$pool" | tee "$work/pool-use.txt"
echo
check_status=0
"$check" --work "$work" --pool "$pool" | tee "$work/check.txt" || check_status=$?
echo
echo "stations: $stations x 16 drives, ${elapsed}s; kills: $killed, restarts: $restarts, database restarts: $db_restarted, station faults: $faults"
echo "work folder: $work"
if [ "$check_status" != 0 ] || [ "$faults" != 0 ]; then
    echo "line soak: FAILED"
    exit 1
fi
echo "line soak: passed"
