"""Pages of rows: paging by key or by offset, ordering and exact-match filters.

A page is read by its ordering key: the rows follow ``order_by`` (if given)
and then the primary key, and the ``next`` and ``prev`` links carry the key
of the page's last or first row as an ``after=`` or ``before=`` token. The
next page is then the rows after that key, whatever was deleted meanwhile,
and costs what the first page costs. A token is the urlsafe base64 (without
padding) of the JSON text ``[version, [[column, descending], ...], [value,
...], position]``, each value in its column's JSON form (no values, before:
the end) and position the rows before the page it leads to, as they were
when it was made (the answer's offset). It is read as strictly as a
filter's values: any other text is a 400, and the values reach SQL only as
bound parameters cast to the columns' types, checked like filter values.
Clients treat tokens as opaque. A page by key reads one row more than it
shows, to know whether rows follow; nothing is counted for it.

Tables without a primary key (and views) may hold the same row twice, so no
key tells their rows apart: they are paged by offset, as are LIST, STRUCT,
MAP and UNION orderings, and any page a client asks for with ``offset``
(OFFSET reads and drops the rows before the page: a deep page costs more).
A page by offset links to its neighbours by offset; ``offset`` and a token
cannot be combined.

NULLs come last in either direction (NULLS LAST, written out, so the order
and the comparisons of the tokens agree whatever DuckDB's default).
"""
import base64
import binascii
import json
import re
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
# ?is_null=<column> filters on NULL, once per column; it is the one parameter given more than once.
NULL_PARAMETER = "is_null"
PAGING_PARAMETERS = ("limit", "offset", "order_by", "desc", "after", "before")
RESERVED = PAGING_PARAMETERS + (NULL_PARAMETER,)
TOKEN_VERSION = 1
MAX_TOKEN_LENGTH = 2 ** 18  # characters; as much as a request line holds
_TOKEN_TEXT = re.compile(r"[A-Za-z0-9_-]+\Z")


def list_rows(request):
    database = _database(request)
    relation = relation_of(database, request.matchdict["table"])
    page = read_page(database, relation, request.GET)
    path = request.route_path("rows", db=database.db_id, table=relation.key)
    links = page.pop("links")
    page.pop("query")
    page.pop("more")
    page["next"] = link(path, links["next"])
    page["prev"] = link(path, links["prev"])
    return {"database": database.db_id, "table": relation.key, **page}


def link(path, pairs):
    """The URL of ``path`` with the query ``pairs`` [(name, value)]; None for None."""
    return None if pairs is None else "{}?{}".format(path, urllib.parse.urlencode(pairs))


def parse_filters(relation, params, reserved):
    """{column: text, or None for NULL} of the query-string ``params``, in
    their order, leaving out the ``reserved`` names; 400 for an unknown
    column, a parameter given twice, a column both NULL and a value."""
    filters = {}
    for name in params:
        if name not in reserved and name not in relation.by_name:
            raise api_error(HTTPBadRequest, "Table '{}' has no column '{}'".format(relation.name, name))
        if name != NULL_PARAMETER and params.getall(name)[1:]:
            raise api_error(HTTPBadRequest, "{} '{}' is given more than once".format(
                "Parameter" if name in reserved else "Column", name))
    for name, text in params.items():
        if name == NULL_PARAMETER:
            if text not in relation.by_name:
                raise api_error(HTTPBadRequest, "'{}' must name a column of table '{}'".format(
                    NULL_PARAMETER, relation.name))
            if text in filters:
                raise api_error(HTTPBadRequest, "Column '{}' is given more than once".format(text))
            filters[text] = None
        elif name not in reserved:
            if name in filters:
                raise api_error(HTTPBadRequest, "Column '{}' is given more than once".format(name))
            filters[name] = text
    return filters


def filter_pairs(filters):
    """The query-string pairs that give ``filters`` again."""
    return [(name, text) if text is not None else (NULL_PARAMETER, name) for name, text in filters.items()]


