"""The patched dialect under SQLAlchemy's ORM and the DDL it runs: integer keys
and Identity columns get their values from sequences the dialect creates and
drops with their tables, and every column type goes in and comes back.

Each test runs with the compiled patches and with the plain-Python reference."""

import datetime
import decimal
import enum
import importlib
import uuid

import duckdb
import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import postgresql
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column, relationship
from sqlalchemy.orm.exc import StaleDataError
from sqlalchemy.pool import NullPool
from sqlalchemy.schema import CreateTable, DropTable

from velmora.dbproxies.duckdb_vlm import patches as compiled


@pytest.fixture(params=["compiled", "reference"])
def patched(request, restore_dialect):
    mod = compiled if request.param == "compiled" else importlib.import_module("tests.reference.patches")
    mod.patch_duckdb()
    return mod


@pytest.fixture
def engine(patched, tmp_path):
    engine = sa.create_engine("duckdb:///" + str(tmp_path / "orm.duckdb"), poolclass=NullPool)
    yield engine
    engine.dispose()


def sequences(conn):
    return sorted(conn.exec_driver_sql("SELECT schema_name, sequence_name FROM duckdb_sequences()").all())


# ------------------------------------------------------------------ DDL --

def ddl_tables():
    m = sa.MetaData()
    return [
        (sa.Table("plain", m, sa.Column("id", sa.Integer, primary_key=True), sa.Column("x", sa.String)),
         ["CREATE SEQUENCE IF NOT EXISTS plain_id_seq",
          "id INTEGER DEFAULT nextval('plain_id_seq') NOT NULL"],
         ["DROP TABLE plain", "DROP SEQUENCE IF EXISTS plain_id_seq"]),
        (sa.Table("big", m, sa.Column("id", sa.BigInteger, primary_key=True)),
         ["CREATE SEQUENCE IF NOT EXISTS big_id_seq", "id BIGINT DEFAULT nextval('big_id_seq') NOT NULL"],
         ["DROP TABLE big", "DROP SEQUENCE IF EXISTS big_id_seq"]),
        (sa.Table("Odd Name", m, sa.Column("Key", sa.Integer, sa.Identity(start=42, increment=-3, minvalue=-99,
                                                                           maxvalue=42, cycle=True, cache=5),
                                           primary_key=True), schema="It's"),
         ['CREATE SEQUENCE IF NOT EXISTS "It\'s"."Odd Name_Key_seq" INCREMENT BY -3 START WITH 42 MINVALUE -99 '
          'MAXVALUE 42 CYCLE',
          '"Key" INTEGER DEFAULT nextval(\'"It\'\'s"."Odd Name_Key_seq"\') NOT NULL'],
         ['DROP TABLE "It\'s"."Odd Name"', 'DROP SEQUENCE IF EXISTS "It\'s"."Odd Name_Key_seq"']),
        (sa.Table("counted", m, sa.Column("id", sa.Integer, primary_key=True, autoincrement=False),
                  sa.Column("n", sa.Integer, sa.Identity(always=True, nominvalue=True, nomaxvalue=True,
                                                         cycle=False))),
         ["CREATE SEQUENCE IF NOT EXISTS counted_n_seq NO MINVALUE NO MAXVALUE NO CYCLE",
          "id INTEGER NOT NULL", "n INTEGER DEFAULT nextval('counted_n_seq') NOT NULL"],
         ["DROP TABLE counted", "DROP SEQUENCE IF EXISTS counted_n_seq"]),
        (sa.Table("scratch", m, sa.Column("id", sa.Integer, primary_key=True), prefixes=["TEMPORARY"]),
         ["CREATE TEMPORARY SEQUENCE IF NOT EXISTS scratch_id_seq",
          "id INTEGER DEFAULT nextval('scratch_id_seq') NOT NULL"],
         ["DROP TABLE scratch", "DROP SEQUENCE IF EXISTS scratch_id_seq"]),
        # Keys that take their values elsewhere, or none, are left as they are.
        (sa.Table("own_seq", m, sa.Column("id", sa.Integer, sa.Sequence("mine"), primary_key=True)),
         ["id INTEGER NOT NULL"], ["DROP TABLE own_seq"]),
        (sa.Table("pair", m, sa.Column("a", sa.Integer, primary_key=True), sa.Column("b", sa.Integer, primary_key=True)),
         ["a INTEGER NOT NULL", "b INTEGER NOT NULL"], ["DROP TABLE pair"]),
        (sa.Table("text_key", m, sa.Column("id", sa.String, primary_key=True)), ["id VARCHAR NOT NULL"],
         ["DROP TABLE text_key"]),
    ]


