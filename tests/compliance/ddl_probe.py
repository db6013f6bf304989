"""What the dialect emits for a table with an integer key, inside and outside the compliance harness.

As a pytest plugin (``-p ddl_probe``) in the suite's own session it records,
once the harness is configured, the statements ``create_all`` and
``drop_all`` send to DuckDB for such a table and the compiled CREATE TABLE;
run as a script (``python ddl_probe.py OUT [--patched]``) it records the same
in a plain process, as a user's program would get them.
tests/test_compliance_comparison.py compares the two: the harness must change
nothing the dialect emits.
"""
import json
import os
import sys


def record(path):
    import sqlalchemy as sa
    from sqlalchemy.schema import CreateTable

    engine = sa.create_engine("duckdb:///:memory:")
    sent = []
    sa.event.listen(engine, "before_cursor_execute",
                    lambda conn, cursor, statement, *args: sent.append(statement.strip()))
    meta = sa.MetaData()
    table = sa.Table("probe", meta, sa.Column("id", sa.Integer, primary_key=True), sa.Column("data", sa.String(50)))
    outcome = "created"
    try:
        meta.create_all(engine)
        meta.drop_all(engine)
    except sa.exc.DBAPIError as err:
        outcome = type(err.orig).__name__
    engine.dispose()
    with open(path, "w") as f:
        json.dump({"create_table": str(CreateTable(table).compile(dialect=engine.dialect)).strip(),
                   "sent": [s for s in sent if not s.lower().startswith(("select", "show"))], "outcome": outcome}, f)


def pytest_collection_finish(session):
    record(os.environ["VLM_DDL_PROBE"])


if __name__ == "__main__":
    if "--patched" in sys.argv:
        from velmora.dbproxies.duckdb_vlm.patches import patch_duckdb

        patch_duckdb()
    record(sys.argv[1])
