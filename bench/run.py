#!/usr/bin/env python
"""Benchmarks of the DuckDB back end: the compiled modules against their
plain-Python twins in tests/reference, connecting through the patched
dialect against duckdb_engine's own connect and a bare duckdb.connect, and
reflection through the patched dialect against DuckDB's catalog functions.

Prints one table; every row is measured side by side in this one run (see
harness.py). Run from the repository:

    ./dev bench                    # installs the package into .venv first
    PYTHONPATH=<stage>:host:. .venv/bin/python bench/run.py [--quick]

``--quick`` runs every row with few iterations, for a smoke test; its
figures are not worth quoting. ``--section per-call|connecting|reflection|load|peer``
builds and runs one section (peer: bench/peer.py, this server beside
datasette, which a full run without --quick runs too), ``--only TEXT`` keeps the rows whose name
contains TEXT. ``--profile NAME --side a|b --loops N`` runs one side of one
row in a loop and times nothing, for a profiler such as callgrind (with
``--section``, so that only that section's fixtures are built).
"""
import argparse
import contextlib
import gc
import importlib.util
import logging
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

from bench_paths import HERE, ROOT  # noqa: E402 - first: it sets up the import path
# MetaData.reflect reads no indexes; duckdb_engine says so on every table.
warnings.filterwarnings("ignore", message="duckdb-engine doesn't yet support reflection on indices")

import duckdb  # noqa: E402
import duckdb_engine  # noqa: E402
import sqlalchemy  # noqa: E402
from duckdb_engine import Dialect  # noqa: E402
from sqlalchemy.engine.reflection import ObjectKind, ObjectScope  # noqa: E402

# The dialect's own methods, taken before anything patches the class.
PATCHED_NAMES = ("connect", "get_multi_foreign_keys", "_columns_query")
_MISSING = object()
OWN_METHODS = {name: Dialect.__dict__.get(name, _MISSING) for name in PATCHED_NAMES}

from velmora.dbproxies.duckdb_vlm import constants  # noqa: E402
from velmora.dbproxies.duckdb_vlm import patches as vlm_patches  # noqa: E402
from velmora.dbproxies.duckdb_vlm import quillet as vlm_quillet  # noqa: E402
from velmora.dbproxies.duckdb_vlm import vantrel as vlm_vantrel  # noqa: E402
from tests.reference import patches as ref_patches  # noqa: E402
from tests.reference import quillet as ref_quillet  # noqa: E402
from tests.reference import vantrel as ref_vantrel  # noqa: E402
import velmora_host_testing as host  # noqa: E402

import fixtures  # noqa: E402
import load  # noqa: E402
from harness import NO_TARGET, Row, Section, Side, Target, at_least, format_ns  # noqa: E402
from harness import error_text, loop_overhead_ns, render, render_load, run_sections  # noqa: E402

STRING_WORK = at_least(3)
LIBRARY_WORK = at_least(1.2)
# Rows whose time is mostly system calls (stat, open, the lock test) or a
# library's: the compiled module at least as fast as its twin doing the same.
EQUAL_WORK = at_least(1.0)
# A request through the engine's kept database against a database start.
TEN_TIMES = at_least(10)
PATCHED_CONNECT = "d.connect(database=db, config=cfg, url_config=uc).close()"
REFLECTION_SIZES = (10, 100, 1000)
# A size step may cost at most this much more per added table than the
# step before it.
LINEAR_SLACK = 1.5
LINEAR = Target("linear")
# MetaData.reflect against the catalog queries that carry the same facts.
REFLECT_FLOOR = 10
WITHIN_FLOOR = Target("<= {}x floor".format(REFLECT_FLOOR), lambda row: row.ratio >= 1.0 / REFLECT_FLOOR)
# Scripts of their own whose tables are printed after this one's, when present.
LINKED_SCRIPTS = ("guard_cost.py", "error_model.py", "http_floor.py", "deep_pages.py", "workers.py")

# The records the back end logs on its error paths are made on both sides
# and dropped, not printed between the progress lines.
logging.getLogger("velmora").addHandler(logging.NullHandler())

# The lock-down configuration that engine options give a local file.
LOCKED_CONFIG = {"enable_external_access": False, "access_mode": "READ_WRITE", "lock_configuration": True}
AGENT_CONFIG = dict(LOCKED_CONFIG, custom_user_agent="duckdb_engine/{}(sqlalchemy/{})".format(
    duckdb_engine.__version__, duckdb_engine.sqlalchemy_version))


def install(methods):
    for name, method in methods.items():
        if method is _MISSING:
            if name in Dialect.__dict__:
                delattr(Dialect, name)
        else:
            setattr(Dialect, name, method)


