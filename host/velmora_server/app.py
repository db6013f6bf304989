"""The Pyramid application: JSON views over the published databases, and a
read-only HTML view of them (velmora_server.html).

    GET    /                                        the endpoints (a browser is sent to /ui/)
    GET    /openapi.json                            the OpenAPI description of this API
    GET    /databases                               id, kind and access mode of each database
    GET    /databases/{db}/tables                   reflected tables and views: columns, keys, comments
    GET    /databases/{db}/tables/{table}           one of them
    GET    /databases/{db}/tables/{table}/rows      ?limit=&offset=&order_by=&desc=&<column>=<value>...
    DELETE /databases/{db}/tables/{table}/rows      ?<column>=<value>&... (at least one)
    POST   /connection-check                        test a database definition (administrator only)

{table} is a table's key (velmora_server.catalog). Every answer is JSON;
every error is {"error": <message>} (with "errors", a list, for invalid
definitions). Table and column names reach SQL only as reflected
SQLAlchemy objects; values only as bound parameters.
"""
import errno
import hmac
import json
import logging
import os
import re
import stat
import sys
import time
import urllib.parse

import duckdb
import sqlalchemy as sa
from pyramid.config import Configurator
from pyramid.httpexceptions import (
    HTTPBadRequest,
    HTTPConflict,
    HTTPException,
    HTTPForbidden,
    HTTPInsufficientStorage,
    HTTPMethodNotAllowed,
    HTTPNoContent,
    HTTPNotFound,
    HTTPSeeOther,
    HTTPServiceUnavailable,
)
from pyramid.renderers import JSON
from pyramid.response import Response
from sqlalchemy.exc import DBAPIError
from sqlalchemy.orm import Session

from velmora.dbproxies.base import DB_CONFIGS, credentials_pair
from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid
from velmora.utils import get_message

from velmora.dbproxies.duckdb_vlm import quillet, vantrel

from . import catalog as catalog_module
from . import db, hostobjects, openapi, values

log = logging.getLogger("velmora_server")

DEFAULT_LIMIT = 100
MAX_LIMIT = 1000
MAX_OFFSET = 2 ** 63 - 1  # DuckDB's OFFSET is a BIGINT
MAX_BODY = 64 * 1024      # the largest request body read (a connection-check definition is small)
PAGING_PARAMETERS = ("limit", "offset", "order_by", "desc")

