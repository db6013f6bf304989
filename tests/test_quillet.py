"""DuckQuillet: validation of DuckDB database definitions and the placeholders
they support; the class looks and behaves like the Python it stands for."""

import gc
import inspect
import sys
import tracemalloc
import typing
from types import SimpleNamespace

import pytest

from velmora.dbproxies.duckdb_vlm import constants, quillet, vantrel
from velmora.dbproxies.sqlite_vlm import SQLiteQuillet
from velmora.validation import ValidationErrorType

DuckQuillet = quillet.DuckQuillet
# Taken at import: a test that deletes and restores a global moves it to the end.
MODULE_NAMES = [k for k in vars(quillet) if not k.startswith("__")]

MISSING = ValidationErrorType.missing
INVALID = ValidationErrorType.invalid
EMPTY_NAME = "Database name cannot be empty"
EMPTY_FILE = "Database filename cannot be empty"


def forbidden(pfx):
    return "The '{}:' prefix is not allowed in a connection string".format(pfx)


def make(db_name, connection=None):
    return DuckQuillet(SimpleNamespace(db_name=db_name, connection=connection))


# ----------------------------------------------------------- validation --

VALIDATION_CASES = [
    # connection, db_name, expected errors
    # a definition with a connection is not examined, whatever its name
    ("sqlite:///other.db", "", []),
    ("conn", "SQLite:/x", []),
    (True, "md:", []),
    (["x"], None, []),                              # not even a name without string methods
    # forbidden prefixes: reported as typed, before any other test
    (None, "SQLite:/x", [(forbidden("SQLite"), "db_name", INVALID)]),
    (None, "sqlite:x.db", [(forbidden("sqlite"), "db_name", INVALID)]),
    (None, "s3://bucket/x.duckdb", [(forbidden("s3"), "db_name", INVALID)]),
    (None, "HTTPS://host/x.duckdb", [(forbidden("HTTPS"), "db_name", INVALID)]),
    (None, "MotherDuck:sales", [(forbidden("MotherDuck"), "db_name", INVALID)]),
    (None, "duckdb:", [(forbidden("duckdb"), "db_name", INVALID)]),
    (None, "Ducklake:md:cat", [(forbidden("Ducklake"), "db_name", INVALID)]),
    # a bare MotherDuck prefix, in any case
    (None, "md:", [(EMPTY_NAME, "db_name", MISSING)]),
    (None, "MD:", [(EMPTY_NAME, "db_name", MISSING)]),
    # an empty name, with no connection or a falsy one
    (None, "", [(EMPTY_FILE, "db_name", MISSING)]),
    ("", "", [(EMPTY_FILE, "db_name", MISSING)]),
    # valid names
    (None, "/data/x.duckdb", []),
    (None, "x.duckdb", []),
    (None, "C:\\data\\x.duckdb", []),              # a drive letter is no storage type
    (None, ":memory:cache", []),
    (None, "md:sales", []),
    (None, "MD:Sales?user=1", []),
    (None, "md", []),
]


@pytest.mark.parametrize("connection,db_name,expected", VALIDATION_CASES)
def test_validate_database(connection, db_name, expected):
    q = make(db_name, connection)
    assert q._validate_database() is None
    assert q.errors == expected
    assert all(kind is expected_kind for (_, _, kind), (_, _, expected_kind) in zip(q.errors, expected))
    assert q.base_calls == []


def test_host_validate_dispatches_to_the_override():
    q = make("")
    assert q.validate() == [(EMPTY_FILE, "db_name", MISSING)]
    assert q.base_calls == []


def test_forbidden_prefix_list_is_the_constants_one():
    # Each configured prefix is refused, in upper case too.
    for pfx in constants.FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES:
        name = pfx.upper() + "rest"
        q = make(name)
        q._validate_database()
        assert q.errors == [(forbidden(name.split(":")[0]), "db_name", INVALID)], name


def test_none_name_raises_attribute_error():
    q = make(None)
    with pytest.raises(AttributeError, match="lower"):
        q._validate_database()
    with pytest.raises(AttributeError, match="lower"):
        q.supported_placeholders
    assert q.errors == [] and q.base_calls == []


