"""The Pyramid application: JSON views over the published databases, and a
read-only HTML view of them (velmora_server.views.pages).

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
import json

from pyramid.config import Configurator
from pyramid.httpexceptions import HTTPException, HTTPMethodNotAllowed
from pyramid.renderers import JSON, null_renderer
from pyramid.response import Response

from . import db
from .errors import api_error, http_error, internal_error
from .views import _json_answer, check, databases, deletes, pages, rows, tables
from .wsgi import guard

ROUTES = (
    # name, pattern, {request method: view, as "<module of views>.<function>"}
    ("index", "/", {"GET": "databases.index"}),
    ("openapi", "/openapi.json", {"GET": "databases.openapi_document"}),
    ("databases", "/databases", {"GET": "databases.list_databases"}),
    ("tables", "/databases/{db}/tables", {"GET": "tables.list_tables"}),
    ("table", "/databases/{db}/tables/{table}", {"GET": "tables.show_table"}),
    ("rows", "/databases/{db}/tables/{table}/rows", {"GET": "rows.list_rows", "DELETE": "deletes.delete_rows"}),
    ("connection_check", "/connection-check", {"POST": "check.connection_check"}),
)

PAGES = (
    # name, pattern, view (GET only)
    ("ui_databases", "/ui/", "pages.databases_page"),
    ("ui_tables", "/ui/{db}/", "pages.tables_page"),
    ("ui_rows", "/ui/{db}/{table}", "pages.rows_page"),
)

_VIEW_MODULES = {module.__name__.rsplit(".", 1)[1]: module for module in (check, databases, deletes, pages, rows, tables)}


def _view(name):
    """The view a route names, looked up when the application is made."""
    module, function = name.split(".")
    return getattr(_VIEW_MODULES[module], function)


def _json_renderer():
    # Rows are turned into their JSON forms by velmora_server.values; a value
    # of any other type here is a fault, and NaN is refused rather than written.
    return JSON(allow_nan=False)


def make_app(databases, settings=None, options=None):
    """The WSGI application over {db_id: ServedDatabase}; ``settings`` are the
    INI settings of the [velmora] section, ``options`` its [server] section."""
    config = Configurator()
    config.add_renderer("json", _json_renderer())
    config.registry.velmora_databases = databases
    config.registry.velmora_settings = dict(settings or {})
    config.registry.velmora_options = options or db.ServerOptions()
    config.registry.velmora_endpoints = [
        "{} {}".format(method, pattern) for _name, pattern, views in ROUTES for method in views]
    # One view per route, which picks the view of the request's method: no
    # predicates, no renderer, nothing looked up per request but the route.
    for name, pattern, methods in ROUTES:
        config.add_route(name, pattern)
        config.add_view(_route_view({method: _json_view(_view(view)) for method, view in methods.items()}),
                        route_name=name, renderer=null_renderer)
    for name, pattern, view in PAGES:
        config.add_route(name, pattern)
        config.add_view(_route_view({"GET": _view(view)}), route_name=name, renderer=null_renderer)
    config.add_exception_view(http_error, context=HTTPException)
    config.add_exception_view(internal_error, context=Exception)
    # The same errors on a path of the HTML view, as pages (views with more predicates are tried first).
    config.add_exception_view(pages.error_page, context=HTTPException, path_info=pages.PATHS)
    config.add_exception_view(pages.error_page, context=Exception, path_info=pages.PATHS)
    return guard(config.make_wsgi_app())


def _route_view(methods):
    """The view of a route: ``methods`` {request method: view}, HEAD answered
    as GET (without the body), any other method 405."""
    views = dict(methods)
    if "GET" in views:
        views.setdefault("HEAD", views["GET"])
    not_allowed = _method_not_allowed(sorted(methods))

    def route_view(context, request):
        return views.get(request.method, not_allowed)(request)
    return route_view


def _json_view(view):
    """``view`` answering JSON: a Response it returns is the answer, anything
    else is encoded as the JSON renderer would (NaN refused)."""
    def json_view(request):
        result = view(request)
        if isinstance(result, Response):
            return result
        return _json_answer(_encode(result).encode("utf-8"))
    return json_view


# What views._json_body writes (json.dumps(value, allow_nan=False)), with one encoder for all requests.
_encode = json.JSONEncoder(allow_nan=False).encode


def _method_not_allowed(allowed):
    def view(request):
        exc = api_error(HTTPMethodNotAllowed, "{} is not allowed here; use {}".format(
            request.method, ", ".join(allowed)))
        exc.headers["Allow"] = ", ".join(allowed)
        raise exc
    return view
