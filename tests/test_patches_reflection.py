"""Column and foreign-key reflection through the patched duckdb_engine dialect."""

import json
import os
import re
import subprocess
import sys
import types

import duckdb
import duckdb_engine
import pytest
import sqlalchemy
from sqlalchemy import MetaData, create_engine, inspect
from sqlalchemy.dialects import postgresql
from sqlalchemy.dialects.postgresql import pg_catalog
from sqlalchemy.engine.reflection import ObjectKind, ObjectScope
from sqlalchemy.pool import NullPool
from sqlalchemy.sql import elements

from velmora.dbproxies.duckdb_vlm import patches


SCHEMA = """
CREATE SEQUENCE customer_ids START 100;
CREATE TABLE customers (
    id INTEGER PRIMARY KEY DEFAULT nextval('customer_ids'),
    name VARCHAR NOT NULL,
    country VARCHAR DEFAULT 'NL',
    UNIQUE (name, country)
);
COMMENT ON COLUMN customers.name IS 'Full name';
CREATE TABLE products (
    sku VARCHAR PRIMARY KEY,
    price DECIMAL(10, 2) NOT NULL DEFAULT 0,
    doubled INTEGER GENERATED ALWAYS AS (price * 2)
);
CREATE TABLE orders (
    id BIGINT PRIMARY KEY,
    customer_name VARCHAR,
    customer_country VARCHAR,
    sku VARCHAR NOT NULL REFERENCES products (sku),
    placed_at TIMESTAMP DEFAULT current_timestamp,
    FOREIGN KEY (customer_name, customer_country) REFERENCES customers (name, country)
);
CREATE TABLE audit_log (entry VARCHAR);
CREATE SCHEMA sales;
CREATE TABLE sales.regions (code VARCHAR PRIMARY KEY);
CREATE TABLE sales.offices (id INTEGER, region VARCHAR REFERENCES sales.regions (code));
"""
MAIN_TABLES = ["audit_log", "customers", "orders", "products"]

# (name, type class, nullable, default, autoincrement, comment)
COLUMNS = {
    "customers": [
        ("id", "Integer", False, "nextval('customer_ids')", True, None),
        ("name", "String", False, None, False, "Full name"),
        ("country", "String", True, "'NL'", False, None),
    ],
    "products": [
        ("sku", "String", False, None, False, None),
        ("price", "NUMERIC", False, "0", False, None),
        ("doubled", "Integer", True, "CAST((price * 2) AS INTEGER)", False, None),
    ],
    "orders": [
        ("id", "BigInteger", False, None, False, None),
        ("customer_name", "String", True, None, False, None),
        ("customer_country", "String", True, None, False, None),
        ("sku", "String", False, None, False, None),
        ("placed_at", "TIMESTAMP", True, "current_timestamp", False, None),
    ],
    "audit_log": [("entry", "String", True, None, False, None)],
}
ORDERS_FKS = [
    {"name": 'FOREIGN KEY (customer_name, customer_country) REFERENCES customers("name", country)',
     "constrained_columns": ["customer_name", "customer_country"], "referred_schema": None,
     "referred_table": "customers", "referred_columns": ["name", "country"], "options": {}, "comment": None},
    {"name": "FOREIGN KEY (sku) REFERENCES products(sku)", "constrained_columns": ["sku"], "referred_schema": None,
     "referred_table": "products", "referred_columns": ["sku"], "options": {}, "comment": None},
]


def column_rows(columns):
    return [(c["name"], type(c["type"]).__name__, c["nullable"], c["default"],
             c["autoincrement"], c["comment"]) for c in columns]


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = tmp_path_factory.mktemp("reflection") / "shop.duckdb"
    con = duckdb.connect(str(path))
    try:
        con.execute(SCHEMA)
    finally:
        con.close()
    return str(path)




@pytest.fixture
def engine(restore_dialect, database):
    patches.patch_duckdb()
    eng = create_engine(f"duckdb:///{database}", poolclass=NullPool)
    yield eng
    eng.dispose()


# ------------------------------------------------------- before / after --

