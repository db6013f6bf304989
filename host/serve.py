"""Serve DuckDB databases over HTTP.

    ./dev demo [--dir DIR] [--host HOST] [--port PORT] [--threads N]   write a sample and serve it
    ./dev demo --ini FILE [--host HOST] [--port PORT] [--threads N]    serve the databases an INI file lists

Without --ini, a sample is written to DIR (default: build/demo in the
repository; its sample files are replaced on every start): a shop database
of related tables (with a view, a second schema and a table of every
DuckDB type), a copy of it opened read-only, and the INI file listing both
and an in-memory database, with a fresh administrator token for the
connection check. The server listens on HOST:PORT (default 127.0.0.1:6543;
port 0 picks a free one), serving N requests at once (default 16), until
Ctrl-C or SIGTERM, then closes its engines and exits with status 0.
"""
import argparse
import json
import logging
import os
import secrets
import shutil
import signal
import sys
import time
import warnings

# Pyramid still imports pkg_resources; its deprecation notice is not ours.
warnings.filterwarnings("ignore", message="pkg_resources is deprecated")
# Reflecting a table for a query reads no indexes; duckdb_engine says so on every table.
warnings.filterwarnings("ignore", message="duckdb-engine doesn't yet support reflection on indices")
# A type that SQLAlchemy's reflection does not know is still served, by DuckDB's own type.
warnings.filterwarnings("ignore", message="Did not recognize type")
warnings.filterwarnings("ignore", message=r"PostgreSQL format_type\(\) returned NULL")

import duckdb  # noqa: E402
import waitress  # noqa: E402
import waitress.utilities  # noqa: E402

from velmora.dbproxies.duckdb_vlm import patches  # noqa: E402
from velmora_server import app as server_app  # noqa: E402
from velmora_server import errors as server_errors  # noqa: E402
from velmora_server import db  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DIR = os.path.join(ROOT, "build", "demo")
HOST = "127.0.0.1"
DEFAULT_PORT = 6543
# Requests served at once. A request holds the interpreter only while Python
# runs; DuckDB runs its queries without it, so more requests than cores can
# make progress together.
DEFAULT_THREADS = 16