def patched_methods(patch_module):
    """The three replacements that ``patch_module.patch_duckdb()`` installs."""
    patch_module.patch_duckdb()
    return {name: Dialect.__dict__[name] for name in PATCHED_NAMES}


class Bench:
    def __init__(self, workdir):
        self.workdir = workdir
        install(OWN_METHODS)
        self.ref = patched_methods(ref_patches)
        self.vlm = patched_methods(vlm_patches)
        install(OWN_METHODS)
        # An initialised dialect: the column query reads server_version_info.
        engine = sqlalchemy.create_engine("duckdb:///:memory:")
        with engine.connect():
            pass
        self.dialect = engine.dialect
        self.small_file = fixtures.write_duckdb_file(os.path.join(workdir, "small.duckdb"))
        self.connect_file = fixtures.write_duckdb_file(os.path.join(workdir, "connect.duckdb"))
        self.unicode_file = fixtures.write_duckdb_file(os.path.join(workdir, "données_ventes.duckdb"))
        self.load_file = fixtures.write_duckdb_file(os.path.join(workdir, "load.duckdb"))
        # A file this process serves: a DuckDB connection holds it locked, and
        # the header check reads it through the descriptor it keeps for it.
        self.served_file = fixtures.write_duckdb_file(os.path.join(workdir, "served.duckdb"))
        self.served_connection = duckdb.connect(self.served_file)
        self.junk_file = os.path.join(workdir, "notes.duckdb")
        with open(self.junk_file, "wb") as f:
            f.write(b"not a database, just text long enough for a header\n" * 4)
        self._closers = []

    def close(self):
        for close in reversed(self._closers):
            close()
        self.served_connection.close()
        install(OWN_METHODS)

    def installing(self, methods):
        """A side's preparation: put these methods on duckdb_engine.Dialect."""
        def prepare():
            install(methods)
        return prepare

    # ------------------------------------------------------------ per call --

    def per_call_rows(self):
        rows = []
        impls = (("vlm", vlm_vantrel, vlm_quillet), ("ref", ref_vantrel, ref_quillet))

        def pair(name, stmt, envs, target, prepare=(None, None), same=None):
            a = Side(stmt, envs[0], prepare[0])
            b = Side(stmt, envs[1], prepare[1])
            rows.append(Row(name, a, b, target, extra={"same": same}))

        file_name = "/srv/data/sales.duckdb"
        pair("check_dbname_prefix, str prefix", "f(name, prefix)",
             [dict(f=v.check_dbname_prefix, name="MD:Sales", prefix=constants.MOTHERDUCK_DB_PREFIX)
              for _, v, _ in impls], STRING_WORK)
        pair("check_dbname_prefix, tuple prefix", "f(name, prefix)",
             [dict(f=v.check_dbname_prefix, name=file_name,
                   prefix=constants.FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES)
              for _, v, _ in impls], STRING_WORK)
        pair("check_credentials_errors", "f(user, token)",
             [dict(f=v.DuckDBVantrel.check_credentials_errors, user="analyst", token="")
              for _, v, _ in impls], STRING_WORK)
        pair("DuckQuillet._validate_database", "q._validate_database()",
             [dict(q=q.DuckQuillet(host.make_db_config(file_name))) for _, _, q in impls], STRING_WORK,
             same=lambda a, b, envs: envs[0]["q"].errors == envs[1]["q"].errors == [])
        pair("DuckQuillet.supported_placeholders", "q.supported_placeholders",
             [dict(q=q.DuckQuillet(host.make_db_config("md:sales"))) for _, _, q in impls], STRING_WORK)

        # The slow paths of the same function: a name that is not ASCII, and
        # the keyword calls that the modules make themselves.
        pair("check_dbname_prefix, non-ASCII name", "f(name, prefix)",
             [dict(f=v.check_dbname_prefix, name="MD:Verkäufe_Übersicht", prefix=constants.MOTHERDUCK_DB_PREFIX)
              for _, v, _ in impls], STRING_WORK)
        pair("check_dbname_prefix, tuple prefix, non-ASCII name", "f(name, prefix)",
             [dict(f=v.check_dbname_prefix, name="/srv/données/ventes.duckdb",
                   prefix=constants.FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES)
              for _, v, _ in impls], STRING_WORK)
        pair("check_dbname_prefix, keyword case_sensitive_db=True", "f(name, prefix, case_sensitive_db=True)",
             [dict(f=v.check_dbname_prefix, name=":memory:bench", prefix=":memory:")
              for _, v, _ in impls], STRING_WORK)
        pair("check_dbname_prefix, keyword eq=True", "f(name, prefix, eq=True)",
             [dict(f=v.check_dbname_prefix, name="md:", prefix=constants.MOTHERDUCK_DB_PREFIX)
              for _, v, _ in impls], STRING_WORK)

        ini = host.make_ini_settings(proc_uids=["p1"])
        envs = []
        for _, v, _ in impls:
            cls = v.DuckDBVantrel
            cls.set_duckdb_engine_kwargs__restrict_config({}, "db1", ini, self.small_file)
            assert self.small_file in cls.dbfile_access_modes
            envs.append(dict(f=cls.set_duckdb_engine_kwargs__restrict_config, ini=ini, path=self.small_file))
        pair("set_duckdb_engine_kwargs__restrict_config, known file", "f({}, 'db1', ini, path)", envs,
             STRING_WORK,
             same=lambda a, b, envs: repr(a) == repr(b))

        for label, db_name in (("in-memory", ":memory:bench"), ("MotherDuck", "md:sales")):
            pair("set_duckdb_engine_kwargs__restrict_config, " + label, "f({}, 'db1', ini, name)",
                 [dict(f=v.DuckDBVantrel.set_duckdb_engine_kwargs__restrict_config, ini=ini, name=db_name)
                  for _, v, _ in impls], STRING_WORK,
                 same=lambda a, b, envs: repr(a) == repr(b))

        # The host's own part of get_engine_kwargs (the base class's options),
        # timed beside the rows.
        host_base = super(ref_vantrel.DuckDBVantrel, ref_vantrel.DuckDBVantrel).get_engine_kwargs
        for label, db_name in (("file", self.small_file), ("in-memory", ":memory:bench"),
                               ("MotherDuck", "md:sales")):
            envs = [dict(f=v.DuckDBVantrel.get_engine_kwargs, ini=ini, name=db_name) for _, v, _ in impls]
            rows.append(Row("get_engine_kwargs, " + label, Side("f('duckdb', 'db1', ini, db_name=name)", envs[0]),
                            Side("f('duckdb', 'db1', ini, db_name=name)", envs[1]), EQUAL_WORK,
                            extra={"same": lambda a, b, envs: repr(a) == repr(b),
                                   "library": Side("base('duckdb', 'db1', ini)", dict(base=host_base, ini=ini)),
                                   "library_text": "the host's base get_engine_kwargs"}))

        # The header check: system calls (stat, the WAL's lstat, open, fstat,
        # pread, the lock test, close) against the same calls from Python.
        for label, path in (("file nobody holds", self.small_file), ("served file", self.served_file)):
            pair("validate_duckdb_file, " + label, "f(path)",
                 [dict(f=v.DuckDBVantrel.validate_duckdb_file, path=path) for _, v, _ in impls], EQUAL_WORK,
                 same=lambda a, b, envs: a is None and b is None)
        pair("check_duckdb_valid_exist, file nobody holds", "f(path, 'db1')",
             [dict(f=v.DuckDBVantrel.check_duckdb_valid_exist, path=self.small_file) for _, v, _ in impls],
             EQUAL_WORK, same=lambda a, b, envs: a is None and b is None)

        # SQLAlchemy's part of get_connection_string: parsing the string it
        # built and reading the parts the checks read.
        url_parts = "u = make_url(s); u.database; u.drivername; u.query"
        reset = host.reset_host_records
        for label, config in (
            ("file", host.make_db_config(self.small_file)),
            ("in-memory", host.make_db_config(":memory:bench")),
            ("MotherDuck", host.make_db_config("md:sales", autoload_user={"user": "analyst",
                                                                         "password": "tok/en+1"})),
            ("non-ASCII file name", host.make_db_config(self.unicode_file)),
        ):
            ini_settings = host.make_ini_settings()
            envs = [dict(f=v.DuckDBVantrel.get_connection_string, ini=ini_settings, config=config)
                    for _, v, _ in impls]
            connstr = ref_vantrel.DuckDBVantrel.get_connection_string(ini_settings, config)
            rows.append(Row("get_connection_string, " + label, Side("f(ini, config)", envs[0], reset),
                            Side("f(ini, config)", envs[1], reset), LIBRARY_WORK,
                            extra={"same": None,
                                   "library": Side(url_parts, dict(make_url=sqlalchemy.engine.make_url,
                                                                   s=connstr)),
                                   "library_text": "SQLAlchemy's make_url"}))

        # The connection check of a file this process serves: the string is
        # parsed and the file looked at, and no second DuckDB instance opened.
        served_connstr = "duckdb:///" + self.served_file
        pair("check_database_connection_from_connstr, served file", "f(s, None)",
             [dict(f=v.check_database_connection_from_connstr, s=served_connstr) for _, v, _ in impls],
             EQUAL_WORK, same=lambda a, b, envs: a is None and b is None)

        # Error paths that users meet: an argument of the wrong type, a file
        # that is not a DuckDB database, a connection string naming a setting
        # that the lock-down forces.
        error_rows = (
            ("check_credentials_errors, refused argument type", "f(None, token)",
             [dict(f=v.DuckDBVantrel.check_credentials_errors, token="") for _, v, _ in impls], (None, None)),
            ("validate_duckdb_file, invalid file", "f(path)",
             [dict(f=v.DuckDBVantrel.validate_duckdb_file, path=self.junk_file) for _, v, _ in impls], (None, None)),
            ("check_duckdb_valid_exist, invalid file", "f(path, 'db1')",
             [dict(f=v.DuckDBVantrel.check_duckdb_valid_exist, path=self.junk_file) for _, v, _ in impls],
             (None, None)),
            ("get_connection_string, invalid file", "f(ini, config)",
             [dict(f=v.DuckDBVantrel.get_connection_string, ini=host.make_ini_settings(),
                   config=host.make_db_config(self.junk_file)) for _, v, _ in impls], (reset, reset)),
            ("get_connection_string, refused option", "f(ini, config)",
             [dict(f=v.DuckDBVantrel.get_connection_string, ini=host.make_ini_settings(),
                   config=host.make_db_config(self.small_file,
                                              connection="duckdb:///" + self.small_file + "?access_mode=read_write"))
              for _, v, _ in impls], (reset, reset)),
        )
        for name, call, envs, prepare in error_rows:
            stmt = "try:\n    {}\nexcept Exception:\n    pass".format(call)
            # Opening and reading the file dominates the invalid-file row.
            target = (LIBRARY_WORK if "connection_string" in name else
                      EQUAL_WORK if "file" in name else STRING_WORK)
            rows.append(Row(name, Side(stmt, envs[0], prepare[0]), Side(stmt, envs[1], prepare[1]),
                            target, extra={"raises": call}))

        scope, kind = ObjectScope.DEFAULT, ObjectKind.TABLE
        d = self.dialect
        pair("_columns_query", "f(d, None, False, scope, kind)",
             [dict(f=m["_columns_query"], d=d, scope=scope, kind=kind) for m in (self.vlm, self.ref)],
             LIBRARY_WORK,
             same=lambda a, b, envs: str(a.compile(dialect=d)) == str(b.compile(dialect=d)))

        fk_rows = fixtures.foreign_key_rows(1000)
        fk_conn = fixtures.PreparedResultConnection(fk_rows)
        pair("patched_get_multi_foreign_keys, 1,000 rows", "f(d, conn, None, None, scope, kind)",
             [dict(f=m["get_multi_foreign_keys"], d=d, conn=fk_conn, scope=scope, kind=kind)
              for m in (self.vlm, self.ref)],
             LIBRARY_WORK,
             same=lambda a, b, envs: list(a) == list(b))

        # duckdb.connect is a stub for this row: the connect patch's own work,
        # with duckdb_engine's ConnectionWrapper and apply_config, is timed.
        tiny = fixtures.TinyConnection()
        duckdb_engine.get_core_config()  # cached; its first call opens a real connection
        # One dialect per side: each keeps the root connection it made.
        stub_env = dict(db=self.small_file, cfg=LOCKED_CONFIG, uc={})
        connect_stmt = "d.connect(database=db, config=cfg, url_config=uc)"
        row = Row("patched_connect, stub duckdb.connect",
                  Side(connect_stmt, dict(stub_env, d=Dialect()), self.installing(self.vlm)),
                  Side(connect_stmt, dict(stub_env, d=Dialect()), self.installing(self.ref)),
                  NO_TARGET,
                  around=lambda: replaced(duckdb, "connect", fixtures.connect_stub(tiny)),
                  extra={"check": lambda row: check_connect_stub(row, tiny)})
        rows.append(row)
        return rows

    # ---------------------------------------------------------- connecting --

    def connect_rows(self):
        """Each request through the patched connect, whose engine keeps its
        database open, against a database start per request: duckdb_engine's
        own connect and a bare duckdb.connect, with no instance of that
        database left open anywhere in the process."""
        rows = []
        own = {"connect": OWN_METHODS["connect"]}
        vlm = {"connect": self.vlm["connect"]}
        patched_stmt = PATCHED_CONNECT
        for label, db in (("in-memory", ":memory:"), ("file", self.connect_file)):
            ours = Dialect()
            self._closers.append(lambda d=ours: vars(d).pop("_sealed_root", None))
            env = dict(d=ours, db=db, cfg=LOCKED_CONFIG, uc={})
            rows.append(Row("connect {}: patched_connect vs own connect".format(label),
                            Side(patched_stmt, env, self.keeping_root(vlm, env)),
                            Side(patched_stmt, dict(env, d=Dialect()), self.releasing_root(own, ours)),
                            TEN_TIMES, repeat_factor=2))
            rows.append(Row("connect {}: patched_connect vs bare duckdb.connect".format(label),
                            Side(patched_stmt, env, self.keeping_root(vlm, env)),
                            # The configuration the patched connect passes.
                            Side("connect(db, config=cfg).close()",
                                 dict(connect=duckdb.connect, db=db, cfg=AGENT_CONFIG),
                                 self.releasing_root(vlm, ours)),
                            TEN_TIMES, repeat_factor=2))
        return rows

    def keeping_root(self, methods, env):
        """A side's preparation: the patched connect installed and the engine's
        database opened once, as a served engine has it after its first request."""
        def prepare():
            install(methods)
            eval(PATCHED_CONNECT, {}, dict(env))
        return prepare

    def releasing_root(self, methods, dialect):
        """A side's preparation: ``methods`` installed and the database that
        ``dialect`` kept open let go, so that every connect starts it."""
        def prepare():
            install(methods)
            vars(dialect).pop("_sealed_root", None)
            gc.collect()
        return prepare

    # ---------------------------------------------------------- reflection --

    def reflection_rows(self):
        rows = []
        for tables in REFLECTION_SIZES:
            path = fixtures.write_chain_database(os.path.join(self.workdir, "chain{}.duckdb".format(tables)),
                                                 tables)
            install(self.vlm)
            engine = sqlalchemy.create_engine("duckdb:///" + path)
            conn = engine.connect()
            self._closers.append(engine.dispose)
            self._closers.append(conn.close)
            raw = conn.connection.dbapi_connection
            env = dict(inspect=sqlalchemy.inspect, conn=conn)
            for what, stmt, catalog_sql in (
                ("get_multi_columns", "inspect(conn).get_multi_columns()",
                 "SELECT * FROM duckdb_columns() "
                 "WHERE database_name = current_database() AND schema_name = 'main'"),
                ("get_multi_foreign_keys", "inspect(conn).get_multi_foreign_keys()",
                 "SELECT * FROM duckdb_constraints() "
                 "WHERE database_name = current_database() AND schema_name = 'main' "
                 "AND constraint_type = 'FOREIGN KEY'"),
            ):
                rows.append(Row("{}, {:,} tables".format(what, tables),
                                Side(stmt, env, self.installing(self.vlm)),
                                Side(stmt, env, self.installing(self.ref)),
                                LINEAR if tables == REFLECTION_SIZES[-1] else NO_TARGET,
                                tables=tables, repeat_factor=3,
                                extra={"same": lambda a, b, envs: repr(a) == repr(b), "series": what}))
                catalog = "duckdb_columns()" if what == "get_multi_columns" else "duckdb_constraints()"
                rows.append(Row("{} vs {}, {:,} tables".format(what, catalog, tables),
                                Side(stmt, env, self.installing(self.vlm)),
                                Side("raw.execute(sql).fetchall()", dict(raw=raw, sql=catalog_sql)),
                                NO_TARGET,
                                tables=tables, repeat_factor=3, extra={"series": what}))
            # The whole schema as SQLAlchemy objects, against the floor: DuckDB's
            # own catalog functions for the columns and constraints of the schema,
            # fetched, which carry every fact that MetaData.reflect builds on.
            floor = ("raw.execute(cols).fetchall(); raw.execute(cons).fetchall(); "
                     "raw.execute(tabs).fetchall()")
            floor_env = dict(
                raw=raw,
                cols="SELECT * FROM duckdb_columns() WHERE database_name = current_database() "
                     "AND schema_name = 'main'",
                cons="SELECT * FROM duckdb_constraints() WHERE database_name = current_database() "
                     "AND schema_name = 'main'",
                tabs="SELECT * FROM duckdb_tables() WHERE database_name = current_database() "
                     "AND schema_name = 'main'")
            reflect_env = dict(MetaData=sqlalchemy.MetaData, conn=conn)
            rows.append(Row("MetaData.reflect vs catalog functions, {:,} tables".format(tables),
                            Side("MetaData().reflect(conn)", reflect_env, self.installing(self.vlm)),
                            Side(floor, floor_env), WITHIN_FLOOR, repeats=5,
                            extra={"check": check_reflect(tables)}))
            if tables == 100 and importlib.util.find_spec("pandas") is None:
                # DuckDB's Python client looks for pandas on every parameter of a
                # query; without pandas installed each look-up searches sys.path.
                rows.append(Row("MetaData.reflect, 100 tables: pandas look-up cut short vs as installed",
                                Side("MetaData().reflect(conn)", reflect_env, self.pandas_absent(True)),
                                Side("MetaData().reflect(conn)", reflect_env, self.pandas_absent(False)),
                                NO_TARGET, repeats=5, around=lambda: keep_module_entry("pandas"),
                                extra={"check": check_reflect(tables)}))
        return rows

    def pandas_absent(self, cut_short):
        """A side's preparation: the compiled patches, and ``import pandas`` failing at
        once (a None entry in sys.modules) or searching the path as installed."""
        def prepare():
            install(self.vlm)
            if cut_short:
                sys.modules["pandas"] = None
            else:
                sys.modules.pop("pandas", None)
        return prepare


