"""The sample server end to end: host/serve.py in a subprocess on a free
loopback port, driven over real HTTP.

One server serves the whole module; tests that delete use rows of their own,
so their order does not matter."""

import os
import signal
import urllib.error
import urllib.request

import duckdb
import pytest

from server_support import ANSWER_TIMEOUT, STOP_TIMEOUT, Server, launch


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("served"))
    yield srv
    assert srv.stop() == 0
    # Every failure was answered on purpose: nothing reached the 500 handler.
    assert "Traceback" not in srv.err_path.read_text()


def rows(server, db, table, query=""):
    status, payload, _ = server.call("GET", "/databases/{}/tables/{}/rows{}".format(db, table, query))
    assert status == 200, payload
    return payload["rows"]


def test_databases_are_listed_with_kind_and_access_mode(server):
    status, payload, _ = server.call("GET", "/databases")
    assert status == 200
    listed = {d["id"]: (d["kind"], d["access_mode"], d["name"]) for d in payload["databases"]}
    assert listed == {
        "shop": ("file", "READ_WRITE", "shop.duckdb"),
        "shop_readonly": ("file", "READ_ONLY", "shop_readonly.duckdb"),  # read_only = true in the INI
        "scratch": ("in-memory", "READ_WRITE", ":memory:scratch"),
    }
    # The server's directories are nobody's business.
    assert str(server.directory) not in str(payload)


def test_the_start_up_log_says_what_the_server_runs(server):
    """One process, so no warning that every local database is opened read-only."""
    assert "multiprocess" not in server.err_path.read_text().lower()


def test_tables_are_reflected_with_types_defaults_comments_and_foreign_keys(server):
    status, payload, _ = server.call("GET", "/databases/shop/tables")
    assert status == 200
    tables = {t["key"]: t for t in payload["tables"]}
    assert sorted(tables) == ["archive.orders", "customer_orders", "customers", "events", "measurements",
                              "notes~22024", "order_lines", "orders", "products", "shipments"]
    assert {k: (t["schema"], t["name"], t["kind"]) for k, t in tables.items() if t["name"] != k} == {
        "archive.orders": ("archive", "orders", "table"),
        "notes~22024": ("main", "notes/2024", "table"),
    }
    assert tables["customer_orders"]["kind"] == "view"

    customers = tables["customers"]
    assert customers["comment"] == "People and companies who order"
    assert customers["columns"] == [
        {"name": "id", "type": "INTEGER", "sqlalchemy_type": "Integer()", "nullable": False, "default": None,
         "comment": None},
        {"name": "name", "type": "VARCHAR", "sqlalchemy_type": "String()", "nullable": False, "default": None,
         "comment": None},
        {"name": "country", "type": "VARCHAR", "sqlalchemy_type": "String()", "nullable": True, "default": "'NL'",
         "comment": "ISO country code"},
        {"name": "joined", "type": "DATE", "sqlalchemy_type": "DATE()", "nullable": False,
         "default": "CAST('2024-01-01' AS DATE)", "comment": None},
    ]
    price = {c["name"]: c for c in tables["products"]["columns"]}["price"]
    assert (price["type"], price["sqlalchemy_type"], price["default"], price["comment"]) == (
        "DECIMAL(10,2)", "NUMERIC(precision=10, scale=2)", "0", "Unit price in euros")
    # Two tables named orders, one per schema, each with its own columns.
    assert [c["name"] for c in tables["orders"]["columns"]] == ["id", "customer_id", "placed", "note"]
    assert [c["name"] for c in tables["archive.orders"]["columns"]] == ["id", "note"]

    def fks(name):
        return sorted((fk["columns"], fk["referred_table"], fk["referred_columns"])
                      for fk in tables[name]["foreign_keys"])

    assert fks("customers") == []
    assert fks("orders") == [(["customer_id"], "customers", ["id"])]
    assert fks("order_lines") == [(["order_id"], "orders", ["id"]), (["sku"], "products", ["sku"])]
    assert fks("shipments") == [(["order_id", "line"], "order_lines", ["order_id", "line"])]

    status, one, _ = server.call("GET", "/databases/shop/tables/shipments")
    assert status == 200 and one["table"] == tables["shipments"]
    status, payload, _ = server.call("GET", "/databases/scratch/tables")
    assert (status, payload["tables"]) == (200, [])


