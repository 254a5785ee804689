#!/usr/bin/env bash
# Benchmark of datev_lodas against the I/O floor: installs what is missing,
# builds a release binary, generates the workloads (or reuses them) and prints
# one table.
#
#   bash bench/run.sh [OUT]      OUT: folder for the workloads, default bench/out
#
# BENCH_ROUNDS (default 3) and BENCH_RUNS (default 5): each round is one
# hyperfine invocation with one warm-up and BENCH_RUNS timed runs of both
# commands; the rounds alternate the program and its floor, and the medians
# are taken over the runs of all rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/bench/out}")
rounds=${BENCH_ROUNDS:-3}
runs=${BENCH_RUNS:-5}
cd "$root"

# ---- install what is missing
bash scripts/setup.sh linux
missing=()
for pkg in hyperfine time python3; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---- release binary
build="$root/build/bench-release"
echo "Building $build" >&2
cmake --preset release -B "$build" -DDATEV_LODAS_TESTS=OFF >/dev/null
cmake --build "$build" --target datev_lodas -j2 >/dev/null
bin="$build/datev_lodas"

# ---- workloads
python3 bench/generate.py "$out"
results="$out/results"
rm -rf "$results"
mkdir -p "$results"
floor_out="$results/floor.out"  # outside the workload folders

# Candidate files of a workload as the program selects them, without the
# program's own output (its summaries and its log.txt).
list_inputs() {
  (cd "$out/$1" && find . -type f \( -name '*.csv' -o -name '*.txt' \) ! -name 'Zusammenfassung*' ! -path ./log.txt |
    LC_ALL=C sort)
}

declare -A floor
floor[W1]="find . -type f \\( -name '*.csv' -o -name '*.txt' \\) ! -name 'Zusammenfassung*' ! -path ./log.txt -print0 | xargs -0 cat > '$floor_out'"
floor[W2]="cat $(list_inputs W2 | tr '\n' ' ')> '$floor_out'"
floor[W3]="cat $(list_inputs W3 | tr '\n' ' ')> '$floor_out'"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for w in W1 W2 W3; do
  dir="$out/$w"
  # Every invocation starts from the same state: the summaries and the log of
  # earlier invocations go, the first run below writes them anew, and every
  # timed run then overwrites them, as in real use.
  find "$dir" -maxdepth 1 -type f \( -name 'Zusammenfassung*' -o -name log.txt \) -delete
  echo "$w: peak memory run" >&2
  (cd "$dir" && /usr/bin/time -v -o "$results/$w.time" "$bin" >"$results/$w.stdout.log")
  program="cd '$dir' && '$bin' > '$results/$w.stdout.log'"
  for r in $(seq 1 "$rounds"); do
    echo "$w: round $r of $rounds" >&2
    # sync before each run: no run pays for writing back the output of the
    # run before it.
    hyperfine --warmup 1 --runs "$runs" --prepare sync --style basic --export-json "$results/$w.round$r.json" \
      -n datev_lodas "$program" -n floor "cd '$dir' && ${floor[$w]}" >>"$results/hyperfine.log" 2>&1
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$floor_out"

python3 bench/table.py "$out"
echo
echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after; $(nproc) cores."
echo "Raw hyperfine results: $results"
