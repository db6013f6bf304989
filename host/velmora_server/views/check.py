"""The administrator's connection check: a database definition tested the
way the configuration screens test it."""
import hmac
import json
import logging
import os
import stat

import sqlalchemy as sa
from pyramid.httpexceptions import (
    HTTPBadRequest,
    HTTPForbidden,
    HTTPUnauthorized,
)
from sqlalchemy.exc import DBAPIError

from velmora.dbproxies.base import DB_CONFIGS, credentials_pair
from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid
from velmora.utils import get_message

from velmora.dbproxies.duckdb_vlm import quillet, vantrel

from .. import db, hostobjects
from ..errors import api_error, client_message
from . import _databases

log = logging.getLogger("velmora_server")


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


# The challenge of a 401: the scheme the check takes, and the realm it protects.
CHALLENGE = 'Bearer realm="velmora connection check"'


def _require_admin(request, options):
    """Nothing unless the request carries the administrator's token: 401 (with
    the challenge) without a Bearer token, 403 with a wrong one or when the
    server has none."""
    if options.admin_token is None:
        raise api_error(HTTPForbidden, "The connection check is off: this server has no admin_token")
    given = request.headers.get("Authorization", "")
    scheme, _, token = given.strip().partition(" ")
    token = token.strip()
    if scheme.lower() != "bearer" or not token:
        exc = api_error(HTTPUnauthorized, "The connection check needs the administrator's token: "
                                          "Authorization: Bearer <admin_token>")
        exc.headers["WWW-Authenticate"] = CHALLENGE
        raise exc
    if not hmac.compare_digest(token.encode("utf-8", "surrogateescape"), options.admin_token.encode("utf-8")):
        raise api_error(HTTPForbidden, "The administrator's token is wrong")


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