def read_page(database, relation, params):
    """One page of rows of ``relation`` for the query-string ``params``
    (paging, ordering, exact-match filters). Returns a dict with limit,
    offset (the rows before the page), order_by, desc, filters, total,
    rows, more (whether rows follow), query (the parameters that reproduce
    the page's filters, limit and order, as pairs) and links (the query
    pairs of the next and previous pages, None at the ends)."""
    filters = parse_filters(relation, params, RESERVED)
    limit = _int_param(params, "limit", DEFAULT_LIMIT, 0, MAX_LIMIT)
    offset = _int_param(params, "offset", 0, 0, MAX_OFFSET)
    order_by = params.get("order_by")
    if order_by is not None and order_by not in relation.by_name:
        raise api_error(HTTPBadRequest, "'order_by' must name a column of table '{}'".format(relation.name))
    descending = _flag_param(params, "desc")
    if descending and order_by is None:
        raise api_error(HTTPBadRequest, "'desc' needs 'order_by'")
    after, before = params.get("after"), params.get("before")
    if after is not None and before is not None:
        raise api_error(HTTPBadRequest, "'after' and 'before' cannot be combined")
    direction = "after" if after is not None else "before" if before is not None else None
    token = after if after is not None else before
    if token is not None and "offset" in params:
        raise api_error(HTTPBadRequest, "'offset' cannot be combined with '{}'".format(direction))
    key = relation.order_key(order_by, descending)
    if token is not None and key is None:
        raise api_error(HTTPBadRequest, "Table '{}' in this order is paged by 'offset' only: no key tells its "
                                        "rows apart".format(relation.name))
    by_key = key is not None and "offset" not in params

    operands, checks = filter_operands(relation, {n: t for n, t in filters.items() if t is not None})
    nulls = [name for name, text in filters.items() if text is None]
    bound, token_checks, token_values, position = ({}, [], None, 0) if token is None else _token_operands(
        relation, key, direction, token)
    # Which of the key's values are NULL decides the comparisons' SQL; ()
    # is the end (a token with no values).
    pattern = None if token is None else tuple("k{}".format(number) in bound for number in range(len(key))) \
        if token_values else ()
    shape = "offset" if not by_key else (direction, pattern)
    statements = _page_statements(database, relation, operands, nulls, order_by, descending, key, shape, bound)
    arguments = {name: operand_value(operand) for name, operand in operands.items()}
    arguments.update((name, operand_value(operand)) for name, operand in bound.items())
    # By key, one row more than the page tells whether rows follow it in the
    # direction it is read in.
    page_arguments = dict(arguments, page_limit=limit if not by_key or limit == 0 else limit + 1)
    if not by_key:
        page_arguments["page_offset"] = offset
    count_key = (relation.key, tuple(filters.items()))
    generation = database.counts.generation()
    total = database.counts.get(count_key, generation)
    # A read runs on the driver's connection: no BEGIN and ROLLBACK around it
    # (DuckDB runs a statement in a transaction of its own), and no SQL built
    # or compiled per request. Only the rows and their count, when it is not
    # known, are read in one transaction, so that both see the same rows.
    # Whether a row follows a page read back from a token is asked by a
    # statement that stops at the first row it finds.
    connection = database.engine.raw_connection()
    try:
        cursor = connection.cursor()
        with _catalog_guard(database):
            if checks:
                _bad_value(values.check_casts, _cursor_runner(cursor), checks)
            if token_checks:
                try:
                    values.check_casts(_cursor_runner(cursor), token_checks)
                except values.BadValue:
                    raise _bad_token(direction) from None
            if total is None:
                cursor.execute("BEGIN TRANSACTION")
            result = []
            for page_statement in statements.pages:
                wanted = page_arguments["page_limit"] - len(result)
                if result and wanted <= 0:
                    break
                cursor.execute(page_statement.text, page_statement.arguments(dict(page_arguments,
                                                                                    page_limit=wanted)))
                result += cursor.fetchall()
            if total is None:
                cursor.execute(statements.count.text, statements.count.arguments(arguments))
                total = cursor.fetchall()[0][0]
                cursor.execute("COMMIT")
                database.counts.put(count_key, generation, total)
            behind = False
            for probe in statements.behind if limit > 0 else ():
                cursor.execute(probe.text, probe.arguments(dict(arguments, page_limit=1)))
                behind = bool(cursor.fetchall())
                if behind:
                    break
    finally:
        connection.close()
    ahead = by_key and limit > 0 and len(result) > limit
    if ahead:
        del result[limit:]
    if direction == "before":
        result.reverse()
    rows = relation.json_rows(result)
    query = filter_pairs(filters) + [("limit", limit)]
    if order_by is not None:
        query.append(("order_by", order_by))
        if descending:
            query.append(("desc", "true"))
    if not by_key:
        more = limit > 0 and offset + limit < total
        links = {"next": query + [("offset", offset + limit)] if more else None,
                 "prev": query + [("offset", max(offset - limit, 0))] if offset > 0 and limit > 0 else None}
    else:
        # The rows before the page as they were when its link was made: the
        # token keeps their number (deletes since then may have moved it).
        offset = position if direction != "before" else max(position - len(rows), 0)
        more = ahead if direction != "before" else behind
        earlier = limit > 0 and (position > 0 if direction != "before" else ahead)
        links = {"next": None, "prev": None}
        if more:  # no rows on a page with rows after it: nothing was before its key
            links["next"] = query + ([("after", encode_token(key, rows[-1], offset + len(rows)))] if rows else [])
        if earlier:  # no rows on a page with rows before it: all were before its key
            links["prev"] = query + [("before", encode_token(key, rows[0], offset) if rows
                                      else encode_token(key, None, position))]
    return {"limit": limit, "offset": offset, "order_by": order_by, "desc": descending,
            "filters": filters, "total": total, "rows": rows, "more": more, "query": query, "links": links}


