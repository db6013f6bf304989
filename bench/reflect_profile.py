#!/usr/bin/env python
"""Where MetaData.reflect spends its time: a cProfile of one reflection of
a schema of N tables through the patched dialect, and how often the
modules that DuckDB's Python client looks for (pandas, numpy, pyarrow,
polars) were searched for on sys.path and not found.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/reflect_profile.py [TABLES] [--top N]

Prints the top entries by own time and by cumulative time, then the failed
module look-ups with the code that made them.
"""
import argparse
import cProfile
import collections
import os
import pstats
import shutil
import sys
import tempfile
import time
import warnings

from bench_paths import ROOT  # noqa: E402 - first: it sets up the import path
# MetaData.reflect reads no indexes; duckdb_engine says so on every table.
warnings.filterwarnings("ignore", message="duckdb-engine doesn't yet support reflection on indices")

import sqlalchemy  # noqa: E402

import fixtures  # noqa: E402
from velmora.dbproxies.duckdb_vlm import patches  # noqa: E402

WATCHED = ("pandas", "numpy", "pyarrow", "polars")


class LookupCounter:
    """A sys.meta_path finder first in line: counts the look-ups of WATCHED
    modules and the frame outside importlib that asked; finds nothing itself."""

    def __init__(self):
        self.names = collections.Counter()
        self.callers = collections.Counter()

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in WATCHED:
            self.names[name] += 1
            frame = sys._getframe(1)
            while frame is not None and "importlib" in frame.f_code.co_filename:
                frame = frame.f_back
            if frame is not None:
                self.callers[(frame.f_code.co_filename, frame.f_lineno, frame.f_code.co_name)] += 1
        return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tables", type=int, nargs="?", default=100)
    parser.add_argument("--top", type=int, default=12)
    args = parser.parse_args(argv)
    workdir = tempfile.mkdtemp(prefix="vlm-reflect-")
    try:
        path = fixtures.write_chain_database(os.path.join(workdir, "chain.duckdb"), args.tables)
        patches.patch_duckdb()
        engine = sqlalchemy.create_engine("duckdb:///" + path)
        with engine.connect() as conn:
            sqlalchemy.MetaData().reflect(conn)  # warm: the dialect's first-use work is not counted
            counter = LookupCounter()
            sys.meta_path.insert(0, counter)
            profile = cProfile.Profile()
            started = time.perf_counter()
            failure = None
            try:
                profile.enable()
                metadata = sqlalchemy.MetaData()
                metadata.reflect(conn)
            except Exception as exc:
                failure = exc
            finally:
                profile.disable()
                sys.meta_path.remove(counter)
            elapsed = time.perf_counter() - started
        engine.dispose()
        if failure is not None:
            print("MetaData.reflect of {:,} tables failed: {}: {}".format(
                args.tables, type(failure).__name__, failure))
        else:
            print("MetaData.reflect of {:,} tables: {} tables in {:.0f} ms under the profiler".format(
                args.tables, len(metadata.tables), elapsed * 1e3))
        stats = pstats.Stats(profile, stream=sys.stdout)
        stats.strip_dirs()
        for order in ("tottime", "cumulative"):
            print("\n--- top {} by {}".format(args.top, order))
            stats.sort_stats(order).print_stats(args.top)
        print("--- failed module look-ups: {:,}".format(sum(counter.names.values())))
        for name, n in counter.names.most_common():
            print("  {:>7,}  {}".format(n, name))
        for (filename, line, function), n in counter.callers.most_common(5):
            print("  {:>7,}  from {}:{} ({})".format(n, os.path.relpath(filename, ROOT), line, function))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