class Probe(DuckQuillet):
    """A validator whose db_name reads return the given values in turn and whose
    add_error records exactly how it was called."""

    def __init__(self, names, connection=None):
        super().__init__(SimpleNamespace(db_name=None, connection=connection))
        self.names = list(names)
        self.reads = 0
        self.calls = []

    @property
    def db_name(self):
        self.reads += 1
        return self.names.pop(0)

    @db_name.setter
    def db_name(self, value):
        pass

    def add_error(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "ignored"


@pytest.mark.parametrize("names,expected", [
    # the name is read for each test and again for the split
    (["sqlite:x", "Other:y"], [((forbidden("Other"), "db_name", INVALID), {})]),
    (["x.duckdb", "md:"], [((EMPTY_NAME, "db_name", MISSING), {})]),
    (["x.duckdb", "md:x", ""], [((EMPTY_FILE, "db_name", MISSING), {})]),
    (["", "md:x", "x.duckdb"], []),
])
def test_name_read_afresh_and_add_error_positional(names, expected):
    q = Probe(names)
    assert q._validate_database() is None
    assert q.calls == expected
    assert q.names == []                            # every value was read, no more
    assert q.base_calls == []


def test_connection_set_reads_no_name():
    q = Probe([], connection="x")
    assert q._validate_database() is None
    assert q.reads == 0 and q.calls == []


def test_add_error_exception_propagates():
    q = make("")

    def add_error(*args):
        raise RuntimeError("store full")

    q.add_error = add_error
    with pytest.raises(RuntimeError, match="store full") as info:
        q._validate_database()
    assert info.value.__context__ is None


# --------------------------------------------------------- placeholders --

@pytest.mark.parametrize("db_name,expected", [
    ("md:sales", {"db_name", "dbpass"}),
    ("MD:Sales", {"db_name", "dbpass"}),
    ("md:", {"db_name", "dbpass"}),
    ("/data/x.duckdb", {"db_name"}),
    ("", {"db_name"}),
    (":memory:x", {"db_name"}),
    ("motherduck:sales", {"db_name"}),
    ("xmd:sales", {"db_name"}),
])
def test_supported_placeholders(db_name, expected):
    q = make(db_name)
    first = q.supported_placeholders
    assert type(first) is set and first == expected
    first.add("changed")
    second = q.supported_placeholders
    assert second is not first and second == expected
    assert q.base_calls == []


# ------------------------------------------------------ late-bound globals --

@pytest.fixture
def recorded_prefix_checks(monkeypatch):
    calls = []
    real = vantrel.check_dbname_prefix

    def check_dbname_prefix(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(quillet, "check_dbname_prefix", check_dbname_prefix)
    return calls


def test_calls_to_check_dbname_prefix(recorded_prefix_checks):
    md, bad = constants.MOTHERDUCK_DB_PREFIX, constants.FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES
    q = make("data.duckdb")
    q.supported_placeholders
    assert recorded_prefix_checks == [(("data.duckdb", md), {"eq": False})]
    recorded_prefix_checks.clear()
    q._validate_database()
    assert recorded_prefix_checks == [(("data.duckdb", bad), {}), (("data.duckdb", md), {"eq": True})]
    assert recorded_prefix_checks[0][0][1] is bad


def test_replaced_prefix_constants_are_used(monkeypatch):
    monkeypatch.setattr(quillet, "MOTHERDUCK_DB_PREFIX", "cloud:")
    monkeypatch.setattr(quillet, "FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES", ["abc:"])
    assert make("cloud:sales").supported_placeholders == {"db_name", "dbpass"}
    assert make("md:sales").supported_placeholders == {"db_name"}
    for name, expected in [
        ("cloud:", [(EMPTY_NAME, "db_name", MISSING)]),
        ("md:", []),
        ("ABC:xyz", [(forbidden("ABC"), "db_name", INVALID)]),
        ("sqlite:x", []),
    ]:
        q = make(name)
        q._validate_database()
        assert q.errors == expected, name


def test_replaced_check_and_error_kinds_are_used(monkeypatch):
    monkeypatch.setattr(quillet, "check_dbname_prefix", lambda *a, **k: a[1] == quillet.MOTHERDUCK_DB_PREFIX)
    kinds = SimpleNamespace(missing="M", invalid="I")
    monkeypatch.setattr(quillet, "ValidationErrorType", kinds)
    assert make("/x.duckdb").supported_placeholders == {"db_name", "dbpass"}
    q = make("/x.duckdb")
    q._validate_database()
    assert q.errors == [(EMPTY_NAME, "db_name", "M")]


def test_removed_global_raises_name_error(monkeypatch):
    monkeypatch.delattr(quillet, "check_dbname_prefix")
    q = make("x.duckdb")
    with pytest.raises(NameError, match="name 'check_dbname_prefix' is not defined"):
        q._validate_database()
    with pytest.raises(NameError, match="name 'check_dbname_prefix' is not defined"):
        q.supported_placeholders


# ------------------------------------------------------------- fidelity --

def test_module_namespace():
    assert MODULE_NAMES == ["Set", "ValidationErrorType", "SQLiteQuillet", "DB_TYPES", "check_dbname_prefix",
                     "MOTHERDUCK_DB_PREFIX", "FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES", "DuckQuillet"]
    assert quillet.Set is typing.Set
    assert quillet.ValidationErrorType is ValidationErrorType
    assert quillet.check_dbname_prefix is vantrel.check_dbname_prefix
    assert quillet.MOTHERDUCK_DB_PREFIX is constants.MOTHERDUCK_DB_PREFIX
    assert quillet.FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES is constants.FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES
    assert quillet.__builtins__ is __builtins__ or quillet.__builtins__ is sys.modules["builtins"]


def test_class_shape():
    assert DuckQuillet.__mro__ == (DuckQuillet, SQLiteQuillet, object)
    assert DuckQuillet.__name__ == DuckQuillet.__qualname__ == "DuckQuillet"
    assert DuckQuillet.__module__ == "velmora.dbproxies.duckdb_vlm.quillet"
    assert [k for k in vars(DuckQuillet) if not k.startswith("__")] == [
        "db_types", "supported_placeholders", "_validate_database"]
    assert DuckQuillet.db_types is vantrel.DB_TYPES
    assert DuckQuillet.db_types is vantrel.DuckDBVantrel.db_types


def test_supported_placeholders_property():
    prop = vars(DuckQuillet)["supported_placeholders"]
    assert type(prop) is property
    assert prop.fset is None and prop.fdel is None
    getter = prop.fget
    assert getter.__name__ == "supported_placeholders"
    assert getter.__qualname__ == "DuckQuillet.supported_placeholders"
    assert getter.__module__ == "velmora.dbproxies.duckdb_vlm.quillet"
    assert getter.__annotations__ == {"return": "Set[str]"}
    assert inspect.signature(getter) == inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)], return_annotation="Set[str]")
    q = make("x.duckdb")
    with pytest.raises(AttributeError):
        q.supported_placeholders = {"db_name"}


