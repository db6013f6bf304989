"""Pages of rows: paging, ordering and exact-match filters."""
import urllib.parse

import sqlalchemy as sa
from pyramid.httpexceptions import (
    HTTPBadRequest,
)

from .. import values
from ..errors import api_error
from . import _catalog_guard, _database, _flag_param, _int_param, relation_of

DEFAULT_LIMIT = 100
MAX_LIMIT = 1000
MAX_OFFSET = 2 ** 63 - 1  # DuckDB's OFFSET is a BIGINT
PAGING_PARAMETERS = ("limit", "offset", "order_by", "desc")


def list_rows(request):
    database = _database(request)
    relation = relation_of(database, request.matchdict["table"])
    page = read_page(database, relation, request.GET)
    query = page.pop("query")
    has_next = page.pop("more")
    has_prev = page["offset"] > 0 and page["limit"] > 0
    if has_next or has_prev:
        # The query without offset is the same for both links; offset comes last.
        head = "{}?{}&offset=".format(request.route_path("rows", db=database.db_id, table=relation.key),
                                      urllib.parse.urlencode(query))
    page["next"] = "{}{}".format(head, page["offset"] + page["limit"]) if has_next else None
    page["prev"] = "{}{}".format(head, max(page["offset"] - page["limit"], 0)) if has_prev else None
    return {"database": database.db_id, "table": relation.key, **page}


def read_page(database, relation, params):
    """One page of rows of ``relation`` for the query-string ``params``
    (paging, ordering, exact-match filters). Returns a dict with limit,
    offset, order_by, desc, filters, total, rows, more (whether rows follow)
    and query (the parameters that reproduce the page, without offset)."""
    for name in params:
        if name not in PAGING_PARAMETERS and name not in relation.by_name:
            raise api_error(HTTPBadRequest, "Table '{}' has no column '{}'".format(relation.name, name))
        if params.getall(name)[1:]:
            raise api_error(HTTPBadRequest, "Parameter '{}' is given more than once".format(name))
    limit = _int_param(params, "limit", DEFAULT_LIMIT, 0, MAX_LIMIT)
    offset = _int_param(params, "offset", 0, 0, MAX_OFFSET)
    order_by = params.get("order_by")
    if order_by is not None and order_by not in relation.by_name:
        raise api_error(HTTPBadRequest, "'order_by' must name a column of table '{}'".format(relation.name))
    descending = _flag_param(params, "desc")
    if descending and order_by is None:
        raise api_error(HTTPBadRequest, "'desc' needs 'order_by'")
    filters = {name: text for name, text in params.items() if name not in PAGING_PARAMETERS}
    operands, checks = filter_operands(relation, filters)
    page_sql, count_sql = _page_statements(database, relation, operands, order_by, descending)
    arguments = {name: operand_value(operand) for name, operand in operands.items()}
    count_key = (relation.key, tuple(sorted(filters.items())))
    generation = database.counts.generation()
    total = database.counts.get(count_key, generation)
    # A read runs on the driver's connection: no BEGIN and ROLLBACK around it
    # (DuckDB runs a statement in a transaction of its own), and no SQL built
    # or compiled per request. Only the rows and their count, when it is not
    # known, are read in one transaction, so that both see the same rows.
    connection = database.engine.raw_connection()
    try:
        cursor = connection.cursor()
        with _catalog_guard(database):
            if checks:
                _bad_value(values.check_casts, _cursor_runner(cursor), checks)
            if total is None:
                cursor.execute("BEGIN TRANSACTION")
            cursor.execute(page_sql.text, page_sql.arguments(dict(arguments, page_limit=limit, page_offset=offset)))
            result = cursor.fetchall()
            if total is None:
                cursor.execute(count_sql.text, count_sql.arguments(arguments))
                total = cursor.fetchall()[0][0]
                cursor.execute("COMMIT")
                database.counts.put(count_key, generation, total)
    finally:
        connection.close()
    rows = relation.json_rows(result)
    query = dict(filters)
    query["limit"] = limit
    if order_by is not None:
        query["order_by"] = order_by
        if descending:
            query["desc"] = "true"
    return {"limit": limit, "offset": offset, "order_by": order_by, "desc": descending,
            "filters": filters, "total": total, "rows": rows,
            "more": limit > 0 and offset + limit < total, "query": query}


