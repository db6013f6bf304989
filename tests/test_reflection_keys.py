"""Keys, indexes, schemas and temporary objects reflected through the patched dialect, on real DuckDB files."""

import json
import os
import subprocess
import sys
import warnings

import duckdb
import duckdb_engine
import pytest
import sqlalchemy
from sqlalchemy import ForeignKeyConstraint, Index, MetaData, UniqueConstraint, create_engine, inspect
from sqlalchemy.engine.reflection import ObjectKind, ObjectScope
from sqlalchemy.pool import NullPool

from tests.reference import patches as reference
from velmora.dbproxies.duckdb_vlm import patches

SCHEMA = """
CREATE TABLE "Space Parent" ("the id" INTEGER PRIMARY KEY, "a,b" INTEGER UNIQUE, code VARCHAR, region VARCHAR,
                             UNIQUE (code, region));
CREATE TABLE staff (id INTEGER PRIMARY KEY, manager INTEGER REFERENCES staff (id), name VARCHAR);
CREATE TABLE node (
    k INTEGER, id INTEGER, parent_k INTEGER, parent_id INTEGER, sp INTEGER, "x,y" INTEGER,
    PRIMARY KEY (k, id),
    FOREIGN KEY (parent_k, parent_id) REFERENCES node (k, id),
    CONSTRAINT node_space FOREIGN KEY (sp) REFERENCES "Space Parent" ("the id"),
    FOREIGN KEY ("x,y") REFERENCES "Space Parent" ("a,b")
);
CREATE INDEX staff_name ON staff (name);
CREATE UNIQUE INDEX "node by sp" ON node (sp, "x,y");
CREATE INDEX node_expr ON node ((parent_k + 1));
CREATE TABLE plain (v INTEGER);
CREATE TABLE t1 (a INTEGER, b INTEGER);
CREATE TABLE child (p INTEGER REFERENCES staff (id));
CREATE VIEW staff_names AS SELECT name FROM staff;
CREATE SCHEMA s2;
CREATE TABLE s2.t1 (z INTEGER PRIMARY KEY);
CREATE TABLE s2.child (q INTEGER REFERENCES s2.t1 (z));
CREATE TABLE s2.only_here (w INTEGER);
CREATE VIEW s2.zs AS SELECT z FROM s2.t1;
"""
MAIN_TABLES = ["Space Parent", "child", "node", "plain", "staff", "t1"]

# The settings a published database is opened with: no file system, configuration locked, read-only.
LOCKED = {"enable_external_access": False, "lock_configuration": True, "access_mode": "READ_ONLY"}


def fk(name, columns, table, referred, schema=None):
    return {"name": name, "constrained_columns": columns, "referred_schema": schema, "referred_table": table,
            "referred_columns": referred, "options": {}}


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = tmp_path_factory.mktemp("keys") / "keys.duckdb"
    con = duckdb.connect(str(path))
    try:
        con.execute(SCHEMA)
    finally:
        con.close()
    return str(path)


@pytest.fixture(params=["compiled", "reference"])
def engine(request, restore_dialect, database):
    build = patches if request.param == "compiled" else reference
    build.patch_duckdb()
    eng = create_engine(f"duckdb:///{database}", poolclass=NullPool, connect_args={"config": dict(LOCKED)})
    yield eng
    eng.dispose()


@pytest.fixture
def insp(engine):
    # Any warning is a failure here: the dialect alone warns that it reflects no index.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield inspect(engine)


# ------------------------------------------------- primary and unique keys --

@pytest.mark.parametrize("table,schema,expected", [
    ("node", None, {"constrained_columns": ["k", "id"], "name": "node_k_id_pkey"}),
    ("staff", None, {"constrained_columns": ["id"], "name": "staff_id_pkey"}),
    ("Space Parent", None, {"constrained_columns": ["the id"], "name": "Space Parent_the id_pkey"}),
    ("plain", None, {"name": None, "constrained_columns": []}),
    ("t1", None, {"name": None, "constrained_columns": []}),
    ("t1", "s2", {"constrained_columns": ["z"], "name": "t1_z_pkey"}),
])
def test_primary_keys_in_key_order(insp, table, schema, expected):
    assert insp.get_pk_constraint(table, schema) == expected


