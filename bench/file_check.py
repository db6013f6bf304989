#!/usr/bin/env python
"""What the header check costs, against plain Python's open + read + unpack
and os.stat: validate_duckdb_file of the compiled module and of its twin on
a file nobody holds, and on a file this process serves (the root connection
of an engine holds it locked; the check reads through the descriptor it
keeps for it). Median and p10..p90 of the blocks, per call.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/file_check.py [--quick]
"""
import argparse
import os
import statistics
import struct
import sys
import tempfile
import timeit

from bench_paths import HERE  # noqa: F401 - first: it sets up the import path

import duckdb  # noqa: E402
import sqlalchemy  # noqa: E402

from velmora.dbproxies.duckdb_vlm import patches, vantrel  # noqa: E402
from tests.reference import vantrel as ref_vantrel  # noqa: E402
import velmora_host_testing as host  # noqa: E402


def per_call_us(stmt, env, repeats, number):
    timer = timeit.Timer(stmt, globals=env)
    times = sorted(t / number * 1e6 for t in timer.repeat(repeats, number))
    return statistics.median(times), times[len(times) // 10], times[-1 - len(times) // 10]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats, number = (3, 200) if args.quick else (15, 4000)
    directory = tempfile.mkdtemp(prefix="vlm-bench-")
    plain = os.path.join(directory, "plain.duckdb")
    served = os.path.join(directory, "served.duckdb")
    for path in (plain, served):
        con = duckdb.connect(path)
        con.execute("CREATE TABLE t AS SELECT range AS id FROM range(100)")
        con.close()
    patches.patch_duckdb()
    config = host.make_db_config(served)
    ini = host.make_ini_settings([config])
    engine = sqlalchemy.create_engine(vantrel.DuckDBVantrel.get_connection_string(ini, config),
                                      **vantrel.DuckDBVantrel.get_engine_kwargs("duckdb", config.db_id, ini,
                                                                                 db_name=served))
    with engine.connect() as con:
        con.exec_driver_sql("SELECT count(*) FROM t").scalar()

    header = struct.Struct("<8x4sQ")
    rows = [
        ("plain Python: with open(p, 'rb'): unpack(f.read(20))",
         "with open(p, 'rb') as f:\n    h.unpack(f.read(h.size))", dict(p=plain, h=header)),
        ("plain Python: os.stat(p)", "stat(p)", dict(p=plain, stat=os.stat)),
    ]
    for label, module in (("compiled", vantrel), ("twin", ref_vantrel)):
        f = module.DuckDBVantrel.validate_duckdb_file
        rows.append(("validate_duckdb_file, {}, file nobody holds".format(label), "f(p)", dict(f=f, p=plain)))
        rows.append(("validate_duckdb_file, {}, served file".format(label), "f(p)", dict(f=f, p=served)))
    print("| call | median | p10..p90 |")
    print("|---|---:|---|")
    for name, stmt, env in rows:
        median, p10, p90 = per_call_us(stmt, env, repeats, number)
        print("| {} | {:.1f} us | {:.1f}..{:.1f} us |".format(name, median, p10, p90))
        sys.stdout.flush()
    engine.dispose()


if __name__ == "__main__":
    main()
