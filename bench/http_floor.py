#!/usr/bin/env python
"""What DuckDB alone costs for the sample server's mixed requests: the floor
under the HTTP rows of run.py.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/http_floor.py [--quick]

The sample is written as host/serve.py writes it; one bare duckdb connection
to its shop file with the sample's configuration (threads = 2), one cursor
per client thread. Each client makes the mix of run.py's HTTP levels with
the same think time, and each request runs the DuckDB statements that the
server's handler runs for it, without HTTP, SQLAlchemy or the patches:

- a table listing: none (the server answers it from its cached reflection);
- a page of 5 event rows at a random offset: the page alone while the
  server knows the table's count, else BEGIN, the page, the count, COMMIT
  (the server keeps a count until the next delete, as here);
- a delete of one event by id: BEGIN, the DELETE, COMMIT; the count is
  no longer known.

Prints one table of req/s, p50 and p99 per client count; nothing here
asserts a speed.
"""
import argparse
import os
import random
import sys
import tempfile
import threading

import bench_paths  # noqa: E402,F401 - first: it sets up the import path

import duckdb  # noqa: E402

import load  # noqa: E402
import serve  # noqa: E402
from harness import LoadRow, format_ns  # noqa: E402

PAGE = "SELECT * FROM events ORDER BY id LIMIT ? OFFSET ?"
COUNT = "SELECT count(*) FROM events"
DELETE = "DELETE FROM events WHERE id = ?"


def mixed_statements(con, delete_ids, lock):
    local = threading.local()
    # The server's kept count: valid while no delete has run since it was made.
    writes = [0]
    counted = [None]  # the number of writes the kept count was made after

    def work(rng):
        cur = getattr(local, "cursor", None)
        if cur is None:
            cur = local.cursor = con.cursor()
        pick = rng.random()
        if pick < 0.3:
            return "listing"
        if pick < 0.8:
            generation = writes[0]
            if counted[0] == generation:
                cur.execute(PAGE, [load.PAGE_SIZE, rng.randrange(0, load.EVENT_IDS)]).fetchall()
                return "page"
            cur.execute("BEGIN")
            cur.execute(PAGE, [load.PAGE_SIZE, rng.randrange(0, load.EVENT_IDS)]).fetchall()
            cur.execute(COUNT).fetchone()
            cur.execute("COMMIT")
            with lock:
                if writes[0] == generation:
                    counted[0] = generation
            return "page, counted"
        with lock:
            event_id = delete_ids.pop() if delete_ids else rng.randrange(0, load.EVENT_IDS)
        try:
            cur.execute("BEGIN")
            try:
                cur.execute(DELETE, [event_id])
                cur.execute("COMMIT")
            except duckdb.Error:
                cur.execute("ROLLBACK")  # as the server's session does; counted as an error
                raise
        finally:
            with lock:
                writes[0] += 1
        return "delete"

    return work


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="levels of 0.3 s, for a smoke run")
    args = parser.parse_args()
    seconds, max_requests = (0.3, 200) if args.quick else (3.0, 20_000)
    print("| DuckDB alone, the sample server's mix | clients | requests | req/s | p50 | p99 | errors |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as workdir:
        ini = serve.write_sample(workdir, "unused")
        con = duckdb.connect(os.path.join(os.path.dirname(ini), "shop.duckdb"), config={"threads": 2})
        try:
            rng = random.Random(7)
            delete_ids = list(range(load.EVENT_IDS))
            rng.shuffle(delete_ids)
            lock = threading.Lock()
            # As the server has answered a page before its levels (bench/load.py's warm-up).
            warm = con.cursor()
            warm.execute(PAGE, [1, 0]).fetchall()
            warm.execute(COUNT).fetchone()
            warm.close()
            for count in load.CLIENT_LEVELS:
                row = LoadRow("bare cursors, {} client{}".format(count, "" if count == 1 else "s"), count)
                row.latencies, row.errors, row.answers, row.seconds = load.run_threads(
                    count, mixed_statements(con, delete_ids, lock), seconds, max_requests, seed=count)
                print("| {} | {} | {:,} | {:,.1f} | {} | {} | {:,} |".format(
                    row.name, count, row.requests, row.rate, format_ns(row.latency_ns(50)),
                    format_ns(row.latency_ns(99)), row.error_count))
        finally:
            con.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