def test_unique_constraints(insp):
    # No "comment" entry: DuckDB keeps no comment on a constraint.
    assert insp.get_unique_constraints("Space Parent") == [
        {"name": "Space Parent_a,b_key", "column_names": ["a,b"],
         "dialect_options": {"postgresql_nulls_not_distinct": False}},
        {"name": "Space Parent_code_region_key", "column_names": ["code", "region"],
         "dialect_options": {"postgresql_nulls_not_distinct": False}}]
    # Primary keys and unique indexes are not unique constraints.
    assert insp.get_unique_constraints("node") == [] and insp.get_unique_constraints("staff") == []


def test_constraint_comments_where_the_dialect_keeps_them(engine):
    # Only a dialect that says its database keeps constraint comments gives the entry, as it comes.
    assert engine.dialect.supports_constraint_comments is False
    engine.dialect.supports_constraint_comments = True
    insp = inspect(engine)
    assert insp.get_pk_constraint("staff") == {"constrained_columns": ["id"], "name": "staff_id_pkey", "comment": None}
    assert [u["comment"] for u in insp.get_unique_constraints("Space Parent")] == [None, None]
    assert [f["comment"] for f in insp.get_foreign_keys("staff")] == [None]


def test_constraint_comments_are_not_written(engine):
    # DuckDB has no COMMENT ON CONSTRAINT: a table whose keys carry comments is created without them.
    from sqlalchemy import Column, Integer, PrimaryKeyConstraint, Table

    md = MetaData()
    Table("commented", md, Column("id", Integer, autoincrement=False), Column("u", Integer), Column("r", Integer),
          PrimaryKeyConstraint("id", comment="pk comment"), UniqueConstraint("u", comment="uq comment"),
          ForeignKeyConstraint(["r"], ["commented.id"], comment="fk comment"), comment="table comment")
    path = engine.url.database + ".comments.duckdb"
    other = create_engine(f"duckdb:///{path}", poolclass=NullPool)
    try:
        with other.begin() as conn:
            md.create_all(conn)
        insp = inspect(other)
        assert insp.get_pk_constraint("commented") == {"constrained_columns": ["id"], "name": "commented_id_pkey"}
        assert [u["column_names"] for u in insp.get_unique_constraints("commented")] == [["u"]]
        assert "comment" not in insp.get_foreign_keys("commented")[0]
        assert insp.get_table_comment("commented") == {"text": "table comment"}
    finally:
        other.dispose()
        os.remove(path)


@pytest.mark.parametrize("table,expected", [
    ("staff", [{"name": "staff_name", "unique": False, "column_names": ["name"], "dialect_options": {}}]),
    # quoted names, one with a comma, and an expression, told apart by DuckDB's parser
    ("node", [{"name": "node by sp", "unique": True, "column_names": ["sp", "x,y"], "dialect_options": {}},
              {"name": "node_expr", "unique": False, "column_names": [None], "expressions": ["((parent_k + 1))"],
               "dialect_options": {}}]),
    ("plain", []),
])
def test_indexes(insp, table, expected):
    assert insp.get_indexes(table) == expected


def test_multi_reflection_gives_every_table_of_the_default_schema(insp):
    pks = dict(insp.get_multi_pk_constraint())
    assert sorted(t for _, t in pks) == MAIN_TABLES
    assert pks[(None, "node")]["constrained_columns"] == ["k", "id"]
    indexes = dict(insp.get_multi_indexes())
    assert sorted(t for _, t in indexes) == MAIN_TABLES
    assert [i["name"] for i in indexes[(None, "node")]] == ["node by sp", "node_expr"]
    assert dict(insp.get_multi_unique_constraints(schema="s2")) == {
        ("s2", "child"): [], ("s2", "only_here"): [], ("s2", "t1"): []}


# ------------------------------------------------------------ foreign keys --