SHOP_SQL = """
CREATE TABLE customers (
    id INTEGER PRIMARY KEY,
    name VARCHAR NOT NULL,
    country VARCHAR DEFAULT 'NL',
    joined DATE NOT NULL DEFAULT DATE '2024-01-01'
);
COMMENT ON TABLE customers IS 'People and companies who order';
COMMENT ON COLUMN customers.country IS 'ISO country code';

CREATE TABLE products (
    sku VARCHAR PRIMARY KEY,
    title VARCHAR NOT NULL UNIQUE,
    price DECIMAL(10, 2) NOT NULL DEFAULT 0,
    in_stock BOOLEAN NOT NULL DEFAULT true
);
COMMENT ON COLUMN products.price IS 'Unit price in euros';

CREATE TABLE orders (
    id INTEGER PRIMARY KEY,
    customer_id INTEGER NOT NULL REFERENCES customers (id),
    placed TIMESTAMP NOT NULL DEFAULT TIMESTAMP '2024-01-01 00:00:00',
    note VARCHAR
);

CREATE TABLE order_lines (
    order_id INTEGER NOT NULL REFERENCES orders (id),
    line INTEGER NOT NULL,
    sku VARCHAR NOT NULL REFERENCES products (sku),
    quantity INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (order_id, line)
);
COMMENT ON COLUMN order_lines.quantity IS 'Units ordered';

CREATE TABLE shipments (
    id INTEGER PRIMARY KEY,
    order_id INTEGER NOT NULL,
    line INTEGER NOT NULL,
    carrier VARCHAR DEFAULT 'post',
    FOREIGN KEY (order_id, line) REFERENCES order_lines (order_id, line)
);

CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    kind VARCHAR NOT NULL,
    happened TIMESTAMP NOT NULL
);

INSERT INTO customers VALUES
    (1, 'Ada', 'GB', DATE '2023-03-01'),
    (2, 'Linus', 'FI', DATE '2023-06-15'),
    (3, 'Grace', DEFAULT, DEFAULT),
    (4, 'Edsger', 'NL', DATE '2024-02-29');
INSERT INTO products VALUES
    ('A-1', 'Anvil', 12.50, true),
    ('B-2', 'Bucket', 3.20, true),
    ('C-3', 'Crate', 99.00, false),
    ('D-4', 'Drum', 45.00, DEFAULT);
INSERT INTO orders VALUES
    (10, 1, TIMESTAMP '2024-03-01 09:30:00', 'first order'),
    (11, 1, DEFAULT, NULL),
    (12, 2, TIMESTAMP '2024-04-02 17:05:00', 'gift');
INSERT INTO order_lines VALUES
    (10, 1, 'A-1', 2),
    (10, 2, 'B-2', 1),
    (11, 1, 'A-1', 5),
    (12, 1, 'C-3', DEFAULT);
INSERT INTO shipments VALUES (100, 10, 1, 'rail');
INSERT INTO events
    SELECT i, CASE WHEN i % 3 = 0 THEN 'login' ELSE 'view' END,
           TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (i) MINUTE
    FROM range(250) AS r(i);

CREATE VIEW customer_orders AS
    SELECT c.name, o.id AS order_id, o.placed FROM customers c JOIN orders o ON o.customer_id = c.id;

CREATE SCHEMA archive;
CREATE TABLE archive.orders (id INTEGER PRIMARY KEY, note VARCHAR);
INSERT INTO archive.orders VALUES (1, 'archived 2023'), (2, 'archived 2022');

CREATE TABLE "notes/2024" (id INTEGER PRIMARY KEY, "text.body" VARCHAR);
INSERT INTO "notes/2024" VALUES (1, 'a table whose name has a slash');

CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE measurements (
    id INTEGER PRIMARY KEY,
    big BIGINT, ubig UBIGINT, huge HUGEINT, uhuge UHUGEINT,
    real FLOAT, dbl DOUBLE, amount DECIMAL(18, 4), wide DECIMAL(38, 0),
    day DATE, stamp TIMESTAMP, stamp_ns TIMESTAMP_NS, stamp_ms TIMESTAMP_MS, stamp_s TIMESTAMP_S, stamp_tz TIMESTAMPTZ,
    clock TIME, clock_tz TIMETZ, span INTERVAL,
    raw BLOB, uid UUID, mood mood, bits BIT, doc JSON,
    tags VARCHAR[], point STRUCT(x DOUBLE, y DOUBLE), attrs MAP(VARCHAR, INTEGER), triple INTEGER[3],
    num BIGNUM, choice UNION(i INTEGER, s VARCHAR)
);
INSERT INTO measurements VALUES
    (1, 9007199254740993, 18446744073709551615, 170141183460469231731687303715884105727,
     340282366920938463463374607431768211455,
     'nan', 'inf', 12345678901234.5678, 99999999999999999999999999999999999999,
     'infinity', '-infinity', '2024-01-02 03:04:05.123456789', '2024-01-02 03:04:05.123',
     '2024-01-02 03:04:05', '2024-01-02 03:04:05+00',
     '12:34:56.789', '12:34:56+02:30', INTERVAL '1 year 2 months 3 days 04:05:06.000007',
     from_hex('00ff'), 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'happy', '10110', '{"k": [1, 2]}',
     ['a', 'b'], {'x': 1.5, 'y': -2.0}, MAP {'one': 1}, [1, 2, 3],
     '-123456789012345678901234567890123456789012345678901234567890', union_value(i := 5)),
    (2, -9223372036854775808, 0, -170141183460469231731687303715884105728, 0,
     '-inf', -0.0, -0.0001, 0, '5000-01-01 (BC)', '2024-02-29 23:59:59.999999', '-infinity', NULL,
     NULL, 'infinity', '00:00:00', NULL, INTERVAL '-3 days', ''::BLOB, NULL, 'sad', '0', 'null',
     [], {'x': 'nan', 'y': 1e300}, MAP {}, [NULL, 0, -1], '0', union_value(s := 'x')),
    (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
"""

