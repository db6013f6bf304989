"""Arbitrary requests against the sample server: no answer is a 5xx, every
JSON answer parses strictly, nothing reaches a traceback in the log, and the
rows of the sample change only by the deletes that answered 204."""
import json
import re
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from server_support import InProcess, Recorder, assert_error_shape, patched_dialect, strict_json

TABLES = ["customers", "products", "orders", "order_lines", "shipments", "events", "measurements",
          "archive.orders", "notes~22024", "customer_orders", "nope"]
COLUMNS = ["id", "name", "country", "joined", "sku", "price", "in_stock", "order_id", "line", "kind",
           "happened", "big", "num", "choice", "amount", "stamp_ns", "raw", "tags", "mood", "note", "text.body",
           "limit", "offset", "order_by", "desc", "x"]
VALUES = ["1", "2", "10", "12", "100", "NL", "GB", "A-1", "D-4", "login", "view", "true", "", "-1",
          "2024-02-29", "9" * 30, "NaN", "Infinity", "12.50", "AP8=", "happy", "%", "'", "\\", "a/b",
          "1e400", "0x10", "\u00e9", "\U0001f600", "2024-01-01 00:05:00"]


def _text():
    return st.text(max_size=12)


def _wsgi(text):
    """Text as WSGI hands it over: the UTF-8 bytes on the wire, read as latin-1."""
    return text if all(ord(c) < 256 for c in text) else text.encode("utf-8", "surrogatepass").decode("latin-1")


segment = st.one_of(st.sampled_from(["databases", "shop", "shop_readonly", "scratch", "tables", "rows",
                                     "ui", "openapi.json", "connection-check", ""] + TABLES),
                    _text(), st.binary(max_size=6).map(lambda b: urllib.parse.quote_from_bytes(b)))
templated = st.tuples(st.sampled_from(["shop", "shop_readonly", "scratch", "x"]), st.sampled_from(TABLES),
                      st.sampled_from(["", "/rows", "/rows/", "/x"])).map(
    lambda t: "/databases/{}/tables/{}{}".format(*t))
ui = st.tuples(st.sampled_from(["shop", "scratch", "zz"]), st.sampled_from(TABLES + [""])).map(
    lambda t: "/ui/{}/{}".format(*t))
raw_path = st.binary(max_size=20).map(lambda b: "/" + b.decode("latin-1"))
path = st.one_of(templated, ui, raw_path, st.lists(segment, max_size=6).map(lambda s: "/" + "/".join(s)))

pair = st.tuples(st.one_of(st.sampled_from(COLUMNS), _text()), st.one_of(st.sampled_from(VALUES), _text()))
# Conditions that match rows of some tables, so that deletes happen.
MATCHING = ["id=1", "id=2", "id=3", "id=5", "id=100", "id=249", "kind=view&id=7", "kind=login", "sku=D-4",
            "country=NL", "order_id=12&line=1", "note=gift", "in_stock=false", "text.body=a%20table%20whose%20"
            "name%20has%20a%20slash", "big=9007199254740993", "mood=sad"]
query = st.one_of(
    st.sampled_from(MATCHING),
    st.lists(pair, max_size=4).map(urllib.parse.urlencode),
    st.binary(max_size=24).map(lambda b: b.decode("latin-1")),
    st.lists(pair, max_size=3).map(lambda p: urllib.parse.urlencode(p).replace("%", "%F")),
)
body = st.one_of(st.just(b""), st.binary(max_size=64),
                 st.dictionaries(st.sampled_from(["db_type", "file_path", "connection", "user", "x"]),
                                 st.one_of(st.none(), st.booleans(), _text(), st.integers()),
                                 max_size=4).map(lambda d: json.dumps(d).encode()))
headers = st.dictionaries(
    st.sampled_from(["Accept", "Content-Type", "Authorization", "X-Forwarded-For", "Accept-Language",
                     "Content-Length"]),
    st.one_of(st.sampled_from(["text/html", "application/json", "*/*", "Bearer x", "Bearer " + InProcess.TOKEN,
                               "999999999999", "-1", "abc"]), _text()),
    max_size=3)