@contextlib.contextmanager
def keep_module_entry(name):
    """Restores sys.modules[name] (or its absence) afterwards."""
    saved = sys.modules.get(name, _MISSING)
    try:
        yield
    finally:
        if saved is _MISSING:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = saved


def check_reflect(tables):
    """Before timing: each side that reflects finds every table; a failure is the row's result."""
    def check(row):
        for side in (row.a, row.b):
            if "MetaData" not in side.env:
                continue
            try:
                metadata = side.env["MetaData"]()
                if side.prepare is not None:
                    side.prepare()
                metadata.reflect(side.env["conn"])
            except Exception as exc:
                row.error = error_text(exc)
                return
            if len(metadata.tables) != tables:
                raise SystemExit("bench: {}: reflected {} tables of {}".format(
                    row.name, len(metadata.tables), tables))
            if side is row.a and row.name.startswith("MetaData.reflect vs"):
                row.note = reflect_split(side.env["conn"])
    return check


def reflect_split(conn):
    """Where one MetaData.reflect spends its time: in DuckDB running the
    dialect's catalog queries (the cursor's execute) and in the rest, which
    is fetching their rows, SQLAlchemy building the objects, duckdb_engine
    and the patches."""
    spent = []

    def before(conn_, cursor, statement, parameters, context, executemany):
        spent.append(-time.perf_counter())

    def after(conn_, cursor, statement, parameters, context, executemany):
        spent[-1] += time.perf_counter()

    sqlalchemy.event.listen(conn, "before_cursor_execute", before)
    sqlalchemy.event.listen(conn, "after_cursor_execute", after)
    try:
        started = time.perf_counter()
        sqlalchemy.MetaData().reflect(conn)
        total = time.perf_counter() - started
    finally:
        sqlalchemy.event.remove(conn, "before_cursor_execute", before)
        sqlalchemy.event.remove(conn, "after_cursor_execute", after)
    in_duckdb = sum(spent)
    return ("one untimed reflect: {:,.0f} ms, of which DuckDB running {} catalog queries {:,.0f} ms ({:.0%}), "
            "the rest (fetching rows, SQLAlchemy building the objects, duckdb_engine, the patches) "
            "{:,.0f} ms".format(total * 1e3, len(spent), in_duckdb * 1e3, in_duckdb / total,
                                (total - in_duckdb) * 1e3))


