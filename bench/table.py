#!/usr/bin/env python3
"""Prints the benchmark tables from what bench/run.sh left in OUT:
OUT/Wn.stamp (input size), OUT/results/NAME.json and NAME.once.json (the
rounds timed by bench/turns.py), OUT/results/NAME.load (load average before
and after the row), OUT/results/NAME.time (/usr/bin/time -v of one run),
OUT/results/NAME.plan (the summaries of a run), OUT/results/NAME.skipped (why
a row was not measured), OUT/results/NAME.stampedN.json (the write phase,
from bench/stamp_lines.py), OUT/results/requests.LABEL.json and
requests.LABEL.stdout.log (the requests counted by slowfs),
OUT/results/before.program (which build the command "before" is) and
OUT/results/machine.json (cores and load of the whole run).

    python3 bench/table.py OUT                         both tables
    python3 bench/table.py OUT --requests              the requests per summary only
    python3 bench/table.py OUT --save-requests F       also writes the requests per
                                                       summary to F, the baseline
                                                       that later tables compare with

The requests table compares with bench/requests_before.json when it exists.
"""

import argparse
import glob
import json
import os
import re
import statistics

from turns import median_ratio

MIB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
BEFORE = os.path.join(HERE, "requests_before.json")

# name, workload, title, description of its floor "floor", the floor of its
# goal and the goal's factor
ROWS = [
    ("W1", "W1", "W1 warm", "find + xargs cat", "durable floor", 1.0),
    ("W1cold", "W1", "W1 cold", "find + xargs cat", "parallel durable floor", 1.0),
    ("W2", "W2", "W2", "cat", "forced fresh floor", 1.1),
    ("W3", "W3", "W3", "cat", "forced fresh floor", 1.1),
    ("W4", "W4", "W4 file server, 1 ms", "find + xargs cat", "parallel durable floor", 1.1),
    ("W5", "W4", "W5 file server, 10 ms", "find + xargs cat, one run", "parallel durable floor", 1.1),
]

# The requests slowfs counts, in the order they are shown, and which of them
# it delays (a round trip to the server).
KINDS = [
    ("getattr", "lookup or stat by name"),
    ("getattr_open", "stat of an open file"),
    ("open", "open"),
    ("create", "create"),
    ("read", "read"),
    ("write", "write"),
    ("truncate", "truncate"),
    ("chmod", "chmod (permission bits)"),
    ("utimens", "set times"),
    ("fsync", "fsync"),
    ("rename", "rename"),
    ("rename_exchange", "rename exchange"),
    ("rename_noreplace", "rename without replacing"),
    ("unlink", "unlink"),
    ("mkdir", "mkdir"),
    ("rmdir", "rmdir"),
    ("readlink", "readlink"),
    ("release", "release (close)"),
    ("opendir", "open a folder"),
    ("readdir", "listing"),
    ("releasedir", "close a folder"),
]
DELAYED = {"open", "create", "read", "opendir", "readdir"}
RUNS = [("first", "first run (no summaries yet)"), ("rerun", "rerun (summaries exist)")]


def content(out, workload):
    with open(os.path.join(out, workload + ".stamp")) as f:
        return json.load(f)["content"]


