"""The patch installer and the MotherDuck connect patch of the duckdb_engine dialect."""

import collections
import copy
import inspect
import json
import os
import re
import subprocess
import sys

import duckdb
import duckdb_engine
import pytest
import sqlalchemy
from sqlalchemy import create_engine
from sqlalchemy.pool import NullPool

from velmora.dbproxies.duckdb_vlm import patches
from velmora.dbproxies.duckdb_vlm import vantrel

USER_AGENT = f"duckdb_engine/{duckdb_engine.__version__}(sqlalchemy/{duckdb_engine.sqlalchemy_version})"
_ABSENT = object()

# The patch functions in the order patch_duckdb applies them.
PATCHES = ["patch_duckdb_engine_connect_motherduck__saas_mode", "patch_get_multi_foreign_keys", "patch_columns_query",
           "patch_pg_class_filter_scope_schema", "patch_foreign_key_query", "patch_constraint_queries",
           "patch_postgresql_reflection", "patch_get_multi_columns", "patch_reflect_type",
           "patch_supports_native_decimal", "patch_wide_integer_types", "patch_backslash_escapes",
           "patch_autoincrement_keys", "patch_type_compiler", "patch_row_counts"]
# Applied last, on the SQLAlchemy line they are made for.
LINE_PATCHES = ["patch_sqlalchemy_21_reflection"]
ON_21 = tuple(int(part) for part in sqlalchemy.__version__.split(".")[:2]) >= (2, 1)
APPLIED_PATCHES = PATCHES + (LINE_PATCHES if ON_21 else [])
APPLIED = "Applied DuckDB patches: " + ", ".join(APPLIED_PATCHES)


@pytest.fixture
def patched(restore_dialect):
    patches.patch_duckdb()


class FakeConnection:
    """Stands in for a DuckDB connection: records what is run on it, in order.

    Its cursors are itself; it answers every query with one unlocked row."""

    def __init__(self, calls):
        self.calls = calls

    def execute(self, sql):
        self.calls.append(("execute", sql))
        return self

    def fetchone(self):
        return (False,)

    def fetchall(self):
        return [("enable_logging",), ("range",)]

    def cursor(self):
        self.calls.append(("cursor",))
        return self

    def register_filesystem(self, filesystem):
        self.calls.append(("register_filesystem", filesystem))


@pytest.fixture
def fake_connect(monkeypatch):
    """duckdb.connect replaced on the module (the patch captured the module, not the function)."""
    duckdb_engine.get_core_config()  # cached; it opens a real connection the first time
    calls = []

    def connect(*args, **kwargs):
        calls.append(("connect", args, kwargs))
        return FakeConnection(calls)

    monkeypatch.setattr(duckdb, "connect", connect)
    return calls


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


# ---------------------------------------------------------------- module --

def test_import_loads_only_logging():
    script = r"""
import json, sys
sys.modules["duckdb"] = sys.modules["duckdb_engine"] = None
before = set(sys.modules)
from velmora.dbproxies.duckdb_vlm import patches
loaded = sorted(set(sys.modules) - before)
names = [n for n in vars(patches) if not n.startswith("__")]
try:
    patches.patch_duckdb()
    error = None
except ImportError as e:
    error = type(e).__name__
print(json.dumps({"loaded": loaded, "names": names, "error": error, "logging": "logging" in sys.modules}))
"""
    out = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True, text=True,
                         check=True)
    result = json.loads(out.stdout)
    foreign = [m for m in result["loaded"]
               if m.split(".")[0] in ("duckdb", "duckdb_engine", "sqlalchemy", "pyramid")
               or m.startswith(("velmora.dbproxies.duckdb_vlm.vantrel", "velmora.dbproxies.duckdb_vlm.constants"))]
    assert foreign == []
    assert result["logging"]
    assert result["names"] == ["logging", "log", "patch_duckdb"] + PATCHES + LINE_PATCHES
    # Without duckdb the module still imports; applying the patches is what fails.
    assert result["error"] == "ModuleNotFoundError"


