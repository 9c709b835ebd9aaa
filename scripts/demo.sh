#!/usr/bin/env bash
# KOVA's main job on the bundled simulated line: a station of drives is plugged in, listed,
# written and unplugged. On a terminal the list is redrawn in place as it changes (elsewhere
# only the rows that changed are printed); a summary ends the run. The station's folder
# (its KOVA.ini and the daily CSV of drive records) is kept in build/demo-station.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KOVA_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh base; fi
cmake --preset default >/dev/null
cmake --build --preset default --target kova-sim
./build/default/tools/kova-sim/kova-sim --bench benches/station16.json \
    --scenario scenarios/demo.json --settings build/demo-station --live \
    --out build/demo-result.json
echo "Full result (rows, form, drives, command traces, settings file): build/demo-result.json"