def load(out, name, workload):
    results = os.path.join(out, "results")
    skipped = os.path.join(results, name + ".skipped")
    if os.path.exists(skipped):
        with open(skipped) as f:
            return {"skipped": f.read().strip()}
    path = os.path.join(results, name + ".json")
    if not os.path.exists(path):
        return {"skipped": "not measured"}
    with open(path) as f:
        rounds = json.load(f)["rounds"]
    once_path = os.path.join(results, name + ".once.json")
    if os.path.exists(once_path):
        with open(once_path) as f:
            once = json.load(f)["rounds"][0]
    else:
        once = {}
    runs = {}
    for r in rounds + [once]:
        for command, run in r.items():
            runs.setdefault(command, []).append(run)
    row = {
        "rounds": rounds,
        "once": set(once),
        "times": {command: statistics.median(run["time"] for run in c) for command, c in runs.items()},
        "cpu": {command: statistics.mean(run["user"] + run["system"] for run in c) for command, c in runs.items()},
    }
    stamp = content(out, workload)
    row["files"], row["bytes"] = stamp["files"], stamp["bytes"]
    time_path = os.path.join(results, name + ".time")
    if os.path.exists(time_path):
        with open(time_path) as f:
            row["rss"] = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1)) * 1024
    plan_path = os.path.join(results, name + ".plan")
    if os.path.exists(plan_path):
        with open(plan_path) as f:
            row["written"] = sum(int(line.split(" ", 1)[0]) for line in f if line.strip())
    with open(os.path.join(results, name + ".load")) as f:
        row["load"] = [float(x) for x in f.read().split()]
    writes, shares, wholes = [], [], []
    for path in glob.glob(os.path.join(results, name + ".stamped*.json")):
        with open(path) as f:
            stamps = json.load(f)
        if stamps["returncode"] == 0 and stamps["marker"] is not None:
            writes.append(stamps["eof"] - stamps["marker"])
            shares.append((stamps["eof"] - stamps["marker"]) / stamps["eof"])
            wholes.append(stamps["eof"])
    if writes:
        row["write"] = (statistics.median(writes), statistics.median(shares), len(writes), statistics.median(wholes))
    return row


def ratio(row, floor):
    """The program's time to FLOOR's: the median of the per-round ratios and
    its quartiles; for a floor run once, the program's median to that run."""
    if floor in row["once"]:
        value = row["times"]["datev_lodas"] / row["times"][floor]
        return value, value, value
    return median_ratio(row["rounds"], "datev_lodas", floor)


def shown(r):
    median, low, high = r
    digits = 3 if median < 0.1 else 2
    if low == high:
        return f"{median:.{digits}f}×"
    return f"{median:.{digits}f}× ({low:.{digits}f}–{high:.{digits}f})"


def mib(n):
    return f"{n / MIB:.1f} MiB"


def verdict(ok):
    return "met" if ok else "MISSED"


def before_program(out):
    path = os.path.join(out, "results", "before.program")
    if not os.path.exists(path):
        return "before"
    with open(path) as f:
        return f.read().strip()