def filter_conditions(connection, relation, filters):
    """The WHERE conditions of exact-match ``filters`` {column: text}; 400 for
    a value the column's type cannot take."""
    conditions, checks = [], []
    for number, (name, text) in enumerate(filters.items()):
        operand, type_text = _operand(relation, name, text, "f{}".format(number))
        if type_text is not None:
            checks.append((name, type_text, text))
        conditions.append(relation.table.c[name] == operand)
    _bad_value(values.check_casts, _sqlalchemy_runner(connection), checks)
    return conditions


def filter_operands(relation, filters):
    """{bind name: operand} of exact-match ``filters`` {column: text}, in
    their order, and the cast checks they need; 400 for a value the column's
    type cannot take (checks are made by DuckDB, with check_casts)."""
    operands, checks = {}, []
    for number, (name, text) in enumerate(filters.items()):
        bind_name = "f{}".format(number)
        operand, type_text = _operand(relation, name, text, bind_name)
        if type_text is not None:
            checks.append((name, type_text, text))
        operands[bind_name] = (name, operand)
    return operands, checks


def operand_value(operand):
    """The value of the one bound parameter of a filter operand."""
    parameter = operand[1]
    while not isinstance(parameter, sa.sql.elements.BindParameter):
        parameter = parameter.clause  # CAST(<parameter> AS <type>)
    return parameter.value


def _operand(relation, name, text, bind_name):
    try:
        return values.filter_operand(name, relation.by_name[name].duckdb_type, text, bind_name)
    except values.BadValue as e:
        raise api_error(HTTPBadRequest, str(e)) from None


def _bad_value(check, *args):
    try:
        check(*args)
    except values.BadValue as e:
        raise api_error(HTTPBadRequest, str(e)) from None


def _cursor_runner(cursor):
    def run(sql, arguments):
        cursor.execute(sql, arguments)
        return cursor.fetchall()[0]
    return run


def _sqlalchemy_runner(connection):
    return lambda sql, arguments: tuple(connection.exec_driver_sql(sql, tuple(arguments)).one())


def _page_statements(database, relation, operands, order_by, descending):
    """(a page of rows, their count) as Compiled statements for filters like
    ``operands``, compiled once per shape of request: the column filtered on
    decides the SQL, its value is a parameter. The page's parameters are the
    filters', then page_limit and page_offset."""
    key = (tuple(name for name, _operand in operands.values()), order_by, descending)
    compiled = relation.statements.get(key)
    if compiled is not None:
        return compiled
    table = relation.table
    conditions = [table.c[name] == operand for name, operand in operands.values()]
    order = []
    if order_by is not None:
        column = table.c[order_by]
        order.append(column.desc() if descending else column.asc())
    order += [table.c[name] for name in relation.default_order() if name != order_by]
    columns = [values.read_expression(table.c[c.name], c.duckdb_type) for c in relation.columns]
    page = sa.select(*columns).where(*conditions).order_by(*order).limit(
        sa.bindparam("page_limit", type_=sa.BigInteger())).offset(
        sa.bindparam("page_offset", type_=sa.BigInteger()))
    counted = sa.select(sa.func.count()).select_from(table).where(*conditions)
    dialect = database.engine.dialect
    compiled = (Compiled(page, dialect), Compiled(counted, dialect))
    with relation.lock:
        if len(relation.statements) >= relation.STATEMENTS_KEPT:
            relation.statements.clear()
        relation.statements[key] = compiled
    return compiled


class Compiled:
    """A statement's SQL for the driver, and how its parameters are handed over."""

    def __init__(self, statement, dialect):
        compiled = statement.compile(dialect=dialect)
        self.text = compiled.string
        self._order = list(compiled.positiontup)
        self._processors = {}
        for name in self._order:
            kind = compiled.binds[name].type
            processor = kind.dialect_impl(dialect).bind_processor(dialect)
            if processor is not None:
                self._processors[name] = processor

    def arguments(self, given):
        """The positional parameters from {bind name: value}."""
        found = []
        for name in self._order:
            value = given[name]
            processor = self._processors.get(name)
            found.append(processor(value) if processor is not None else value)
        return found
