"""The patches on each SQLAlchemy line: the variants of the installed line are
chosen once, when patch_duckdb() runs, and reflection gives the same results
on 2.0 and on 2.1.

Each test runs with the compiled patches and with the plain-Python reference;
the expectations differ by line only where SQLAlchemy itself differs (the
signature of the dialect's type reflection).  ./dev matrix runs this file on
both lines."""

import importlib
import inspect as pyinspect
import logging
import warnings
from types import SimpleNamespace

import duckdb
import duckdb_engine
import pytest
import sqlalchemy
from sqlalchemy import MetaData, create_engine, inspect
from sqlalchemy.engine.reflection import ObjectKind, ObjectScope
from sqlalchemy.pool import NullPool

from tests.reference import patches as reference
from velmora.dbproxies.duckdb_vlm import patches as compiled

LINE = tuple(int(part) for part in sqlalchemy.__version__.split(".")[:2])
ON_21 = LINE >= (2, 1)
only_21 = pytest.mark.skipif(not ON_21, reason="SQLAlchemy 2.1's reflection internals (./dev matrix runs them)")

SCHEMA = """
CREATE TYPE mood AS ENUM ('sad', 'ok');
CREATE TABLE parent (id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, m mood,
                     amount DECIMAL(10, 2) DEFAULT 1.5 CHECK (amount >= 0));
COMMENT ON TABLE parent IS 'the parents';
CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id),
                    tags VARCHAR[], s STRUCT(a INTEGER, "b c" DECIMAL(4, 1)));
CREATE INDEX child_parent ON child (parent_id);
CREATE UNIQUE INDEX child_expr ON child ((parent_id + 1));
"""


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = tmp_path_factory.mktemp("lines") / "lines.duckdb"
    con = duckdb.connect(str(path))
    try:
        con.execute(SCHEMA)
    finally:
        con.close()
    return str(path)


@pytest.fixture(params=["compiled", "reference"])
def mod(request, restore_dialect):
    return compiled if request.param == "compiled" else reference


@pytest.fixture
def engine(mod, database):
    mod.patch_duckdb()
    eng = create_engine("duckdb:///" + database, poolclass=NullPool)
    yield eng
    eng.dispose()


# ------------------------------------------------ chosen once, by line --

def applied_patches(caplog):
    [message] = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Applied DuckDB patches")]
    return message.split(": ", 1)[1].split(", ")


def test_patch_duckdb_applies_the_variants_of_the_installed_line(mod, caplog):
    caplog.set_level(logging.DEBUG, logger="velmora")
    mod.patch_duckdb()
    names = applied_patches(caplog)
    assert ("patch_sqlalchemy_21_reflection" in names) == ON_21
    assert names[-1] == ("patch_sqlalchemy_21_reflection" if ON_21 else "patch_row_counts")
    # SQLAlchemy 2.1 hands the type reflection a loader of named types instead of domains and enums.
    params = list(pyinspect.signature(duckdb_engine.Dialect._reflect_type).parameters)
    if ON_21:
        assert params == ["self", "format_type", "named_type_loader", "type_description", "collation",
                          "collation_schema"]
    else:
        assert params == ["self", "format_type", "domains", "enums", "type_description", "collation"]


def test_the_line_is_read_when_patch_duckdb_runs(mod, database, monkeypatch):
    # Told the other line, the patches follow it: on 2.0 the 2.1 variants
    # cannot even be imported, on 2.1 the 2.0 ones call the old signatures.
    monkeypatch.setattr(sqlalchemy, "__version__", "2.0.54" if ON_21 else "2.1.10")
    if not ON_21:
        with pytest.raises(ImportError, match="_NamedTypeLoader"):
            mod.patch_duckdb()
        return
    mod.patch_duckdb()
    # The version is read once: putting it back changes nothing installed.
    monkeypatch.undo()
    eng = create_engine("duckdb:///" + database, poolclass=NullPool)
    try:
        with pytest.raises(TypeError, match="_get_columns_info"):
            inspect(eng).get_columns("parent")
    finally:
        eng.dispose()


