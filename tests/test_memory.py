"""Every public function of the three modules, called 100,000 times on its main
path and on an error path: the arguments keep their reference counts, and
neither the Python heap nor the process grows."""

import gc
import os
import struct
import sys
import tracemalloc
from types import SimpleNamespace

import duckdb
import duckdb_engine
import pytest
import sqlalchemy
from pyramid.httpexceptions import HTTPConflict, HTTPNotFound
from sqlalchemy import create_engine
from sqlalchemy.engine.reflection import ObjectKind, ObjectScope
from sqlalchemy.exc import DatabaseError, IntegrityError
from sqlalchemy.sql.elements import TextClause
from sqlalchemy.pool import NullPool
from sqlalchemy.sql.selectable import Select

from velmora.configs import UserConfig
from velmora.dbproxies.base import DBConfig
from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
from velmora.dbproxies.sqlalchemy_vlm import utils as host_utils
from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid
from velmora_host_testing import ServerInfo, make_db_config, make_ini_settings

from velmora.dbproxies.duckdb_vlm import patches, quillet, vantrel

ON_21 = tuple(int(part) for part in sqlalchemy.__version__.split(".")[:2]) >= (2, 1)

Vantrel = vantrel.DuckDBVantrel
CALLS = 100_000
FEWER = 20_000            # further paths of a function beside its main and error paths
WARM_UP = 10_000
TRACED = 1_000            # calls in each traced window (tracemalloc makes a call ~10 times slower)
HEAP_GROWTH = 8 << 10     # bytes per traced window; one leaked object per call is >= 28,000
BLOCK_GROWTH = 1_000      # allocated blocks over the untraced calls (87,000 for most)
RSS_GROWTH = 2 << 20      # bytes over the untraced calls; C++ allocations show only here
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def repeat(fn, n):
    for _ in range(n):
        try:
            fn()
        except Exception:
            pass