def test_module_functions():
    assert patches.log.name == "velmora"
    for name in ["patch_duckdb"] + PATCHES + LINE_PATCHES:
        func = getattr(patches, name)
        assert (func.__name__, func.__qualname__, func.__module__) == (name, name, patches.__name__)
        assert func.__globals__ is vars(patches)
        assert str(inspect.signature(func)) == "()"
    doc = patches.patch_duckdb_engine_connect_motherduck__saas_mode.__doc__
    assert doc.endswith(".") and ". " not in doc and "\n\n" not in doc and "saas_mode" in doc and "query string" in doc


# ---------------------------------------------------------- patch_duckdb --

def test_patch_duckdb_calls_the_module_globals_in_order_and_logs(monkeypatch, velmora_log):
    called = []

    def fake(name):
        def patch():
            called.append(name)
            return "ignored"
        patch.__name__ = name
        return patch

    fake_names = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
                  "twelve", "thirteen", "fourteen", "fifteen", "sixteen"][:len(APPLIED_PATCHES)]
    for global_name, fake_name in zip(APPLIED_PATCHES, fake_names, strict=True):
        monkeypatch.setattr(patches, global_name, fake(fake_name))
    assert patches.patch_duckdb() is None
    assert called == fake_names
    assert velmora_log() == [("DEBUG", "Applied DuckDB patches: " + ", ".join(fake_names))]


def test_patch_duckdb_stops_at_a_failing_patch(monkeypatch, velmora_log, restore_dialect):
    def broken():
        raise RuntimeError("no dialect")

    before = vars(duckdb_engine.Dialect).get("_columns_query", _ABSENT)
    monkeypatch.setattr(patches, "patch_get_multi_foreign_keys", broken)
    with pytest.raises(RuntimeError, match="no dialect"):
        patches.patch_duckdb()
    assert duckdb_engine.Dialect.connect.__name__ == "patched_connect"
    assert vars(duckdb_engine.Dialect).get("_columns_query", _ABSENT) is before
    assert velmora_log() == []


class Like:
    """Equal to whatever ``test`` accepts: for closure cells made anew by each application."""

    def __init__(self, test):
        self.test = test

    def __eq__(self, other):
        return self.test(other)


def _closures():
    import threading
    from sqlalchemy import select, sql, types
    from duckdb_engine import datatypes
    from sqlalchemy.dialects.postgresql import ARRAY, BIT, ENUM, TIME, TIMESTAMP, pg_catalog
    from sqlalchemy.dialects.postgresql import base as pg_base
    from sqlalchemy.dialects.postgresql.base import PGDialect
    from sqlalchemy.dialects.postgresql.types import OID, REGCLASS
    from sqlalchemy.engine.reflection import ObjectScope, ReflectionDefaults
    from sqlalchemy.sql import bindparam
    from velmora.dbproxies.duckdb_vlm.constants import MOTHERDUCK_DB_PREFIX, STATEMENT_TIMEOUT

    return {
        "connect": [duckdb_engine.ConnectionWrapper, MOTHERDUCK_DB_PREFIX, STATEMENT_TIMEOUT,
                    Like(lambda c: isinstance(c, type) and c.__name__ == "SealedConnection"),
                    duckdb_engine.__version__, duckdb_engine.apply_config, vantrel.check_dbname_prefix, duckdb,
                    duckdb_engine.get_core_config, os, duckdb_engine.sqlalchemy_version,
                    duckdb_engine.supports_user_agent, threading],
        "get_multi_foreign_keys": [ReflectionDefaults, collections.defaultdict],
        "_columns_query": [OID, REGCLASS, bindparam, select, sql, types],
        "_pg_class_filter_scope_schema": [ObjectScope, select, sql],
        "_foreing_key_query": [bindparam, select, sql],
        # SQLAlchemy 2.1 reflects the types through its loader of named types.
        "get_multi_columns": ([pg_base._NamedTypeLoader] if ON_21 else []) + [pg_catalog, select, sql],
        "_reflect_type": [ARRAY, BIT, ENUM, datatypes.Map, PGDialect, datatypes.Struct, TIME, TIMESTAMP, datatypes.Union,
                          datatypes.VarInt, types],
    }