INI_TEMPLATE = """\
# Databases published by the velmora DuckDB sample server (host/serve.py).
# Written by serve.py; replaced on every start.

[velmora]
# Keys here are handed to the back end as INI settings. An attempt to loosen
# the lock-down, such as
#   sqlalchemy_vlm.duckdb.config.enable_external_access = true
# is overridden (and logged) by the back end.
sqlalchemy_vlm.duckdb.config.threads = 2

[server]
# POST /connection-check with "Authorization: Bearer <admin_token>"; a new
# token on every start of the sample. Database files of a check must lie in
# one of check_dirs (one a line, relative to this file); MotherDuck checks
# would reach the network and are off.
admin_token = {admin_token}
check_dirs = .
check_motherduck = false

[database:shop]
db_name = shop.duckdb
desc = Sample shop: customers, products, orders, order lines, shipments, events, measurements

[database:shop_readonly]
db_name = shop_readonly.duckdb
desc = A copy of the shop, opened read-only
# The back end decides the access mode from the file's permissions (a file,
# WAL or directory that the server's user cannot write is opened read-only,
# which cannot be shown when the server runs as root); read_only = true
# makes the server open it read-only in any case.
read_only = true

[database:scratch]
db_name = :memory:scratch
desc = An empty in-memory database
"""


def write_sample(directory, admin_token):
    """Writes the sample databases and their INI file; returns the INI path."""
    os.makedirs(directory, exist_ok=True)
    shop = os.path.join(directory, "shop.duckdb")
    twin = os.path.join(directory, "shop_readonly.duckdb")
    ini = os.path.join(directory, "velmora.ini")
    for path in (shop, shop + ".wal", twin, twin + ".wal"):
        if os.path.exists(path):
            os.remove(path)
    con = duckdb.connect(shop)
    try:
        con.execute(SHOP_SQL)
    finally:
        con.close()
    shutil.copyfile(shop, twin)
    with open(ini, "w", encoding="utf-8") as f:
        f.write(INI_TEMPLATE.format(admin_token=admin_token))
    return ini


def curl_lines(url, sample=True):
    if not sample:
        return ["curl -s {}/databases".format(url), "curl -s {}/databases/<id>/tables".format(url)]
    return [
        "curl -s {}/databases".format(url),
        "curl -s {}/databases/shop/tables/customers".format(url),
        "curl -s '{}/databases/shop/tables/customers/rows?country=NL&order_by=name&desc'".format(url),
        "curl -s {}/databases/shop/tables/measurements/rows".format(url),
        "curl -s '{}/databases/shop/tables/events/rows?limit=5&offset=20'".format(url),
        "curl -s -X DELETE -w '%{{http_code}}\\n' '{}/databases/shop/tables/order_lines/rows?order_id=10&line=2'"
        .format(url),
        "curl -s -X DELETE '{}/databases/shop/tables/customers/rows?id=1'".format(url),
        "curl -s -X DELETE '{}/databases/shop_readonly/tables/customers/rows?id=4'".format(url),
    ]


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="serve.py", description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--dir", default=None,
                        help="where the sample is written (default: {})".format(DEFAULT_DIR))
    source.add_argument("--ini", default=None, help="serve the databases this INI file lists; write no sample")
    parser.add_argument("--host", default=HOST,
                        help="address to listen on (default {}; 0.0.0.0 for every interface)".format(HOST))
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port (default {}; 0 picks a free one)".format(DEFAULT_PORT))
    parser.add_argument("--threads", type=int, default=DEFAULT_THREADS,
                        help="requests served at once (default {})".format(DEFAULT_THREADS))
    args = parser.parse_args(argv)
    if not 1 <= args.threads <= 256:
        parser.error("--threads must be from 1 to 256")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    return args