@pytest.mark.parametrize("table,schema,expected", [
    ("staff", None, [fk("staff_manager_id_fkey", ["manager"], "staff", ["id"])]),
    # a composite self reference, a table name with a blank, a column name with a comma; DuckDB keeps
    # its own name for a key declared with CONSTRAINT node_space
    ("node", None, [fk("node_parent_k_parent_id_k_id_fkey", ["parent_k", "parent_id"], "node", ["k", "id"]),
                    fk("node_sp_the id_fkey", ["sp"], "Space Parent", ["the id"]),
                    fk("node_x,y_a,b_fkey", ["x,y"], "Space Parent", ["a,b"])]),
    ("child", None, [fk("child_p_id_fkey", ["p"], "staff", ["id"])]),
    ("child", "s2", [fk("child_q_z_fkey", ["q"], "t1", ["z"], schema="s2")]),
    ("Space Parent", None, []),
])
def test_foreign_keys(insp, table, schema, expected):
    assert insp.get_foreign_keys(table, schema) == expected


def test_metadata_reflect_builds_keys_and_indexes(engine):
    meta = MetaData()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        meta.reflect(engine)
    assert sorted(meta.tables) == MAIN_TABLES
    node, staff, parent = meta.tables["node"], meta.tables["staff"], meta.tables["Space Parent"]
    assert [c.name for c in node.primary_key.columns] == ["k", "id"]
    targets = {tuple(c.name for c in f.columns): [e.target_fullname for e in f.elements]
               for f in node.constraints if isinstance(f, ForeignKeyConstraint)}
    assert targets == {("parent_k", "parent_id"): ["node.k", "node.id"], ("sp",): ["Space Parent.the id"],
                       ("x,y",): ["Space Parent.a,b"]}
    assert [e.column for e in staff.c.manager.foreign_keys] == [staff.c.id]
    assert sorted(tuple(c.name for c in u.columns) for u in parent.constraints
                  if isinstance(u, UniqueConstraint)) == [("a,b",), ("code", "region")]
    assert {(i.name, i.unique, tuple(c.name for c in i.columns)) for i in node.indexes if i.name != "node_expr"} \
        == {("node by sp", True, ("sp", "x,y"))}
    assert all(isinstance(i, Index) for i in staff.indexes) and [i.name for i in staff.indexes] == ["staff_name"]
    # Dependencies follow the foreign keys: parents first.
    order = [t.name for t in meta.sorted_tables]
    assert order.index("Space Parent") < order.index("node") and order.index("staff") < order.index("child")

    other = MetaData()
    other.reflect(engine, schema="s2")
    assert sorted(other.tables) == ["s2.child", "s2.only_here", "s2.t1"]
    assert [e.target_fullname for e in other.tables["s2.child"].c.q.foreign_keys] == ["s2.t1.z"]


# ----------------------------------------------------------------- schemas --

def test_no_schema_means_the_default_schema(insp):
    assert [c["name"] for c in insp.get_columns("t1")] == ["a", "b"]
    assert [c["name"] for c in insp.get_columns("t1", "s2")] == ["z"]
    assert sorted(t for _, t in dict(insp.get_multi_columns())) == MAIN_TABLES
    assert sorted(insp.get_table_names()) == MAIN_TABLES
    assert sorted(insp.get_table_names("s2")) == ["child", "only_here", "t1"]
    assert insp.get_view_names() == ["staff_names"] and insp.get_view_names("s2") == ["zs"]
    assert [insp.has_table("only_here"), insp.has_table("only_here", "s2"), insp.has_table("t1")] == [
        False, True, True]
    with pytest.raises(Exception, match="only_here"):
        insp.get_columns("only_here")


def test_default_schema_follows_the_current_schema(engine):
    with engine.connect() as conn:
        conn.exec_driver_sql("SET schema = 's2'")
        insp = inspect(conn)
        assert [c["name"] for c in insp.get_columns("t1")] == ["z"]
        assert sorted(insp.get_table_names()) == ["child", "only_here", "t1"]