@pytest.mark.parametrize("index", range(len(ddl_tables())), ids=[t[0].name for t in ddl_tables()])
def test_ddl_of_keys(engine, index):
    table, create, drop = ddl_tables()[index]
    created = str(CreateTable(table).compile(engine))
    dropped = str(DropTable(table).compile(engine))
    for piece in create:
        assert piece in created
    assert ("SEQUENCE" in created) is ("SEQUENCE" in create[0])
    # The sequence comes first; it is dropped after the table, which uses it.
    assert created.startswith("CREATE ") == ("SEQUENCE" in create[0])
    assert [s.strip() for s in dropped.split(";")] == drop
    assert "SERIAL" not in created and "IDENTITY" not in created


def test_tables_create_fill_and_drop_again(engine):
    metadata = sa.MetaData()
    items = sa.Table("items", metadata, sa.Column("id", sa.Integer, primary_key=True), sa.Column("name", sa.String))
    counted = sa.Table("Counted Things", metadata,
                       sa.Column("id", sa.BigInteger, sa.Identity(start=100, increment=10), primary_key=True),
                       sa.Column("name", sa.String), schema="Other Schema")
    with engine.begin() as conn:
        conn.exec_driver_sql('CREATE SCHEMA "Other Schema"')
    for _ in range(2):
        metadata.create_all(engine)
        metadata.create_all(engine)          # checkfirst: nothing twice
        with engine.begin() as conn:
            assert sequences(conn) == [("Other Schema", "Counted Things_id_seq"), ("main", "items_id_seq")]
            assert conn.execute(items.insert(), {"name": "a"}).inserted_primary_key == (1,)
            rows = conn.execute(items.insert().returning(items.c.id, items.c.name, sort_by_parameter_order=True),
                                [{"name": n} for n in "bcd"]).all()
            assert rows == [(2, "b"), (3, "c"), (4, "d")]
            assert conn.execute(counted.insert(), {"name": "x"}).inserted_primary_key == (100,)
            assert conn.execute(counted.insert().returning(counted.c.id), [{"name": "y"}, {"name": "z"}]
                                ).scalars().all() == [110, 120]
            # A value given for the key is taken as it is.
            conn.execute(items.insert(), {"id": 50, "name": "given"})
            assert conn.execute(sa.select(items.c.id).order_by(items.c.id)).scalars().all() == [1, 2, 3, 4, 50]
        metadata.drop_all(engine)
        with engine.begin() as conn:
            assert sequences(conn) == []
            assert not sa.inspect(conn).has_table("items")


def test_reflected_key_is_autoincrement_and_recreates(engine):
    metadata = sa.MetaData()
    sa.Table("items", metadata, sa.Column("id", sa.Integer, primary_key=True), sa.Column("name", sa.String))
    metadata.create_all(engine)
    column = sa.inspect(engine).get_columns("items")[0]
    assert (column["name"], column["autoincrement"], column["default"]) == ("id", True, "nextval('items_id_seq')")
    reflected = sa.MetaData()
    table = sa.Table("items", reflected, autoload_with=engine)
    reflected.drop_all(engine)
    reflected.create_all(engine)
    with engine.begin() as conn:
        assert conn.execute(table.insert(), {"name": "again"}).inserted_primary_key == (1,)


