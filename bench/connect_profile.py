"""Where the time of one request through the patched connect goes, from 1 to
32 threads: each step of the request on its own, run by every thread in a
loop with no think time, against the whole request.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/connect_profile.py [--quick]

A step's figure is its cost per call in the process as a whole (elapsed time
over calls made by all threads), so at 32 threads it is the share of the
request's serialised time the step takes: what the interpreter lock, and
DuckDB's own locks, let through. Steps:

- request: ``engine.connect()``, ``SELECT count(*)``, close, on the engine
  the host builds (NullPool, the locked-down configuration);
- patched connect + close: the dialect's ``connect`` and the connection's
  close, no statement (a cursor of the root, its guard, the file check);
- guarded statements: BEGIN, the SELECT and its fetch, ROLLBACK on one
  guarded connection per thread (the statement check and the watchdog);
- bare statements: the same on a bare cursor of the root per thread;
- os.stat of the served file (the file check of every connect).

What the request costs beyond the steps is SQLAlchemy's and duckdb_engine's
own Python: the pool, the Connection, the result, the wrappers.
"""
import argparse
import os
import sys
import tempfile
import threading
import time

from bench_paths import HERE  # noqa: F401 - first: it sets up the import path

import sqlalchemy  # noqa: E402
from duckdb_engine import Dialect  # noqa: E402

from velmora.dbproxies.duckdb_vlm import patches  # noqa: E402
from velmora.dbproxies.duckdb_vlm import vantrel  # noqa: E402

import fixtures  # noqa: E402
import load  # noqa: E402
from harness import format_ns  # noqa: E402

LEVELS = (1, 3, 8, 32)


def per_call(fn, threads, seconds):
    """Elapsed seconds per call of ``fn`` run by ``threads`` threads for ``seconds``."""
    stop = threading.Event()
    counts = [0] * threads
    state = [None] * threads
    gate = threading.Barrier(threads + 1)

    def loop(i):
        state[i] = fn.prepare() if hasattr(fn, "prepare") else None
        gate.wait()
        n = 0
        while not stop.is_set():
            fn(state[i])
            n += 1
        counts[i] = n

    workers = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(threads)]
    for t in workers:
        t.start()
    gate.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in workers:
        t.join(60)
    return (time.perf_counter() - began) / max(sum(counts), 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    seconds = 0.3 if args.quick else 2.0
    workdir = tempfile.mkdtemp(prefix="vlm-connect-profile-")
    path = fixtures.write_duckdb_file(os.path.join(workdir, "load.duckdb"))
    patches.patch_duckdb()
    engine = load.served_engine(vantrel, path)
    query = sqlalchemy.text("SELECT count(*) FROM t")
    with engine.connect():
        pass
    dialect = engine.dialect
    # The arguments the engine's pool passes to the dialect's connect.
    creator = engine.pool._creator
    cells = dict(zip(creator.__code__.co_freevars, (c.cell_contents for c in creator.__closure__)))
    cargs, cparams = cells["cargs_tup"], cells["cparams"]
    connect = Dialect.__dict__["connect"]
    root = vars(dialect)["_sealed_root"]["conn"]

    def request(_):
        with engine.connect() as conn:
            conn.execute(query).scalar_one()

    def connect_close(_):
        connect(dialect, *cargs, **dict(cparams)).close()

    def guarded(conn):
        conn.begin()
        conn.execute("SELECT count(*) FROM t")
        conn.fetchone()
        conn.rollback()
    guarded.prepare = lambda: connect(dialect, *cargs, **dict(cparams))

    def bare(cur):
        cur.begin()
        cur.execute("SELECT count(*) FROM t")
        cur.fetchone()
        cur.rollback()
    bare.prepare = root.cursor

    def stat(_):
        os.stat(path)

    steps = [("request (connect + SELECT + close)", request), ("patched connect + close", connect_close),
             ("guarded statements (BEGIN, SELECT + fetch, ROLLBACK)", guarded),
             ("bare statements (the same on a bare cursor)", bare), ("os.stat of the file", stat)]
    figures = {}
    for threads in LEVELS:
        for name, fn in steps:
            figures[name, threads] = per_call(fn, threads, seconds)
    engine.dispose()
    print("| step, elapsed per call in the process | " + " | ".join(
        "{} thread{}".format(n, "" if n == 1 else "s") for n in LEVELS) + " |")
    print("|---|" + "---:|" * len(LEVELS))
    for name, _ in steps:
        print("| {} | {} |".format(name, " | ".join(format_ns(figures[name, n] * 1e9) for n in LEVELS)))
    rest = [figures[steps[0][0], n] - figures[steps[1][0], n] - figures[steps[2][0], n] for n in LEVELS]
    print("| request less connect and guarded statements (SQLAlchemy, duckdb_engine) | {} |".format(
        " | ".join(format_ns(r * 1e9) for r in rest)))
    guard = [figures[steps[2][0], n] - figures[steps[3][0], n] for n in LEVELS]
    print("| guarded less bare statements (the check and the watchdog) | {} |".format(
        " | ".join(format_ns(g * 1e9) for g in guard)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
