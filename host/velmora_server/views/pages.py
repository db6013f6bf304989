"""A small read-only HTML view of the published databases, rendered on the
server with Jinja2 (autoescaped; no script):

    GET /ui/                    the databases
    GET /ui/{db}/               its tables and views, their columns and keys
    GET /ui/{db}/{table}        a page of rows: paging, ordering and the filters of the rows endpoint
"""
import json
import os

import jinja2
from pyramid.response import Response
from webob.multidict import MultiDict

from .. import values
from . import _database, _databases, _relations, relation_of
from .rows import filter_pairs, link, read_page

_ENV = jinja2.Environment(
    loader=jinja2.FileSystemLoader(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "templates")),
    autoescape=True,
    undefined=jinja2.StrictUndefined,
)


def _render(name, **context):
    return Response(_ENV.get_template(name).render(**context), content_type="text/html", charset="utf-8")


def databases_page(request):
    databases = [d.describe() for d in _databases(request).values()]
    return _render("databases.html", title="Databases", databases=databases,
                   link=lambda db_id: request.route_path("ui_tables", db=db_id))


def tables_page(request):
    database = _database(request)
    relations = [r.describe() for r in _relations(database).values()]
    return _render("tables.html", title=database.db_id, database=database.describe(), tables=relations,
                   home=request.route_path("ui_databases"),
                   link=lambda key: request.route_path("ui_rows", db=database.db_id, table=key))


def rows_page(request):
    database = _database(request)
    relation = relation_of(database, request.matchdict["table"])
    # The filter form sends every field; an empty one filters nothing. Its
    # boxes ask for NULL (is_null=<column>) and the empty string
    # (is_empty=<column>, here only: the API's <column>= ).
    params = MultiDict()
    for k, v in request.GET.items():
        if k == _EMPTY:
            params.add(v, "")
        elif v != "" or k == "desc":
            params.add(k, v)
    page = read_page(database, relation, params)
    base = request.route_path("ui_rows", db=database.db_id, table=relation.key)

    def at(pairs):
        return link(base, None if pairs is None else _form_pairs(pairs, page["filters"]))

    def ordered(column):
        descending = page["order_by"] == column and not page["desc"]
        wanted = filter_pairs(page["filters"]) + [("limit", page["limit"]), ("order_by", column)]
        if descending:
            wanted.append(("desc", "true"))
        return at(wanted)

    return _render(
        "rows.html", title=relation.key, database=database.describe(), table=relation.describe(),
        page=page, home=request.route_path("ui_databases"),
        tables=request.route_path("ui_tables", db=database.db_id),
        next=at(page["links"]["next"]), prev=at(page["links"]["prev"]),
        ordered=ordered, base=base, text_columns=[c.name for c in relation.columns if c.kind == "varchar"],
        filterable=[c.name for c in relation.columns if c.kind != values.NESTED],
        referred=lambda key: request.route_path("ui_rows", db=database.db_id, table=key),
        shown=_shown)


_EMPTY = "is_empty"


def _form_pairs(pairs, filters):
    """Query pairs of the rows endpoint as the pages take them: an
    empty-string filter as is_empty=<column>."""
    return [(_EMPTY, k) if v == "" and k in filters else (k, v) for k, v in pairs]


def _shown(value):
    """A JSON form as a table cell."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return str(value)

