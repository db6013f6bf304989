#!/usr/bin/env python
"""The sample server beside datasette, the peer a user would pick, on the
same 100,000 rows: DuckDB for this server, SQLite for datasette.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/peer.py [--quick] [--rounds N] [--seconds S]

The data (table ``items``: id 1..100,000 as the primary key, a name, a
category of 50 values with an index on it, a score of 1,000 values with no
index, a price and a date) is written to a DuckDB file and, row for row, to
a SQLite file. This server serves the DuckDB file through host/serve.py
(its INI: the sample's [velmora] settings); datasette 0.65.x serves the
SQLite file with its defaults. datasette is installed into a virtual
environment of its own under build/peer-datasette (python -m venv, then pip;
kept and reused by the next run).

Each client sends the same mix to either server, one fifth each:

    kind                this server                                   datasette
    listing             /databases/peer/tables                         /peer.json
    describe            /databases/peer/tables/items                   /peer/items.json?_size=0&_nosuggest=1
    deep page           .../items/rows?limit=100&after=<token of N>    /peer/items.json?_size=100&_next=N&_nosuggest=1
    indexed filter      .../items/rows?limit=100&category=cK           /peer/items.json?_size=100&category=cK&_nosuggest=1
    unindexed filter    .../items/rows?limit=100&score=S               /peer/items.json?_size=100&score=S&_nosuggest=1

N is a multiple of 100 below 100,000: both servers page by key, the rows
with id > N, as their next links lead on (this server's after= token of the
row N, made by its own encode_token; datasette's _next=N), the same 100
rows. Both answer the filtered rows' total (datasette counts them too)
and 100 rows of them by id. Before anything is timed, one request of each
kind is sent to both servers and their ids and totals compared: the run
stops if the two serve different data.

The load is wrk (Debian's package) when it is on PATH: a closed loop, each
connection sending its next request as soon as the answer came, no think
time, from a Lua script that walks a fixed shuffled list of the mix's
paths (each connection from its own place in it). Without wrk, clients are
threads of several processes of this script's Python, keep-alive
http.client connections (the table says which ran). At 1, 8 and 32
clients, in rounds that alternate the servers (this server first in even
rounds, datasette first in odd ones); a figure is the median of the rounds.
Errors are answers other than 200 and failed connections. CPU per request
is the server process's user and system time (all its threads) over the
requests of the level.

The last table times each kind alone, one client, for both servers.
Nothing here asserts a speed: a row says whether it met its target.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import bench_paths  # noqa: F401 - first: it sets up the import path

import duckdb  # noqa: E402

import load  # noqa: E402
from harness import format_ns  # noqa: E402
from velmora_server.views.rows import encode_token  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ROWS = 100_000
CATEGORIES = 50
SCORES = 1000
PAGE = 100
LEVELS = (1, 8, 32)
KINDS = ("listing", "describe", "deep page", "indexed filter", "unindexed filter")
DATASETTE_SPEC = "datasette>=0.65,<0.66"
DATASETTE_VENV = os.path.join(ROOT, "build", "peer-datasette")
# Paths in the list each connection walks.
MIX_LENGTH = 2000
# ours / datasette, in req/s, asked for at each level.
TARGETS = {1: 1.0, 8: 4.0, 32: 4.0}

ITEMS_SQL = """
CREATE TABLE items (
    id INTEGER PRIMARY KEY,
    name VARCHAR NOT NULL,
    category VARCHAR NOT NULL,
    score INTEGER NOT NULL,
    price DOUBLE NOT NULL,
    created DATE NOT NULL
)"""
# Deterministic columns of row i (1..ROWS): categories and scores spread over
# the ids, so that a filter's rows are not one run of ids.
ITEMS_SELECT = """
SELECT i, 'item ' || i, 'c' || ((i * 7919) % {categories}), (i * 104729) % {scores},
       ((i * 31) % 100000) / 100.0, DATE '2020-01-01' + CAST(i % 1500 AS INTEGER)
