"""Keys in the sample server's table descriptions, as the patched dialect
reflects them: primary keys, unique constraints, the order they give to
pages of rows, and the column types."""
import pytest

from server_support import InProcess, patched_dialect


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    undo = patched_dialect()
    app = InProcess(tmp_path_factory.mktemp("keys"))
    yield app
    app.close()
    undo()


def describe(served, key):
    status, payload = served.get("/databases/shop/tables/" + key)
    assert status == 200, payload
    return payload["table"]


def test_reflected_primary_keys_are_shown_and_order_the_rows(served):
    assert describe(served, "customers")["primary_key"]["columns"] == ["id"]
    assert describe(served, "order_lines")["primary_key"]["columns"] == ["order_id", "line"]
    assert describe(served, "archive.orders")["primary_key"]["columns"] == ["id"]
    assert describe(served, "customer_orders")["primary_key"] is None  # a view has none
    rows = served.get("/databases/shop/tables/order_lines/rows")[1]["rows"]
    assert [(r["order_id"], r["line"]) for r in rows] == [(10, 1), (10, 2), (11, 1), (12, 1)]


def test_reflected_unique_constraints_are_shown(served):
    assert [u["columns"] for u in describe(served, "products")["unique"]] == [["title"]]
    assert describe(served, "customers")["unique"] == []


def test_foreign_keys_name_the_key_of_the_table_they_refer_to(served):
    fks = describe(served, "shipments")["foreign_keys"]
    assert [(fk["columns"], fk["referred_key"], fk["referred_columns"]) for fk in fks] == [
        (["order_id", "line"], "order_lines", ["order_id", "line"])]


@pytest.mark.parametrize("column, duckdb_type, sqlalchemy_type", [
    ("ubig", "UBIGINT", "UBigInteger()"),
    ("amount", "DECIMAL(18,4)", "NUMERIC(precision=18, scale=4)"),
    ("stamp_ns", "TIMESTAMP_NS", "TIMESTAMP(precision=9)"),
    ("stamp_tz", "TIMESTAMP WITH TIME ZONE", "TIMESTAMP(timezone=True)"),
    ("clock_tz", "TIME WITH TIME ZONE", "TIME(timezone=True)"),
    ("mood", "ENUM('sad', 'ok', 'happy')", "ENUM('sad', 'ok', 'happy', name='mood')"),
    ("doc", "JSON", "JSON()"),
    ("tags", "VARCHAR[]", "ARRAY(String(), dimensions=1)"),
    ("point", "STRUCT(x DOUBLE, y DOUBLE)", "Struct(fields={'x': DOUBLE(), 'y': DOUBLE()})"),
    ("real", "FLOAT", "REAL()"),
    ("bits", "BIT", "BIT(varying=True)"),
    ("attrs", "MAP(VARCHAR, INTEGER)", "Map(String(), Integer())"),
    ("choice", "UNION(i INTEGER, s VARCHAR)", "Union({'i': Integer(), 's': String()})"),
])
def test_column_types_are_shown_as_reflection_gives_them(served, column, duckdb_type, sqlalchemy_type):
    """The reflected type keeps what its plain name would lose: values of an
    ENUM, a time zone, a precision, the types inside a LIST, STRUCT or MAP."""
    columns = {c["name"]: c for c in describe(served, "measurements")["columns"]}
    assert (columns[column]["type"], columns[column]["sqlalchemy_type"]) == (duckdb_type, sqlalchemy_type)
