#!/usr/bin/env python
"""Two builds of the compiled modules, row by row: the compiled side of every
row of bench/run.py's per-call, connecting and reflection sections and the
compiled error paths of bench/error_model.py, timed on a build from before a
change and on one from after it.

    .venv/bin/python bench/compare_builds.py --before STAGE_A --after STAGE_B [--quick]
    .venv/bin/python bench/compare_builds.py --before-commit b7c96c7 --after STAGE_B
    ./dev bench compare --before-commit b7c96c7      # --after: this tree, built Release

A stage is a directory holding ``velmora/dbproxies/duckdb_vlm`` (what ``./dev
build`` prints). Two builds of one extension module cannot share a process, so
each build runs in worker processes of its own (``--processes`` per build),
with the stage first on PYTHONPATH and this tree's bench/, host/ and tests/
after it. The workers build their fixtures once and then time one block at a
time when asked, in the order before, after, after, before, ... over the
processes in turn, so a neighbour's load falls on both builds alike.

A build's figure is the median of all its blocks, its spread the 10th to 90th
percentile of them. The run-to-run noise of a row is how far the medians of
one build's processes lie apart (the larger of the two builds'). A row is
"within noise" when the two spreads overlap or the ratio after/before lies
within that noise; otherwise it is "slower" or "faster".
"""
import argparse
import contextlib
import gc
import importlib
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from harness import format_ns, format_spread, percentile  # noqa: E402 - no package import

PACKAGE = ("velmora", "dbproxies", "duckdb_vlm")
COMPILED = ("vantrel", "patches", "quillet")
SECTION_KEYS = ("per-call", "connecting", "reflection", "error-model")
ERROR_MODEL = ("error-model", "error paths (bench/error_model.py)")
VERDICTS = ("within noise", "slower", "faster")


# ------------------------------------------------------------------ verdict --

def process_noise(process_medians):
    """The run-to-run noise of a row as a log ratio: the widest gap between the
    medians of one build's processes, the larger of the builds'; 0 with one
    process per build (the spreads then decide alone)."""
    noise = 0.0
    for medians in process_medians:
        medians = [m for m in medians if m > 0]
        if len(medians) >= 2:
            noise = max(noise, math.log(max(medians) / min(medians)))
    return noise


def verdict(before_spread, after_spread, ratio, noise):
    """'within noise' when the spreads (p10, p90) overlap or |ln ratio| <= noise;
    else 'slower' (ratio after/before above 1) or 'faster'."""
    overlap = after_spread[0] <= before_spread[1] and before_spread[0] <= after_spread[1]
    if overlap or abs(math.log(ratio)) <= noise:
        return "within noise"
    return "slower" if ratio > 1 else "faster"


# ------------------------------------------------------------------- worker --

class WorkerRows:
    """The rows a worker can time: the compiled side (A) of run.py's rows and
    the compiled calls of error_model.py, in this worker's build."""

    def __init__(self, sections, workdir):
        import run  # imports the build on the path: only in a worker
        self.run = run
        self.bench = run.Bench(workdir)
        self.sections = []  # (key, title, rows)
        self.rows = {}
        self.stack = None
        self.current = None
        for key, *_ in run.SECTIONS:
            if key in sections:  # only the fixtures of the sections asked for are built
                for _, section in run.build_sections(self.bench, key):
                    self.add(key, section.title, section.rows)
        if "error-model" in sections:
            self.add(*ERROR_MODEL, self.error_model_rows(workdir))

    def add(self, key, title, rows):
        self.sections.append((key, title, [row.name for row in rows]))
        for row in rows:
            self.rows[row.name] = row

    def error_model_rows(self, workdir):
        import error_model
        from harness import Row, Side
        self.error_model = error_model
        rows = []
        for name, expected, make in error_model.rows([error_model.compiled], workdir):
            env = dict(call=make(error_model.compiled), expected=expected)
            side = Side("try:\n    call()\nexcept expected:\n    pass", env)
            rows.append(Row(name, side, side, extra={"expected": expected}))
        return rows

    def check(self, row):
        """The checks run.py makes before timing; an error-path row must raise its exception."""
        expected = row.extra.get("expected")
        if expected is None:
            self.run.check_row(row)
            return
        try:
            row.a.env["call"]()
        except expected:
            return
        raise RuntimeError("no {} raised".format(expected.__name__))

    def begin(self, name, quick, min_time):
        row = self.rows[name]
        if quick:
            row.repeat_factor = 1
            row.repeats = 1 if row.repeats else None
        self.stack = contextlib.ExitStack()
        self.current = row
        try:
            if row.extra.get("expected") is not None:
                self.stack.enter_context(self.error_model.silent_log([self.error_model.compiled]))
            self.stack.enter_context(row.around())
            self.check(row)
            gc.collect()
            row.a.calibrate(min_time)
        except (Exception, SystemExit) as exc:
            self.end()
            text = str(exc) if isinstance(exc, SystemExit) else self.run.error_text(exc)
            return {"error": " ".join(text.split())}
        return {"loops": row.a.loops, "repeat_factor": row.repeat_factor, "repeats": row.repeats}

    def block(self, loops):
        return {"ns": self.current.a.block(loops) / loops * 1e9}

    def end(self):
        if self.stack is not None:
            self.stack.close()
        self.stack = self.current = None
        return {}