BEFORE_AFTER = r"""
import json, sys, warnings
warnings.filterwarnings("ignore")
from sqlalchemy import MetaData, create_engine, inspect
from sqlalchemy.pool import NullPool

path, mode = sys.argv[1], sys.argv[2]
if mode == "patched":
    from velmora.dbproxies.duckdb_vlm import patches
    patches.patch_duckdb()
engine = create_engine("duckdb:///" + path, poolclass=NullPool)

def columns():
    return [[c["name"], str(c["type"]), c["nullable"], c["default"], c["comment"]]
            for c in inspect(engine).get_columns("customers")]

def multi_columns():
    return sorted(t for _, t in dict(inspect(engine).get_multi_columns()))

def foreign_keys():
    return inspect(engine).get_foreign_keys("orders")

def reflect():
    meta = MetaData()
    meta.reflect(engine, only=["customers", "orders", "products", "audit_log"])
    return sorted([c.parent.table.name, c.parent.name, c.target_fullname]
                  for t in meta.tables.values() for c in t.foreign_keys)

out = {}
for run in (columns, multi_columns, foreign_keys, reflect):
    try:
        out[run.__name__] = {"ok": run()}
    except Exception as e:
        out[run.__name__] = {"error": type(e).__name__, "message": str(e).splitlines()[0]}
print(json.dumps(out))
"""


def reflect_in_child(database, mode):
    # A fresh process each time: the patches are process-wide and never undone.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", BEFORE_AFTER, database, mode], env=env, capture_output=True,
                         text=True, check=True)
    # The result is the last line: DuckDB prints its progress bar above it when
    # a query takes seconds, as on a loaded machine.
    return json.loads(out.stdout.splitlines()[-1])


def test_reflection_works_where_the_dialect_alone_fails(database):
    before = reflect_in_child(database, "unpatched")
    after = reflect_in_child(database, "patched")

    # SQLAlchemy's PostgreSQL column query reads pg_collation, which DuckDB has not got.
    for name in ("columns", "multi_columns", "reflect"):
        assert before[name]["error"] == "ProgrammingError"
        assert "pg_collation" in before[name]["message"]
    assert after["columns"]["ok"] == [
        ["id", "INTEGER", False, "nextval('customer_ids')", None],
        ["name", "VARCHAR", False, None, "Full name"],
        ["country", "VARCHAR", True, "'NL'", None],
    ]
    assert after["multi_columns"]["ok"] == sorted(MAIN_TABLES + ["offices", "regions"])
    assert after["reflect"]["ok"] == [["orders", "customer_country", "customers.country"],
                                      ["orders", "customer_name", "customers.name"],
                                      ["orders", "sku", "products.sku"]]
    # The dialect's own foreign-key reflection and the patched one agree on what DuckDB writes.
    assert after["foreign_keys"]["ok"] == ORDERS_FKS
    assert before["foreign_keys"] == after["foreign_keys"]


# ------------------------------------------------------ real reflection --

@pytest.mark.parametrize("table", MAIN_TABLES)
def test_get_columns(engine, table):
    assert column_rows(inspect(engine).get_columns(table)) == COLUMNS[table]


def test_get_multi_columns(engine):
    everything = dict(inspect(engine).get_multi_columns())
    for table in MAIN_TABLES:
        assert column_rows(everything[(None, table)]) == COLUMNS[table]
    sales = dict(inspect(engine).get_multi_columns(schema="sales", filter_names=["offices"]))
    assert list(sales) == [("sales", "offices")]
    assert [c["name"] for c in sales[("sales", "offices")]] == ["id", "region"]


def test_get_foreign_keys(engine):
    insp = inspect(engine)
    assert insp.get_foreign_keys("orders") == ORDERS_FKS
    for table in ("customers", "products", "audit_log"):
        assert insp.get_foreign_keys(table) == []
    assert insp.get_foreign_keys("offices", schema="sales") == [
        {"name": "FOREIGN KEY (region) REFERENCES sales.regions(code)", "constrained_columns": ["region"],
         "referred_schema": "sales", "referred_table": "regions", "referred_columns": ["code"], "options": {},
         "comment": None}]
    multi = dict(insp.get_multi_foreign_keys(schema="sales"))
    assert list(multi) == [("sales", "offices"), ("sales", "regions")] and multi[("sales", "regions")] == []


@pytest.mark.filterwarnings("ignore:duckdb-engine doesn't yet support reflection on indices")
def test_metadata_reflect(engine):
    meta = MetaData()
    meta.reflect(engine, only=MAIN_TABLES)
    orders, customers = meta.tables["orders"], meta.tables["customers"]
    composite = {tuple(c.name for c in fk.columns): [e.target_fullname for e in fk.elements]
                 for fk in orders.foreign_key_constraints}
    assert composite == {("customer_name", "customer_country"): ["customers.name", "customers.country"],
                         ("sku",): ["products.sku"]}
    assert meta.tables["audit_log"].foreign_key_constraints == set()
    assert customers.c.id.server_default.arg.text == "nextval('customer_ids')"
    assert (customers.c.name.nullable, customers.c.name.comment) == (False, "Full name")
    assert [t.name for t in meta.sorted_tables][-1] == "orders"