def print_times(out):
    rows = {name: load(out, name, workload) for name, workload, _, _, _, _ in ROWS}
    program = before_program(out)
    print("| workload | input | datev_lodas | floor of the goal | ratio to it (quartiles) | before | "
          "floors without a goal | write phase | ns/byte | peak RSS | CPU s, datev_lodas / floor of the goal | "
          "load | goal |")
    print("|---|---|--:|--:|--:|--:|---|--:|--:|--:|--:|--:|---|")
    for name, workload, title, floor_name, goal_floor, factor in ROWS:
        r = rows[name]
        if "skipped" in r:
            print(f"| {title} | | | | | | | | | | | | {r['skipped']} |")
            continue
        times, cpu = r["times"], r["cpu"]
        goal, goal_ratio, goal_time, goal_cpu = [], "—", "—", "—"
        if goal_floor in times:
            measured = ratio(r, goal_floor)
            goal_ratio = shown(measured)
            goal_time = f"{times[goal_floor]:.3f} s ({goal_floor})"
            goal_cpu = f"{cpu[goal_floor]:.2f}"
            goal.append(f"≤ {factor:.1f}× {goal_floor}: {verdict(measured[0] <= factor)}")
        if name == "W2" and "rss" in r:
            limit = 1.1 * r["bytes"] + 64 * MIB
            goal.append(f"peak ≤ {mib(limit)}: {verdict(r['rss'] <= limit)}")
        earlier = "—"
        if "before" in times:
            earlier = f"{times['before']:.3f} s ({program}; {shown(ratio(r, 'before'))})"
        others = []
        for command in times:
            if command in ("datev_lodas", "before", goal_floor, "disk"):
                continue
            what = f"{command} ({floor_name})" if command == "floor" else command
            others.append(f"{what}: {times[command]:.3f} s, {shown(ratio(r, command))}")
        write = "—"
        if "write" in r:
            seconds, share, _, whole = r["write"]
            write = f"{seconds:.3f} s of {whole:.3f} s, {share * 100:.0f} %"
        rss = mib(r["rss"]) if "rss" in r else "—"
        ns_per_byte = times["datev_lodas"] / r["bytes"] * 1e9
        print(f"| {title} | {r['files']} file{'s' if r['files'] != 1 else ''}, {mib(r['bytes'])} | "
              f"{times['datev_lodas']:.3f} s | {goal_time} | {goal_ratio} | {earlier} | {'; '.join(others) or '—'} | "
              f"{write} | {ns_per_byte:.2f} | {rss} | {cpu['datev_lodas']:.2f} / {goal_cpu} | "
              f"{' → '.join(f'{x:.1f}' for x in r['load'])} | {'; '.join(goal)} |")
        if "disk" in times:
            print(f"| disk limit: {title}'s summaries' {mib(r['written'])} written by dd and forced, "
                  f"in {title}'s rounds | | | {times['disk']:.3f} s (disk) | {shown(ratio(r, 'disk'))} | | | | | | "
                  f"| | no goal: where {title}'s time goes |")
    print()
    machine = os.path.join(out, "results", "machine.json")
    m = {}
    if os.path.exists(machine):
        with open(machine) as f:
            m = json.load(f)
    if m.get("warm", 1):
        warm_text = (", then by bench/warm_memory.c, which touches as much fresh memory as a run of the row "
                     "needs (twice its input, plus 256 MiB) and frees it, so that every run finds memory at hand.")
    else:
        warm_text = " (BENCH_WARM=0: no memory warmed)."
    by_count = {}
    for name, _, title, _, _, _ in ROWS:
        if "rounds" in rows[name]:
            by_count.setdefault(len(rows[name]["rounds"]), []).append(title)
    counts = [f"{n} ({', '.join(titles)})" for n, titles in sorted(by_count.items(), reverse=True)]
    program_rounds = ", ".join(counts[:-1]) + " or " + counts[-1] if len(counts) > 1 else "".join(counts)
    stamped_runs = sorted({r["write"][2] for r in rows.values() if "write" in r})
    print(f"The commands of a row are timed in turn (bench/turns.py --plan): one warm-up run of each, then "
          f"{program_rounds} rounds of one run of each, the rounds of all rows spread "
          "over the same span, each pass taking one round of every row in an order of its own. Times are "
          "medians; a ratio is "
          "the median of the ratios of the program's time to the other command's in the same round, with the "
          "lower and upper quartile of those ratios in brackets (W5's sequential floor: one run, the program's "
          "median to it). CPU is the mean user + system time; load is the 1-minute load average before and "
          "after the rounds of all rows. Every run is preceded, untimed, by sync and by reading the row's files "
          "into the page cache (W1 cold: by dropping it, sync; echo 3 > /proc/sys/vm/drop_caches)"
          f"{warm_text} W4 and W5: W1's kind, 2,000 files, read through bench/slowfs, which adds "
          "1 ms (W4) or 10 ms (W5) to every open, read and folder listing; their floors read through the same "
          "mount. Durable floors: a `cat` floor, then bench/durable_floor.c writes as many files as the "
          "program's summaries, of the same sizes, each forced to the disk (fdatasync) before it is closed, on 8 "
          "threads, then a log of the size of the program's log.txt, forced, their folder (fsync), and one line "
          "more of the log, forced; W1's into a folder of their own, W4's and W5's under the "
          "summaries' names into the mount's top folder. Forced fresh floor: bench/fresh_floor.c, which reads "
          "every file into fresh memory of its own, keeps all of it until the last file is read, writes it out "
          "and forces it and its folder. Disk limit: W2's files through a pipe into dd, as many bytes as "
          "W2's summaries, forced (conv=fdatasync). Before: the earlier build (BENCH_BEFORE), timed in the "
          "same rounds. Write phase: "
          "from the line \"#### Writing files:\" on standard output to the end of the output (the program's "
          "exit), of the whole run (start to the end of the output) and the share, each the median of "
          f"{' or '.join(str(n) for n in stamped_runs) or 'no'} runs apart from the timed ones.")
    if m:
        print()
        print(f"{m['cores']} cores; load average (1, 5, 15 min) {m['load_before']} before the run and "
              f"{m['load_after']} after it; run time {m['seconds']} s.")


# ---------------------------------------------------------------- requests


def count_lines(path, text):
    with open(path, "rb") as f:
        return sum(1 for line in f if text in line)


