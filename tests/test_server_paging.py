"""Pages of rows by key, NULL and empty-string filters, and the text of a
409, on the sample server's real stack (its WSGI application in this
process, real DuckDB files): walking the next links visits every row once,
whatever the duplicates, NULLs and deletes between pages; tokens are read
strictly."""
import base64
import functools
import json
import urllib.parse

import duckdb
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from server_support import InProcess, patched_dialect

ROWS = "/databases/p/tables/{}/rows"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    undo = patched_dialect()
    directory = tmp_path_factory.mktemp("paging")
    path = directory / "p.duckdb"
    con = duckdb.connect(str(path))
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s VARCHAR, d DECIMAL(6, 2), f DOUBLE)")
    con.execute("CREATE TABLE pairs (a VARCHAR, b INTEGER, g INTEGER, PRIMARY KEY (a, b))")
    con.execute("INSERT INTO pairs VALUES ('x'' OR 1=1 --', 1, 1), ('a. B', 2, NULL), ('', 3, 1), ('z', 1, 2)")
    con.execute("CREATE TABLE loose (x INTEGER)")
    con.execute("INSERT INTO loose VALUES (1), (1), (2)")
    con.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, s VARCHAR, c UNION(i INTEGER, s VARCHAR))")
    con.execute("INSERT INTO u VALUES (1, '', 5), (2, NULL, 'five'), (3, 'x', NULL), (4, '', NULL)")
    con.execute("CREATE TABLE parent (id VARCHAR PRIMARY KEY)")
    con.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, parent VARCHAR REFERENCES parent (id))")
    con.execute("INSERT INTO parent VALUES ('p1'), ('a. \"B'), ('free')")
    con.execute("INSERT INTO child VALUES (1, 'p1'), (2, 'a. \"B')")
    con.close()
    app = InProcess(directory, "[database:p]\ndb_name = {}\n".format(path))
    yield app
    app.close()
    undo()


def page_of(served, table, query):
    status, payload = served.get(ROWS.format(table), query)
    assert status == 200, payload
    return payload


def query_of(link):
    path, _, query = link.partition("?")
    return query


def refill(served, rows):
    """Table t holds ``rows`` [(id, g, s)] and nothing else."""
    database = served.databases["p"]
    with database.engine.begin() as conn:
        conn.exec_driver_sql("DELETE FROM t")
        for row in rows:
            conn.exec_driver_sql("INSERT INTO t (id, g, s) VALUES (?, ?, ?)", row)
    database.counts.changed()  # written beside the server, as no client can


def expected_order(rows, order_by, descending):
    column = {"id": 0, "g": 1, "s": 2}.get(order_by)

    def compare(x, y):
        if column is not None and x[column] != y[column]:
            if x[column] is None or y[column] is None:  # NULLs last, either way
                return -1 if y[column] is None else 1
            less = x[column] < y[column]
            return (1 if less else -1) if descending else (-1 if less else 1)
        return -1 if x[0] < y[0] else 1 if x[0] > y[0] else 0

    return [row[0] for row in sorted(rows, key=functools.cmp_to_key(compare))]


_ROW_SETS = st.lists(st.tuples(st.one_of(st.none(), st.integers(0, 3)),
                               st.one_of(st.none(), st.sampled_from(["", "a", "b", "ab"]))),
                     min_size=0, max_size=24)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=_ROW_SETS, limit=st.integers(1, 7), order=st.sampled_from([None, "g", "s", "id"]),
       descending=st.booleans(), deletes=st.lists(st.integers(0, 23), max_size=6))
def test_next_links_visit_every_row_once(served, values, limit, order, descending, deletes):
    """By key, with duplicate ordering values and NULLs: every row once, in
    order, and each page's offset is the number of rows before it; rows
    deleted between pages shift and skip nothing. The prev links lead back
    through the rows left."""
    descending = descending and order is not None
    rows = [(number * 7 % 101, g, s) for number, (g, s) in enumerate(values)]  # ids not in row order
    refill(served, rows)
    order_query = "" if order is None else "&order_by={}{}".format(order, "&desc" if descending else "")
    everything = expected_order(rows, order, descending)
    pending = [rows[n % len(rows)][0] for n in deletes] if rows else []

    seen, deleted, query = [], set(), "limit={}{}".format(limit, order_query)
    while True:
        page = page_of(served, "t", query)
        ids = [r["id"] for r in page["rows"]]
        assert page["total"] == len(rows) - len(deleted)
        # The rows before the page, as they were when its link was made.
        assert page["offset"] == len(seen)
        seen += ids
        if page["next"] is None:
            break
        assert "offset=" not in page["next"] and "after=" in page["next"]
        query = query_of(page["next"])
        if pending:  # a row deleted between two pages, seen or not yet
            victim = pending.pop()
            if victim not in deleted:
                status, _headers, _body = served.request("DELETE", ROWS.format("t"), "id={}".format(victim))
                assert status == 204
                deleted.add(victim)
    assert len(seen) == len(set(seen))
    assert seen == [i for i in everything if i in seen]  # in order
    assert set(everything) - deleted <= set(seen)  # nothing kept was skipped

    # Back from the last page: the rows left, in order.
    left = [i for i in everything if i not in deleted]
    back, prev = list(ids), page["prev"]
    while prev is not None:
        earlier = page_of(served, "t", query_of(prev))
        if not deleted:
            assert earlier["offset"] == len(left) - len(back) - len(earlier["rows"])
        back = [r["id"] for r in earlier["rows"]] + back
        prev = earlier["prev"]
    assert back == left


