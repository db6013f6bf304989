"""What the statement check of a locked-down connection costs, and what a connection costs.

    .venv/bin/python bench/guard_cost.py [--quick] [--json]

Rows, each a median over repeats with its spread (min..max), per call:

- a statement on the engine's connection with the check, its text seen before
  (the verdict is cached per SQL text), and the same statement on the DuckDB
  cursor beneath it without the check: the difference is the check's cost;
- the check alone, on a text seen before (a dict look-up), on a text never
  seen before (DuckDB parses and tokenizes it; ASCII and not) and on a text
  too long for its verdict to be kept (checked each time); the last rows give the check
  on a text seen before as a share of the statement (the difference of the
  first two rows is within their noise);
- connect + SELECT + close through a locked-down NullPool engine, against the
  same through duckdb_engine's own connect (a database start per connection).

Compiled and plain-Python connect patches are measured side by side. Nothing
here asserts a speed; tests/ never times anything.
"""

import argparse
import itertools
import json
import os
import statistics
import sys
import tempfile
import timeit
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "host")]
warnings.filterwarnings("ignore", message="pkg_resources is deprecated")

import duckdb  # noqa: E402
import duckdb_engine  # noqa: E402
import sqlalchemy  # noqa: E402
from velmora_host_testing import make_db_config, make_ini_settings  # noqa: E402

from velmora.dbproxies.duckdb_vlm import patches as compiled_patches  # noqa: E402
from velmora.dbproxies.duckdb_vlm import vantrel  # noqa: E402
from tests.reference import patches as reference_patches  # noqa: E402

STATEMENT = "SELECT id, name FROM t WHERE id = ?"
OWN_CONNECT = duckdb_engine.Dialect.connect


def measure(fn, repeats, number):
    runs = timeit.repeat(fn, repeat=repeats, number=number)
    per_call = sorted(r / number * 1e6 for r in runs)
    return {"median_us": statistics.median(per_call), "min_us": per_call[0], "max_us": per_call[-1]}


def host_engine(path):
    cls = vantrel.DuckDBVantrel
    db = make_db_config(path)
    ini = make_ini_settings([db])
    return sqlalchemy.create_engine(cls.get_connection_string(ini, db),
                                    **cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=path))


def rows_for(label, patches, path, repeats, number):
    patches.patch_duckdb()
    engine = host_engine(path)
    rows = []
    with engine.connect() as con:
        sealed = con.connection.dbapi_connection._ConnectionWrapper__c
        cursor = sealed._connection
        sealed.execute(STATEMENT, (1,))
        rows.append(("statement with the check, text seen before ({})".format(label),
                     measure(lambda: sealed.execute(STATEMENT, (1,)).fetchall(), repeats, number)))
        rows.append(("statement on the cursor beneath, no check ({})".format(label),
                     measure(lambda: cursor.execute(STATEMENT, (1,)).fetchall(), repeats, number)))
        rows.append(("check alone, text seen before ({})".format(label),
                     measure(lambda: sealed._check(STATEMENT), repeats, number * 10)))
        fresh = ("SELECT id, name FROM t WHERE id = {} AND name <> 'x'".format(i) for i in itertools.count())
        rows.append(("check alone, text never seen ({})".format(label),
                     measure(lambda: sealed._check(next(fresh)), repeats, number)))
        fresh_wide = ("SELECT id, name FROM t WHERE id = {} AND name <> 'é🦆'".format(i) for i in itertools.count())
        rows.append(("check alone, text never seen, non-ASCII ({})".format(label),
                     measure(lambda: sealed._check(next(fresh_wide)), repeats, number)))
        # Longer than any text whose verdict is kept: checked each time.
        long_text = STATEMENT + " -- " + "x" * 20000
        rows.append(("check alone, a 20,000-character text, seen before ({})".format(label),
                     measure(lambda: sealed._check(long_text), repeats, max(1, number // 10))))

    def request():
        with engine.connect() as c:
            c.exec_driver_sql("SELECT count(*) FROM t").scalar()

    request()
    rows.append(("connect + SELECT + close, locked-down NullPool engine ({})".format(label),
                 measure(request, repeats, max(1, number // 10))))
    engine.dispose()
    return rows


def own_connect_row(path, repeats, number):
    duckdb_engine.Dialect.connect = OWN_CONNECT
    engine = host_engine(path)

    def request():
        with engine.connect() as c:
            c.exec_driver_sql("SELECT count(*) FROM t").scalar()

    row = ("connect + SELECT + close, duckdb_engine's own connect (a database start each)",
           measure(request, repeats, max(1, number // 100)))
    engine.dispose()
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few repeats, for a smoke run")
    parser.add_argument("--json", action="store_true", help="print the rows as JSON")
    args = parser.parse_args()
    repeats, number = (3, 20) if args.quick else (7, 500)
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "guard.duckdb")
        con = duckdb.connect(path)
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR); "
                    "INSERT INTO t SELECT i, 'n' || i FROM range(1000) r(i)")
        con.close()
        rows = []
        for label, patches in (("compiled", compiled_patches), ("plain Python", reference_patches)):
            rows += rows_for(label, patches, path, repeats, number)
        rows.append(own_connect_row(path, repeats, number))
        duckdb_engine.Dialect.connect = OWN_CONNECT
    if args.json:
        print(json.dumps([dict(name=name, **figures) for name, figures in rows], indent=1))
        return 0
    print("| per call | median | min..max |")
    print("|---|---:|---|")
    for name, f in rows:
        print("| {} | {:,.1f} us | {:,.1f}..{:,.1f} us |".format(name, f["median_us"], f["min_us"], f["max_us"]))
    # Two statements of ~0.1-1 ms differ by more than the check between
    # repeats; the check alone, on the text a served statement repeats, is
    # its cost.
    by_name = dict(rows)
    for label in ("compiled", "plain Python"):
        check = by_name["check alone, text seen before ({})".format(label)]["median_us"]
        statement = by_name["statement on the cursor beneath, no check ({})".format(label)]["median_us"]
        print("| the check per statement, text seen before ({}): check alone / statement | {:.2%} | |".format(
            label, check / statement))
    return 0


if __name__ == "__main__":
    sys.exit(main())
