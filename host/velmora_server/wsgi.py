"""The WSGI layer around Pyramid: what must be refused before a request is
parsed (a path or query that is not UTF-8, a body too large), and the last
answer when everything else failed."""
import html
import json
import logging
import re
import sys
import urllib.parse

log = logging.getLogger("velmora_server")

MAX_BODY = 64 * 1024      # the largest request body read (a connection-check definition is small)
_PAGES = re.compile(r"/ui(/|$)")  # the paths of the HTML view: answered with a page


def _plain_error(environ, start_response, status, message, level=logging.INFO, headers=(), exc_info=None):
    log.log(level, "%s: %s", status, message)
    if _PAGES.match(environ.get("PATH_INFO", "")):
        home = html.escape(environ.get("SCRIPT_NAME", "") + "/ui/")
        body = ('<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>{0} · velmora</title></head>'
                '<body><h1>{0}</h1><p id="error" role="alert">{1}</p><p>Back to <a href="{2}">the databases</a>.'
                '</p></body></html>\n').format(html.escape(status), html.escape(message), home).encode("utf-8")
        content_type = "text/html; charset=utf-8"
    else:
        body = json.dumps({"error": message}).encode("utf-8")
        content_type = "application/json"
    start_response(status, [("Content-Type", content_type), ("Content-Length", str(len(body))),
                            *headers], exc_info)
    return [body]


def _answer(environ, start_response, *args, **kwargs):
    """_plain_error(), without a body for HEAD."""
    body = _plain_error(environ, start_response, *args, **kwargs)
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
