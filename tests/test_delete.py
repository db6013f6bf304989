"""Declarative deletes on a real DuckDB session: the row count, the empty
delete, integrity violations.

Each test runs against the compiled module and the plain-Python reference."""

import decimal
import importlib

import duckdb
import pytest
import sqlalchemy as sa
from pyramid.httpexceptions import HTTPConflict, HTTPNotFound
from sqlalchemy.exc import IntegrityError, ProgrammingError
from sqlalchemy.orm import Session
from sqlalchemy.pool import NullPool

from velmora.utils import get_message

from velmora.dbproxies.duckdb_vlm import vantrel as compiled


@pytest.fixture(params=["compiled", "reference"])
def mod(request):
    if request.param == "compiled":
        return compiled
    try:
        return importlib.import_module("reference.vantrel")
    except ImportError:
        pytest.skip("reference implementation not available")


metadata = sa.MetaData()
parent = sa.Table("parent", metadata, sa.Column("id", sa.Integer, primary_key=True))
child = sa.Table("child", metadata, sa.Column("id", sa.Integer, primary_key=True),
                 sa.Column("parent_id", sa.Integer, sa.ForeignKey("parent.id")))


@pytest.fixture
def session(make_duckdb):
    """A session over a real DuckDB file: parents 1, 2, 3; child 10 refers to parent 1."""
    path = make_duckdb(
        "fk.duckdb",
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id));"
        "INSERT INTO parent VALUES (1), (2), (3); INSERT INTO child VALUES (10, 1);")
    engine = sa.create_engine("duckdb:///" + path, poolclass=NullPool)
    with Session(engine) as s:
        yield s
    engine.dispose()


def parent_ids(session):
    return sorted(session.execute(sa.select(parent.c.id)).scalars())


@pytest.mark.parametrize("where, left", [
    (parent.c.id == 3, [1, 2]),
    (parent.c.id.in_([2, 3]), [1]),
    (sa.true(), None),  # everything, the referring child first
])
def test_deleting_rows_returns_none(mod, session, velmora_log, where, left):
    proxy = mod.DuckDBVantrel(db_session=session)
    if left is None:
        assert proxy.execute_declarative_delete_query(sa.delete(child)) is None
        # DuckDB checks foreign keys against the committed state.
        session.commit()
        left = []
    assert proxy.execute_declarative_delete_query(sa.delete(parent).where(where)) is None
    assert parent_ids(session) == left
    assert velmora_log() == []


def test_nothing_matched_is_not_found(mod, session, velmora_log):
    proxy = mod.DuckDBVantrel(db_session=session)
    with pytest.raises(HTTPNotFound) as info:
        proxy.execute_declarative_delete_query(sa.delete(parent).where(parent.c.id == 99))
    assert info.value.__context__ is None
    assert velmora_log() == []
    assert parent_ids(session) == [1, 2, 3]


def test_integrity_violation_is_a_conflict(mod, session, velmora_log):
    proxy = mod.DuckDBVantrel(db_session=session)
    with pytest.raises(HTTPConflict) as info:
        proxy.execute_declarative_delete_query(sa.delete(parent).where(parent.c.id == 1))
    err = info.value.__context__
    assert type(err) is IntegrityError and isinstance(err.orig, duckdb.ConstraintException)
    message = "Database Integrity Error " + get_message(err)
    assert info.value.explanation == message
    assert "foreign key" in message
    assert velmora_log() == [("ERROR", message), ("DEBUG", str(err))]


def test_result_without_a_row_is_a_clear_error(mod, session, velmora_log):
    # A delete ... returning that matches nothing gives DuckDB's only row-less answer.
    proxy = mod.DuckDBVantrel(db_session=session)
    with pytest.raises(RuntimeError, match="^Delete statement returned no row count$"):
        proxy.execute_declarative_delete_query(
            sa.delete(parent).where(parent.c.id == 99).returning(parent.c.id))
    assert velmora_log() == []


def test_other_database_errors_pass_unchanged(mod, session, velmora_log):
    proxy = mod.DuckDBVantrel(db_session=session)
    with pytest.raises(ProgrammingError) as info:
        proxy.execute_declarative_delete_query(sa.delete(sa.table("no_such_table")))
    assert isinstance(info.value.orig, duckdb.CatalogException)
    assert velmora_log() == []


class FakeResult:
    """The result of a dialect that hands on DuckDB's row holding the count."""
    returns_rows = True

    def __init__(self, row):
        self.row = row

    def fetchone(self):
        return self.row


class FakeSession:
    def __init__(self, row=None, error=None):
        self.row, self.error, self.executed = row, error, []

    def execute(self, stmt):
        self.executed.append(stmt)
        if self.error is not None:
            raise self.error
        return FakeResult(self.row)


@pytest.mark.parametrize("row, not_found", [
    ((0,), True),
    ((0.0, "x"), True),
    ((False,), True),
    ((1,), False),
    ((7, 0), False),
    (("0",), False),
])
def test_count_is_compared_with_equality(mod, row, not_found):
    session = FakeSession(row)
    proxy = mod.DuckDBVantrel(db_session=session)
    stmt = object()
    if not_found:
        with pytest.raises(HTTPNotFound):
            proxy.execute_declarative_delete_query(stmt)
    else:
        assert proxy.execute_declarative_delete_query(stmt) is None
    assert session.executed == [stmt]