@pytest.mark.parametrize("query, ids", [
    ("", list(range(100))),                       # default limit
    ("?limit=5&offset=20", [20, 21, 22, 23, 24]),
    ("?offset=247", [247, 248, 249]),
    ("?limit=1000", list(range(250))),
    ("?limit=0", []),
    ("?offset=9223372036854775807", []),
])
def test_rows_are_paged_with_limit_and_offset(server, query, ids):
    status, payload, _ = server.call("GET", "/databases/shop/tables/events/rows" + query)
    assert status == 200
    assert [row["id"] for row in payload["rows"]] == ids
    assert payload["total"] == 250
    if ids:
        first = payload["rows"][0]
        assert first == {"id": ids[0], "kind": "login" if ids[0] % 3 == 0 else "view",
                         "happened": "2024-01-01 {:02d}:{:02d}:00".format(*divmod(ids[0], 60))}


def test_row_values_are_json(server):
    assert rows(server, "shop", "products", "?limit=1") == [
        {"sku": "A-1", "title": "Anvil", "price": "12.50", "in_stock": True}]


@pytest.mark.parametrize("query, fragment", [
    ("?limit=1001", "'limit' must be a whole number from 0 to 1000"),
    ("?limit=-1", "'limit'"),
    ("?limit=abc", "'limit'"),
    ("?limit=1.5", "'limit'"),
    ("?limit=%205", "'limit'"),
    ("?limit=%D9%A3", "'limit'"),                 # an Arabic-Indic digit
    ("?offset=-1", "'offset'"),
    ("?offset=9223372036854775808", "'offset'"),
    ("?limt=5", "Table 'events' has no column 'limt'"),
    ("?limit=" + "9" * 5000, "'limit' must be a whole number from 0 to 1000"),
    ("?offset=" + "9" * 5000, "'offset' must be a whole number from 0 to 9223372036854775807"),
    ("?limit=%FF", "The query string is not valid UTF-8"),
    ("?kind=%FF%FE", "The query string is not valid UTF-8"),
])
def test_bad_paging_values_are_refused(server, query, fragment):
    status, message = server.error("GET", "/databases/shop/tables/events/rows" + query)
    assert status == 400 and fragment in message


@pytest.mark.parametrize("method, path, status, message", [
    ("GET", "/databases/nope/tables", 404, "Unknown database 'nope'"),
    ("GET", "/databases/shop/tables/nope", 404, "Database 'shop' has no table 'nope'"),
    ("GET", "/databases/shop/tables/nope/rows", 404, "Database 'shop' has no table 'nope'"),
    ("DELETE", "/databases/shop/tables/nope/rows?id=1", 404, "Database 'shop' has no table 'nope'"),
    # A name is looked up among the reflected tables, never spliced into SQL.
    ("GET", "/databases/shop/tables/orders%3B%20DROP%20TABLE%20orders/rows", 404,
     "Database 'shop' has no table 'orders; DROP TABLE orders'"),
    ("GET", "/nothing/here", 404, "Nothing at GET /nothing/here"),
    ("GET", "/databases/%FF/tables", 400, "The path is not valid UTF-8"),
    ("GET", "/databases/shop/tables/%C3%28/rows", 400, "The path is not valid UTF-8"),
    ("PUT", "/databases", 405, "PUT is not allowed here; use GET"),
    ("GET", "/connection-check", 405, "GET is not allowed here; use POST"),
])
def test_unknown_resources_are_json_errors(server, method, path, status, message):
    assert server.error(method, path) == (status, message)
    assert len(rows(server, "shop", "orders")) == 3