def encode_token(key, row, position):
    """The token of ``row``'s values of ``key`` (a row of a page's JSON
    answer; None: the end), and ``position``, the rows before the page it
    leads to."""
    text = json.dumps([TOKEN_VERSION, [[name, descending] for name, descending in key],
                       [] if row is None else [row[name] for name, _descending in key], position],
                      separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    return _base64(text.encode("utf-8"))


def _base64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _refuse(constant):
    raise ValueError(constant)


def _bad_token(direction):
    return api_error(HTTPBadRequest, "'{}' is not a token of a page of this table in this order".format(direction))


def _token_operands(relation, key, direction, token):
    """({bind name: (column, operand)} of the token's values that are not
    NULL, and their cast checks); 400 for any text that is not a token this
    server wrote for this table and order, or whose values its columns
    cannot hold exactly."""
    if len(token) > MAX_TOKEN_LENGTH or not _TOKEN_TEXT.match(token):
        raise _bad_token(direction)
    try:
        data = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4))
    except (binascii.Error, ValueError):
        raise _bad_token(direction) from None
    if _base64(data) != token:  # one spelling per token
        raise _bad_token(direction)
    try:
        decoded = json.loads(data.decode("utf-8"), parse_constant=_refuse)
    except (ValueError, RecursionError):
        raise _bad_token(direction) from None
    wanted = [[name, descending] for name, descending in key]
    # No values, before: the end (the previous page of an empty page after the last row).
    if not (isinstance(decoded, list) and len(decoded) == 4 and type(decoded[0]) is int
            and decoded[0] == TOKEN_VERSION and isinstance(decoded[2], list)
            and (len(decoded[2]) == len(key) or not decoded[2] and direction == "before")
            and json.dumps(decoded[1]) == json.dumps(wanted)
            and type(decoded[3]) is int and 0 <= decoded[3] <= MAX_OFFSET):
        raise _bad_token(direction)
    operands, checks = {}, []
    for number, ((name, _descending), form) in enumerate(zip(key, decoded[2])):
        column = relation.by_name[name]
        if form is None:
            if not column.nullable:
                raise _bad_token(direction)
            continue
        text = values.key_text(column.kind, form)
        if text is None:
            raise _bad_token(direction)
        bind_name = "k{}".format(number)
        try:
            operand, type_text = values.filter_operand(name, column.duckdb_type, text, bind_name)
        except values.BadValue:
            raise _bad_token(direction) from None
        if type_text is not None:
            checks.append((name, type_text, text))
        operands[bind_name] = (name, operand)
    return operands, checks, decoded[2], decoded[3]


def filter_conditions(connection, relation, filters):
    """The WHERE conditions of exact-match ``filters`` {column: text, or
    None for NULL}; 400 for a value the column's type cannot take."""
    conditions, checks = [], []
    for number, (name, text) in enumerate(filters.items()):
        if text is None:
            conditions.append(relation.table.c[name].is_(None))
            continue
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


def _segments(relation, key, bound, later, inclusive=False):
    """The conditions of the rows after (``later``) or before the key values
    ``bound`` {column: operand} (a column missing from it: the value is
    NULL) in the order of ``key``, NULLs last; ``inclusive``: or at them.
    One condition per stretch of the order, in the order they are met
    going that way: the NULLs of a nullable first column (only it can be
    NULL: the others are the primary key's) are a stretch of their own, so
    that each condition is a plain conjunction DuckDB filters fast."""
    first, _descending = key[0]
    column = relation.table.c[first]
    if not relation.by_name[first].nullable:
        return [_lexicographic(relation, key, bound, later, inclusive)]
    rest = _lexicographic(relation, key[1:], bound, later, inclusive)
    if first not in bound:  # the NULLs, then (going back) every value
        return [sa.and_(column.is_(None), rest)] + ([] if later else [column.is_not(None)])
    # The values (a comparison is never true of a NULL), then (going on) the NULLs.
    return [_lexicographic(relation, key, bound, later, inclusive)] + ([column.is_(None)] if later else [])


