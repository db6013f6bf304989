"""What the row count costs a DELETE and an INSERT, patched against unpatched dialect.

    .venv/bin/python bench/row_counts.py [--quick] [--json]

Rows, each a median over repeats with its spread (min..max), per statement,
through SQLAlchemy Core on a NullPool engine's one connection, in a
transaction that is rolled back after each statement, on an in-memory
database of 10,000 rows:

- INSERT of 1 row and of 1,000 rows (one multi-row VALUES statement);
- DELETE of 1 row and of 1,000 rows (by key range);
- two of them as text (exec_driver_sql), where the count needs DuckDB's
  parser to tell an INSERT, UPDATE or DELETE.

Each mode runs in a process of its own (the patches are process-wide):
"unpatched" is duckdb_engine's dialect as shipped (rowcount -1, the count row
left unread), "patch_row_counts" the dialect with only the row-count patch
(compiled). The difference of the two is what the count costs. Nothing here
asserts a speed; tests/ never times anything.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import timeit
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODES = ("unpatched", "patch_row_counts")


def measure(mode, repeats, number):
    sys.path[:0] = [ROOT, os.path.join(ROOT, "host")]
    warnings.filterwarnings("ignore", message="pkg_resources is deprecated")
    import sqlalchemy as sa
    from sqlalchemy.pool import NullPool

    if mode == "patch_row_counts":
        from velmora.dbproxies.duckdb_vlm import patches

        patches.patch_row_counts()
    meta = sa.MetaData()
    items = sa.Table("items", meta, sa.Column("id", sa.Integer, primary_key=True, autoincrement=False),
                     sa.Column("v", sa.Integer))
    # In memory, so that the statement and not the file's write-ahead log is measured.
    engine = sa.create_engine("duckdb:///:memory:", poolclass=NullPool)
    rows = {}
    with engine.connect() as conn:
        conn.exec_driver_sql("CREATE TABLE items (id INTEGER PRIMARY KEY, v INTEGER)")
        conn.exec_driver_sql("INSERT INTO items SELECT i, i % 7 FROM range(10000) t(i)")
        conn.commit()
        def timed(name, run, expected):
            def once():
                trans = conn.begin()
                result = run()
                count = result.rowcount
                trans.rollback()
                return count
            got = once()
            if mode == "patch_row_counts":
                assert got == expected, (name, got, expected)
            per = [t / number for t in timeit.repeat(once, repeat=repeats, number=number)]
            rows[name] = per

        one = [{"id": -1, "v": 1}]
        many = [{"id": -1 - n, "v": n} for n in range(1000)]
        timed("INSERT, 1 row", lambda: conn.execute(items.insert().values(one)), 1)
        timed("INSERT, 1,000 rows", lambda: conn.execute(items.insert().values(many)), 1000)
        timed("DELETE, 1 row", lambda: conn.execute(items.delete().where(items.c.id == 5)), 1)
        timed("DELETE, 1,000 rows",
              lambda: conn.execute(items.delete().where(items.c.id.between(1000, 1999))), 1000)
        timed("text INSERT, 1 row", lambda: conn.exec_driver_sql("INSERT INTO items VALUES (-1, 1)"), 1)
        timed("text DELETE, 1,000 rows",
              lambda: conn.exec_driver_sql("DELETE FROM items WHERE id BETWEEN 1000 AND 1999"), 1000)
        if mode == "patch_row_counts":
            # What the patch adds, alone: reading DuckDB's count row, and telling a statement of text.
            import duckdb

            raw = conn.connection.dbapi_connection
            raw.execute("BEGIN")
            raw.execute("DELETE FROM items WHERE id = 5")
            cursor = raw.cursor()
            cursor.execute("UPDATE items SET v = v WHERE id = 6")
            statement = "DELETE FROM items WHERE id BETWEEN 1000 AND 1999"

            def read_count():
                cursor.execute("SELECT 1")
                return cursor.fetchone()

            def select_only():
                cursor.execute("SELECT 1")

            def tell():
                duckdb.extract_statements(statement)
                duckdb.tokenize(statement)

            for name, run in (("(part) fetchone of a one-row result", (read_count, select_only)),
                              ("(part) telling a statement of text: parser and tokenizer", (tell, None))):
                with_it = [t / (number * 10) for t in timeit.repeat(run[0], repeat=repeats, number=number * 10)]
                without = ([t / (number * 10) for t in timeit.repeat(run[1], repeat=repeats, number=number * 10)]
                           if run[1] else [0.0] * repeats)
                rows[name] = [a - b for a, b in zip(with_it, without)]
            raw.execute("ROLLBACK")
    engine.dispose()
    return rows


def fmt(seconds):
    return "{:,.1f} us".format(seconds * 1e6)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--child", choices=MODES, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    repeats, number = (3, 5) if args.quick else (15, 40)
    if args.child:
        print(json.dumps(measure(args.child, repeats, number)))
        return 0
    results = {}
    for mode in MODES:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", mode]
                             + (["--quick"] if args.quick else []),
                             capture_output=True, text=True, check=True)
        results[mode] = json.loads(out.stdout.splitlines()[-1])
    if args.json:
        print(json.dumps(results, indent=1))
        return 0
    print("| statement | unpatched (rowcount -1) | patch_row_counts | difference |")
    print("|---|---:|---:|---:|")
    for name in results[MODES[1]]:
        before, after = results[MODES[0]].get(name, [0.0]), results[MODES[1]][name]
        mb, ma = statistics.median(before), statistics.median(after)
        print("| {} | {} ({}..{}) | {} ({}..{}) | {} |".format(
            name, fmt(mb), fmt(min(before)), fmt(max(before)), fmt(ma), fmt(min(after)), fmt(max(after)),
            ("+" if ma >= mb else "") + fmt(ma - mb)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