def measure(fn, watched, calls):
    """Calls ``fn`` ``calls`` times. Returns the reference-count changes of ``watched``,
    the growth of allocated blocks and of the RSS over the untraced calls, and the heap
    growth under tracemalloc over a window of calls: the smaller one of two consecutive
    windows, so that a step that the standard library takes now and then (unquote keeps
    a few dozen more small blocks after some ten thousand calls) does not count, while a
    leak shows in both."""
    traced = min(TRACED, calls // 10)
    warm_up = min(WARM_UP, calls // 2)
    repeat(fn, warm_up)
    gc.collect()
    gc.freeze()         # later collections look at new objects only, which keeps them quick
    try:
        refs = [sys.getrefcount(o) for o in watched]
        rss_before, blocks_before = rss(), sys.getallocatedblocks()
        repeat(fn, calls - warm_up - 3 * traced)
        gc.collect()
        blocks_growth, rss_growth = sys.getallocatedblocks() - blocks_before, rss() - rss_before
        heap = []
        tracemalloc.start()
        try:
            for _ in range(3):
                repeat(fn, traced)
                gc.collect()
                heap.append(tracemalloc.get_traced_memory()[0])
        finally:
            tracemalloc.stop()
        after = [sys.getrefcount(o) for o in watched]
    finally:
        gc.unfreeze()
    changed = [(i, b, a) for i, (b, a) in enumerate(zip(refs, after)) if a != b]
    heap_growth = min(heap[1] - heap[0], heap[2] - heap[1])
    return changed, blocks_growth, rss_growth, heap_growth


class Sink:
    """Stands in for the host stand-in's call records, which would grow with every call."""

    def append(self, item):
        pass

    def clear(self):
        pass


@pytest.fixture(autouse=True)
def quiet(monkeypatch, silent_logger):
    """Messages are still built; nothing keeps them."""
    monkeypatch.setattr(vantrel, "log", silent_logger)
    monkeypatch.setattr(patches, "log", silent_logger)
    for owner, name in [(SQLAlchemyVantrel, "engine_kwargs_calls"), (SQLAlchemyVantrel, "credentials_calls"),
                        (SQLAlchemyVantrel, "validate_credentials_calls"), (DBConfig, "instances"),
                        (UserConfig, "instances"), (host_utils, "validate_connection_string_calls")]:
        monkeypatch.setattr(owner, name, Sink())






@pytest.fixture(scope="module")
def files(tmp_path_factory):
    base = tmp_path_factory.mktemp("memory")
    good = str(base / "good.duckdb")
    con = duckdb.connect(good)
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    con.close()
    bad = base / "bad.duckdb"
    bad.write_bytes(b"\x01" * 8 + b"DUCK" + struct.pack("<Q", 99))      # too new a storage version
    return SimpleNamespace(good=good, bad=str(bad), missing=str(base / "missing.duckdb"))


@pytest.fixture
def env(files, monkeypatch, restore_dialect):
    return SimpleNamespace(monkeypatch=monkeypatch, **vars(files))


def raises(exc_type, match=None):
    return ("raises", exc_type, match)


# Each case builds (fn, arguments to watch, expected outcome[, number of calls]).
CASES = {}


def case(name):
    def register(builder):
        CASES[name] = builder
        return builder
    return register


# ---------------------------------------------------------------- vantrel --

@case("check_dbname_prefix")
def _(env):
    name, prefixes = "S3://Bucket/x.duckdb", ["sqlite:", "S3:"]
    return lambda: vantrel.check_dbname_prefix(name, prefixes, eq=False, case_sensitive_db=False), \
        [name, prefixes], True


@case("check_dbname_prefix-error")
def _(env):
    name, prefixes = "md:x", {"md:"}
    return lambda: vantrel.check_dbname_prefix(name, prefixes), [name, prefixes], raises(AttributeError)


class FakeConnection:
    def close(self):
        pass


class FakeEngine:
    def connect(self):
        return FakeConnection()

    def dispose(self):
        pass


def fake_create_engine(fail_with=None):
    def create_engine(connstr, **kwargs):
        if fail_with is not None:
            # a new error each time: raising one object again would lengthen its traceback
            raise DatabaseError("SELECT 1", None, duckdb.InvalidInputException(fail_with))
        return FakeEngine()
    return create_engine


@case("check_database_connection_from_connstr")
def _(env):
    env.monkeypatch.setattr(vantrel, "create_engine", fake_create_engine())
    connstr, engine_kwargs = "duckdb:///x.duckdb", {"poolclass": None}
    return lambda: vantrel.check_database_connection_from_connstr(connstr, engine_kwargs), \
        [connstr, engine_kwargs], None


@case("check_database_connection_from_connstr-error")
def _(env):
    env.monkeypatch.setattr(vantrel, "create_engine", fake_create_engine("Invalid Input Error: no such setting"))
    connstr, engine_kwargs = "duckdb:///x.duckdb", {"poolclass": None}
    return lambda: vantrel.check_database_connection_from_connstr(connstr, engine_kwargs), \
        [connstr, engine_kwargs], raises(DatabaseConnectionError, "^ +no such setting$")


@case("DuckDBVantrel.check_database_connection_from_connstr")
def _(env):
    env.monkeypatch.setattr(vantrel, "create_engine", fake_create_engine())
    ini, connstr, schema = make_ini_settings(), "duckdb:///x.duckdb", "main"
    return lambda: Vantrel.check_database_connection_from_connstr(ini, connstr, schema), \
        [ini, connstr, schema], None


@case("DuckDBVantrel.check_database_connection_from_connstr-error")
def _(env):
    ini, connstr, schema = make_ini_settings(), "sqlite:///x.db", "main"      # unknown scheme
    return lambda: Vantrel.check_database_connection_from_connstr(ini, connstr, schema), \
        [ini, connstr, schema], raises(DatabaseConnectionError, "unknown scheme")


def known_file(env, db_id="db1"):
    """An INI and a database whose access mode is already decided: no file-system calls."""
    Vantrel.dbfile_access_modes[env.good] = vantrel.DuckDBFileAccessModes.RW
    return make_ini_settings([make_db_config(env.good, db_id=db_id)])


@case("DuckDBVantrel.set_duckdb_engine_kwargs__restrict_config")
def _(env):
    ini, db_id, engine_kwargs = known_file(env), "db1", {}
    db_name = env.good
    return lambda: Vantrel.set_duckdb_engine_kwargs__restrict_config(engine_kwargs, db_id, ini, db_name), \
        [ini, db_id, db_name, engine_kwargs], engine_kwargs


@case("DuckDBVantrel.set_duckdb_engine_kwargs__restrict_config-error")
def _(env):
    ini, db_id, engine_kwargs, db_name = make_ini_settings(), "db1", {}, "SQLite:/x.db"
    return lambda: Vantrel.set_duckdb_engine_kwargs__restrict_config(engine_kwargs, db_id, ini, db_name), \
        [ini, db_id, db_name, engine_kwargs], raises(DatabaseConnectionError, "'SQLite:' prefix")


@case("DuckDBVantrel.get_engine_kwargs")
def _(env):
    ini, db_type, db_id, db_name = known_file(env), "duckdb", "db1", env.good
    return lambda: Vantrel.get_engine_kwargs(db_type, db_id, ini, db_name=db_name), \
        [ini, db_type, db_id, db_name], dict


@case("DuckDBVantrel.get_engine_kwargs-error")
def _(env):
    ini, db_id = make_ini_settings(), "db1"
    return lambda: Vantrel.get_engine_kwargs(5, db_id, ini), [ini, db_id], \
        raises(TypeError, "Argument 'db_type'")


@case("DuckDBVantrel.get_engine_kwargs-refused-name")
def _(env):
    ini, db_type, db_id, db_name = make_ini_settings(), "duckdb", "db1", "s3://bucket/x.duckdb"
    return lambda: Vantrel.get_engine_kwargs(db_type, db_id, ini, db_name=db_name), \
        [ini, db_type, db_id, db_name], raises(DatabaseConnectionError, "'s3:' prefix"), FEWER


@case("DuckDBVantrel.check_database_connection")
def _(env):
    env.monkeypatch.setattr(vantrel, "create_engine", fake_create_engine())
    ini, info = make_ini_settings(), ServerInfo(file_path=":memory:db1", db_id="t1")
    user = {"user_id": "bob", "db_credentials": None}
    return lambda: Vantrel.check_database_connection(ini, info, user), [ini, info, user], None


@case("DuckDBVantrel.check_database_connection-error")
def _(env):
    # the temporary definition is built and refused by the host's validation (no name);
    # the failing connection attempt itself is measured above
    ini, info = make_ini_settings(), ServerInfo(file_path="", db_id="t1")
    return lambda: Vantrel.check_database_connection(ini, info), [ini, info], \
        raises(ValueError, "Database name is required")


@case("DuckDBVantrel._make_temp_configs")
def _(env):
    ini, info = make_ini_settings(), ServerInfo(file_path="/data/x.duckdb", db_id="t1", credentials=("u", "p"))
    user = {"user_id": "bob", "db_credentials": ("u", "p")}
    return lambda: Vantrel._make_temp_configs(ini, info, user), [ini, info, user], tuple


@case("DuckDBVantrel._make_temp_configs-error")
def _(env):
    ini, info, user = make_ini_settings(), ServerInfo(file_path="/data/x.duckdb", db_id="t1"), {"user_id": "bob"}
    return lambda: Vantrel._make_temp_configs(ini, info, user), [ini, info, user], \
        raises(KeyError, "db_credentials")


@case("DuckDBVantrel.get_connection_string")
def _(env):
    db = make_db_config(env.good)
    ini = make_ini_settings([db])
    return lambda: Vantrel.get_connection_string(ini, db), [ini, db, db.db_name], "duckdb:///" + env.good


@case("DuckDBVantrel.get_connection_string-motherduck")
def _(env):
    db = make_db_config("md:sales", db_id="sales")
    user = UserConfig(user_id="bob", databases={"sales": ("u", "tok/en+=")})
    ini = make_ini_settings([db])
    return lambda: Vantrel.get_connection_string(ini, db, user), [ini, db, user, db.db_name], \
        "duckdb:///md:sales?motherduck_token=tok%2Fen%2B%3D", FEWER


@case("DuckDBVantrel.get_connection_string-error")
def _(env):
    db = make_db_config(env.missing)
    ini = make_ini_settings([db])
    return lambda: Vantrel.get_connection_string(ini, db), [ini, db, db.db_name], \
        raises(OSError, "^Invalid DuckDB file.$")


@case("DuckDBVantrel._set_dbfile_access_mode")
def _(env):
    path, db_id = env.good, "db1"
    return lambda: Vantrel._set_dbfile_access_mode(path, db_id, False), [path, db_id], None


@case("DuckDBVantrel._set_dbfile_access_mode-error")
def _(env):
    path, db_id = env.missing, "db1"
    return lambda: Vantrel._set_dbfile_access_mode(path, db_id, False), [path, db_id], \
        raises(DuckDBFileInvalid, "^Invalid DuckDB file.$")


@case("DuckDBVantrel.check_duckdb_valid_exist")
def _(env):
    path, db_id = env.good, "db1"
    return lambda: Vantrel.check_duckdb_valid_exist(path, db_id), [path, db_id], None


@case("DuckDBVantrel.check_duckdb_valid_exist-error")
def _(env):
    path, db_id = env.missing, "db1"
    return lambda: Vantrel.check_duckdb_valid_exist(path, db_id), [path, db_id], \
        raises(OSError, "^Invalid DuckDB file.$")


@case("DuckDBVantrel.validate_duckdb_file")
def _(env):
    path = env.good
    return lambda: Vantrel.validate_duckdb_file(path), [path], None


@case("DuckDBVantrel.validate_duckdb_file-error")
def _(env):
    path = env.bad
    return lambda: Vantrel.validate_duckdb_file(path), [path], raises(DuckDBFileInvalid, "Storage version")


@case("DuckDBVantrel.check_credentials_errors")
def _(env):
    user, token = "u", ""
    return lambda: Vantrel.check_credentials_errors(user, token), [user, token], list


@case("DuckDBVantrel.check_credentials_errors-error")
def _(env):
    token = "t"
    return lambda: Vantrel.check_credentials_errors(None, token), [token], raises(TypeError, "Argument 'dbuser'")


class FakeResult:
    returns_rows = True  # the row holding DuckDB's count is handed on

    def __init__(self, row):
        self.row = row

    def fetchone(self):
        return self.row


class FakeSession:
    def __init__(self, row=(1,), error=None):
        self.row, self.error = row, error

    def execute(self, stmt):
        if self.error is not None:
            raise IntegrityError("DELETE FROM t", None, Exception(self.error))
        return FakeResult(self.row)


@case("DuckDBVantrel.execute_declarative_delete_query")
def _(env):
    proxy, stmt = Vantrel(db_session=FakeSession()), object()
    return lambda: proxy.execute_declarative_delete_query(stmt), [proxy, stmt], None


@case("DuckDBVantrel.execute_declarative_delete_query-not-found")
def _(env):
    proxy, stmt = Vantrel(db_session=FakeSession(row=(0,))), object()
    return lambda: proxy.execute_declarative_delete_query(stmt), [proxy, stmt], raises(HTTPNotFound), FEWER


@case("DuckDBVantrel.execute_declarative_delete_query-error")
def _(env):
    proxy, stmt = Vantrel(db_session=FakeSession(error="FOREIGN KEY constraint failed")), object()
    return lambda: proxy.execute_declarative_delete_query(stmt), [proxy, stmt], \
        raises(HTTPConflict, "Database Integrity Error")


# ---------------------------------------------------------------- patches --

INSTALLERS = ["patch_duckdb", "patch_duckdb_engine_connect_motherduck__saas_mode",
              "patch_get_multi_foreign_keys", "patch_columns_query", "patch_pg_class_filter_scope_schema",
              "patch_foreign_key_query", "patch_constraint_queries", "patch_postgresql_reflection",
              "patch_get_multi_columns", "patch_reflect_type", "patch_supports_native_decimal", "patch_wide_integer_types",
              "patch_backslash_escapes", "patch_autoincrement_keys", "patch_type_compiler", "patch_row_counts"]


def installer_case(name):
    @case(name)
    def _(env):
        fn = getattr(patches, name)
        if name == "patch_duckdb_engine_connect_motherduck__saas_mode":
            # Each application makes the locked-down connection's class and its
            # fourteen methods anew: the RSS grows over the first hundred
            # thousand or so, then stays (a leak grows on every later run too;
            # the allocated blocks are checked as for every case).
            repeat(fn, 2 * WARM_UP)
        return fn, [], None

    @case(name + "-error")
    def _(env):
        env.monkeypatch.setitem(sys.modules, "duckdb_engine", None)      # the import fails
        # A submodule imported before is found in sys.modules without its package.
        env.monkeypatch.setitem(sys.modules, "duckdb_engine.datatypes", None)
        return getattr(patches, name), [], raises(ImportError, "duckdb_engine")


for _name in INSTALLERS:
    installer_case(_name)

ON_21 = tuple(int(part) for part in sqlalchemy.__version__.split(".")[:2]) >= (2, 1)


# Made for SQLAlchemy 2.1: before 2.1 its first import fails, and that path is the one measured.
@case("patch_sqlalchemy_21_reflection")
def _(env):
    return patches.patch_sqlalchemy_21_reflection, [], None if ON_21 else raises(ImportError, "_NamedTypeLoader")


@case("patch_sqlalchemy_21_reflection-error")
def _(env):
    env.monkeypatch.setitem(sys.modules, "duckdb_engine", None)
    env.monkeypatch.setitem(sys.modules, "duckdb_engine.datatypes", None)
    return patches.patch_sqlalchemy_21_reflection, [], \
        raises(ImportError, "duckdb_engine" if ON_21 else "_NamedTypeLoader")


class FakeDuckDBConnection:
    def execute(self, sql):
        return self

    def cursor(self):
        return self

    def fetchone(self):
        return (False,)

    def fetchall(self):
        return []

    def register_filesystem(self, filesystem):
        pass


def patched_dialect(env, fail=False):
    patches.patch_duckdb()
    duckdb_engine.get_core_config()         # cached; it opens a real connection the first time

    def connect(*args, **kwargs):
        if fail:
            raise duckdb.IOException("IO Error: cannot open file")
        return FakeDuckDBConnection()

    env.monkeypatch.setattr(duckdb, "connect", connect)
    return duckdb_engine.Dialect()


@case("patched_connect")
def _(env):
    dialect = patched_dialect(env)
    config, extensions = {"threads": 2, "memory_limit": "1GB"}, ["json"]
    return lambda: dialect.connect(database="x.duckdb", config=config, preload_extensions=extensions), \
        [dialect, config, extensions], duckdb_engine.ConnectionWrapper


@case("patched_connect-motherduck")
def _(env):
    dialect = patched_dialect(env)
    config = {"saas_mode": True, "motherduck_token": "tok", "access_mode": "READ_WRITE"}
    database = "md:sales"
    return lambda: dialect.connect(database=database, config=config), [dialect, config, database], \
        duckdb_engine.ConnectionWrapper, FEWER


@case("patched_connect-error")
def _(env):
    dialect = patched_dialect(env, fail=True)
    config, database = {"threads": 2}, "x.duckdb"
    return lambda: dialect.connect(database=database, config=config), [dialect, config, database], \
        raises(duckdb.IOException, "cannot open file")


class FakeFKDialect:
    """What the foreign-key reflection reads from the dialect, without building a query."""

    default_schema_name = "main"
    supports_constraint_comments = True

    def _prepare_filter_names(self, filter_names):
        return (True, {"filter_names": filter_names}) if filter_names else (False, {})

    def _foreing_key_query(self, schema, has_filter_names, scope, kind):
        return "foreign key query"


class FakeFKConnection:
    def __init__(self, rows):
        self.rows = rows

    def execute(self, query, params):
        return iter(self.rows)


def foreign_keys_case(env, row):
    patches.patch_get_multi_foreign_keys()
    reflect = vars(duckdb_engine.Dialect)["get_multi_foreign_keys"]
    dialect, schema, names = FakeFKDialect(), "main", ["orders", "items"]
    connection = FakeFKConnection([row, ("items", None, None, "main", None, None, None)])
    return lambda **kw: reflect(dialect, connection, schema, names, ObjectScope.DEFAULT, ObjectKind.TABLE, **kw), \
        [dialect, connection, schema, names]


@case("patched_get_multi_foreign_keys")
def _(env):
    fn, watched = foreign_keys_case(
        env, ("orders", "fk_customer", ["customer_id", "Region"], "other", "customers", ["id", "region"], "who"))
    return lambda: len(list(fn())), watched, 2


@case("patched_get_multi_foreign_keys-ignore-search-path")
def _(env):
    fn, watched = foreign_keys_case(env, ("orders", "fk", ["a"], "other", "p", ["id"], None))
    return lambda: len(list(fn(postgresql_ignore_search_path=True))), watched, 2, FEWER


@case("patched_get_multi_foreign_keys-error")
def _(env):
    fn, watched = foreign_keys_case(env, ("orders", "fk", "a", None, None))      # a row of the wrong shape
    return fn, watched, raises(ValueError, "expected 7, got 5")


def query_case(env, installer, attr, version=(8, 0)):
    getattr(patches, installer)()
    dialect = duckdb_engine.Dialect()
    dialect.server_version_info = version
    return dialect, vars(duckdb_engine.Dialect)[attr]


@case("_pg_class_filter_scope_schema")
def _(env):
    from sqlalchemy import select
    from sqlalchemy.dialects.postgresql import pg_catalog
    dialect, build = query_case(env, "patch_pg_class_filter_scope_schema", "_pg_class_filter_scope_schema")
    query, schema = select(pg_catalog.pg_class.c.oid), "db.s2"
    return lambda: build(dialect, query, schema, ObjectScope.DEFAULT), [dialect, query, schema], Select, 1_000


@case("_pg_class_filter_scope_schema-error")
def _(env):
    dialect, build = query_case(env, "patch_pg_class_filter_scope_schema", "_pg_class_filter_scope_schema")
    query = object()            # not a statement: it has no where()
    return lambda: build(dialect, query, None, ObjectScope.TEMPORARY), [dialect, query], \
        raises(AttributeError, "where"), 1_000


@case("_foreing_key_query")
def _(env):
    patches.patch_pg_class_filter_scope_schema()
    dialect, build = query_case(env, "patch_foreign_key_query", "_foreing_key_query")
    schema = "s2"
    return lambda: build(dialect, schema, True, ObjectScope.ANY, ObjectKind.TABLE), [dialect, schema], Select, 1_000


@case("_foreing_key_query-error")
def _(env):
    dialect, build = query_case(env, "patch_foreign_key_query", "_foreing_key_query")
    kind = "no kind"            # _kind_to_relkinds refuses it
    return lambda: build(dialect, None, False, ObjectScope.ANY, kind), [dialect, kind], raises(Exception), 1_000


@case("_enum_query")
def _(env):
    dialect, build = query_case(env, "patch_pg_class_filter_scope_schema", "_enum_query")
    schema = "db.s2"
    return lambda: build(dialect, schema), [dialect, schema], Select, 1_000


@case("_enum_query-error")
def _(env):
    dialect, build = query_case(env, "patch_pg_class_filter_scope_schema", "_enum_query")
    class Uncomparable(str):
        def __eq__(self, other):
            raise ValueError("cannot compare")
        __hash__ = str.__hash__

    schema = Uncomparable("s2")     # the name read back is compared with the one given
    return lambda: build(dialect, schema), [dialect, schema], raises(ValueError, "cannot compare"), 1_000


def key_query_case(env, attr):
    dialect, prop = query_case(env, "patch_constraint_queries", attr)
    return lambda: prop.fget(dialect), [dialect]


@case("_constraint_query")
def _(env):
    fn, watched = key_query_case(env, "_constraint_query")
    return fn, watched, TextClause, 1_000


@case("_constraint_query-error")
def _(env):
    fn, watched = key_query_case(env, "_constraint_query")
    env.monkeypatch.setattr(TextClause, "bindparams", None)
    return fn, watched, raises(TypeError, "not callable"), 1_000


@case("_index_query")
def _(env):
    fn, watched = key_query_case(env, "_index_query")
    return fn, watched, TextClause, 1_000


@case("_index_query-error")
def _(env):
    fn, watched = key_query_case(env, "_index_query")
    env.monkeypatch.setattr(TextClause, "bindparams", None)
    return fn, watched, raises(TypeError, "not callable"), 1_000


def columns_case(env, version):
    patches.patch_columns_query()
    dialect = duckdb_engine.Dialect()
    dialect.server_version_info = version
    build = vars(duckdb_engine.Dialect)["_columns_query"]
    schema = "main"
    return lambda: build(dialect, schema, True, ObjectScope.DEFAULT, ObjectKind.TABLE), [dialect, schema]


@case("_columns_query")
def _(env):
    fn, watched = columns_case(env, (14, 0))
    return fn, watched, Select, 1_000


@case("_columns_query-error")
def _(env):
    fn, watched = columns_case(env, None)          # no server version: the comparison fails
    return fn, watched, raises(TypeError, "NoneType"), 1_000


def reflect_type_case(env, text):
    """The type reflection patch_duckdb() installs for the SQLAlchemy in use, called as that
    line's PostgreSQL dialect calls it: 2.0 passes domains and enums, 2.1 a loader of named types."""
    patches.patch_reflect_type()
    if ON_21:
        patches.patch_sqlalchemy_21_reflection()
    reflect = vars(duckdb_engine.Dialect)["_reflect_type"]
    dialect = duckdb_engine.Dialect()
    enums = {("mood",): {"name": "mood", "schema": "main", "visible": True, "labels": ["sad", "it's"]}}
    description = "column 'c'"
    if ON_21:
        loader = SimpleNamespace(enums=enums, domains={})
        return lambda: reflect(dialect, text, loader, description, None), \
            [dialect, text, loader, enums, description]
    domains = {}
    return lambda: reflect(dialect, text, domains, enums, description, None), \
        [dialect, text, domains, enums, description]


@case("patched_reflect_type")
def _(env):
    fn, watched = reflect_type_case(
        env, 'STRUCT(a INTEGER[3][], "b ""c""" MAP(VARCHAR, DECIMAL(18,4)), e ENUM(\'sad\', \'it\'\'s\'), '
             'u UNION(t TIMESTAMP WITH TIME ZONE, j JSON, n BIGNUM, d DOUBLE))')
    return lambda: sorted(fn().fields), watched, ["a", 'b "c"', "e", "u"], FEWER


@case("patched_reflect_type-error")
def _(env):
    fn, watched = reflect_type_case(env, "MAP(INTEGER)")     # a MAP without its value type
    return fn, watched, raises(ValueError, "unpack"), FEWER


def multi_columns_case(env):
    patches.patch_duckdb()
    reflect = vars(duckdb_engine.Dialect)["get_multi_columns"]
    engine = create_engine("duckdb:///" + env.good, poolclass=NullPool)
    with engine.connect():      # the dialect learns its server version on the first connect
        pass
    return reflect, engine.dialect, engine


class ReplayedResult:
    def __init__(self, rows):
        self.rows = rows

    def __iter__(self):
        return iter(self.rows)

    def mappings(self):
        return (row._mapping for row in self.rows)


class ReplayingConnection:
    """Answers the statements of a call, in their order, with the rows DuckDB gave
    them on the first call. Running DuckDB's catalog queries thousands of times
    grows the process by DuckDB's own allocations (its worker threads' arenas),
    which would hide ours: replayed, the loop still builds every statement and
    handles every row the way it does on a real connection."""

    def __init__(self, engine):
        self.engine, self.answers, self.next = engine, [], None

    def execute(self, query, params=None):
        if self.next is None:           # the first call: DuckDB answers
            with self.engine.connect() as conn:
                rows = conn.execute(query, params).all()
            self.answers.append((type(query), rows))
            return ReplayedResult(rows)
        kind, rows = self.answers[self.next]
        assert type(query) is kind, (type(query), kind)
        self.next = (self.next + 1) % len(self.answers)
        return ReplayedResult(rows)

    def replay(self):
        self.next = 0


@case("patched_get_multi_columns")
def _(env):
    reflect, dialect, engine = multi_columns_case(env)
    conn, names = ReplayingConnection(engine), ["t"]

    def columns():
        found = reflect(dialect, conn, None, names, ObjectScope.DEFAULT, ObjectKind.TABLE)
        return [(key, [c["name"] for c in cols]) for key, cols in found]

    columns()
    conn.replay()
    # A call builds two statements (~6 ms): fewer calls, still 2,000 untraced and
    # traced windows of 1,000, so one leaked object a call shows in both.
    return columns, [dialect, conn, names], [((None, "t"), ["id"])], 10_000


class FailingConnection:
    def execute(self, query, params=None):
        raise duckdb.IOException("IO Error: connection lost")

    def close(self):
        pass


@case("patched_get_multi_columns-error")
def _(env):
    reflect, dialect, _ = multi_columns_case(env)
    conn, names = FailingConnection(), ["t"]
    return lambda: reflect(dialect, conn, None, names, ObjectScope.DEFAULT, ObjectKind.TABLE), \
        [dialect, conn, names], raises(duckdb.IOException, "connection lost"), FEWER


@case("patched_wide_integer_processors")
def _(env):
    from duckdb_engine.datatypes import VarInt

    patches.patch_wide_integer_types()
    big, text = VarInt(), "-123456789012345678901234567890"
    bind, result = big.bind_processor(None), big.result_processor(None, None)
    return lambda: (bind(int(text)), result(text), bind(None), result(None)), [big, text], \
        (text, int(text), None, None)


@case("DuckDBNumeric.processors")
def _(env):
    from decimal import Decimal
    from sqlalchemy import Numeric

    patches.patch_supports_native_decimal()
    numeric = duckdb_engine.Dialect.colspecs[Numeric](10, 2)
    written, whole, half = Decimal("4E+8"), Decimal("400000000"), Decimal("0.5")
    bind, result = numeric.bind_processor(None), numeric.result_processor(None, None)
    return lambda: (bind(written), bind(half), result(2.5), result(half), result(None)), \
        [numeric, written, half], (whole, half, Decimal("2.50"), half, None)


@case("DuckDBNumeric.processors-error")
def _(env):
    from sqlalchemy import Numeric

    patches.patch_supports_native_decimal()
    numeric = duckdb_engine.Dialect.colspecs[Numeric](10, 2)
    result, text = numeric.result_processor(None, None), "not a number"
    return lambda: result(text), [numeric, text], raises(TypeError, "real number")


def ddl_case(env):
    from sqlalchemy.schema import CreateTable, DropTable

    patches.patch_autoincrement_keys()
    patches.patch_type_compiler()
    dialect = duckdb_engine.Dialect()
    table = sqlalchemy.Table("t", sqlalchemy.MetaData(),
                             sqlalchemy.Column("id", sqlalchemy.Integer, sqlalchemy.Identity(start=5, cycle=True),
                                               primary_key=True),
                             sqlalchemy.Column("f", sqlalchemy.Float), schema="s")
    return dialect, table, CreateTable, DropTable


@case("DuckDBDDLCompiler")
def _(env):
    dialect, table, CreateTable, DropTable = ddl_case(env)

    def ddl():
        created = str(CreateTable(table).compile(dialect=dialect))
        dropped = str(DropTable(table).compile(dialect=dialect))
        return created.split(";")[0] + dropped.split(";")[1]

    return ddl, [dialect, table], \
        "CREATE SEQUENCE IF NOT EXISTS s.t_id_seq START WITH 5 CYCLE\nDROP SEQUENCE IF EXISTS s.t_id_seq", FEWER


@case("DuckDBDDLCompiler-error")
def _(env):
    dialect, table, CreateTable, _ = ddl_case(env)
    table.c.id.identity.start = "five"          # not a number
    return lambda: str(CreateTable(table).compile(dialect=dialect)), [dialect, table], \
        raises(ValueError, "invalid literal"), FEWER


@case("DuckDBTypeCompiler")
def _(env):
    dialect, _, _, _ = ddl_case(env)
    from sqlalchemy.dialects.postgresql import BIT
    types = [sqlalchemy.Float(), sqlalchemy.Float(8), BIT(varying=True), BIT(3)]
    compiler = dialect.type_compiler_instance
    return lambda: [compiler.process(t) for t in types], [dialect, compiler] + types, \
        ["DOUBLE", "FLOAT(8)", "BIT", "BIT(3)"]


@case("DuckDBTypeCompiler-error")
def _(env):
    dialect, _, _, _ = ddl_case(env)
    from sqlalchemy.dialects.postgresql import BIT
    broken = BIT()
    broken.length = "x"             # BIT(%d) refuses it
    compiler = dialect.type_compiler_instance
    return lambda: compiler.process(broken), [dialect, compiler, broken], raises(TypeError, "number is required")


# ---------------------------------------------------------------- quillet --

def validator(db_name):
    return quillet.DuckQuillet(SimpleNamespace(db_name=db_name, connection=None))


@case("DuckQuillet.supported_placeholders")
def _(env):
    v = validator("MD:sales")
    return lambda: v.supported_placeholders, [v, v.db_name], {"db_name", "dbpass"}


@case("DuckQuillet.supported_placeholders-error")
def _(env):
    v = validator(None)
    return lambda: v.supported_placeholders, [v], raises(AttributeError)


@case("DuckQuillet._validate_database")
def _(env):
    v = validator("SQLite:/data/x.db")

    def validate():
        v._validate_database()
        errors = list(v.errors)
        v.errors.clear()         # the host's list keeps every recorded error
        return errors

    return validate, [v, v.db_name], [("The 'SQLite:' prefix is not allowed in a connection string", "db_name",
                                      quillet.ValidationErrorType.invalid)]


@case("DuckQuillet._validate_database-error")
def _(env):
    v = validator(None)
    return v._validate_database, [v], raises(AttributeError)


# ------------------------------------------------------------------- test --

def check_outcome(fn, expected):
    """The loop must run the path it is meant to: one call checked before measuring."""
    if isinstance(expected, tuple) and expected[:1] == ("raises",):
        with pytest.raises(expected[1], match=expected[2]):
            fn()
        return
    result = fn()
    if isinstance(expected, type):
        assert type(result) is expected or isinstance(result, expected), result
    elif isinstance(expected, dict):
        assert result is expected
    else:
        assert result == expected


@pytest.mark.parametrize("name", list(CASES))
def test_repeated_calls_keep_references_and_memory(name, env):
    built = CASES[name](env)
    fn, watched, expected = built[:3]
    calls = built[3] if len(built) > 3 else CALLS
    check_outcome(fn, expected)
    changed, blocks_growth, rss_growth, heap_growth = measure(fn, watched, calls)
    assert changed == [], "reference counts of arguments changed: (index, before, after)"
    assert blocks_growth < BLOCK_GROWTH, blocks_growth
    assert rss_growth < RSS_GROWTH, rss_growth
    assert heap_growth < HEAP_GROWTH, "bytes over {} calls: {}".format(min(TRACED, calls // 10), heap_growth)


def test_every_public_function_is_measured():
    """A public function added later must get its own cases here."""
    measured = {n.split("-")[0] for n in CASES}
    public = {n for n, v in vars(vantrel).items() if callable(v) and not isinstance(v, type)
              and getattr(v, "__module__", None) == vantrel.__name__}
    public |= {"DuckDBVantrel." + n for n, v in vars(Vantrel).items() if not n.startswith("__")
               and (isinstance(v, (classmethod, staticmethod)) or callable(v)) and not isinstance(v, type)}
    public |= {n for n, v in vars(patches).items() if n.startswith("patch") and callable(v)}
    public |= {"patched_connect", "patched_get_multi_foreign_keys", "_columns_query", "_pg_class_filter_scope_schema",
               "_foreing_key_query", "_enum_query", "_constraint_query", "_index_query", "patched_get_multi_columns",
               "patched_reflect_type", "patched_wide_integer_processors", "DuckDBNumeric.processors",
               "DuckDBDDLCompiler", "DuckDBTypeCompiler"}
    public |= {"DuckQuillet." + n for n in vars(quillet.DuckQuillet) if not n.startswith("__") and n != "db_types"}
    assert public == measured
