#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh all

echo "== Linux (GCC, debug)"
cmake --preset debug -DDATEV_LODAS_TESTS=ON >/dev/null
cmake --build --preset debug
ctest --preset debug -j2
