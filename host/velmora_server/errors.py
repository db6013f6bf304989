"""The one error shape of the API: {"error": <message>} (with "errors", a
list, for invalid definitions), the messages clients get, and the answers to
faults of a database's storage."""
import errno
import logging
import os
import re

import duckdb
from pyramid.httpexceptions import (
    HTTPInsufficientStorage,
    HTTPNotFound,
    HTTPServiceUnavailable,
)
from pyramid.response import Response
from sqlalchemy.exc import DBAPIError

from . import db

log = logging.getLogger("velmora_server")


def api_error(cls, message, **extra):
    """One of Pyramid's HTTP errors, answered as {"error": message, **extra}."""
    exc = cls(explanation=message)
    exc.json_extra = extra
    return exc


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
    for header in ("Allow", "Location", "WWW-Authenticate"):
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
    database = request.registry.velmora_databases.get((request.matchdict or {}).get("db"))
    if database is None:
        return None
    return storage_answer(database, exc)


def storage_answer(database, exc):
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
