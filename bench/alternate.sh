#!/usr/bin/env bash
# Times builds against each other in alternation, one run of each in turn,
# so that a machine whose speed drifts (a shared virtual machine) weighs on
# all of them alike.
#
# Usage: bench/alternate.sh FOLDER RUNS PROGRAM...
# Runs every PROGRAM in FOLDER (standard output to /dev/null) RUNS times,
# each round once in the order given, with `sync` before every run, and
# prints the median and the mean wall time of each in milliseconds.
set -euo pipefail
dir=$1
runs=$2
shift 2
cd "$dir"
declare -A times
for ((i = 0; i < runs; i++)); do
  for program in "$@"; do
    sync
    start=$(date +%s%N)
    "$program" >/dev/null
    end=$(date +%s%N)
    times[$program]+="$(((end - start) / 1000000)) "
  done
done
for program in "$@"; do
  sorted=$(tr ' ' '\n' <<<"${times[$program]}" | grep -v '^$' | sort -n)
  median=$(awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}' <<<"$sorted")
  mean=$(awk '{s += $1} END {printf "%.1f", s / NR}' <<<"$sorted")
  echo "$program: median $median ms, mean $mean ms"
done
