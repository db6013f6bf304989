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
from .rows import filter_conditions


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
    for key in params:
        if key not in relation.by_name:
            raise api_error(HTTPBadRequest, "Table '{}' has no column '{}'".format(relation.name, key))
        if params.getall(key)[1:]:
            raise api_error(HTTPBadRequest, "Column '{}' is given more than once".format(key))
    for attempt in range(len(DELETE_RETRY_PAUSES) + 1):
        try:
            _delete_once(database, relation, params)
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


def _delete_once(database, relation, params):
    with Session(database.engine) as session:
        conditions = filter_conditions(session.connection(), relation, dict(params.items()))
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
        # "Database Integrity Error ...", e.g. a foreign key still refers to the row.
        return api_error(HTTPConflict, client_message(exc.explanation))
    if isinstance(exc, DBAPIError):
        if database.read_only and isinstance(exc.orig, duckdb.InvalidInputException):
            return api_error(HTTPForbidden, "Database '{}' is opened {}: {}".format(
                database.db_id, database.access_mode, client_message(get_message(exc))))
        if isinstance(exc.orig, duckdb.DataError):  # a value the column's type cannot hold
            return api_error(HTTPBadRequest, client_message(get_message(exc)))
    return exc