def test_a_page_by_offset_links_by_offset_and_a_table_without_key_pages_by_offset(served):
    refill(served, [(n, n % 2, None) for n in range(10)])
    page = page_of(served, "t", "limit=3&offset=3")
    assert [r["id"] for r in page["rows"]] == [3, 4, 5]
    assert query_of(page["next"]) == "limit=3&offset=6" and query_of(page["prev"]) == "limit=3&offset=0"
    loose = page_of(served, "loose", "limit=2")
    assert [r["x"] for r in loose["rows"]] == [1, 1]
    assert query_of(loose["next"]) == "limit=2&offset=2"
    # Ordered by a composite key: the values, quotes and all, are parameters.
    pairs = page_of(served, "pairs", "limit=1&order_by=g&desc")
    walked = [(r["a"], r["b"]) for r in pairs["rows"]]
    while pairs["next"]:
        pairs = page_of(served, "pairs", query_of(pairs["next"]))
        walked += [(r["a"], r["b"]) for r in pairs["rows"]]
    assert walked == [("z", 1), ("", 3), ("x' OR 1=1 --", 1), ("a. B", 2)]


def _token(*parts, position=0):
    """A token of ``parts`` (version, key, values) and the position after them."""
    return base64.urlsafe_b64encode(json.dumps([*parts, position]).encode()).rstrip(b"=").decode()


@pytest.mark.parametrize("query", [
    "after=%%%", "after=YQ", "after=" + _token(1, [["id", False]], [3]) + "=",
    "after=" + _token(1, [["id", False]], [3])[:-1] + "x",  # one of the spellings of other bits
    "after=" + base64.urlsafe_b64encode(b"\xff\xfe").decode(),
    "after=" + _token(2, [["id", False]], [3]),  # another version
    "after=" + _token(True, [["id", False]], [3]),
    "after=" + _token(1, [["id", True]], [3]),  # another order
    "after=" + _token(1, [["g", False], ["id", False]], [1, 3]),
    "after=" + _token(1, [["id", False]], [3, 4]),
    "after=" + _token(1, [["id", False]], ["3"]),
    "after=" + _token(1, [["id", False]], [3.5]),
    "after=" + _token(1, [["id", False]], [True]),
    "after=" + _token(1, [["id", False]], [2 ** 40]),
    "after=" + _token(1, [["id", False]], [None]),  # a key column is never NULL
    "after=" + _token(1, [["id", False]], []),  # the end comes before nothing
    "after=" + _token(1, [["id", False]], [3], position=-1),
    "after=" + _token(1, [["id", False]], [3], position="3"),
    "after=" + _token(1, [["id", False]], [3], position=True),
    "after=" + _token(1, [["id", False]], [3], position=2 ** 63),
    "after=" + base64.urlsafe_b64encode(json.dumps([1, [["id", False]], [3]]).encode()).decode().rstrip("="),
    "before=" + _token(1, [["d", False], ["id", False]], ["1.234", 3]) + "&order_by=d",  # finer than the scale
    "before=" + _token(1, [["d", False], ["id", False]], ["abc", 3]) + "&order_by=d",
    "after=" + _token(1, [["f", False], ["id", False]], ["1e999x", 3]) + "&order_by=f",
    "after=" + base64.urlsafe_b64encode(b"[" * 50000).decode(),
    "after=" + "A" * (2 ** 18 + 4),
    "after=" + _token(1, [["id", False]], [3]) + "&before=" + _token(1, [["id", False]], [3]),
    "after=" + _token(1, [["id", False]], [3]) + "&offset=0",
    "after=" + _token(1, [["id", False]], [3]) + "&after=" + _token(1, [["id", False]], [3]),
])
def test_a_tampered_token_is_a_400(served, query):
    status, payload = served.get(ROWS.format("t"), query)
    assert status == 400 and set(payload) == {"error"}, payload


def test_tokens_are_refused_where_rows_are_paged_by_offset(served):
    status, payload = served.get(ROWS.format("loose"), "after=" + _token(1, [["x", False]], [1]))
    assert status == 400 and "paged by 'offset' only" in payload["error"]


