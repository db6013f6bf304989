"""Values through the patched dialect on real DuckDB files: exact DECIMALs in
results and parameters, integers wider than 64 bits, TIMESTAMP WITH TIME ZONE,
and string literals whose backslashes DuckDB takes as themselves.

Each test runs with the compiled patches and with the plain-Python reference."""

import datetime
import importlib
from decimal import Decimal

import duckdb
import pytest
import sqlalchemy as sa
from pyramid.httpexceptions import HTTPNotFound
from sqlalchemy.orm import Session
from sqlalchemy.pool import NullPool

from velmora.dbproxies.duckdb_vlm import patches as compiled
from velmora.dbproxies.duckdb_vlm import vantrel


@pytest.fixture(params=["compiled", "reference"])
def patched(request, restore_dialect):
    mod = compiled if request.param == "compiled" else importlib.import_module("tests.reference.patches")
    mod.patch_duckdb()
    return mod


@pytest.fixture
def db(tmp_path):
    """A DuckDB file of amounts that differ only beyond a double's precision."""
    path = tmp_path / "values.duckdb"
    con = duckdb.connect(str(path))
    try:
        con.execute("CREATE TABLE amounts (id INTEGER PRIMARY KEY, amt DECIMAL(18,4), big DECIMAL(38,0))")
        con.execute("INSERT INTO amounts VALUES "
                    "(1, 12345678901234.5678, 12345678901234567890123456789012345678), "
                    "(2, 12345678901234.5679, 12345678901234567890123456789012345679), "
                    "(3, 0.0001, -99999999999999999999999999999999999999)")
    finally:
        con.close()
    return str(path)


@pytest.fixture
def engine(db):
    engine = sa.create_engine("duckdb:///" + db, poolclass=NullPool)
    yield engine
    engine.dispose()


def amounts(engine):
    return sa.Table("amounts", sa.MetaData(), autoload_with=engine)


def test_decimals_read_back_exactly(patched, engine):
    table = amounts(engine)
    with engine.connect() as conn:
        rows = conn.execute(sa.select(table).order_by(table.c.id)).all()
    assert rows == [
        (1, Decimal("12345678901234.5678"), Decimal("12345678901234567890123456789012345678")),
        (2, Decimal("12345678901234.5679"), Decimal("12345678901234567890123456789012345679")),
        (3, Decimal("0.0001"), Decimal("-99999999999999999999999999999999999999")),
    ]
    assert all(isinstance(v, Decimal) for row in rows for v in row[1:])


@pytest.mark.parametrize("column, value, ids", [
    ("amt", Decimal("12345678901234.5678"), [1]),
    ("amt", Decimal("12345678901234.5679"), [2]),
    ("big", Decimal("12345678901234567890123456789012345679"), [2]),
    ("amt", Decimal("0.0001"), [3]),
])
def test_decimal_filters_match_exactly(patched, engine, column, value, ids):
    table = amounts(engine)
    with engine.connect() as conn:
        assert conn.execute(sa.select(table.c.id).where(table.c[column] == value)).scalars().all() == ids
        # Bound as the Decimal itself, not as a float.
        compiled_stmt = sa.select(table.c.id).where(table.c[column] == value).compile(engine)
        assert compiled_stmt.construct_params() == {f"{column}_1": value}
        bound = compiled_stmt._bind_processors[f"{column}_1"](value)
        assert type(bound) is Decimal and bound == value


# duckdb's own binding reads the exponent of 4E+8 as a negative one (4.00000000).
EXPONENTS = [Decimal("4E+8"), Decimal("1.521E+15"), Decimal("5.748E+18"), Decimal("-1.5E+3"), Decimal("1E+30"),
             Decimal("0E+2"), Decimal("1234.5"), Decimal("-0.0001")]