@contextlib.contextmanager
def replaced(obj, name, value):
    saved = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, saved)


def check_connect_stub(row, tiny):
    """Both connect patches pass the same arguments to duckdb.connect and wrap its result."""
    seen = []
    for side in (row.a, row.b):
        calls = []
        # The engine's database is opened once per dialect: start from none.
        vars(side.env["d"]).pop("_sealed_root", None)
        with replaced(duckdb, "connect", fixtures.recording_connect_stub(tiny, calls)):
            wrapper = side.run_once()
        if not isinstance(wrapper, duckdb_engine.ConnectionWrapper) or len(calls) != 1:
            raise SystemExit("bench: {}: the connect stub was not used".format(row.name))
        seen.append(calls)
    if seen[0] != seen[1]:
        raise SystemExit("bench: {}: the two sides call duckdb.connect differently: {} / {}".format(
            row.name, seen[0], seen[1]))


def check_row(row):
    """Before timing: both sides of a compiled-vs-Python row compute the same thing."""
    if "check" in row.extra:
        row.extra["check"](row)
        return
    if "raises" in row.extra:
        outcomes = [raised(row.extra["raises"], side) for side in (row.a, row.b)]
        if outcomes[0] is None or outcomes[0] != outcomes[1]:
            raise SystemExit("bench: {}: the two sides do not fail alike:\n  A: {}\n  B: {}".format(
                row.name, *outcomes))
        return
    if "same" not in row.extra:
        return
    a = row.a.run_once()
    b = row.b.run_once()
    same = row.extra["same"]
    ok = (a == b) if same is None else same(a, b, (row.a.env, row.b.env))
    if not ok:
        a, b = first_difference(a, b)
        raise SystemExit("bench: {}: compiled and plain Python disagree:\n  A: {!r}\n  B: {!r}".format(
            row.name, a, b))


