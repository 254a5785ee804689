#!/usr/bin/env bash
# Benchmark of datev_lodas against the I/O floor: installs what is missing,
# builds a release binary, the simulated file server, the fresh-memory floor
# and the durable floor, generates the workloads (or reuses them) and prints
# the tables.
#
#   bash bench/run.sh [OUT]              OUT: folder for the workloads, default bench/out
#   bash bench/run.sh --requests [OUT]   only the requests per summary of the write phase
#
# BENCH_ROUNDS (default 15): the commands of a row (the program, "before",
# each floor) are timed in turn by bench/turns.py, one warm-up run of each
# and then BENCH_ROUNDS rounds of one run of each; the table shows each
# command's median time and the median of the per-round ratios, with their
# quartiles. W1 and W3, whose runs take half a second and whose per-round
# ratios spread by about ±10 % (forcing to a shared disk), take
# BENCH_SHORT_ROUNDS (default four times BENCH_ROUNDS) rounds: 60 rounds give
# their median ratios a standard error of about 1 %, where 15 give 2.5 %.
# BENCH_STAMPED_RUNS (default 3): separate runs per row that time the write
# phase.
# BENCH_ROWS (default "W1 W1cold W2 W3 W4 W5"): the rows to measure; only
# their workloads are generated. The requests per summary come with W4.
# BENCH_BEFORE (a git revision, unset by default): builds that revision's
# release binary too and times it as a further command, "before", in every
# row, in turn with the program and the floors.
# BENCH_WARM (default 1): before every timed run, untimed, bench/warm_memory
# touches and frees as much memory as a run of the row needs (twice its
# input, plus 256 MiB), so that no run pays for memory that the virtual
# machine's host has taken back; 0 leaves that out.
set -euo pipefail
mode=all
if [ "${1:-}" = --requests ]; then
  mode=requests
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/bench/out}")
rounds=${BENCH_ROUNDS:-15}
short_rounds=${BENCH_SHORT_ROUNDS:-$((4 * rounds))}
stamped_runs=${BENCH_STAMPED_RUNS:-3}
rows=" ${BENCH_ROWS:-W1 W1cold W2 W3 W4 W5} "
before_rev=${BENCH_BEFORE:-}
warm_memory=${BENCH_WARM:-1}
wanted() { [[ "$rows" == *" $1 "* ]]; }
cd "$root"
started=$SECONDS

# ---- install what is missing
bash scripts/setup.sh linux
missing=()
for pkg in time python3 fuse3 libfuse3-dev pkg-config; do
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

# ---- release binary, the file server and the floors
build="$root/build/bench-release"
echo "Building $build" >&2
cmake --preset release -B "$build" -DDATEV_LODAS_TESTS=OFF >/dev/null
cmake --build "$build" --target datev_lodas -j2 >/dev/null
bin="$build/datev_lodas"
slowfs="$build/slowfs"
fresh="$build/fresh_floor"
durable="$build/durable_floor"
warm="$build/warm_memory"
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -Wall -Wextra bench/slowfs.cpp $(pkg-config --cflags --libs fuse3) -o "$slowfs"
gcc -O2 -Wall -Wextra bench/fresh_floor.c -o "$fresh"
gcc -O2 -Wall -Wextra -pthread bench/durable_floor.c -o "$durable"
gcc -O2 -Wall -Wextra bench/warm_memory.c -o "$warm"

# ---- the earlier build, from the sources of BENCH_BEFORE
before_bin=
if [ -n "$before_rev" ]; then
  before_build="$root/build/bench-before"
  before_commit=$(git -C "$root" rev-parse --short "$before_rev^{commit}")
  echo "Building $before_build from commit $before_commit" >&2
  if [ "$(cat "$before_build/commit" 2>/dev/null)" != "$before_commit" ]; then
    rm -rf "$before_build"
    mkdir -p "$before_build/src"
    git -C "$root" archive "$before_commit" | tar -x -C "$before_build/src"
    echo "$before_commit" >"$before_build/commit"
  fi
  (cd "$before_build/src" && cmake --preset release -B "$before_build/build" -DDATEV_LODAS_TESTS=OFF >/dev/null &&
    cmake --build "$before_build/build" --target datev_lodas -j2 >/dev/null)
  before_bin="$before_build/build/datev_lodas"
