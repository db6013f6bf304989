"""The reflected schema of a published database, kept in the form the
endpoints answer from.

Reflection runs once per database, on first use, through SQLAlchemy's
Inspector (the patched dialect's catalog queries, one set per schema) and
DuckDB's own duckdb_columns() for the column types; afterwards a request
costs a dictionary look-up, whatever the size of the schema. The server
changes rows, never the schema: a query that finds a table or column gone
drops the cache, and the next request reflects again.

Names of tables and columns reach SQL only through the sqlalchemy objects
built here, never as text from a request.

A table is named in URLs by its key: its name, escaped, prefixed with its
escaped schema and "." unless it is in the default schema. The escape
writes "~" as "~0", "." as "~1" and "/" as "~2", so a key is one path
segment and splits at its one unescaped ".": ``orders``, ``sales.orders``,
``a~2b`` (the table "a/b"), ``v1~12`` (the table "v1.2").
"""
import logging
import os
import re
import threading
from dataclasses import dataclass, field

import sqlalchemy as sa
from sqlalchemy.engine import ObjectKind

from . import values

log = logging.getLogger("velmora_server")

_SYSTEM_SCHEMAS = ("information_schema", "pg_catalog")


def escape(name):
    return name.replace("~", "~0").replace(".", "~1").replace("/", "~2")


def unescape(text):
    return re.sub(r"~([012])", lambda m: "~./"[int(m.group(1))], text)


def table_key(schema, name, default_schema):
    if schema == default_schema:
        return escape(name)
    return "{}.{}".format(escape(schema), escape(name))


@dataclass
class Column:
    name: str
    duckdb_type: str
    kind: str
    # The type SQLAlchemy's reflection gives, as Python writes it: it keeps
    # what a column's DDL text does not show to SQLAlchemy (ENUM values,
    # time zones, precisions, item and field types), e.g.
    # "ENUM('sad', 'ok', 'happy', name='mood')", "TIMESTAMP(timezone=True)".
    sqlalchemy_type: str
    nullable: bool
    default: object
    comment: object

    def describe(self):
        return {"name": self.name, "type": self.duckdb_type, "sqlalchemy_type": self.sqlalchemy_type,
                "nullable": self.nullable, "default": self.default, "comment": self.comment}


@dataclass
class Relation:
    """A table or view: what the endpoints show of it and what they query."""
    key: str
    schema: str
    name: str
    kind: str                     # "table" or "view"
    columns: list
    primary_key: list
    primary_key_name: object
    unique: list
    foreign_keys: list
    comment: object
    table: sa.Table = field(repr=False)
    by_name: dict = field(init=False, repr=False)
    # Compiled statements of the rows endpoint, by shape of request (see views/rows.py).
    statements: dict = field(init=False, repr=False)
    lock: object = field(init=False, repr=False)
    description: dict = field(init=False, repr=False)
    # The rows of a page statement (views/rows.py) in their JSON forms: values.rows_reader.
    json_rows: object = field(init=False, repr=False)
    # The JSON answer that describes it, encoded when first asked for.
    answer: bytes = field(init=False, repr=False, default=None)

    STATEMENTS_KEPT = 256

    def __post_init__(self):
        self.by_name = {column.name: column for column in self.columns}
        self.statements = {}
        self.lock = threading.Lock()
        # Built once: the relation does not change while it is cached.
        self.description = self.describe()
        self.json_rows = values.rows_reader(self.columns)

    def describe(self):
        return {
            "key": self.key,
            "schema": self.schema,
            "name": self.name,
            "kind": self.kind,
            "comment": self.comment,
            "columns": [column.describe() for column in self.columns],
            "primary_key": ({"name": self.primary_key_name, "columns": self.primary_key}
                            if self.primary_key else None),
            "unique": self.unique,
            "foreign_keys": self.foreign_keys,
        }

    def default_order(self):
        """Columns that page through the rows in a stable order: the primary
        key, else every column that can be ordered."""
        if self.primary_key:
            return list(self.primary_key)
        return [column.name for column in self.columns]

    def order_key(self, order_by=None, descending=False):
        """[(column, descending)] that orders the rows as a page lists them
        and tells every row apart: ``order_by``, then the primary key. None
        when no key does: a table without a primary key (or a view) may hold
        the same row twice, and a LIST, STRUCT, MAP or UNION value cannot be
        handed back as a bound value; such pages are paged by offset."""
        if not self.primary_key:
            return None
        key = [] if order_by is None else [(order_by, descending)]
        key += [(name, False) for name in self.primary_key if name != order_by]
        if any(self.by_name[name].kind == values.NESTED for name, _descending in key):
            return None
        return key


class RowCounts:
    """Totals of the rows that match a set of filters, kept between writes.

    The server holds each database open for as long as it serves it, so no
    other process writes to it, and the server itself changes rows only by
    its deletes, each of which calls changed(). A total is kept with the
    generation it was counted in and is used only while no write came after:
    a count that ran while a delete committed is never kept. A file replaced
    under the server (another inode) drops every total as well.
    """

    LIMIT = 4096  # totals kept per database; all are dropped when it is reached

    def __init__(self, path=None):
        self._path = path
        self._lock = threading.Lock()
        self._writes = 0
        self._totals = {}

    def generation(self):
        """The state the next count is made in; hand it to get() and put()."""
        identity = None
        if self._path is not None:
            try:
                st = os.stat(self._path)
                identity = (st.st_dev, st.st_ino)
            except OSError:
                identity = "missing"
        return self._writes, identity

    def get(self, key, generation):
        kept = self._totals.get(key)
        return kept[1] if kept is not None and kept[0] == generation else None

    def put(self, key, generation, total):
        with self._lock:
            if generation[0] != self._writes:
                return  # a write came after the count began
            if len(self._totals) >= self.LIMIT:
                self._totals.clear()
            self._totals[key] = (generation, total)

    def changed(self):
        """Rows may have changed: no total counted before is used again."""
        with self._lock:
            self._writes += 1
            self._totals.clear()


