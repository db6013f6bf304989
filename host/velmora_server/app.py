"""The Pyramid application: JSON views over the published databases.

    GET    /                                        the endpoints
    GET    /databases                               id, kind and access mode of each database
    GET    /databases/{db}/tables                   reflected tables: columns, keys, comments
    GET    /databases/{db}/tables/{table}           one reflected table
    GET    /databases/{db}/tables/{table}/rows      ?limit=&offset=
    DELETE /databases/{db}/tables/{table}/rows      ?<column>=<value>&... (at least one)
    POST   /connection-check                        test a database definition

Every answer is JSON; every error is {"error": <message>} (with "errors", a
list, for invalid definitions). Table and column names reach SQL only as
reflected SQLAlchemy objects.
"""
import base64
import datetime
import decimal
import logging
import uuid

import duckdb
import sqlalchemy as sa
from pyramid.config import Configurator
from pyramid.httpexceptions import (
    HTTPBadRequest,
    HTTPConflict,
    HTTPException,
    HTTPForbidden,
    HTTPMethodNotAllowed,
    HTTPNoContent,
    HTTPNotFound,
)
from pyramid.renderers import JSON
from pyramid.response import Response
from sqlalchemy.exc import DBAPIError
from sqlalchemy.orm import Session

from velmora.dbproxies.base import DB_CONFIGS, credentials_pair
from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid
from velmora.utils import get_message
from velmora_host_testing import ServerInfo, make_ini_settings

from velmora.dbproxies.duckdb_vlm import quillet, vantrel

from . import db

log = logging.getLogger("velmora_server")

DEFAULT_LIMIT = 100
MAX_LIMIT = 1000
MAX_OFFSET = 2 ** 63 - 1  # DuckDB's OFFSET is a BIGINT

ROUTES = (
    # name, pattern, {request method: view}
    ("index", "/", {"GET": "index"}),
    ("databases", "/databases", {"GET": "list_databases"}),
    ("tables", "/databases/{db}/tables", {"GET": "list_tables"}),
    ("table", "/databases/{db}/tables/{table}", {"GET": "show_table"}),
    ("rows", "/databases/{db}/tables/{table}/rows", {"GET": "list_rows", "DELETE": "delete_rows"}),
    ("connection_check", "/connection-check", {"POST": "connection_check"}),
)


def api_error(cls, message, **extra):
    """One of Pyramid's HTTP errors, answered as {"error": message, **extra}."""
    exc = cls(explanation=message)
    exc.json_extra = extra
    return exc


# Views

def index(request):
    return {"endpoints": [
        "{} {}".format(method, pattern)
        for _name, pattern, views in ROUTES for method in views
    ]}


def list_databases(request):
    return {"databases": [database.describe() for database in _databases(request).values()]}


def list_tables(request):
    database = _database(request)
    with database.engine.connect() as connection:
        reflection = database.reflection
        tables = [reflection.describe(connection, name) for name in reflection.table_names(connection)]
    return {"database": database.db_id, "tables": tables}


def show_table(request):
    database = _database(request)
    name = request.matchdict["table"]
    with database.engine.connect() as connection:
        if name not in database.reflection.table_names(connection):
            raise _unknown_table(database, name)
        table = database.reflection.describe(connection, name)
    return {"database": database.db_id, "table": table}


def list_rows(request):
    database = _database(request)
    params = request.GET
    unknown = sorted(set(params) - {"limit", "offset"})
    if unknown:
        raise api_error(HTTPBadRequest, "Unknown query parameter(s): {}; use limit and offset".format(
            ", ".join(unknown)))
    limit = _int_param(params, "limit", DEFAULT_LIMIT, 0, MAX_LIMIT)
    offset = _int_param(params, "offset", 0, 0, MAX_OFFSET)
    with database.engine.connect() as connection:
        table = _reflected_table(database, connection, request.matchdict["table"])
        # A stable order makes limit and offset page through the table.
        order = list(table.primary_key.columns) or list(table.columns)
        result = connection.execute(sa.select(table).order_by(*order).limit(limit).offset(offset))
        rows = [dict(row._mapping) for row in result]
        total = connection.execute(sa.select(sa.func.count()).select_from(table)).scalar_one()
    return {"database": database.db_id, "table": table.name, "limit": limit, "offset": offset,
            "total": total, "rows": rows}