def test_columns_query_rows_on_duckdb(engine):
    with engine.connect() as conn:
        query = engine.dialect._columns_query(None, True, ObjectScope.DEFAULT, (ObjectKind.TABLE,))
        rows = conn.execute(query, {"filter_names": ["customers", "products"]}).mappings().all()
    assert list(rows[0]) == ["name", "format_type", "default", "not_null", "table_name", "comment", "generated",
                             "identity_options", "collation"]
    assert [(r["table_name"], r["name"], r["default"]) for r in rows] == [
        ("customers", "id", "nextval('customer_ids')"), ("customers", "name", None),
        ("customers", "country", "'NL'"), ("products", "sku", None), ("products", "price", "0"),
        ("products", "doubled", "CAST((price * 2) AS INTEGER)")]
    # duckdb_engine reports server version 8.0: no generated or identity lookups, and never a collation.
    assert {(r["generated"], r["identity_options"], r["collation"]) for r in rows} == {(None, None, None)}


# --------------------------------------------------- columns query shape --

LABELS = ["name", "format_type", "default", "not_null", "table_name", "comment", "generated", "identity_options",
          "collation"]


def columns_query(version, has_filter_names=False, schema=None):
    dialect = duckdb_engine.Dialect()
    dialect.server_version_info = version
    return dialect._columns_query(schema, has_filter_names, ObjectScope.DEFAULT, (ObjectKind.TABLE,))


def element(query, label):
    return query.selected_columns[label].element


@pytest.mark.parametrize("version,generated,identity", [
    ((12, 0), "attgenerated", "case"),
    ((11, 0), "null", "case"),
    ((9, 6), "null", "null"),
])
def test_columns_query_by_server_version(restore_dialect, version, generated, identity):
    patches.patch_columns_query()
    query = columns_query(version)
    assert list(query.selected_columns.keys()) == LABELS
    assert isinstance(element(query, "collation"), elements.Null)
    if generated == "attgenerated":
        assert element(query, "generated") is pg_catalog.pg_attribute.c.attgenerated
    else:
        assert isinstance(element(query, "generated"), elements.Null)
    assert isinstance(element(query, "identity_options"), elements.Case if identity == "case" else elements.Null)
    assert isinstance(element(query, "default"), elements.Case)
    sql = str(query.compile(dialect=duckdb_engine.Dialect()))
    assert "pg_collation" not in sql and "collname" not in sql
    assert ("pg_get_serial_sequence" in sql) == (identity == "case")


def test_columns_query_identity_object(restore_dialect):
    patches.patch_columns_query()
    case = element(columns_query((10, 0)), "identity_options")
    subquery = case.whens[0][1].element
    (json_object,) = subquery.selected_columns
    keys = [arg.value for arg in json_object.clauses.clauses[0::2]]
    assert keys == ["always", "start", "increment", "minvalue", "maxvalue", "cache", "cycle"]
    assert isinstance(json_object.type, sqlalchemy.JSON)
    assert str(json_object.clauses.clauses[1].compile()).endswith("attidentity = :attidentity_1")


def test_columns_query_filter_names(restore_dialect):
    patches.patch_columns_query()
    unfiltered = str(columns_query((8, 0)).compile(dialect=duckdb_engine.Dialect()))
    filtered = columns_query((8, 0), has_filter_names=True)
    compiled = filtered.compile(dialect=duckdb_engine.Dialect())
    assert "filter_names" not in unfiltered
    assert "pg_catalog.pg_class.relname IN (__[POSTCOMPILE_filter_names])" in str(compiled)
    assert compiled.binds["filter_names"].value is None


def test_columns_query_is_built_anew_each_call(restore_dialect, monkeypatch):
    patches.patch_columns_query()
    seen = []

    class RecordingCatalog(types.ModuleType):
        def __getattr__(self, name):
            seen.append(name)
            return getattr(pg_catalog, name)

    first = columns_query((8, 0))
    # pg_catalog is imported when the query is built, not when the patch is applied.
    monkeypatch.setattr(postgresql, "pg_catalog", RecordingCatalog("pg_catalog"))
    second = columns_query((8, 0))
    assert first is not second
    assert {"pg_attribute", "pg_class", "pg_description", "pg_attrdef", "format_type"} <= set(seen)


# ------------------------------------------- foreign keys: crafted rows --

class Rows:
    """A connection whose query result is a list of crafted rows."""

    def __init__(self, rows):
        self.rows = rows
        self.executed = []

    def execute(self, query, params):
        self.executed.append((query, params))
        return iter(self.rows)