@pytest.mark.parametrize("text, explanation", [
    ("custom text", "Database Integrity Error custom text"),
    (("one item",), "Database Integrity Error one item"),  # the % operator's tuple rule
    (42, "Database Integrity Error 42"),
])
def test_message_is_built_with_the_host_text(mod, monkeypatch, velmora_log, text, explanation):
    error = IntegrityError("DELETE", None, Exception("orig"))
    seen = []
    monkeypatch.setattr(mod, "get_message", lambda e: seen.append(e) or text)
    proxy = mod.DuckDBVantrel(db_session=FakeSession(error=error))
    with pytest.raises(HTTPConflict) as info:
        proxy.execute_declarative_delete_query(object())
    assert info.value.explanation == explanation
    assert info.value.__context__ is error and seen == [error]
    assert velmora_log() == [("ERROR", explanation), ("DEBUG", str(error))]


def test_debug_log_receives_the_exception_object(mod, monkeypatch):
    calls = []

    class Log:
        def error(self, *args):
            calls.append(("error", args))

        def debug(self, *args):
            calls.append(("debug", args))

    error = IntegrityError("DELETE", None, Exception("orig"))
    monkeypatch.setattr(mod, "log", Log())
    with pytest.raises(HTTPConflict):
        mod.DuckDBVantrel(db_session=FakeSession(error=error)).execute_declarative_delete_query(object())
    assert calls == [("error", ("Database Integrity Error " + get_message(error),)), ("debug", (error,))]


# Exact deletes: DuckDB casts a bound value to the column's type (or both to
# a common type) before comparing, which can round it.

priced = sa.Table("priced", sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True),
                  sa.Column("price", sa.Numeric(10, 2)), sa.Column("stamp", sa.DateTime),
                  sa.Column("x", sa.Float), sa.Column("tag", sa.String))


@pytest.fixture
def priced_session(make_duckdb):
    path = make_duckdb(
        "priced.duckdb",
        "CREATE TABLE priced (id INTEGER PRIMARY KEY, price DECIMAL(10, 2), stamp TIMESTAMP_S, x DOUBLE, tag VARCHAR);"
        "INSERT INTO priced VALUES (1, 45.00, '2024-01-02 03:04:05', 9007199254740992, 'A'),"
        " (2, 3.20, '2024-01-02 03:04:06', 0.1, 'b');")
    engine = sa.create_engine("duckdb:///" + path, poolclass=NullPool)
    with Session(engine) as s:
        yield s
    engine.dispose()


def _text(value):
    return sa.bindparam(None, value, type_=sa.String())


@pytest.mark.parametrize("condition, deleted", [
    (priced.c.price == _text("44.999"), None),                  # text, cast to DECIMAL(10,2): 45.00
    (priced.c.price == decimal.Decimal("44.999"), None),
    (priced.c.price == 44.999, None),
    (priced.c.price == _text("45"), 1),                         # the same number, written otherwise
    (priced.c.price == decimal.Decimal("45.000"), 1),
    (priced.c.stamp == _text("2024-01-02 03:04:05.4"), None),      # cast to TIMESTAMP_S: 03:04:05
    (priced.c.stamp == _text("2024-01-02 03:04:05"), 1),
    (priced.c.x == 9007199254740993, None),                      # an integer cast to DOUBLE: 2**53
    (priced.c.x == decimal.Decimal("0.1000000000000000001"), None),
    (priced.c.x == _text("0.1"), 2),
    (priced.c.tag == "a", None),
    (sa.and_(priced.c.id == 2, sa.and_(priced.c.tag == "b", priced.c.price == _text("3.2"))), 2),
])
def test_a_value_that_the_cast_would_round_deletes_nothing(mod, priced_session, velmora_log, condition, deleted):
    proxy = mod.DuckDBVantrel(db_session=priced_session)
    if deleted is None:
        with pytest.raises(HTTPNotFound):
            proxy.execute_declarative_delete_query(sa.delete(priced).where(condition))
    else:
        assert proxy.execute_declarative_delete_query(sa.delete(priced).where(condition)) is None
    left = sorted(priced_session.execute(sa.select(priced.c.id)).scalars())
    assert left == [i for i in (1, 2) if i != deleted]
    assert velmora_log() == []


class CountedResult:
    """The result of a dialect that reads the count itself (the patched one): no rows, a rowcount."""
    returns_rows = False

    def __init__(self, rowcount):
        self.rowcount = rowcount

    def fetchone(self):
        raise AssertionError("a result that returns no rows is not fetched")


@pytest.mark.parametrize("rowcount, outcome", [(0, HTTPNotFound), (3, None), (-1, RuntimeError)])
def test_a_counted_result_gives_its_rowcount(mod, rowcount, outcome):
    session = FakeSession()
    session.execute = lambda stmt: CountedResult(rowcount)
    proxy = mod.DuckDBVantrel(db_session=session)
    if outcome is None:
        assert proxy.execute_declarative_delete_query(object()) is None
    else:
        with pytest.raises(outcome):
            proxy.execute_declarative_delete_query(object())
