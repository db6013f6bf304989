#!/usr/bin/env python
"""Where one request of the sample server's load mix spends its time.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/server_profile.py [--loops N] [--kind KIND] [--top N]
    PYTHONPATH=... valgrind --tool=callgrind .venv/bin/python bench/server_profile.py --bare --kind page

The sample is written and opened as host/serve.py does it (the patches, the
INI file, the back end's engines, the Pyramid application), with more event
rows, so that every delete of a run finds its own row. For each kind of
request of bench/load.py's mix (the shop's table listing, a page of 5 event
rows, a delete of one event by id), the script

- times the request through waitress over a loopback keep-alive connection
  (one client in this process, no think time): what a client sees, with the
  client's own http.client work;
- times the same request on the WSGI application called directly: what is
  left without the HTTP server;
- runs the direct calls again on an application whose library calls are
  timed by layer (wall time, each layer without the layers inside it; see
  Layers), which a cProfile cannot do here: the package's compiled functions
  and DuckDB's time are not seen by it and land in their Python callers.

Last, the page's statement on a bare cursor, alone and beside one busy
Python thread, at the interpreter's switch interval and at 0.5 ms: what the
interpreter lock does to a DuckDB statement while other requests run Python.

--top N adds the N Python functions of most own CPU time per kind (cProfile).
With --bare it only runs the direct calls (for callgrind or perf).
Nothing here asserts a speed.
"""
import argparse
import cProfile
import http.client
import io
import os
import pstats
import sys
import tempfile
import threading
import time

import bench_paths  # noqa: F401 - first: it sets up the import path

import duckdb  # noqa: E402
import serve  # noqa: E402
import waitress  # noqa: E402
from velmora.dbproxies.duckdb_vlm import patches  # noqa: E402
from velmora_server import app as server_app  # noqa: E402
from velmora_server import db  # noqa: E402
from velmora_server.views import deletes as server_deletes  # noqa: E402
from velmora_server.views import rows as server_rows  # noqa: E402
from velmora_server.views import tables as server_tables  # noqa: E402

KINDS = ("listing", "page", "delete")


def request_of(kind, n):
    """(method, path, query) of the n-th request of ``kind``."""
    if kind == "listing":
        return "GET", "/databases/shop/tables", ""
    if kind == "page":
        return "GET", "/databases/shop/tables/events/rows", "limit=5&offset={}".format((n * 37) % 250)
    return "DELETE", "/databases/shop/tables/events/rows", "id={}".format(1000 + n)


def environ_of(method, path, query):
    return {
        "REQUEST_METHOD": method, "PATH_INFO": path, "QUERY_STRING": query, "SCRIPT_NAME": "",
        "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.1",
        "HTTP_HOST": "127.0.0.1", "wsgi.url_scheme": "http", "wsgi.input": io.BytesIO(b""),
        "wsgi.errors": sys.stderr, "wsgi.multithread": True, "wsgi.multiprocess": False,
        "wsgi.run_once": False, "wsgi.version": (1, 0), "CONTENT_LENGTH": "0",
    }


def call_app(app, method, path, query):
    status = []

    def start_response(s, headers, exc_info=None):
        status.append(s)

    body = b"".join(app(environ_of(method, path, query), start_response))
    return int(status[0].split()[0]), body


EXPECTED = {"listing": 200, "page": 200, "delete": 204}


LAYERS = ("DuckDB statements", "connection checkout and check-in", "patched connect", "SQLAlchemy session",
          "view bodies", "framework and WSGI")


class Layers:
    """Wall time of direct calls split by the layer that spends it, each
    layer's own time without the layers called inside it:

    - DuckDB statements: duckdb_engine's cursor execute and fetches, BEGIN and
      COMMIT/ROLLBACK: DuckDB running the statement, with the package's
      statement check and duckdb_engine's thin wrapper around it;
    - connection checkout and check-in: SQLAlchemy's pool (NullPool) handing
      out and taking back a connection, without the connect call;
    - patched connect: the package's compiled connect (a cursor of the kept
      root, sealed) with duckdb_engine's ConnectionWrapper;
    - SQLAlchemy session: Session.connection/execute/commit (the delete's ORM
      and Core work: compiling the DELETE, executing, the result);
    - view bodies: the host's views (parameter checks, cached statements,
      JSON forms of the rows);
    - framework and WSGI: the rest of the call (Pyramid, WebOb, the host's
      WSGI guard, the JSON renderer).
    """

    def __init__(self):
        self.own = dict.fromkeys(LAYERS, 0.0)
        self._stack = []
        self._undo = []

    def wrap(self, owner, name, layer, kind="method"):
        original = owner.__dict__[name]
        function = original.__func__ if kind == "classmethod" else original
        layers = self

        def timed(*args, **kwargs):
            layers._stack.append(0.0)
            started = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - started
                inner = layers._stack.pop()
                layers.own[layer] += elapsed - inner
                if layers._stack:
                    layers._stack[-1] += elapsed

        if kind == "view":
            def view(request):  # Pyramid reads a view's signature
                return timed(request)
            replacement = view
        elif kind == "classmethod":
            replacement = classmethod(timed)
        else:
            replacement = timed
        setattr(owner, name, replacement)
        self._undo.append((owner, name, original))
        return timed

    def undo(self):
        for owner, name, original in reversed(self._undo):
            setattr(owner, name, original)
        self._undo.clear()