FROM range(1, {rows} + 1) r(i)
""".format(categories=CATEGORIES, scores=SCORES, rows=ROWS)


def write_data(workdir, sqlite=True):
    """(DuckDB path, SQLite path) of the same items table (no SQLite file
    without ``sqlite``)."""
    duck_path = os.path.join(workdir, "peer.duckdb")
    lite_path = os.path.join(workdir, "peer.db")
    con = duckdb.connect(duck_path)
    try:
        con.execute(ITEMS_SQL)
        con.execute("INSERT INTO items " + ITEMS_SELECT)
        con.execute("CREATE INDEX items_category ON items (category)")
        rows = con.execute("SELECT id, name, category, score, price, CAST(created AS VARCHAR) "
                           "FROM items ORDER BY id").fetchall()
        con.execute("CHECKPOINT")
    finally:
        con.close()
    if not sqlite:
        return duck_path, None
    lite = sqlite3.connect(lite_path)
    try:
        lite.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL, "
                     "score INTEGER NOT NULL, price REAL NOT NULL, created TEXT NOT NULL)")
        lite.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?)", rows)
        lite.execute("CREATE INDEX items_category ON items (category)")
        lite.commit()
    finally:
        lite.close()
    return duck_path, lite_path


def write_ini(workdir, duck_path, label="peer"):
    ini = os.path.join(workdir, label + ".ini")
    with open(ini, "w") as f:
        # The sample's settings (host/serve.py): DuckDB at two threads.
        f.write("[velmora]\nsqlalchemy_vlm.duckdb.config.threads = 2\n\n"
                "[database:peer]\ndb_name = {}\n".format(duck_path))
    return ini


# ------------------------------------------------------------- the mix --

def ours_path(kind, rng):
    rows = "/databases/peer/tables/items/rows?limit={}".format(PAGE)
    if kind == "listing":
        return "/databases/peer/tables"
    if kind == "describe":
        return "/databases/peer/tables/items"
    if kind == "deep page":
        # The rows after id N, as the next link of the page that ends at N leads on (its after= token).
        start = PAGE * rng.randrange(ROWS // PAGE)
        return rows + "&after=" + encode_token([("id", False)], {"id": start}, start)
    if kind == "indexed filter":
        return rows + "&category=c{}".format(rng.randrange(CATEGORIES))
    return rows + "&score={}".format(rng.randrange(SCORES))


def datasette_path(kind, rng):
    table = "/peer/items.json?_size={}&_nosuggest=1".format(PAGE)
    if kind == "listing":
        return "/peer.json"
    if kind == "describe":
        return "/peer/items.json?_size=0&_nosuggest=1"
    if kind == "deep page":
        return table + "&_next={}".format(PAGE * rng.randrange(ROWS // PAGE))
    if kind == "indexed filter":
        return table + "&category=c{}".format(rng.randrange(CATEGORIES))
    return table + "&score={}".format(rng.randrange(SCORES))


def mix(path_of, kinds=KINDS, length=MIX_LENGTH, seed=11):
    """A shuffled list of paths, the kinds in equal parts (the same values on
    both servers: the generator is seeded alike)."""
    rng = random.Random(seed)
    paths = [path_of(kinds[n % len(kinds)], rng) for n in range(length)]
    random.Random(seed + 1).shuffle(paths)
    return paths


# ------------------------------------------------------------- servers --

class Datasette:
    """datasette serving the SQLite file on a free loopback port."""

    def __init__(self, workdir, db_path, start_timeout=120):
        self.executable = install_datasette()
        self.version = subprocess.run([self.executable, "--version"], capture_output=True, text=True,
                                      timeout=60).stdout.strip()
        self.port = free_port()
        self.err_path = os.path.join(workdir, "datasette.err")
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [self.executable, "serve", db_path, "--host", "127.0.0.1", "--port", str(self.port)],
                stdout=err, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=workdir)
        deadline = time.monotonic() + start_timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                status, _ = get(self.port, "/-/versions.json")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        with open(self.err_path) as f:
            raise RuntimeError("datasette did not start: " + f.read()[-500:])

    def cpu_seconds(self):
        return process_cpu_seconds(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def install_datasette(venv=DATASETTE_VENV):
    """The datasette executable of its own virtual environment, made when missing."""
    executable = os.path.join(venv, "bin", "datasette")
    if os.path.exists(executable):
        done = subprocess.run([executable, "--version"], capture_output=True, text=True, timeout=60)
        if done.returncode == 0 and " 0.65." in done.stdout:
            return executable
        shutil.rmtree(venv)
    print("peer: installing {} into {}".format(DATASETTE_SPEC, venv), file=sys.stderr, flush=True)
    subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=300)
    subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q",
                    "--disable-pip-version-check", DATASETTE_SPEC], check=True, timeout=900)
    return executable


def tree_revision(root):
    done = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return done.stdout.strip() or root


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_cpu_seconds(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def get(port, path, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def same_data(ours_port, peer_port):
    """Raises unless both servers answer each kind's first request with the same ids and totals."""
    for kind in KINDS[2:]:
        path = ours_path(kind, random.Random(3))
        other = datasette_path(kind, random.Random(3))
        status, body = get(ours_port, path)
        status2, body2 = get(peer_port, other)
        if status != 200 or status2 != 200:
            raise RuntimeError("{}: {} answered {}, {} answered {}".format(kind, path, status, other, status2))
        mine, theirs = json.loads(body), json.loads(body2)
        ids = [row["id"] for row in mine["rows"]]
        at = theirs["columns"].index("id")
        their_ids = [row[at] for row in theirs["rows"]]
        total, their_total = mine["total"], theirs.get("filtered_table_rows_count")
        if ids != their_ids or (kind != "deep page" and total != their_total) or len(ids) != PAGE:
            raise RuntimeError("{}: the servers differ: {} ids {}..., total {}; {} ids {}..., total {}".format(
                kind, path, ids[:3], total, other, their_ids[:3], their_total))
    for path, other in ((ours_path("listing", None), datasette_path("listing", None)),
                        (ours_path("describe", None), datasette_path("describe", None))):
        for port, p in ((ours_port, path), (peer_port, other)):
            status, _ = get(port, p)
            if status != 200:
                raise RuntimeError("{} answered {}".format(p, status))


