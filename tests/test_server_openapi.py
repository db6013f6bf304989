"""The OpenAPI document says exactly what the sample server takes: the values
of desc, the shape of a connection check's definition (credentials, user),
the conditions a delete needs, and the answers to a missing or wrong token."""
import json

import jsonschema
import pytest
from referencing import Registry
from referencing.jsonschema import DRAFT202012

from server_support import InProcess, patched_dialect, strict_json
from velmora_server import openapi

ROWS = "/databases/{db}/tables/{table}/rows"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    undo = patched_dialect()
    app = InProcess(tmp_path_factory.mktemp("openapi"))
    yield app
    app.close()
    undo()


def _schema_of(name):
    registry = Registry().with_resource("urn:api", DRAFT202012.create_resource(openapi.DOCUMENT))
    return jsonschema.Draft202012Validator({"$ref": "urn:api#/components/schemas/" + name}, registry=registry)


def _parameter(method, name):
    return next(p for p in openapi.DOCUMENT["paths"][ROWS][method]["parameters"] if p["name"] == name)


@pytest.mark.parametrize("value", ["", "true", "false", "1", "0", "yes", "no", "TRUE", "False", " true", "on"])
def test_desc_takes_the_values_of_its_enum_and_no_other(served, value):
    status, payload = served.get("/databases/shop/tables/customers/rows", "order_by=name&desc=" + value)
    documented = value in _parameter("get", "desc")["schema"]["enum"]
    assert status == (200 if documented else 400), (value, payload)
    if documented:
        names = [row["name"] for row in payload["rows"]]
        assert names == sorted(names, reverse=value != "false")


def test_a_delete_without_conditions_is_refused_as_documented(served):
    conditions = _parameter("delete", "filters")
    assert conditions["required"] and conditions["schema"]["minProperties"] == 1
    status, _headers, body = served.request("DELETE", "/databases/shop/tables/customers/rows")
    assert (status, strict_json(body)) == (400, {"error": "A delete needs at least one condition: ?<column>=<value>"})


_BASE = {"db_type": "duckdb", "file_path": ":memory:probe"}


@pytest.mark.parametrize("extra", [
    {},
    {"credentials": None}, {"credentials": {}}, {"credentials": {"user": "u"}},
    {"credentials": {"user": None, "password": "p"}}, {"credentials": ["u", "p"]}, {"credentials": [None, None]},
    {"credentials": ["u"]}, {"credentials": ["u", "p", "x"]}, {"credentials": [1, "p"]}, {"credentials": "u:p"},
    {"credentials": {"user": 1}}, {"credentials": {"token": "t"}}, {"credentials": 5},
    {"user": None}, {"user": {"user_id": "u", "db_credentials": None}},
    {"user": {"user_id": "u", "db_credentials": {"user": "u", "password": "p"}}},
    {"user": {"user_id": "u", "db_credentials": ["u", "p"]}},
    {"user": {"user_id": "u"}}, {"user": {"db_credentials": None}}, {"user": {"user_id": 1, "db_credentials": None}},
    {"user": {"user_id": "u", "db_credentials": ["u"]}}, {"user": {"user_id": "u", "db_credentials": None, "x": 1}},
    {"user": []}, {"user": "u"},
    {"db_id": None}, {"db_id": "probe"}, {"db_id": 5}, {"connstr_override": True}, {"connstr_override": "yes"},
    {"connection": None}, {"connection": 5}, {"port": 1}, {"db_type": "postgresql"}, {"file_path": None},
])
def test_the_definition_schema_is_the_shape_the_server_takes(served, extra):
    """A body the document's Definition takes passes the server's shape check; any other is refused by it."""
    definition = dict(_BASE, **extra)
    status, _headers, body = served.request(
        "POST", "/connection-check", body=json.dumps(definition).encode(),
        headers={"Content-Type": "application/json", "Authorization": "Bearer " + InProcess.TOKEN})
    error = strict_json(body).get("error", "")
    refused_as_shape = status == 400 and error.startswith("Invalid request: ")
    assert refused_as_shape == (not _schema_of("Definition").is_valid(definition)), (status, error)


@pytest.mark.parametrize("file_path", ["", "relative.duckdb", "memory:x", "./x.duckdb"])
def test_a_file_path_outside_the_documented_forms_is_refused(served, file_path):
    definition = dict(_BASE, file_path=file_path)
    assert not _schema_of("Definition").is_valid(definition)
    status, _headers, body = served.request(
        "POST", "/connection-check", body=json.dumps(definition).encode(),
        headers={"Content-Type": "application/json", "Authorization": "Bearer " + InProcess.TOKEN})
    assert status == 400, strict_json(body)


def test_the_token_answers_are_documented(served):
    responses = openapi.DOCUMENT["paths"]["/connection-check"]["post"]["responses"]
    challenge = responses["401"]["headers"]["WWW-Authenticate"]
    for authorization, status in ((None, 401), ("Bearer nope-nope-nope-nope", 403)):
        headers = {} if authorization is None else {"Authorization": authorization}
        got, answer_headers, _body = served.request("POST", "/connection-check", body=json.dumps(_BASE).encode(),
                                                    headers=headers)
        assert got == status and str(got) in responses
        if status == 401:
            assert challenge["required"]
            jsonschema.validate(answer_headers["WWW-Authenticate"], challenge["schema"])


def test_the_document_is_valid_openapi_and_describes_every_route():
    import schemathesis

    from velmora_server import app

    schemathesis.openapi.from_dict(openapi.DOCUMENT).validate()  # the OpenAPI 3.1 meta-schema
    routes = {(method.lower(), pattern) for _name, pattern, views in app.ROUTES for method in views}
    documented = {(method, path) for path, operations in openapi.DOCUMENT["paths"].items() for method in operations}
    assert documented == routes
    for method, path in documented:
        responses = openapi.DOCUMENT["paths"][path][method]["responses"]
        assert {"400", "413"} <= set(responses), (method, path)  # what the WSGI layer answers before any view
        if "{db}" in path:
            assert "503" in responses and "404" in responses, (method, path)