def test_a_sequence_left_behind_is_used_not_reset(engine):
    metadata = sa.MetaData()
    items = sa.Table("items", metadata, sa.Column("id", sa.Integer, primary_key=True), sa.Column("name", sa.String))
    metadata.create_all(engine)
    with engine.begin() as conn:
        conn.execute(items.insert(), [{"name": "a"}, {"name": "b"}])
        conn.exec_driver_sql("DROP TABLE items")           # outside SQLAlchemy: the sequence stays
    metadata.create_all(engine)
    with engine.begin() as conn:
        assert conn.execute(items.insert(), {"name": "c"}).inserted_primary_key == (3,)


# ------------------------------------------------------------------ ORM --

class Mood(enum.Enum):
    sad = "sad"
    happy = "happy"


def make_models():
    class Base(DeclarativeBase):
        pass

    class Author(Base):
        __tablename__ = "authors"
        id: Mapped[int] = mapped_column(primary_key=True)
        name: Mapped[str]
        books: Mapped[list["Book"]] = relationship(back_populates="author", cascade="all, delete-orphan",
                                                   order_by="Book.id")

    class Book(Base):
        __tablename__ = "books"
        id: Mapped[int] = mapped_column(primary_key=True)
        title: Mapped[str]
        author_id: Mapped[int] = mapped_column(sa.ForeignKey("authors.id"))
        author: Mapped[Author] = relationship(back_populates="books")

    class Versioned(Base):
        __tablename__ = "versioned"
        id: Mapped[int] = mapped_column(primary_key=True)
        name: Mapped[str]
        version: Mapped[int] = mapped_column(nullable=False)
        __mapper_args__ = {"version_id_col": version}

    class Sample(Base):
        __tablename__ = "samples"
        id: Mapped[int] = mapped_column(primary_key=True)
        small: Mapped[int] = mapped_column(sa.SmallInteger)
        big: Mapped[int] = mapped_column(sa.BigInteger)
        flag: Mapped[bool]
        text: Mapped[str] = mapped_column(sa.Text)
        label: Mapped[str] = mapped_column(sa.String(20))
        amount: Mapped[decimal.Decimal] = mapped_column(sa.Numeric(18, 4))
        ratio: Mapped[float]
        precise: Mapped[float] = mapped_column(sa.Double)
        day: Mapped[datetime.date]
        stamp: Mapped[datetime.datetime]
        clock: Mapped[datetime.time]
        span: Mapped[datetime.timedelta]
        raw: Mapped[bytes] = mapped_column(sa.LargeBinary)
        uid: Mapped[uuid.UUID]
        mood: Mapped[Mood]
        doc = mapped_column(sa.JSON)
        tags = mapped_column(postgresql.ARRAY(sa.String))

    return Base, Author, Book, Versioned, Sample


# Made once: SQLAlchemy configures the mappers of every registry together.
MODELS = make_models()


def test_models_create_and_flush_with_their_keys(engine):
    Base, Author, Book, _, _ = MODELS
    Base.metadata.create_all(engine)
    with Session(engine, expire_on_commit=False) as session:
        # More rows than one INSERT of insertmanyvalues holds (1,000): each object gets its own row's key.
        authors = [Author(name="author {}".format(i),
                          books=[Book(title="book {}.{}".format(i, j)) for j in range(2 if i < 10 else 0)])
                   for i in range(1001)]
        session.add_all(authors)
        session.commit()
        assert [a.id for a in authors] == list(range(1, 1002))
        assert [b.id for a in authors for b in a.books] == list(range(1, 21))
        assert all(b.author_id == a.id for a in authors for b in a.books)
    with Session(engine) as session:
        names = dict(session.execute(sa.select(Author.id, Author.name)).all())
        assert all(names[i] == "author {}".format(i - 1) for i in (1, 500, 1000, 1001))
        author, other = session.get(Author, 7), session.get(Author, 8)
        assert [b.title for b in author.books] == ["book 6.0", "book 6.1"]
        moved, gone = author.books
        other.books.append(moved)
        session.delete(gone)
        session.commit()
        # (DuckDB checks a foreign key against rows deleted earlier in the same
        # transaction, so the author itself cannot go in this one.)
        assert moved.author_id == 8 and author.books == []
        assert session.scalar(sa.select(sa.func.count()).select_from(Book)) == 19
    Base.metadata.drop_all(engine)
    Base.metadata.create_all(engine)
    with Session(engine) as session:
        author = Author(name="first again")
        session.add(author)
        session.flush()
        assert author.id == 1


