"""What the benchmark rows run against: real DuckDB files, prepared
foreign-key rows for the reflection patch, and stand-ins for DuckDB
connections where the call itself, not DuckDB, is measured."""
import os
import re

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


# Definition texts of the shapes the reflection patch reads: what DuckDB
# writes (its catalog keeps no options), and synthetic ones with quoting,
# a schema, several columns and every option, which DuckDB 1.4 cannot store.
_FK_SHAPES = (
    "FOREIGN KEY (prev_id) REFERENCES t{p}(id)",
    "FOREIGN KEY (a_id, b_id) REFERENCES t{p}(a, b)",
    'FOREIGN KEY ("Mixed Case", other) REFERENCES "Other T{p}"("Key", k2)',
    "FOREIGN KEY (x) REFERENCES s{p}.t{p}(y) ON UPDATE CASCADE ON DELETE SET NULL",
    'FOREIGN KEY (x, y) REFERENCES "S"."T{p}"(a, b) MATCH FULL ON DELETE RESTRICT '
    "DEFERRABLE INITIALLY DEFERRED",
    "FOREIGN KEY (z) REFERENCES t{p}(id) ON UPDATE NO ACTION ON DELETE NO ACTION NOT DEFERRABLE",
)


def foreign_key_rows(count, fk_pattern):
    """``count`` result rows (table_name, conname, condef, conschema, comment)
    of the foreign-key query: one table in ten without a key, the others
    cycling through the definition shapes above. Every text is checked
    against the installed SQLAlchemy's pattern."""
    pattern = re.compile(fk_pattern)
    rows = []
    for i in range(count):
        table = "t{}".format(i)
        if i % 10 == 0:
            rows.append((table, None, None, "main", None))
            continue
        condef = _FK_SHAPES[i % len(_FK_SHAPES)].format(p=i - 1)
        if pattern.search(condef) is None:
            raise RuntimeError("definition not matched by the installed pattern: " + condef)
        rows.append((table, "{}_fk".format(table), condef, "main", "fk of " + table if i % 3 else None))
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

    def cursor(self):
        return self

    def register_filesystem(self, filesystem):
        return None


def connect_stub(connection):
    """Stands in for ``duckdb.connect``: a plain function that returns ``connection``."""

    def connect(*args, **kwargs):
        return connection

    return connect


def recording_connect_stub(connection, calls):
    """Like ``connect_stub``, appending the arguments of each call to ``calls``."""

    def connect(*args, **kwargs):
        calls.append((args, kwargs))
        return connection

    return connect
