#!/usr/bin/env python
"""Where reflection time grows with the number of tables.

For schemas of N chained tables (each with a foreign key to the one before
it) prints, per reflection kind, the time of

- the reflection call through the patched dialect (compiled patches),
- the catalog query that SQLAlchemy's PostgreSQL reflection sends for it,
  compiled to SQL once and run by DuckDB alone on the raw connection (no
  SQLAlchemy, no patch code: DuckDB's own share), and
- DuckDB's catalog function for the same schema,

and the cost per added table between consecutive sizes. DuckDB runs on one
thread here (``--threads`` changes it): the figures are about work, and on a
shared machine a query's worker threads wait for CPUs. Run like run.py:

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/reflection_growth.py [--threads N] [SIZE ...]
"""
import argparse
import gc
import os
import shutil
import tempfile
import time

import run  # noqa: F401 - sets up the import path and the warnings filters as run.py does
import fixtures

import sqlalchemy
from sqlalchemy.engine.reflection import ObjectKind, ObjectScope
from velmora.dbproxies.duckdb_vlm import patches

SIZES = (10, 100, 300, 1000, 2000, 3000)


def best_ms(fn, repeats):
    """Best of ``repeats`` calls, with the cyclic collector off while one runs (as timeit does)."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - t0)
        finally:
            gc.enable()
    return best * 1e3


def catalog_sql(conn, query):
    compiled = query.compile(dialect=conn.dialect, compile_kwargs={"literal_binds": True})
    return str(compiled)


def main(sizes, threads, repeats):
    patches.patch_duckdb()
    scope, kind = ObjectScope.DEFAULT, ObjectKind.TABLE
    workdir = tempfile.mkdtemp(prefix="vlm-growth-")
    previous = {}
    try:
        print("| tables | what | patched reflection | its catalog query in DuckDB | catalog function |")
        print("|---:|---|---:|---:|---:|")
        for tables in sizes:
            path = fixtures.write_chain_database(os.path.join(workdir, "chain.duckdb"), tables)
            engine = sqlalchemy.create_engine("duckdb:///" + path,
                                              connect_args={"config": {"threads": threads}})
            with engine.connect() as conn:
                raw = conn.connection.dbapi_connection
                d = conn.dialect
                kinds = (
                    ("columns", lambda: sqlalchemy.inspect(conn).get_multi_columns(),
                     catalog_sql(conn, d._columns_query(None, False, scope, kind)),
                     "SELECT * FROM duckdb_columns() WHERE database_name = current_database()"),
                    ("foreign keys", lambda: sqlalchemy.inspect(conn).get_multi_foreign_keys(),
                     catalog_sql(conn, d._foreing_key_query(None, False, scope, kind)),
                     "SELECT * FROM duckdb_constraints() WHERE database_name = current_database() "
                     "AND constraint_type = 'FOREIGN KEY'"),
                )
                for what, reflect, query_sql, function_sql in kinds:
                    times = (best_ms(reflect, repeats),
                             best_ms(lambda: raw.execute(query_sql).fetchall(), repeats),
                             best_ms(lambda: raw.execute(function_sql).fetchall(), repeats))
                    cells = ["{:.1f} ms".format(t) for t in times]
                    if what in previous:
                        n0, t0 = previous[what]
                        cells = ["{} (+{:.0f} us/table)".format(c, (t - p) * 1e3 / (tables - n0))
                                 for c, t, p in zip(cells, times, t0)]
                    previous[what] = (tables, times)
                    print("| {:,} | {} | {} |".format(tables, what, " | ".join(cells)), flush=True)
            engine.dispose()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sizes", nargs="*", type=int, default=list(SIZES))
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    main(args.sizes, args.threads, args.repeats)