arbitrary = st.tuples(st.sampled_from(["GET", "GET", "DELETE", "DELETE", "POST", "PUT", "HEAD", "OPTIONS"]),
                      st.one_of(templated, path), query, body, headers)
# Deletes aimed at rows that exist (or existed), in every database, with the odd header.
aimed = st.tuples(st.just("DELETE"),
                  st.tuples(st.sampled_from(["shop", "shop_readonly"]), st.sampled_from(TABLES)).map(
                      lambda t: "/databases/{}/tables/{}/rows".format(*t)),
                  st.sampled_from(MATCHING), st.just(b""), headers)
request = st.one_of(arbitrary, aimed)


def snapshot(app):
    """{(db, table): sorted rows as JSON text} of every table of the sample."""
    rows = {}
    for db in ("shop", "shop_readonly"):
        for table in app.get("/databases/{}/tables".format(db))[1]["tables"]:
            if table["kind"] != "table":
                continue
            status, page = app.get("/databases/{}/tables/{}/rows".format(db, table["key"]), "limit=1000")
            assert status == 200 and page["total"] <= 1000
            rows[(db, table["key"])] = sorted(json.dumps(r, sort_keys=True) for r in page["rows"])
    return rows


class Sample(dict):
    def __repr__(self):  # hypothesis shows its arguments; the rows are too many to read there
        return "<sample>"


@pytest.fixture
def sample(tmp_path_factory):
    undo = patched_dialect()
    app = InProcess(tmp_path_factory.mktemp("property"))
    state = Sample(app=app, before=snapshot(app), deleted={}, requests=0)
    yield state
    app.close()
    undo()


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(request)
def answer_one(sample, request):
    """One arbitrary request: no 5xx, nothing at ERROR or with a traceback in
    the log, strict JSON; a delete that answered 204 is counted in ``sample``."""
    app = sample["app"]
    method, path, query, payload, extra = request
    path, query = _wsgi(path), _wsgi(query)
    extra = {name: _wsgi(value) for name, value in extra.items()}
    state = sample
    state["requests"] += 1
    matched = None
    if method == "DELETE" and path.startswith("/databases/"):
        # What the delete would remove, asked before it runs.
        got, head, data = app.request("GET", path, query)
        if got == 200 and head["Content-Type"].startswith("application/json"):
            matched = strict_json(data).get("total")
    with Recorder() as recorder:
        status, head, data = app.request(method, path, query, body=payload, headers=extra)
    assert status < 500, (status, data)
    assert recorder.faults() == [], [r.getMessage() for r in recorder.faults()]
    ctype = head.get("Content-Type", "")
    if method == "HEAD":
        assert data == b""
    elif ctype.startswith("application/json"):
        answer = strict_json(data)
        if status >= 400:
            assert_error_shape(status, answer, ctype)
    elif status >= 400 and not (ctype.startswith("text/html") and re.match(r"/ui(/|$)", path)):
        pytest.fail("an error that is not JSON, nor a page of the HTML view: {} {}".format(status, ctype))
    else:
        assert ctype.startswith("text/html") or status in (204, 303), (status, ctype)
    if method == "DELETE" and status == 204:
        assert matched, (path, query)
        db, _, rest = path[len("/databases/"):].partition("/tables/")
        key = urllib.parse.unquote(rest[:-len("/rows")])
        state["deleted"][(db, key)] = state["deleted"].get((db, key), 0) + matched


def test_no_server_error_and_rows_changed_only_by_the_deletes_that_answered_204(sample):
    # One test, so that the rows are compared in the process that sent the
    # requests (a parallel run spreads the tests of a module over processes).
    answer_one(sample)
    assert sample["requests"] > 0
    after = snapshot(sample["app"])
    assert set(after) == set(sample["before"])
    for table, rows in sample["before"].items():
        left = after[table]
        assert set(left) <= set(rows), table  # nothing added or changed
        assert len(rows) - len(left) == sample["deleted"].get(table, 0), table
    assert not any(db == "shop_readonly" for db, _table in sample["deleted"])
