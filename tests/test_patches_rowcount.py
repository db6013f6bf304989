"""Row counts of INSERT, UPDATE and DELETE through the patched dialect, on real DuckDB files and sealed engines."""

import duckdb
import pytest
import sqlalchemy as sa
from sqlalchemy import orm
from sqlalchemy.pool import NullPool

from tests.reference import patches as reference
from velmora.dbproxies.duckdb_vlm import patches

META = sa.MetaData()
ITEMS = sa.Table("items", META, sa.Column("id", sa.Integer, primary_key=True, autoincrement=False),
                 sa.Column("v", sa.Integer))


@pytest.fixture(params=["compiled", "reference", "compiled-sealed"])
def engine(request, restore_dialect, tmp_path):
    path = tmp_path / "counts.duckdb"
    con = duckdb.connect(str(path))
    con.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, v INTEGER); "
                "CREATE TABLE versioned (id INTEGER PRIMARY KEY, name VARCHAR, version INTEGER NOT NULL)")
    con.close()
    (reference if request.param == "reference" else patches).patch_duckdb()
    # A served read-write database: its connections are sealed ones.
    args = {"config": {"enable_external_access": False}} if request.param.endswith("sealed") else {}
    eng = sa.create_engine(f"duckdb:///{path}", poolclass=NullPool, connect_args=args)
    yield eng
    eng.dispose()


def test_counts_of_insert_update_delete(engine):
    assert engine.dialect.supports_sane_rowcount is True
    # DuckDB's executemany holds the count of the last set of parameters only.
    assert engine.dialect.supports_sane_multi_rowcount is False
    with engine.begin() as conn:
        steps = [
            (ITEMS.insert().values(id=1, v=1), 1),
            (ITEMS.insert().from_select(["id", "v"], sa.select(sa.literal(2) + ITEMS.c.id, ITEMS.c.v)), 1),
            (ITEMS.insert().values([{"id": 10 + n, "v": n % 2} for n in range(5)]), 5),
            (ITEMS.update().where(ITEMS.c.v == 1).values(v=7), 4),
            (ITEMS.update().where(ITEMS.c.v == 99).values(v=0), 0),
            (ITEMS.delete().where(ITEMS.c.id >= 13), 2),
            (ITEMS.delete().where(ITEMS.c.id == 404), 0),
        ]
        for statement, count in steps:
            result = conn.execute(statement)
            assert (result.rowcount, result.returns_rows) == (count, False), statement
            with pytest.raises(sa.exc.ResourceClosedError):
                result.fetchone()
        # Many sets of parameters: no rows either, and no count that would be the last set's only.
        result = conn.execute(ITEMS.insert(), [{"id": 20, "v": 0}, {"id": 21, "v": 0}])
        assert not result.returns_rows
        result = conn.execute(ITEMS.update().where(ITEMS.c.id == sa.bindparam("k")).values(v=3),
                              [{"k": 1}, {"k": 20}, {"k": 21}])
        assert not result.returns_rows and result.rowcount == -1
        assert conn.execute(sa.select(sa.func.count()).where(ITEMS.c.v == 3).select_from(ITEMS)).scalar() == 3


@pytest.mark.parametrize("sql,count,rows", [
    ("INSERT INTO items VALUES (4, 1), (5, 1), (6, 2)", 3, None),
    ("WITH one AS (SELECT 1 AS k) UPDATE items SET v = 5 WHERE id IN (SELECT k FROM one) OR v = 2", 2, None),
    ("/* é */ DELETE FROM items WHERE v = 1", 2, None),
    # RETURNING, also of a column called Count, and a select of one: their rows, as they come.
    ('INSERT INTO items VALUES (9, 9) RETURNING id AS "Count"', -1, [(9,)]),
    ("/* ü */ DELETE FROM items WHERE id = 3 Returning v", -1, [(2,)]),
    ('SELECT count(*) AS "Count" FROM items', -1, [(3,)]),
    ("INSERT INTO items VALUES (7, 7); SELECT 1 AS \"Count\"", -1, [(1,)]),
])
def test_counts_of_statements_of_text(engine, sql, count, rows):
    with engine.begin() as conn:
        conn.execute(ITEMS.insert(), [{"id": 1, "v": 1}, {"id": 2, "v": 1}, {"id": 3, "v": 2}])
    with engine.begin() as conn:
        result = conn.exec_driver_sql(sql)
        assert result.rowcount == count and result.returns_rows == (rows is not None)
        if rows is not None:
            assert result.all() == rows
    with engine.connect() as conn:
        # The same through text(): its count too.
        result = conn.execute(sa.text("UPDATE items SET v = 0 WHERE id > :k"), {"k": 0})
        assert (result.rowcount, result.returns_rows) == (conn.scalar(sa.text("SELECT count(*) FROM items")), False)


