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
  (one client, no think time): what a client sees;
- times the same request on the WSGI application called directly: what is
  left without the HTTP server;
- runs the direct call under cProfile and splits its time by who spends it:
  the HTTP framework (Pyramid, WebOb and their helpers), the host (this
  server's own code), SQLAlchemy, duckdb_engine, the package's compiled
  modules, DuckDB (the calls into its Python client, which run the
  statements) and the rest of the interpreter (the standard library, builtins
  called from nowhere in particular). A builtin's time goes to the group of
  its caller, except DuckDB's own calls.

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

KINDS = ("listing", "page", "delete")
GROUPS = ("HTTP server", "framework", "host", "SQLAlchemy", "duckdb_engine", "package (compiled)", "DuckDB",
          "interpreter/stdlib")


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


def group_of(filename, funcname, caller_group=None):
    if filename == "~":
        if "duckdb" in funcname.lower() and "velmora" not in funcname:
            return "DuckDB"
        if "velmora" in funcname or "duckdb_vlm" in funcname:
            return "package (compiled)"
        return caller_group or "interpreter/stdlib"
    path = filename.replace(os.sep, "/")
    if "/waitress/" in path:
        return "HTTP server"
    if any(p in path for p in ("/pyramid/", "/webob/", "/zope/", "/translationstring/", "/venusian/",
                               "/hupper/", "/plaster", "/pkg_resources/")):
        return "framework"
    if "velmora_server" in path or "/host/" in path:
        return "host"
    if "/sqlalchemy/" in path:
        return "SQLAlchemy"
    if "/duckdb_engine/" in path:
        return "duckdb_engine"
    if "/velmora/" in path:
        return "package (compiled)" if "duckdb_vlm" in path else "host"
    if "/duckdb/" in path:
        return "DuckDB"
    return caller_group or "interpreter/stdlib"


def split_profile(stats):
    """{group: seconds} of a pstats.Stats: a function's own time to its group;
    a builtin's (and a standard-library function's) to its callers' groups, in
    proportion to the time each caller spent in it."""
    raw = stats.stats
    own_group = {}
    for func in raw:
        filename, _line, name = func
        own_group[func] = group_of(filename, name)
    totals = dict.fromkeys(GROUPS, 0.0)

    def resolve(func, depth=0):
        """The groups a function's own time is charged to, as {group: share}."""
        group = own_group[func]
        if group != "interpreter/stdlib" or depth > 8:
            return {group: 1.0}
        callers = raw[func][4]
        weight = sum(c[3] for c in callers.values())
        if not callers or weight <= 0:
            return {group: 1.0}
        shares = {}
        for caller, c in callers.items():
            if caller not in raw:
                continue
            for g, s in resolve(caller, depth + 1).items():
                shares[g] = shares.get(g, 0.0) + s * c[3] / weight
        return shares or {group: 1.0}

    for func, (_cc, _nc, tt, _ct, _callers) in raw.items():
        for g, s in resolve(func).items():
            totals[g] += tt * s
    return totals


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
    parser.add_argument("--wall", action="store_true",
                        help="profile wall-clock time (default: the thread's CPU time, which leaves out "
                             "waiting for the interpreter lock and DuckDB's background threads)")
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
            print("| kind | " + " | ".join(GROUPS[1:]) + " | profiled per call |")
            print("|---|" + "---:|" * len(GROUPS))
            for kind in kinds:
                profile = cProfile.Profile() if args.wall else cProfile.Profile(time.thread_time)
                profile.enable()
                for _ in range(loops):
                    direct(kind)
                profile.disable()
                stats = pstats.Stats(profile)
                totals = split_profile(stats)
                whole = sum(totals.values())
                print("| {} | ".format(kind) + " | ".join(
                    "{:.0f}%".format(100 * totals[g] / whole) for g in GROUPS[1:]) +
                    " | {:.3f} ms |".format(whole / loops * 1e3))
                if args.top:
                    out = io.StringIO()
                    pstats.Stats(profile, stream=out).sort_stats("tottime").print_stats(args.top)
                    print("```\n" + out.getvalue().split("\n\n", 2)[-1].rstrip() + "\n```")
        finally:
            db.close_databases(databases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