@pytest.mark.parametrize("table, query, remaining", [
    ("order_lines", "?order_id=10&line=2", [(10, 1), (11, 1), (12, 1)]),  # int columns, composite key
    ("products", "?sku=D-4", ["A-1", "B-2", "C-3"]),                       # text
    ("customers", "?joined=2024-02-29", [1, 2, 3]),                        # a date
])
def test_a_delete_removes_the_matching_rows_once(server, table, query, remaining):
    path = "/databases/shop/tables/{}/rows{}".format(table, query)
    status, payload, _ = server.call("DELETE", path)
    assert (status, payload) == (204, None)
    left = rows(server, "shop", table)
    key = {"order_lines": lambda r: (r["order_id"], r["line"]), "products": lambda r: r["sku"],
           "customers": lambda r: r["id"]}[table]
    assert [key(r) for r in left] == remaining
    # The same delete again matches nothing.
    assert server.error("DELETE", path) == (404, "No row of table '{}' matches".format(table))
    # The read-only copy is not touched.
    assert len(rows(server, "shop_readonly", table)) == len(remaining) + 1


@pytest.mark.parametrize("table, query, key, kept", [
    ("customers", "?id=1", ("id",), (1,)),                     # orders 10 and 11 refer to it
    ("orders", "?id=12", ("id",), (12,)),                       # order line (12, 1) refers to it
    ("order_lines", "?order_id=10&line=1", ("order_id", "line"), (10, 1)),  # shipment 100, by two columns
])
def test_a_delete_refused_by_a_foreign_key_is_a_conflict(server, table, query, key, kept):
    status, message = server.error("DELETE", "/databases/shop/tables/{}/rows{}".format(table, query))
    assert status == 409
    # DuckDB's first sentence: neither the back end's prefix nor DuckDB's advice.
    assert message.startswith("Constraint Error: Violates foreign key constraint because key ")
    assert message.endswith(" is still referenced by a foreign key in a different table.")
    # Rolled back: the row is still there.
    assert kept in [tuple(r[k] for k in key) for r in rows(server, "shop", table)]
    # A client's error: logged, but not as the server's fault.
    log = server.err_path.read_text()
    assert "velmora WARNING: Database Integrity Error" in log
    assert "ERROR: Database Integrity Error" not in log


def test_a_delete_on_the_read_only_database_is_refused(server):
    status, message = server.error("DELETE", "/databases/shop_readonly/tables/customers/rows?id=4")
    assert status == 403
    assert message.startswith("Database 'shop_readonly' is opened READ_ONLY: ")
    assert "read-only mode" in message  # DuckDB's own words
    assert [r["id"] for r in rows(server, "shop_readonly", "customers")] == [1, 2, 3, 4]


@pytest.mark.parametrize("query, message", [
    ("", "A delete needs at least one condition: ?<column>=<value>"),
    ("?idx=1", "Table 'customers' has no column 'idx'"),
    ("?id=abc", "'abc' is not a valid INTEGER value for column 'id'"),
    ("?id=1.0", "'1.0' is not a valid INTEGER value for column 'id'"),
    ("?id=99999999999", "'99999999999' is not a valid INTEGER value for column 'id'"),
    ("?id=1&id=2", "Column 'id' is given more than once"),
    ("?joined=yesterday", "'yesterday' is not a valid DATE value for column 'joined'"),
    ("?id=2&name=Linus&country=FI&joined=2023-06-15&extra=1", "Table 'customers' has no column 'extra'"),
])
def test_a_delete_with_bad_conditions_is_refused(server, query, message):
    assert server.error("DELETE", "/databases/shop/tables/customers/rows" + query) == (400, message)
    assert 2 in [r["id"] for r in rows(server, "shop", "customers")]