def install_layers(layers, views):
    import duckdb_engine
    import sqlalchemy.engine.default
    import sqlalchemy.orm
    import sqlalchemy.pool.base

    statements = "DuckDB statements"
    layers.wrap(duckdb_engine.CursorWrapper, "execute", statements)
    original_getattr = duckdb_engine.CursorWrapper.__getattr__

    def fetches_timed(self, name):
        found = original_getattr(self, name)
        if name.startswith("fetch"):
            return layers.timed_call(found, statements)
        return found

    layers.timed_call = _timed_call(layers)
    duckdb_engine.CursorWrapper.__getattr__ = fetches_timed
    layers._undo.append((duckdb_engine.CursorWrapper, "__getattr__", original_getattr))
    layers.wrap(duckdb_engine.Dialect, "do_begin", statements)
    layers.wrap(sqlalchemy.engine.default.DefaultDialect, "do_commit", statements)
    layers.wrap(sqlalchemy.engine.default.DefaultDialect, "do_rollback", statements)
    layers.wrap(duckdb_engine.Dialect, "connect", "patched connect")
    fairy = sqlalchemy.pool.base._ConnectionFairy
    layers.wrap(fairy, "_checkout", "connection checkout and check-in", kind="classmethod")
    layers.wrap(fairy, "_checkin", "connection checkout and check-in")
    for name in ("connection", "execute", "commit", "close"):
        layers.wrap(sqlalchemy.orm.Session, name, "SQLAlchemy session")
    for module, name in views:
        layers.wrap(module, name, "view bodies", kind="view")
    return layers


def _timed_call(layers):
    def timed_call(function, layer):
        def call(*args, **kwargs):
            layers._stack.append(0.0)
            started = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - started
                inner = layers._stack.pop()
                layers.own[layer] += elapsed - inner
                if layers._stack:
                    layers._stack[-1] += elapsed
        return call
    return timed_call


