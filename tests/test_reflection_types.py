"""DuckDB's types reflected through the patched dialect as the nearest SQLAlchemy
types, and their values read back through the reflected tables.

Each test runs with the compiled patches and with the plain-Python reference."""

import datetime
import decimal
import importlib
import warnings

import duckdb
import pytest
import sqlalchemy as sa
from sqlalchemy.exc import SAWarning
from sqlalchemy.pool import NullPool

from velmora.dbproxies.duckdb_vlm import patches as compiled


@pytest.fixture(params=["compiled", "reference"])
def patched(request, restore_dialect):
    mod = compiled if request.param == "compiled" else importlib.import_module("tests.reference.patches")
    mod.patch_duckdb()
    return mod


UTC = datetime.timezone.utc
DUCKDB_LINE = tuple(int(part) for part in duckdb.__version__.split(".")[:2])

# (column, DuckDB type, SQL value, repr of the reflected type, value read back)
TYPES = [
    ("l", "INTEGER[]", "[1, 2]", "ARRAY(Integer(), dimensions=1)", [1, 2]),
    ("ll", "VARCHAR[][]", "[['a', 'b'], ['c']]", "ARRAY(String(), dimensions=2)", [["a", "b"], ["c"]]),
    ("a", "INTEGER[3]", "[1, 2, 3]", "ARRAY(Integer(), dimensions=1)", [1, 2, 3]),
    ("aa", "INTEGER[3][2]", "[[1, 2, 3], [4, 5, 6]]", "ARRAY(Integer(), dimensions=2)", [[1, 2, 3], [4, 5, 6]]),
    ("ls", "STRUCT(x INTEGER)[]", "[{'x': 1}, {'x': 2}]",
     "ARRAY(Struct(fields={'x': Integer()}), dimensions=1)", [{"x": 1}, {"x": 2}]),
    ("s", 'STRUCT(x INTEGER, "y, z" VARCHAR, "q""t" DECIMAL(18,4))', "{'x': 1, 'y, z': 'w', 'q\"t': 1.5}",
     "Struct(fields={'x': Integer(), 'y, z': String(), 'q\"t': NUMERIC(precision=18, scale=4)})",
     {"x": 1, "y, z": "w", 'q"t': decimal.Decimal("1.5000")}),
    ("sn", "STRUCT(a INTEGER[], b MAP(INTEGER, VARCHAR[]))", "{'a': [1], 'b': MAP {1: ['x']}}",
     "Struct(fields={'a': ARRAY(Integer(), dimensions=1), 'b': Map(Integer(), ARRAY(String(), dimensions=1))})",
     {"a": [1], "b": {1: ["x"]}}),
    ("m", "MAP(VARCHAR, DECIMAL(10,2))", "MAP {'k': 2.5}", "Map(String(), NUMERIC(precision=10, scale=2))",
     {"k": decimal.Decimal("2.50")}),
    ("u", "UNION(num INTEGER, str VARCHAR)", "'text'::UNION(num INTEGER, str VARCHAR)",
     "Union({'num': Integer(), 'str': String()})", "text"),
    ("b", "BIGNUM", "'-123456789012345678901234567890123456789012'::BIGNUM", "VarInt()",
     -123456789012345678901234567890123456789012),
    ("e", "mood", "'ok'", "ENUM('sad', 'ok', 'happy', name='mood')", "ok"),
    ("ie", "ENUM('a', 'it''s, b')", "'it''s, b'", "Enum('a', \"it's, b\")", "it's, b"),
    ("tz", "TIMESTAMPTZ", "'2024-01-02 03:04:05.25+02'", "TIMESTAMP(timezone=True)",
     datetime.datetime(2024, 1, 2, 1, 4, 5, 250000, tzinfo=UTC)),
    ("ttz", "TIMETZ", "'03:04:05+02'", "TIME(timezone=True)",
     datetime.time(3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
    ("tns", "TIMESTAMP_NS", "'2024-01-02 03:04:05.123456789'", "TIMESTAMP(precision=9)",
     datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)),
    ("tms", "TIMESTAMP_MS", "'2024-01-02 03:04:05.123'", "TIMESTAMP(precision=3)",
     datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)),
    ("ts", "TIMESTAMP_S", "'2024-01-02 03:04:05'", "TIMESTAMP(precision=0)", datetime.datetime(2024, 1, 2, 3, 4, 5)),
    ("j", "JSON", "'{\"a\": [1, 2.5, null]}'", "JSON()", {"a": [1, 2.5, None]}),
]