def test_schema_of_an_attached_database(restore_dialect, database, tmp_path):
    other = tmp_path / "other.duckdb"
    con = duckdb.connect(str(other))
    con.execute("CREATE TABLE o (id INTEGER PRIMARY KEY); CREATE SCHEMA x; CREATE TABLE x.o (a INTEGER)")
    con.close()
    patches.patch_duckdb()
    eng = create_engine(f"duckdb:///{database}", poolclass=NullPool)
    with eng.connect() as conn:
        conn.exec_driver_sql(f"ATTACH '{other}' AS other (READ_ONLY)")
        insp = inspect(conn)
        assert "other.x" in insp.get_schema_names()
        assert insp.get_table_names("other.main") == ["o"] and insp.get_table_names("other.x") == ["o"]
        assert insp.get_pk_constraint("o", "other.main")["constrained_columns"] == ["id"]
        assert [c["name"] for c in insp.get_columns("o", "other.x")] == ["a"]
        assert "o" not in insp.get_table_names()
    eng.dispose()


# -------------------------------------------------------- temporary objects --

def test_temporary_tables_and_views(engine):
    with engine.connect() as conn:
        conn.exec_driver_sql("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY, up INTEGER REFERENCES scratch (id), "
                             "tag VARCHAR UNIQUE)")
        conn.exec_driver_sql("CREATE INDEX scratch_up ON scratch (up)")
        conn.exec_driver_sql("CREATE TEMP VIEW recent AS SELECT id FROM scratch")
        insp = inspect(conn)
        assert insp.get_temp_table_names() == ["scratch"] and insp.get_temp_view_names() == ["recent"]
        assert "scratch" not in insp.get_table_names() and "recent" not in insp.get_view_names()
        assert insp.has_table("scratch")
        assert [c["name"] for c in insp.get_columns("scratch")] == ["id", "up", "tag"]
        assert [c["name"] for c in insp.get_columns("recent")] == ["id"]
        assert insp.get_pk_constraint("scratch")["constrained_columns"] == ["id"]
        assert [u["column_names"] for u in insp.get_unique_constraints("scratch")] == [["tag"]]
        assert [i["name"] for i in insp.get_indexes("scratch")] == ["scratch_up"]
        assert insp.get_foreign_keys("scratch") == [fk("scratch_up_id_fkey", ["up"], "scratch", ["id"])]
        temp = dict(insp.get_multi_columns(scope=ObjectScope.TEMPORARY, kind=ObjectKind.ANY))
        assert sorted(temp) == [(None, "recent"), (None, "scratch")]
        assert (None, "scratch") not in dict(insp.get_multi_columns(scope=ObjectScope.DEFAULT))


# ----------------------------------------------------------- many tables --

@pytest.mark.parametrize("mod", [patches, reference], ids=["compiled", "reference"])
def test_metadata_reflect_of_150_tables(restore_dialect, tmp_path, mod):
    # Past 100 tables SQLAlchemy reads the __code__ of each multi-table method to see whether the
    # dialect has its own, and if so asks it for every table of the schema at once (no name filter):
    # the tables of another schema must stay out all the same.
    path = tmp_path / "wide.duckdb"
    con = duckdb.connect(str(path))
    con.execute("".join(f"CREATE TABLE t{i:03} (id INTEGER PRIMARY KEY, up INTEGER REFERENCES t{i:03} (id), "
                        f"prev INTEGER{f' REFERENCES t{i - 1:03} (id)' if i else ''}, tag VARCHAR UNIQUE, "
                        f"tags VARCHAR[]);"
                        f"CREATE INDEX t{i:03}_up ON t{i:03} (up);" for i in range(150)))
    con.execute("CREATE SCHEMA s2; CREATE TABLE s2.t149 (other INTEGER PRIMARY KEY, o2 INTEGER REFERENCES s2.t149);"
                "CREATE INDEX t149_other ON s2.t149 (o2)")
    con.close()
    mod.patch_duckdb()
    eng = create_engine(f"duckdb:///{path}", poolclass=NullPool, connect_args={"config": dict(LOCKED)})
    for name in ("get_multi_columns", "get_multi_foreign_keys", "get_multi_pk_constraint",
                 "get_multi_unique_constraints", "get_multi_indexes"):
        assert eng.dialect._overrides_default(name), name
    meta = MetaData()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        meta.reflect(eng)
    eng.dispose()
    assert sorted(meta.tables) == [f"t{i:03}" for i in range(150)]
    t149 = meta.tables["t149"]
    assert [c.name for c in t149.c] == ["id", "up", "prev", "tag", "tags"]
    assert repr(t149.c.tags.type) == "ARRAY(String(), dimensions=1)"
    assert [c.name for c in t149.primary_key.columns] == ["id"]
    assert sorted(e.target_fullname for e in t149.foreign_keys) == ["t148.id", "t149.id"]
    assert [[c.name for c in u.columns] for u in t149.constraints if isinstance(u, UniqueConstraint)] == [["tag"]]
    assert [(i.name, [c.name for c in i.columns]) for i in t149.indexes] == [("t149_up", ["up"])]
    assert all(len(t.foreign_keys) == (2 if t.name != "t000" else 1) for t in meta.tables.values())


