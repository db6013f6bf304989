"""The HTML view's answers in this process: tables named by their names
whatever they hold, and every kind of error answered as a page with the
API's status, headers and message (what chromium shows of them is in
test_server_browser.py)."""
import html
import os
import re

import pytest
import sqlalchemy as sa

from server_support import InProcess, Recorder, patched_dialect, strict_json


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    undo = patched_dialect()
    app = InProcess(tmp_path_factory.mktemp("pages"))
    yield app
    app.close()
    undo()


@pytest.fixture
def odd_names(tmp_path):
    """An in-memory database whose names are markup, or look like a schema's."""
    undo = patched_dialect()
    app = InProcess(tmp_path, "[database:mem]\ndb_name = :memory:pages\n")
    with app.databases["mem"].engine.begin() as conn:
        for statement in (
                'CREATE TABLE "<b>tags</b>" (id INTEGER PRIMARY KEY, "<i>label" VARCHAR DEFAULT \'<u>\')',
                """COMMENT ON COLUMN "<b>tags</b>"."<i>label" IS '<script>x</script>'""",
                'CREATE SCHEMA notes',
                'CREATE TABLE notes."2024" (id INTEGER)',
                'CREATE TABLE "notes.2024" (id INTEGER PRIMARY KEY REFERENCES "<b>tags</b>" (id))',
                """INSERT INTO "<b>tags</b>" VALUES (1, '<s>one</s>')"""):
            conn.execute(sa.text(statement))
    yield app
    app.close()
    undo()


def _page(app, path, query="", method="GET"):
    status, headers, body = app.request(method, path, query)
    assert headers["Content-Type"] == "text/html; charset=utf-8", (status, headers, body[:200])
    return status, headers, body.decode()


def _text(page, pattern):
    """The text of the first element the regular expression ``pattern`` finds, tags dropped."""
    found = re.search(pattern, page, re.S)
    assert found, pattern
    return html.unescape(" ".join(re.sub(r"<[^>]*>", " ", found.group(1)).split()))


def test_tables_are_named_by_their_names_and_found_by_their_keys(odd_names):
    status, _headers, page = _page(odd_names, "/ui/mem/")
    assert status == 200
    assert _text(page, r'<nav class="index"[^>]*>(.*?)</nav>') == (
        "Tables schema main <b>tags</b> notes.2024 schema notes 2024")
    # Names as text, keys in the links only: the key of "<b>tags</b>" is "<b>tags<~2b>".
    assert '<a href="/ui/mem/%3Cb%3Etags%3C~2b%3E">&lt;b&gt;tags&lt;/b&gt;</a>' in page
    assert '<a href="#t-%3Cb%3Etags%3C~2b%3E">&lt;b&gt;tags&lt;/b&gt;</a>' in page
    assert '<section id="t-%3Cb%3Etags%3C~2b%3E">' in page
    # The two tables shown as "notes.2024": told apart by their schemas, and their links.
    assert _text(page, r'<section id="t-notes.2024">\s*<h2>(.*?)</h2>') == "notes.2024 table in schema notes"
    assert _text(page, r'<section id="t-notes~12024">\s*<h2>(.*?)</h2>') == "notes.2024 table in schema main"
    assert "<b>" not in page and "<i>" not in page and "<script>" not in page

    status, _headers, page = _page(odd_names, "/ui/mem/<b>tags<~2b>")  # PATH_INFO, decoded
    assert status == 200
    assert "<title>&lt;b&gt;tags&lt;/b&gt; · velmora</title>" in page
    assert _text(page, r"<h1>(.*?)</h1>") == "<b>tags</b> table in schema main"
    assert _text(page, r"<nav>(.*?)</nav>") == "Databases / mem / <b>tags</b>"
    assert _text(page, r'<table class="columns" id="columns">(.*?)</table>') == (
        "column type null default key comment id INTEGER no primary "
        "<i>label VARCHAR yes '<u>' <script>x</script>")
    assert _text(page, r'<table id="rows">(.*?)</table>') == "id INTEGER <i>label VARCHAR 1 <s>one</s>"
    assert "<b>" not in page and "<i>" not in page and "<s>" not in page and "<script>" not in page
    assert "~" not in re.sub(r'(href|action)="[^"]*"', "", page)

    assert _text(_page(odd_names, "/ui/mem/notes.2024")[2], r"<h1>(.*?)</h1>") == "notes.2024 table in schema notes"
    status, _headers, page = _page(odd_names, "/ui/mem/notes~12024")
    assert _text(page, r"<h1>(.*?)</h1>") == "notes.2024 table in schema main"
    # Its foreign key, by the name of the table it refers to.
    assert '→ <a href="/ui/mem/%3Cb%3Etags%3C~2b%3E">&lt;b&gt;tags&lt;/b&gt;</a>' in page


