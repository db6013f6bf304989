"""Column and foreign-key reflection through the patched duckdb_engine dialect."""

import inspect as pyinspect
import importlib
import json
import os
import re
import shutil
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
    {"name": "orders_customer_name_customer_country_name_country_fkey",
     "constrained_columns": ["customer_name", "customer_country"], "referred_schema": None,
     "referred_table": "customers", "referred_columns": ["name", "country"], "options": {}},
    {"name": "orders_sku_sku_fkey", "constrained_columns": ["sku"], "referred_schema": None,
     "referred_table": "products", "referred_columns": ["sku"], "options": {}},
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




@pytest.fixture(params=["compiled", "reference"])
def engine(request, restore_dialect, database):
    build = patches if request.param == "compiled" else importlib.import_module("tests.reference.patches")
    build.patch_duckdb()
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
elif mode.startswith("only:"):
    from velmora.dbproxies.duckdb_vlm import patches
    getattr(patches, mode[len("only:"):])()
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

    # SQLAlchemy's PostgreSQL column query reads pg_collation, which DuckDB 1.4 has not got; 1.5 has
    # one, enough for 2.0's query, not for 2.1's.  With it, no schema means every schema's tables.
    if DUCKDB_LINE >= (1, 5) and not ON_21:
        assert before["multi_columns"]["ok"] == sorted(MAIN_TABLES + ["offices", "regions"])
    else:
        for name in ("columns", "multi_columns", "reflect"):
            assert before[name]["error"] == "ProgrammingError"
            assert "pg_collation" in before[name]["message"]
    assert after["columns"]["ok"] == [
        ["id", "INTEGER", False, "nextval('customer_ids')", None],
        ["name", "VARCHAR", False, None, "Full name"],
        ["country", "VARCHAR", True, "'NL'", None],
    ]
    # Without a schema, the default schema only: sales.offices and sales.regions stay out.
    assert after["multi_columns"]["ok"] == sorted(MAIN_TABLES)
    assert after["reflect"]["ok"] == [["orders", "customer_country", "customers.country"],
                                      ["orders", "customer_name", "customers.name"],
                                      ["orders", "sku", "products.sku"]]
    # The dialect's own foreign-key reflection names each key by its definition text, the
    # patched one by DuckDB's name for it; both read the same columns here.
    assert after["foreign_keys"]["ok"] == ORDERS_FKS
    if ON_21:
        # 2.1's foreign-key query casts to REGCLASS, a type DuckDB has not got.
        assert before["foreign_keys"]["error"] == "ProgrammingError"
        assert "REGCLASS" in before["foreign_keys"]["message"]
        return
    assert before["foreign_keys"]["ok"][0]["name"].startswith("FOREIGN KEY (customer_name, customer_country)")
    # (The dialect alone gives each key a "comment" entry, which DuckDB cannot keep.)
    assert [dict(fk, name=None, comment=None) for fk in before["foreign_keys"]["ok"]] == [
        dict(fk, name=None, comment=None) for fk in ORDERS_FKS]


