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
figures are not worth quoting. ``--section per-call|connecting|reflection``
builds and runs one section, ``--only TEXT`` keeps the rows whose name
contains TEXT. ``--profile NAME --side a|b --loops N`` runs one side of one
row in a loop and times nothing, for a profiler such as callgrind (with
``--section``, so that only that section's fixtures are built).
"""
import argparse
import contextlib
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The plain-Python twins are imported as tests.reference.*, the host stand-in
# from host/; an installed or staged build earlier on the path wins.
for _path in (ROOT, os.path.join(ROOT, "host")):
    if _path not in sys.path:
        sys.path.append(_path)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# Pyramid still imports pkg_resources; its deprecation notice is not ours.
warnings.filterwarnings("ignore", message="pkg_resources is deprecated", category=UserWarning)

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
from harness import NO_TARGET, Row, Section, Side, Target, at_least, format_ns, within  # noqa: E402
from harness import loop_overhead_ns, render, run_sections  # noqa: E402

STRING_WORK = at_least(3)
LIBRARY_WORK = at_least(1.2)
CONNECT = within(3)
REFLECTION_SIZES = (10, 100, 1000)
# A size step may cost at most this much more per added table than the
# step before it.
LINEAR_SLACK = 1.5
LINEAR = Target("linear")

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
        self._closers = []

    def close(self):
        for close in reversed(self._closers):
            close()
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

        reset = host.reset_host_records
        for label, config in (
            ("file", host.make_db_config(self.small_file)),
            ("in-memory", host.make_db_config(":memory:bench")),
            ("MotherDuck", host.make_db_config("md:sales", autoload_user={"user": "analyst",
                                                                         "password": "tok/en+1"})),
        ):
            pair("get_connection_string, " + label, "f(ini, config)",
                 [dict(f=v.DuckDBVantrel.get_connection_string, ini=host.make_ini_settings(), config=config)
                  for _, v, _ in impls], LIBRARY_WORK, prepare=(reset, reset))

        scope, kind = ObjectScope.DEFAULT, ObjectKind.TABLE
        d = self.dialect
        pair("_columns_query", "f(d, None, False, scope, kind)",
             [dict(f=m["_columns_query"], d=d, scope=scope, kind=kind) for m in (self.vlm, self.ref)],
             LIBRARY_WORK,
             same=lambda a, b, envs: str(a.compile(dialect=d)) == str(b.compile(dialect=d)))

        fk_rows = fixtures.foreign_key_rows(1000, d._fk_regex_pattern)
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
        stub_env = dict(d=Dialect(), db=self.small_file, cfg=LOCKED_CONFIG, uc={})
        connect_stmt = "d.connect(database=db, config=cfg, url_config=uc)"
        row = Row("patched_connect, stub duckdb.connect",
                  Side(connect_stmt, stub_env, self.installing(self.vlm)),
                  Side(connect_stmt, stub_env, self.installing(self.ref)),
                  NO_TARGET,
                  around=lambda: replaced(duckdb, "connect", fixtures.connect_stub(tiny)),
                  extra={"check": lambda row: check_connect_stub(row, tiny)})
        rows.append(row)
        return rows

    # ---------------------------------------------------------- connecting --

    def connect_rows(self):
        rows = []
        own = {"connect": OWN_METHODS["connect"]}
        vlm = {"connect": self.vlm["connect"]}
        patched_stmt = "d.connect(database=db, config=cfg, url_config=uc).close()"
        for label, db in (("in-memory", ":memory:"), ("file", self.connect_file)):
            env = dict(d=Dialect(), db=db, cfg=LOCKED_CONFIG, uc={})
            rows.append(Row("connect {}: patched_connect vs own connect".format(label),
                            Side(patched_stmt, env, self.installing(vlm)),
                            Side(patched_stmt, env, self.installing(own)),
                            CONNECT, repeat_factor=2))
            rows.append(Row("connect {}: patched_connect vs bare duckdb.connect".format(label),
                            Side(patched_stmt, env, self.installing(vlm)),
                            # The configuration the patched connect passes: the engine holds the
                            # file open, and DuckDB refuses a second configuration for it.
                            Side("connect(db, config=cfg).close()", dict(connect=duckdb.connect, db=db,
                                                                         cfg=AGENT_CONFIG)),
                            NO_TARGET, repeat_factor=2))
        return rows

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
        return rows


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
        "timing: best of {} alternating repeats{}, each at least {:g} ms; an empty loop iteration "
        "costs {:.1f} ns and is in every figure".format(
            args.repeats, " (a quick run: figures not worth quoting)" if args.quick
            else " (x2 for connecting, x3 for reflection)", args.min_time * 1e3, loop_overhead_ns()),
        "load average at the start: {:.2f}".format(os.getloadavg()[0]),
        "",
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few iterations per row (smoke run)")
    parser.add_argument("--repeats", type=int, default=None, help="repeats per side (default 15, quick 1)")
    parser.add_argument("--min-time", type=float, default=None,
                        help="seconds per timed block (default 0.05, quick 0.002)")
    parser.add_argument("--only", default=None, help="keep the rows whose name contains this text")
    parser.add_argument("--section", choices=("per-call", "connecting", "reflection"), default=None,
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
        sections = [
            Section(title, a_label, b_label, build())
            for key, title, a_label, b_label, build in (
                ("per-call", "per call", "compiled", "plain Python", bench.per_call_rows),
                ("connecting", "connecting", "patched_connect (compiled)", "the named alternative",
                 bench.connect_rows),
                ("reflection", "reflection", "patched dialect (compiled)",
                 "patched dialect (plain Python) or DuckDB's catalog function", bench.reflection_rows),
            )
            if args.section in (None, key)
        ]
        if args.only or args.profile:
            wanted = args.profile or args.only
            for section in sections:
                section.rows = [r for r in section.rows if (r.name == wanted if args.profile else wanted in r.name)]
            sections = [s for s in sections if s.rows]
            if not sections:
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
                with row.around():
                    check_row(row)

        def progress(row, elapsed):
            print("bench: [{:6.1f}s] {}".format(elapsed, row.name), file=sys.stderr, flush=True)

        header = machine_lines(args)
        stolen = stolen_seconds()
        started = time.perf_counter()
        run_sections(sections, args.repeats, args.min_time, progress)
        elapsed = time.perf_counter() - started
        finish_reflection([row for s in sections for row in s.rows])
        print(render(sections, header))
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
