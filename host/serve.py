"""Serve DuckDB databases over HTTP.

    ./dev demo [--dir DIR] [--host HOST] [--port PORT] [--threads N] [--workers N]   write a sample and serve it
    ./dev demo --ini FILE [--host HOST] [--port PORT] [--threads N] [--workers N]    serve what an INI file lists

Without --ini, a sample is written to DIR (default: build/demo in the
repository; its sample files are replaced on every start): a shop database
of related tables (with a view, a second schema and a table of every
DuckDB type), a copy of it opened read-only, and the INI file listing both
and an in-memory database, with a fresh administrator token for the
connection check. The directory is locked (DIR/velmora.lock) while it is
served: a second server on it stops with a message before it writes
anything. The server listens on HOST:PORT (default 127.0.0.1:6543; port 0
picks a free one), serving N requests at once (default 16), until Ctrl-C
or SIGTERM, then closes its engines and exits with status 0.

--workers N (or workers = N in the INI's [server] section; the option
wins) serves with N processes sharing one listening socket, each with its
own threads. The back end is then told of N processes and opens every
database file read-only (DuckDB lets one process only write to a file), so
deletes on files answer 403. This process starts the workers, waits until
each listens, and watches them: a worker that exits is reported and
replaced, and when workers exit more than MAX_RESTARTS times within
RESTART_WINDOW seconds the server stops with status 1. Ctrl-C or SIGTERM
here stops every worker (each ends the requests it is serving) and exits
with status 0; a worker whose parent is gone stops as well. One process
(N = 1) is the default.
"""
import argparse
import ctypes
import errno
import fcntl
import json
import logging
import mmap
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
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
from velmora_server import hostobjects  # noqa: E402

SERVE = os.path.abspath(__file__)
ROOT = os.path.dirname(os.path.dirname(SERVE))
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
# Written by serve.py; replaced on every start (never while another server
# holds velmora.lock, the lock of this directory).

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
# workers = 4 serves with four processes sharing the port (as does
# ./dev demo --workers 4, which wins over this key); every database file is
# then opened read-only, so deletes answer 403.
workers = 1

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


LOCK_NAME = "velmora.lock"


class DirectoryInUse(Exception):
    """Another server holds the lock of a sample directory."""