@pytest.mark.parametrize("query, message", [
    ("?in_stock=maybe", "'maybe' is not a valid BOOLEAN value for column 'in_stock'"),
    ("?price=NaN", "'NaN' is not a valid DECIMAL(10,2) value for column 'price'"),
    ("?price=12.5x", "'12.5x' is not a valid DECIMAL(10,2) value for column 'price'"),
    ("?price=123456789.5", "'123456789.5' is not a valid DECIMAL(10,2) value for column 'price'"),
])
def test_values_are_converted_to_the_column_type(server, query, message):
    assert server.error("DELETE", "/databases/shop/tables/products/rows" + query) == (400, message)
    # The same columns, with values that convert, reach DuckDB and match nothing.
    assert server.error("DELETE", "/databases/shop/tables/products/rows?in_stock=false&price=1") == (
        404, "No row of table 'products' matches")


def check(server, **definition):
    return server.call("POST", "/connection-check", dict({"db_type": "duckdb"}, **definition),
                       headers={"Authorization": "Bearer " + server.token})


@pytest.mark.parametrize("file_path", ["shop.duckdb", "shop_readonly.duckdb", ":memory:probe"])
def test_a_connection_check_that_connects(server, file_path):
    if not file_path.startswith(":"):
        file_path = str(server.directory / file_path)
    assert check(server, file_path=file_path)[:2] == (200, {"ok": True})


def test_a_connection_check_with_an_own_connection_string(server):
    assert check(server, file_path=":memory:own", connection="duckdb:///:memory:own?threads=1")[:2] == (
        200, {"ok": True})


@pytest.mark.parametrize("definition, message", [
    ({"file_path": "{dir}/missing.duckdb"}, "Invalid DuckDB file."),
    ({"file_path": "{dir}/../{base}/missing.duckdb"}, "Invalid DuckDB file."),
    ({"file_path": "{dir}/velmora.ini"}, "Invalid DuckDB file."),
    ({"file_path": ":memory:"}, "DuckDB in-memory databases must have an identifier (e.g. ':memory:db1')"),
    # A setting's value is bounded before DuckDB sees it.
    ({"file_path": ":memory:x?threads=abc"},
     "Connection string option 'threads' must be a whole number of threads from 1 to {}".format(os.cpu_count())),
])
def test_a_connection_check_that_fails_gives_the_shortened_message(server, definition, message):
    definition = {k: v.format(dir=server.directory, base=server.directory.name) for k, v in definition.items()}
    status, payload, _ = check(server, **definition)
    assert (status, payload) == (400, {"error": message})


@pytest.mark.parametrize("definition, errors", [
    ({"file_path": ""}, [("db_name", "missing", "Database filename cannot be empty")]),
    ({"file_path": "MD:"}, [("db_name", "missing", "Database name cannot be empty")]),
    ({"file_path": "sqlite:/etc/x"},
     [("db_name", "invalid", "The 'sqlite:' prefix is not allowed in a connection string")]),
    ({"file_path": "HTTPS://example.com/x.duckdb"},
     [("db_name", "invalid", "The 'HTTPS:' prefix is not allowed in a connection string")]),
])
def test_an_invalid_definition_lists_its_errors(server, definition, errors):
    status, payload, _ = check(server, **definition)
    assert status == 400
    assert [(e["field"], e["type"], e["message"]) for e in payload["errors"]] == errors
    assert payload["error"] == "; ".join(e[2] for e in errors)


