#!/usr/bin/env python3
"""Prints the benchmark tables from what bench/run.sh left in OUT:
OUT/Wn.stamp (input size), OUT/results/NAME.roundR.json and NAME.once.json
(hyperfine), OUT/results/NAME.load (load average before and after the row),
OUT/results/NAME.time (/usr/bin/time -v of one run), OUT/results/NAME.skipped
(why a row was not measured), OUT/results/NAME.stampedN.json (the write
phase, from bench/stamp_lines.py), OUT/results/requests.LABEL.json and
requests.LABEL.stdout.log (the requests counted by slowfs),
OUT/results/before.program (which build the command "before" is) and
OUT/results/machine.json (cores and load of the whole run).

    python3 bench/table.py OUT                         both tables
    python3 bench/table.py OUT --requests              the requests per summary only
    python3 bench/table.py OUT --save-requests F       also writes the requests per
                                                       summary to F, the baseline
                                                       that later tables compare with
    python3 bench/table.py OUT --save-times-before F   also writes the medians of the
                                                       command "before" to F

The requests table compares with bench/requests_before.json when it exists.
The goals of W4 and W5 compare with the earlier build timed in the same run
(BENCH_BEFORE), else with its times kept in bench/times_before.json.
"""

import argparse
import glob
import json
import os
import re
import statistics

MIB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
BEFORE = os.path.join(HERE, "requests_before.json")
TIMES_BEFORE = os.path.join(HERE, "times_before.json")

# name, workload, title, floor description, parallel floor description
ROWS = [
    ("W1", "W1", "W1 warm", "find + xargs cat", None),
    ("W1cold", "W1", "W1 cold", "find + xargs cat", "xargs -P16"),
    ("W2", "W2", "W2", "cat", None),
    ("W3", "W3", "W3", "cat", None),
    ("W4", "W4", "W4 file server, 1 ms", "find + xargs cat", "xargs -P16"),
    ("W5", "W4", "W5 file server, 10 ms", "find + xargs cat, one run", "xargs -P64"),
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
    times, cpu = {}, {}
    paths = sorted(glob.glob(os.path.join(results, name + ".round*.json")))
    paths += glob.glob(os.path.join(results, name + ".once.json"))
    for path in paths:
        with open(path) as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
                # hyperfine gives the mean user and system time of a round
                runs = len(result["times"])
                cpu.setdefault(result["command"], []).append(((result["user"] + result["system"]) * runs, runs))
    if "datev_lodas" not in times:
        return {"skipped": "not measured"}
    row = {
        "times": {command: statistics.median(t) for command, t in times.items()},
        "cpu": {command: sum(t for t, _ in c) / sum(n for _, n in c) for command, c in cpu.items()},
        "runs": {command: len(t) for command, t in times.items()},
    }
    stamp = content(out, workload)
    row["files"], row["bytes"] = stamp["files"], stamp["bytes"]
    time_path = os.path.join(results, name + ".time")
    if os.path.exists(time_path):
        with open(time_path) as f:
            row["rss"] = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1)) * 1024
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


def mib(n):
    return f"{n / MIB:.1f} MiB"


def verdict(ok):
    return "met" if ok else "MISSED"


def times_before(out, rows, save=None):
    """The earlier build's median per row and where it comes from: timed in
    this run (the command "before"), else kept in TIMES_BEFORE."""
    program_path = os.path.join(out, "results", "before.program")
    measured = {name: round(r["times"]["before"], 4) for name, r in rows.items() if "before" in r.get("times", {})}
    if measured and os.path.exists(program_path):
        with open(program_path) as f:
            program = f.read().strip()
        if save:
            loads = {name: rows[name]["load"] for name in measured}
            with open(save, "w") as f:
                json.dump({"program": program, "times": measured, "load": loads}, f, indent=1)
                f.write("\n")
        return {name: (t, f"{program}, this run") for name, t in measured.items()}
    if os.path.exists(TIMES_BEFORE):
        with open(TIMES_BEFORE) as f:
            kept = json.load(f)
        return {name: (t, f"{kept['program']}, kept") for name, t in kept["times"].items()}
    return {}