REPLACEMENTS = [
    ("connect", "patch_duckdb_engine_connect_motherduck__saas_mode", "patched_connect",
     "(self, *cargs: 'Any', **cparams: 'Any') -> 'ConnectionWrapper'"),
    ("get_multi_foreign_keys", "patch_get_multi_foreign_keys", "patched_get_multi_foreign_keys",
     "(self, connection, schema, filter_names, scope, kind, postgresql_ignore_search_path=False, **kw)"),
    ("_columns_query", "patch_columns_query", "_columns_query", "(self, schema, has_filter_names, scope, kind)"),
    ("_pg_class_filter_scope_schema", "patch_pg_class_filter_scope_schema", "_pg_class_filter_scope_schema",
     "(self, query, schema, scope, pg_class_table=None)"),
    ("_foreing_key_query", "patch_foreign_key_query", "_foreing_key_query",
     "(self, schema, has_filter_names, scope, kind)"),
    ("get_multi_columns", "patch_sqlalchemy_21_reflection" if ON_21 else "patch_get_multi_columns",
     "patched_get_multi_columns", "(self, connection, schema=None, filter_names=None, scope=None, kind=None, **kw)"),
    ("_reflect_type", "patch_sqlalchemy_21_reflection" if ON_21 else "patch_reflect_type", "patched_reflect_type",
     "(self, format_type, named_type_loader, type_description, collation, collation_schema=None)" if ON_21
     else "(self, format_type, domains, enums, type_description, collation)"),
]


@pytest.mark.parametrize("attr,patch_name,name,signature", REPLACEMENTS, ids=[r[0] for r in REPLACEMENTS])
def test_replacements_are_installed_as_nested_functions(velmora_log, restore_dialect, attr, patch_name, name,
                                                       signature):
    patches.patch_duckdb()
    func = vars(duckdb_engine.Dialect)[attr]
    assert (func.__name__, func.__qualname__) == (name, f"{patch_name}.<locals>.{name}")
    assert func.__module__ == "velmora.dbproxies.duckdb_vlm.patches"
    assert func.__globals__ is vars(patches)
    assert str(inspect.signature(func)) == signature
    assert [cell.cell_contents for cell in func.__closure__] == _closures()[attr]
    # Stored on the class it binds like a def: the dialect arrives as self.
    dialect = duckdb_engine.Dialect()
    bound = getattr(dialect, attr)
    assert bound.__self__ is dialect and bound.__func__ is func
    # Applying again makes a new function that takes the old one's place.
    getattr(patches, patch_name)()
    assert vars(duckdb_engine.Dialect)[attr] is not func
    assert vars(duckdb_engine.Dialect)[attr].__qualname__ == func.__qualname__
    assert velmora_log() == [("DEBUG", APPLIED)]


def test_replacement_docstrings(patched):
    assert duckdb_engine.Dialect.connect.__annotations__ == {"cargs": "Any", "cparams": "Any",
                                                             "return": "ConnectionWrapper"}
    doc = duckdb_engine.Dialect.get_multi_foreign_keys.__doc__
    assert re.search(r"^\s*\*{20,}\s*$", doc, re.M)
    assert "PGDialect_psycopg2" in doc and "sqlalchemy.dialects.postgresql.psycopg2" in doc
    assert "get_multi_foreign_keys" in doc and "PostgreSQL" in doc


