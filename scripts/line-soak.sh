#!/usr/bin/env bash
# The line soak (docs/line-soak.md): kova-sim stations of 16 drives each, AutoRun and plug
# storms, all drawing from one pool on the line database, killed with SIGKILL at random
# moments and started again in the same folder, closed cleanly and started again, a second
# station started on a running one's folder (it must refuse), the database server frozen
# (SIGSTOP) for a while and restarted once half-way; at the end line-soak-check compares what
# left the stations with the records and the pool.
#
#   eval "$(bash scripts/line-db.sh start)"
#   bash scripts/line-soak.sh --build build/release [--stations 8] [--duration 75] [--kills 4]
#                             [--closes 3] [--stalls 2] [--intruders 2] [--seed N] [--work DIR]
#                             [--list-pool N] [--small-disk 0|1] [--clocks 0|1]
#
# --list-pool N: a list of N serial texts is imported as a list pool (kova-line pool import),
# and the even stations draw from it instead of the counting pool; the check then holds the
# list pool to the same account, and every serial it issued to a text of the list.
# --small-disk 1: station 1's folder is a 4 MB filesystem of its own (tmpfs; root only) that a
# filler fills and frees again and again while the station writes its KOVA.ini and records.
# --clocks 1: station 2 runs with its clock a day back after each restart, station 3 with its
# clock three days ahead (libfaketime); their records still reach the table, each once.
#
# Exit code 0: every check held and every station ended by itself; 1 otherwise; 2 usage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=build/default
stations=8
duration=75
kills=4
closes=3
stalls=2
stall_s=8
intruders=2
list_texts=0
small_disk=0
clocks=0
seed=$(( $(date +%s) % 100000 ))
work=""
usage() {
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --build) build=$2 ;;
        --stations) stations=$2 ;;
        --duration) duration=$2 ;;
        --kills) kills=$2 ;;
        --closes) closes=$2 ;;
        --stalls) stalls=$2 ;;
        --intruders) intruders=$2 ;;
        --seed) seed=$2 ;;
        --work) work=$2 ;;
        --list-pool) list_texts=$2 ;;
        --small-disk) small_disk=$2 ;;
        --clocks) clocks=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for n in "$stations" "$duration" "$kills" "$closes" "$stalls" "$intruders" "$seed" "$list_texts" \
    "$small_disk" "$clocks"; do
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
# The list pool: texts of this run's own, in a shuffled order (a customer's list need not
# count), drawn by the even stations.
list_pool=""
if [ "$list_texts" -gt 0 ]; then
    list_pool="soak-$tag-list"
    seq 1 "$list_texts" | awk -v tag="$tag" '{ printf "LS%s-%07X\r\n", tag, ($1 * 7919) % 16777213 }' \
        >"$work/list.txt"
    "$line" --connect "$KOVA_TEST_ODBC" pool import "$list_pool" --from "$work/list.txt" >/dev/null
    log "list pool $list_pool: $list_texts texts, drawn by the even stations"
fi
log "pool $pool, prefix $prefix, $stations stations x 16 drives, ${duration}s, $kills kills, $closes clean closes, $stalls stalls of ${stall_s}s, $intruders intruders, seed $seed, in $work"

# Odd stations write every drive of an AutoRun pass at once, even ones one at a time.
station_pool() {
    if [ -n "$list_pool" ] && [ $(($1 % 2)) = 0 ]; then echo "$list_pool"; else echo "$pool"; fi
}
# The small disk: station 1's folder on a filesystem of 4 MB, filled up to the last byte and
# freed again every few seconds by a filler beside the station.
small_mount=""
filler_pid=""
if [ "$small_disk" = 1 ]; then
    mkdir -p "$work/st01"
    if mount -t tmpfs -o size=4m tmpfs "$work/st01" 2>/dev/null; then
        small_mount="$work/st01"
        log "station 1's folder is a 4 MB filesystem of its own, filled and freed while it writes"
    else
        log "small disk: the filesystem could not be mounted here (not root?): station 1 writes to the work folder"
    fi
