"""Deleting the rows whose columns equal the query-string values."""
import time

import duckdb
import sqlalchemy as sa
from pyramid.httpexceptions import (
    HTTPBadRequest,
    HTTPConflict,
    HTTPForbidden,
    HTTPMethodNotAllowed,
    HTTPNoContent,
    HTTPNotFound,
)
from sqlalchemy.exc import DBAPIError
from sqlalchemy.orm import Session

from velmora.utils import get_message

from velmora.dbproxies.duckdb_vlm import vantrel

from ..errors import api_error, client_message
from . import _catalog_guard, _database, relation_of
from .rows import NULL_PARAMETER, filter_conditions, parse_filters


def delete_rows(request):
    """Deletes the rows whose columns equal the query-string values, through
    the back end's declarative delete in a session of its own."""
    database = _database(request)
    relation = relation_of(database, request.matchdict["table"])
    if relation.kind != "table":
        exc = api_error(HTTPMethodNotAllowed, "'{}' is a view; rows are deleted from tables only".format(
            relation.key))
        exc.headers["Allow"] = "GET"
        raise exc
    params = request.GET
    if not params:
        raise api_error(HTTPBadRequest, "A delete needs at least one condition: ?<column>=<value>")
    # The conditions of a read: <column>=<value> (empty: the empty string) and is_null=<column>.
    filters = parse_filters(relation, params, (NULL_PARAMETER,))
    for attempt in range(len(DELETE_RETRY_PAUSES) + 1):
        try:
            _delete_once(database, relation, filters)
            break
        except _WriteConflict:
            # Another request deleted or changed one of these rows and has not
            # yet committed: once it has, the delete runs again and matches
            # what is left (a 404 when the other took the last row).
            if attempt == len(DELETE_RETRY_PAUSES):
                raise api_error(HTTPConflict, "Another request is changing these rows; try again") from None
            time.sleep(DELETE_RETRY_PAUSES[attempt])
    return HTTPNoContent()


# Pauses, in seconds, between attempts of a delete that met a write of another request.
DELETE_RETRY_PAUSES = (0.005, 0.02, 0.1)


class _WriteConflict(Exception):
    """DuckDB refused a delete: another open transaction wrote the same rows."""


def _delete_once(database, relation, filters):
    with Session(database.engine) as session:
        conditions = filter_conditions(session.connection(), relation, filters)
        statement = sa.delete(relation.table).where(*conditions)
        proxy = vantrel.DuckDBVantrel(db_session=session)
        try:
            with _catalog_guard(database):
                proxy.execute_declarative_delete_query(statement)
            session.commit()
        except Exception as e:
            session.rollback()
            if isinstance(e, DBAPIError) and isinstance(e.orig, duckdb.TransactionException) \
                    and "conflict" in str(e.orig).lower():
                raise _WriteConflict() from e
            raise _delete_error(database, relation, e)
        finally:
            database.counts.changed()


def _delete_error(database, relation, exc):
    """The answer to a failed delete; an unexpected error is returned unchanged (a 500)."""
    if isinstance(exc, HTTPNotFound):
        return api_error(HTTPNotFound, "No row of table '{}' matches".format(relation.name))
    if isinstance(exc, HTTPConflict):
        # The back end's "Database Integrity Error <DuckDB's text>", raised
        # while it handles the driver's error (e.g. a foreign key still
        # refers to the row): the client gets DuckDB's first sentence.
        return api_error(HTTPConflict, first_sentence(client_message(_duckdb_text(exc))))
    if isinstance(exc, DBAPIError):
        if database.read_only and isinstance(exc.orig, duckdb.InvalidInputException):
            return api_error(HTTPForbidden, "Database '{}' is opened {}: {}".format(
                database.db_id, database.access_mode, client_message(get_message(exc))))
        if isinstance(exc.orig, duckdb.DataError):  # a value the column's type cannot hold
            return api_error(HTTPBadRequest, client_message(get_message(exc)))
    return exc


_BACK_END_PREFIX = "Database Integrity Error "


def _duckdb_text(exc):
    """DuckDB's own text of the error a conflict answers: that of the
    driver's error it was raised from, else its text without the back
    end's prefix."""
    for error in (exc.__cause__, exc.__context__):
        orig = getattr(error, "orig", None)
        if isinstance(orig, duckdb.Error):
            return str(orig)
    text = str(exc.explanation)
    return text[len(_BACK_END_PREFIX):] if text.startswith(_BACK_END_PREFIX) else text


def first_sentence(text):
    """``text`` up to the end of its first sentence: the first ". " before
    a capital letter outside double quotes (DuckDB quotes the values it
    names, which may hold such a text). Quotes that do not pair (a value
    holds one) leave the quoting unknown: the last such end is taken then,
    that of the value's sentence when DuckDB added one sentence."""
    ends, quoted, outside = [], False, []
    for at, char in enumerate(text):
        if char == '"':
            quoted = not quoted
        elif char == "." and text[at + 1:at + 2] == " " and text[at + 2:at + 3].isupper():
            ends.append(at + 1)
            if not quoted:
                outside.append(at + 1)
    if not ends:
        return text
    return text[:outside[0] if not quoted and outside else ends[-1]]
