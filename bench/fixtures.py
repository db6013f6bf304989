"""What the benchmark rows run against: real DuckDB files, prepared
foreign-key rows for the reflection patch, and stand-ins for DuckDB
connections where the call itself, not DuckDB, is measured."""
import os

import duckdb


def write_duckdb_file(path, sql="CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR); "
                                "INSERT INTO t VALUES (1, 'a'), (2, 'b');"):
    """A small real DuckDB database written by the installed duckdb."""
    if os.path.exists(path):
        os.remove(path)
    con = duckdb.connect(path)
    try:
        con.execute(sql)
    finally:
        con.close()
    return path


def write_chain_database(path, tables):
    """``tables`` tables t0..tN-1 of three columns; each after the first has a
    foreign key to the one before it."""
    if os.path.exists(path):
        os.remove(path)
    con = duckdb.connect(path)
    try:
        con.execute("BEGIN")
        con.execute("CREATE TABLE t0 (id INTEGER PRIMARY KEY, name VARCHAR, note VARCHAR)")
        for i in range(1, tables):
            con.execute("CREATE TABLE t{} (id INTEGER PRIMARY KEY, name VARCHAR, "
                        "prev_id INTEGER REFERENCES t{}(id))".format(i, i - 1))
        con.execute("COMMIT")
    finally:
        con.close()
    return path


# Foreign keys as DuckDB's catalog keeps them, in the shapes the reflection
# patch reads: one column, several, names that need quoting or hold a comma,
# and a table referring to itself.
_FK_SHAPES = (
    (["prev_id"], "t{p}", ["id"]),
    (["a_id", "b_id"], "t{p}", ["a", "b"]),
    (["Mixed Case", "other"], "Other T{p}", ["Key", "k2"]),
    (["x, y"], "t{p}", ["a,b"]),
    (["parent_id"], "t{i}", ["id"]),
)


def foreign_key_rows(count):
    """``count`` result rows of the foreign-key query (table_name, conname,
    constrained columns, conschema, referred table, referred columns,
    comment): one table in ten without a key, the others cycling through the
    shapes above."""
    rows = []
    for i in range(count):
        table = "t{}".format(i)
        if i % 10 == 0:
            rows.append((table, None, None, "main", None, None, None))
            continue
        columns, referred, referred_columns = _FK_SHAPES[i % len(_FK_SHAPES)]
        rows.append((table, "{}_fk".format(table), list(columns), "main", referred.format(p=i - 1, i=i),
                     list(referred_columns), "fk of " + table if i % 3 else None))
    return rows


class PreparedResultConnection:
    """Answers every ``execute(query, params)`` with the same prepared rows."""

    def __init__(self, rows):
        self.rows = rows

    def execute(self, query, params=None):
        return self.rows


class TinyConnection:
    """What the connect stub returns: the methods the connect patch calls.

    It stands for the engine's root connection too: its cursors are itself."""

    def execute(self, sql):
        return self

    def fetchall(self):
        return []

    def fetchone(self):
        # current_setting('lock_configuration') of a new root: not locked yet
        return (False,)

    def cursor(self):
        return self

    def register_filesystem(self, filesystem):
        return None


# Descriptors of the database files the connect stubs "opened", by path: kept
# open, as DuckDB keeps its database's file open (the connect patch looks for
# the file among the process's descriptors).
_stub_files = {}


def _open_as_duckdb(args, kwargs):
    database = kwargs.get("database", args[0] if args else "")
    if isinstance(database, str) and database and not database.startswith(":memory:") \
            and database not in _stub_files:
        _stub_files[database] = os.open(database, os.O_RDONLY)


def connect_stub(connection):
    """Stands in for ``duckdb.connect``: a plain function that returns ``connection``."""

    def connect(*args, **kwargs):
        _open_as_duckdb(args, kwargs)
        return connection

    return connect


def recording_connect_stub(connection, calls):
    """Like ``connect_stub``, appending the arguments of each call to ``calls``."""

    def connect(*args, **kwargs):
        calls.append((args, kwargs))
        _open_as_duckdb(args, kwargs)
        return connection

    return connect
