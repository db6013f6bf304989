"""Serve DuckDB databases over HTTP on loopback.

    ./dev demo [--dir DIR] [--port PORT]     write a sample and serve it
    ./dev demo --ini FILE [--port PORT]      serve the databases an INI file lists

Without --ini, a sample is written to DIR (default: build/demo in the
repository; its sample files are replaced on every start): a shop database
of related tables, a copy of it that the back end opens read-only, and the
INI file listing both and an in-memory database. The server listens on
127.0.0.1:PORT (default 6543; 0 picks a free port) until Ctrl-C or SIGTERM,
then closes its engines and exits with status 0.
"""
import argparse
import logging
import os
import shutil
import signal
import sys
import warnings

# Pyramid still imports pkg_resources; its deprecation notice is not ours.
warnings.filterwarnings("ignore", message="pkg_resources is deprecated")
# Reflecting a table for a query reads no indexes; duckdb_engine says so on every table.
warnings.filterwarnings("ignore", message="duckdb-engine doesn't yet support reflection on indices")

import duckdb  # noqa: E402
import waitress  # noqa: E402

from velmora.dbproxies.duckdb_vlm import patches  # noqa: E402
from velmora_server import app as server_app  # noqa: E402
from velmora_server import db  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DIR = os.path.join(ROOT, "build", "demo")
HOST = "127.0.0.1"
DEFAULT_PORT = 6543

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
    title VARCHAR NOT NULL,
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

[database:shop]
db_name = shop.duckdb
desc = Sample shop: customers, products, orders, order lines, shipments, events

[database:shop_readonly]
db_name = shop_readonly.duckdb
desc = A copy of the shop, opened read-only
# Read-only, and decided so by the back end: the server declares two worker
# processes for this database and hands them to the back end as its process
# registry. DuckDB lets one process at most write to a file, so the back end
# opens the file READ_ONLY. (This sample server runs one process; the setting
# is the declaration a multi-worker deployment would make. A file, WAL or
# directory that the server's user cannot write is opened read-only too, but
# that cannot be shown when the server runs as root.)
worker_processes = 2

[database:scratch]
db_name = :memory:scratch
desc = An empty in-memory database
"""


def write_sample(directory):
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
        f.write(INI_TEMPLATE)
    return ini


def curl_lines(url, sample=True):
    if not sample:
        return ["curl -s {}/databases".format(url), "curl -s {}/databases/<id>/tables".format(url)]
    return [
        "curl -s {}/databases".format(url),
        "curl -s {}/databases/shop/tables/customers".format(url),
        "curl -s '{}/databases/shop/tables/events/rows?limit=5&offset=20'".format(url),
        "curl -s -X DELETE -w '%{{http_code}}\\n' '{}/databases/shop/tables/order_lines/rows?order_id=10&line=2'"
        .format(url),
        "curl -s -X DELETE '{}/databases/shop/tables/customers/rows?id=1'".format(url),
        "curl -s -X DELETE '{}/databases/shop_readonly/tables/customers/rows?id=4'".format(url),
        "curl -s -X POST -d '{{\"db_type\": \"duckdb\", \"file_path\": \"sqlite:/etc/x\"}}' {}/connection-check"
        .format(url),
    ]


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="serve.py", description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--dir", default=None,
                        help="where the sample is written (default: {})".format(DEFAULT_DIR))
    source.add_argument("--ini", default=None, help="serve the databases this INI file lists; write no sample")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port on {} (default {}; 0 picks a free one)".format(HOST, DEFAULT_PORT))
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    return args


def _stop(signum, frame):
    # waitress's main loop ends on KeyboardInterrupt and shuts its threads down.
    raise KeyboardInterrupt


def main(argv=None):
    args = parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s: %(message)s")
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
        ini = write_sample(args.dir or DEFAULT_DIR)
        print("velmora: sample written to {}".format(os.path.dirname(ini)), flush=True)
    try:
        settings, entries = db.read_ini(ini)
        databases = db.open_databases(settings, entries)
    except db.ConfigError as e:
        print("velmora: {}".format(e), file=sys.stderr, flush=True)
        return 2
    try:
        try:
            server = waitress.create_server(server_app.make_app(databases, settings), host=HOST, port=args.port)
        except OSError as e:  # the port is taken, say
            print("velmora: cannot listen on {}:{}: {}".format(HOST, args.port, e.strerror or e),
                  file=sys.stderr, flush=True)
            return 2
        url = "http://{}:{}".format(HOST, server.effective_port)
        print("velmora: serving {} database(s) from {}".format(len(databases), ini))
        for database in databases.values():
            print("  {id:<16} {kind:<10} {access_mode:<10} {db_name}".format(**database.describe()))
        print("velmora: serving on {}".format(url))
        print("try:")
        for line in curl_lines(url, sample=not args.ini):
            print("  " + line)
        print("velmora: Ctrl-C stops the server", flush=True)
        try:
            server.run()  # waitress ends its loop on KeyboardInterrupt and stops its threads
        finally:
            server.close()
    finally:
        db.close_databases(databases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