def raised(expr, side):
    """(exception type, message) of evaluating ``expr`` in ``side``'s namespace; None if nothing is raised."""
    if side.prepare is not None:
        side.prepare()
    try:
        eval(expr, {}, dict(side.env))
    except Exception as exc:
        return type(exc).__name__, str(exc)
    return None


def first_difference(a, b):
    """The first differing items of two results, or the results themselves."""
    try:
        for x, y in zip(list(a), list(b)):
            if repr(x) != repr(y):
                return x, y
    except TypeError:
        pass
    return a, b


def finish_reflection(rows):
    """Per-table costs, and whether each size step costs about the same per added table.

    Both reflection rows of a size time the compiled patch on side A; the
    better of the two is the size's cost, which halves the chance that a
    neighbour's load decides a step.
    """
    series = {}
    for row in rows:
        if row.tables is None:
            continue
        row.note = "per table: A {}, B {}".format(format_ns(row.a_ns / row.tables),
                                                  format_ns(row.b_ns / row.tables))
        sizes = series.setdefault(row.extra["series"], {})
        sizes.setdefault(row.tables, []).append(row)
    for sizes in series.values():
        points = sorted((tables, min(r.a_ns for r in group), group) for tables, group in sizes.items())
        steps = []
        for (n0, t0, _), (n1, t1, group) in zip(points, points[1:]):
            step = (t1 - t0) / (n1 - n0)
            steps.append(step)
            for row in group:
                row.note += "; A {}{} per added table".format("+" if step >= 0 else "", format_ns(step))
        for row in points[-1][2]:
            if row.target is not LINEAR or len(steps) < 2:
                continue
            if steps[-2] > 0:
                row.met = steps[-1] <= LINEAR_SLACK * steps[-2]
            else:
                # The fixed cost hides the smaller step in the noise.
                row.note += "; first step within noise"