def requests_measured(out):
    """The requests per summary of the last counting runs, or None."""
    results = os.path.join(out, "results")
    measured = {}
    for label, _ in RUNS:
        counts_path = os.path.join(results, f"requests.{label}.json")
        log_path = os.path.join(results, f"requests.{label}.stdout.log")
        if not (os.path.exists(counts_path) and os.path.exists(log_path)):
            return None
        with open(counts_path) as f:
            counts = json.load(f)
        summaries = count_lines(log_path, b"Writing to file ")
        measured[label] = {
            "summaries": summaries,
            "per_summary": {kind: {"requests": c["requests"] / summaries, "failed": c["failed"] / summaries}
                            for kind, c in counts["summary"].items()} if summaries else {},
            "whole_run": {kind: c["requests"] for kind, c in counts["all"].items()},
        }
    program = os.path.join(results, "requests.program")
    if os.path.exists(program):
        with open(program) as f:
            measured["program"] = f.read().strip()
    return measured


def cell(per_summary, kind):
    c = per_summary.get(kind)
    if c is None:
        return "—"
    if c["requests"] == 0:
        return "0"
    text = f"{c['requests']:.2f}"
    if c["failed"]:
        text += f" ({c['failed']:.2f} failed)"
    return text


def total(per_summary, kinds):
    return sum(per_summary[k]["requests"] for k in kinds if k in per_summary)


def print_requests(out, save=None):
    skipped = os.path.join(out, "results", "requests.skipped")
    measured = None if os.path.exists(skipped) else requests_measured(out)
    if measured is None:
        reason = "not measured"
        if os.path.exists(skipped):
            with open(skipped) as f:
                reason = f.read().strip()
        print(f"Requests per summary: {reason}.")
        return
    if save:
        with open(save, "w") as f:
            json.dump(measured, f, indent=1)
            f.write("\n")
    before = None
    if os.path.exists(BEFORE) and os.path.abspath(save or "") != BEFORE:
        with open(BEFORE) as f:
            before = json.load(f)
    columns = [(f"now: {title}", measured[label]["per_summary"]) for label, title in RUNS]
    if before is not None:
        columns += [(f"before: {title}", before[label]["per_summary"]) for label, title in RUNS]
    shown = [(kind, title) for kind, title in KINDS
             if any(per.get(kind, {}).get("requests", 0) for _, per in columns)]

    print("| request on a summary or its temporary file | delayed by slowfs | "
          + " | ".join(title for title, _ in columns) + " |")
    print("|---|---|" + "--:|" * len(columns))
    for kind, title in shown:
        print(f"| {title} | {'yes' if kind in DELAYED else ''} | "
              + " | ".join(cell(per, kind) for _, per in columns) + " |")
    all_kinds = [k for k, _ in KINDS]
    print("| **all requests** | | " + " | ".join(f"{total(per, all_kinds):.2f}" for _, per in columns) + " |")
    print("| **all but writes** | | "
          + " | ".join(f"{total(per, [k for k in all_kinds if k != 'write']):.2f}" for _, per in columns) + " |")
    print("| **delayed (round trips)** | | "
          + " | ".join(f"{total(per, DELAYED):.2f}" for _, per in columns) + " |")
    print()
    summaries = " and ".join(f"{measured[label]['summaries']}" for label, _ in RUNS)
    whole = "; ".join(f"{title}: {sum(measured[label]['whole_run'].values())}"
                      for label, title in RUNS)
    print(f"Requests per summary in the write phase: W4's files through bench/slowfs at 1 ms, one run of "
          f"datev_lodas each ({summaries} summaries), counting the requests on names in the working folder that "
          f"begin with \"Zusammenfassung\" (the summaries and their temporary files) and dividing by the number of "
          f"summaries; failed requests in parentheses. Requests of the whole run, {whole}. "
          f"Now: {measured.get('program', 'this build')}."
          + (f" Before: {before.get('program', 'bench/requests_before.json')}." if before is not None else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--requests", action="store_true", help="print the requests per summary only")
    parser.add_argument("--save-requests", metavar="FILE", help="write the requests per summary to FILE")
    args = parser.parse_args()
    if not args.requests:
        print_times(args.out)
        print()
    print_requests(args.out, args.save_requests)


if __name__ == "__main__":
    main()