def lock_directory(directory):
    """Takes the lock of a sample directory for as long as the descriptor
    returned stays open (in this process or in a worker given it): an
    exclusive flock of DIR/velmora.lock, which belongs to the open file and
    not to the process, so no other descriptor's close drops it. The file
    then holds this process's id. Raises DirectoryInUse, naming the holder's
    id, when another server holds it; the file is left as it is."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, LOCK_NAME)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
        os.close(fd)
        if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise
        raise DirectoryInUse("{} is being served by another server{}; stop it first, or give "
                             "another --dir".format(directory, " (pid {})".format(holder) if holder.isdigit()
                                                    else "")) from None
    except BaseException:
        os.close(fd)
        raise
    os.ftruncate(fd, 0)
    os.pwrite(fd, "{}\n".format(os.getpid()).encode(), 0)
    return fd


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
                        help="requests served at once, in each process (default {})".format(DEFAULT_THREADS))
    parser.add_argument("--workers", type=int, default=None,
                        help="server processes sharing the port (default: the INI's [server] workers, else 1); "
                             "with more than one, every database file opens read-only")
    # How this process starts a worker of its own (never given by hand).
    for name in ("--worker", "--listen-fd", "--ready-fd", "--parent", "--balance-fd"):
        parser.add_argument(name, type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if not 1 <= args.threads <= 256:
        parser.error("--threads must be from 1 to 256")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 0 to 65535")
    if args.workers is not None and not 1 <= args.workers <= db.MAX_WORKERS:
        parser.error("--workers must be from 1 to {}".format(db.MAX_WORKERS))
    if args.worker is not None and (args.ini is None or args.listen_fd is None or args.workers is None):
        parser.error("--worker is given by the server to the processes it starts")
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
    tag = "" if args.worker is None else "[worker {}] ".format(args.worker)
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s: " + tag + "%(message)s")
    for handler in logging.getLogger().handlers:
        handler.addFilter(server_errors.ClientErrorLevels())
    if args.worker is not None:
        # The server that started this worker stops it with SIGTERM; a Ctrl-C
        # at the terminal reaches that server, which passes it on as SIGTERM.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, _stop)
        try:
            return serve_worker(args)
        except KeyboardInterrupt:  # stopped before it was listening
            return 0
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


def process_ids(workers):
    """The server's processes as the back end is told of them: more than one
    makes it open every database file read-only."""
    if workers == 1:
        return hostobjects.SERVER_PROCESSES
    return tuple("velmora-worker-{}".format(n) for n in range(1, workers + 1))


def serve(args):
    # Before any DuckDB connection is opened: MotherDuck connections and reflection.
    patches.patch_duckdb()
    lock = None
    try:
        if args.ini:
            ini = args.ini
        else:
            directory = args.dir or DEFAULT_DIR
            try:
                lock = lock_directory(directory)
            except (DirectoryInUse, OSError) as e:
                print("velmora: {}".format(e), file=sys.stderr, flush=True)
                return 2
            ini = write_sample(directory, secrets.token_urlsafe(24))
            print("velmora: sample written to {}".format(os.path.dirname(ini)), flush=True)
        try:
            settings, options, entries = db.read_ini(ini)
            workers = args.workers or options.workers
            databases = db.open_databases(settings, entries, process_ids(workers))
        except db.ConfigError as e:
            print("velmora: {}".format(e), file=sys.stderr, flush=True)
            return 2
        if workers == 1:
            return serve_one(args, ini, settings, options, databases)
        # This process only starts and watches the workers; each prepares the
        # databases anew (the same decisions: the same INI, the same processes).
        db.close_databases(databases)
        return serve_workers(args, ini, options, databases, workers, lock)
    finally:
        if lock is not None:
            os.close(lock)


def create_server(args, databases, settings, options, **where):
    return waitress.create_server(
        server_app.make_app(databases, settings, options), threads=args.threads,
        # Bodies beyond this are refused by waitress before they are read; the
        # application refuses those beyond its own, smaller limit with a JSON error.
        max_request_body_size=1024 * 1024, clear_untrusted_proxy_headers=True, **where)


def cannot_listen(args, e):
    print("velmora: cannot listen on {}:{}: {}".format(args.host, args.port, e.strerror or e),
          file=sys.stderr, flush=True)
    return 2


def announce(args, ini, options, databases, port):
    shown_host = "[{}]".format(args.host) if ":" in args.host else args.host
    url = "http://{}:{}".format(shown_host, port)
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


def serve_one(args, ini, settings, options, databases):
    try:
        try:
            server = create_server(args, databases, settings, options, host=args.host, port=args.port)
        except OSError as e:  # the port is taken, say
            return cannot_listen(args, e)
        announce(args, ini, options, databases, server.effective_port)
        print("velmora: Ctrl-C stops the server", flush=True)
        try:
            server.run()  # waitress ends its loop on KeyboardInterrupt and stops its threads
        finally:
            stop_requests(server, databases)
            server.close()
    finally:
        db.close_databases(databases)
    return 0


# ------------------------------------------------------------- workers --

# Workers that exit more often than this within RESTART_WINDOW seconds stop
# the server: something keeps them from serving, and starting them again
# would only hide it.
MAX_RESTARTS = 5
RESTART_WINDOW = 60.0
# How often the server looks for a worker that has exited, in seconds.
WATCH_INTERVAL = 0.2
# How long a stop waits for the workers beyond their own wait for the
# requests they serve; a worker still there then is killed.
WORKER_STOP_WAIT = STOP_WAIT + 20


class WorkerFailed(Exception):
    pass


def listening_socket(host, port):
    """The one listening socket the workers share, bound as waitress binds its own."""
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                         flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(address)
        sock.listen(1024)
    except BaseException:
        sock.close()
        raise
    return sock


def exit_text(status):
    return "was killed by signal {}".format(-status) if status < 0 else "exited with status {}".format(status)


class Workers:
    """The worker processes: each runs this script with --worker, is handed
    the listening socket (and the directory's lock, so that the lock is held
    while any of them serves), and tells through a pipe when it listens."""

    def __init__(self, args, ini, sock, count, lock):
        self.args = args
        self.ini = os.path.abspath(ini)
        self.sock = sock
        self.count = count
        self.lock = lock
        self.procs = {}  # worker number -> Popen
        self.exits = []  # monotonic times of unexpected exits
        # The table in which each worker writes how many connections it serves (Balance).
        self.balance = os.memfd_create("velmora-workers")
        os.ftruncate(self.balance, Balance.SLOT.size * count)

    def _spawn(self, number, ready=None):
        command = [sys.executable, SERVE, "--worker", str(number), "--workers", str(self.count),
                   "--ini", self.ini, "--listen-fd", str(self.sock.fileno()),
                   "--threads", str(self.args.threads), "--parent", str(os.getpid()),
                   "--balance-fd", str(self.balance)]
        keep = [self.sock.fileno(), self.balance]
        if self.lock is not None:
            keep.append(self.lock)
        if ready is not None:
            command += ["--ready-fd", str(ready)]
            keep.append(ready)
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, pass_fds=keep)
        self.procs[number] = proc
        return proc

    def start(self):
        """Starts every worker; returns once each one listens. Raises
        WorkerFailed when one exits first."""
        pipes = {}
        try:
            for number in range(1, self.count + 1):
                read, write = os.pipe()
                pipes[number] = read
                try:
                    self._spawn(number, ready=write)
                finally:
                    os.close(write)
            for number, read in pipes.items():
                said = b""
                while True:
                    chunk = os.read(read, 64)
                    if not chunk:
                        break
                    said += chunk
                if said != b"ready\n":
                    proc = self.procs[number]
                    proc.wait()
                    raise WorkerFailed("worker {} (pid {}) {} before it listened".format(
                        number, proc.pid, exit_text(proc.returncode)))
        finally:
            for read in pipes.values():
                os.close(read)

    def pids(self):
        return [self.procs[n].pid for n in sorted(self.procs)]

    def watch(self):
        """Replaces the workers that exit, until a signal ends the wait (as
        KeyboardInterrupt); returns 1 when they exit too often."""
        while True:
            time.sleep(WATCH_INTERVAL)
            for number, proc in sorted(self.procs.items()):
                if proc.poll() is None:
                    continue
                now = time.monotonic()
                self.exits = [t for t in self.exits if t > now - RESTART_WINDOW] + [now]
                if len(self.exits) > MAX_RESTARTS:
                    print("velmora: worker {} (pid {}) {}; workers exited {} times within {:.0f} s, "
                          "stopping".format(number, proc.pid, exit_text(proc.returncode), len(self.exits),
                                            RESTART_WINDOW), file=sys.stderr, flush=True)
                    return 1
                new = self._spawn(number)
                print("velmora: worker {} (pid {}) {}; started it again as pid {}".format(
                    number, proc.pid, exit_text(proc.returncode), new.pid), file=sys.stderr, flush=True)

    def stop(self):
        """SIGTERM to every worker, then waits for each (killing one that
        outstays WORKER_STOP_WAIT); returns the workers' exit texts that
        show a fault."""
        live = [p for p in self.procs.values() if p.poll() is None]
        for proc in live:
            try:
                proc.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + WORKER_STOP_WAIT
        faults = []
        for number, proc in sorted(self.procs.items()):
            try:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                faults.append("worker {} (pid {}) did not stop and was killed".format(number, proc.pid))
                continue
            if proc in live and proc.returncode != 0:
                faults.append("worker {} (pid {}) {}".format(number, proc.pid, exit_text(proc.returncode)))
        return faults


def serve_workers(args, ini, options, databases, count, lock):
    try:
        sock = listening_socket(args.host, args.port)
    except OSError as e:
        return cannot_listen(args, e)
    workers = Workers(args, ini, sock, count, lock)
    status = 0
    try:
        try:
            workers.start()
        except WorkerFailed as e:
            print("velmora: {}".format(e), file=sys.stderr, flush=True)
            status = 2
            return status
        announce(args, ini, options, databases, sock.getsockname()[1])
        print("velmora: {} worker processes share the port, pids {}; every database file is open "
              "read-only".format(count, " ".join(str(pid) for pid in workers.pids())))
        print("velmora: Ctrl-C stops the server", flush=True)
        status = workers.watch()
        return status
    finally:
        # A second Ctrl-C or SIGTERM does not cut the stop short: the workers
        # are ending their requests.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for fault in workers.stop():
            print("velmora: {}".format(fault), file=sys.stderr, flush=True)
        sock.close()
        os.close(workers.balance)


class Balance:
    """Spreads the connections over the workers. Each worker that shares the
    listening socket would take a new connection when it is free to accept,
    so at the start of a burst the connections fall on the workers as
    chance has it (3 on one, 1 on another), and a keep-alive client stays
    with its worker: one worker is then bound by its interpreter lock while
    another idles. Each worker writes into a table shared by all (a memfd
    the server hands them) how many connections it serves and when it last
    looked, and takes part in accepting only while it serves no more than
    the least busy of them. A worker that has not looked for STALE seconds
    (stopped, ended, not started yet) does not count: waitress's loop looks
    at least once a second, whatever it is doing."""

    SLOT = struct.Struct("=qd")  # connections, time.monotonic() of the last look
    STALE = 2.5

    def __init__(self, fd, count, number):
        self.table = mmap.mmap(fd, self.SLOT.size * count)
        self.count = count
        self.offset = self.SLOT.size * (number - 1)

    def install(self, server):
        """Makes waitress's ``server`` accept only while its worker is among the least busy."""
        readable = server.readable
        fixed = len(server._map)  # the listening socket and waitress's trigger: no connections

        def balanced():
            if not readable():
                return False
            mine = len(server._map) - fixed
            now = time.monotonic()
            self.SLOT.pack_into(self.table, self.offset, mine, now)
            for number in range(self.count):
                theirs, seen = self.SLOT.unpack_from(self.table, self.SLOT.size * number)
                if theirs < mine and now - seen < self.STALE:
                    return False
            return True

        server.readable = balanced


