#!/usr/bin/env bash
# Builds a configuration (a CMake preset; default: "default") and runs every unit,
# integration and end-to-end test.
#   bash scripts/test.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
