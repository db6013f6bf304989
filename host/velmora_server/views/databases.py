"""The index, the OpenAPI document and the list of databases."""
from pyramid.httpexceptions import (
    HTTPSeeOther,
)

from .. import openapi
from . import _databases


def index(request):
    offers = request.accept.acceptable_offers(["application/json", "text/html"])
    if "Accept" in request.headers and offers and offers[0][0] == "text/html":
        raise HTTPSeeOther(location=request.route_path("ui_databases"))
    return {"endpoints": request.registry.velmora_endpoints, "openapi": "/openapi.json", "html": "/ui/"}


def openapi_document(request):
    return openapi.DOCUMENT


def list_databases(request):
    return {"databases": [database.describe() for database in _databases(request).values()]}