# ------------------------------------------------ the same on each line --

def test_columns_and_types(engine):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        columns = {c["name"]: c for c in inspect(engine).get_columns("parent")}
        child = {c["name"]: c for c in inspect(engine).get_columns("child")}
    assert {name: repr(c["type"]) for name, c in columns.items()} == {
        "id": "Integer()", "code": "String()", "m": "ENUM('sad', 'ok', name='mood')",
        "amount": "NUMERIC(precision=10, scale=2)"}
    assert columns["amount"]["default"] == "1.5" and not columns["id"]["nullable"]
    assert repr(child["tags"]["type"]) == "ARRAY(String(), dimensions=1)"
    assert repr(child["s"]["type"]) == "Struct(fields={'a': Integer(), 'b c': NUMERIC(precision=4, scale=1)})"


def test_keys_indexes_and_checks(engine):
    insp = inspect(engine)
    assert insp.get_pk_constraint("child") == {"constrained_columns": ["id"], "name": "child_id_pkey"}
    assert insp.get_foreign_keys("child") == [
        {"name": "child_parent_id_id_fkey", "constrained_columns": ["parent_id"], "referred_schema": None,
         "referred_table": "parent", "referred_columns": ["id"], "options": {}}]
    assert insp.get_unique_constraints("parent") == [
        {"column_names": ["code"], "name": "parent_code_key",
         "dialect_options": {"postgresql_nulls_not_distinct": False}}]
    # No access method, operator class or validity flag: DuckDB's indexes have none of them.
    assert insp.get_indexes("child") == [
        {"name": "child_expr", "unique": True, "column_names": [None], "expressions": ["((parent_id + 1))"],
         "dialect_options": {}},
        {"name": "child_parent", "unique": False, "column_names": ["parent_id"], "dialect_options": {}}]
    [check] = insp.get_check_constraints("parent")
    assert check["sqltext"] == "amount >= 0" and check["comment"] is None
    assert insp.get_table_comment("parent") == {"text": "the parents"}


def test_tables_have_no_options(engine):
    # PostgreSQL's table options (inheritance, access method, tablespace) are not DuckDB's.
    with pytest.raises(NotImplementedError):
        inspect(engine).get_table_options("parent")


def test_metadata_reflect(engine):
    meta = MetaData()
    meta.reflect(engine)
    assert sorted(meta.tables) == ["child", "parent"]
    child = meta.tables["child"]
    assert [fk.target_fullname for fk in child.foreign_keys] == ["parent.id"]
    assert sorted(ix.name for ix in child.indexes) == ["child_expr", "child_parent"]
    assert repr(meta.tables["parent"].c.m.type) == "ENUM('sad', 'ok', name='mood')"
    assert repr(child.c.tags.type) == "ARRAY(String(), dimensions=1)"


# ------------------------------------------------ 2.1: the twin's answers --

class Loader:
    """A stand-in for SQLAlchemy 2.1's loader of named types, which counts what is asked of it."""

    def __init__(self, enums):
        self._enums = enums
        self.asked = 0
        self.domains = {}

    @property
    def enums(self):
        self.asked += 1
        return self._enums


MOOD = {"name": "mood", "schema": "main", "visible": True, "labels": ["sad", "ok"]}
HIDDEN = {"name": "tone", "schema": "s2", "visible": False, "labels": ["lo", "hi"]}
TWIN = {"name": "other", "schema": "main", "visible": True, "labels": ["sad", "ok"]}


def outcome(call):
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = call()
        return ("ok", repr(result), [str(w.message) for w in caught])
    except Exception as e:  # noqa: BLE001 - the exception is what is compared
        return ("raised", type(e), str(e))