@pytest.fixture(scope="module")
def typed_db(tmp_path_factory):
    path = tmp_path_factory.mktemp("types") / "types.duckdb"
    con = duckdb.connect(str(path))
    try:
        con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
        con.execute("CREATE TABLE typed (id INTEGER PRIMARY KEY, "
                    + ", ".join(f"{name} {ddl}" for name, ddl, _, _, _ in TYPES) + ")")
        con.execute("INSERT INTO typed VALUES (1, " + ", ".join(sql for _, _, sql, _, _ in TYPES) + ")")
        con.execute("INSERT INTO typed (id) VALUES (2)")
    finally:
        con.close()
    return str(path)


@pytest.fixture
def engine(typed_db):
    engine = sa.create_engine("duckdb:///" + typed_db, poolclass=NullPool)
    yield engine
    engine.dispose()


@pytest.fixture
def no_sa_warnings():
    # "Did not recognize type" and "format_type() returned NULL" are SAWarnings.
    with warnings.catch_warnings():
        warnings.simplefilter("error", SAWarning)
        yield


@pytest.fixture
def reflected(patched, engine, no_sa_warnings):
    metadata = sa.MetaData()
    metadata.reflect(engine, only=["typed"])
    return metadata.tables["typed"]


def test_inspector_gives_every_type_its_shape(patched, engine, no_sa_warnings):
    columns = {c["name"]: c for c in sa.inspect(engine).get_columns("typed")}
    assert {name: repr(columns[name]["type"]) for name, _, _, _, _ in TYPES} == \
        {name: expected for name, _, _, expected, _ in TYPES}
    assert columns["id"]["nullable"] is False and repr(columns["id"]["type"]) == "Integer()"


def test_reflected_table_reads_the_values_back(reflected, engine):
    assert {c.name: repr(c.type) for c in reflected.c if c.name != "id"} == \
        {name: expected for name, _, _, expected, _ in TYPES}
    with engine.connect() as conn:
        rows = conn.execute(sa.select(reflected).order_by(reflected.c.id)).mappings().all()
    assert [row["id"] for row in rows] == [1, 2]
    assert {name: rows[0][name] for name, _, _, _, _ in TYPES} == {name: value for name, _, _, _, value in TYPES}
    assert all(rows[1][name] is None for name, _, _, _, _ in TYPES)
    # Time zones arrive as such (duckdb needs pytz for TIMESTAMP WITH TIME ZONE).
    assert rows[0]["tz"].utcoffset() == datetime.timedelta(0)
    assert rows[0]["ttz"].utcoffset() == datetime.timedelta(hours=2)


def test_enum_column_filters_and_inserts_by_label(reflected, engine):
    e, ie = reflected.c.e, reflected.c.ie
    with engine.begin() as conn:
        conn.execute(reflected.insert().values(id=3, e="happy", ie="a"))
        assert conn.execute(sa.select(reflected.c.id).where(e == "happy")).scalars().all() == [3]
        assert conn.execute(sa.select(ie).where(reflected.c.id == 3)).scalar_one() == "a"
        conn.execute(reflected.delete().where(reflected.c.id == 3))


# Each type inside a STRUCT, a LIST and a MAP reflects as the column of that type does.
PLAIN = ["BOOLEAN", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
         "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL(4,1)", "DECIMAL(38,10)", "DATE", "TIME", "TIMESTAMP",
         "INTERVAL", "VARCHAR", "BLOB", "BIT", "UUID"]