@pytest.mark.parametrize("patch_name,blocked,attr", [
    ("patch_duckdb_engine_connect_motherduck__saas_mode", "velmora.dbproxies.duckdb_vlm.constants", "connect"),
    ("patch_get_multi_foreign_keys", "duckdb_engine", "get_multi_foreign_keys"),
    ("patch_columns_query", "sqlalchemy.sql", "_columns_query"),
    ("patch_pg_class_filter_scope_schema", "sqlalchemy.engine.reflection", "_pg_class_filter_scope_schema"),
    ("patch_foreign_key_query", "sqlalchemy.sql", "_foreing_key_query"),
    ("patch_constraint_queries", "sqlalchemy.sql", "_index_query"),
    ("patch_postgresql_reflection", "sqlalchemy.dialects.postgresql.base", "get_indexes"),
    ("patch_get_multi_columns", "duckdb_engine", "get_multi_columns"),
    ("patch_reflect_type", "duckdb_engine.datatypes", "_reflect_type"),
    ("patch_supports_native_decimal", "duckdb_engine", "supports_native_decimal"),
    ("patch_backslash_escapes", "duckdb_engine", "_backslash_escapes"),
    ("patch_autoincrement_keys", "duckdb_engine", "ddl_compiler"),
    ("patch_type_compiler", "duckdb_engine", "type_compiler_cls"),
])
def test_failed_import_changes_nothing(monkeypatch, restore_dialect, patch_name, blocked, attr):
    # The blocked module is each patch's last import: every import runs before the class is touched.
    before = vars(duckdb_engine.Dialect).get(attr, _ABSENT)
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ImportError):
        getattr(patches, patch_name)()
    assert vars(duckdb_engine.Dialect).get(attr, _ABSENT) is before


# ------------------------------------------------------- patched_connect --

@pytest.mark.parametrize("database,config,connstr,left", [
    ("md:mydb", {"motherduck_token": "t0k", "saas_mode": True}, "md:mydb?motherduck_token=t0k&saas_mode=True", {}),
    # the prefix in any case; token before saas_mode whatever the configuration's order
    ("MD:MyDb", {"saas_mode": "true", "access_mode": "READ_ONLY", "motherduck_token": "t"},
     "MD:MyDb?motherduck_token=t&saas_mode=true", {"access_mode": "READ_ONLY"}),
    ("md:mydb", {"saas_mode": False}, "md:mydb?", {}),
    ("md:mydb", {"saas_mode": True, "motherduck_token": ""}, "md:mydb?saas_mode=True", {}),
    ("md:", {"saas_mode": None, "motherduck_token": "a b&c=d"}, "md:?motherduck_token=a b&c=d", {}),
])
def test_motherduck_path_moves_token_and_saas_mode_into_the_database_string(
        patched, fake_connect, database, config, connstr, left):
    engine_config = copy.deepcopy(config)
    result = duckdb_engine.Dialect().connect("cargs-are-dropped", database=database, config=engine_config,
                                             url_config={}, read_only=True)
    assert fake_connect == [("connect", (connstr,), {"config": {**left, "custom_user_agent": USER_AGENT}})]
    assert isinstance(result, duckdb_engine.ConnectionWrapper)
    assert engine_config == config


@pytest.mark.parametrize("database,config", [
    ("local.duckdb", {"saas_mode": True, "motherduck_token": "t"}),
    ("md:mydb", {"motherduck_token": "t"}),
    (":memory:db", {}),
    (None, {"motherduck_token": "t"}),  # untested without saas_mode: duckdb.connect gets it as it is
])
def test_ordinary_path_passes_everything_on(patched, fake_connect, database, config):
    duckdb_engine.Dialect().connect("positional", database=database, config=dict(config), read_only=True)
    assert fake_connect == [("connect", ("positional",), {
        "database": database, "config": {**config, "custom_user_agent": USER_AGENT}, "read_only": True}),
        ("cursor",)]


def test_motherduck_check_needs_a_string_database(patched, fake_connect):
    with pytest.raises(AttributeError):
        duckdb_engine.Dialect().connect(database=None, config={"saas_mode": True})
    assert fake_connect == []