@pytest.fixture
def fk_dialect(restore_dialect):
    patches.patch_get_multi_foreign_keys()
    dialect = duckdb_engine.Dialect()
    dialect.default_schema_name = "main"
    return dialect


def reflect_rows(dialect, rows, schema=None, **kw):
    return dialect.get_multi_foreign_keys(Rows(rows), schema, None, ObjectScope.ANY, ObjectKind.ANY, **kw)


def options_of(dialect, condef):
    ((_, [record]),) = reflect_rows(dialect, [("t", "fk", condef, None, None)])
    return list(record["options"].items())


QT = r'(?:"(?:[^"]|"")+"|[\w]+?)'
ACTION = r"(CASCADE|RESTRICT|NO ACTION|SET (?:NULL|DEFAULT)(?:\s\(.+\))?)+"
HEAD = rf"FOREIGN KEY \((.*?)\) REFERENCES (?:({QT})\.)?({QT})\(((?:{QT}(?: *, *)?)+)\)"
MATCH = r"[\s]?(MATCH (FULL|PARTIAL|SIMPLE)+)?"
TAIL = r"[\s]?(DEFERRABLE|NOT DEFERRABLE)?[\s]?(INITIALLY (DEFERRED|IMMEDIATE)+)?"
KEYWORD_CLAUSES = rf"[\s]?(?:ON (UPDATE|DELETE) {ACTION})?" * 2
# The pattern with PERIOD columns of temporal keys, fifteen groups.
PERIOD_PATTERN = (rf"FOREIGN KEY \((.*?)(?:, PERIOD ({QT}))?\) REFERENCES (?:({QT})\.)?({QT})"
                  rf"\(((?:{QT}(?: *, *)?)+)(?:, PERIOD ({QT}))?\)" + MATCH + KEYWORD_CLAUSES + TAIL)
# Each ON clause one group, ON UPDATE before ON DELETE, thirteen groups.
CLAUSE_PATTERN = HEAD + MATCH + rf"[\s]?(ON UPDATE {ACTION})?[\s]?(ON DELETE {ACTION})?" + TAIL

OPTIONS = [
    ("", []),
    (" ON DELETE CASCADE", [("ondelete", "CASCADE")]),
    (" ON UPDATE CASCADE", [("onupdate", "CASCADE")]),
    (" ON UPDATE RESTRICT ON DELETE SET NULL", [("onupdate", "RESTRICT"), ("ondelete", "SET NULL")]),
    (" ON DELETE SET DEFAULT ON UPDATE CASCADE", [("onupdate", "CASCADE"), ("ondelete", "SET DEFAULT")]),
    (" ON DELETE SET NULL (a)", [("ondelete", "SET NULL (a)")]),
    (" ON UPDATE NO ACTION ON DELETE NO ACTION", []),
    (" ON UPDATE NO ACTION ON DELETE CASCADE", [("ondelete", "CASCADE")]),
    (" MATCH FULL ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED",
     [("ondelete", "CASCADE"), ("initially", "DEFERRED"), ("deferrable", True), ("match", "FULL")]),
    (" NOT DEFERRABLE", [("deferrable", False)]),
    (" DEFERRABLE INITIALLY IMMEDIATE", [("initially", "IMMEDIATE"), ("deferrable", True)]),
]


@pytest.mark.parametrize("pattern", [None, PERIOD_PATTERN], ids=["installed", "period"])
@pytest.mark.parametrize("clauses,expected", OPTIONS, ids=[o[0].strip() or "none" for o in OPTIONS])
def test_options_are_read_by_keyword(fk_dialect, pattern, clauses, expected):
    # The ON clauses may come in either order: each action goes with its own keyword.
    if pattern is not None:
        fk_dialect._fk_regex_pattern = re.compile(pattern)
    assert options_of(fk_dialect, "FOREIGN KEY (a) REFERENCES p(id)" + clauses) == expected


def test_installed_pattern_has_a_known_layout():
    assert duckdb_engine.Dialect()._fk_regex_pattern.groups in (13, 15)


@pytest.mark.parametrize("clauses,expected", [
    (" ON DELETE CASCADE", [("ondelete", "CASCADE")]),
    (" ON UPDATE CASCADE ON DELETE SET NULL", [("onupdate", "CASCADE"), ("ondelete", "SET NULL")]),
])
def test_options_with_one_group_per_clause(fk_dialect, clauses, expected):
    fk_dialect._fk_regex_pattern = re.compile(CLAUSE_PATTERN)
    assert options_of(fk_dialect, "FOREIGN KEY (a) REFERENCES p(id)" + clauses) == expected