PR_SET_PDEATHSIG = 1


def _stop_with_parent(parent):
    """Asks the kernel for SIGTERM when the server that started this worker
    ends (Linux); returns False when it has ended already."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    return parent is None or os.getppid() == parent


def serve_worker(args):
    """One worker: serves on the socket it was handed until SIGTERM."""
    sock = socket.socket(fileno=args.listen_fd)
    if not _stop_with_parent(args.parent):
        return 0
    patches.patch_duckdb()
    try:
        settings, options, entries = db.read_ini(args.ini)
        databases = db.open_databases(settings, entries, process_ids(args.workers))
    except db.ConfigError as e:
        print("velmora: worker {}: {}".format(args.worker, e), file=sys.stderr, flush=True)
        return 2
    try:
        server = create_server(args, databases, settings, options, sockets=[sock])
        if args.balance_fd is not None:
            Balance(args.balance_fd, args.workers, args.worker).install(server)
        if args.ready_fd is not None:
            os.write(args.ready_fd, b"ready\n")
            os.close(args.ready_fd)
        try:
            server.run()  # waitress ends its loop on KeyboardInterrupt and stops its threads
        finally:
            # One stop at a time (the server's SIGTERM, and the kernel's should the server end meanwhile).
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            stop_requests(server, databases)
            server.close()
    finally:
        db.close_databases(databases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