def test_every_column_type_round_trips(engine):
    Base, _, _, _, Sample = MODELS
    Base.metadata.create_all(engine)
    values = dict(
        small=-32768, big=9007199254740993, flag=True, text="it's a \\ text", label="ünïcode",
        amount=decimal.Decimal("12345678901234.5678"), ratio=0.1, precise=1e300,
        day=datetime.date(2024, 2, 29), stamp=datetime.datetime(2024, 1, 2, 3, 4, 5, 123456),
        clock=datetime.time(12, 34, 56, 789000), span=datetime.timedelta(days=3, seconds=7, microseconds=1),
        raw=b"\x00\xff", uid=uuid.UUID("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), mood=Mood.happy,
        doc={"k": [1, 2.5, None]}, tags=["a", "b"],
    )
    with Session(engine) as session:
        session.add_all([Sample(**values), Sample(**values)])
        session.commit()
    with Session(engine) as session:
        read = session.scalars(sa.select(Sample).order_by(Sample.id)).all()
        assert [r.id for r in read] == [1, 2]
        assert {name: getattr(read[1], name) for name in values} == values
    with engine.connect() as conn:
        types = dict(conn.exec_driver_sql(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'samples'").all())
    assert (types["ratio"], types["precise"], types["tags"]) == ("DOUBLE", "DOUBLE", "VARCHAR[]")


def test_a_version_counter_sees_a_concurrent_update(engine):
    Base, _, _, Versioned, _ = MODELS
    Base.metadata.create_all(engine)
    with Session(engine) as session:
        session.add(Versioned(name="a"))
        session.commit()
    with Session(engine, expire_on_commit=False) as first, Session(engine) as second:
        # The reading transaction ends first: DuckDB itself refuses a write
        # that conflicts with a transaction still open.
        mine = first.get(Versioned, 1)
        first.commit()
        theirs = second.get(Versioned, 1)
        theirs.name = "theirs"
        second.commit()
        mine.name = "mine"
        with pytest.raises(StaleDataError):
            first.commit()


def test_long_names_and_no_returning(engine):
    # Without RETURNING the PostgreSQL dialect asks the sequence for the key
    # first, by the name PostgreSQL gives a SERIAL's sequence (63 characters at most).
    metadata = sa.MetaData()
    long_table = sa.Table("t" * 40, metadata, sa.Column("c" * 40, sa.Integer, primary_key=True),
                          sa.Column("x", sa.String), implicit_returning=False)
    identity = sa.Table("no_returning", metadata, sa.Column("id", sa.Integer, sa.Identity(start=7), primary_key=True),
                        sa.Column("x", sa.String), implicit_returning=False)
    metadata.create_all(engine)
    with engine.begin() as conn:
        assert sequences(conn) == [("main", "no_returning_id_seq"), ("main", "t" * 29 + "_" + "c" * 29 + "_seq")]
        assert conn.execute(long_table.insert(), {"x": "a"}).inserted_primary_key == (1,)
        assert conn.execute(identity.insert(), {"x": "a"}).inserted_primary_key == (7,)
        assert conn.execute(sa.select(identity.c.id)).scalars().all() == [7]
    metadata.drop_all(engine)
