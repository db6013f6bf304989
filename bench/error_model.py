#!/usr/bin/env python
"""What the error paths cost: the calls the tests and the benchmarks send
down a failing road, timed per call on the compiled module and on its
plain-Python twin, and, with ``--against DIR``, on a second build of the
compiled module (e.g. one from before a change of the error model) loaded
side by side in the same process.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/error_model.py [--against OTHER_STAGE] [--quick]

``--against`` loads the other build's vantrel module into this process, which
holds only while that module stands alone (no compiled module of its package
imported at its start). ``bench/compare_builds.py --section error-model``
times the same calls on two builds each in processes of its own, with the
medians, spreads and verdicts of the other rows compared there.

Each row runs its sides in alternating order, ``--repeats`` times (15 by
default), each repeat a block of calls lasting at least ``--min-time``
seconds; it prints the median per call and the spread (lowest and highest
repeat) of every side.
"""
import argparse
import contextlib
import importlib.machinery
import importlib.util
import logging
import os
import statistics
import sys
import tempfile
import time

import bench_paths  # noqa: E402,F401 - first: it sets up the import path

import fixtures  # noqa: E402
from velmora.dbproxies.duckdb_vlm import vantrel as compiled  # noqa: E402
from tests.reference import vantrel as reference  # noqa: E402

MODULE = "velmora.dbproxies.duckdb_vlm.vantrel"


def load_other_build(stage):
    """The vantrel module of another build, as a second module object: its
    relative import finds this package's constants, nothing replaces the one
    in sys.modules."""
    pkg = os.path.join(stage, *MODULE.split(".")[:-1])
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(pkg, "vantrel" + suffix)
        if os.path.exists(path):
            break
    else:
        sys.exit(f"error_model: no vantrel module under {pkg}")
    module_spec = importlib.util.spec_from_file_location(MODULE, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


class StubResult:
    def __init__(self, row):
        self.row = row

    def fetchone(self):
        return self.row


class StubSession:
    """A session whose delete answers with a fixed row, or raises."""

    def __init__(self, row=None, error=None):
        self.result = StubResult(row)
        self.error = error

    def execute(self, stmt):
        if self.error is not None:
            raise self.error
        return self.result


def integrity_error():
    from sqlalchemy.exc import IntegrityError
    return IntegrityError("DELETE FROM t", {}, Exception("constraint violated"))


def rows(modules, workdir):
    """(name, expected exception, statement factory per module)."""
    missing = os.path.join(workdir, "missing.duckdb")
    bad = os.path.join(workdir, "bad.duckdb")
    with open(bad, "wb") as f:
        f.write(b"x" * 40)

    def proxy(mod, **session):
        p = mod.DuckDBVantrel.__new__(mod.DuckDBVantrel)
        p.db_session = StubSession(**session)
        return p

    return [
        ("refused argument (TypeError before the body)", TypeError,
         lambda m: (lambda f=m.DuckDBVantrel.check_duckdb_valid_exist: f(None, "sales"))),
        ("check_dbname_prefix with a set (AttributeError)", AttributeError,
         lambda m: (lambda f=m.check_dbname_prefix, s={"md:"}: f("md:x", s))),
        ("check_duckdb_valid_exist, missing file (IOError)", OSError,
         lambda m: (lambda f=m.DuckDBVantrel.check_duckdb_valid_exist: f(missing, "sales"))),
        ("check_duckdb_valid_exist, not a DuckDB file (IOError)", OSError,
         lambda m: (lambda f=m.DuckDBVantrel.check_duckdb_valid_exist: f(bad, "sales"))),
        ("delete, nothing deleted (HTTPNotFound through the handler)", Exception,
         lambda m: (lambda p=proxy(m, row=(0,)): p.execute_declarative_delete_query(None))),
        ("delete, integrity error (HTTPConflict from the handler)", Exception,
         lambda m: (lambda p=proxy(m, error=integrity_error()): p.execute_declarative_delete_query(None))),
    ]


def block(call, expected, loops):
    start = time.perf_counter()
    for _ in range(loops):
        try:
            call()
        except expected:
            pass
    return time.perf_counter() - start


def calibrate(call, expected, min_time):
    loops = 1
    while block(call, expected, loops) < min_time:
        loops *= 2
    return loops


@contextlib.contextmanager
def silent_log(modules):
    """Messages are still built and passed to the logger; nothing is emitted or kept."""
    logger = logging.getLogger("velmora.bench.silent")
    logger.setLevel(logging.CRITICAL + 1)
    logger.propagate = False
    saved = [m.log for m in modules]
    for m in modules:
        m.log = logger
    try:
        yield
    finally:
        for m, log in zip(modules, saved):
            m.log = log


def fmt(seconds):
    ns = seconds * 1e9
    return f"{ns:,.0f} ns" if ns < 10_000 else f"{ns / 1000:,.1f} us"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", metavar="STAGE", help="a second build's stage directory")
    parser.add_argument("--repeats", type=int, default=None)
    parser.add_argument("--min-time", type=float, default=None)
    parser.add_argument("--quick", action="store_true", help="few, short repeats (smoke run)")
    args = parser.parse_args()
    repeats = args.repeats or (3 if args.quick else 15)
    min_time = args.min_time or (0.005 if args.quick else 0.05)

    sides = [("compiled", compiled)]
    if args.against:
        sides.append(("other build", load_other_build(args.against)))
    sides.append(("plain Python", reference))
    modules = [m for _, m in sides]

    print(f"compiled: {os.path.dirname(compiled.__file__)}")
    if args.against:
        print(f"other build: {os.path.dirname(sides[1][1].__file__)}")
    print(f"timing: median of {repeats} alternating repeats, each at least {min_time * 1000:.0f} ms; "
          "spread = lowest..highest repeat")
    print()
    print("| error path | " + " | ".join(name for name, _ in sides) + " |")
    print("|---|" + "---:|" * len(sides))
    with tempfile.TemporaryDirectory() as workdir, silent_log(modules):
        for name, expected, make in rows(modules, workdir):
            calls = [make(m) for m in modules]
            for call in calls:               # each side takes the road the row names
                try:
                    call()
                except expected:
                    pass
                else:
                    sys.exit(f"error_model: {name}: no {expected.__name__}")
            loops = [calibrate(c, expected, min_time) for c in calls]
            per_call = [[] for _ in calls]
            for r in range(repeats):
                order = range(len(calls)) if r % 2 == 0 else reversed(range(len(calls)))
                for i in order:
                    per_call[i].append(block(calls[i], expected, loops[i]) / loops[i])
            cells = [f"{fmt(statistics.median(t))} ({fmt(min(t))}..{fmt(max(t))})" for t in per_call]
            print(f"| {name} | " + " | ".join(cells) + " |")
    print()
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