def test_a_token_this_server_wrote_reads_back_for_every_key_type(served):
    """A token of DECIMAL and DOUBLE values (NaN and -0.0 too) pages on from exactly its row."""
    database = served.databases["p"]
    with database.engine.begin() as conn:
        conn.exec_driver_sql("DELETE FROM t")
        conn.exec_driver_sql("INSERT INTO t (id, d, f) VALUES (1, 1.50, 'NaN'), (2, 1.50, -0.0), (3, NULL, 0.1),"
                             " (4, 2.25, 1e300), (5, -1, NULL)")
    database.counts.changed()
    for order, expected in (("d", [5, 1, 2, 4, 3]), ("f", [2, 3, 4, 1, 5])):
        page, ids = page_of(served, "t", "limit=1&order_by=" + order), []
        while True:
            ids += [r["id"] for r in page["rows"]]
            if not page["next"]:
                break
            page = page_of(served, "t", query_of(page["next"]))
        assert ids == expected, order


def test_null_and_empty_string_filters(served):
    def ids(query, table="u"):
        return [r["id"] for r in page_of(served, table, query)["rows"]]

    assert ids("s=") == [1, 4]  # the empty string, as ever
    assert ids("is_null=s") == [2]
    assert ids("is_null=c") == [3, 4]  # a UNION column can be NULL
    assert ids("is_null=c&s=") == [4]
    assert page_of(served, "u", "is_null=c&s=")["filters"] == {"c": None, "s": ""}
    page = page_of(served, "u", "is_null=c&limit=1")
    assert query_of(page["next"]).startswith("is_null=c&limit=1&after=")
    for query, message in [
        ("is_null=nope", "'is_null' must name a column of table 'u'"),
        ("is_null=s&s=x", "Column 's' is given more than once"),
        ("is_null=s&is_null=s", "Column 's' is given more than once"),
        ("c=5", "column 'c' of type UNION(i INTEGER, s VARCHAR) cannot be compared with a value from a URL"),
        ('c={"i": 5}', "column 'c' of type UNION(i INTEGER, s VARCHAR) cannot be compared with a value from a URL"),
    ]:
        status, payload = served.get(ROWS.format("u"), urllib.parse.quote(query, safe="=&"))
        assert (status, payload) == (400, {"error": message})
    # The HTML form: a box for NULL, one for the empty string; its links keep both.
    status, _headers, body = served.request("GET", "/ui/p/u", "is_empty=s&id=&c=&limit=1")
    html = body.decode()
    assert status == 200 and 'name="is_empty" value="s" checked' in html
    assert "is_empty=s&amp;limit=1&amp;after=" in html and "Rows 1–1 of 2" in html
    status, _headers, body = served.request("GET", "/ui/p/u", "is_null=s")
    assert status == 200 and 'name="is_null" value="s" checked' in body.decode()
    assert "Rows 1–1 of 1" in body.decode()


def test_deletes_take_null_and_empty_string_conditions(served):
    database = served.databases["p"]
    with database.engine.begin() as conn:
        conn.exec_driver_sql("DELETE FROM t")
        conn.exec_driver_sql("INSERT INTO t (id, g, s) VALUES (1, NULL, ''), (2, NULL, NULL), (3, 1, NULL)")
    database.counts.changed()
    assert served.request("DELETE", ROWS.format("t"), "is_null=g&s=")[0] == 204
    assert served.request("DELETE", ROWS.format("t"), "is_null=g&s=")[0] == 404
    assert served.request("DELETE", ROWS.format("t"), "is_null=s&g=1")[0] == 204
    assert [r["id"] for r in page_of(served, "t", "")["rows"]] == [2]


def _duckdbs_first_sentence(key):
    """What DuckDB itself says, up to its first sentence's end, of a delete
    of parent ``key`` that a child refers to."""
    con = duckdb.connect()
    con.execute("CREATE TABLE parent (id VARCHAR PRIMARY KEY)")
    con.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, parent VARCHAR REFERENCES parent (id))")
    con.execute("INSERT INTO parent VALUES (?)", [key])
    con.execute("INSERT INTO child VALUES (1, ?)", [key])
    with pytest.raises(duckdb.ConstraintException) as raised:
        con.execute("DELETE FROM parent WHERE id = ?", [key])
    text = str(raised.value)
    tail = " If this is an unexpected constraint violation"
    assert tail in text
    return text[:text.index(tail)]


@pytest.mark.parametrize("key", ["p1", 'a. "B'])
def test_a_409_says_duckdbs_first_sentence(served, key):
    status, _headers, body = served.request("DELETE", ROWS.format("parent"), urllib.parse.urlencode({"id": key}))
    assert status == 409
    message = json.loads(body)["error"]
    assert message == _duckdbs_first_sentence(key)
    assert message.startswith("Constraint Error: Violates foreign key constraint") and message.endswith(".")
