#!/usr/bin/env python3
"""Prints the benchmark table from what bench/run.sh left in OUT:
OUT/Wn.stamp (input size), OUT/results/NAME.roundR.json (hyperfine),
OUT/results/NAME.load (load average before and after the row),
OUT/results/Wn.time (/usr/bin/time -v of one run) and OUT/results/NAME.skipped
(why a row was not measured).

    python3 bench/table.py OUT
"""

import glob
import json
import os
import re
import statistics
import sys

MIB = 1024 * 1024

# name, workload, title, floor description
ROWS = [
    ("W1", "W1", "W1 warm", "find + xargs cat"),
    ("W1cold", "W1", "W1 cold", "find + xargs cat"),
    ("W2", "W2", "W2", "cat"),
    ("W3", "W3", "W3", "cat"),
    ("W4", "W4", "W4 file server", "find + xargs cat"),
]


def content(out, workload):
    with open(os.path.join(out, workload + ".stamp")) as f:
        return json.load(f)["content"]


def load(out, name, workload):
    results = os.path.join(out, "results")
    skipped = os.path.join(results, name + ".skipped")
    if os.path.exists(skipped):
        with open(skipped) as f:
            return {"skipped": f.read().strip()}
    times, cpu = {}, {}
    for path in sorted(glob.glob(os.path.join(results, name + ".round*.json"))):
        with open(path) as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
                # hyperfine gives the mean user and system time of a round
                runs = len(result["times"])
                cpu.setdefault(result["command"], []).append(((result["user"] + result["system"]) * runs, runs))
    if not times:
        return {"skipped": "not measured"}
    row = {
        "times": {command: statistics.median(t) for command, t in times.items()},
        "cpu": {command: sum(t for t, _ in c) / sum(n for _, n in c) for command, c in cpu.items()},
        "runs": len(times["datev_lodas"]),
    }
    stamp = content(out, workload)
    row["files"], row["bytes"] = stamp["files"], stamp["bytes"]
    time_path = os.path.join(results, name + ".time")
    if os.path.exists(time_path):
        with open(time_path) as f:
            row["rss"] = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1)) * 1024
    with open(os.path.join(results, name + ".load")) as f:
        row["load"] = [float(x) for x in f.read().split()]
    return row


def mib(n):
    return f"{n / MIB:.1f} MiB"


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    out = sys.argv[1]
    rows = {name: load(out, name, workload) for name, workload, _, _ in ROWS}

    def ratio(name, floor="floor"):
        r = rows[name]
        return r["times"]["datev_lodas"] / r["times"][floor]

    def ns_per_byte(name):
        r = rows[name]
        return r["times"]["datev_lodas"] / r["bytes"] * 1e9

    goals = {}
    if "times" in rows["W1"]:
        goals["W1"] = f"ratio ≤ 1.3: {verdict(ratio('W1') <= 1.3)}"
    if "times" in rows["W1cold"]:
        goals["W1cold"] = (f"ratio ≤ 0.6: {verdict(ratio('W1cold') <= 0.6)}; "
                           f"≤ 1.3× parallel floor: {verdict(ratio('W1cold', 'parallel floor') <= 1.3)}")
    if "times" in rows["W2"]:
        limit = 1.1 * rows["W2"]["bytes"] + 64 * MIB
        goals["W2"] = (f"ratio ≤ 1.2: {verdict(ratio('W2') <= 1.2)}; "
                       f"peak ≤ {mib(limit)}: {verdict(rows['W2']['rss'] <= limit)}")
    if "times" in rows["W2"] and "times" in rows["W3"]:
        relative = ns_per_byte("W3") / ns_per_byte("W2")
        goals["W3"] = f"ns/byte {relative:.2f}× W2's, ≤ 1.2: {verdict(relative <= 1.2)}"
    if "times" in rows["W4"]:
        goals["W4"] = f"ratio ≤ 0.25: {verdict(ratio('W4') <= 0.25)}"

    print("| workload | input | datev_lodas | floor | ratio | parallel floor (xargs -P16) | ns/byte | peak RSS "
          "| CPU s, datev_lodas / floor | load | goal |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for name, workload, title, floor_name in ROWS:
        r = rows[name]
        if "skipped" in r:
            print(f"| {title} | | | | | | | | | | {r['skipped']} |")
            continue
        times, cpu = r["times"], r["cpu"]
        parallel = "—"
        if "parallel floor" in times:
            parallel = f"{times['parallel floor']:.3f} s ({ratio(name, 'parallel floor'):.2f}×)"
        rss = mib(r["rss"]) if "rss" in r else "—"
        print(f"| {title} | {r['files']} file{'s' if r['files'] != 1 else ''}, {mib(r['bytes'])} | "
              f"{times['datev_lodas']:.3f} s | {times['floor']:.3f} s ({floor_name}) | {ratio(name):.2f}× | "
              f"{parallel} | {ns_per_byte(name):.2f} | {rss} | {cpu['datev_lodas']:.2f} / {cpu['floor']:.2f} | "
              f"{' → '.join(f'{x:.1f}' for x in r['load'])} | {goals.get(name, '')} |")
    print()
    runs = {rows[name]["runs"] for name, _, _, _ in ROWS if "runs" in rows[name]}
    print(f"Wall-time medians of {' or '.join(str(n) for n in sorted(runs))} runs per command; CPU is the mean "
          "user + system time; load is the 1-minute load average before and after the row. W1 cold: the page "
          "cache is dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every run of every command. W4: "
          "W1's kind, 2,000 files, read through bench/slowfs, which adds 1 ms to every open, read and folder "
          "listing; its floors read through the same mount.")


if __name__ == "__main__":
    main()