def test_settings_split_between_connect_and_apply_config(patched, fake_connect):
    filesystem = object()
    engine_config = {"threads": 1, "my_extension_setting": "x", "memory_limit": "1GB"}
    url_config = {"threads": "2", "other_setting": 3}
    cparams = {"database": "f.duckdb", "config": engine_config, "url_config": url_config,
               "preload_extensions": ["a", "b"], "register_filesystems": [filesystem]}
    for _ in range(2):
        duckdb_engine.Dialect().connect(**cparams)
    first = fake_connect[:len(fake_connect) // 2]
    assert first == [
        # the URL wins; only core settings reach duckdb.connect
        ("connect", (), {"database": "f.duckdb",
                         "config": {"threads": "2", "memory_limit": "1GB", "custom_user_agent": USER_AGENT}}),
        ("execute", "LOAD a"),
        ("execute", "LOAD b"),
        ("register_filesystem", filesystem),
        # the rest afterwards, in configuration order
        ("execute", "SET my_extension_setting = 'x'"),
        ("execute", "SET other_setting = 3"),
        ("cursor",),
    ]
    assert fake_connect[len(first):] == first
    assert engine_config == {"threads": 1, "my_extension_setting": "x", "memory_limit": "1GB"}
    assert url_config == {"threads": "2", "other_setting": 3}
    assert cparams["preload_extensions"] == ["a", "b"] and cparams["register_filesystems"] == [filesystem]


@pytest.mark.parametrize("supported,configured,expected", [
    (True, None, USER_AGENT),
    (True, "my-app/1.0", USER_AGENT + " my-app/1.0"),
    (False, None, None),
    (False, "my-app/1.0", "my-app/1.0"),
])
def test_user_agent(monkeypatch, restore_dialect, fake_connect, supported, configured, expected):
    # Captured when the patch is applied, not read at connect time.
    monkeypatch.setattr(duckdb_engine, "supports_user_agent", supported)
    patches.patch_duckdb_engine_connect_motherduck__saas_mode()
    monkeypatch.setattr(duckdb_engine, "supports_user_agent", not supported)
    config = {} if configured is None else {"custom_user_agent": configured}
    duckdb_engine.Dialect().connect(database="md:db", config=config)
    passed = fake_connect[0][2]["config"]
    assert passed.get("custom_user_agent") == expected


def test_steps_after_connecting_propagate(patched, monkeypatch):
    duckdb_engine.get_core_config()

    class Refusing(FakeConnection):
        def execute(self, sql):
            raise duckdb.CatalogException(f"cannot run {sql}")

    monkeypatch.setattr(duckdb, "connect", lambda *a, **k: Refusing([]))
    with pytest.raises(duckdb.CatalogException, match="cannot run LOAD nope"):
        duckdb_engine.Dialect().connect(database=":memory:", preload_extensions=["nope"])


def test_real_engine_connects_through_the_patch(patched, tmp_path):
    config = {"threads": 1, "enable_external_access": False, "lock_configuration": True}
    snapshot = copy.deepcopy(config)
    duckdb.connect(str(tmp_path / "real.duckdb")).close()
    engine = create_engine(f"duckdb:///{tmp_path / 'real.duckdb'}?threads=3",
                           connect_args={"config": config}, poolclass=NullPool)
    assert engine.dialect.connect.__func__ is vars(duckdb_engine.Dialect)["connect"]
    for _ in range(3):
        with engine.connect() as conn:
            # Read beneath the statement check, which refuses current_setting.
            threads, locked = conn.connection.dbapi_connection._ConnectionWrapper__c._connection.execute(
                "SELECT current_setting('threads'), current_setting('lock_configuration')").fetchone()
            agent = conn.exec_driver_sql("PRAGMA user_agent").scalar()
            assert (threads, locked) == (3, True)
            assert USER_AGENT in agent
    assert config == snapshot
    assert dict(engine.url.query) == {"threads": "3"}


# ------------------------------------------- one database per engine --

def host_engine(name, read_only=False):
    from velmora_host_testing import make_db_config, make_ini_settings

    cls = vantrel.DuckDBVantrel
    db = make_db_config(name)
    ini = make_ini_settings([db], proc_uids=[1, 2] if read_only else None)
    return create_engine(cls.get_connection_string(ini, db),
                         **cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=name))


