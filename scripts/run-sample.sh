#!/usr/bin/env bash
# Builds a release binary and runs it on a copy of the bundled sample folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh linux
# Tests are not needed for the sample run.
cmake --preset release -DDATEV_LODAS_TESTS=OFF >/dev/null
cmake --build --preset release --target datev_lodas >/dev/null
run="$root/build/sample-run"
rm -rf "$run"
cp -r "$root/samples" "$run"
cd "$run"
"$root/build/release/datev_lodas"
echo
echo "Summary files and log.txt are in $run:"
ls -1 "$run"/Zusammenfassung_* "$run/log.txt"