def contention_table(path, repeats=40):
    """The page's statement on a bare DuckDB cursor of the sample's file,
    alone and while one other Python thread runs bytecode: DuckDB's Python
    client takes the interpreter lock again between the steps of a query, so
    a statement waits for whatever Python runs beside it."""
    page = ("SELECT events.id AS id, events.kind AS kind, CAST(events.happened AS VARCHAR) AS happened "
            "FROM events ORDER BY events.id LIMIT $1 OFFSET $2")
    print()
    print("| a 5-row page on a bare cursor (threads = 2) | alone | beside one busy Python thread |")
    print("|---|---:|---:|")
    con = duckdb.connect(path, config={"threads": 2})
    interval = sys.getswitchinterval()
    try:
        for switch in (interval, 0.0005):
            sys.setswitchinterval(switch)
            found = []
            for busy in (False, True):
                stop = threading.Event()

                def spin():
                    n = 0
                    while not stop.is_set():
                        n += 1

                spinner = threading.Thread(target=spin, daemon=True)
                if busy:
                    spinner.start()
                cur = con.cursor()
                times = []
                for _ in range(repeats):
                    t0 = time.perf_counter()
                    cur.execute(page, [5, 20])
                    cur.fetchall()
                    times.append(time.perf_counter() - t0)
                cur.close()
                stop.set()
                if busy:
                    spinner.join()
                found.append(sorted(times)[len(times) // 2])
            print("| switch interval {:.1f} ms | {:.2f} ms | {:.2f} ms |".format(
                switch * 1e3, found[0] * 1e3, found[1] * 1e3))
    finally:
        sys.setswitchinterval(interval)
        con.close()


class Server:
    """waitress on a free loopback port, serving ``app`` from a thread of this process."""

    def __init__(self, app, threads):
        self.server = waitress.create_server(app, host="127.0.0.1", port=0, threads=threads)
        self.port = self.server.effective_port
        self.thread = threading.Thread(target=self.server.run, daemon=True)
        self.thread.start()

    def close(self):
        self.server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loops", type=int, default=300, help="requests of each kind per measurement")
    parser.add_argument("--kind", choices=KINDS, action="append", help="only these kinds (repeatable)")
    parser.add_argument("--top", type=int, default=0, help="also print the N functions of most own time")
    parser.add_argument("--bare", action="store_true", help="direct calls only, no timing or profile")
    args = parser.parse_args()
    kinds = args.kind or list(KINDS)
    loops = args.loops
    patches.patch_duckdb()
    with tempfile.TemporaryDirectory() as workdir:
        ini = serve.write_sample(workdir, "x" * 24)
        # Rows for the deletes: ids from 1000 on, never touched by the pages' offsets below 250.
        deletes_needed = loops * (1 if args.bare else 4) + 10
        con = duckdb.connect(os.path.join(workdir, "shop.duckdb"))
        con.execute("INSERT INTO events SELECT i, 'bench', TIMESTAMP '2025-01-01' FROM range(1000, ?) r(i)",
                    [1000 + deletes_needed])
        con.close()
        settings, options, entries = db.read_ini(ini)
        databases = db.open_databases(settings, entries)
        app = server_app.make_app(databases, settings, options)
        layers = Layers()
        if not args.bare:
            # A second application whose views and library calls are timed by layer.
            install_layers(layers, ((server_tables, "list_tables"), (server_rows, "list_rows"),
                                    (server_deletes, "delete_rows")))
            layered_app = server_app.make_app(databases, settings, options)
        counter = {k: 0 for k in KINDS}

        def direct(kind):
            n = counter[kind]
            counter[kind] += 1
            status, _ = call_app(app, *request_of(kind, n))
            if status != EXPECTED[kind]:
                raise RuntimeError("{} answered {}".format(kind, status))

        try:
            for kind in kinds:  # warm: reflection, compiled statements
                direct(kind)
            if args.bare:
                for kind in kinds:
                    for _ in range(loops):
                        direct(kind)
                return 0
            server = Server(app, threads=4)
            try:
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
                print("| kind | over HTTP (waitress) | WSGI app called directly | HTTP server's share | "
                      "CPU (process) per direct call |")
                print("|---|---:|---:|---:|---:|")
                timed = {}
                for kind in kinds:
                    times = []
                    for _ in range(loops):
                        n = counter[kind]
                        counter[kind] += 1
                        method, path, query = request_of(kind, n)
                        t0 = time.perf_counter()
                        conn.request(method, path + ("?" + query if query else ""))
                        response = conn.getresponse()
                        response.read()
                        times.append(time.perf_counter() - t0)
                        if response.status != EXPECTED[kind]:
                            raise RuntimeError("{} over HTTP answered {}".format(kind, response.status))
                    direct_times = []
                    cpu0 = time.process_time()
                    for _ in range(loops):
                        t0 = time.perf_counter()
                        direct(kind)
                        direct_times.append(time.perf_counter() - t0)
                    cpu = (time.process_time() - cpu0) / loops
                    over_http = sorted(times)[len(times) // 2]
                    bare = sorted(direct_times)[len(direct_times) // 2]
                    timed[kind] = bare
                    print("| {} | {:.3f} ms | {:.3f} ms | {:.3f} ms | {:.3f} ms |".format(
                        kind, over_http * 1e3, bare * 1e3, (over_http - bare) * 1e3, cpu * 1e3))
                conn.close()
            finally:
                server.close()
            print()
            print("| kind | direct call | " + " | ".join(LAYERS) + " |")
            print("|---|---:|" + "---:|" * len(LAYERS))
            for kind in kinds:
                layers.own = dict.fromkeys(LAYERS, 0.0)
                started = time.perf_counter()
                for _ in range(loops):
                    n = counter[kind]
                    counter[kind] += 1
                    status, _ = call_app(layered_app, *request_of(kind, n))
                    if status != EXPECTED[kind]:
                        raise RuntimeError("{} answered {}".format(kind, status))
                whole = time.perf_counter() - started
                layers.own["framework and WSGI"] = whole - sum(
                    v for k, v in layers.own.items() if k != "framework and WSGI")
                print("| {} | {:.3f} ms | ".format(kind, whole / loops * 1e3) + " | ".join(
                    "{:.3f} ms ({:.0%})".format(layers.own[k] / loops * 1e3, layers.own[k] / whole)
                    for k in LAYERS) + " |")
            layers.undo()
            if args.top:
                for kind in kinds:
                    profile = cProfile.Profile(time.thread_time)
                    profile.enable()
                    for _ in range(loops):
                        direct(kind)
                    profile.disable()
                    out = io.StringIO()
                    pstats.Stats(profile, stream=out).sort_stats("tottime").print_stats(args.top)
                    print("\n{}: the functions of most own CPU time (cProfile; time in the package's compiled "
                          "functions and in DuckDB lands in their Python caller)".format(kind))
                    print("```\n" + out.getvalue().split("\n\n", 2)[-1].rstrip() + "\n```")
        finally:
            db.close_databases(databases)
        if not args.bare:
            contention_table(os.path.join(workdir, "shop.duckdb"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