@pytest.fixture
def counted_connect(monkeypatch):
    """duckdb.connect, counting its calls."""
    duckdb_engine.get_core_config()  # cached; its first call opens a connection of its own to :memory:
    calls = []
    real = duckdb.connect

    def connect(*args, **kwargs):
        calls.append(kwargs.get("database", args[0] if args else None))
        return real(*args, **kwargs)

    monkeypatch.setattr(duckdb, "connect", connect)
    return calls


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
def test_an_engine_opens_its_database_once(patched, make_duckdb, counted_connect, read_only):
    path = make_duckdb()
    counted_connect.clear()
    engine = host_engine(path, read_only)
    try:
        for _ in range(5):
            with engine.connect() as con:
                assert con.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
        assert counted_connect == [path]
        # Each connection is a transaction of its own: one that is open does not see another's rows.
        with engine.connect() as one, engine.connect() as two:
            if not read_only:
                one.exec_driver_sql("INSERT INTO t VALUES (3, 'c')")
                assert two.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
                one.commit()
                two.rollback()
                assert two.exec_driver_sql("SELECT count(*) FROM t").scalar() == 3
        # Disposing of the engine lets the database go; the next connection opens it anew.
        engine.dispose()
        with engine.connect() as con:
            con.exec_driver_sql("SELECT 1")
        assert counted_connect == [path, path]
    finally:
        engine.dispose()


def test_other_connect_arguments_get_their_own_root(patched, make_duckdb, counted_connect):
    path = make_duckdb()
    counted_connect.clear()
    dialect = duckdb_engine.Dialect()
    config = {"enable_external_access": False, "lock_configuration": True, "access_mode": "READ_WRITE"}
    for threads in (1, 1, 2):
        dialect.connect(database=path, config=dict(config, threads=threads)).close()
    assert counted_connect == [path, path]


RELEASE_CHILD = r"""
import subprocess, sys, gc, warnings
warnings.simplefilter("ignore")
sys.path[:0] = sys.argv[3:]
import test_patches_connect as t
from velmora.dbproxies.duckdb_vlm import patches
patches.patch_duckdb()
engine = t.host_engine(sys.argv[1], read_only=sys.argv[2] == "ro")
import sqlalchemy
with engine.connect() as con:
    con.exec_driver_sql("SELECT count(*) FROM t").scalar()
    sqlalchemy.inspect(con).get_columns("t")      # reflection caches keep the dialect alive
opener = [sys.executable, "-c", "import duckdb, sys; duckdb.connect(sys.argv[1]).execute("
          "'INSERT INTO t VALUES (7, 7)').close()", sys.argv[1]]
held = subprocess.run(opener, capture_output=True, text=True)
engine.dispose()
del engine, con
gc.collect()
released = subprocess.run(opener, capture_output=True, text=True)
print(held.returncode, released.returncode, released.stderr[-300:].replace(chr(10), " "))
"""


@pytest.mark.parametrize("mode", ["rw", "ro"])
def test_a_disposed_engine_releases_its_file(make_duckdb, mode):
    path = make_duckdb()
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", RELEASE_CHILD, path, mode, here], env=child_env(),
                         capture_output=True, text=True, check=True, timeout=120)
    held, released, err = out.stdout.split(" ", 2)
    # While the engine holds a read-write file, another process cannot write it; once disposed of, it can.
    assert (held, released) == ("1" if mode == "rw" else held, "0"), err
    con = duckdb.connect(path, read_only=True)
    assert con.execute("SELECT count(*) FROM t").fetchone() == (3,)
    con.close()


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
@pytest.mark.parametrize("how", ["deleted", "replaced"])
def test_a_deleted_database_is_not_created_anew(patched, make_duckdb, how, read_only):
    import sqlalchemy.exc

    path = make_duckdb()
    engine = host_engine(path, read_only=read_only)
    try:
        with engine.connect() as con:
            assert con.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
        if how == "replaced":
            os.replace(make_duckdb("new.duckdb", sql="CREATE TABLE other (x INTEGER)"), path)
        else:
            os.remove(path)
        for _ in range(2):
            if how == "deleted":
                with pytest.raises(sqlalchemy.exc.OperationalError, match="database file .* does not exist"):
                    engine.connect()
            else:
                # The file now there is the one served, never the deleted one.
                with engine.connect() as con:
                    assert con.exec_driver_sql("SELECT table_name FROM duckdb_tables()").fetchall() == [("other",)]
    finally:
        engine.dispose()
    assert os.path.exists(path) == (how == "replaced")