@pytest.mark.parametrize("method, path, query, status, message", [
    # The rows page: the form as it was sent, the message, the way back.
    ("GET", "/ui/shop/customers", "id=abc&name=%3Cb%3E", 400, "'abc' is not a valid INTEGER value for column 'id'"),
    ("GET", "/ui/shop/customers", "id=1&id=2", 400, "'id' is given more than once"),
    ("GET", "/ui/shop/customers", "desc=true", 400, "'desc' needs 'order_by'"),
    ("GET", "/ui/shop/customers", "offset=-1", 400, "'offset' must be a whole number from 0 to 9223372036854775807"),
    ("GET", "/ui/shop/measurements", "amount=1.00001", 400, "amount"),
    # Any other page.
    ("GET", "/ui/shop/nope", "", 404, "Database 'shop' has no table 'nope'"),
    ("GET", "/ui/nope/", "", 404, "Unknown database 'nope'"),
    ("GET", "/ui/nope/customers", "", 404, "Unknown database 'nope'"),
    ("GET", "/ui", "", 404, "Nothing at GET /ui"),
    ("GET", "/ui/shop/customers/", "", 404, "Nothing at GET /ui/shop/customers/"),
    ("DELETE", "/ui/shop/customers", "id=1", 405, "DELETE is not allowed here; use GET"),
    ("POST", "/ui/", "", 405, "POST is not allowed here; use GET"),
    # Refused before the application, by the WSGI layer.
    ("GET", "/ui/shop/customers", "name=%FF", 400, "The query string is not valid UTF-8"),
    ("GET", "/ui/\xff", "", 400, "The path is not valid UTF-8"),
])
def test_every_error_of_the_html_view_is_a_page_with_the_apis_status_and_message(
        sample, method, path, query, status, message):
    with Recorder() as recorder:
        got, headers, page = _page(sample, path, query, method)
    assert got == status
    assert message in _text(page, r'<p [^>]*id="error"[^>]*>(.*?)</p>')
    assert re.search(r'<a href="/ui/">[^<]*</a>', page)
    assert recorder.faults() == []
    if status == 405:
        assert headers["Allow"] == "GET"
    if path.startswith("/ui/shop/customers") and status == 400 and "UTF-8" not in message:
        # The form with what was typed, and the table's columns; no rows.
        assert '<form class="filters" method="get" action="/ui/shop/customers">' in page
        if "id=abc" in query:
            assert '<input name="id" value="abc">' in page and '<input name="name" value="&lt;b&gt;">' in page
        assert '<a id="back" href="/ui/shop/customers">All rows of customers</a>' in page
        assert 'id="columns"' in page and 'id="rows"' not in page
    # The same request to the API still answers JSON.
    if path.startswith("/ui/shop/customers") and method == "GET" and "/ui/shop/customers/" not in path:
        got, headers, body = sample.request("GET", "/databases/shop/tables/customers/rows", query)
        assert headers["Content-Type"].startswith("application/json")
        assert got == status and message in strict_json(body)["error"]


def test_a_head_of_an_error_page_has_its_status_and_no_body(sample):
    status, headers, body = sample.request("HEAD", "/ui/shop/nope")
    assert (status, headers["Content-Type"], body) == (404, "text/html; charset=utf-8", b"")


def test_faults_on_a_page_of_rows_keep_the_form_and_their_status(tmp_path, monkeypatch):
    undo = patched_dialect()
    app = InProcess(tmp_path)
    try:
        from velmora_server.views import pages

        def broken(*args):
            raise RuntimeError("a fault of the server")

        # A fault: 500 without its text (the log has the traceback).
        with monkeypatch.context() as patch, Recorder() as recorder:
            patch.setattr(pages, "read_page", broken)
            status, _headers, page = _page(app, "/ui/shop/customers", "name=Ada")
        assert status == 500 and _text(page, r'id="error"[^>]*>(.*?)</p>') == "Internal server error"
        assert '<input name="name" value="Ada">' in page and "a fault of the server" not in page
        assert [r.exc_info[1] for r in recorder.faults() if r.exc_info][0].args == ("a fault of the server",)

        # The schema changed under the server: 409, try again.
        with app.databases["shop"].engine.begin() as conn:
            conn.execute(sa.text("CREATE TABLE gone (id INTEGER)"))
        app.databases["shop"].catalog.invalidate()
        assert _page(app, "/ui/shop/gone")[0] == 200
        with app.databases["shop"].engine.begin() as conn:
            conn.execute(sa.text("DROP TABLE gone"))
        status, _headers, page = _page(app, "/ui/shop/gone", "id=1")
        assert status == 409 and "The database&#39;s schema changed; try again" in page
        assert '<input name="id" value="1">' in page

        # The database's file is gone: 503 on the rows page and the database page alike.
        os.remove(tmp_path / "shop.duckdb")
        for path, query in (("/ui/shop/customers", "country=NL"), ("/ui/shop/", "")):
            app.databases["shop"].catalog.invalidate()
            status, _headers, page = _page(app, path, query)
            assert status == 503, path
            assert "Database &#39;shop&#39; is not available: its file is gone" in page
        assert _page(app, "/ui/shop_readonly/customers")[0] == 200
    finally:
        app.close()
        undo()
