"""The JSON forms of a page's rows, built per column (values.rows_reader),
are the forms values.to_json gives each value: on a real DuckDB table of
every kind of column, and on the FLOAT columns whose values are looked at
as a whole first."""
import math
from types import SimpleNamespace

import duckdb
import pytest
import sqlalchemy as sa

from velmora_server import values


def one_by_one(columns, result):
    return [{c.name: values.to_json(c.kind, v) for c, v in zip(columns, row)} for row in result]


def same_forms(a, b):
    """Equal, NaN included, and of the same types (True is not 1, 1.0 is not 1)."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same_forms(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same_forms, a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b


TYPES = {
    "i": "INTEGER", "b": "BOOLEAN", "big": "HUGEINT", "d": "DECIMAL(18, 4)", "t": "VARCHAR",
    "day": "DATE", "ts": "TIMESTAMP_NS", "r": "FLOAT", "x": "DOUBLE", "raw": "BLOB", "tags": "DOUBLE[]",
    "s": "STRUCT(k VARCHAR, v BIGINT)", "m": "MAP(INTEGER, DOUBLE)", "j": "JSON", "u": "UUID",
}
ROWS = [
    "(1, true, 170141183460469231731687303715884105727, 12.5000, 'a\"b', DATE '2024-02-29', "
    "TIMESTAMP_NS '2024-01-02 03:04:05.123456789', 0.1, 1e300, from_hex('00ff'), [1.5, 'nan'::DOUBLE, 'inf'::DOUBLE], "
    "{'k': 'x', 'v': 9007199254740993}, MAP {1: 0.1}, '{\"a\": [1, 2.50]}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11')",
    "(2, NULL, NULL, NULL, NULL, 'infinity', NULL, 'nan', '-inf', ''::BLOB, [], NULL, MAP {}, 'null', NULL)",
    "(3, false, -1, -0.0001, '', DATE '0044-03-15 (BC)', NULL, NULL, -0.0, NULL, NULL, "
    "{'k': NULL, 'v': -1}, NULL, NULL, NULL)",
]


@pytest.fixture
def page(tmp_path):
    """(columns, rows) of a page statement as the rows endpoint builds it, on a real DuckDB file."""
    con = duckdb.connect(str(tmp_path / "kinds.duckdb"))
    try:
        con.execute("CREATE TABLE kinds ({})".format(", ".join("{} {}".format(n, t) for n, t in TYPES.items())))
        con.execute("INSERT INTO kinds VALUES " + ", ".join(ROWS))
        table = sa.Table("kinds", sa.MetaData(), *[sa.Column(n, sa.types.NullType()) for n in TYPES])
        select = sa.select(*[values.read_expression(table.c[n], t) for n, t in TYPES.items()]).order_by(table.c.i)
        sql = str(select.compile(compile_kwargs={"literal_binds": True}))
        result = con.execute(sql).fetchall()
    finally:
        con.close()
    columns = [SimpleNamespace(name=n, kind=values.kind_of(t)) for n, t in TYPES.items()]
    return columns, result


def test_every_kind_reads_as_value_by_value(page):
    columns, result = page
    read = values.rows_reader(columns)
    assert same_forms(read(result), one_by_one(columns, result))
    # Each call builds new rows: a page's dicts are its own.
    assert read(result) is not read(result) and read([]) == []


@pytest.mark.parametrize("floats", [
    [0.1, 2.5, -3.0],                                  # finite: kept as they are
    [0.1, float("nan")], [float("inf")], [1.0, float("-inf")],
    [float("inf"), float("-inf")],                     # a sum that is NaN
    [1.7e308, 1.7e308],                                # finite values whose sum is beyond a double
    [None, 1.0], [None, float("nan")], [None],
    [-0.0, 5e-324],
])
def test_float_columns_are_read_as_value_by_value(floats):
    columns = [SimpleNamespace(name="id", kind=values.NUMBER), SimpleNamespace(name="f", kind=values.FLOAT),
               SimpleNamespace(name="g", kind=values.FLOAT)]
    result = [(n, f, 2.0) for n, f in enumerate(floats)]
    assert same_forms(values.rows_reader(columns)(result), one_by_one(columns, result))


@pytest.mark.parametrize("names", [
    ["only"],
    ["r", "k0", "v1", "def", "a b", "", "{}", "x'); import os; ('", "é", "k0 "],  # never source text
    ["c{}".format(n) for n in range(201)],            # wider than the tables a row function is made for
])
def test_rows_keep_every_column_name_and_value_in_order(names):
    columns = [SimpleNamespace(name=name, kind=values.NUMBER) for name in names]
    result = [tuple(range(n, n + len(names))) for n in range(3)]
    rows = values.rows_reader(columns)(result)
    assert [list(row.items()) for row in rows] == [list(zip(names, row)) for row in result]