def test_a_missing_file_is_refused_before_duckdb_creates_it(patched, tmp_path, counted_connect):
    path = str(tmp_path / "never.duckdb")
    config = {"enable_external_access": False, "lock_configuration": True, "access_mode": "READ_WRITE"}
    with pytest.raises(duckdb.IOException, match="does not exist"):
        duckdb_engine.Dialect().connect(database=path, config=config)
    assert counted_connect == [] and not os.path.exists(path)


# ------------------------------------------------ the root's lifecycle --

@pytest.fixture(params=["compiled", "reference"])
def either_patched(request, restore_dialect):
    """The connect patch of the compiled module or of its plain-Python twin."""
    if request.param == "compiled":
        patches.patch_duckdb()
    else:
        from tests.reference import patches as reference
        reference.patch_duckdb_engine_connect_motherduck__saas_mode()
    return request.param


def rows_of(path):
    con = duckdb.connect(path, read_only=True)
    try:
        return con.execute("SELECT id, name FROM t ORDER BY id").fetchall()
    finally:
        con.close()


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
def test_a_file_replaced_under_an_open_connection_is_never_written_through_it(either_patched, make_duckdb, read_only):
    import sqlalchemy.exc

    rows = "INSERT INTO t SELECT i, '{}' FROM range(1, 6) r(i)"
    table = "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR); "
    path = make_duckdb("served.duckdb", sql=table + rows.format("old"))
    engine = host_engine(path, read_only=read_only)

    def delete(con, key):
        if not read_only:
            con.exec_driver_sql("DELETE FROM t WHERE id = ?", (key,))
            con.commit()
        return con.exec_driver_sql("SELECT DISTINCT name FROM t").fetchall()

    try:
        in_flight = engine.connect()
        assert in_flight.exec_driver_sql("SELECT count(*) FROM t").scalar() == 5
        old = path + ".old"
        os.link(path, old)  # the replaced file's inode, kept to look at afterwards
        os.replace(make_duckdb("new.duckdb", sql=table + rows.format("new")), path)
        # The old database is still open through in_flight: DuckDB would hand it out for the path again.
        for _ in range(2):
            with pytest.raises(sqlalchemy.exc.OperationalError, match="was replaced while connections"):
                with engine.connect() as con:
                    delete(con, 1)
        in_flight.close()
        # Once the connections of the old file are closed, the new file is served.
        with engine.connect() as con:
            assert delete(con, 2) == [("new",)]
    finally:
        engine.dispose()
    assert rows_of(old) == [(i, "old") for i in range(1, 6)]
    assert rows_of(path) == [(i, "new") for i in range(1, 6) if read_only or i != 2]


@pytest.mark.parametrize("wal", ["fifo", "directory", "dangling link"])
def test_a_wal_that_is_not_a_file_is_refused_before_opening(either_patched, make_duckdb, counted_connect, wal):
    import threading

    import sqlalchemy.exc

    path = make_duckdb()
    # The engine is made while the file checks still pass: the WAL appears
    # between them and the first connection.
    engine = host_engine(path)
    counted_connect.clear()
    {"fifo": os.mkfifo, "directory": os.mkdir,
     "dangling link": lambda p: os.symlink(p + ".nowhere", p)}[wal](path + ".wal")
    outcome = []

    def connect():
        try:
            engine.connect()
        except sqlalchemy.exc.OperationalError as e:
            outcome.append(str(e.orig))

    thread = threading.Thread(target=connect, daemon=True)
    thread.start()
    thread.join(20)
    if thread.is_alive():  # let a blocked open go before failing
        os.close(os.open(path + ".wal", os.O_WRONLY | os.O_NONBLOCK))
    assert not thread.is_alive()
    assert outcome == [f"IO Error: write-ahead log '{path}.wal' is not a regular file"]
    assert counted_connect == []


