"""A small read-only HTML view of the published databases, rendered on the
server with Jinja2 (autoescaped; no script):

    GET /ui/                    the databases
    GET /ui/{db}/               an index of its tables and views, then each with its columns and keys
    GET /ui/{db}/{table}        one of them: its columns, and a page of rows with paging, ordering
                                and the filters of the rows endpoint

Tables, schemas and columns are shown by their names; a table's key
(velmora_server.catalog) appears only in the URLs. An error of any page is
answered by a page with the error's status and message (the one the API
answers with) and the links back; on a page of rows, with the table and the
filter form as they were sent.
"""
import json
import os
import urllib.parse

import jinja2
from pyramid.httpexceptions import HTTPException
from pyramid.response import Response
from webob.multidict import MultiDict
from webob.util import status_reasons

from .. import errors, values
from . import _database, _databases, _relations, relation_of
from .rows import NULL_PARAMETER, filter_pairs, link, read_page

# The paths of the HTML view: its errors are answered as pages (see make_app).
PATHS = r"^/ui(/|$)"

_ENV = jinja2.Environment(
    loader=jinja2.FileSystemLoader(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "templates")),
    autoescape=True,
    undefined=jinja2.StrictUndefined,
)


def _render(template, status=200, **context):
    return Response(_ENV.get_template(template).render(**context), status=status, content_type="text/html",
                    charset="utf-8")


def label(relation):
    """How a table is named on the pages: its name, after its schema's name
    and "." outside the default schema (the one whose tables' keys have no
    schema part), as stored."""
    if "." in relation["key"]:
        return "{}.{}".format(relation["schema"], relation["name"])
    return relation["name"]


def anchor(key):
    """The id of a table's section on the database page."""
    return "t-" + urllib.parse.quote(key, safe="")


def databases_page(request):
    databases = [d.describe() for d in _databases(request).values()]
    return _render("databases.html", title="Databases", databases=databases,
                   link=lambda db_id: request.route_path("ui_tables", db=db_id))


def tables_page(request):
    database = _database(request)
    relations = [r.description for r in _relations(database).values()]
    schemas = {}
    for relation in relations:
        schemas.setdefault(relation["schema"], []).append(relation)
    return _render("tables.html", title=database.db_id, database=database.describe(), tables=relations,
                   schemas=schemas, home=request.route_path("ui_databases"), label=label, anchor=anchor,
                   referred=_referred(database), keys=_keys,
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
    base = request.route_path("ui_rows", db=database.db_id, table=relation.key)
    table = relation.description
    context = dict(
        title=label(table), name=label(table), database=database.describe(), table=table,
        home=request.route_path("ui_databases"), tables=request.route_path("ui_tables", db=database.db_id),
        base=base, referred=_referred(database), keys=_keys, shown=_shown,
        link=lambda key: request.route_path("ui_rows", db=database.db_id, table=key),
        filterable=[c.name for c in relation.columns if c.kind != values.NESTED],
        text_columns=[c.name for c in relation.columns if c.kind == "varchar"])
    try:
        page = read_page(database, relation, params)
    except Exception as exc:
        # The page as it was asked for, with the message in place of the rows.
        answer = _api_answer(exc, request)
        typed = {}
        for name, text in request.GET.items():
            typed.setdefault(name, text)
        form = _Form(typed, request.GET.getall(NULL_PARAMETER), request.GET.getall(_EMPTY))
        response = _render("rows.html", status=answer.status_int, page=None, error=_message(answer),
                           form=form, limit=typed.get("limit", ""), **context)
        return _with_headers(response, answer)

    def at(pairs):
        return link(base, None if pairs is None else _form_pairs(pairs, page["filters"]))

    def ordered(column):
        descending = page["order_by"] == column and not page["desc"]
        wanted = filter_pairs(page["filters"]) + [("limit", page["limit"]), ("order_by", column)]
        if descending:
            wanted.append(("desc", "true"))
        return at(wanted)

    filters = page["filters"]
    form = _Form({k: v for k, v in filters.items() if v}, [k for k, v in filters.items() if v is None],
                 [k for k, v in filters.items() if v == ""])
    return _render(
        "rows.html", page=page, error=None, form=form, limit=page["limit"],
        next=at(page["links"]["next"]), prev=at(page["links"]["prev"]),
        ordered=ordered, **context)


_EMPTY = "is_empty"


class _Form:
    """What the filter form shows: the text of each column's box, the
    columns whose NULL box is ticked, and those whose empty-string box is."""

    def __init__(self, text, null, empty):
        self.text, self.null, self.empty = text, set(null), set(empty)


def _form_pairs(pairs, filters):
    """Query pairs of the rows endpoint as the pages take them: an
    empty-string filter as is_empty=<column>."""
    return [(_EMPTY, k) if v == "" and k in filters else (k, v) for k, v in pairs]


def error_page(exc, request):
    """Any error of a path of the HTML view (raised by a view, by routing,
    or a fault) as a page: its status, headers and message are the API's."""
    answer = _api_answer(exc, request)
    if answer.status_int < 400:  # not an error: a redirect, answered as it is
        return answer
    status = answer.status_int
    database = None
    db_id = (request.matchdict or {}).get("db")
    if db_id is None:  # no route matched: the database is the path's first segment, if it names one
        db_id = request.path_info[len("/ui/"):].partition("/")[0] or None
    if db_id is not None and db_id in _databases(request):
        database = request.route_path("ui_tables", db=db_id)
    response = _render("error.html", status=status, title="{} {}".format(status, status_reasons.get(status, "Error")),
                       message=_message(answer), home=request.route_path("ui_databases"), db_id=db_id,
                       database=database)
    return _with_headers(response, answer)


def _api_answer(exc, request):
    """The API's answer to ``exc``, made (and logged) as the API makes it."""
    if isinstance(exc, HTTPException):
        return errors.http_error(exc, request)
    return errors.internal_error(exc, request)


def _message(answer):
    return answer.json_body["error"]


def _with_headers(response, answer):
    """``response`` with the headers the API's ``answer`` has beyond its body's (Allow and the like)."""
    for name, value in answer.headers.items():
        if name.lower() not in ("content-type", "content-length"):
            response.headers[name] = value
    return response


def _referred(database):
    """The name of the table a foreign key refers to, by its key."""
    def name(fk):
        relation = _relations(database).get(fk["referred_key"])
        if relation is not None:
            return label(relation.description)
        return fk["referred_table"]
    return name


def _keys(table, column):
    """[(text, foreign key or None)] of the keys ``column`` of ``table`` is part of."""
    found = []
    if table["primary_key"] and column in table["primary_key"]["columns"]:
        found.append(("primary", None))
    if any(column in u["columns"] for u in table["unique"]):
        found.append(("unique", None))
    found += [("", fk) for fk in table["foreign_keys"] if column in fk["columns"]]
    return found


def _shown(value):
    """A JSON form as a table cell."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return str(value)