def stolen_seconds():
    """CPU time the hypervisor gave to other guests so far (all CPUs), None where unknown."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def machine_lines(args):
    model = platform.processor() or "?"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    build = "?"
    so = vlm_vantrel.__file__
    # A staged build lies in <build dir>/stage/velmora/dbproxies/duckdb_vlm.
    cache = os.path.join(os.path.dirname(so), *([os.pardir] * 4), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build = line.split("=", 1)[1].strip()
    else:
        build = "installed package"
    return [
        "machine: {}, {} logical CPUs; Python {} ({})".format(
            model, os.cpu_count(), platform.python_version(), platform.python_implementation()),
        "packages: duckdb {}, duckdb_engine {}, SQLAlchemy {}".format(
            duckdb.__version__, duckdb_engine.__version__, sqlalchemy.__version__),
        "compiled modules: {} (build type {})".format(os.path.dirname(so), build),
        "timing: median of {} alternating repeats{}, each at least {:g} ms, with the 10th-90th "
        "percentile of the repeats; an empty loop iteration costs {:.1f} ns and is in every figure".format(
            args.repeats, " (a quick run: figures not worth quoting)" if args.quick
            else " (x2 for connecting, x3 for reflection, 5 for MetaData.reflect)", args.min_time * 1e3,
            loop_overhead_ns()),
        "load average at the start: {:.2f}".format(os.getloadavg()[0]),
        "",
    ]


def run_load_levels(bench, args, progress):
    """The load tables: (title, rows) for connecting from threads, the sample
    server under HTTP clients, and describe at 1,000 tables."""
    seconds, max_requests = (0.3, 200) if args.quick else (3.0, 20_000)
    wanted = (lambda name: args.only in name) if args.only else (lambda name: True)
    tables = []
    if wanted("connect + SELECT"):
        rows = load.connect_levels(vlm_vantrel, bench.load_file, seconds, max_requests,
                                   bench.installing(OWN_METHODS), bench.installing(bench.vlm),
                                   rounds=2 if args.quick else load.CONNECT_ROUNDS)
        install(OWN_METHODS)
        for row in rows:
            progress(row, 0.0)
        tables.append(("**connecting from threads** (the engine the host builds: unpatched, patched and the floor, "
                       "in interleaved rounds)", rows))
    http_rows = []
    if wanted("sample server") or wanted("rows left"):
        try:
            http_rows += load.http_levels(os.path.join(bench.workdir), seconds, max_requests)
        except Exception as exc:
            failed = load.LoadRow("sample server, mixed requests", 0, target=load.no_errors())
            failed.error = error_text(exc)
            http_rows.append(failed)
    if wanted("describe one table"):
        http_rows.append(load.describe_row(bench.workdir, 1000, 5 if args.quick else 50))
    if http_rows:
        for row in http_rows:
            progress(row, 0.0)
        tables.append(("**HTTP** (host/serve.py, loopback keep-alive clients)", http_rows))
    return tables


def linked_script_lines(args, scripts=LINKED_SCRIPTS):
    """The tables of bench's other scripts, each run as its own process; a script
    that is not in this tree is named and skipped."""
    lines = []
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for name in scripts:
        path = os.path.join(HERE, name)
        lines.append("")
        if not os.path.exists(path):
            lines.append("({}: not in this tree; its rows are skipped)".format(name))
            continue
        command = [sys.executable, path]
        with open(path, encoding="utf-8") as f:
            if args.quick and "--quick" in f.read():
                command.append("--quick")
        done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=ROOT, timeout=1800)
        table, was_table = [], False
        for line in done.stdout.splitlines():
            is_table = line.startswith("|")
            if is_table and table and not was_table:
                table.append("")  # tables apart, as the script printed them
            if is_table:
                table.append(line)
            was_table = is_table
        if done.returncode != 0 or not table:
            tail = " ".join((done.stderr or done.stdout).split())[-300:]
            lines.append("({}: exit status {}, no table: {})".format(name, done.returncode, tail))
            continue
        lines.append("**{}**".format(name))
        lines.append("")
        lines.extend(table)
    return lines


SECTIONS = (
    ("per-call", "per call", "compiled", "plain Python", "per_call_rows"),
    ("connecting", "connecting", "patched_connect (compiled)", "the named alternative", "connect_rows"),
    ("reflection", "reflection", "patched dialect (compiled)",
     "patched dialect (plain Python) or DuckDB's catalog function", "reflection_rows"),
)


def build_sections(bench, only=None):
    """(key, Section) of the side-by-side sections, or of the one named ``only``;
    side A of every row runs the compiled modules (bench/compare_builds.py times it)."""
    return [(key, Section(title, a_label, b_label, getattr(bench, build)()))
            for key, title, a_label, b_label, build in SECTIONS
            if only in (None, key)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few iterations per row (smoke run)")
    parser.add_argument("--repeats", type=int, default=None, help="repeats per side (default 15, quick 1)")
    parser.add_argument("--min-time", type=float, default=None,
                        help="seconds per timed block (default 0.05, quick 0.002)")
    parser.add_argument("--only", default=None, help="keep the rows whose name contains this text")
    parser.add_argument("--section", choices=("per-call", "connecting", "reflection", "load", "peer"), default=None,
                        help="build and run only this section")
    parser.add_argument("--profile", default=None, metavar="ROW", help="run one row's side in a loop, untimed")
    parser.add_argument("--side", choices=("a", "b"), default="a")
    parser.add_argument("--loops", type=int, default=100_000)
    args = parser.parse_args(argv)
    if args.repeats is None:
        args.repeats = 1 if args.quick else 15
    if args.min_time is None:
        args.min_time = 0.002 if args.quick else 0.05

    workdir = tempfile.mkdtemp(prefix="vlm-bench-")
    bench = Bench(workdir)
    try:
        sections = [section for _, section in build_sections(bench, args.section)]
        run_load = args.section in (None, "load") and not args.profile
        if args.only or args.profile:
            wanted = args.profile or args.only
            for section in sections:
                section.rows = [r for r in section.rows if (r.name == wanted if args.profile else wanted in r.name)]
            sections = [s for s in sections if s.rows]
            if not sections and not (run_load and args.only):
                raise SystemExit("bench: no row named {!r}".format(wanted))
        if args.profile:
            row = sections[0].rows[0]
            side = row.a if args.side == "a" else row.b
            with row.around():
                side.block(args.loops)
            return 0

        for section in sections:
            for row in section.rows:
                if args.quick:
                    row.repeat_factor = 1
                    row.repeats = 1 if row.repeats else None
                with row.around():
                    check_row(row)

        def progress(row, _elapsed):
            print("bench: [{:6.1f}s] {}".format(time.perf_counter() - started, row.name), file=sys.stderr,
                  flush=True)

        header = machine_lines(args)
        stolen = stolen_seconds()
        started = time.perf_counter()
        run_sections(sections, args.repeats, args.min_time, progress)
        finish_reflection([row for s in sections for row in s.rows])
        load_tables = run_load_levels(bench, args, progress) if run_load else []
        elapsed = time.perf_counter() - started
        if sections:
            print(render(sections, header))
        else:
            print("\n".join(header))
        for title, rows in load_tables:
            print()
            print(render_load(title, rows))
        if args.section is None and not args.only:
            for line in linked_script_lines(args):
                print(line)
        # The server beside datasette (bench/peer.py): with a full run or on its own, not with --quick
        # unless asked for (it installs datasette into build/ on its first run).
        if args.section == "peer" or (args.section is None and not args.only and not args.quick):
            for line in linked_script_lines(args, ("peer.py",)):
                print(line)
        footer = "timed in {:.1f} s; load average at the end: {:.2f}".format(elapsed, os.getloadavg()[0])
        if stolen is not None:
            footer += "; CPU time stolen by the hypervisor meanwhile: {:.1f} s over {} CPUs".format(
                stolen_seconds() - stolen, os.cpu_count())
        print("\n(" + footer + ")")
    finally:
        bench.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
