"""Test-only DDL rules that let the compliance suite build its fixtures on DuckDB.

Autoincrementing integer keys become sequence defaults.  The suite's fixtures declare integer primary keys with autoincrement, which
the PostgreSQL DDL compiler underneath duckdb_engine renders as ``SERIAL``, a
type DuckDB does not have.  For the suite's tables only, such a column is
rendered as its plain integer type with ``DEFAULT nextval('<table>_<column>_seq')``,
and the sequence is created before the table (a temporary one for a temporary
table) and dropped after it.

No constraint comments: DuckDB has no COMMENT ON CONSTRAINT, yet the
PostgreSQL dialect underneath duckdb_engine says it has, so the fixtures that
comment their constraints would fail at CREATE.  For the suite the dialect
says it has none, and SQLAlchemy leaves those comments out of the DDL.

The package itself does neither.
"""
from sqlalchemy import Sequence, event
from sqlalchemy.schema import Table

_SERIALS = (" SERIAL", " BIGSERIAL", " SMALLSERIAL")
_installed = False


def serial_column(table, dialect):
    """The column of *table* that the PostgreSQL compiler would render as a serial type, or None."""
    column = table._autoincrement_column
    if column is None or not column.primary_key or column.identity is not None:
        return None
    if column.default is not None and not (isinstance(column.default, Sequence) and column.default.optional):
        return None
    return column


def _is_temporary(table):
    return any(p.upper() in ("TEMP", "TEMPORARY") for p in table._prefixes)


def sequence_name(column, preparer):
    name = preparer.quote("{}_{}_seq".format(column.table.name, column.name))
    if column.table.schema is not None and not _is_temporary(column.table):
        name = preparer.quote_schema(column.table.schema) + "." + name
    return name


def install():
    global _installed
    if _installed:
        return
    from duckdb_engine import Dialect

    base = Dialect.ddl_compiler

    class SerialAsSequence(base):
        def get_column_specification(self, column, **kw):
            column_text = super().get_column_specification(column, **kw)
            head = self.preparer.format_column(column)
            for serial in _SERIALS:
                if column_text.startswith(head + serial):
                    rest = column_text[len(head + serial):]
                    type_ = self.dialect.type_compiler_instance.process(
                        column.type, type_expression=column, identifier_preparer=self.preparer
                    )
                    literal = "'" + sequence_name(column, self.preparer).replace("'", "''") + "'"
                    return "{} {} DEFAULT nextval({}){}".format(head, type_, literal, rest)
            return column_text

    Dialect.ddl_compiler = SerialAsSequence
    # DuckDB has no COMMENT ON CONSTRAINT.  patch_duckdb() says so itself; the
    # run without the patches needs it too, or no fixture with a commented key
    # can be created.
    Dialect.supports_constraint_comments = False

    @event.listens_for(Table, "before_create")
    def _create_sequence(table, connection, **kw):
        if connection.dialect.name != "duckdb":
            return
        column = serial_column(table, connection.dialect)
        if column is not None:
            temp = "TEMPORARY " if _is_temporary(table) else ""
            name = sequence_name(column, connection.dialect.identifier_preparer)
            connection.exec_driver_sql("CREATE {}SEQUENCE IF NOT EXISTS {}".format(temp, name))

    @event.listens_for(Table, "after_drop")
    def _drop_sequence(table, connection, **kw):
        if connection.dialect.name != "duckdb":
            return
        column = serial_column(table, connection.dialect)
        if column is not None:
            name = sequence_name(column, connection.dialect.identifier_preparer)
            connection.exec_driver_sql("DROP SEQUENCE IF EXISTS {}".format(name))

    _installed = True