class Catalog:
    """The relations of one database by key, reflected on first use."""

    def __init__(self, engine):
        self._engine = engine
        self._lock = threading.Lock()
        self._relations = None
        self._derived = None  # (relations, {key: value}) of Catalog.derived

    def relations(self):
        relations = self._relations
        if relations is None:
            with self._lock:  # one reflection, whichever thread asks first
                if self._relations is None:
                    self._relations = self._reflect()
                relations = self._relations
        return relations

    def get(self, key):
        return self.relations().get(key)

    def derived(self, key, build, relations=None):
        """``build(relations)`` of the relations now reflected (or of
        ``relations``, which relations() gave), made once and kept with them:
        it is made again after the schema is reflected again."""
        if relations is None:
            relations = self.relations()
        kept = self._derived
        if kept is None or kept[0] is not relations:
            kept = self._derived = (relations, {})
        value = kept[1].get(key)
        if value is None:
            value = kept[1][key] = build(relations)
        return value

    def invalidate(self):
        """Forget the reflected schema: it changed under the server."""
        self._relations = None

    def _reflect(self):
        with self._engine.connect() as connection:
            inspector = sa.inspect(connection)
            default = inspector.default_schema_name or "main"
            types = _duckdb_columns(connection)
            relations = {}
            for schema in _schemas(connection, inspector):
                for relation in _reflect_schema(inspector, schema, default, types):
                    relations[relation.key] = relation
        return relations


def _duckdb_columns(connection):
    """{(schema, table): [(name, type, nullable, default, comment), ...]} from DuckDB's own catalog."""
    rows = connection.execute(sa.text(
        "SELECT schema_name, table_name, column_name, data_type, is_nullable, column_default, comment "
        "FROM duckdb_columns() WHERE database_name = current_database() AND NOT internal "
        "ORDER BY schema_name, table_name, column_index"))
    found = {}
    for schema, table, name, data_type, nullable, default, comment in rows:
        found.setdefault((schema, table), []).append((name, data_type, nullable, default, comment))
    return found


def _schemas(connection, inspector):
    """The schemas of the database the connection opened, by their own names."""
    database = connection.execute(sa.text("SELECT current_database()")).scalar_one()
    names = []
    for name in inspector.get_schema_names():
        if "." in name:  # "<database>.<schema>", one entry per attached database
            owner, _, name = name.partition(".")
            if owner != database:
                continue
        if name not in _SYSTEM_SCHEMAS and name not in names:
            names.append(name)
    return names


def _multi(call, what, schema, **kwargs):
    """An Inspector get_multi_* answer keyed by table name; empty when the
    dialect cannot answer it (the table is then shown without that part)."""
    try:
        answer = call(schema=schema, **kwargs)
    except (NotImplementedError, sa.exc.SQLAlchemyError, AttributeError, TypeError, ValueError) as e:
        log.warning("Reflection of %s in schema %r failed: %s", what, schema, e)
        return {}
    return {name: value for (_schema, name), value in answer.items()}


def _reflect_schema(inspector, schema, default, types):
    tables = list(inspector.get_table_names(schema=schema))
    views = list(inspector.get_view_names(schema=schema))
    if not tables and not views:
        return []
    columns = _multi(inspector.get_multi_columns, "columns", schema, kind=ObjectKind.ANY)
    pks = _multi(inspector.get_multi_pk_constraint, "primary keys", schema)
    uniques = _multi(inspector.get_multi_unique_constraints, "unique constraints", schema)
    fks = _multi(inspector.get_multi_foreign_keys, "foreign keys", schema)
    comments = _multi(inspector.get_multi_table_comment, "comments", schema, kind=ObjectKind.ANY)
    metadata = sa.MetaData()
    relations = []
    for kind, names in (("table", tables), ("view", views)):
        for name in names:
            catalog_columns = types.get((schema, name))
            if not catalog_columns:
                continue
            reflected = {c["name"]: c for c in columns.get(name, ())}
            cols = []
            for cname, data_type, nullable, default_value, comment in catalog_columns:
                sa_type = reflected.get(cname, {}).get("type")
                cols.append(Column(
                    name=cname, duckdb_type=data_type, kind=values.kind_of(data_type),
                    sqlalchemy_type=repr(sa_type) if sa_type is not None else None,
                    nullable=bool(nullable), default=default_value, comment=comment))
            pk = pks.get(name) or {}
            pk_columns = [c for c in pk.get("constrained_columns") or () if c in {x.name for x in cols}]
            table = sa.Table(name, metadata,
                             *[sa.Column(c.name, sa.types.NullType()) for c in cols],
                             schema=None if schema == default else schema)
            relations.append(Relation(
                key=table_key(schema, name, default), schema=schema, name=name, kind=kind,
                columns=cols, primary_key=pk_columns, primary_key_name=pk.get("name"),
                unique=[{"name": u.get("name"), "columns": list(u["column_names"])}
                        for u in uniques.get(name, ())],
                foreign_keys=[{
                    "name": fk.get("name"),
                    "columns": fk["constrained_columns"],
                    "referred_schema": fk.get("referred_schema"),
                    "referred_table": fk["referred_table"],
                    "referred_columns": fk["referred_columns"],
                    "referred_key": table_key(fk.get("referred_schema") or schema, fk["referred_table"],
                                              default),
                } for fk in fks.get(name, ())],
                comment=(comments.get(name) or {}).get("text"),
                table=table))
    return relations