def delete_rows(request):
    """Deletes the rows whose columns equal the query-string values, through
    the back end's declarative delete in a session of its own."""
    database = _database(request)
    name = request.matchdict["table"]
    items = list(request.GET.items())
    if not items:
        raise api_error(HTTPBadRequest, "A delete needs at least one condition: ?<column>=<value>")
    with Session(database.engine) as session:
        table = _reflected_table(database, session.connection(), name)
        conditions = []
        for number, (key, text) in enumerate(items):
            column = table.columns.get(key)
            if column is None:
                raise api_error(HTTPBadRequest, "Table '{}' has no column '{}'".format(table.name, key))
            if request.GET.getall(key)[1:]:
                raise api_error(HTTPBadRequest, "Column '{}' is given more than once".format(key))
            try:
                value = db.column_value(column, text)
            except ValueError as e:
                raise api_error(HTTPBadRequest, str(e)) from None
            conditions.append(column == sa.bindparam("v{}".format(number), value, type_=column.type))
        statement = sa.delete(table).where(*conditions)
        proxy = vantrel.DuckDBVantrel(db_session=session)
        try:
            proxy.execute_declarative_delete_query(statement)
            session.commit()
        except Exception as e:
            session.rollback()
            raise _delete_error(database, table, e)
    return HTTPNoContent()


def _delete_error(database, table, exc):
    """The answer to a failed delete; an unexpected error is returned unchanged (a 500)."""
    if isinstance(exc, HTTPNotFound):
        return api_error(HTTPNotFound, "No row of table '{}' matches".format(table.name))
    if isinstance(exc, HTTPConflict):
        # "Database Integrity Error ...", e.g. a foreign key still refers to the row.
        return api_error(HTTPConflict, exc.explanation)
    if isinstance(exc, DBAPIError):
        if database.read_only and isinstance(exc.orig, duckdb.InvalidInputException):
            return api_error(HTTPForbidden, "Database '{}' is opened {}: {}".format(
                database.db_id, database.access_mode, get_message(exc)))
        if isinstance(exc.orig, duckdb.DataError):  # a value the column's type cannot hold
            return api_error(HTTPBadRequest, get_message(exc))
    return exc


def connection_check(request):
    """Tests a database definition the way the configuration screens do:
    validation of the definition, the token check for MotherDuck, then a
    connection attempt through the back end."""
    definition = _connection_definition(request)
    db_type = definition["db_type"]
    file_path = definition.get("file_path")
    connection = definition.get("connection")
    credentials = definition.get("credentials")
    user = definition.get("user")

    config = DB_CONFIGS[db_type](db_id=definition.get("db_id"), db_type=db_type, db_name=file_path,
                                 connection=connection, autoload_user=credentials)
    errors = quillet.DuckQuillet(config).validate()
    if errors:
        raise _invalid_definition([
            {"field": field, "type": kind.value, "message": message} for message, field, kind in errors])

    if connection:
        # The back end checks the file named by file_path; a connection
        # string naming another database would skip that check (and DuckDB
        # would create a missing file).
        try:
            named = sa.engine.make_url(connection).database
        except sa.exc.ArgumentError:
            raise api_error(HTTPBadRequest, "Invalid connection string") from None
        if named != file_path:
            raise api_error(HTTPBadRequest, "The connection string must name the database in file_path")

    if db.database_kind(file_path) == "motherduck" and not connection:
        token_source = user["db_credentials"] if user else credentials
        dbuser, dbpass = credentials_pair(token_source)
        errors = vantrel.DuckDBVantrel.check_credentials_errors(dbuser or "", dbpass or "")
        if errors:
            raise _invalid_definition([
                {"field": e["field"], "type": e["type"].value, "message": e["description"]} for e in errors])

    server_info = ServerInfo(
        file_path=file_path, db_type=db_type, db_id=definition.get("db_id"),
        connstr_override=definition.get("connstr_override", False),
        credentials=credentials, connection=connection)
    try:
        vantrel.DuckDBVantrel.check_database_connection(_check_settings(request), server_info, user)
    except (DatabaseConnectionError, OSError) as e:
        raise api_error(HTTPBadRequest, str(e)) from None
    except DuckDBFileInvalid as e:
        raise api_error(HTTPBadRequest, e.message) from None
    except (HTTPBadRequest, HTTPForbidden) as e:
        raise api_error(HTTPBadRequest, db.error_text(e)) from None
    return {"ok": True}


def _invalid_definition(errors):
    return api_error(HTTPBadRequest, "; ".join(e["message"] for e in errors), errors=errors)


_CREDENTIALS_HELP = '{"user": <str>, "password": <str>} or [<user>, <password>]'