ROUTES = (
    # name, pattern, {request method: view}
    ("index", "/", {"GET": "index"}),
    ("openapi", "/openapi.json", {"GET": "openapi_document"}),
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
    offers = request.accept.acceptable_offers(["application/json", "text/html"])
    if "Accept" in request.headers and offers and offers[0][0] == "text/html":
        raise HTTPSeeOther(location=request.route_path("ui_databases"))
    return {"endpoints": [
        "{} {}".format(method, pattern)
        for _name, pattern, views in ROUTES for method in views
    ], "openapi": "/openapi.json", "html": "/ui/"}


def openapi_document(request):
    return openapi.DOCUMENT


def list_databases(request):
    return {"databases": [database.describe() for database in _databases(request).values()]}


def list_tables(request):
    database = _database(request)
    _relations(database)  # a 503 when the schema cannot be read
    return _json_answer(database.catalog.derived("listing", lambda relations: _json_body(
        {"database": database.db_id, "tables": [relation.description for relation in relations.values()]})))


def show_table(request):
    database = _database(request)
    relation = relation_of(database, request.matchdict["table"])
    body = relation.answer
    if body is None:
        body = relation.answer = _json_body({"database": database.db_id, "table": relation.description})
    return _json_answer(body)


# The answers that depend on the schema only are encoded once, when first
# asked for, and kept with the reflected schema they describe.

def _json_body(value):
    """``value`` as the JSON renderer writes it."""
    return json.dumps(value, allow_nan=False).encode("utf-8")


def _json_answer(body):
    return Response(body=body, content_type="application/json", charset=None)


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
    kinds = [c.kind for c in relation.columns]
    names = [c.name for c in relation.columns]
    rows = [{name: values.to_json(kind, value) for name, kind, value in zip(names, kinds, row)}
            for row in result]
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


# The administrator's connection check

def connection_check(request):
    """Tests a database definition the way the configuration screens do:
    validation of the definition, the token check for MotherDuck, then a
    connection attempt through the back end. Database files are opened
    read-only and only inside the directories the INI file names for checks."""
    options = request.registry.velmora_options
    _require_admin(request, options)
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
            url = sa.engine.make_url(connection)
        except sa.exc.ArgumentError:
            raise api_error(HTTPBadRequest, "Invalid connection string") from None
        if url.database != file_path:
            raise api_error(HTTPBadRequest, "The connection string must name the database in file_path")

    kind = db.database_kind(file_path)
    if kind == "motherduck":
        if not options.check_motherduck:
            raise api_error(HTTPForbidden, "Connection checks of MotherDuck databases are off on this server")
        if not connection:
            token_source = user["db_credentials"] if user else credentials
            dbuser, dbpass = credentials_pair(token_source)
            errors = vantrel.DuckDBVantrel.check_credentials_errors(dbuser or "", dbpass or "")
            if errors:
                raise _invalid_definition([
                    {"field": e["field"], "type": e["type"].value, "message": e["description"]}
                    for e in errors])
    elif kind == "file":
        real = _confined_path(file_path, options)
        if connection:
            connection = url.set(database=real).render_as_string(hide_password=False)
        file_path = real

    server_info = hostobjects.CheckedServer(
        file_path=file_path, db_type=db_type, db_id=definition.get("db_id"),
        connstr_override=definition.get("connstr_override", False),
        credentials=credentials, connection=connection)
    # The definition of a served file is checked like any other; the back end
    # then leaves the file alone (it is open here) and its engine is asked.
    _check(_check_settings(request), server_info, user, read_only=kind == "file")
    served = _served_file(request, file_path) if kind == "file" else None
    if served is not None:
        try:
            with served.engine.connect() as conn:
                conn.execute(sa.text("SELECT 1"))
        except DBAPIError as e:
            raise _check_failed(get_message(e)) from None
    return {"ok": True}


def _check(settings, server_info, user, read_only):
    """The back end's connection test, step by step, with a database file
    opened read-only: a check never changes the file it looks at (DuckDB
    would replay and checkpoint a write-ahead log in read-write mode)."""
    Vantrel = vantrel.DuckDBVantrel
    try:
        db_config, user_config = Vantrel._make_temp_configs(settings, server_info, user)
        db_config.validate()
        connstr = Vantrel.get_connection_string(settings, db_config, user_config)
        engine_kwargs = Vantrel.get_engine_kwargs(server_info.db_type, db_config.db_id, settings,
                                                  is_streaming=False, db_name=db_config.db_name)
        if read_only:
            engine_kwargs = db.read_only_options(engine_kwargs)
        vantrel.check_database_connection_from_connstr(connstr, engine_kwargs)
    except DuckDBFileInvalid as e:
        raise _check_failed(e.message) from None
    except (DatabaseConnectionError, OSError, ValueError, TypeError) as e:
        raise _check_failed(str(e)) from None
    except (HTTPBadRequest, HTTPForbidden) as e:
        raise _check_failed(db.error_text(e)) from None


def _check_failed(detail):
    log.info("Connection check failed: %s", detail)
    return api_error(HTTPBadRequest, client_message(detail))


def _require_admin(request, options):
    if options.admin_token is None:
        raise api_error(HTTPForbidden, "The connection check is off: this server has no admin_token")
    given = request.headers.get("Authorization", "")
    scheme, _, token = given.partition(" ")
    if scheme.lower() != "bearer" or not hmac.compare_digest(
            token.strip().encode("utf-8", "surrogateescape"), options.admin_token.encode("utf-8")):
        exc = api_error(HTTPForbidden, "The connection check needs the administrator's token: "
                                       "Authorization: Bearer <admin_token>")
        raise exc


def _confined_path(file_path, options):
    """The real path of a database file of a check; 403 unless it, and its
    write-ahead log when there is one, lie in a directory named for checks."""
    if "\0" in file_path:
        raise api_error(HTTPBadRequest, "Invalid file path")
    if not os.path.isabs(file_path):
        raise api_error(HTTPBadRequest, "The file path of a check must be absolute")
    real = os.path.realpath(file_path)
    refused = api_error(HTTPForbidden, "The file path of a check must lie in a directory this server "
                                       "names for checks")

    def inside(path):
        return any(os.path.commonpath([path, d]) == d for d in options.check_dirs)

    if not inside(real):
        raise refused
    wal = real + ".wal"
    if os.path.lexists(wal) and os.path.realpath(wal) != wal:
        raise refused  # a write-ahead log that is a link to elsewhere
    for path in (real, wal):
        # Another name of a file is another way in: a hard link inside the
        # directories may be one to a file anywhere on the same file system.
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            continue
        if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
            raise api_error(HTTPForbidden, "The {} of a check must have no other name: it has {} hard links".format(
                "database file" if path == real else "write-ahead log", st.st_nlink))
    return real


def _served_file(request, real):
    for database in _databases(request).values():
        if database.kind == "file" and os.path.realpath(database.db_name) == real:
            return database
    return None


def _invalid_definition(errors):
    return api_error(HTTPBadRequest, "; ".join(e["message"] for e in errors), errors=errors)


_CREDENTIALS_HELP = '{"user": <str>, "password": <str>} or [<user>, <password>]'


def _connection_definition(request):
    """The request body, checked for shape and types; 400 otherwise."""
    try:
        body = json.loads(request.body.decode("utf-8"), parse_constant=_refuse_constant)
    except (ValueError, UnicodeDecodeError, RecursionError):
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


def _refuse_constant(name):
    raise ValueError(name)


def _is_credentials(value):
    def text(item):
        return item is None or isinstance(item, str)
    if value is None:
        return True
    if isinstance(value, dict):
        return set(value) <= {"user", "password"} and all(text(v) for v in value.values())
    return isinstance(value, list) and len(value) == 2 and all(text(v) for v in value)


def _check_settings(request):
    """INI settings for a connection test: the server's own settings,
    configuration store and process registry."""
    registry = request.registry
    configs = {database.db_id: database.config for database in registry.velmora_databases.values()}
    return hostobjects.ini_settings(configs, registry.velmora_settings)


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
        raise _storage_answer(database, e) or api_error(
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
    text = params.get(name)
    if text is None:
        return False
    word = text.strip().lower()
    if word in ("", "true", "1", "yes"):
        return True
    if word in ("false", "0", "no"):
        return False
    raise api_error(HTTPBadRequest, "'{}' must be true or false".format(name))


class ClientErrorLevels(logging.Filter):
    """For the server's log handler: the back end reports a delete refused by
    a constraint at ERROR, while for this server it is a client's error (the
    answer is a 409). Such records are kept, at WARNING."""

    PREFIXES = ("Database Integrity Error ",)

    def filter(self, record):
        if record.name == "velmora" and record.levelno == logging.ERROR \
                and isinstance(record.msg, str) and record.msg.startswith(self.PREFIXES):
            record.levelno, record.levelname = logging.WARNING, "WARNING"
        return True


# Messages for clients. The log keeps DuckDB's own text; a client gets its
# first sentence without file paths, process ids and links.

_QUOTED_PATH = re.compile(r'"[^"]*[/\\][^"]*"|\'[^\']*[/\\][^\']*\'')
_BARE_PATH = re.compile(r"(?<![\w.:])/[^\s\"',;:)]+")
_PID = re.compile(r"\s*\(PID \d+\)|\bPID \d+")
_TAIL = re.compile(r"\s*(See also|https?://|For more information).*", re.S)


def client_message(text):
    text = str(text).strip()
    first = text.splitlines()[0] if text else "Error"
    first = _TAIL.sub("", first)
    first = _QUOTED_PATH.sub('"<path>"', first)
    first = _BARE_PATH.sub("<path>", first)
    first = _PID.sub("", first)
    return first.rstrip() or "Error"


# Errors

def http_error(exc, request):
    """Pyramid's HTTP errors (raised by views, by routing, by the back end) as JSON."""
    if 300 <= exc.status_int < 400:  # a redirect: where to, not an error
        response = Response(json_body={"location": exc.location}, status=exc.status)
        response.headers["Location"] = exc.location
        return response
    if hasattr(exc, "json_extra"):  # raised by a view of this application
        body = {"error": exc.explanation, **exc.json_extra}
    elif isinstance(exc, HTTPNotFound):  # no route: Pyramid's detail is the bare path
        body = {"error": "Nothing at {} {}".format(request.method, request.path_info)}
    else:
        body = {"error": client_message(db.error_text(exc))}
    if exc.status_int < 300:
        return exc
    if exc.status_int >= 500:
        log.error("%s %s: %s %s", request.method, request.path_info, exc.status, body["error"])
    else:
        log.info("%s %s: %s %s", request.method, request.path_info, exc.status, body["error"])
    response = Response(json_body=body, status=exc.status)
    for header in ("Allow", "Location"):
        if header in exc.headers:
            response.headers[header] = exc.headers[header]
    return response


def internal_error(exc, request):
    """Anything else: a fault of a database's storage (507, 503) or a
    statement stopped (503) with its reason, or logged with its traceback
    and answered without it (500)."""
    fault = storage_fault(request, exc)
    if fault is not None:
        log.error("%s %s: %s %s (%s)", request.method, request.path_info, fault.status, fault.explanation,
                  _first_line(exc))
        return Response(json_body={"error": fault.explanation}, status=fault.status)
    orig = exc.orig if isinstance(exc, DBAPIError) else exc  # pages read on the driver's cursor
    if isinstance(orig, duckdb.InterruptException):
        # A statement past the back end's time limit, or stopped as the server shuts down.
        message = client_message(str(orig))
        log.warning("%s %s: %s", request.method, request.path_info, message)
        return Response(json_body={"error": message}, status=503)
    log.error("%s %s failed", request.method, request.path_info, exc_info=exc)
    return Response(json_body={"error": "Internal server error"}, status=500)


_NO_SPACE = os.strerror(errno.ENOSPC)  # "No space left on device", as DuckDB writes it too


def storage_fault(request, exc):
    """The answer to an error that a fault of the storage of the request's
    database explains: the device that holds it is full (507; the change
    was not made), or its file is gone (503; other databases are still
    served). None for any other error."""
    database = _databases(request).get((request.matchdict or {}).get("db"))
    if database is None:
        return None
    return _storage_answer(database, exc)


def _storage_answer(database, exc):
    for error in _chain(exc):
        if getattr(error, "errno", None) == errno.ENOSPC or _NO_SPACE in str(error):
            return api_error(HTTPInsufficientStorage, "Database '{}' cannot be written: no space is left on the "
                             "device that holds it".format(database.db_id))
    if database.kind == "file" and not os.path.exists(database.db_name.split("?", 1)[0]):
        return api_error(HTTPServiceUnavailable, "Database '{}' is not available: its file is gone".format(
            database.db_id))
    return None


def _chain(exc):
    """``exc``, the driver's error it wraps, and the errors it was raised from or during."""
    seen, pending = [], [exc]
    while pending:
        error = pending.pop()
        if error is None or any(error is other for other in seen):
            continue
        seen.append(error)
        pending += [getattr(error, "orig", None), error.__cause__, error.__context__]
    return seen


def _first_line(exc):
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _json_renderer():
    # Rows are turned into their JSON forms by velmora_server.values; a value
    # of any other type here is a fault, and NaN is refused rather than written.
    return JSON(allow_nan=False)


def make_app(databases, settings=None, options=None):
    """The WSGI application over {db_id: ServedDatabase}; ``settings`` are the
    INI settings of the [velmora] section, ``options`` its [server] section."""
    from . import html

    config = Configurator()
    config.add_renderer("json", _json_renderer())
    config.registry.velmora_databases = databases
    config.registry.velmora_settings = dict(settings or {})
    config.registry.velmora_options = options or db.ServerOptions()
    views = globals()
    for name, pattern, methods in ROUTES:
        config.add_route(name, pattern)
        for method, view in methods.items():
            config.add_view(views[view], route_name=name, request_method=method, renderer="json")
        # The same route with any other method (a view with fewer predicates is tried last).
        config.add_view(_method_not_allowed(sorted(methods)), route_name=name)
    html.include(config)
    config.add_exception_view(http_error, context=HTTPException)
    config.add_exception_view(internal_error, context=Exception)
    return guard(config.make_wsgi_app())


def _method_not_allowed(allowed):
    def view(request):
        exc = api_error(HTTPMethodNotAllowed, "{} is not allowed here; use {}".format(
            request.method, ", ".join(allowed)))
        exc.headers["Allow"] = ", ".join(allowed)
        raise exc
    return view


# The WSGI layer around Pyramid: what must be refused before a request is
# parsed, and the last answer when everything else failed.

def _plain_error(start_response, status, message, level=logging.INFO, headers=(), exc_info=None):
    log.log(level, "%s: %s", status, message)
    body = json.dumps({"error": message}).encode("utf-8")
    start_response(status, [("Content-Type", "application/json"), ("Content-Length", str(len(body))),
                            *headers], exc_info)
    return [body]


def _answer(environ, start_response, *args, **kwargs):
    """_plain_error(), without a body for HEAD."""
    body = _plain_error(start_response, *args, **kwargs)
    return [] if environ.get("REQUEST_METHOD") == "HEAD" else body


def _is_utf8(text):
    try:
        text.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return False
    return True


def _query_is_utf8(query):
    try:
        # Like the path, the query string is the latin-1 text of its bytes.
        urllib.parse.unquote_to_bytes(query.encode("latin-1")).decode("utf-8")
    except (UnicodeDecodeError, UnicodeEncodeError):
        return False
    return True


def guard(app):
    def application(environ, start_response):
        try:
            # WSGI hands over the path as latin-1 text of its bytes.
            if not _is_utf8(environ.get("PATH_INFO", "")):
                return _answer(environ, start_response, "400 Bad Request", "The path is not valid UTF-8")
            if not _query_is_utf8(environ.get("QUERY_STRING", "")):
                return _answer(environ, start_response, "400 Bad Request", "The query string is not valid UTF-8")
            length = environ.get("CONTENT_LENGTH") or "0"
            if not (length.isascii() and length.isdigit()):
                return _answer(environ, start_response, "400 Bad Request", "Invalid Content-Length")
            if len(length) > 12 or int(length) > MAX_BODY:
                return _answer(environ, start_response, "413 Request Entity Too Large",
                                    "The body is larger than {} bytes".format(MAX_BODY))
            return app(environ, start_response)
        except Exception:
            log.exception("%s %r failed", environ.get("REQUEST_METHOD"), environ.get("PATH_INFO"))
            try:
                return _answer(environ, start_response, "500 Internal Server Error", "Internal server error",
                                    level=logging.ERROR, exc_info=sys.exc_info())
            except Exception:  # the response had begun
                return []
    return application