def test_nested_types_match_the_column_types(patched, tmp_path, no_sa_warnings):
    path = tmp_path / "plain.duckdb"
    con = duckdb.connect(str(path))
    try:
        con.execute("CREATE TABLE plain (" + ", ".join(f"c{i} {t}" for i, t in enumerate(PLAIN)) + ")")
        con.execute("CREATE TABLE nested (" + ", ".join(
            f"s{i} STRUCT(v {t}), l{i} {t}[], m{i} MAP({t}, {t})" for i, t in enumerate(PLAIN)) + ")")
    finally:
        con.close()
    engine = sa.create_engine(f"duckdb:///{path}", poolclass=NullPool)
    insp = sa.inspect(engine)
    plain = {c["name"]: repr(c["type"]) for c in insp.get_columns("plain")}
    nested = {c["name"]: c["type"] for c in insp.get_columns("nested")}
    engine.dispose()
    for i, ddl in enumerate(PLAIN):
        column = plain[f"c{i}"]
        assert "NullType" not in column, ddl
        got = (repr(nested[f"s{i}"].fields["v"]), repr(nested[f"l{i}"].item_type),
               repr(nested[f"m{i}"].key_type), repr(nested[f"m{i}"].value_type))
        assert got == (column,) * 4, ddl


@pytest.mark.parametrize("types, expected", [
    # One named type of these labels: the column's type is that one.
    (["CREATE TYPE only_one AS ENUM ('x', 'y')"], "ENUM('x', 'y', name='only_one')"),
    # Same labels in another order are another type.
    (["CREATE TYPE only_one AS ENUM ('x', 'y')", "CREATE TYPE other AS ENUM ('y', 'x')"],
     "ENUM('x', 'y', name='only_one')"),
    # Two named types of the same labels: DuckDB cannot tell which one the column names.
    (["CREATE TYPE only_one AS ENUM ('x', 'y')", "CREATE TYPE twin AS ENUM ('x', 'y')"], "Enum('x', 'y')"),
    # No named type: an inline ENUM.
    ([], "Enum('x', 'y')"),
])
def test_enum_name_when_duckdb_can_tell(patched, tmp_path, types, expected):
    path = tmp_path / "enums.duckdb"
    con = duckdb.connect(str(path))
    try:
        for ddl in types:
            con.execute(ddl)
        con.execute("CREATE TABLE t (v ENUM('x', 'y'))")
        con.execute("INSERT INTO t VALUES ('y')")
    finally:
        con.close()
    engine = sa.create_engine(f"duckdb:///{path}", poolclass=NullPool)
    table = sa.Table("t", sa.MetaData(), autoload_with=engine)
    assert repr(table.c.v.type) == expected
    with engine.connect() as conn:
        assert conn.execute(sa.select(table.c.v)).scalar_one() == "y"
    engine.dispose()


def test_enums_of_each_schema(patched, tmp_path, no_sa_warnings):
    # One type name in two schemas, with other labels: a name alone means the default schema's.
    path = tmp_path / "schema_enums.duckdb"
    con = duckdb.connect(str(path))
    try:
        con.execute("CREATE SCHEMA s2; CREATE TYPE mood AS ENUM ('sad', 'ok'); CREATE TYPE s2.mood AS ENUM ('a', 'b');"
                    "CREATE TYPE s2.color AS ENUM ('red', 'it''s');"
                    "CREATE TABLE s2.t (m s2.mood, c s2.color, d main.mood); INSERT INTO s2.t VALUES ('b', 'it''s', 'ok')")
    finally:
        con.close()
    engine = sa.create_engine(f"duckdb:///{path}", poolclass=NullPool)
    insp = sa.inspect(engine)
    assert insp.get_enums() == [{"name": "mood", "schema": "main", "visible": True, "labels": ["sad", "ok"]}]
    assert insp.get_enums("s2") == [
        {"name": "color", "schema": "s2", "visible": False, "labels": ["red", "it's"]},
        {"name": "mood", "schema": "s2", "visible": False, "labels": ["a", "b"]}]
    assert [e["schema"] + "." + e["name"] for e in insp.get_enums("*")] == ["main.mood", "s2.color", "s2.mood"]
    table = sa.Table("t", sa.MetaData(), schema="s2", autoload_with=engine)
    assert [repr(c.type) for c in table.c] == ["ENUM('a', 'b', name='mood', schema='s2')",
                                               "ENUM('red', \"it's\", name='color', schema='s2')",
                                               "ENUM('sad', 'ok', name='mood')"]
    with engine.connect() as conn:
        assert conn.execute(sa.select(table)).one() == ("b", "it's", "ok")
        assert conn.execute(sa.select(table.c.d).where(table.c.m == "b")).scalar_one() == "ok"
    engine.dispose()