def _waitress_error_as_json(self, ident=None):
    """waitress's own answers (a request line that is not valid, a body
    beyond max_request_body_size, ...) in the server's one error shape."""
    body = json.dumps({"error": "{}: {}".format(self.reason, " ".join(str(self.body).split()))}).encode()
    return "{} {}".format(self.code, self.reason), [("Content-Type", "application/json")], body


def _stop(signum, frame):
    # waitress's main loop ends on KeyboardInterrupt and shuts its threads down.
    raise KeyboardInterrupt


# How long a stop waits for the requests in progress before waitress's own
# wait; each is interrupted at its next statement long before that.
STOP_WAIT = 10


def stop_requests(server, databases):
    """Ends the requests in progress: the threads take no new one, and closing
    the databases interrupts the statements running on them. A request still
    in Python when a database is closed reopens it, so closing is repeated
    until the threads are gone."""
    dispatcher = server.task_dispatcher
    dispatcher.set_thread_count(0)
    deadline = time.monotonic() + STOP_WAIT
    while dispatcher.threads and time.monotonic() < deadline:
        db.close_databases(databases)
        time.sleep(0.05)


def main(argv=None):
    args = parse_args(argv)
    waitress.utilities.Error.to_response = _waitress_error_as_json
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s: %(message)s")
    for handler in logging.getLogger().handlers:
        handler.addFilter(server_errors.ClientErrorLevels())
    # Both stop the server, also when SIGINT came in ignored (a shell's background job).
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    try:
        status = serve(args)
    except KeyboardInterrupt:  # stopped before the server was listening
        status = 0
    if status == 0:
        print("velmora: stopped", flush=True)
    return status


def serve(args):
    # Before any DuckDB connection is opened: MotherDuck connections and reflection.
    patches.patch_duckdb()
    if args.ini:
        ini = args.ini
    else:
        ini = write_sample(args.dir or DEFAULT_DIR, secrets.token_urlsafe(24))
        print("velmora: sample written to {}".format(os.path.dirname(ini)), flush=True)
    try:
        settings, options, entries = db.read_ini(ini)
        databases = db.open_databases(settings, entries)
    except db.ConfigError as e:
        print("velmora: {}".format(e), file=sys.stderr, flush=True)
        return 2
    try:
        try:
            server = waitress.create_server(
                server_app.make_app(databases, settings, options), host=args.host, port=args.port,
                threads=args.threads,
                # Bodies beyond this are refused by waitress before they are read; the
                # application refuses those beyond its own, smaller limit with a JSON error.
                max_request_body_size=1024 * 1024, clear_untrusted_proxy_headers=True)
        except OSError as e:  # the port is taken, say
            print("velmora: cannot listen on {}:{}: {}".format(args.host, args.port, e.strerror or e),
                  file=sys.stderr, flush=True)
            return 2
        shown_host = "[{}]".format(args.host) if ":" in args.host else args.host
        url = "http://{}:{}".format(shown_host, server.effective_port)
        print("velmora: serving {} database(s) from {}".format(len(databases), ini))
        for database in databases.values():
            print("  {:<16} {:<10} {:<10} {}".format(database.db_id, database.kind, database.access_mode,
                                                     database.db_name.split("?", 1)[0]))
        print("velmora: serving on {}".format(url))
        print("try:")
        for line in curl_lines(url, sample=not args.ini):
            print("  " + line)
        if options.admin_token and not args.ini:
            print("  curl -s -X POST -H 'Authorization: Bearer {}' -d '{{\"db_type\": \"duckdb\", "
                  "\"file_path\": \"{}\"}}' {}/connection-check".format(
                      options.admin_token, os.path.join(os.path.dirname(os.path.abspath(ini)), "shop.duckdb"), url))
        print("velmora: pages for a browser at {}/ui/".format(url))
        print("velmora: Ctrl-C stops the server", flush=True)
        try:
            server.run()  # waitress ends its loop on KeyboardInterrupt and stops its threads
        finally:
            stop_requests(server, databases)
            server.close()
    finally:
        db.close_databases(databases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