# ---------------------------------------------------------------- load --

WRK_SCRIPT = """
local paths = {paths}
local counter = 0
function setup(thread)
    thread:set("first", counter)
    counter = counter + 1
end
function init(args)
    -- each thread's connections take turns on its requests; threads start
    -- at places spread over the list
    at = (first * 997) % #paths
end
function request()
    at = at % #paths + 1
    return wrk.format("GET", paths[at])
end
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("VLM-WRK %d %d %d %d %d %d %d %d %d\\n", summary.requests, summary.duration,
        latency:percentile(50), latency:percentile(99), e.connect, e.read, e.write, e.status, e.timeout))
end
"""


def lua_list(paths):
    return "{" + ",".join('"' + p.replace("\\", "\\\\").replace('"', '\\"') + '"' for p in paths) + "}"


class Result:
    def __init__(self, requests, seconds, p50, p99, errors, cpu):
        self.requests, self.seconds, self.p50, self.p99, self.errors, self.cpu = (
            requests, seconds, p50, p99, errors, cpu)

    @property
    def rate(self):
        return self.requests / self.seconds if self.seconds else 0.0


def run_wrk(port, script, clients, seconds):
    """(requests, seconds, p50 s, p99 s, errors) of one wrk run."""
    threads = min(clients, 4)
    done = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(clients), "-d", "{}s".format(seconds), "--timeout", "30s",
         "-s", script, "http://127.0.0.1:{}".format(port)],
        capture_output=True, text=True, timeout=seconds + 120)
    for line in done.stdout.splitlines():
        if line.startswith("VLM-WRK "):
            requests, duration, p50, p99, *errors = (int(x) for x in line.split()[1:])
            return requests, duration / 1e6, p50 / 1e6, p99 / 1e6, sum(errors)
    raise RuntimeError("wrk printed no summary: " + (done.stderr or done.stdout)[-300:])


