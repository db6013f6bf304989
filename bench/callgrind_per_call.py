#!/usr/bin/env python
"""Instructions per call of one side of one benchmark row, by function.

Runs ``run.py --profile ROW`` under callgrind twice, with N loops and with
none, and prints the difference divided by N: what one call costs, without
start-up, imports and fixtures. Only the main thread is counted (callgrind
keeps one profile per thread): DuckDB's worker threads spin for as long as
the process lives, which has nothing to do with the call. DuckDB's own code
is left out too: no per-call row calls it, and what runs of it in the main
thread is the shutdown of the fixtures' connections, whose cost varies.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/callgrind_per_call.py \\
        --section per-call "check_dbname_prefix, str prefix" --side a --loops 50000

A build with debug information (the default RelWithDebInfo) gives file and
line names; a Release build still names the functions.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

LINE = re.compile(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$")


def profile(out, args, loops):
    cmd = ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--callgrind-out-file=" + out, sys.executable,
           os.path.join(HERE, "run.py"), "--profile", args.row, "--side", args.side, "--loops", str(loops)]
    if args.section:
        cmd += ["--section", args.section]
    # One hash seed for both runs, so that dict layouts, and with them the
    # cost of each lookup, are the same in the run that is subtracted.
    env = dict(os.environ, PYTHONHASHSEED="0")
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


def exclusive_costs(path):
    """(function, object file) -> exclusive instructions, from callgrind_annotate."""
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", "--inclusive=no", path],
                         capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if not m or "PROGRAM TOTALS" in m.group(2):
            continue
        text = re.sub(r" \[clone [^\]]*\]", "", m.group(2))
        obj = re.search(r"\[(.*)\]$", text)
        obj = obj.group(1).rsplit("/", 1)[-1] if obj else "?"
        name = re.sub(r" \[.*\]$", "", text)
        name = re.sub(r"^.*?:(?=[^:/]+\()", "", name) if "(" in name else name.split(":", 1)[-1]
        key = (name, obj)
        costs[key] = costs.get(key, 0) + int(m.group(1).replace(",", ""))
    return costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("row")
    parser.add_argument("--side", choices=("a", "b"), default="a")
    parser.add_argument("--loops", type=int, default=20000)
    parser.add_argument("--section", default=None)
    parser.add_argument("--top", type=int, default=30)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vlm-callgrind-") as tmp:
        runs = {n: os.path.join(tmp, "cg.{}".format(n)) for n in (args.loops, 0)}
        procs = [profile(path, args, n) for n, path in runs.items()]
        for proc in procs:
            if proc.wait() != 0:
                raise SystemExit("callgrind run failed")
        # With --separate-threads the main thread's profile ends in "-01".
        big, small = (exclusive_costs(runs[n] + "-01") for n in (args.loops, 0))
    per_call = {k: (big.get(k, 0) - small.get(k, 0)) / args.loops for k in set(big) | set(small)
                if not k[1].startswith("_duckdb")}
    by_object = {}
    for (_, obj), v in per_call.items():
        obj = "this package" if obj.startswith(("vantrel.", "patches.", "quillet.")) else obj
        by_object[obj] = by_object.get(obj, 0) + v
    print("{} [{}]: {:,.0f} instructions per call; by object: {}".format(
        args.row, args.side, sum(per_call.values()),
        ", ".join("{} {:,.0f}".format(o, v) for o, v in sorted(by_object.items(), key=lambda kv: -kv[1])
                  if abs(v) >= 5)))
    for (name, obj), v in sorted(per_call.items(), key=lambda kv: -kv[1])[:args.top]:
        if v >= 1:
            print("{:>12,.1f}  {}  [{}]".format(v, name[:150], obj))


if __name__ == "__main__":
    main()