def _lexicographic(relation, key, bound, later, inclusive):
    """Rows after (or before) the values ``bound`` of the key's columns, none
    of them NULL: c1 >= v1 AND (c1 > v1 OR <the same of the rest>), which
    begins with a plain comparison; the last column's is strict unless
    ``inclusive``."""
    if not key:
        return sa.true() if inclusive else sa.false()
    name, descending = key[0]
    column, operand = relation.table.c[name], bound[name]
    forward = later != descending
    strictly = column > operand if forward else column < operand
    if len(key) == 1 and not inclusive:
        return strictly
    at_least = column >= operand if forward else column <= operand
    if len(key) == 1:
        return at_least
    return sa.and_(at_least, sa.or_(strictly, _lexicographic(relation, key[1:], bound, later, inclusive)))


class _Statements:
    """The Compiled statements of one shape of request: the page (by key
    from a token: one per stretch of the order, read until the page is
    full), whether a row lies behind a token's key (on the other side of
    the page read from it; one per stretch), and the total."""

    def __init__(self, pages, behind, count):
        self.pages, self.behind, self.count = pages, behind, count


def _page_statements(database, relation, operands, nulls, order_by, descending, key, shape, bound):
    """The statements of a page for filters like ``operands`` and ``nulls``,
    compiled once per shape of request: the columns filtered on, the order,
    and how the page is found ("offset", or by key: (None | "after" |
    "before", which of the token's values are not NULL)); values are
    parameters. The page's parameters are the filters', the token's, then
    page_limit (and page_offset). ``bound`` {bind name: (column, operand)}
    are the token's values that are not NULL."""
    cache_key = (tuple(name for name, _operand in operands.values()), tuple(nulls), order_by, descending, shape)
    compiled = relation.statements.get(cache_key)
    if compiled is not None:
        return compiled
    table = relation.table
    conditions = [table.c[name] == operand for name, operand in operands.values()]
    conditions += [table.c[name].is_(None) for name in nulls]
    ordering = [] if order_by is None else [(order_by, descending)]
    ordering += [(name, False) for name in relation.default_order() if name != order_by]
    columns = [values.read_expression(table.c[c.name], c.duckdb_type) for c in relation.columns]
    counted = sa.select(sa.func.count()).select_from(table).where(*conditions)
    limit = sa.bindparam("page_limit", type_=sa.BigInteger())
    dialect = database.engine.dialect
    pages, behind = [], []
    if shape == "offset":
        pages.append(sa.select(*columns).where(*conditions).order_by(*_order(table, ordering)).limit(
            limit).offset(sa.bindparam("page_offset", type_=sa.BigInteger())))
    else:
        direction, pattern = shape
        bound = {name: operand for name, operand in bound.values()}
        if direction is None:
            pages.append(sa.select(*columns).where(*conditions).order_by(*_order(table, key)).limit(limit))
        else:
            later = direction == "after"
            # (): the end, before which every row lies.
            found = _segments(relation, key, bound, later) if pattern else [sa.true()]
            # Going back, whether rows follow the page (going on, the
            # token's position says whether rows were before it).
            back = _segments(relation, key, bound, True, inclusive=True) if pattern and not later else []
            pages = [sa.select(*columns).where(*conditions, condition).order_by(
                *_order(table, key, reverse=not later)).limit(limit) for condition in found]
            behind = [sa.select(sa.literal_column("1")).select_from(table).where(*conditions, condition).limit(
                limit) for condition in back]
    compiled = _Statements([Compiled(page, dialect) for page in pages],
                           [Compiled(probe, dialect) for probe in behind], Compiled(counted, dialect))
    with relation.lock:
        if len(relation.statements) >= relation.STATEMENTS_KEPT:
            relation.statements.clear()
        relation.statements[cache_key] = compiled
    return compiled


def _order(table, key, reverse=False):
    """ORDER BY of ``key`` [(column, descending)], NULLs last (first when reversed)."""
    order = []
    for name, descending in key:
        column = table.c[name]
        if descending != reverse:
            order.append(column.desc().nulls_first() if reverse else column.desc().nulls_last())
        else:
            order.append(column.asc().nulls_first() if reverse else column.asc().nulls_last())
    return order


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