fi

# ---- workloads
results="$out/results"
if [ "$mode" = requests ]; then
  python3 bench/generate.py "$out" --only W4
  mkdir -p "$results"
else
  workloads=()
  if wanted W1 || wanted W1cold; then workloads+=(W1); fi
  for w in W2 W3; do if wanted "$w"; then workloads+=("$w"); fi; done
  if wanted W4 || wanted W5; then workloads+=(W4); fi
  if [ "${#workloads[@]}" -gt 0 ]; then
    python3 bench/generate.py "$out" --only "$(IFS=,; echo "${workloads[*]}")"
  fi
  rm -rf "$results"
  mkdir -p "$results"
  if [ -n "$before_bin" ]; then echo "commit $before_commit" >"$results/before.program"; fi
fi
floor_out="$results/floor.out"  # outside the workload folders
durable_out="$results/durable"  # the durable floor's summaries, outside too (W1)

# Every file system this script mounts is unmounted when it ends, also on a
# failure or an interrupt.
mounted=()
unmount() { fusermount3 -u "$1" 2>/dev/null || umount "$1" 2>/dev/null || true; }
unmount_all() {
  for m in "${mounted[@]}"; do unmount "$m"; done
  rm -rf "$floor_out" "$durable_out"
}
trap unmount_all EXIT
trap 'exit 130' INT TERM HUP

# Candidate files of a workload as the program selects them, without the
# program's own output (its summaries and its log.txt).
list_inputs() {
  (cd "$out/$1" && find . -type f \( -name '*.csv' -o -name '*.txt' \) ! -name 'Zusammenfassung*' ! -path ./log.txt |
    LC_ALL=C sort)
}
find_inputs="find . -type f \\( -name '*.csv' -o -name '*.txt' \\) ! -name 'Zusammenfassung*' ! -path ./log.txt -print0"
sequential_floor="$find_inputs | xargs -0 cat > '$floor_out'"
parallel_floor="$find_inputs | xargs -0 -P16 -n128 cat > '$floor_out'"
# 64 readers on W5: 2,000 files in batches of 32, one batch per reader.
parallel64_floor="$find_inputs | xargs -0 -P64 -n32 cat > '$floor_out'"

# Every invocation starts from the same state: the summaries and the log of
# earlier invocations go, the first run writes them anew, and every timed run
# then overwrites them, as in real use.
clean() {
  if [ ! -d "$out/$1" ]; then return; fi
  find "$out/$1" -maxdepth 1 -type f \( -name 'Zusammenfassung*' -o -name log.txt \) -delete
}