# ------------------------------------------------------ the dialect alone --

ALONE = r"""
import json, sys, warnings
from sqlalchemy import MetaData, create_engine, inspect
from sqlalchemy.pool import NullPool

path, mode = sys.argv[1], sys.argv[2]
if mode == "patched":
    from velmora.dbproxies.duckdb_vlm import patches
    patches.patch_duckdb()
engine = create_engine("duckdb:///" + path, poolclass=NullPool)
insp = inspect(engine)
out = {}
for name, run in [("pk", lambda: insp.get_pk_constraint("node")["constrained_columns"]),
                  ("unique", lambda: [u["column_names"] for u in insp.get_unique_constraints("Space Parent")]),
                  ("fk_self", lambda: [f["referred_table"] for f in insp.get_foreign_keys("staff")]),
                  ("fk_quoted", lambda: [f["referred_table"] for f in insp.get_foreign_keys("node")]),
                  ("fk_child", lambda: [f["referred_table"] for f in insp.get_foreign_keys("child")]),
                  ("tables", lambda: sorted(insp.get_table_names()))]:
    try:
        out[name] = {"ok": run()}
    except Exception as e:
        out[name] = {"error": type(e).__name__ + ": " + str(e).splitlines()[0]}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    insp.get_indexes("staff")
out["index_warnings"] = [str(w.message) for w in caught]
print(json.dumps(out))
"""


def test_what_the_patches_mend(database):
    def run(mode):
        # A fresh process each time: the patches are process-wide and never undone.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", ALONE, database, mode], env=env, capture_output=True,
                             text=True, check=True)
        return json.loads(out.stdout)

    alone, patched = run("unpatched"), run("patched")
    if tuple(int(part) for part in sqlalchemy.__version__.split(".")[:2]) >= (2, 1):
        # 2.1's key queries cast to REGCLASS, a type DuckDB has not got: no key reflects at all.
        for name in ("pk", "unique", "fk_self", "fk_quoted", "fk_child"):
            assert "Type with name REGCLASS does not exist" in alone[name]["error"], name
    else:
        assert alone["pk"] == {"ok": []} and alone["unique"] == {"ok": []}
        # DuckDB's pg_constraint gives a self reference no definition, and a quoted table name defeats
        # the definition pattern: either way reflection of the table fails.
        for name in ("fk_self", "fk_quoted"):
            assert alone[name] == {"error": "AttributeError: 'NoneType' object has no attribute 'groups'"}
        assert alone["fk_child"] == {"ok": ["staff", "t1"]}         # s2.child's key merged in
    assert "only_here" in alone["tables"]["ok"]
    assert alone["index_warnings"] == ["duckdb-engine doesn't yet support reflection on indices"]

    assert patched["pk"] == {"ok": ["k", "id"]}
    assert patched["unique"] == {"ok": [["a,b"], ["code", "region"]]}
    assert patched["fk_self"] == {"ok": ["staff"]}
    assert patched["fk_quoted"] == {"ok": ["node", "Space Parent", "Space Parent"]}
    assert patched["fk_child"] == {"ok": ["staff"]}
    assert patched["tables"] == {"ok": MAIN_TABLES}
    assert patched["index_warnings"] == []


# ------------------------------------------------------- the plain twin --

def compiled_sql(query):
    return str(query.compile(dialect=duckdb_engine.Dialect()))