def test_types_of_a_table_in_another_schema(patched, tmp_path, no_sa_warnings):
    path = tmp_path / "schemas.duckdb"
    engine = sa.create_engine(f"duckdb:///{path}", poolclass=NullPool)
    with engine.connect() as conn:
        conn.exec_driver_sql("CREATE SCHEMA s2")
        # The same table name in main, with other types: each column gets its own table's type.
        conn.exec_driver_sql("CREATE TABLE main.t (v VARCHAR[], w MAP(INTEGER, INTEGER))")
        conn.exec_driver_sql("CREATE TABLE s2.t (v INTEGER[], w STRUCT(a VARCHAR))")
        columns = sa.inspect(conn).get_columns("t", schema="s2")
    engine.dispose()
    assert [repr(c["type"]) for c in columns] == ["ARRAY(Integer(), dimensions=1)", "Struct(fields={'a': String()})"]


def test_without_the_patches_these_types_are_lost(restore_dialect, typed_db):
    # What the type patches mend: the PostgreSQL reflection alone gives NullType.
    from tests.reference import patches as reference

    for name in ("patch_duckdb_engine_connect_motherduck__saas_mode", "patch_get_multi_foreign_keys",
                 "patch_columns_query"):
        getattr(reference, name)()
    engine = sa.create_engine("duckdb:///" + typed_db, poolclass=NullPool)
    if tuple(int(part) for part in sa.__version__.split(".")[:2]) >= (2, 1):
        # On 2.1 duckdb_engine's column reflection calls the 2.0 signature: no column reflects at all.
        with pytest.raises(TypeError, match="_get_columns_info"):
            sa.inspect(engine).get_columns("typed")
        engine.dispose()
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        columns = {c["name"]: c["type"] for c in sa.inspect(engine).get_columns("typed")}
    engine.dispose()
    assert isinstance(columns["l"], sa.types.NullType) and isinstance(columns["s"], sa.types.NullType)
    assert any("Did not recognize type" in str(w.message) for w in caught)


def comparable(value):
    """A value as SQLAlchemy gives it back: fixed arrays as lists, and NaN equal to itself."""
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, float) and value != value:
        return "NaN"
    return value


def test_every_type_of_duckdbs_own_sample_reflects_and_reads_back(patched, tmp_path):
    # test_all_types() has a column of each DuckDB type, with its smallest, largest and NULL values.
    path = str(tmp_path / "all.duckdb")
    con = duckdb.connect(path)
    try:
        con.execute("CREATE TABLE every AS SELECT * FROM test_all_types()")
        names = [d[0] for d in con.execute("SELECT * FROM every").description]
        direct = con.execute("SELECT * FROM every").fetchall()
    finally:
        con.close()
    engine = sa.create_engine("duckdb:///" + path, poolclass=NullPool)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", SAWarning)
        table = sa.Table("every", sa.MetaData(), autoload_with=engine)
    assert [c.name for c in table.c] == names and len(names) > 50
    # DuckDB 1.5's sample has a GEOMETRY column, a type SQLAlchemy has no counterpart for.
    untyped = ["geometry"] if DUCKDB_LINE >= (1, 5) else []
    assert [str(w.message) for w in caught] == ["Did not recognize type 'geometry' of column 'geometry'"] * len(untyped)
    assert [c.name for c in table.c if isinstance(c.type, sa.types.NullType)] == untyped
    with engine.connect() as conn:
        rows = conn.execute(sa.select(table)).all()
    engine.dispose()
    for i, name in enumerate(names):
        expected = [comparable(row[i]) for row in direct]
        if name == "bignum":   # duckdb hands BIGNUM out as its decimal text
            expected = [None if v is None else int(v) for v in expected]
        assert [comparable(row[i]) for row in rows] == expected, name