fi
# libfaketime for the stations whose clock is wrong.
faketime_lib=""
if [ "$clocks" = 1 ]; then
    for lib in /usr/lib/*/faketime/libfaketimeMT.so.1 /usr/lib/faketime/libfaketimeMT.so.1; do
        [ -e "$lib" ] && faketime_lib=$lib && break
    done
    if [ -n "$faketime_lib" ]; then
        log "station 2 runs a day back after each restart, station 3 three days ahead (libfaketime)"
    else
        log "clocks: libfaketime not found (Debian package faketime): every station keeps the right clock"
    fi
fi
# The clock a station's start runs with: empty for the right one.
station_clock() {
    local i=$1 n=$2
    [ -n "$faketime_lib" ] || return 0
    if [ "$i" = 2 ] && [ "$n" -gt 0 ]; then echo "-1d"; fi
    if [ "$i" = 3 ]; then echo "+3d"; fi
    return 0
}
fill_and_free() {
    while true; do
        dd if=/dev/zero of="$small_mount/filler" bs=64k 2>/dev/null || true
        sleep 1.$((RANDOM % 10))
        rm -f "$small_mount/filler"
        sleep $((1 + RANDOM % 3))
    done
}

for ((i = 1; i <= stations; i++)); do
    dir="$work/st$(printf '%02d' "$i")"
    mkdir -p "$dir" "$work/tray-st$(printf '%02d' "$i")"
    printf '%s\r\n' "[System]" "WriteSN=1" "SerialType=1" "SerialNumber=$prefix" \
        "StartSN=0000000000000001" "EndSN=FFFFFFFFFFFFFFFF" "AutoEdit=1" \
        "[Station]" "Parallel=$((i % 2))" \
        "[Line]" "Station=soak-$tag-$(printf '%02d' "$i")" "Database=$KOVA_TEST_ODBC" \
        "Pool=$(station_pool "$i")" "CsvRecords=1" >"$dir/KOVA.ini"
done

start_ms=$(now_ms)
end_ms=$((start_ms + duration * 1000))
declare -a pid starts planned_end
faults=0
restarts=0

# Moments over the middle 80% of the run, sorted, one a line.
moments() {
    local k
    for ((k = 0; k < $1; k++)); do
        echo $((start_ms + duration * 100 + (RANDOM * 32768 + RANDOM) % (duration * 800)))
    done | sort -n
}
# Clean closes: the station's scenario ends at that moment (the dialog closes as an operator
# would close it) and the station is started again.
declare -a close_at close_station
mapfile -t close_at < <(moments "$closes")
for ((k = 0; k < ${#close_at[@]}; k++)); do close_station[k]=$((RANDOM % stations + 1)); done
# The station whose clock goes back closes cleanly a third of the way in, whatever else
# happens, so that it starts again with its clock a day back after records of the right day.
if [ -n "$faketime_lib" ] && [ "$stations" -ge 2 ]; then
    close_at+=($((start_ms + duration * 1000 / 3)))
    close_station+=(2)
fi
next_close_of() {
    local i=$1 t k
    t=$(now_ms)
    for ((k = 0; k < ${#close_at[@]}; k++)); do
        if [ "${close_station[$k]}" = "$i" ] && [ "${close_at[$k]}" -gt $((t + 1000)) ]; then
            echo "${close_at[$k]}"
            return
        fi
    done
    echo "$end_ms"
}

# A station's scenario runs until the soak's end: storms of plugs and pulls with pauses in
# which AutoRun catches up. Each start gets its own seed.
start_station() {
    local i=$1 dir n left clock out
    dir="$work/st$(printf '%02d' "$i")"
    # The scenario, the tray (what left the station) and the log are the test's, not the
    # station's: beside its folder, off the small disk.
    out="$work/tray-st$(printf '%02d' "$i")"
    n=${starts[$i]:-0}
    starts[$i]=$((n + 1))
    planned_end[$i]=$(next_close_of "$i")
    left=$((planned_end[$i] - $(now_ms)))
    [ "$left" -gt 1000 ] || left=1000
    cat >"$out/scenario-$n.json" <<JSON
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
    clock=$(station_clock "$i" "$n")
    if [ -n "$clock" ]; then
        LD_PRELOAD="$faketime_lib" FAKETIME="$clock" FAKETIME_DONT_FAKE_MONOTONIC=1 \
            "$sim" --scenario "$out/scenario-$n.json" --settings "$dir" --tray "$out/tray.jsonl" \
            --out /dev/null >"$out/kova-sim-$n.log" 2>&1 &
    else
        "$sim" --scenario "$out/scenario-$n.json" --settings "$dir" --tray "$out/tray.jsonl" \
            --out /dev/null >"$out/kova-sim-$n.log" 2>&1 &
    fi
    pid[$i]=$!
}

stop_all() {
    for ((i = 1; i <= stations; i++)); do
        if [ -n "${pid[$i]:-}" ] && kill -0 "${pid[$i]}" 2>/dev/null; then
            kill -9 "${pid[$i]}" 2>/dev/null || true
        fi
    done
}
stop_filler() {
    if [ -n "$filler_pid" ]; then
        kill "$filler_pid" 2>/dev/null || true
        wait "$filler_pid" 2>/dev/null || true
        filler_pid=""
        rm -f "$small_mount/filler"
    fi
}
cleanup() {
    stop_all
    stop_filler
    bash scripts/line-db.sh thaw 2>/dev/null || true
    if [ -n "$small_mount" ]; then umount "$small_mount" 2>/dev/null || true; fi
}
trap cleanup EXIT

for ((i = 1; i <= stations; i++)); do start_station "$i"; done
if [ -n "$small_mount" ]; then
    fill_and_free &
    filler_pid=$!
fi

# Kill moments spread over the middle 80% of the run; the server restart half-way, its
# freezes at other moments (never over the restart).
mapfile -t kill_at < <(moments "$kills")
mapfile -t intrude_at < <(moments "$intruders")
stall_at=()
for ((k = 0; k < stalls; k++)); do
    stall_at+=($((start_ms + duration * 1000 * (2 * k + 1) / (2 * stalls + 1))))
done
db_restart_at=$((start_ms + duration * 500))
db_restarted=0
next_kill=0
next_intruder=0
next_stall=0
killed=0
crashed=()
cleanly=0
# Until when a clean close may find no database to give its numbers back to: while the
# server is frozen or restarting, and for a few seconds after (a station does not try a
# server that just did not answer again for 5 s). Such a close keeps its numbers, as a
# crash does (docs/line-database.md); the check counts them with the killed stations'.
db_away_until=0
stalled=0
intruded=0
frozen_until=0

# A second station on a running station's folder must refuse at once, touching nothing. It
# runs beside the loop; intruder_check judges it once it has ended (or hung).
intruder_pid=""
intruder_since=0
intrude() {
    local i=$1
    intruder_dir="st$(printf '%02d' "$i")"
    cat >"$work/intruder.json" <<JSON
{"description": "line soak: a second station on a running station's folder",
 "bench": "$root/benches/station16.json", "startUnplugged": "all",
 "steps": [{"do": "sleep", "ms": 3000}]}
JSON
    intruded=$((intruded + 1))
    "$sim" --scenario "$work/intruder.json" --settings "$work/$intruder_dir" --out /dev/null \
        >"$work/intruder-$intruded.log" 2>&1 &
    intruder_pid=$!
    intruder_since=$(now_ms)
}
intruder_check() {
    local status=0
    [ -n "$intruder_pid" ] || return 0
    if kill -0 "$intruder_pid" 2>/dev/null; then
        [ $(($(now_ms) - intruder_since)) -ge 10000 ] || return 0
        kill -9 "$intruder_pid" 2>/dev/null || true
        wait "$intruder_pid" 2>/dev/null || true
        log "FAULT: a second station on $intruder_dir still ran after 10 s (log intruder-$intruded.log)"
        faults=$((faults + 1))
    else
        wait "$intruder_pid" || status=$?
        if [ "$status" = 0 ]; then
            log "FAULT: a second station on $intruder_dir did not refuse (log intruder-$intruded.log)"
            faults=$((faults + 1))
        else
            log "a second station on $intruder_dir refused (exit $status): $(head -n 1 "$work/intruder-$intruded.log")"
        fi
    fi
    intruder_pid=""
}

while [ "$(now_ms)" -lt "$end_ms" ]; do
    t=$(now_ms)
    # A station that ends on its own before the end has failed (kova-sim never should).
    for ((i = 1; i <= stations; i++)); do
        if ! kill -0 "${pid[$i]}" 2>/dev/null; then
            status=0
            wait "${pid[$i]}" || status=$?
            if [ "$status" = 0 ] && [ "${planned_end[$i]}" -lt "$end_ms" ] &&
                [ "$t" -ge $((planned_end[$i] - 1000)) ]; then
                cleanly=$((cleanly + 1))
                if [ "$frozen_until" != 0 ] || [ "$t" -lt "$db_away_until" ]; then
                    crashed+=("soak-$tag-$(printf '%02d' "$i")")
                    log "station $i closed cleanly, with the database away: its numbers may stay held"
                else
                    log "station $i closed cleanly"
                fi
            else
                log "FAULT: station $i ended by itself with exit code $status (log: tray-st$(printf '%02d' "$i")/kova-sim-$((starts[$i] - 1)).log)"
                faults=$((faults + 1))
            fi
            start_station "$i"
            restarts=$((restarts + 1))
        fi
    done
    intruder_check
    if [ -z "$intruder_pid" ] && [ "$next_intruder" -lt "${#intrude_at[@]}" ] &&
        [ "$t" -ge "${intrude_at[$next_intruder]}" ]; then
        next_intruder=$((next_intruder + 1))
        intrude $((RANDOM % stations + 1))
    fi
    if [ "$frozen_until" != 0 ] && [ "$t" -ge "$frozen_until" ]; then
        bash scripts/line-db.sh thaw
        frozen_until=0
        db_away_until=$(($(now_ms) + 7000))
        log "database server thawed"
    fi
    if [ "$next_stall" -lt "${#stall_at[@]}" ] && [ "$t" -ge "${stall_at[$next_stall]}" ] &&
        [ "$frozen_until" = 0 ]; then
        next_stall=$((next_stall + 1))
        stalled=$((stalled + 1))
        log "freezing the database server for ${stall_s}s (SIGSTOP)"
        bash scripts/line-db.sh freeze
        frozen_until=$((t + stall_s * 1000))
    fi
    if [ "$next_kill" -lt "${#kill_at[@]}" ] && [ "$t" -ge "${kill_at[$next_kill]}" ]; then
        next_kill=$((next_kill + 1))
        i=$((RANDOM % stations + 1))
        kill -9 "${pid[$i]}" 2>/dev/null || true
        wait "${pid[$i]}" 2>/dev/null || true
        killed=$((killed + 1))
        crashed+=("soak-$tag-$(printf '%02d' "$i")")
        log "kill -9 station $i (pid ${pid[$i]})"
        sleep "0.$((RANDOM % 10))"
        start_station "$i"
        restarts=$((restarts + 1))
        log "station $i started again (pid ${pid[$i]})"
    fi
    if [ "$db_restarted" = 0 ] && [ "$t" -ge "$db_restart_at" ] && [ "$frozen_until" = 0 ]; then
        db_restarted=1
        log "restarting the database server"
        bash scripts/line-db.sh restart >/dev/null
        db_away_until=$(($(now_ms) + 3000))
        log "database server back"
    fi
    sleep 0.2
done

while [ -n "$intruder_pid" ]; do
    intruder_check
    sleep 0.2
done
if [ "$frozen_until" != 0 ]; then
    bash scripts/line-db.sh thaw
    log "database server thawed"
fi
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
        log "FAULT: station $i ended with exit code $status (log: tray-st$(printf '%02d' "$i")/kova-sim-$((starts[$i] - 1)).log)"
        faults=$((faults + 1))
    fi
done
stop_filler
trap 'if [ -n "$small_mount" ]; then umount "$small_mount" 2>/dev/null || true; fi' EXIT
elapsed=$((($(now_ms) - start_ms) / 1000))

echo
"$line" --connect "$KOVA_TEST_ODBC" pool use "$pool" | tee "$work/pool-use.txt"
if [ -n "$list_pool" ]; then
    echo
    "$line" --connect "$KOVA_TEST_ODBC" pool use "$list_pool" | tee -a "$work/pool-use.txt"
fi
echo
check_status=0
# Kept beside the stations' folders, so the check can be run again by hand on them.
(IFS=,; echo "${crashed[*]}") >"$work/crashed.txt"
"$check" --work "$work" --pool "$pool" ${list_pool:+--list-pool "$list_pool"} \
    --crashed "$(cat "$work/crashed.txt")" |
    tee "$work/check.txt" || check_status=$?
# The small disk goes with the soak: what the station left on it is kept beside, so the check
# can still be run again by hand.
if [ -n "$small_mount" ]; then
    cp -a "$small_mount" "$work/st01-small-disk"
    umount "$small_mount" 2>/dev/null || true
    small_mount=""
fi
trap - EXIT
echo
echo "stations: $stations x 16 drives, ${elapsed}s; kills: $killed, clean closes: $cleanly, restarts: $restarts, second stations refused: $intruded, database freezes: $stalled, database restarts: $db_restarted, small disk: $([ "$small_disk" = 1 ] && echo on || echo off), clocks: $([ -n "$faketime_lib" ] && echo "-1d, +3d" || echo right), station faults: $faults"
echo "work folder: $work"
if [ "$check_status" != 0 ] || [ "$faults" != 0 ]; then
    echo "line soak: FAILED"
    exit 1
fi
echo "line soak: passed"