def test_a_blocked_root_open_holds_up_only_its_own_engine(either_patched, make_duckdb, monkeypatch):
    import threading

    slow, fast, fresh = make_duckdb("slow.duckdb"), make_duckdb("fast.duckdb"), make_duckdb("fresh.duckdb")
    entered, gate = threading.Event(), threading.Event()
    real = duckdb.connect

    def connect(*args, **kwargs):
        if kwargs.get("database") == slow:
            entered.set()
            gate.wait(30)
        return real(*args, **kwargs)

    fast_engine = host_engine(fast)
    engines = [fast_engine, host_engine(slow), host_engine(fresh)]
    try:
        with fast_engine.connect() as con:
            con.exec_driver_sql("SELECT 1")
        monkeypatch.setattr(duckdb, "connect", connect)
        counts = []

        def use(engine):
            with engine.connect() as con:
                counts.append(con.exec_driver_sql("SELECT count(*) FROM t").scalar())

        blocked = threading.Thread(target=use, args=(engines[1],), daemon=True)
        blocked.start()
        assert entered.wait(10)
        # Another engine's connections, and another engine's first open, go on meanwhile.
        others = [threading.Thread(target=use, args=(engine,), daemon=True) for engine in (engines[0], engines[2])]
        for t in others:
            t.start()
        for t in others:
            t.join(10)
        assert counts == [2, 2] and blocked.is_alive()
        gate.set()
        blocked.join(10)
        assert counts == [2, 2, 2]
    finally:
        gate.set()
        for engine in engines:
            engine.dispose()


def test_a_serving_root_is_handed_out_without_the_engines_lock(either_patched, make_duckdb):
    # Only opening a root takes the lock: a connection of a root that serves
    # never waits behind another's look at the file.
    import threading

    engine = host_engine(make_duckdb("served.duckdb"))
    try:
        with engine.connect() as con:
            con.exec_driver_sql("SELECT 1")
        counts = []

        def use():
            with engine.connect() as con:
                counts.append(con.exec_driver_sql("SELECT count(*) FROM t").scalar())

        with vars(engine.dialect)["_sealed_lock"]:
            user = threading.Thread(target=use, daemon=True)
            user.start()
            user.join(10)
            assert counts == [2]
    finally:
        engine.dispose()


KILLED_WRITER = r"""
import os, sys, warnings
warnings.simplefilter("ignore")
sys.path[:0] = sys.argv[3:]
import test_patches_connect as t
from velmora.dbproxies.duckdb_vlm import patches
patches.patch_duckdb()
engine = t.host_engine(sys.argv[1])
with engine.connect() as con:
    wal = sys.argv[1] + ".wal"
    print(os.path.getsize(wal) if os.path.exists(wal) else 0, flush=True)
    con.exec_driver_sql("INSERT INTO t SELECT i, 'row number ' || i FROM range({0}, {0} + 2000) r(i)".format(
        int(sys.argv[2])))
    con.commit()
os.kill(os.getpid(), 9)
"""


def test_a_crashed_writers_wal_does_not_grow_across_restarts(make_duckdb):
    import signal

    path = make_duckdb()
    here = os.path.dirname(os.path.abspath(__file__))
    at_open = []
    for cycle in range(3):
        out = subprocess.run([sys.executable, "-c", KILLED_WRITER, path, str(10 + cycle * 2000), here],
                             env=child_env(), capture_output=True, text=True, timeout=120)
        assert out.returncode == -signal.SIGKILL, out.stderr[-2000:]
        at_open.append(int(out.stdout))
        assert os.path.getsize(path + ".wal") > 0  # the commit went to the log, and the crash left it
    # Each start wrote the log the crash before it left back into the file.
    assert at_open == [0, 0, 0]
    assert len(rows_of(path)) == 2 + 3 * 2000


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
def test_engines_of_one_file_opening_at_once_all_connect(either_patched, make_duckdb, read_only):
    # Each engine opens its root under a lock of its own, so the roots of two
    # engines of one file meet one database instance and seal it at the same
    # moment; the one that finds it sealed already goes on.
    import threading

    path = make_duckdb()
    for _ in range(5):
        engines = [host_engine(path, read_only=read_only) for _ in range(4)]
        barrier, errors = threading.Barrier(len(engines)), []

        def connect(engine):
            barrier.wait()
            try:
                with engine.connect() as con:
                    assert con.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
            except Exception as e:  # noqa: BLE001 - every failure is reported
                errors.append(repr(e))

        threads = [threading.Thread(target=connect, args=(engine,)) for engine in engines]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for engine in engines:
            engine.dispose()
        assert errors == []