def print_times(out, save_before=None):
    rows = {name: load(out, name, workload) for name, workload, _, _, _ in ROWS}
    before = times_before(out, rows, save_before)

    def ratio(name, floor="floor"):
        r = rows[name]
        return r["times"]["datev_lodas"] / r["times"][floor]

    def has(name, floor="floor"):
        return "times" in rows[name] and floor in rows[name]["times"]

    def ns_per_byte(name):
        r = rows[name]
        return r["times"]["datev_lodas"] / r["bytes"] * 1e9

    goals = {}
    # The program forces every summary to the disk, which `cat` does not:
    # its goal is set against the floor that does.
    if has("W1", "durable floor"):
        goals["W1"] = [f"≤ 1.3× durable floor: {verdict(ratio('W1', 'durable floor') <= 1.3)}"]
    if has("W1cold"):
        goals["W1cold"] = [f"≤ 0.6× floor: {verdict(ratio('W1cold') <= 0.6)}"]
    if has("W1cold", "parallel floor"):
        goals["W1cold"].append(f"≤ 1.3× parallel floor: {verdict(ratio('W1cold', 'parallel floor') <= 1.3)}")
    for name in ("W2", "W3"):
        if has(name, "fresh floor"):
            goals[name] = [f"≤ 1.2× fresh-memory floor: {verdict(ratio(name, 'fresh floor') <= 1.2)}"]
    if has("W2"):
        limit = 1.1 * rows["W2"]["bytes"] + 64 * MIB
        goals.setdefault("W2", []).append(f"≤ 1.2× cat: {verdict(ratio('W2') <= 1.2)}")
        if "rss" in rows["W2"]:
            goals["W2"].append(f"peak ≤ {mib(limit)}: {verdict(rows['W2']['rss'] <= limit)}")
    if has("W2") and has("W3"):
        relative = ns_per_byte("W3") / ns_per_byte("W2")
        goals.setdefault("W3", []).append(f"ns/byte {relative:.2f}× W2's, ≤ 1.2: {verdict(relative <= 1.2)}")
    if has("W4"):
        goals["W4"] = [f"≤ 0.15× floor: {verdict(ratio('W4') <= 0.15)}"]
    if has("W5"):
        goals["W5"] = [f"≤ 0.06× floor: {verdict(ratio('W5') <= 0.06)}"]
    if has("W5", "parallel floor"):
        goals.setdefault("W5", []).append(
            f"≤ 2× parallel floor: {verdict(ratio('W5', 'parallel floor') <= 2)}")
    for name in ("W4", "W5"):
        if "times" in rows[name] and name in before:
            relative = rows[name]["times"]["datev_lodas"] / before[name][0]
            goals.setdefault(name, []).append(f"≤ 1.1× before: {verdict(relative <= 1.1)}")

    print("| workload | input | datev_lodas | floor | ratio | parallel floor | fresh-memory floor | durable floor "
          "| before | write phase | ns/byte | peak RSS | CPU s, datev_lodas / floor | load | goal |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for name, workload, title, floor_name, parallel_name in ROWS:
        r = rows[name]
        if "skipped" in r:
            print(f"| {title} | | | | | | | | | | | | | | {r['skipped']} |")
            continue
        times, cpu = r["times"], r["cpu"]
        floor, floor_ratio, floor_cpu = "—", "—", "—"
        if "floor" in times:
            floor = f"{times['floor']:.3f} s ({floor_name})"
            floor_ratio = f"{ratio(name):.3f}×" if ratio(name) < 0.1 else f"{ratio(name):.2f}×"
            floor_cpu = f"{cpu['floor']:.2f}"
        parallel = "—"
        if "parallel floor" in times:
            parallel = f"{times['parallel floor']:.3f} s, {parallel_name} ({ratio(name, 'parallel floor'):.2f}×)"
        fresh = "—"
        if "fresh floor" in times:
            fresh = f"{times['fresh floor']:.3f} s ({ratio(name, 'fresh floor'):.2f}×)"
        durable = "—"
        if "durable floor" in times:
            durable = f"{times['durable floor']:.3f} s ({ratio(name, 'durable floor'):.2f}×)"
        earlier = "—"
        if name in before:
            seconds, source = before[name]
            earlier = f"{seconds:.3f} s ({source}; {times['datev_lodas'] / seconds:.2f}×)"
        write = "—"
        if "write" in r:
            seconds, share, _, whole = r["write"]
            write = f"{seconds:.3f} s of {whole:.3f} s, {share * 100:.0f} %"
        rss = mib(r["rss"]) if "rss" in r else "—"
        print(f"| {title} | {r['files']} file{'s' if r['files'] != 1 else ''}, {mib(r['bytes'])} | "
              f"{times['datev_lodas']:.3f} s | {floor} | {floor_ratio} | {parallel} | {fresh} | {durable} | "
              f"{earlier} | {write} | {ns_per_byte(name):.2f} | {rss} | {cpu['datev_lodas']:.2f} / {floor_cpu} | "
              f"{' → '.join(f'{x:.1f}' for x in r['load'])} | {'; '.join(goals.get(name, []))} |")
    print()
    program_runs = sorted({r["runs"]["datev_lodas"] for r in rows.values() if "runs" in r})
    stamped_runs = sorted({r["write"][2] for r in rows.values() if "write" in r})
    print(f"Wall-time medians of {' or '.join(str(n) for n in program_runs)} runs per command (W5's sequential "
          "floor: one run); CPU is the mean user + system time; load is the 1-minute load average before and "
          "after the row. W1 cold: the page cache is dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before "
          "every run of every command. W4 and W5: W1's kind, 2,000 files, read through bench/slowfs, which adds "
          "1 ms (W4) or 10 ms (W5) to every open, read and folder listing; their floors read through the same "
          "mount. Fresh-memory floor: bench/fresh_floor.c, which reads every file into fresh memory of its own, "
          "keeps all of it until the last file is read and then writes it out. Durable floor: W1's floor, then "
          "bench/durable_floor.c writes as many files as the program's summaries, of the same sizes, each forced to "
          "the disk (fdatasync) before it is closed, on 8 threads, and forces their folder (fsync). Before: the earlier build, timed in this run or kept in bench/times_before.json; the ratio is "
          "datev_lodas to it. Write phase: from the line "
          "\"#### Writing files:\" on standard output to the end of the output (the program's exit), of the whole "
          "run (start to the end of the output) and the share, each the median of "
          f"{' or '.join(str(n) for n in stamped_runs) or 'no'} runs apart from the timed ones.")
    machine = os.path.join(out, "results", "machine.json")
    if os.path.exists(machine):
        with open(machine) as f:
            m = json.load(f)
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
    parser.add_argument("--save-times-before", metavar="FILE",
                        help="write the medians of the command \"before\" (BENCH_BEFORE) to FILE")
    args = parser.parse_args()
    if not args.requests:
        print_times(args.out, args.save_times_before)
        print()
    print_requests(args.out, args.save_requests)


if __name__ == "__main__":
    main()