def test_decimals_written_with_an_exponent_are_stored_whole(patched, tmp_path):
    engine = sa.create_engine(f"duckdb:///{tmp_path / 'exp.duckdb'}", poolclass=NullPool)
    metadata = sa.MetaData()
    table = sa.Table("e", metadata, sa.Column("id", sa.Integer), sa.Column("n", sa.Numeric(38, 4)),
                     sa.Column("d", sa.Double), sa.Column("nf", sa.Numeric(38, 4, asdecimal=False)))
    metadata.create_all(engine)
    with engine.begin() as conn:
        conn.execute(table.insert(), [{"id": i, "n": v, "d": v, "nf": v} for i, v in enumerate(EXPONENTS)])
        conn.execute(table.insert().values(id=len(EXPONENTS), n=Decimal("7E+1"), d=None, nf=None))
    with engine.connect() as conn:
        rows = conn.execute(sa.select(table.c.n, table.c.d, table.c.nf).order_by(table.c.id)).all()
        assert rows[:-1] == [(v, float(v), float(v)) for v in EXPONENTS]
        assert rows[-1] == (Decimal("70"), None, None)
        assert all(type(n) is Decimal and type(d) is float and type(nf) is float for n, d, nf in rows[:-1])
        assert conn.execute(sa.select(table.c.id).where(table.c.n == Decimal("4E+8"))).scalars().all() == [0]
        # What DuckDB holds, as it writes it.
        assert conn.exec_driver_sql("SELECT n::VARCHAR FROM e ORDER BY id LIMIT 2").scalars().all() == [
            "400000000.0000", "1521000000000000.0000"]
    engine.dispose()


@pytest.mark.parametrize("type_, visit_name", [
    (sa.Numeric(10, 2), "numeric"), (sa.DECIMAL(10, 2), "numeric"), (sa.Float(), "float"), (sa.Double(), "float"),
    (sa.REAL(), "float"),
])
def test_numeric_and_float_keep_their_kind(patched, engine, type_, visit_name):
    # The processors DuckDB needs come with each type; a float stays a float.
    impl = type_.dialect_impl(engine.dialect)
    assert impl.__visit_name__ == visit_name
    assert isinstance(impl, sa.Float) == (visit_name == "float")
    bind = impl.bind_processor(engine.dialect)
    assert bind(Decimal("4E+8")) == Decimal("400000000") and bind(2.5) == 2.5 and bind(None) is None


def test_numeric_expressions_that_duckdb_computes_as_double_come_back_as_decimal(patched, engine):
    # DuckDB divides two DECIMALs as DOUBLEs; the expression is a Numeric all the same.
    n = sa.Numeric(10, 2)
    with engine.connect() as conn:
        quotient = conn.scalar(sa.select(sa.literal_column("5.52", type_=n) / sa.literal_column("2.4", type_=n)))
        exact = conn.scalar(sa.select(sa.literal_column("5.52", type_=n) + sa.literal_column("2.4", type_=n)))
        as_float = conn.scalar(sa.select(sa.cast(sa.literal_column("5.52"), sa.Numeric(10, 2, asdecimal=False))))
    assert (quotient, type(quotient)) == (Decimal("2.30"), Decimal)
    assert (exact, type(exact)) == (Decimal("7.92"), Decimal)
    assert (as_float, type(as_float)) == (5.52, float)


def test_decimal_inserts_keep_every_digit(patched, engine):
    # A declared Numeric column, as a host's model would have it.
    table = sa.Table("amounts", sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True),
                     sa.Column("amt", sa.Numeric(18, 4)), sa.Column("big", sa.Numeric(38, 0)))
    with engine.begin() as conn:
        conn.execute(table.insert(), [{"id": 4, "amt": Decimal("99999999999999.9999"),
                                       "big": Decimal("-12345678901234567890123456789012345678")}])
    with engine.connect() as conn:
        assert conn.execute(sa.select(table.c.amt, table.c.big).where(table.c.id == 4)).one() == \
            (Decimal("99999999999999.9999"), Decimal("-12345678901234567890123456789012345678"))
        assert conn.exec_driver_sql("SELECT amt::VARCHAR FROM amounts WHERE id = 4").scalar() == "99999999999999.9999"


def test_declarative_delete_removes_exactly_the_matching_row(patched, engine):
    table = amounts(engine)
    with Session(engine) as session:
        proxy = vantrel.DuckDBVantrel(db_session=session)
        delete = sa.delete(table).where(table.c.amt == Decimal("12345678901234.5678"))
        assert proxy.execute_declarative_delete_query(delete) is None
        session.commit()
        assert session.execute(sa.select(table.c.id).order_by(table.c.id)).scalars().all() == [2, 3]
        # The row is gone: the same delete again finds nothing.
        with pytest.raises(HTTPNotFound):
            proxy.execute_declarative_delete_query(delete)


HUGEINT_MAX = 2**127 - 1
UHUGEINT_MAX = 2**128 - 1