@only_21
@pytest.mark.parametrize("format_type, enums", [
    ("integer", {}),
    ("numeric(10,2)", {}),
    (None, {}),
    ("INTEGER[3][]", {}),
    ('STRUCT(a INTEGER, "b""c" VARCHAR[], "x y" DECIMAL(4,1))', {}),
    ("UNION(n INTEGER, s VARCHAR)", {}),
    ("MAP(VARCHAR, INTEGER[])", {}),
    ("MAP(VARCHAR)", {}),
    ("MAP(A, B, C)", {}),
    ("ENUM('sad', 'ok')", {("mood",): MOOD}),
    ("ENUM('lo', 'hi')", {("s2", "tone"): HIDDEN}),
    ("ENUM('sad', 'ok')", {("mood",): MOOD, ("other",): TWIN}),
    ("ENUM('it''s', 'b')", {}),
    ("TIMESTAMP WITH TIME ZONE", {}),
    ("TIME WITH TIME ZONE", {}),
    ("TIMESTAMP_NS", {}),
    ("TIME_NS", {}),
    ("JSON", {}),
    ("BIGNUM", {}),
    ("DECIMAL(5,1)", {}),
    ("HUGEINT", {}),
    ("NOSUCHTYPE", {}),
    (42, {}),
])
def test_type_reflection_matches_its_twin(restore_dialect, format_type, enums):
    answers = []
    for mod in (compiled, reference):
        mod.patch_duckdb()
        dialect = duckdb_engine.Dialect()
        loader = Loader(enums)
        answers.append((outcome(lambda: dialect._reflect_type(format_type, loader, "column 'c'", None)),
                        loader.asked))
    assert answers[0] == answers[1]


@only_21
def test_collation_goes_through_as_the_postgresql_dialect_takes_it(restore_dialect):
    for mod in (compiled, reference):
        mod.patch_duckdb()
        dialect = duckdb_engine.Dialect()
        reflected = dialect._reflect_type("VARCHAR", Loader({}), "column 'c'", "de_DE", collation_schema="pg")
        assert (reflected.collation, reflected.collation_schema) == ("de_DE", "pg")


def compiled_sql(query):
    return str(query.compile(dialect=duckdb_engine.Dialect()))


def queries_21():
    dialect = duckdb_engine.Dialect()
    yield "index", compiled_sql(dialect._index_query)
    for schema in (None, "s2", "other.x"):
        for scope in (ObjectScope.DEFAULT, ObjectScope.TEMPORARY, ObjectScope.ANY):
            for has_filter_names in (False, True):
                yield "check-{}-{}-{}".format(schema, scope.name, has_filter_names), compiled_sql(
                    dialect._check_constraint_query(schema, has_filter_names, scope, ObjectKind.ANY))


@only_21
def test_the_twin_builds_the_same_queries(restore_dialect):
    reference.patch_duckdb()
    expected = dict(queries_21())
    compiled.patch_duckdb()
    assert vars(duckdb_engine.Dialect)["_check_constraint_query"].__module__ == compiled.__name__
    assert dict(queries_21()) == expected
    assert "REGCLASS" not in expected["check-None-ANY-True"]


@only_21
def test_the_21_variants_keep_reference_counts(restore_dialect):
    from tests.test_refcounts import assert_flat

    compiled.patch_duckdb()
    dialect = duckdb_engine.Dialect()
    loader = Loader({("mood",): MOOD, ("s2", "tone"): HIDDEN})
    texts = ["integer", "INTEGER[3][]", 'STRUCT(a INTEGER, "b""c" VARCHAR[])', "MAP(VARCHAR, INTEGER[])",
             "MAP(VARCHAR)", "ENUM('sad', 'ok')", "ENUM('lo', 'hi')", "ENUM('x')", "TIMESTAMP_NS", "JSON",
             "DECIMAL(5,1)", 42]

    def reflect_all():
        for text in texts:
            try:
                dialect._reflect_type(text, loader, "column 'c'", None)
            except (ValueError, AttributeError):
                pass

    def build_queries():
        dialect._index_query
        dialect._check_constraint_query("s2", True, ObjectScope.ANY, ObjectKind.ANY)

    assert_flat(reflect_all, dialect, loader, MOOD, HIDDEN, n=300)
    assert_flat(build_queries, dialect, n=300)
    assert_flat(compiled.patch_sqlalchemy_21_reflection, compiled, duckdb_engine.Dialect, n=300)
