"""What the statement watchdog costs a fast statement on a locked-down connection.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/watchdog_cost.py [--quick] [--json]

Rows, each a median over repeats with its spread (min..max), per statement
(a one-row SELECT by key and its fetchall, the text seen before):

- through the engine's connection (SealedConnection: the check, then the
  execute and the fetch, each watched on a build with the watchdog);
- the same steps without the watchdog: the check, then execute and fetchall
  on the DuckDB cursor beneath.

The difference of the two is what the watchdog adds per statement (two
watched calls), within the noise of a statement; the last two rows (builds
with the watchdog only) give one watch alone, around a call that does no
DuckDB work, against the same call not watched. Run it on a build from before the watchdog and on one with
it: on the build before, the first row is the second plus the wrapper's
attribute forwarding. Compiled and plain-Python patches side by side. Nothing
here asserts a speed.
"""

import argparse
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
import sqlalchemy  # noqa: E402
from velmora_host_testing import make_db_config, make_ini_settings  # noqa: E402

from velmora.dbproxies.duckdb_vlm import patches as compiled_patches  # noqa: E402
from velmora.dbproxies.duckdb_vlm import vantrel  # noqa: E402
from tests.reference import patches as reference_patches  # noqa: E402

STATEMENT = "SELECT id, name FROM t WHERE id = ?"


def measure(fn, repeats, number):
    runs = timeit.repeat(fn, repeat=repeats, number=number)
    per_call = sorted(r / number * 1e6 for r in runs)
    return {"median_us": statistics.median(per_call), "min_us": per_call[0], "max_us": per_call[-1]}


def rows_for(label, patches, path, repeats, number):
    patches.patch_duckdb()
    cls = vantrel.DuckDBVantrel
    db = make_db_config(path)
    # One DuckDB thread: with more, the client spins on the interpreter lock
    # and its noise hides a microsecond.
    ini = make_ini_settings([db], duckdb_config={"threads": "1"})
    engine = sqlalchemy.create_engine(cls.get_connection_string(ini, db),
                                      **cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=path))
    rows = []
    with engine.connect() as con:
        sealed = con.connection.dbapi_connection._ConnectionWrapper__c
        cursor = sealed._connection
        sealed.execute(STATEMENT, (1,)).fetchall()

        def through():
            sealed.execute(STATEMENT, (1,))
            sealed.fetchall()

        def beneath():
            sealed._check(STATEMENT)
            cursor.execute(STATEMENT, (1,))
            cursor.fetchall()

        rows.append(("statement through the locked-down connection ({})".format(label),
                     measure(through, repeats, number)))
        rows.append(("the same steps, no watchdog ({})".format(label), measure(beneath, repeats, number)))
        if hasattr(type(sealed), "_watched"):
            # The watch alone, around a call that does no DuckDB work.
            rows.append(("watched call of a no-op method ({})".format(label),
                         measure(lambda: sealed._watched("__sizeof__", (), {}), repeats, number * 10)))
            rows.append(("the same call, not watched ({})".format(label),
                         measure(lambda: getattr(cursor, "__sizeof__")(), repeats, number * 10)))
    engine.dispose()
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    repeats, number = (3, 200) if args.quick else (15, 2000)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.duckdb")
        con = duckdb.connect(path)
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR); "
                    "INSERT INTO t SELECT i, 'n' || i FROM range(1000) r(i)")
        con.close()
        rows = rows_for("compiled", compiled_patches, path, repeats, number)
        rows += rows_for("plain Python", reference_patches, path, repeats, number)
    if args.json:
        print(json.dumps(rows))
        return
    width = max(len(name) for name, _ in rows)
    print("{:<{w}}  {:>10}  {:>18}".format("per statement", "median us", "min..max us", w=width))
    for name, m in rows:
        print("{:<{w}}  {:>10.2f}  {:>8.2f}..{:<8.2f}".format(name, m["median_us"], m["min_us"], m["max_us"],
                                                            w=width))


if __name__ == "__main__":
    main()
