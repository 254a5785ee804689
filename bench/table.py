#!/usr/bin/env python3
"""Prints the benchmark table from what bench/run.sh left in OUT:
OUT/Wn.stamp (input size), OUT/results/Wn.roundR.json (hyperfine) and
OUT/results/Wn.time (/usr/bin/time -v of one run).

    python3 bench/table.py OUT
"""

import glob
import json
import os
import re
import statistics
import sys

MIB = 1024 * 1024


def load(out, workload):
    with open(os.path.join(out, workload + ".stamp")) as f:
        content = json.load(f)["content"]
    times, cpu = {}, {}
    for path in sorted(glob.glob(os.path.join(out, "results", workload + ".round*.json"))):
        with open(path) as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
                # hyperfine gives the mean user and system time of a round
                runs = len(result["times"])
                cpu.setdefault(result["command"], []).append(((result["user"] + result["system"]) * runs, runs))
    with open(os.path.join(out, "results", workload + ".time")) as f:
        rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    return {
        "files": content["files"],
        "bytes": content["bytes"],
        "program": statistics.median(times["datev_lodas"]),
        "floor": statistics.median(times["floor"]),
        "runs": len(times["datev_lodas"]),
        "program_cpu": sum(t for t, _ in cpu["datev_lodas"]) / sum(n for _, n in cpu["datev_lodas"]),
        "floor_cpu": sum(t for t, _ in cpu["floor"]) / sum(n for _, n in cpu["floor"]),
        "rss": rss_kib * 1024,
    }


def mib(n):
    return f"{n / MIB:.1f} MiB"


def main():
    out = sys.argv[1]
    w = {name: load(out, name) for name in ("W1", "W2", "W3")}
    ns_per_byte = {name: r["program"] / r["bytes"] * 1e9 for name, r in w.items()}
    w2_limit = 1.1 * w["W2"]["bytes"] + 64 * MIB
    w3_relative = ns_per_byte["W3"] / ns_per_byte["W2"]

    def verdict(ok):
        return "met" if ok else "MISSED"

    goals = {
        "W1": (f"ratio ≤ 2: {verdict(w['W1']['program'] / w['W1']['floor'] <= 2)}"),
        "W2": (f"ratio ≤ 1.3: {verdict(w['W2']['program'] / w['W2']['floor'] <= 1.3)}; "
               f"peak ≤ {mib(w2_limit)}: {verdict(w['W2']['rss'] <= w2_limit)}"),
        "W3": f"ns/byte {w3_relative:.2f}× W2's, ≤ 1.5: {verdict(w3_relative <= 1.5)}",
    }
    floors = {"W1": "find + xargs cat", "W2": "cat", "W3": "cat"}

    print("| workload | input | datev_lodas | floor | ratio | ns/byte | peak RSS | CPU s, datev_lodas / floor | goal |")
    print("|---|---|--:|--:|--:|--:|--:|--:|---|")
    for name, r in w.items():
        print(f"| {name} | {r['files']} file{'s' if r['files'] != 1 else ''}, {mib(r['bytes'])} | {r['program']:.3f} s | "
              f"{r['floor']:.3f} s ({floors[name]}) | {r['program'] / r['floor']:.2f}× | {ns_per_byte[name]:.2f} | "
              f"{mib(r['rss'])} | {r['program_cpu']:.2f} / {r['floor_cpu']:.2f} | {goals[name]} |")
    print()
    print(f"Wall-time medians of {w['W1']['runs']} runs each; CPU is the mean user + system time. Input sizes: W2 {w['W2']['bytes']} bytes, "
          f"W3 {w['W3']['bytes']} bytes. W3's floor is shown for reference; its goal compares its time per byte "
          f"with W2's.")


if __name__ == "__main__":
    main()