# measure NAME DIR ROUNDS PREPARE [LABEL COMMAND]...: one row for
# bench/turns.py --plan: the program, "before" and each floor, a command run
# in DIR under its label, in turn, ROUNDS rounds, PREPARE before every run.
plan_rows="$results/plan.rows"
timed_rows=()
measure() {
  local name=$1 dir=$2 count=$3 prepare=$4
  shift 4
  local commands=(-n datev_lodas "cd '$dir' && '$bin' > '$results/$name.stdout.log'")
  if [ -n "$before_bin" ]; then
    commands+=(-n before "cd '$dir' && '$before_bin' > '$results/$name.before.stdout.log'")
  fi
  while [ $# -gt 0 ]; do
    commands+=(-n "$1" "cd '$dir' && $2")
    shift 2
  done
  python3 -c '
import json, sys
name, prepare, count, path = sys.argv[1:5]
rest = sys.argv[5:]  # -n NAME CMD, again and again
print(json.dumps({"row": name, "prepare": prepare, "rounds": int(count), "json": path,
                  "commands": [[rest[i + 1], rest[i + 2]] for i in range(0, len(rest), 3)]}))
' "$name" "$prepare" "$count" "$results/$name.json" "${commands[@]}" >>"$plan_rows"
  timed_rows+=("$name")
}

# once NAME DIR PREPARE LABEL COMMAND: a single timed run of a floor that
# takes too long to repeat.
once() {
  local name=$1 dir=$2 prepare=$3 label=$4 command=$5
  echo "$name: $label, one run" >&2
  python3 bench/turns.py --rounds 1 --no-warmup --prepare "$prepare" --json "$results/$name.once.json" \
    -n "$label" "cd '$dir' && $command"
}

# plan NAME WORKLOAD: the summaries that a run of the program left in
# WORKLOAD's folder, a line "SIZE NAME" each: what the durable floors write
# and force, and how many bytes the disk's limit writes; and the size of its
# log.txt (NAME.log_size), which the durable floors write and force too.
plan() {
  (cd "$out/$2" && stat -c '%s %n' Zusammenfassung_*) >"$results/$1.plan"
  stat -c '%s' "$out/$2/log.txt" >"$results/$1.log_size"
}

# durable FLOOR PLAN FOLDER: the command of a durable floor: FLOOR (a `cat`
# floor), then the summaries of PLAN and a log of the program's log's size
# written to FOLDER and forced.
durable() {
  echo "$1 && '$durable' '$2' '$3' '$floor_out' $(cat "${2%.plan}.log_size")"
}

# prepare WORKLOAD [cold]: what runs, untimed, before every run of a row on
# WORKLOAD: sync; then WORKLOAD's candidate files read into the page cache
# (the other rows' rounds come between, W1 cold's among them), or with
# "cold" the page cache dropped; then bench/warm_memory (BENCH_WARM).
prepare() {
  local first="sync; (cd '$out/$1' && $find_inputs | xargs -0 cat >/dev/null)"
  if [ "${2:-}" = cold ]; then first="sync; echo 3 > /proc/sys/vm/drop_caches"; fi
  if [ "$warm_memory" = 0 ]; then
    echo "$first"
    return
  fi
  local bytes
  bytes=$(list_inputs "$1" | (cd "$out/$1" && tr '\n' '\0' | xargs -0 stat -c %s) | awk '{n += $1} END {print n}')
  echo "$first; '$warm' $((2 * bytes / 1048576 + 256))"
}

# stamped NAME DIR PREPARE: runs of the program apart from the timed ones,
# its standard output stamped line by line as it arrives, for the time from
# "#### Writing files:" to the end.
stamped() {
  local name=$1 dir=$2 prepare=$3
  for i in $(seq 1 "$stamped_runs"); do
    echo "$name: write phase, run $i of $stamped_runs" >&2
    bash -c "$prepare"
    (cd "$dir" && python3 "$root/bench/stamp_lines.py" "$results/$name.stamped.stdout.log" \
      "$results/$name.stamped$i.json" "#### Writing files:" "$bin")
  done
}

load_mark() { cut -d' ' -f1 /proc/loadavg >>"$results/$1.load"; }

# mount_slowfs MOUNTPOINT DELAY_US ROW: W4's folder through slowfs, for ROW.
mount_slowfs() {
  local mnt=$1 delay=$2
  mkdir -p "$mnt"
  unmount "$mnt"
  "$slowfs" "$out/W4" "$delay" "$mnt" -o max_threads=64 2>"$results/slowfs.$3.log" || return 1
  mounted+=("$mnt")
}

# count_requests LABEL: one run of the program on W4 through slowfs at 1 ms,
# with slowfs counting the requests it answers; they are in
# results/requests.LABEL.json once it has been unmounted and has ended. On a
# failure, says why in results/requests.skipped and returns 1. (Called in a
# condition, where set -e does not hold: every step is checked.)
count_requests() {
  local label=$1 mnt="$out/W4.mnt"
  echo "requests: $label" >&2
  mkdir -p "$mnt"
  unmount "$mnt"
  rm -f "$results/requests.$label.json"
  "$slowfs" --counts "$results/requests.$label.json" "$out/W4" 1000 "$mnt" -f -o max_threads=64 \
    2>"$results/slowfs.requests.log" &
  local pid=$!
  mounted+=("$mnt")
  for _ in $(seq 1 100); do
    if mountpoint -q "$mnt" || ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! mountpoint -q "$mnt"; then
    wait "$pid" || true
    echo "skipped: cannot mount the FUSE file system ($(head -c 200 "$results/slowfs.requests.log"))" \
      >"$results/requests.skipped"
    return 1
  fi
  local status=0
  (cd "$mnt" && "$bin" >"$results/requests.$label.stdout.log") || status=$?
  sleep 1  # the kernel sends the releases of closed files in the background
  unmount "$mnt"
  wait "$pid" || true
  if [ "$status" -ne 0 ]; then
    echo "skipped: datev_lodas failed with status $status (results/requests.$label.stdout.log)" \
      >"$results/requests.skipped"
    return 1
  fi
  if [ ! -s "$results/requests.$label.json" ]; then
    echo "skipped: slowfs wrote no counts ($(head -c 200 "$results/slowfs.requests.log"))" \
      >"$results/requests.skipped"
    return 1
  fi
}

# The requests per summary: a first run, without summaries of an earlier
# run, then a rerun that replaces them.
requests() {
  rm -f "$results"/requests.*
  if [ ! -e /dev/fuse ]; then
    echo "skipped: needs FUSE (/dev/fuse)" >"$results/requests.skipped"
    return
  fi
  local program
  program="commit $(git -C "$root" log -1 --format=%h)"
  if [ -n "$(git -C "$root" status --porcelain -- src CMakeLists.txt)" ]; then
    program+=" with uncommitted changes in src/"
  fi
  echo "$program" >"$results/requests.program"
  clean W4
  if count_requests first; then count_requests rerun || true; fi
  clean W4
}

if [ "$mode" = requests ]; then
  requests
  python3 bench/table.py "$out" --requests
  exit
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- before the rounds: a peak-memory run of each warm row, the plans of
# the durable floors, W5's and W4's mounts
for w in W1 W2 W3; do
  if ! wanted "$w"; then continue; fi
  clean "$w"
  echo "$w: peak memory run" >&2
  (cd "$out/$w" && /usr/bin/time -v -o "$results/$w.time" "$bin" >"$results/$w.stdout.log")
  plan "$w" "$w"
done
cold=no
if ! wanted W1cold; then
  :
elif [ -w /proc/sys/vm/drop_caches ]; then
  cold=yes
  if [ ! -s "$results/W1.plan" ]; then
    clean W1
    (cd "$out/W1" && "$bin" >"$results/W1.plan.stdout.log")
    plan W1 W1
  fi
else
  echo "skipped: dropping the page cache needs root (/proc/sys/vm/drop_caches)" >"$results/W1cold.skipped"
fi
if wanted W4 || wanted W5; then
  clean W4
  (cd "$out/W4" && "$bin" >"$results/W4.plan.stdout.log")
  plan W4 W4
fi
# W4's folder through slowfs: W4 with 1 ms and W5 with 10 ms per open, read
# and listing, each on a mount of its own, both mounted for all the rounds.
served=()
for w in W4 W5; do
  if ! wanted "$w"; then continue; fi
  if [ "$w" = W4 ]; then delay=1000; else delay=10000; fi
  if mount_slowfs "$out/$w.mnt" "$delay" "$w"; then
    served+=("$w")
  else
    echo "skipped: cannot mount the FUSE file system ($(head -c 200 "$results/slowfs.$w.log"))" >"$results/$w.skipped"
  fi
done
is_served() { [[ " ${served[*]} " == *" $1 "* ]]; }

# ---- the rows, their rounds spread over all of them (bench/turns.py --plan)
rm -f "$plan_rows"
# sync before each run: no run pays for writing back the output of the
# run before it; the files in the page cache, where W1 cold's rounds drop
# it; and memory at hand (BENCH_WARM).
for w in W1 W2 W3; do
  if ! wanted "$w"; then continue; fi
  row_rounds=$short_rounds
  if [ "$w" = W2 ]; then row_rounds=$rounds; fi
  if [ "$w" = W1 ]; then
    # The durable floor: W1's floor, then as many summaries as that run
    # wrote, of the same sizes, each forced to the disk.
    measure "$w" "$out/$w" "$row_rounds" "$(prepare "$w")" floor "$sequential_floor" \
      "durable floor" "$(durable "$sequential_floor" "$results/W1.plan" "$durable_out")"
  else
    inputs=$(list_inputs "$w" | tr '\n' ' ')
    floors=(floor "cat $inputs> '$floor_out'" "forced fresh floor" "'$fresh' '$floor_out' $inputs")
    if [ "$w" = W2 ]; then
      # The disk's own limit: as many bytes as the summaries, W2's own (not
      # zeros, which a virtual disk may store as none), written by dd and
      # forced.
      bytes=$(awk '{n += $1} END {print n}' "$results/W2.plan")
      floors+=(disk "cat $inputs| dd of='$floor_out' bs=1M count=$bytes iflag=fullblock,count_bytes \
        conv=fdatasync status=none")
    fi
    measure "$w" "$out/$w" "$row_rounds" "$(prepare "$w")" "${floors[@]}"
  fi
done
if [ "$cold" = yes ]; then
  # W1 cold: the page cache dropped before every run of each command. The
  # parallel durable floor: the parallel floor, then W1's summaries written
  # and forced as in W1's durable floor.
  measure W1cold "$out/W1" "$rounds" "$(prepare W1 cold)" floor "$sequential_floor" \
    "parallel durable floor" "$(durable "$parallel_floor" "$results/W1.plan" "$durable_out")"
fi
# The parallel durable floors of W4 and W5 write the program's summaries,
# under their names, into the mount's top folder, where the program writes
# them.
if is_served W4; then
  measure W4 "$out/W4.mnt" "$rounds" "$(prepare W4)" floor "$sequential_floor" \
    "parallel durable floor" "$(durable "$parallel_floor" "$results/W4.plan" .)"
fi
if is_served W5; then
  measure W5 "$out/W5.mnt" "$rounds" "$(prepare W4)" \
    "parallel durable floor" "$(durable "$parallel64_floor" "$results/W4.plan" .)"
fi
if [ "${#timed_rows[@]}" -gt 0 ]; then
  for w in "${timed_rows[@]}"; do load_mark "$w"; done
  echo "${timed_rows[*]}: the rounds, spread over all of them" >&2
  python3 bench/turns.py --plan "$plan_rows"
  for w in "${timed_rows[@]}"; do load_mark "$w"; done
fi

# ---- after the rounds: W5's sequential floor, which takes about a minute
# here (one run per benchmark), the write phase of each row, the requests
# per summary
if is_served W5; then once W5 "$out/W5.mnt" "$(prepare W4)" floor "$sequential_floor"; fi
for w in W1 W2 W3; do if wanted "$w"; then stamped "$w" "$out/$w" "$(prepare "$w")"; fi; done
if [ "$cold" = yes ]; then stamped W1cold "$out/W1" "$(prepare W1 cold)"; fi
for w in W4 W5; do if is_served "$w"; then stamped "$w" "$out/$w.mnt" "$(prepare W4)"; fi; done
for w in W4 W5; do if is_served "$w"; then unmount "$out/$w.mnt"; fi; done
if wanted W4; then requests; fi
clean W4

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cat >"$results/machine.json" <<EOF
{"cores": $(nproc), "warm": $warm_memory, "load_before": "$load_before", "load_after": "$load_after", "seconds": $((SECONDS - started))}
EOF

python3 bench/table.py "$out"
echo
echo "Raw results: $results"