# (DuckDB type, values stored and looked up one by one)
WIDE = [
    ("HUGEINT", [HUGEINT_MAX, HUGEINT_MAX - 1, -HUGEINT_MAX - 1]),
    ("UHUGEINT", [UHUGEINT_MAX, UHUGEINT_MAX - 1, 2**127, 0]),
    ("UBIGINT", [2**64 - 1, 2**64 - 2, 2**63]),
    ("BIGNUM", [10**60 + 1, 10**60, -(10**60) - 1, 2**128 + 1]),
]


@pytest.mark.parametrize("ddl, values", WIDE, ids=[w[0] for w in WIDE])
def test_wide_integers_round_trip(patched, tmp_path, ddl, values):
    engine = sa.create_engine(f"duckdb:///{tmp_path / 'wide.duckdb'}", poolclass=NullPool)
    with engine.begin() as conn:
        conn.exec_driver_sql(f"CREATE TABLE wide (id INTEGER, v {ddl})")
    table = sa.Table("wide", sa.MetaData(), autoload_with=engine)
    with engine.begin() as conn:
        conn.execute(table.insert(), [{"id": i, "v": v} for i, v in enumerate(values)])
        conn.execute(table.insert().values(id=-1, v=None))
    with engine.connect() as conn:
        assert conn.execute(sa.select(table.c.v).order_by(table.c.id)).scalars().all() == [None] + values
        for i, v in enumerate(values):
            assert conn.execute(sa.select(table.c.id).where(table.c.v == v)).scalars().all() == [i]
        # What was stored, as DuckDB itself writes it.
        assert conn.exec_driver_sql("SELECT v::VARCHAR FROM wide WHERE id >= 0 ORDER BY id").scalars().all() == \
            [str(v) for v in values]
    engine.dispose()


def test_timestamptz_values_read_back(patched, tmp_path):
    engine = sa.create_engine(f"duckdb:///{tmp_path / 'tz.duckdb'}", poolclass=NullPool)
    with engine.begin() as conn:
        conn.exec_driver_sql("SET TimeZone = 'UTC'")
        conn.exec_driver_sql("CREATE TABLE events (id INTEGER, happened TIMESTAMPTZ)")
        conn.exec_driver_sql("INSERT INTO events VALUES (1, '2024-03-31 01:30:00+01')")
    table = sa.Table("events", sa.MetaData(), autoload_with=engine)
    assert table.c.happened.type.timezone is True
    at = datetime.datetime(2024, 3, 31, 3, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    with engine.begin() as conn:
        conn.execute(table.insert().values(id=2, happened=at))
    with engine.connect() as conn:
        rows = conn.execute(sa.select(table.c.id, table.c.happened).order_by(table.c.id)).all()
    engine.dispose()
    assert rows == [(1, datetime.datetime(2024, 3, 31, 0, 30, tzinfo=datetime.timezone.utc)), (2, at)]
    assert all(r.happened.utcoffset() is not None for r in rows)


def test_pytz_is_installed_with_the_package():
    # duckdb imports it to hand out TIMESTAMP WITH TIME ZONE values; without it they raise.
    from importlib.metadata import requires

    assert [r for r in requires("velmora-duckdb-vlm") if r.split(";")[0].strip().startswith("pytz")] == ["pytz"]


TEXTS = ["a \\ b", "ends with \\", "\\\\server\\share", "it's \\'quoted\\'", "\\n is not a newline"]


@pytest.mark.parametrize("text", TEXTS)
def test_backslashes_are_stored_as_written(patched, tmp_path, text):
    engine = sa.create_engine(f"duckdb:///{tmp_path / 'texts.duckdb'}", poolclass=NullPool)
    metadata = sa.MetaData()
    table = sa.Table("notes", metadata, sa.Column("id", sa.Integer), sa.Column("body", sa.String, comment=text),
                     comment=text)
    metadata.create_all(engine)
    literal = sa.literal(text, sa.String).compile(engine, compile_kwargs={"literal_binds": True}).string
    with engine.begin() as conn:
        conn.execute(sa.text(f"INSERT INTO notes VALUES (1, {literal})"))
        conn.execute(table.insert().values(id=2, body=text))
        stored = conn.execute(sa.select(table.c.body).order_by(table.c.id)).scalars().all()
    insp = sa.inspect(engine)
    assert insp.get_table_comment("notes") == {"text": text}
    assert [c["comment"] for c in insp.get_columns("notes")] == [None, text]
    engine.dispose()
    assert stored == [text, text]