@pytest.mark.parametrize("definition, message", [
    ({"file_path": "{dir}/shop.duckdb?enable_external_access=true"},
     "Connection string option 'enable_external_access' is not allowed"),
    ({"file_path": ":memory:x", "connection": "duckdb:///:memory:x?enable_external_access=true"},
     "Connection string option 'enable_external_access' is not allowed"),
    ({"file_path": ":memory:x", "connection": "duckdb:///:memory:x?Allowed_Paths=/etc"},
     "Connection string option 'Allowed_Paths' is not allowed"),
    ({"file_path": ":memory:x", "connection": "sqlite:///:memory:x"},
     "Cannot connect to DuckDB using a different database driver"),
    # The file check follows file_path; a connection string naming another
    # file would skip it, and DuckDB would create that file.
    ({"file_path": ":memory:x", "connection": "duckdb:///{dir}/created.duckdb"},
     "The connection string must name the database in file_path"),
])
def test_hostile_definitions_are_refused(server, definition, message):
    definition = {k: v.format(dir=server.directory) for k, v in definition.items()}
    status, payload, _ = check(server, **definition)
    assert (status, payload) == (400, {"error": message})
    assert not (server.directory / "created.duckdb").exists()


@pytest.mark.parametrize("raw, message", [
    (b"not json", "The body must be a JSON object"),
    (b"[1, 2]", "The body must be a JSON object"),
    (b'{"file_path": "x"}', "Invalid request: 'db_type' is required"),
    (b'{"db_type": "duckdb", "file_path": "x", "port": 1}', "Invalid request: unknown field 'port'"),
    (b'{"db_type": "duckdb", "file_path": null}', "Invalid request: 'file_path' has the wrong type"),
    (b'{"db_type": "postgresql", "file_path": "x"}', "Invalid request: 'db_type' must be one of: duckdb"),
    (b'{"db_type": "duckdb", "file_path": "x", "credentials": 5}', "Invalid request: 'credentials' must be"),
    (b'{"db_type": "duckdb", "file_path": "x", "user": {"user_id": "u"}}', "Invalid request: 'user' must be"),
])
def test_a_malformed_connection_check_request_is_refused(server, raw, message):
    status, error = server.error("POST", "/connection-check", raw=raw,
                                 headers={"Authorization": "Bearer " + server.token})
    assert status == 400 and error.startswith(message)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_the_server_stops_cleanly_on_a_signal(tmp_path, sig):
    srv = Server(tmp_path)
    assert srv.call("GET", "/databases")[0] == 200
    assert srv.stop(sig) == 0
    out = srv.out_path.read_text()
    assert out.rstrip().endswith("velmora: stopped")
    assert "Traceback" not in srv.err_path.read_text()
    # The engines are closed: the database file can be opened for writing again.
    duckdb.connect(str(tmp_path / "shop.duckdb")).close()
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(srv.url + "/databases", timeout=2)


def test_an_ini_file_of_ones_own_is_served(tmp_path, make_duckdb):
    make_duckdb("local.duckdb")  # in tmp_path, named relative to the INI file below
    ini = tmp_path / "own.ini"
    ini.write_text(
        "[velmora]\n"
        "sqlalchemy_vlm.duckdb.config.enable_external_access = true\n"
        "[database:local]\ndb_name = local.duckdb\n"
        "[database:cloud]\ndb_name = md:sales\ntoken = not-a-real-token\n")
    srv = Server(tmp_path, "--ini", str(ini))
    try:
        status, payload, _ = srv.call("GET", "/databases")
        assert status == 200
        assert [(d["id"], d["kind"], d["access_mode"], d["name"]) for d in payload["databases"]] == [
            ("local", "file", "READ_WRITE", "local.duckdb"),
            ("cloud", "motherduck", "READ_WRITE", "md:sales"),
        ]
        assert [r["name"] for r in rows(srv, "local", "t")] == ["a", "b"]
        # No [server] section: no administrator, no connection check.
        assert srv.error("POST", "/connection-check", body={"db_type": "duckdb", "file_path": ":memory:x"}) == (
            403, "The connection check is off: this server has no admin_token")
    finally:
        assert srv.stop() == 0
    assert ("Overriding DuckDB config option 'enable_external_access' for database 'local' in INI, "
            "setting to false") in srv.err_path.read_text()


