#!/usr/bin/env python
"""Deep pages of the sample server's rows endpoint: a page of 100 rows at
offset 0, 1,000 and 90,000 of a 100,000-row table, found by key (the
``after=`` token of the row before it, as the next links give it) and by
``offset=``, side by side.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/deep_pages.py [--quick]

The server's WSGI application is called in this process (no sockets), on a
DuckDB file with one table: an INTEGER primary key, a non-unique INTEGER
with NULLs and a VARCHAR. Two orders: the primary key, and the non-unique
column (then the key). Each round asks every page of the table in turn,
several times each; a row's figures are the median over the rounds of each
round's mean time per request, with the lowest and highest round beside it.
The count of the rows is kept by the server after the first page, as in
use. Nothing here asserts a speed.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import bench_paths  # noqa: E402,F401 - first: it sets up the import path

import duckdb  # noqa: E402

from harness import format_ns  # noqa: E402

ROWS = 100_000
PAGE = 100
POSITIONS = (0, 1_000, 90_000)
PATH = "/databases/deep/tables/t/rows"


def write_table(path):
    con = duckdb.connect(path)
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, name VARCHAR)")
    # g: 1,000 values of 100 rows each, and NULL on every 97th row.
    con.execute("INSERT INTO t SELECT i, CASE WHEN i % 97 = 0 THEN NULL ELSE (i * 7919) % 1000 END, "
                "'name ' || i FROM range({}) r(i)".format(ROWS))
    con.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two short rounds, for a smoke run")
    args = parser.parse_args()
    rounds, repeats = (2, 2) if args.quick else (9, 15)

    from velmora.dbproxies.duckdb_vlm import patches
    from tests.server_support import InProcess
    from velmora_server.views import rows as rows_view

    patches.patch_duckdb()
    with tempfile.TemporaryDirectory() as workdir:
        import pathlib
        path = os.path.join(workdir, "deep.duckdb")
        write_table(path)
        app = InProcess(pathlib.Path(workdir), "[database:deep]\ndb_name = {}\n".format(path))
        try:
            relation = app.databases["deep"].catalog.get("t")
            queries = {}  # (order, how, position) -> query string
            for order, order_query in (("id", ""), ("g, id", "&order_by=g")):
                key = relation.order_key("g" if order_query else None)
                for position in POSITIONS:
                    queries[order, "offset", position] = "limit={}{}&offset={}".format(PAGE, order_query, position)
                    if position == 0:
                        queries[order, "key", position] = "limit={}{}".format(PAGE, order_query)
                        continue
                    status, before = app.get(PATH, "limit=1{}&offset={}".format(order_query, position - 1))
                    assert status == 200, before
                    token = rows_view.encode_token(key, before["rows"][0], position)
                    queries[order, "key", position] = "limit={}{}&after={}".format(PAGE, order_query, token)
            # The same page either way: the bench compares like with like.
            for (order, how, position), query in queries.items():
                status, page = app.get(PATH, query)
                assert status == 200 and page["offset"] == position and len(page["rows"]) == PAGE, page
                if how == "key":
                    other = app.get(PATH, queries[order, "offset", position])[1]
                    assert other["rows"] == page["rows"], (order, position)
            times = {name: [] for name in queries}
            for _round in range(rounds):
                for name, query in queries.items():  # interleaved: every page in every round
                    start = time.perf_counter_ns()
                    for _ in range(repeats):
                        status, _headers, _body = app.request("GET", PATH, query)
                    times[name].append((time.perf_counter_ns() - start) / repeats)
                    assert status == 200
        finally:
            app.close()

    print("| a page of {} of {:,} rows, ordered by, at offset | by key: median (min–max) | by offset: median "
          "(min–max) | by key / by key at 0 | by offset / by key |".format(PAGE, ROWS))
    print("|---|---:|---:|---:|---:|")
    for order in ("id", "g, id"):
        first = statistics.median(times[order, "key", 0])
        for position in POSITIONS:
            key, offset = times[order, "key", position], times[order, "offset", position]
            print("| {} at {:,} | {} ({}–{}) | {} ({}–{}) | {:.2f}x | {:.2f}x |".format(
                order, position, format_ns(statistics.median(key)), format_ns(min(key)), format_ns(max(key)),
                format_ns(statistics.median(offset)), format_ns(min(offset)), format_ns(max(offset)),
                statistics.median(key) / first, statistics.median(offset) / statistics.median(key)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
