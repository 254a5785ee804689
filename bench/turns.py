#!/usr/bin/env python3
"""Times commands in turn: one warm-up run of each, then ROUNDS rounds of one
run of each, so that a machine whose speed drifts (a shared virtual machine)
weighs on every command of a round alike. Each round takes the commands in
an order of its own, shuffled (the same orders on every call), so that no
command always follows the same one: a command can leave work behind for the
next (pages to take back, blocks to free), and a fixed order would put it on
one command every time.

    python3 bench/turns.py --rounds N [--prepare CMD] [--no-warmup] [--json FILE]
                           -n NAME CMD [-n NAME CMD]...
    python3 bench/turns.py --plan PLAN

Each CMD runs under `bash -c` (all of them pay the same start of a shell);
PREPARE runs before every run of every command, untimed (`sync`, or dropping
the page cache). A command that fails stops the timing with its status.
FILE gets, for each round, each command's wall time and the user and system
time of it and its children, in seconds. Without --json, the medians and the
median ratio of every command to the first, with its quartiles, are printed.

With --plan, PLAN holds several rows, a JSON object a line: {"row": NAME,
"prepare": CMD, "rounds": N, "json": FILE, "commands": [[NAME, CMD], ...]}.
Their rounds are spread over the whole time of all of them: each pass takes
one round of every row whose turn it is (a row of fewer rounds skips passes
evenly), the rows in an order of their own, shuffled, and each row's
commands shuffled in turn. So a machine whose speed wanders over minutes
(a shared virtual machine) weighs on every row's rounds alike, and two
timings meet the same wandering rather than each a different stretch of
it. Each row's FILE gets what --json writes for it alone.
"""

import argparse
import json
import random
import resource
import subprocess
import sys
import statistics
import time


def median_ratio(rounds, top, bottom):
    """The median of the per-round ratios of command TOP's time to BOTTOM's,
    with the lower and upper quartile: (median, low, high)."""
    values = [r[top]["time"] / r[bottom]["time"] for r in rounds if top in r and bottom in r]
    if len(values) < 2:
        return values[0], values[0], values[0]
    low, median, high = statistics.quantiles(values, n=4, method="inclusive")
    return median, low, high


def run(command, prepare):
    if prepare:
        subprocess.run(["bash", "-c", prepare], check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    status = subprocess.run(["bash", "-c", command]).returncode
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if status != 0:
        sys.exit(f"turns.py: status {status} from: {command}")
    return {"time": wall, "user": after.ru_utime - before.ru_utime, "system": after.ru_stime - before.ru_stime}


def write_rounds(path, names, rounds):
    with open(path, "w") as f:
        json.dump({"commands": names, "rounds": rounds}, f, indent=1)
        f.write("\n")


def takes_part(rounds, total, turn):
    """Whether a row of ROUNDS rounds takes part in pass TURN of TOTAL: the
    passes it takes part in are spread evenly over all of them."""
    return (turn + 1) * rounds // total > turn * rounds // total


def run_plan(path):
    with open(path) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    for row in rows:
        for name, command in row["commands"]:
            print(f"  warm-up: {row['row']}: {name}", file=sys.stderr)
            run(command, row["prepare"])
    total = max(row["rounds"] for row in rows)
    order = random.Random(1)
    taken = {row["row"]: [] for row in rows}
    for turn in range(total):
        print(f"  pass {turn + 1} of {total}", file=sys.stderr)
        for row in order.sample(rows, len(rows)):
            if not takes_part(row["rounds"], total, turn):
                continue
            commands = order.sample(row["commands"], len(row["commands"]))
            taken[row["row"]].append({name: run(command, row["prepare"]) for name, command in commands})
    for row in rows:
        write_rounds(row["json"], [name for name, _ in row["commands"]], taken[row["row"]])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--plan":
        run_plan(sys.argv[2])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--prepare", default="")
    parser.add_argument("--no-warmup", action="store_true")
    parser.add_argument("--json", metavar="FILE")
    parser.add_argument("-n", nargs=2, action="append", metavar=("NAME", "CMD"), required=True, dest="commands")
    args = parser.parse_args()
    names = [name for name, _ in args.commands]
    if len(set(names)) != len(names):
        parser.error("every command needs a name of its own")
    if not args.no_warmup:
        for name, command in args.commands:
            print(f"  warm-up: {name}", file=sys.stderr)
            run(command, args.prepare)
    rounds = []
    order = random.Random(1)
    for r in range(args.rounds):
        print(f"  round {r + 1} of {args.rounds}", file=sys.stderr)
        turn = order.sample(args.commands, len(args.commands))
        rounds.append({name: run(command, args.prepare) for name, command in turn})
    if args.json:
        write_rounds(args.json, names, rounds)
        return
    for name in names:
        line = f"{name}: median {statistics.median([r[name]['time'] for r in rounds]) * 1000:.1f} ms"
        if name != names[0]:
            median, low, high = median_ratio(rounds, names[0], name)
            line += f"; {names[0]} to it {median:.3f}× ({low:.3f}–{high:.3f})"
        print(line)


if __name__ == "__main__":
    main()
