#!/usr/bin/env bash
# Benchmark of datev_lodas against the I/O floor: installs what is missing,
# builds a release binary and the simulated file server, generates the
# workloads (or reuses them) and prints one table.
#
#   bash bench/run.sh [OUT]      OUT: folder for the workloads, default bench/out
#
# BENCH_ROUNDS (default 3) and BENCH_RUNS (default 5): each round is one
# hyperfine invocation with one warm-up and BENCH_RUNS timed runs of each
# command; the rounds alternate the program and its floors, and the medians
# are taken over the runs of all rounds. The rows with a cold cache and with
# the file server take BENCH_SLOW_RUNS (default 3) timed runs per round.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/bench/out}")
rounds=${BENCH_ROUNDS:-3}
runs=${BENCH_RUNS:-5}
slow_runs=${BENCH_SLOW_RUNS:-3}
cd "$root"
started=$SECONDS

# ---- install what is missing
bash scripts/setup.sh linux
missing=()
for pkg in hyperfine time python3 fuse3 libfuse3-dev pkg-config; do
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

# ---- release binary and the file server
build="$root/build/bench-release"
echo "Building $build" >&2
cmake --preset release -B "$build" -DDATEV_LODAS_TESTS=OFF >/dev/null
cmake --build "$build" --target datev_lodas -j2 >/dev/null
bin="$build/datev_lodas"
slowfs="$build/slowfs"
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -Wall -Wextra bench/slowfs.cpp $(pkg-config --cflags --libs fuse3) -o "$slowfs"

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
find_inputs="find . -type f \\( -name '*.csv' -o -name '*.txt' \\) ! -name 'Zusammenfassung*' ! -path ./log.txt -print0"
sequential_floor="$find_inputs | xargs -0 cat > '$floor_out'"
parallel_floor="$find_inputs | xargs -0 -P16 -n128 cat > '$floor_out'"

# Every invocation starts from the same state: the summaries and the log of
# earlier invocations go, the first run writes them anew, and every timed run
# then overwrites them, as in real use.
clean() {
  find "$out/$1" -maxdepth 1 -type f \( -name 'Zusammenfassung*' -o -name log.txt \) -delete
}

# measure NAME DIR RUNS PREPARE FLOOR [PARALLEL_FLOOR]: the rounds of one row.
measure() {
  local name=$1 dir=$2 count=$3 prepare=$4 floor=$5 parallel=${6:-}
  local commands=(-n datev_lodas "cd '$dir' && '$bin' > '$results/$name.stdout.log'" -n floor "cd '$dir' && $floor")
  if [ -n "$parallel" ]; then commands+=(-n "parallel floor" "cd '$dir' && $parallel"); fi
  cut -d' ' -f1 /proc/loadavg >"$results/$name.load"
  for r in $(seq 1 "$rounds"); do
    echo "$name: round $r of $rounds" >&2
    hyperfine --warmup 1 --runs "$count" --prepare "$prepare" --style basic \
      --export-json "$results/$name.round$r.json" "${commands[@]}" >>"$results/hyperfine.log" 2>&1
  done
  cut -d' ' -f1 /proc/loadavg >>"$results/$name.load"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- warm cache: W1, W2, W3
for w in W1 W2 W3; do
  clean "$w"
  echo "$w: peak memory run" >&2
  (cd "$out/$w" && /usr/bin/time -v -o "$results/$w.time" "$bin" >"$results/$w.stdout.log")
  if [ "$w" = W1 ]; then floor=$sequential_floor; else floor="cat $(list_inputs "$w" | tr '\n' ' ')> '$floor_out'"; fi
  # sync before each run: no run pays for writing back the output of the
  # run before it.
  measure "$w" "$out/$w" "$runs" sync "$floor"
done

# ---- cold cache: W1, the page cache dropped before every run of each command
if [ -w /proc/sys/vm/drop_caches ]; then
  clean W1
  measure W1cold "$out/W1" "$slow_runs" "sync; echo 3 > /proc/sys/vm/drop_caches" "$sequential_floor" "$parallel_floor"
else
  echo "skipped: dropping the page cache needs root (/proc/sys/vm/drop_caches)" >"$results/W1cold.skipped"
fi

# ---- file server: W4 through bench/slowfs, 1 ms per open, read and listing
mnt="$out/W4.mnt"
unmount() { fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true; }
clean W4
mkdir -p "$mnt"
unmount
if "$slowfs" "$out/W4" 1000 "$mnt" -o max_threads=64 2>"$results/slowfs.log"; then
  trap unmount EXIT
  measure W4 "$mnt" "$slow_runs" sync "$sequential_floor" "$parallel_floor"
  unmount
  trap - EXIT
else
  echo "skipped: cannot mount the FUSE file system ($(head -c 200 "$results/slowfs.log"))" >"$results/W4.skipped"
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$floor_out"

python3 bench/table.py "$out"
echo
echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after; $(nproc) cores. Run time $((SECONDS - started)) s."
echo "Raw hyperfine results: $results"
