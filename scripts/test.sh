#!/usr/bin/env bash
# Builds the default configuration and runs every unit, integration and end-to-end test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default
cmake --build --preset default
ctest --preset default