# DuckDB's FLOAT is a 4-byte REAL and its BIT has no fixed length: each
# reflects as a type that creates the same column again.
@pytest.mark.parametrize("ddl, expected, rendered", [
    ("FLOAT", "REAL()", "REAL"),
    ("REAL", "REAL()", "REAL"),
    ("FLOAT4", "REAL()", "REAL"),
    ("DOUBLE", "DOUBLE()", "DOUBLE"),
    ("FLOAT8", "DOUBLE()", "DOUBLE"),
    ("BIT", "BIT(varying=True)", "BIT"),
    ("DOUBLE[]", "ARRAY(DOUBLE(), dimensions=1)", "DOUBLE[]"),
    ("STRUCT(r FLOAT, b BIT)", "Struct(fields={'r': REAL(), 'b': BIT(varying=True)})", 'STRUCT("r" REAL, "b" BIT)'),
])
def test_floats_and_bits_reflect_as_what_they_are(patched, tmp_path, no_sa_warnings, ddl, expected, rendered):
    engine = sa.create_engine("duckdb:///" + str(tmp_path / "f.duckdb"), poolclass=NullPool)
    with engine.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE f (c {})".format(ddl))
    column = sa.inspect(engine).get_columns("f")[0]
    engine.dispose()
    assert repr(column["type"]) == expected
    dialect = engine.dialect
    assert dialect.type_compiler_instance.process(column["type"], identifier_preparer=dialect.identifier_preparer) \
        == rendered


@pytest.mark.parametrize("type_, rendered, stored", [
    (sa.Float(), "DOUBLE", "DOUBLE"),
    (sa.FLOAT(), "DOUBLE", "DOUBLE"),
    (sa.Float(precision=24), "FLOAT(24)", "FLOAT"),
    (sa.Float(precision=53), "FLOAT(53)", "DOUBLE"),
    (sa.REAL(), "REAL", "FLOAT"),
    (sa.Double(), "DOUBLE PRECISION", "DOUBLE"),
])
def test_a_float_without_precision_is_a_double(patched, tmp_path, type_, rendered, stored):
    engine = sa.create_engine("duckdb:///" + str(tmp_path / "f.duckdb"), poolclass=NullPool)
    table = sa.Table("f", sa.MetaData(), sa.Column("v", type_))
    assert type_.compile(dialect=engine.dialect) == rendered
    with engine.begin() as conn:
        table.create(conn)
        conn.execute(table.insert(), {"v": 0.1})
        data_type = conn.exec_driver_sql("SELECT data_type FROM duckdb_columns() WHERE table_name = 'f'").scalar()
        value = conn.execute(sa.select(table.c.v)).scalar()
    engine.dispose()
    assert data_type == stored
    # A REAL keeps about 7 digits: 0.1 reads back as 0.10000000149011612.
    assert (value == 0.1) is (stored == "DOUBLE")


def test_every_type_of_the_sample_creates_its_column_again(patched, tmp_path, no_sa_warnings):
    """The sample's table of every type, reflected and created anew from the reflection, in another database:
    each column has the type it had, but for a fixed ARRAY, whose size SQLAlchemy's ARRAY has no place for."""
    import serve  # host/serve.py

    source = sa.create_engine("duckdb:///" + str(tmp_path / "shop.duckdb"), poolclass=NullPool)
    target = sa.create_engine("duckdb:///" + str(tmp_path / "copy.duckdb"), poolclass=NullPool)
    columns = "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'measurements' ORDER BY column_index"
    try:
        with source.begin() as conn:
            conn.connection.driver_connection.execute(serve.SHOP_SQL)
            original = conn.exec_driver_sql(columns).all()
        metadata = sa.MetaData()
        table = sa.Table("measurements", metadata, autoload_with=source)
        metadata.create_all(target)
        with target.begin() as conn:
            created = conn.exec_driver_sql(columns).all()
            assert [c for c in created if c[0] != "triple"] == [c for c in original if c[0] != "triple"]
            assert ("triple", "INTEGER[3]") in original and ("triple", "INTEGER[]") in created
            conn.execute(table.insert(), {"id": 1, "real": 0.5, "dbl": 0.1, "bits": "101"})
            assert conn.execute(sa.select(table.c.real, table.c.dbl, table.c.bits)).one() == (0.5, 0.1, "101")
        metadata.drop_all(target)
    finally:
        source.dispose()
        target.dispose()
    assert len(original) == 29