def worker_main(sections):
    """Answers one JSON request per line of stdin on the original stdout;
    whatever the rows print goes to stderr."""
    out = os.fdopen(os.dup(sys.stdout.fileno()), "w", buffering=1)
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    import bench_paths  # noqa: F401 - the import path and warning filter of every bench script
    import run  # noqa: F401
    from velmora.dbproxies import duckdb_vlm
    files = {m: importlib.import_module("velmora.dbproxies.duckdb_vlm." + m).__file__ for m in COMPILED}
    workdir = tempfile.mkdtemp(prefix="vlm-compare-")
    rows = WorkerRows(sections, workdir)
    out.write(json.dumps({"package": os.path.dirname(duckdb_vlm.__file__), "files": files,
                          "sections": rows.sections}) + "\n")
    try:
        for line in sys.stdin:
            request = json.loads(line)
            op = request.pop("op")
            if op == "quit":
                break
            out.write(json.dumps(getattr(rows, op)(**request)) + "\n")
    finally:
        rows.end()
        rows.bench.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


# -------------------------------------------------------------- coordinator --

class Worker:
    """One worker process of one build."""

    def __init__(self, stage, sections, log):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([stage, os.path.join(ROOT, "host"), ROOT])
        env.pop("PYTHONSTARTUP", None)
        self.stage = stage
        self.log = log
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker", "--section", ",".join(sections)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True, env=env, cwd=ROOT)
        self.hello = None

    def send(self, op, **request):
        self.proc.stdin.write(json.dumps(dict(request, op=op)) + "\n")
        self.proc.stdin.flush()

    def receive(self):
        line = self.proc.stdout.readline()
        if not line:
            self.log.flush()
            with open(self.log.name, errors="replace") as f:
                tail = " ".join(f.read().split())[-600:]
            raise SystemExit("compare_builds: a worker of {} stopped (exit status {}): {}".format(
                self.stage, self.proc.wait(), tail))
        return json.loads(line)

    def ask(self, op, **request):
        self.send(op, **request)
        return self.receive()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.stdin.close()
                self.proc.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def stage_of(path):
    """The stage directory whose package a worker imported."""
    path = os.path.dirname(os.path.realpath(path))
    for _ in PACKAGE:
        path = os.path.dirname(path)
    return path


