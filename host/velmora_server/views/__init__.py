"""The views of the API and of the HTML pages, one module per resource:

    databases   the index, the OpenAPI document, the list of databases
    tables      the reflected tables and views of a database
    rows        pages of rows: paging, ordering, exact-match filters
    deletes     deleting the rows that match conditions
    check       the administrator's connection check
    pages       the read-only HTML view of all of these

Here: what they share, finding the database and table a request names.
"""
import json
import logging

import duckdb
from pyramid.httpexceptions import (
    HTTPBadRequest,
    HTTPConflict,
    HTTPNotFound,
    HTTPServiceUnavailable,
)
from pyramid.response import Response
from sqlalchemy.exc import DBAPIError

from velmora.utils import get_message

from ..errors import storage_answer, api_error

log = logging.getLogger("velmora_server")


# Helpers of the views

def _databases(request):
    return request.registry.velmora_databases


def _database(request):
    db_id = request.matchdict["db"]
    database = _databases(request).get(db_id)
    if database is None:
        raise api_error(HTTPNotFound, "Unknown database '{}'".format(db_id))
    return database


def _relations(database):
    try:
        return database.catalog.relations()
    except DBAPIError as e:
        log.error("Reflection of database %r failed: %s", database.db_id, get_message(e))
        raise storage_answer(database, e) or api_error(
            HTTPServiceUnavailable, "Database '{}' cannot be read now".format(database.db_id)) from None


def relation_of(database, key):
    relation = _relations(database).get(key)
    if relation is None:
        raise api_error(HTTPNotFound, "Database '{}' has no table '{}'".format(database.db_id, key))
    return relation


def _int_param(params, name, default, low, high):
    text = params.get(name)
    if text is None:
        return default
    # Checked as text first: int() of thousands of digits is refused by Python itself.
    if not (text.isascii() and text.isdigit() and len(text) <= 19) or not low <= int(text) <= high:
        raise api_error(HTTPBadRequest, "'{}' must be a whole number from {} to {}".format(name, low, high))
    return int(text)


def _flag_param(params, name):
    """A flag: absent or "false" is off; "true", or the bare name (``?desc``), on."""
    text = params.get(name)
    if text is None or text == "false":
        return False
    if text in ("", "true"):
        return True
    raise api_error(HTTPBadRequest, "'{}' must be true or false".format(name))


# The answers that depend on the schema only are encoded once, when first
# asked for, and kept with the reflected schema they describe.

def _json_body(value):
    """``value`` as the JSON renderer writes it."""
    return json.dumps(value, allow_nan=False).encode("utf-8")


def _json_answer(body):
    return Response(body=body, content_type="application/json", charset=None)


class _catalog_guard:
    """Drops the reflected schema when DuckDB finds a table or column gone."""

    def __init__(self, database):
        self.database = database

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        orig = exc.orig if isinstance(exc, DBAPIError) else exc
        if isinstance(orig, (duckdb.CatalogException, duckdb.BinderException)):
            self.database.catalog.invalidate()
            self.database.counts.changed()
            raise api_error(HTTPConflict, "The database's schema changed; try again") from None
        return False