def _python_clients(port, paths, threads, seconds, start_at, out):
    """One process of the Python load: ``threads`` keep-alive clients, closed loop."""
    latencies, errors = [], [0]
    lock = threading.Lock()
    barrier = threading.Barrier(threads)

    def client(n):
        conn = None
        at = (start_at + n) * 997 % len(paths)
        barrier.wait()
        deadline = time.perf_counter() + seconds
        mine = []
        while time.perf_counter() < deadline:
            at = (at + 1) % len(paths)
            started = time.perf_counter()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("GET", paths[at])
                response = conn.getresponse()
                response.read()
                ok = response.status == 200
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = None
                ok = False
            if ok:
                mine.append(time.perf_counter() - started)
            else:
                with lock:
                    errors[0] += 1
        with lock:
            latencies.extend(mine)

    pool = [threading.Thread(target=client, args=(n,)) for n in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    out.put((latencies, errors[0]))


def run_python(port, paths, clients, seconds):
    """The same as run_wrk with clients spread over up to 8 processes of threads."""
    processes = min(clients, 8)
    queue = multiprocessing.get_context("fork").Queue()
    shares = [clients // processes + (1 if n < clients % processes else 0) for n in range(processes)]
    started = time.perf_counter()
    workers = [multiprocessing.get_context("fork").Process(
        target=_python_clients, args=(port, paths, share, seconds, sum(shares[:n]), queue))
        for n, share in enumerate(shares)]
    for w in workers:
        w.start()
    latencies, errors = [], 0
    for _ in workers:
        found, failed = queue.get(timeout=seconds + 120)
        latencies += found
        errors += failed
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - started
    latencies.sort()
    p50 = latencies[len(latencies) // 2] if latencies else float("nan")
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("nan")
    return len(latencies) + errors, min(elapsed, seconds + 0.05), p50, p99, errors


class Load:
    def __init__(self, workdir, force_python=False):
        self.workdir = workdir
        self.wrk = shutil.which("wrk") if not force_python else None
        self.name = ("wrk ({}), closed loop".format(wrk_version()) if self.wrk
                     else "Python http.client threads in up to 8 processes, closed loop")
        self._scripts = {}

    def run(self, label, port, paths, clients, seconds, cpu_of):
        cpu0 = cpu_of()
        if self.wrk:
            script = self._scripts.get(label)
            if script is None:
                script = self._scripts[label] = os.path.join(self.workdir, "{}.lua".format(
                    label.replace(" ", "-")))
                with open(script, "w") as f:
                    f.write(WRK_SCRIPT.format(paths=lua_list(paths)))
            requests, elapsed, p50, p99, errors = run_wrk(port, script, clients, seconds)
        else:
            requests, elapsed, p50, p99, errors = run_python(port, paths, clients, seconds)
        cpu = cpu_of() - cpu0
        return Result(requests, elapsed, p50, p99, errors, cpu / max(requests, 1))


def wrk_version():
    done = subprocess.run(["wrk", "-v"], capture_output=True, text=True)
    words = (done.stdout + done.stderr).split()
    return words[1] if len(words) > 1 else "?"


# -------------------------------------------------------------- output --

def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    ordered = sorted(values)
    if len(ordered) < 3:
        return ordered[0], ordered[-1]
    return ordered[len(ordered) // 10], ordered[-1 - len(ordered) // 10]


def level_table(results, names, load_name, rounds, seconds):
    """The peer rows: req/s, p50, p99, errors, CPU per request of each server at each level."""
    lines = ["| peer row ({}; {} rounds of {} s, interleaved) | clients | req/s (median) | req/s p10–p90 "
             "| p50 | p99 | errors | server CPU a request | req/s / datasette's | target | met |".format(
                 load_name, rounds, seconds),
             "|---|---:|---:|---|---:|---:|---:|---:|---:|---|---|"]
    for clients in LEVELS:
        rates = {key: median([r.rate for r in results[key][clients]]) for key in names}
        for key in names:
            found = results[key][clients]
            low, high = spread([r.rate for r in found])
            ratio, target, met = "", "", ""
            if key != "peer":
                factor = rates[key] / rates["peer"] if rates["peer"] else float("inf")
                ratio = "{:.2f}x".format(factor)
            if key == "ours":
                target = ">= {:g}x, no errors".format(TARGETS[clients])
                met = "yes" if factor >= TARGETS[clients] and not sum(r.errors for r in found) else "NO"
            lines.append("| {}, {} client{} | {} | {:,.1f} | {:,.1f}–{:,.1f} | {} | {} | {:,} | {} | {} | {} | {} |".format(
                names[key], clients, "" if clients == 1 else "s", clients, rates[key], low, high,
                format_ns(median([r.p50 for r in found]) * 1e9), format_ns(median([r.p99 for r in found]) * 1e9),
                sum(r.errors for r in found), format_ns(median([r.cpu for r in found]) * 1e9), ratio, target, met))
    return "\n".join(lines)


def kind_table(kind_results, names, seconds):
    """Each kind alone at one client: req/s, p50 and p99 of each server."""
    lines = ["| each kind alone, 1 client, {} s each | ".format(seconds) + " | ".join(
        "{} req/s | p50 | p99".format(names[key]) for key in names) + " |",
        "|---|" + "---:|---:|---:|" * len(names)]
    for kind in KINDS:
        lines.append("| {} | ".format(kind) + " | ".join("{:,.1f} | {} | {}".format(
            r.rate, format_ns(r.p50 * 1e9), format_ns(r.p99 * 1e9))
            for r in (kind_results[key][kind] for key in names)) + " |")
    return "\n".join(lines)


class OurServer(load.SampleServer):
    """host/serve.py of the tree at ``root`` (this one, or another worktree
    for a before-and-after) serving ``ini`` on a free loopback port."""

    def __init__(self, workdir, ini, root=ROOT, label="ours", start_timeout=120):
        self.out_path = os.path.join(workdir, label + ".out")
        self.err_path = os.path.join(workdir, label + ".err")
        self.dir = None
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [sys.executable, os.path.join(root, "host", "serve.py"), "--port", "0", "--ini", ini],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env, cwd=workdir)
        deadline = time.monotonic() + start_timeout
        self.url = None
        while time.monotonic() < deadline and self.proc.poll() is None and self.url is None:
            with open(self.out_path) as f:
                match = load.URL_LINE.search(f.read())
            if match:
                self.url = match.group(1)
            else:
                time.sleep(0.05)
        if self.url is None:
            self.stop()
            with open(self.err_path) as f:
                raise RuntimeError("{} did not start: {}".format(root, f.read()[-500:]))
        self.port = int(self.url.rsplit(":", 1)[1])


# ------------------------------------------------------------- profile --

def profile_ours(loops, kinds, top=0, bare=False, data=None):
    """This server's requests of each kind, called on its WSGI application in
    this process (no HTTP): CPU and wall time per call, the layered split of
    bench/server_profile.py, and with ``top`` a cProfile of each kind. With
    ``bare``, only the calls (for callgrind), all of them inside one call of
    functools.reduce, the C function callgrind collects in; ``data`` is a
    DuckDB file written by write_data() before, used in place of a new one."""
    import functools

    import cProfile
    import io
    import pstats

    import server_profile
    from velmora.dbproxies.duckdb_vlm import patches
    from velmora_server import app as server_app
    from velmora_server import db
    from velmora_server.views import rows as server_rows
    from velmora_server.views import tables as server_tables

    patches.patch_duckdb()
    with tempfile.TemporaryDirectory(prefix="vlm-peer-") as workdir:
        duck_path = data or write_data(workdir, sqlite=False)[0]
        settings, options, entries = db.read_ini(write_ini(workdir, duck_path))
        databases = db.open_databases(settings, entries)
        try:
            app = server_app.make_app(databases, settings, options)
            paths = {kind: mix(ours_path, kinds=(kind,), length=max(loops, 5)) for kind in kinds}

            def call(application, path):
                route, _, query = path.partition("?")
                status, _ = server_profile.call_app(application, "GET", route, query)
                if status != 200:
                    raise RuntimeError("{} answered {}".format(path, status))

            for kind in kinds:  # warm: reflection, compiled statements, the first counts
                for path in paths[kind][:5]:
                    call(app, path)
            if bare:
                calls = [path for kind in kinds for path in paths[kind][:loops]]
                functools.reduce(lambda _, path: call(app, path), calls, None)
                return 0
            layers = server_profile.install_layers(server_profile.Layers(), (
                (server_tables, "list_tables"), (server_tables, "show_table"), (server_rows, "list_rows")))
            layered = server_app.make_app(databases, settings, options)
            print("| kind ({} calls each) | wall per call | CPU per call (process) | CPU per call "
                  "(this thread) |".format(loops))
            print("|---|---:|---:|---:|")
            for kind in kinds:
                wall0, cpu0, thread0 = time.perf_counter(), time.process_time(), time.thread_time()
                for path in paths[kind]:
                    call(app, path)
                print("| {} | {} | {} | {} |".format(kind, *(format_ns((time.perf_counter() - wall0) / loops * 1e9),
                      format_ns((time.process_time() - cpu0) / loops * 1e9),
                      format_ns((time.thread_time() - thread0) / loops * 1e9))))
            print()
            names = server_profile.LAYERS
            print("| kind | direct call | " + " | ".join(names) + " |")
            print("|---|---:|" + "---:|" * len(names))
            for kind in kinds:
                layers.own = dict.fromkeys(names, 0.0)
                started = time.perf_counter()
                for path in paths[kind]:
                    call(layered, path)
                whole = time.perf_counter() - started
                layers.own["framework and WSGI"] = whole - sum(
                    v for k, v in layers.own.items() if k != "framework and WSGI")
                print("| {} | {} | ".format(kind, format_ns(whole / loops * 1e9)) + " | ".join(
                    "{} ({:.0%})".format(format_ns(layers.own[k] / loops * 1e9), layers.own[k] / whole)
                    for k in names) + " |")
            layers.undo()
            for kind in kinds if top else ():
                profile = cProfile.Profile(time.thread_time)
                profile.enable()
                for path in paths[kind]:
                    call(app, path)
                profile.disable()
                out = io.StringIO()
                pstats.Stats(profile, stream=out).sort_stats("tottime").print_stats(top)
                print("\n{}: the functions of most own CPU time (cProfile, this thread)".format(kind))
                print("```\n" + out.getvalue().split("\n\n", 2)[-1].rstrip() + "\n```")
        finally:
            db.close_databases(databases)
    return 0


def _is_duckdb(obj):
    name = obj.rsplit("/", 1)[-1]
    return name.startswith(("_duckdb", "libduckdb"))


def _is_package(obj):
    return obj.rsplit("/", 1)[-1].startswith(("vantrel.", "patches.", "quillet."))


def callgrind_split(path):
    """(all, inside DuckDB's client, this package's compiled code) instructions
    of one callgrind profile (one thread): "inside DuckDB's client" is the
    inclusive cost of every call from outside DuckDB's module into it
    (running the statement, making the Python values of its rows, taking the
    interpreter lock back between its steps); the package's share is the
    exclusive cost of its compiled modules."""
    names, obj, callee, total, into, package = {}, None, None, 0, 0, 0
    call_cost = False

    def name_of(text):
        text = text.strip()
        if text.startswith("("):
            key, _, rest = text.partition(")")
            if rest.strip():
                names[key] = rest.strip()
            return names.get(key, "?")
        return text

    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                total = int(line.split()[1])
            elif line.startswith("ob="):
                obj, callee = name_of(line[3:]), None
            elif line.startswith("cob="):
                callee = name_of(line[4:])
            elif line.startswith("calls="):
                call_cost = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                cost = int(line.split()[-1])
                if call_cost:
                    target = callee if callee is not None else obj
                    if _is_duckdb(target) and not _is_duckdb(obj or ""):
                        into += cost
                    call_cost, callee = False, None
                elif obj is not None and _is_package(obj):
                    package += cost
            elif line.startswith("fn="):
                callee = None
    return total, into, package


def callgrind_table(loops, kinds):
    """Instructions per request of the thread that runs the requests, split
    into DuckDB's client and the rest (the request path's own): callgrind
    collecting only inside the functools.reduce that makes the calls, after
    the warm-up calls. DuckDB's own threads are not counted."""
    rows = []
    with tempfile.TemporaryDirectory(prefix="vlm-peer-cg-") as tmp:
        data = write_data(tmp, sqlite=False)[0]
        runs = []
        for kind in kinds:  # one process each, at once, each on its own copy (a file opens in one process)
            out = os.path.join(tmp, "cg.{}".format(kind.replace(" ", "-")))
            own = shutil.copy(data, out + ".duckdb")
            cmd = ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--collect-atstart=no",
                   "--toggle-collect=functools_reduce", "--callgrind-out-file=" + out,
                   sys.executable, os.path.abspath(__file__), "--profile", str(loops), "--bare", "--kind", kind,
                   "--data", own]
            runs.append((kind, out, subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                                     text=True, env=dict(os.environ, PYTHONHASHSEED="0"))))
        for kind, out, proc in runs:
            _, err = proc.communicate(timeout=3600)
            if proc.returncode != 0:
                raise RuntimeError("callgrind run of {} failed: {}".format(kind, err[-500:]))
            rows.append((kind, callgrind_split(out + "-01")))
    print("| kind (instructions per request, the requests' thread, {} requests) | all | inside DuckDB's client "
          "| the request path's own | of which the package's compiled code |".format(loops))
    print("|---|---:|---:|---:|---:|")
    for kind, (total, into, package) in rows:
        print("| {} | {:,.0f} | {:,.0f} | {:,.0f} | {:,.0f} |".format(
            kind, total / loops, into / loops, (total - into) / loops, package / loops))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one round of 1 s per level (a smoke run)")
    parser.add_argument("--rounds", type=int, default=None, help="interleaved rounds (default 7)")
    parser.add_argument("--seconds", type=int, default=None, help="seconds per server and level (default 4)")
    parser.add_argument("--python-load", action="store_true", help="the Python clients even where wrk is")
    parser.add_argument("--no-kinds", action="store_true", help="leave out the table of each kind alone")
    parser.add_argument("--before", default=None, metavar="TREE",
                        help="also this server from another work tree (e.g. a worktree of an earlier commit), "
                             "in the same rounds")
    parser.add_argument("--profile", type=int, default=0, metavar="LOOPS",
                        help="only this server's requests of each kind, on its WSGI application in this "
                             "process, LOOPS calls each (no datasette, no HTTP)")
    parser.add_argument("--top", type=int, default=0, help="with --profile: a cProfile of each kind, N lines")
    parser.add_argument("--kind", choices=KINDS, action="append", help="with --profile: only these kinds")
    parser.add_argument("--bare", action="store_true", help="with --profile: the calls only, untimed")
    parser.add_argument("--data", default=None, help="with --profile: this DuckDB file of write_data()")
    parser.add_argument("--callgrind", type=int, default=0, metavar="LOOPS",
                        help="instructions per request of each kind by object file, from callgrind")
    args = parser.parse_args(argv)
    if args.callgrind:
        return callgrind_table(args.callgrind, args.kind or KINDS)
    if args.profile:
        return profile_ours(args.profile, args.kind or KINDS, args.top, args.bare, args.data)
    rounds = args.rounds or (1 if args.quick else 7)
    seconds = args.seconds or (1 if args.quick else 4)
    with tempfile.TemporaryDirectory(prefix="vlm-peer-") as workdir:
        duck_path, lite_path = write_data(workdir)
        started = []
        try:
            names, servers = {}, {}
            trees = [("ours", ROOT, duck_path)]
            if args.before:
                # The other tree serves a copy: a database file opens in one process.
                trees.append(("before", os.path.abspath(args.before), shutil.copy(duck_path, os.path.join(
                    workdir, "before.duckdb"))))
            for key, root, path in trees:
                server = OurServer(workdir, write_ini(workdir, path, key), root, key)
                started.append(server)
                names[key] = "this server (DuckDB)" if key == "ours" else "this server at {} (DuckDB)".format(
                    tree_revision(root))
                servers[key] = (server.port, mix(ours_path), server.cpu_seconds)
            peer = Datasette(workdir, lite_path)
            started.append(peer)
            names["peer"] = "{} (SQLite)".format(peer.version)
            servers["peer"] = (peer.port, mix(datasette_path), peer.cpu_seconds)
            for key in servers:
                if key != "peer":
                    same_data(servers[key][0], peer.port)
            loader = Load(workdir, force_python=args.python_load)
            print("peer: load by {}; {}".format(loader.name, names["peer"]), file=sys.stderr, flush=True)
            for key, (port, paths, cpu_of) in servers.items():  # warm: reflection, caches, SQLite's pages
                loader.run(key + "-warm", port, paths, 4, 1, cpu_of)
            load_before = os.getloadavg()[0]
            results = {key: {c: [] for c in LEVELS} for key in servers}
            keys = list(servers)
            for number in range(rounds):
                # Each round starts with the next server: every server is first as often as the others.
                order = keys[number % len(keys):] + keys[:number % len(keys)]
                for clients in LEVELS:
                    for key in order:
                        port, paths, cpu_of = servers[key]
                        results[key][clients].append(loader.run(key, port, paths, clients, seconds, cpu_of))
                print("peer: round {} of {} done".format(number + 1, rounds), file=sys.stderr, flush=True)
            print("machine: {} CPUs; load average {:.2f} at the start, {:.2f} at the end; DuckDB {}; data: {:,} "
                  "rows, the same in both files".format(os.cpu_count(), load_before, os.getloadavg()[0],
                                                         duckdb.__version__, ROWS))
            print()
            print(level_table(results, names, loader.name, rounds, seconds))
            if not args.no_kinds:
                kind_seconds = max(1, seconds // 2)
                kind_results = {key: {} for key in servers}
                for kind in KINDS:
                    for key in servers:
                        port, _paths, cpu_of = servers[key]
                        path_of = datasette_path if key == "peer" else ours_path
                        kind_results[key][kind] = loader.run(
                            key + " " + kind, port, mix(path_of, kinds=(kind,), length=400), 1, kind_seconds,
                            cpu_of)
                print()
                print(kind_table(kind_results, names, kind_seconds))
        finally:
            for server in started:
                server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