def build_type(stage):
    cache = os.path.join(stage, os.pardir, "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "not a ./dev build"


def build_commit(rev, build_type_name):
    """A stage of ``rev``: a detached git worktree of it under build/before-REV/tree,
    built there with its own ./dev build into build/before-REV/build."""
    sha = subprocess.run(["git", "rev-parse", "--short", rev + "^{commit}"], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout.strip()
    base = os.path.join(ROOT, "build", "before-" + sha)
    tree = os.path.join(base, "tree")
    if not os.path.exists(os.path.join(tree, "dev")):
        os.makedirs(base, exist_ok=True)
        subprocess.run(["git", "worktree", "add", "--detach", tree, sha], cwd=ROOT, check=True,
                       stdout=sys.stderr)
    venv = os.path.join(tree, ".venv")
    if not os.path.exists(venv):  # the build tools of this tree's .venv
        os.symlink(os.path.join(ROOT, ".venv"), venv)
    env = dict(os.environ, VLM_BUILD_DIR=os.path.join(base, "build"), VLM_BUILD_TYPE=build_type_name)
    done = subprocess.run([os.path.join(tree, "dev"), "build"], cwd=tree, env=env, check=True,
                          stdout=subprocess.PIPE, text=True)
    return done.stdout.strip().splitlines()[-1]


def stolen_seconds():
    try:
        with open("/proc/stat") as f:
            return int(f.readline().split()[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def row_repeats(args, info):
    """Blocks per build: run.py's repeats for the row, and at least two per process
    (one in a quick run of a row of few long calls)."""
    if args.quick:
        return args.processes if info["repeats"] else max(args.repeats, args.processes)
    if info["repeats"]:
        base = info["repeats"]
    else:
        base = args.repeats * info["repeat_factor"]
    return max(base, 2 * args.processes)


def compare_row(name, builds, args):
    """Times ``name`` on every worker; returns the row's cells."""
    # Checks and calibration run in every worker at once; nothing is timed yet.
    for workers in builds.values():
        for w in workers:
            w.send("begin", name=name, quick=args.quick, min_time=args.min_time)
    infos, errors = [], []
    for label, workers in builds.items():
        for w in workers:
            info = w.receive()
            infos.append(info)
            if "error" in info:
                errors.append("{}: {}".format(label, info["error"]))
    try:
        if errors:
            return {"error": "; ".join(dict.fromkeys(errors))}
        # One loop count for every block of the row, the largest any worker asked for.
        loops = max(info["loops"] for info in infos)
        repeats = row_repeats(args, infos[0])
        per_process = {label: [[] for _ in workers] for label, workers in builds.items()}
        order = list(builds)
        for r in range(repeats):
            p = r % args.processes
            labels = order if (r // args.processes) % 2 == 0 else order[::-1]
            for label in labels:
                per_process[label][p].append(builds[label][p].ask("block", loops=loops)["ns"])
    finally:
        for workers in builds.values():
            for w in workers:
                if w.proc.poll() is None:
                    w.ask("end")
    cells = {"loops": loops, "repeats": repeats}
    for label in builds:
        values = [v for proc in per_process[label] for v in proc]
        cells[label] = statistics.median(values)
        cells[label + "_spread"] = (percentile(values, 10), percentile(values, 90))
    cells["ratio"] = cells["after"] / cells["before"]
    # The blocks of one round ran back to back: their ratio is little moved by a slow drift of the load.
    paired = [a / b for p in range(args.processes)
              for b, a in zip(per_process["before"][p], per_process["after"][p])]
    cells["paired"] = (percentile(paired, 10), percentile(paired, 90))
    cells["noise"] = process_noise([[statistics.median(proc) for proc in per_process[label]]
                                    for label in builds])
    cells["verdict"] = verdict(cells["before_spread"], cells["after_spread"], cells["ratio"], cells["noise"])
    return cells


def render(sections, results):
    lines = ["| row | before | after | ratio after/before | p10–p90 before; after | noise "
             "| paired ratios p10–p90 | verdict |",
             "|---|---:|---:|---:|---|---:|---|---|"]
    for _, title, names in sections:
        lines.append("| **{}** (compiled side) | | | | | | | |".format(title))
        for name in names:
            cells = results[name]
            if "error" in cells:
                lines.append("| {} | error | error | - | - | - | - | error: {} |".format(name, cells["error"]))
                continue
            lines.append("| {} | {} | {} | {:.3f} | {}; {} | ±{:.1%} | {:.2f}–{:.2f} | {} |".format(
                name, format_ns(cells["before"]), format_ns(cells["after"]), cells["ratio"],
                format_spread(cells["before_spread"]), format_spread(cells["after_spread"]),
                math.exp(cells["noise"]) - 1, *cells["paired"], cells["verdict"]))
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    before = parser.add_mutually_exclusive_group()
    before.add_argument("--before", metavar="STAGE", help="the stage of the build before the change")
    before.add_argument("--before-commit", metavar="REV",
                        help="build REV into build/before-REV (a git worktree) and use its stage")
    parser.add_argument("--after", metavar="STAGE", help="the stage of the build after the change")
    parser.add_argument("--build-type", default=os.environ.get("VLM_BUILD_TYPE", "Release"),
                        help="CMake build type for --before-commit (default Release, or $VLM_BUILD_TYPE)")
    parser.add_argument("--section", default=None,
                        help="comma-separated sections: " + ", ".join(SECTION_KEYS) + " (default all)")
    parser.add_argument("--only", default=None, help="keep the rows whose name contains this text")
    parser.add_argument("--repeats", type=int, default=None,
                        help="blocks per build and row, times run.py's factor for the row (default 15, quick 4)")
    parser.add_argument("--min-time", type=float, default=None,
                        help="least seconds of one block (default 0.05, quick 0.002)")
    parser.add_argument("--processes", type=int, default=None,
                        help="worker processes per build (default 2)")
    parser.add_argument("--quick", action="store_true", help="few, short blocks (smoke run)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    sections = SECTION_KEYS if args.section is None else tuple(args.section.split(","))
    unknown = [s for s in sections if s not in SECTION_KEYS]
    if unknown:
        parser.error("unknown section(s): {}".format(", ".join(unknown)))
    if args.worker:
        return worker_main(sections)
    if not (args.before or args.before_commit) or not args.after:
        parser.error("--before STAGE (or --before-commit REV) and --after STAGE are needed")
    if args.repeats is None:
        args.repeats = 4 if args.quick else 15
    if args.min_time is None:
        args.min_time = 0.002 if args.quick else 0.05
    if args.processes is None:
        args.processes = 2
    if args.processes < 1 or args.repeats < 1:
        parser.error("--processes and --repeats must be at least 1")

    stages = {"before": args.before or build_commit(args.before_commit, args.build_type),
              "after": args.after}
    stages = {label: os.path.realpath(stage) for label, stage in stages.items()}
    log = tempfile.NamedTemporaryFile("w+", prefix="vlm-compare-", suffix=".log", delete=False)
    builds = {label: [Worker(stage, sections, log) for _ in range(args.processes)]
              for label, stage in stages.items()}
    try:
        hello = None
        for label, workers in builds.items():
            for w in workers:
                w.hello = w.receive()
                used = {stage_of(f) for f in w.hello["files"].values()}
                if used != {stages[label]}:
                    raise SystemExit("compare_builds: the {} build's workers import the compiled modules "
                                     "from {}, not from its stage {}".format(
                                         label, ", ".join(sorted(used)), stages[label]))
                if hello is None:
                    hello = w.hello
                elif w.hello["sections"] != hello["sections"]:
                    raise SystemExit("compare_builds: the two builds' workers have different rows")
        chosen = [(key, title, [n for n in names if args.only is None or args.only in n])
                  for key, title, names in hello["sections"]]
        chosen = [s for s in chosen if s[2]]
        if not chosen:
            raise SystemExit("compare_builds: no row named {!r}".format(args.only))

        load_start, stolen = os.getloadavg()[0], stolen_seconds()
        started = time.perf_counter()
        results = {}
        for _, _, names in chosen:
            for name in names:
                results[name] = compare_row(name, builds, args)
                cells = results[name]
                print("compare_builds: [{:6.1f}s] {}: {}".format(
                    time.perf_counter() - started, name,
                    cells.get("verdict") or "error"), file=sys.stderr, flush=True)
        elapsed = time.perf_counter() - started
    finally:
        for workers in builds.values():
            for w in workers:
                w.close()
        log.close()

    header = [
        "machine: {} logical CPUs; Python {}".format(os.cpu_count(), platform.python_version()),
    ]
    for label in builds:
        header.append("{}: {} (build type {})".format(label, stages[label], build_type(stages[label])))
    header.append(
        "timing: the compiled side of each row, {} worker processes per build, blocks of at least {:g} ms "
        "alternating between the builds, {} blocks per build{}; figures are the "
        "median and 10th-90th percentile of all a build's blocks; noise = the widest gap between the medians "
        "of one build's processes; 'within noise' = spreads overlap or |ratio| within the noise; paired ratios = "
        "after/before of the two blocks of each round".format(
            args.processes, args.min_time * 1e3, args.repeats,
            " (a quick run: figures not worth quoting)" if args.quick
            else " (x run.py's factor per row, 5 for MetaData.reflect)"))
    header.append("")
    print("\n".join(header + render(chosen, results)))
    counts = {}
    for cells in results.values():
        key = cells.get("verdict", "error")
        counts[key] = counts.get(key, 0) + 1
    footer = "{} rows: {}; timed in {:.1f} s; load average {:.2f} at the start, {:.2f} at the end".format(
        len(results), ", ".join("{} {}".format(n, k) for k, n in counts.items()), elapsed, load_start,
        os.getloadavg()[0])
    if stolen is not None:
        footer += "; CPU time stolen by the hypervisor meanwhile: {:.1f} s".format(stolen_seconds() - stolen)
    print("\n(" + footer + ")")
    os.unlink(log.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
