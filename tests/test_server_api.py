"""The sample server's JSON API, called in this process on the real stack:
the JSON form of every DuckDB type, filters, ordering and paging links,
tables of every schema and views, the OpenAPI description, and the
reflection cache."""
import json
import urllib.parse

import jsonschema
import pytest
import sqlalchemy as sa
from referencing import Registry, Resource
from referencing.jsonschema import DRAFT202012

from server_support import InProcess, Recorder, assert_error_shape, patched_dialect, strict_json


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    undo = patched_dialect()
    app = InProcess(tmp_path_factory.mktemp("api"))
    yield app
    app.close()
    undo()


def rows_of(served, table, query=""):
    status, payload = served.get("/databases/shop/tables/{}/rows".format(table), query)
    assert status == 200, payload
    return payload


# The JSON forms, value by value, against DuckDB's own values.

def _duckdb_types(served):
    with served.databases["shop"].engine.connect() as conn:
        return dict(conn.execute(sa.text(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'measurements'")).all())


def _reads_back(conn, column, duckdb_type, form, row_id):
    """Whether DuckDB's value in ``column`` of row ``row_id`` equals the JSON form cast back."""
    t = duckdb_type
    if form is None:
        operand = "NULL"
    elif t == "BLOB":
        operand = "from_base64(:v)"
    elif isinstance(form, (list, dict)):
        operand = "CAST(CAST(:v AS JSON) AS {})".format(t)
        form = json.dumps(form)
    elif isinstance(form, bool):
        operand = ":v"
    else:
        operand = "CAST(:v AS {})".format(t)
        form = str(form)
    sql = 'SELECT "{}" IS NOT DISTINCT FROM {} FROM measurements WHERE id = :id'.format(column, operand)
    return conn.execute(sa.text(sql), {"v": form, "id": row_id}).scalar_one()


def test_every_type_reads_back_as_duckdbs_own_value(served):
    payload = rows_of(served, "measurements")
    types = _duckdb_types(served)
    assert len(payload["rows"]) == 3
    with served.databases["shop"].engine.connect() as conn:
        wrong = [(row["id"], column, form) for row in payload["rows"] for column, form in row.items()
                 if not _reads_back(conn, column, types[column], form, row["id"])]
    assert wrong == []


@pytest.mark.parametrize("column, first, second", [
    # Numbers a JSON reader would round are strings, exact.
    ("big", "9007199254740993", "-9223372036854775808"),
    ("ubig", "18446744073709551615", "0"),
    ("huge", "170141183460469231731687303715884105727", "-170141183460469231731687303715884105728"),
    ("amount", "12345678901234.5678", "-0.0001"),
    ("wide", "99999999999999999999999999999999999999", "0"),
    # What JSON has no number for.
    ("real", "NaN", "-Infinity"),
    ("dbl", "Infinity", 0.0),
    ("day", "infinity", "5000-01-01 (BC)"),
    ("stamp", "-infinity", "2024-02-29 23:59:59.999999"),
    ("stamp_ns", "2024-01-02 03:04:05.123456789", "-infinity"),
    ("span", "1 year 2 months 3 days 04:05:06.000007", "-3 days"),
    ("clock_tz", "12:34:56+02:30", None),
    ("raw", "AP8=", ""),
    ("mood", "happy", "sad"),
    ("tags", ["a", "b"], []),
    ("point", {"x": 1.5, "y": -2.0}, {"x": "NaN", "y": 1e300}),
    ("attrs", {"one": 1}, {}),
    ("triple", [1, 2, 3], [None, 0, -1]),
    ("num", "-123456789012345678901234567890123456789012345678901234567890", "0"),
    ("choice", {"i": 5}, {"s": "x"}),  # a UNION: its member's name and value
])
def test_documented_forms(served, column, first, second):
    payload = rows_of(served, "measurements")
    assert [row[column] for row in payload["rows"]] == [first, second, None]


@pytest.mark.parametrize("column", ["big", "huge", "num", "amount", "stamp_ns", "stamp_tz", "span", "raw", "dbl",
                                    "real", "day", "uid", "mood", "clock_tz"])
def test_a_value_in_its_json_form_filters_its_row(served, column):
    """The form a row is read in is the form a filter takes, for GET and DELETE alike."""
    for row in rows_of(served, "measurements")["rows"]:
        if row[column] is None:
            continue
        query = urllib.parse.urlencode({column: row[column]})
        matched = rows_of(served, "measurements", query)["rows"]
        assert row["id"] in [r["id"] for r in matched], (column, row[column])


@pytest.mark.parametrize("query, message", [
    ("tags=a", "column 'tags' of type VARCHAR[] cannot be compared with a value from a URL"),
    ("big=1e3", "'1e3' is not a valid BIGINT value for column 'big'"),
    ("ubig=-1", "'-1' is not a valid UBIGINT value for column 'ubig'"),
    ("raw=%2A%2A", "'**' is not a valid BLOB value for column 'raw'"),
    ("mood=angry", "'angry' is not a valid ENUM('sad', 'ok', 'happy') value for column 'mood'"),
    ("uid=x", "'x' is not a valid UUID value for column 'uid'"),
    ("order_by=nope", "'order_by' must name a column of table 'measurements'"),
    ("desc=", "'desc' needs 'order_by'"),
    ("order_by=id&desc=sideways", "'desc' must be true or false"),
    ("limit=1&limit=2", "Parameter 'limit' is given more than once"),
])
def test_bad_filters_and_orders_are_refused(served, query, message):
    status, payload = served.get("/databases/shop/tables/measurements/rows", query)
    assert status == 400 and payload == {"error": message}


def test_filters_order_and_next_links_page_through_the_matches(served):
    seen, query = [], "kind=login&order_by=happened&desc&limit=30"
    path = "/databases/shop/tables/events/rows"
    while True:
        page = rows_of(served, "events", query)
        assert page["total"] == 84 and page["filters"] == {"kind": "login"}
        seen += [r["id"] for r in page["rows"]]
        if page["next"] is None:
            break
        next_path, _, query = page["next"].partition("?")
        assert next_path == path
    assert seen == sorted((i for i in range(250) if i % 3 == 0), reverse=True)
    back = rows_of(served, "events", "kind=login&order_by=happened&desc=true&limit=30&offset=60")
    assert back["prev"] == path + "?kind=login&limit=30&order_by=happened&desc=true&offset=30"


@pytest.mark.parametrize("key, ids", [
    ("orders", [10, 11, 12]),
    ("archive.orders", [1, 2]),
    ("notes~22024", [1]),
])
def test_tables_of_every_schema_and_odd_names_are_reached_by_their_key(served, key, ids):
    path = "/databases/shop/tables/" + urllib.parse.quote(key, safe="~")
    status, payload = served.get(path)
    assert status == 200 and payload["table"]["key"] == key
    assert [r["id"] for r in served.get(path + "/rows")[1]["rows"]] == ids


def test_a_delete_reaches_a_table_of_another_schema_only(tmp_path):
    undo = patched_dialect()
    app = InProcess(tmp_path)
    try:
        status, _, _ = app.request("DELETE", "/databases/shop/tables/archive.orders/rows", "id=1")
        assert status == 204
        assert [r["id"] for r in app.get("/databases/shop/tables/archive.orders/rows")[1]["rows"]] == [2]
        assert len(app.get("/databases/shop/tables/orders/rows")[1]["rows"]) == 3
        status, _, _ = app.request("DELETE", "/databases/shop/tables/notes~22024/rows", "text.body=nothing")
        assert status == 404
        status, headers, body = app.request("DELETE", "/databases/shop/tables/customer_orders/rows", "name=Ada")
        assert (status, headers["Allow"]) == (405, "GET")
        assert strict_json(body) == {"error": "'customer_orders' is a view; rows are deleted from tables only"}
    finally:
        app.close()
        undo()


def test_the_reflection_is_dropped_when_the_schema_changes_under_the_server(tmp_path):
    undo = patched_dialect()
    app = InProcess(tmp_path)
    try:
        assert app.get("/databases/scratch/tables")[1]["tables"] == []
        engine = app.databases["scratch"].engine
        with engine.begin() as conn:
            conn.execute(sa.text("CREATE TABLE fresh (id INTEGER)"))
        # Kept: the cache answers until a query finds it stale.
        assert app.get("/databases/scratch/tables/fresh")[0] == 404
        assert app.get("/databases/shop/tables/shipments")[0] == 200

        def listed():
            return {table["key"] for table in app.get("/databases/shop/tables")[1]["tables"]}

        assert "shipments" in listed()
        shop = app.databases["shop"].engine
        with shop.begin() as conn:
            conn.execute(sa.text("DROP TABLE shipments"))
        status, payload = app.get("/databases/shop/tables/shipments/rows")
        assert (status, payload) == (409, {"error": "The database's schema changed; try again"})
        # The answers encoded from the old schema go with it.
        assert app.get("/databases/shop/tables/shipments")[0] == 404
        assert "shipments" not in listed() and "orders" in listed()
    finally:
        app.close()
        undo()


def test_a_file_replaced_while_a_request_is_in_flight(tmp_path):
    import os
    import shutil

    import duckdb

    undo = patched_dialect()
    app = InProcess(tmp_path)
    shop = app.databases["shop"].db_name
    rows = "/databases/shop/tables/archive.orders/rows"

    def notes(path):
        con = duckdb.connect(path, read_only=True)
        try:
            return con.execute("SELECT id, note FROM archive.orders ORDER BY id").fetchall()
        finally:
            con.close()

    # The file put in its place: a copy with a table of its own and another note.
    new = str(tmp_path / "shop.new")
    shutil.copyfile(shop, new)
    con = duckdb.connect(new)
    con.execute("CREATE TABLE fresh (id INTEGER)")
    con.execute("UPDATE archive.orders SET note = 'new' WHERE id = 2")
    con.close()
    try:
        assert app.get(rows)[0] == 200
        in_flight = app.databases["shop"].engine.connect()
        in_flight.execute(sa.text("SELECT 1"))
        os.link(shop, str(tmp_path / "shop.old"))
        os.replace(new, shop)
        replaced = {"error": "Database 'shop' was replaced by another file; it is served once the requests "
                             "still reading the file it replaced have ended; try again"}
        for method in ("DELETE", "GET"):
            status, _, body = app.request(method, rows, "id=1")
            assert (status, strict_json(body)) == (503, replaced)
        in_flight.close()
        assert app.request("DELETE", rows, "id=1")[0] == 204
        assert app.get(rows)[1]["rows"] == [{"id": 2, "note": "new"}]
        assert "fresh" in {table["key"] for table in app.get("/databases/shop/tables")[1]["tables"]}
    finally:
        app.close()
        undo()
    assert notes(str(tmp_path / "shop.old")) == [(1, "archived 2023"), (2, "archived 2022")]
    assert notes(shop) == [(2, "new")]


def test_client_messages_carry_no_paths_pids_or_links():
    from velmora_server.errors import client_message

    text = ('IO Error: Could not set lock on file "/srv/data/shop.duckdb": Conflicting lock is held in '
            '/usr/bin/python3.12 (PID 4242) by user root. See also https://duckdb.org/docs/stable/x\nmore')
    message = client_message(text)
    assert message == 'IO Error: Could not set lock on file "<path>": Conflicting lock is held in <path> by user root.'


# The OpenAPI description, checked against the real answers.

def _validator(document, schema):
    """A validator of ``schema``, whose references point into the OpenAPI ``document``."""
    registry = Registry().with_resource("urn:api", DRAFT202012.create_resource(document))
    return jsonschema.Draft202012Validator(_absolute(schema), registry=registry)


def _absolute(schema):
    """``schema`` with its local references made absolute (urn:api#/...)."""
    if isinstance(schema, dict):
        return {k: ("urn:api" + v if k == "$ref" else _absolute(v)) for k, v in schema.items()}
    if isinstance(schema, list):
        return [_absolute(v) for v in schema]
    return schema


@pytest.mark.parametrize("template, path, query, status", [
    ("/", "/", "", 200),
    ("/databases", "/databases", "", 200),
    ("/databases/{db}/tables", "/databases/shop/tables", "", 200),
    ("/databases/{db}/tables", "/databases/nope/tables", "", 404),
    ("/databases/{db}/tables/{table}", "/databases/shop/tables/order_lines", "", 200),
    ("/databases/{db}/tables/{table}/rows", "/databases/shop/tables/measurements/rows", "", 200),
    ("/databases/{db}/tables/{table}/rows", "/databases/shop/tables/events/rows", "limit=3&kind=view", 200),
    ("/databases/{db}/tables/{table}/rows", "/databases/shop/tables/events/rows", "limit=x", 400),
    ("/databases/{db}/tables/{table}/rows", "/databases/shop/tables/x/rows", "", 404),
])
def test_answers_match_the_openapi_description(served, template, path, query, status):
    got, document = served.get("/openapi.json")
    assert got == 200
    answer_status, answer = served.get(path, query)
    assert answer_status == status
    content = document["paths"][template]["get"]["responses"][str(status)]["content"]
    _validator(document, content["application/json"]["schema"]).validate(answer)


def test_the_openapi_description_catches_a_wrong_answer(served):
    """The schemas are strict enough to refuse an answer of the wrong shape."""
    document = served.get("/openapi.json")[1]
    page = served.get("/databases/shop/tables/events/rows", "limit=1")[1]
    validator = _validator(document, {"$ref": "#/components/schemas/Page"})
    validator.validate(page)
    for broken in (dict(page, total="250"), dict(page, extra=1), {k: v for k, v in page.items() if k != "next"}):
        assert not validator.is_valid(broken)


def test_every_answer_of_a_session_is_strict_json_and_errors_are_logged_without_tracebacks(served):
    import logging

    with Recorder() as recorder:
        for path, query in [("/", ""), ("/databases", ""), ("/databases/shop/tables", ""),
                            ("/databases/shop/tables/measurements/rows", ""), ("/nope", ""),
                            ("/databases/shop/tables/measurements/rows", "big=x"),
                            ("/databases/shop/tables/measurements/rows", "limit=" + "1" * 5000)]:
            status, headers, body = served.request("GET", path, query)
            payload = strict_json(body)
            if status >= 400:
                assert_error_shape(status, payload, headers["Content-Type"])
    assert recorder.faults() == []
    assert any(r.levelno == logging.INFO and "400" in r.getMessage() for r in recorder.records)


@pytest.mark.parametrize("accept, status, location", [
    ("text/html,application/xhtml+xml,*/*;q=0.8", 303, "/ui/"),  # what a browser sends
    ("application/json", 200, None),
    (None, 200, None),
])
def test_the_index_sends_a_browser_to_the_pages(served, accept, status, location):
    got, headers, body = served.request("GET", "/", headers={"Accept": accept} if accept else {})
    payload = strict_json(body)
    where = headers.get("Location")
    assert (got, where and urllib.parse.urlsplit(where).path) == (status, location)
    if location:
        assert payload == {"location": location}
    else:
        assert payload["html"] == "/ui/" and "GET /databases" in payload["endpoints"]


def test_a_warm_description_runs_no_query_whatever_the_schema_size(tmp_path):
    """Reflection runs once per database; afterwards a description is a look-up."""
    import duckdb

    undo = patched_dialect()
    path = tmp_path / "wide.duckdb"
    con = duckdb.connect(str(path))
    con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    for n in range(120):
        con.execute("CREATE TABLE t{} (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent (id), "
                    "v VARCHAR)".format(n))
    con.close()
    app = InProcess(tmp_path, "[database:wide]\ndb_name = {}\n".format(path))
    statements = []
    sa.event.listen(app.databases["wide"].engine, "before_cursor_execute",
                    lambda *args: statements.append(args[2]))
    try:
        assert len(app.get("/databases/wide/tables")[1]["tables"]) == 121
        assert statements  # the first request reflected the schema
        statements.clear()
        for n in (0, 60, 119):
            status, payload = app.get("/databases/wide/tables/t{}".format(n))
            assert status == 200 and payload["table"]["foreign_keys"][0]["referred_key"] == "parent"
        assert app.get("/databases/wide/tables/t120")[0] == 404
        assert statements == []
    finally:
        app.close()
        undo()


def test_html_pages_escape_what_the_database_holds(tmp_path):
    undo = patched_dialect()
    app = InProcess(tmp_path, "[database:mem]\ndb_name = :memory:mem\n")
    try:
        with app.databases["mem"].engine.begin() as conn:
            conn.execute(sa.text('CREATE TABLE "<i>t" ("<b>c" VARCHAR)'))
            conn.execute(sa.text("""INSERT INTO "<i>t" VALUES ('<script>alert(1)</script>')"""))
        for path in ("/ui/mem/", "/ui/mem/<i>t"):  # PATH_INFO, decoded
            status, headers, body = app.request("GET", path)
            page = body.decode()
            assert status == 200 and headers["Content-Type"].startswith("text/html")
            assert "<i>" not in page and "<b>" not in page and "&lt;i&gt;t" in page
        assert "<script>" not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    finally:
        app.close()
        undo()


def test_the_readmes_ini_example_is_read_as_it_says(tmp_path):
    """The INI example of the README, read by the server: a doc that drifts from the reader fails here."""
    import os

    from velmora_server import db

    readme = open(os.path.join(os.path.dirname(os.path.dirname(__file__)), "README.md"), encoding="utf-8").read()
    start = readme.index("```ini\n") + len("```ini\n")
    example = readme[start:readme.index("```", start)]
    (tmp_path / "checks").mkdir()
    (tmp_path / "velmora.ini").write_text(
        example.replace("<secret>", "s" * 16).replace("/srv/more", str(tmp_path)))
    settings, options, entries = db.read_ini(str(tmp_path / "velmora.ini"))
    assert settings == {"sqlalchemy_vlm.duckdb.config.threads": "2"}
    assert options == db.ServerOptions(admin_token="s" * 16, check_dirs=(str(tmp_path / "checks"), str(tmp_path)),
                                       check_motherduck=False)
    assert entries == [db.DatabaseEntry(db_id="shop", db_name=str(tmp_path / "shop.duckdb"), desc="The shop",
                                        read_only=False, token=None)]


def test_a_total_is_counted_once_until_a_delete_changes_the_rows(tmp_path, monkeypatch):
    """Paging through the same matches counts them once; a delete that ran,
    whether it removed rows or not, makes the next page count again, and the
    total it shows is right."""
    undo = patched_dialect()
    app = InProcess(tmp_path)
    statements = []
    # Every statement of the server reaches DuckDB through the driver's cursor,
    # whether SQLAlchemy runs it or the rows endpoint hands it over compiled.
    import duckdb_engine

    execute = duckdb_engine.CursorWrapper.execute

    def recorded(self, statement, *args, **kwargs):
        statements.append(statement)
        return execute(self, statement, *args, **kwargs)

    monkeypatch.setattr(duckdb_engine.CursorWrapper, "execute", recorded)

    def page(query):
        statements.clear()
        status, payload = app.get("/databases/shop/tables/events/rows", query)
        assert status == 200, payload
        return payload["total"], sum("count(" in s.lower() for s in statements)

    def delete(query):
        return app.request("DELETE", "/databases/shop/tables/events/rows", query)[0]

    try:
        assert page("kind=login&limit=5") == (84, 1)
        assert page("kind=login&limit=5&offset=5") == (84, 0)
        assert page("kind=login&order_by=happened&desc") == (84, 0)
        assert page("kind=view") == (166, 1)  # other filters, another total
        assert delete("id=3") == 204  # a login
        assert page("kind=login&limit=5") == (83, 1)
        assert page("kind=view") == (166, 1)
        assert delete("id=3") == 404
        assert page("kind=login") == (83, 1)
        assert delete("id=x") == 400  # refused before it ran: the rows are as counted
        assert page("kind=login") == (83, 0)
    finally:
        app.close()
        undo()


@pytest.mark.parametrize("duckdb_type", ["TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT",
                                         "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"])
def test_integer_filters_are_refused_exactly_where_duckdbs_cast_fails(duckdb_type):
    """The ranges the server checks without asking DuckDB are DuckDB's own."""
    import duckdb

    from velmora_server import values

    bits = {"TINY": 8, "SMALL": 16, "INTEGER": 32, "BIG": 64, "HUGE": 128}
    width = next(b for prefix, b in bits.items() if duckdb_type.lstrip("U").startswith(prefix))
    edges = {0, 2 ** width, 2 ** (width - 1)}
    texts = [str(n + d) for n in edges | {-n for n in edges} for d in (-1, 0, 1)]
    con = duckdb.connect()
    try:
        for text in texts:
            casts = con.execute("SELECT TRY_CAST(? AS {}) IS NOT NULL".format(duckdb_type), [text]).fetchone()[0]
            try:
                values.filter_operand("c", duckdb_type, text, "p")
                accepted = True
            except values.BadValue:
                accepted = False
            assert accepted == casts, (duckdb_type, text)
    finally:
        con.close()


def test_a_delete_that_meets_another_requests_write_waits_for_it_or_is_a_conflict(tmp_path):
    """Two deletes of the same row at once: DuckDB refuses the second while the
    first is open. It is tried again, and answered 409 (a client's retry),
    never 500, while the other holds the row; once the other has committed,
    the same delete matches nothing."""
    undo = patched_dialect()
    app = InProcess(tmp_path)
    other = app.databases["shop"].engine.raw_connection()
    try:
        cursor = other.cursor()
        cursor.execute("BEGIN TRANSACTION")
        cursor.execute("DELETE FROM events WHERE id = 5")
        with Recorder() as recorder:
            status, _headers, data = app.request("DELETE", "/databases/shop/tables/events/rows", "id=5")
        assert (status, strict_json(data)) == (409, {"error": "Another request is changing these rows; try again"})
        assert recorder.faults() == []
        cursor.execute("COMMIT")
        status, _headers, data = app.request("DELETE", "/databases/shop/tables/events/rows", "id=5")
        assert (status, strict_json(data)) == (404, {"error": "No row of table 'events' matches"})
        assert app.get("/databases/shop/tables/events/rows", "id=5")[1]["total"] == 0
        assert app.get("/databases/shop/tables/events/rows")[1]["total"] == 249
    finally:
        other.close()
        app.close()
        undo()


def test_a_delete_tried_again_after_the_other_write_committed_matches_what_is_left(tmp_path, monkeypatch):
    import types

    from velmora_server.views import deletes as app_module

    undo = patched_dialect()
    app = InProcess(tmp_path)
    other = app.databases["shop"].engine.raw_connection()
    pauses = []

    def sleep(seconds):  # the pause before the next attempt: the other request commits meanwhile
        pauses.append(seconds)
        cursor.execute("COMMIT")

    monkeypatch.setattr(app_module, "time", types.SimpleNamespace(sleep=sleep))
    try:
        cursor = other.cursor()
        cursor.execute("BEGIN TRANSACTION")
        cursor.execute("DELETE FROM events WHERE id = 6 OR id = 7")
        status, _headers, data = app.request("DELETE", "/databases/shop/tables/events/rows", "kind=view&id=7")
        assert (status, strict_json(data)) == (404, {"error": "No row of table 'events' matches"})
        assert len(pauses) == 1
        status, _headers, _data = app.request("DELETE", "/databases/shop/tables/events/rows", "id=8")
        assert status == 204 and len(pauses) == 1  # no conflict, no pause
        assert app.get("/databases/shop/tables/events/rows")[1]["total"] == 247
    finally:
        other.close()
        app.close()
        undo()


# Exact filters: a value the column's type cannot hold exactly is refused,
# never rounded to a row's value.

@pytest.mark.parametrize("table, column, text, form", [
    ("products", "price", "3.195", "3.20"),            # more decimals than the scale
    ("products", "price", "3.20000001", "3.20"),
    ("products", "price", "44.999", "45.00"),
    ("measurements", "amount", "-0.00014", "-0.0001"),
    ("measurements", "wide", "0.4", "0"),
    ("measurements", "stamp_s", "2024-01-02 03:04:05.4", "2024-01-02 03:04:05"),   # a fraction of a second
    ("measurements", "stamp_ms", "2024-01-02 03:04:05.1234", "2024-01-02 03:04:05.123"),
    ("measurements", "stamp_ns", "2024-01-02 03:04:05.1234567891", "2024-01-02 03:04:05.123456789"),
    ("orders", "placed", "2024-03-01 09:30:00.0000004", "2024-03-01 09:30:00"),
    ("orders", "placed", "2024-03-01 09:30:00+02", "2024-03-01 09:30:00"),           # an offset dropped
    ("measurements", "day", "2024-02-29 12:00", "2024-02-29"),                         # a time of day dropped
    ("measurements", "clock", "00:00:00.0000004", "00:00:00"),
    ("measurements", "span", "0.0000004 seconds", "00:00:00"),
    ("measurements", "span", "-0.5 months", "-15 days"),
    ("measurements", "stamp_tz", "2024-01-02 03:04:05.0000001+00", None),
    ("measurements", "clock_tz", "2024-01-02 12:34:56+02:30", "10:04:56+00"),        # a date dropped
    ("measurements", "clock_tz", "12:34:56.0000001+02:30", "12:34:56+02:30"),
    ("measurements", "dbl", "1e-400", "0.0"),          # a double that rounds
    ("measurements", "dbl", "0.30000000000000001", "0.3"),
    ("measurements", "dbl", "1e400", "inf"),
    ("measurements", "real", "0.1000000001", "0.1"),
    ("measurements", "real", "1e39", "inf"),
])
def test_a_value_the_type_cannot_hold_exactly_is_refused_for_reads_and_deletes(served, table, column, text, form):
    path = "/databases/shop/tables/{}/rows".format(table)
    query = urllib.parse.urlencode({column: text})
    status, payload = served.get(path, query)
    assert status == 400, payload
    assert payload["error"].startswith("{!r} is not exactly a ".format(text)), payload
    if form is not None:
        assert payload["error"].endswith("it would be compared as {!r}".format(form)), payload
    before = served.get(path, "limit=1000")[1]["rows"]
    status, _headers, data = served.request("DELETE", path, query)
    assert status == 400, data
    assert served.get(path, "limit=1000")[1]["rows"] == before


@pytest.mark.parametrize("table, column, text, ids", [
    ("products", "price", "3.2", ["B-2"]),            # fewer decimals, or trailing zeros: the same number
    ("products", "price", "3.2000", ["B-2"]),
    ("products", "price", "45", ["D-4"]),
    ("orders", "placed", "2024-03-01T09:30:00.000", [10]),
    ("measurements", "stamp_s", "2024-01-02 03:04:05", [1]),
    ("measurements", "stamp_tz", "2024-01-02 05:34:05+02:30", [1]),  # one instant, another offset
    ("measurements", "dbl", "-0", [2]),
    ("measurements", "real", "0.1", []),             # exactly a FLOAT, held by no row
    ("measurements", "uid", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", [1]),
])
def test_other_spellings_of_an_exact_value_match(served, table, column, text, ids):
    key = "sku" if table == "products" else "id"
    found = rows_of(served, table, urllib.parse.urlencode({column: text}))["rows"]
    assert [row[key] for row in found] == ids