def queries():
    dialect = duckdb_engine.Dialect()
    yield "constraint", compiled_sql(dialect._constraint_query)
    yield "index", compiled_sql(dialect._index_query)
    for schema in (None, "*", "s2", "other.x"):
        yield f"enum-{schema}", compiled_sql(dialect._enum_query(schema))
    for schema in (None, "s2", "other.x"):
        for scope in ObjectScope:
            yield f"fk-{schema}-{scope.name}", compiled_sql(
                dialect._foreing_key_query(schema, True, scope, ObjectKind.ANY))


def test_the_plain_twin_builds_the_same_queries(restore_dialect):
    names = ["patch_pg_class_filter_scope_schema", "patch_foreign_key_query", "patch_constraint_queries"]
    for name in names:
        getattr(reference, name)()
    expected = dict(queries())
    for name in names:
        getattr(patches, name)()
    assert vars(duckdb_engine.Dialect)["_foreing_key_query"].__module__ == patches.__name__
    assert dict(queries()) == expected


# ------------------------------------------------- schema names as they are --

ODD_SCHEMAS = ["a.b", 'q"uote', "with space", "ünï.cödé", "memory.main"]


@pytest.mark.parametrize("build", [patches, reference], ids=["compiled", "reference"])
def test_schema_names_as_they_are(restore_dialect, tmp_path, build):
    # Any name DuckDB accepts: the default database's schemas by their own names,
    # an attached database's as <database>.<schema>, each part quoted where it must be.
    path, other = tmp_path / "odd.duckdb", tmp_path / "other.duckdb"
    con = duckdb.connect(str(path))
    con.execute("CREATE TABLE plain (v INTEGER); CREATE SCHEMA b; CREATE TABLE b.beside (w INTEGER)")
    for n, schema in enumerate(ODD_SCHEMAS):
        quoted = '"' + schema.replace('"', '""') + '"'
        con.execute(f"CREATE SCHEMA {quoted}; CREATE TABLE {quoted}.t{n} (id INTEGER PRIMARY KEY, "
                    f"up INTEGER REFERENCES {quoted}.t{n} (id))")
    con.close()
    con = duckdb.connect(str(other))
    con.execute('CREATE SCHEMA "x.y"; CREATE TABLE "x.y".o (a INTEGER); CREATE SCHEMA b; CREATE TABLE b.ob (c INTEGER)')
    con.close()
    build.patch_duckdb()
    eng = create_engine(f"duckdb:///{path}", poolclass=NullPool)
    with eng.connect() as conn:
        conn.exec_driver_sql(f"ATTACH '{other}' AS other (READ_ONLY)")
        insp = inspect(conn)
        names = insp.get_schema_names()
        assert names[:len(ODD_SCHEMAS) + 2] == sorted(ODD_SCHEMAS + ["b", "main"])
        assert {'other."x.y"', "other.b", "other.main"} <= set(names)
        assert names is insp.get_schema_names()     # the inspector's cache
        for n, schema in enumerate(ODD_SCHEMAS):
            assert insp.get_table_names(schema) == [f"t{n}"], schema
            assert [c["name"] for c in insp.get_columns(f"t{n}", schema)] == ["id", "up"]
            assert insp.get_pk_constraint(f"t{n}", schema)["constrained_columns"] == ["id"]
            assert [fk["referred_table"] for fk in insp.get_foreign_keys(f"t{n}", schema)] == [f"t{n}"]
        # "a.b" is the default database's schema of that name, not schema b of a database a;
        # a schema of the default database comes first, "memory.main" too.
        assert insp.get_table_names("b") == ["beside"] and insp.get_table_names("main") == ["plain"]
        assert insp.get_table_names('other."x.y"') == ["o"] and insp.get_table_names("other.b") == ["ob"]
        assert insp.get_table_names('"a.b"') == ["t0"]
        meta = MetaData()
        meta.reflect(conn)
        assert sorted(meta.tables) == ["plain"]
        for schema in ODD_SCHEMAS + ["b"]:
            meta.reflect(conn, schema=schema)
        assert len(meta.tables) == len(ODD_SCHEMAS) + 2
    eng.dispose()