def test_each_patch_stands_alone(database, tmp_path):
    # Each public patch function applied on its own, in a process of its own,
    # breaks no reflection that works without it; the foreign-key reader and
    # the query whose rows it reads come together, whichever is applied.
    names = [name for name in patch_names(patches)
             if name != "patch_duckdb" and SQLALCHEMY_LINE >= LATER_LINES.get(name, SQLALCHEMY_LINE)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    children = {}
    for name in names:
        # A copy each: the children run side by side, and each opens its file to write.
        copy = shutil.copy(database, tmp_path / (name + ".duckdb"))
        children[name] = subprocess.Popen([sys.executable, "-c", BEFORE_AFTER, str(copy), "only:" + name], env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    before = reflect_in_child(database, "unpatched")
    for name, child in children.items():
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, (name, err)
        alone = json.loads(out.splitlines()[-1])
        for call, outcome in before.items():
            if "ok" in outcome:
                assert "ok" in alone[call], (name, call, alone[call])
        if name in ("patch_get_multi_foreign_keys", "patch_foreign_key_query"):
            # (A "comment" entry too: without patch_postgresql_reflection the dialect says it keeps them.)
            assert [dict(fk, comment=None) for fk in alone["foreign_keys"].get("ok", [alone])] == [
                dict(fk, comment=None) for fk in ORDERS_FKS], name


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
        {"name": "offices_region_code_fkey", "constrained_columns": ["region"],
         "referred_schema": "sales", "referred_table": "regions", "referred_columns": ["code"], "options": {}}]
    multi = dict(insp.get_multi_foreign_keys(schema="sales"))
    assert list(multi) == [("sales", "offices"), ("sales", "regions")] and multi[("sales", "regions")] == []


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
    assert {"pg_attribute", "pg_class", "pg_attrdef", "format_type"} <= set(seen)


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


def fk_row(table="t", name="fk", columns=("a",), conschema=None, referred="p", referred_columns=("id",),
           comment=None):
    """One row as the foreign-key query gives it: lists of names as DuckDB keeps them."""
    return (table, name, list(columns), conschema, referred, list(referred_columns), comment)


@pytest.mark.parametrize("columns,referred,referred_columns", [
    (["a", "b"], "p", ["x", "y"]),
    # names that definition text would have to quote, split or escape come through as they are
    (["a,b", "My Col"], "Space Parent", ["the id", 'q"t']),
    (["parent", "k"], "t", ["id", "k"]),          # a composite self reference
])
def test_column_lists_come_as_duckdb_keeps_them(fk_dialect, columns, referred, referred_columns):
    row = fk_row(columns=columns, referred=referred, referred_columns=referred_columns)
    ((_, [record]),) = reflect_rows(fk_dialect, [row])
    assert (record["constrained_columns"], record["referred_table"], record["referred_columns"]) == (
        columns, referred, referred_columns)
    # The record's lists are its own, not the row's.
    assert record["constrained_columns"] is not row[2] and record["referred_columns"] is not row[5]


@pytest.mark.parametrize("schema,conschema,ignore,expected", [
    (None, "main", False, None),
    ("s2", "s2", False, "s2"),
    ("db.s2", "s2", False, "db.s2"),
    (None, "main", True, None),
    ("x", "main", True, "x"),
    ("s2", "s2", True, "s2"),
    (None, "other", True, "other"),
])
def test_referred_schema(fk_dialect, schema, conschema, ignore, expected):
    # DuckDB's foreign keys refer to a table of their own schema: the one asked for.
    ((key, [record]),) = reflect_rows(fk_dialect, [fk_row(conschema=conschema)], schema=schema,
                                      postgresql_ignore_search_path=ignore)
    assert key == (schema, "t")
    assert record["referred_schema"] == expected


def test_rows_become_records_per_table(fk_dialect):
    rows = [
        fk_row("a", "fk1", ["x"], "s", "p", ["id"], "first"),
        fk_row("a", "fk2", ["y", "z"], "s", "q", ["m", "n"]),
        ("b", None, None, None, None, None, None),
        ("c", "", None, None, None, None, None),
        fk_row("d", "fk3"),
        ("d", None, None, None, None, None, None),  # a table's no-key row replaces what came before it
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
    assert first == {"name": "fk1", "constrained_columns": ["x"], "referred_schema": "s", "referred_table": "p",
                     "referred_columns": ["id"], "options": {}, "comment": "first"}
    assert (second["name"], second["constrained_columns"], second["referred_columns"]) == ("fk2", ["y", "z"],
                                                                                           ["m", "n"])
    assert first["options"] is not second["options"]
    ((query, params),) = conn.executed
    assert params == {"filter_names": ["a", "b"]}
    assert str(query) == str(fk_dialect._foreing_key_query("s", True, ObjectScope.ANY, ObjectKind.ANY))


@pytest.mark.parametrize("rows,error,message", [
    ([("t", "fk", "FOREIGN KEY (a) REFERENCES p(id)", None, None)], ValueError,
     "not enough values to unpack (expected 7, got 5)"),
    ([fk_row() + (None,)], ValueError, "too many values to unpack (expected 7)"),
    ([("t", "fk", 3, None, "p", ["id"], None)], TypeError, "'int' object is not iterable"),
])
def test_what_cannot_be_read_raises(fk_dialect, rows, error, message):
    with pytest.raises(error, match=re.escape(message)):
        reflect_rows(fk_dialect, rows)


# ------------------------------------------- compiled and plain twins --

_ABSENT = object()


def patch_names(mod):
    return [name for name in vars(mod) if name.startswith("patch")]


def patched_classes():
    from duckdb_engine import datatypes
    return (duckdb_engine.Dialect, datatypes.HugeInteger, datatypes.UHugeInteger, datatypes.VarInt)


def function_shape(func):
    """What a caller or an introspection tool can see of a function, its module aside."""
    code = func.__code__
    collectors = code.co_flags & (pyinspect.CO_VARARGS | pyinspect.CO_VARKEYWORDS)
    nargs = code.co_argcount + code.co_kwonlyargcount + bin(collectors).count("1")
    return (func.__name__, func.__qualname__, str(pyinspect.signature(func)), pyinspect.getdoc(func),
            func.__defaults__, func.__kwdefaults__, func.__annotations__,
            code.co_name, code.co_qualname, code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount,
            code.co_varnames[:nargs], code.co_freevars, collectors | (code.co_flags & pyinspect.CO_NESTED))


def installed_shape(value):
    if isinstance(value, dict):
        return {key: installed_shape(item) for key, item in value.items()}
    if isinstance(value, type) and value.__module__ in (patches.__name__, "tests.reference.patches"):
        # A class a patch makes: its name, bases, docstring and methods.
        return (value.__name__, value.__qualname__, value.__bases__, pyinspect.getdoc(value),
                {name: installed_shape(item) for name, item in vars(value).items()
                 if name not in ("__module__", "__dict__", "__weakref__")})
    if isinstance(value, property):
        return ("property", function_shape(value.fget))
    if hasattr(value, "__code__"):
        shape = function_shape(value)
        if value.__name__ in ("patched_bind_processor", "patched_result_processor"):
            # The processors they make are functions of their own.
            made = value(None, None) if value.__name__ == "patched_bind_processor" else value(None, None, None)
            shape += (function_shape(made),)
        return shape
    return value


# The patches made for a later SQLAlchemy line than the installed one: they
# import what only that line has, and patch_duckdb() applies them there alone.
LATER_LINES = {"patch_sqlalchemy_21_reflection": (2, 1)}
SQLALCHEMY_LINE = tuple(int(part) for part in sqlalchemy.__version__.split(".")[:2])
ON_21 = SQLALCHEMY_LINE >= (2, 1)
DUCKDB_LINE = tuple(int(part) for part in duckdb.__version__.split(".")[:2])


def what_each_patch_installs(mod):
    classes = patched_classes()
    saved = {cls: dict(vars(cls)) for cls in classes}
    found = {}
    for name in patch_names(mod):
        if name == "patch_duckdb" or SQLALCHEMY_LINE < LATER_LINES.get(name, SQLALCHEMY_LINE):
            continue
        getattr(mod, name)()
        for cls in classes:
            for attr, value in list(vars(cls).items()):
                if saved[cls].get(attr, _ABSENT) is not value:
                    found[(name, cls.__name__, attr)] = installed_shape(value)
                    # Undone at once, so the next patch's changes stand out on their own.
                    if attr in saved[cls]:
                        setattr(cls, attr, saved[cls][attr])
                    else:
                        delattr(cls, attr)
    return found


def test_every_patch_matches_its_plain_twin(restore_dialect):
    from tests.reference import patches as reference

    names = patch_names(patches)
    assert names == patch_names(reference)
    for name in names:
        assert function_shape(getattr(patches, name)) == function_shape(getattr(reference, name)), name
    compiled, twin = what_each_patch_installs(patches), what_each_patch_installs(reference)
    assert compiled.keys() == twin.keys()
    for key, shape in compiled.items():
        assert shape == twin[key], key
    # Every reflection method SQLAlchemy asks about by its code is one of the dialect's own now.
    assert {attr for _, cls, attr in compiled if cls == "Dialect"} >= {
        "connect", "get_multi_foreign_keys", "get_multi_columns", "_columns_query", "_reflect_type",
        "_foreing_key_query", "_pg_class_filter_scope_schema", "_constraint_query", "_index_query"}


def test_the_foreign_key_patch_carries_its_banner():
    from tests.reference import patches as reference

    for func in (patches.patch_get_multi_foreign_keys, reference.patch_get_multi_foreign_keys):
        lines = pyinspect.getdoc(func).splitlines()
        assert re.fullmatch(r"\*{20,}", lines[0]) and lines[-1] == lines[0]
        text = " ".join(lines[1:-1])
        assert "DuckDB dialect" in text and "PostgreSQL dialect" in text
        assert "get_multi_foreign_keys of class PGDialect_psycopg2 in sqlalchemy.dialects.postgresql.psycopg2" \
            in text