def _connection_definition(request):
    """The request body, checked for shape and types; 400 otherwise."""
    try:
        body = request.json_body
    except ValueError:
        raise api_error(HTTPBadRequest, "The body must be a JSON object") from None
    if not isinstance(body, dict):
        raise api_error(HTTPBadRequest, "The body must be a JSON object")
    fields = {
        "db_type": str, "file_path": str, "db_id": (str, type(None)), "connection": (str, type(None)),
        "connstr_override": bool, "credentials": object, "user": (dict, type(None)),
    }
    problems = ["unknown field '{}'".format(key) for key in body if key not in fields]
    for key in ("db_type", "file_path"):
        if key not in body:
            problems.append("'{}' is required".format(key))
    for key, expected in fields.items():
        if key in body and not isinstance(body[key], expected):
            problems.append("'{}' has the wrong type".format(key))
    if "credentials" in body and not _is_credentials(body["credentials"]):
        problems.append("'credentials' must be null or " + _CREDENTIALS_HELP)
    user = body.get("user")
    if isinstance(user, dict):
        if set(user) != {"user_id", "db_credentials"} or not isinstance(user["user_id"], str) \
                or not _is_credentials(user["db_credentials"]):
            problems.append("'user' must be {\"user_id\": <str>, \"db_credentials\": " + _CREDENTIALS_HELP + "}")
    if not problems and body["db_type"] not in vantrel.DuckDBVantrel.db_types:
        problems.append("'db_type' must be one of: " + ", ".join(vantrel.DuckDBVantrel.db_types))
    if problems:
        raise api_error(HTTPBadRequest, "Invalid request: " + "; ".join(problems))
    return body


def _is_credentials(value):
    def text(item):
        return item is None or isinstance(item, str)
    if value is None:
        return True
    if isinstance(value, dict):
        return set(value) <= {"user", "password"} and all(text(v) for v in value.values())
    return isinstance(value, list) and len(value) == 2 and all(text(v) for v in value)


def _check_settings(request):
    """INI settings for a connection test: the server's own settings and
    configuration store, one worker process."""
    registry = request.registry
    configs = {database.db_id: database.config for database in registry.velmora_databases.values()}
    return make_ini_settings(configs, proc_uids=["main"], **registry.velmora_settings)


# Helpers of the views

def _databases(request):
    return request.registry.velmora_databases


def _database(request):
    db_id = request.matchdict["db"]
    database = _databases(request).get(db_id)
    if database is None:
        raise api_error(HTTPNotFound, "Unknown database '{}'".format(db_id))
    return database


def _unknown_table(database, name):
    return api_error(HTTPNotFound, "Database '{}' has no table '{}'".format(database.db_id, name))


def _reflected_table(database, connection, name):
    table = database.reflection.table(connection, name)
    if table is None:
        raise _unknown_table(database, name)
    return table


def _int_param(params, name, default, low, high):
    text = params.get(name)
    if text is None:
        return default
    if not (text.isascii() and text.isdigit()) or not low <= int(text) <= high:
        raise api_error(HTTPBadRequest, "'{}' must be a whole number from {} to {}".format(name, low, high))
    return int(text)


# Errors

def http_error(exc, request):
    """Pyramid's HTTP errors (raised by views, by routing, by the back end) as JSON."""
    if hasattr(exc, "json_extra"):  # raised by a view of this application
        body = {"error": exc.explanation, **exc.json_extra}
    elif isinstance(exc, HTTPNotFound):  # no route: Pyramid's detail is the bare path
        body = {"error": "Nothing at {} {}".format(request.method, request.path)}
    else:
        body = {"error": db.error_text(exc)}
    response = Response(json_body=body, status=exc.status)
    if "Allow" in exc.headers:
        response.headers["Allow"] = exc.headers["Allow"]
    return response


def internal_error(exc, request):
    """Anything else: logged with its traceback, answered without it."""
    log.error("%s %s failed", request.method, request.path, exc_info=exc)
    return Response(json_body={"error": "Internal server error"}, status=500)


def _json_renderer():
    renderer = JSON()
    renderer.add_adapter(decimal.Decimal, lambda value, request: str(value))
    for kind in (datetime.date, datetime.datetime, datetime.time):
        renderer.add_adapter(kind, lambda value, request: value.isoformat())
    renderer.add_adapter(datetime.timedelta, lambda value, request: value.total_seconds())
    renderer.add_adapter(uuid.UUID, lambda value, request: str(value))
    renderer.add_adapter(bytes, lambda value, request: base64.b64encode(value).decode("ascii"))
    return renderer


def make_app(databases, settings=None):
    """The WSGI application over {db_id: ServedDatabase}; ``settings`` are the
    INI settings of the [velmora] section."""
    config = Configurator()
    config.add_renderer("json", _json_renderer())
    config.registry.velmora_databases = databases
    config.registry.velmora_settings = dict(settings or {})
    views = globals()
    for name, pattern, methods in ROUTES:
        config.add_route(name, pattern)
        for method, view in methods.items():
            config.add_view(views[view], route_name=name, request_method=method, renderer="json")
        # The same route with any other method (a view with fewer predicates is tried last).
        config.add_view(_method_not_allowed(sorted(methods)), route_name=name)
    config.add_exception_view(http_error, context=HTTPException)
    config.add_exception_view(internal_error, context=Exception)
    return config.make_wsgi_app()


def _method_not_allowed(allowed):
    def view(request):
        exc = api_error(HTTPMethodNotAllowed, "{} is not allowed here; use {}".format(
            request.method, ", ".join(allowed)))
        exc.headers["Allow"] = ", ".join(allowed)
        raise exc
    return view