@pytest.mark.parametrize("section, message", [
    ("[database:x]\ndb_name = sqlite:/etc/x\n",
     "database 'x': The 'sqlite:' prefix is not allowed in a connection string"),
    ("[database:x]\ndb_name = missing.duckdb\n", "database 'x': Invalid DuckDB file."),
    ("[database:x]\ndb_name = md:sales\n", "database 'x': Missing database credentials for autoload."),
    ("[database:x]\ndb_name = x.duckdb\nworkers = 2\n", "[database:x]: unknown key(s) workers"),
    ("[velmora]\nvlm_settings = x\n[database:x]\ndb_name = x.duckdb\n",
     "[velmora] takes sqlalchemy_vlm.* keys only, not: vlm_settings"),
    ("[server]\nadmin_token = short\n[database:x]\ndb_name = :memory:x\n",
     "[server]: admin_token must be at least 16 characters"),
    ("[server]\ncheck_dirs = no/such/dir\n[database:x]\ndb_name = :memory:x\n",
     "[server]: check_dirs: no/such/dir is not a directory"),
    ("[server]\nport = 1\n[database:x]\ndb_name = :memory:x\n", "[server]: unknown key(s) port"),
    ("[database:x]\ndb_name = :memory:x\nread_only = true\n",
     "[database:x]: read_only applies to database files only"),
    ("[database:x]\ndb_name = :memory:x\nread_only = perhaps\n",
     "[database:x]: read_only must be true or false"),
])
def test_an_ini_file_that_cannot_be_served_stops_the_start(tmp_path, section, message):
    ini = tmp_path / "bad.ini"
    ini.write_text(section)
    proc = launch(tmp_path, "--ini", str(ini))
    assert proc.wait(timeout=STOP_TIMEOUT) == 2
    assert "velmora: {}\n".format(message) in (tmp_path / "server.err").read_text()
    assert "serving on" not in (tmp_path / "server.out").read_text()


def _raw(server, request, body_chunks=()):
    """The status line and body of a raw HTTP exchange (bytes the client libraries would not send)."""
    import socket
    import urllib.parse

    from server_support import strict_json

    address = urllib.parse.urlsplit(server.url)
    with socket.create_connection((address.hostname, address.port), timeout=ANSWER_TIMEOUT) as sock:
        sock.sendall(request)
        for chunk in body_chunks:
            try:
                sock.sendall(chunk)
            except OSError:  # the server answered and closed without reading on
                break
        data = b""
        while True:
            part = sock.recv(65536)
            if not part:
                break
            data += part
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"content-type: application/json" in head.lower(), head
    return int(head.split()[1]), strict_json(body)


@pytest.mark.parametrize("request_bytes, status, message", [
    (b"GET /databases/\xff/tables HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400, "Bad Request: Bad URI"),
    (b"GET /databases?x=\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400, "Bad Request: Bad URI"),
    (b"GET /databases?x=%FF%FE HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400,
     "The query string is not valid UTF-8"),
    # Refused on the headers, before a byte of the body is read.
    (b"POST /connection-check HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n", 413,
     "Request Entity Too Large: exceeds max_body of 1048576"),
    (b"POST /connection-check HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\nConnection: close\r\n\r\n"
     + b"x" * 70000, 413, "The body is larger than 65536 bytes"),
])
def test_bad_requests_on_the_wire_get_the_json_error_shape(server, request_bytes, status, message):
    assert _raw(server, request_bytes) == (status, {"error": message})


def test_a_streamed_body_is_cut_off_at_the_limit(server):
    chunk = b"x" * 100000
    chunks = [b"%x\r\n" % len(chunk) + chunk + b"\r\n"] * 50  # 5 MB, never all sent
    status, payload = _raw(server, b"POST /connection-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                           chunks)
    assert status == 413 and payload["error"].startswith("Request Entity Too Large")