def test_validate_database_function():
    f = vars(DuckQuillet)["_validate_database"]
    assert f.__name__ == "_validate_database"
    assert f.__qualname__ == "DuckQuillet._validate_database"
    assert f.__module__ == "velmora.dbproxies.duckdb_vlm.quillet"
    assert f.__annotations__ == {}
    assert f.__globals__ is vars(quillet)
    assert str(inspect.signature(DuckQuillet._validate_database)) == "(self)"
    q = make("x.duckdb")
    assert q._validate_database.__self__ is q
    with pytest.raises(TypeError, match=r"^DuckQuillet\._validate_database\(\) takes 1 positional "
                                        r"argument but 2 were given$"):
        q._validate_database("extra")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'self'"):
        DuckQuillet._validate_database()


# ---------------------------------------------------------- references --

def test_no_reference_leaks():
    names = ["SQLite:/x", "md:", "", "x.duckdb", "md:sales"]
    validators = [make(n) for n in names]
    failing = make(None)

    def run():
        for q in validators:
            q.errors.clear()
            q._validate_database()
            q.supported_placeholders
        for member in (failing._validate_database, lambda: failing.supported_placeholders):
            try:
                member()
            except AttributeError:
                pass

    run()
    gc.collect()
    before = [sys.getrefcount(n) for n in names] + [sys.getrefcount(q) for q in validators]
    tracemalloc.start()
    try:
        for _ in range(2000):
            run()
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(2000):
            run()
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(n) for n in names] + [sys.getrefcount(q) for q in validators] == before
    assert second - first < 8_000, (first, second)