@pytest.mark.parametrize("condef,constrained,table,referred", [
    ("FOREIGN KEY (a,b) REFERENCES p(x,y)", ["a", "b"], "p", ["x,y"]),
    ("FOREIGN KEY (a , b) REFERENCES p(x, y)", ["a", "b"], "p", ["x", "y"]),
    ('FOREIGN KEY ("My Col", b) REFERENCES "Other ""T"""("Id", x)', ["My Col", "b"], 'Other "T"', ["Id", "x"]),
])
def test_column_lists(fk_dialect, condef, constrained, table, referred):
    # Constrained columns split on any blanks around the comma, referred ones only with one after it.
    ((_, [record]),) = reflect_rows(fk_dialect, [("t", "fk", condef, None, None)])
    assert (record["constrained_columns"], record["referred_table"], record["referred_columns"]) == (
        constrained, table, referred)


@pytest.mark.parametrize("target,schema,conschema,ignore,expected", [
    ("s2.p", None, None, False, "s2"),
    ('"My S".p', None, None, False, "My S"),
    ("p", "s2", "s2", False, "s2"),
    ("p", "s2", "other", False, None),
    ("p", None, "main", False, None),
    ("p", "x", "main", True, "x"),
    ("s2.p", None, "other", True, "other"),
    ("s2.p", None, "main", True, None),
])
def test_referred_schema(fk_dialect, target, schema, conschema, ignore, expected):
    rows = [("t", "fk", f"FOREIGN KEY (a) REFERENCES {target}(id)", conschema, None)]
    ((key, [record]),) = reflect_rows(fk_dialect, rows, schema=schema, postgresql_ignore_search_path=ignore)
    assert key == (schema, "t")
    assert record["referred_schema"] == expected


def test_rows_become_records_per_table(fk_dialect):
    rows = [
        ("a", "fk1", "FOREIGN KEY (x) REFERENCES p(id)", "elsewhere", "first"),
        ("a", "fk2", "FOREIGN KEY (y, z) REFERENCES q(m, n) ON DELETE CASCADE", None, None),
        ("b", None, None, None, None),
        ("c", "", None, None, None),
        ("d", "fk3", "FOREIGN KEY (x) REFERENCES p(id)", None, None),
        ("d", None, None, None, None),  # a table's no-key row replaces what came before it
    ]
    conn = Rows(rows)
    result = fk_dialect.get_multi_foreign_keys(conn, "s", ["a", "b"], ObjectScope.ANY, ObjectKind.ANY,
                                               info_cache={})
    assert isinstance(result, type({}.items()))
    result = list(result)
    assert [key for key, _ in result] == [("s", "a"), ("s", "b"), ("s", "c"), ("s", "d")]
    assert [records for _, records in result][1:] == [[], [], []]
    first, second = result[0][1]
    assert list(first) == ["name", "constrained_columns", "referred_schema", "referred_table", "referred_columns",
                           "options", "comment"]
    assert first == {"name": "fk1", "constrained_columns": ["x"], "referred_schema": None, "referred_table": "p",
                     "referred_columns": ["id"], "options": {}, "comment": "first"}
    assert (second["name"], second["constrained_columns"], second["options"]) == ("fk2", ["y", "z"],
                                                                                 {"ondelete": "CASCADE"})
    ((query, params),) = conn.executed
    assert params == {"filter_names": ["a", "b"]}
    assert str(query) == str(fk_dialect._foreing_key_query("s", True, ObjectScope.ANY, ObjectKind.ANY))


@pytest.mark.parametrize("rows,pattern,error,message", [
    ([("t", "fk", "CHECK (x > 0)", None, None)], None, AttributeError, "'NoneType' object has no attribute 'groups'"),
    ([("t", "fk", "FOREIGN KEY (a) REFERENCES p(id)", None)], None, ValueError,
     "not enough values to unpack (expected 5, got 4)"),
    ([("t", "fk", "FOREIGN KEY (a) REFERENCES p(id)", None, None)], HEAD + MATCH + KEYWORD_CLAUSES + TAIL + "(x)?",
     ValueError, "too many values to unpack (expected 13)"),
])
def test_what_cannot_be_read_raises(fk_dialect, rows, pattern, error, message):
    if pattern is not None:
        fk_dialect._fk_regex_pattern = re.compile(pattern)
    with pytest.raises(error, match=re.escape(message)):
        reflect_rows(fk_dialect, rows)