def test_returning_is_unchanged(engine):
    with engine.begin() as conn:
        result = conn.execute(ITEMS.insert().values(id=1, v=5).returning(ITEMS.c.id, ITEMS.c.v))
        assert result.returns_rows and result.all() == [(1, 5)]
        result = conn.execute(ITEMS.insert().returning(ITEMS.c.id), [{"id": 2, "v": 5}, {"id": 3, "v": 6}])
        assert sorted(result.scalars()) == [2, 3]
        result = conn.execute(ITEMS.update().where(ITEMS.c.v == 5).values(v=0).returning(ITEMS.c.id))
        assert sorted(result.scalars()) == [1, 2]
        assert conn.execute(sa.select(ITEMS.c.id).where(ITEMS.c.v == 0).order_by(ITEMS.c.id)).scalars().all() == [1, 2]
        # A select and a statement of text return their rows as before.
        assert conn.execute(sa.text("SELECT 41 + 1 AS n")).all() == [(42,)]


class Base(orm.DeclarativeBase):
    pass


class Versioned(Base):
    __tablename__ = "versioned"
    id: orm.Mapped[int] = orm.mapped_column(primary_key=True, autoincrement=False)
    name: orm.Mapped[str]
    version: orm.Mapped[int] = orm.mapped_column()
    __mapper_args__ = {"version_id_col": version}


def test_a_stale_row_is_detected(engine):
    # The ORM's version counter works only with counts it can trust.
    with orm.Session(engine) as session:
        session.add(Versioned(id=1, name="first"))
        session.commit()
    with orm.Session(engine, expire_on_commit=False) as one, orm.Session(engine) as two:
        # Read, then the reading transaction ends (DuckDB itself refuses a write that conflicts with an open one).
        mine = one.get(Versioned, 1)
        one.commit()
        theirs = two.get(Versioned, 1)
        theirs.name = "theirs"
        two.commit()
        mine.name = "mine"
        with pytest.raises(orm.exc.StaleDataError):
            one.commit()
    with orm.Session(engine) as session:
        row = session.get(Versioned, 1)
        assert (row.name, row.version) == ("theirs", 2)
        session.delete(row)
        session.commit()
        assert session.scalar(sa.select(sa.func.count()).select_from(Versioned)) == 0


def test_counting_and_schema_names_leak_nothing(restore_dialect):
    import gc
    import sys
    import tracemalloc

    patches.patch_duckdb()
    eng = sa.create_engine("duckdb:///:memory:", poolclass=sa.pool.StaticPool)
    with eng.connect() as conn:
        conn.exec_driver_sql('CREATE TABLE items (id INTEGER PRIMARY KEY, v INTEGER); CREATE SCHEMA "a.b"')
        update = ITEMS.update().where(ITEMS.c.id == 1).values(v=2)
        text_update = "UPDATE items SET v = 3 WHERE id = 1"
        dialect = conn.dialect

        def run(n):
            for _ in range(n):
                conn.execute(update)
                conn.exec_driver_sql(text_update)
                dialect.get_schema_names(conn)
                dialect.get_schema_names(conn, info_cache={})

        run(200)
        gc.collect()
        watched = [update, text_update, dialect]
        before = [sys.getrefcount(o) for o in watched]
        tracemalloc.start()
        try:
            run(1000)
            gc.collect()
            first, _ = tracemalloc.get_traced_memory()
            run(1000)
            gc.collect()
            second, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert [sys.getrefcount(o) for o in watched] == before
        # One object left behind per round would be >= 1000 * 28 bytes; SQLAlchemy's
        # own caches move the figure by a few kB either way.
        assert second - first < 24_000, (first, second)
    eng.dispose()
