"""Load levels of the benchmarks: connecting through the engine as the host
builds it, from several threads at once, and the sample server under
loopback HTTP clients.

Every level is bounded in time and in requests and stops by itself; every
failure is counted by its text, none stops the run. The HTTP clients talk
to 127.0.0.1 only, to a server this script starts and stops.
"""
import gc
import http.client
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
from statistics import median

import duckdb
import sqlalchemy

from harness import NO_TARGET, LoadRow, Target, error_text, format_ns, percentile
import velmora_host_testing as host

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
THREAD_LEVELS = (1, 3, 8, 32)
CLIENT_LEVELS = (1, 8, 32)
# Think time between two requests of one thread or client, in seconds.
THINK = (0.001, 0.005)
EXCEPTION_LINE = re.compile(r"^[A-Za-z_][\w.]*(Error|Exception|Exit|Interrupt)\b")
LOG_RECORD = re.compile(r"^\S+ (DEBUG|INFO|WARNING|ERROR|CRITICAL): ")
URL_LINE = re.compile(r"velmora: serving on (http://127\.0\.0\.1:\d+)")
PAGE_SIZE = 5
# Rows of the sample's events table (ids 0-249), the table the deletes use.
EVENT_IDS = 250


def no_errors():
    return Target("no errors", lambda row: row.error_count == 0)


def short_error(exc):
    """The failure's text without the file names that differ between requests."""
    text = " ".join(str(exc).split())
    text = re.sub(r'"[^"]*"', '"…"', text)
    text = re.sub(r"\(Background on this error at: [^)]*\)", "", text).strip()
    head = type(exc).__name__ + ": " + text
    return head if len(head) <= 110 else head[:107] + "..."


def run_threads(count, work, seconds, max_requests, seed=0):
    """Runs ``work(rng)`` in ``count`` threads until ``seconds`` have passed or
    ``max_requests`` were made in all. Returns a LoadRow's raw figures:
    (latencies, errors by text, answers by key, elapsed seconds). ``work``
    returns a key that names the answer (counted in ``answers``) or raises."""
    latencies, errors, answers = [], {}, {}
    lock = threading.Lock()
    made = [0]
    deadline = [0.0]

    def open_gate():
        # The level's time starts when every thread is ready.
        deadline[0] = time.perf_counter() + seconds

    start_gate = threading.Barrier(count + 1, action=open_gate)

    def client(n):
        rng = random.Random(seed * 1000 + n)
        start_gate.wait()
        first = True
        # Each thread makes one request at least, however slow the machine.
        while first or time.perf_counter() < deadline[0]:
            first = False
            with lock:
                if made[0] >= max_requests:
                    return
                made[0] += 1
            started = time.perf_counter()
            try:
                key = work(rng)
            except Exception as exc:
                with lock:
                    text = short_error(exc)
                    errors[text] = errors.get(text, 0) + 1
            else:
                elapsed = time.perf_counter() - started
                with lock:
                    latencies.append(elapsed)
                    answers[key] = answers.get(key, 0) + 1
            time.sleep(rng.uniform(*THINK))

    threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(count)]
    for t in threads:
        t.start()
    start_gate.wait()
    began = time.perf_counter()
    for t in threads:
        t.join(seconds + 120)
    return latencies, errors, answers, time.perf_counter() - began


# ---------------------------------------------------------- connecting --

def served_engine(vantrel, path, db_id="bench"):
    """The engine the host makes for a local file: the back end's connection
    string and engine options (NullPool, the locked-down configuration)."""
    config = host.make_db_config(path, db_id=db_id)
    ini = host.make_ini_settings([config], proc_uids=None)
    connstr = vantrel.DuckDBVantrel.get_connection_string(ini, config)
    kwargs = vantrel.DuckDBVantrel.get_engine_kwargs("duckdb", db_id, ini)
    return sqlalchemy.create_engine(connstr, **kwargs)


CONNECT_ROUNDS = 5


def connect_levels(vantrel, path, seconds, max_requests, install_own, install_ours, levels=THREAD_LEVELS,
                   rounds=CONNECT_ROUNDS):
    """connect + one SELECT + close at each thread count, three ways side by
    side: through the served engine with duckdb_engine's own connect
    (unpatched: every connection opens the database, or joins one another
    thread has open), through it with the patched connect (the engine keeps
    one database open, every connection a cursor of it), and the floor
    (DuckDB's statements of one request on bare cursors, no SQLAlchemy).

    The three take turns at each level, ``rounds`` times over, in an order
    that moves by one each round, so that the load of the machine falls on
    all of them alike. A row gives the latencies and errors of all its
    rounds; its note the median of the rounds' p50s and their range. The
    patched row meets its target with no errors and the median over the
    rounds of unpatched p50 / patched p50 at least 1 (at one thread at
    least 10): a round's two sides ran one after the other, so the ratio
    holds where the machine's load drifts between rounds."""
    sides = (
        ("unpatched", "unpatched: NullPool, own connect", lambda n: _engine_level(vantrel, path, install_own, n,
                                                                                   seconds, max_requests)),
        ("patched", "patched: NullPool, patched connect", lambda n: _engine_level(vantrel, path, install_ours, n,
                                                                                   seconds, max_requests)),
        ("floor", "floor: DuckDB's statements on bare cursors", lambda n: _floor_level(path, n, seconds,
                                                                                        max_requests)),
    )
    runs = {(side, count): [] for side, _, _ in sides for count in levels}
    failed = {}
    for r in range(rounds):
        for count in levels:
            for k in range(len(sides)):
                side, _, level = sides[(k + r) % len(sides)]
                if (side, count) in failed:
                    continue
                try:
                    runs[side, count].append(level(count))
                except Exception as exc:
                    failed[side, count] = error_text(exc)
    rows = []
    for count in levels:
        threads = "1 thread" if count == 1 else "{} threads".format(count)
        by_side = {}
        for side, label, _ in sides:
            target = NO_TARGET
            if side == "patched":
                target = Target("no errors, p50 <= unpatched{}".format("/10" if count == 1 else ""), None)
            row = LoadRow("connect + SELECT + close, {} ({})".format(threads, label), count, target=target)
            row.error = failed.get((side, count))
            p50s = []
            for latencies, errors, answers, secs in runs[side, count]:
                row.latencies += latencies
                row.seconds += secs
                for text, n in errors.items():
                    row.errors[text] = row.errors.get(text, 0) + n
                # None for a round where every request failed.
                p50s.append(percentile(latencies, 50) if latencies else None)
            row.p50s = p50s
            answered = [p for p in p50s if p is not None]
            if answered:
                row.note = "p50 of {} rounds: median {}, {}–{}".format(
                    len(answered), format_ns(median(answered) * 1e9), format_ns(min(answered) * 1e9),
                    format_ns(max(answered) * 1e9))
            by_side[side] = row
            rows.append(row)
        old, new = by_side["unpatched"], by_side["patched"]
        # Round by round: the two ran one after the other, under the same
        # load of the machine.
        speedups = [a / b for a, b in zip(old.p50s, new.p50s) if a is not None and b is not None]
        if new.error is None and old.error is None and speedups:
            speedup = median(speedups)
            new.met = new.error_count == 0 and speedup >= (10 if count == 1 else 1)
            new.note += "; unpatched p50 / patched p50 by round: median {:,.2f}x, {:,.2f}x–{:,.2f}x".format(
                speedup, min(speedups), max(speedups))
        elif new.error is not None:
            new.met = False
    return rows


def _engine_level(vantrel, path, install, count, seconds, max_requests):
    """One level through a served engine with ``install``'s connect; the
    engine is disposed of after it, its database let go."""
    install()
    engine = served_engine(vantrel, path)
    query = sqlalchemy.text("SELECT count(*) FROM t")

    def work(rng):
        with engine.connect() as conn:
            conn.execute(query).scalar_one()
        return "ok"

    try:
        # A served engine has answered before: its first request, which opens
        # the database it keeps, is not in the figures.
        work(None)
        return run_threads(count, work, seconds, max_requests, seed=count)
    finally:
        engine.dispose()
        gc.collect()


def _floor_level(path, count, seconds, max_requests):
    """The statements of one request through the engine (BEGIN, the SELECT,
    ROLLBACK) on bare cursors of one DuckDB connection, one cursor per thread:
    what DuckDB alone costs per request on this machine."""
    con = duckdb.connect(path)
    local = threading.local()

    def work(rng):
        cur = getattr(local, "cursor", None)
        if cur is None:
            cur = local.cursor = con.cursor()
        cur.execute("BEGIN")
        cur.execute("SELECT count(*) FROM t").fetchone()
        cur.execute("ROLLBACK")
        return "ok"

    try:
        return run_threads(count, work, seconds, max_requests, seed=count)
    finally:
        con.close()
        gc.collect()


# ---------------------------------------------------------------- HTTP --

class SampleServer:
    """host/serve.py on a free loopback port, in a process of its own."""

    def __init__(self, workdir, ini=None, start_timeout=120):
        self.out_path = os.path.join(workdir, "serve.out")
        self.err_path = os.path.join(workdir, "serve.err")
        self.dir = os.path.join(workdir, "sample")
        args = [sys.executable, os.path.join(ROOT, "host", "serve.py"), "--port", "0"]
        args += ["--ini", ini] if ini else ["--dir", self.dir]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                         cwd=workdir)
        deadline = time.monotonic() + start_timeout
        self.url = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.out_path) as f:
                match = URL_LINE.search(f.read())
            if match:
                self.url = match.group(1)
                break
            time.sleep(0.05)
        if self.url is None:
            self.stop()
            with open(self.err_path) as f:
                raise RuntimeError("the sample server did not start: " + f.read()[-500:])
        self.port = int(self.url.rsplit(":", 1)[1])

    def rss(self):
        """The server process's resident set size in bytes."""
        with open("/proc/{}/status".format(self.proc.pid)) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def cpu_seconds(self):
        """User and system CPU time the server process has used, in seconds (all its threads)."""
        with open("/proc/{}/stat".format(self.proc.pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def logged_failures(self, limit=2):
        """The last lines of the server's log that tell why it answered 500 (the
        exception's last line), shortened; empty if it logged none."""
        try:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return ""
        found = []
        for n, line in enumerate(lines):
            if " failed" in line and " ERROR: " in line:
                # The traceback runs to the next log record; its last unindented line
                # is the exception that reached the handler.
                tail = ""
                for t in lines[n + 1:]:
                    if LOG_RECORD.match(t):
                        break
                    if EXCEPTION_LINE.match(t):
                        tail = t
                found.append(" ".join((line.split(" ERROR: ", 1)[1] + " " + tail).split())[:200])
        return " / ".join(found[-limit:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Client:
    """One keep-alive HTTP connection; a new one after a failure."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def request(self, method, path):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            self.conn.request(method, path)
            response = self.conn.getresponse()
            body = response.read()
        except Exception:
            self.conn.close()
            self.conn = None
            raise
        if response.will_close:
            self.conn.close()
            self.conn = None
        return response.status, body


class HTTPStatusError(Exception):
    pass


def mixed_work(port, delete_ids, deleted, lock):
    """A client's request: a table listing, a row page or a delete, in the
    mix 30 / 50 / 20. A delete takes the next id of ``delete_ids`` (some of
    them more than once, so that both answers are taken), and the ids whose
    delete answered 204 go into ``deleted``."""
    local = threading.local()

    def work(rng):
        client = getattr(local, "client", None)
        if client is None:
            client = local.client = Client(port)
        pick = rng.random()
        if pick < 0.3:
            status, _ = client.request("GET", "/databases/shop/tables")
            key = "listing"
        elif pick < 0.8:
            offset = rng.randrange(0, EVENT_IDS)
            status, _ = client.request("GET", "/databases/shop/tables/events/rows?limit={}&offset={}".format(
                PAGE_SIZE, offset))
            key = "page"
        else:
            with lock:
                event_id = delete_ids.pop() if delete_ids else rng.randrange(0, EVENT_IDS)
            status, _ = client.request("DELETE", "/databases/shop/tables/events/rows?id={}".format(event_id))
            if status == 204:
                with lock:
                    if event_id in deleted:
                        raise HTTPStatusError("204 twice for id {}".format(event_id))
                    deleted.add(event_id)
                return "delete 204"
            if status == 404:
                return "delete 404"
            key = "delete"
        if status != 200:
            raise HTTPStatusError("{} answered {}".format(key, status))
        return key

    return work


def http_levels(workdir, seconds, max_requests, levels=CLIENT_LEVELS):
    """The sample server under each number of clients; the last row checks the rows left."""
    rows = []
    server = SampleServer(workdir)
    deleted = set()
    lock = threading.Lock()
    rng = random.Random(7)
    # Every id once, a fifth of them twice: the repeats must answer 404.
    delete_ids = list(range(EVENT_IDS)) + rng.sample(range(EVENT_IDS), EVENT_IDS // 5)
    rng.shuffle(delete_ids)
    try:
        warm = Client(server.port)
        for path in ("/databases/shop/tables", "/databases/shop/tables/events/rows?limit=1"):
            status, _ = warm.request("GET", path)
            if status != 200:
                raise RuntimeError("warm-up {} answered {}".format(path, status))
        for count in levels:
            row = LoadRow("sample server, mixed requests, {} client{}".format(count, "" if count == 1 else "s"),
                          count, target=no_errors())
            before = server.rss()
            cpu_before = server.cpu_seconds()
            try:
                row.latencies, row.errors, row.answers, row.seconds = run_threads(
                    count, mixed_work(server.port, delete_ids, deleted, lock), seconds, max_requests, seed=count)
            except Exception as exc:
                row.error = error_text(exc)
                rows.append(row)
                continue
            after = server.rss()
            cpu = server.cpu_seconds() - cpu_before
            row.met = row.target.check(row)
            mix = ", ".join("{} {:,}".format(k, v) for k, v in sorted(row.answers.items()))
            row.note = "RSS {:.1f} -> {:.1f} MiB; server CPU {:.2f} ms a request ({:.0%} of one core); {}".format(
                before / 2**20, after / 2**20, 1e3 * cpu / max(row.requests, 1), cpu / max(row.seconds, 1e-9), mix)
            rows.append(row)
        status, body = warm.request("GET", "/databases/shop/tables/events/rows?limit=1")
        total = json.loads(body)["total"] if status == 200 else None
    finally:
        server.stop()
    failures = server.logged_failures()
    for row in rows:
        if row.errors and failures:
            row.note += "; the server logged: " + failures
    rows.append(rows_left_row(server.dir, deleted, total))
    return rows


def rows_left_row(sample_dir, deleted, total_seen):
    """After the server has stopped: the events left are the sample minus exactly the ids answered 204."""
    row = LoadRow("rows left after the load = sample - 204 answers", 0,
                  target=Target("equal", lambda r: r.met))
    path = os.path.join(sample_dir, "shop.duckdb")
    con = duckdb.connect(path, read_only=True)
    try:
        left = {r[0] for r in con.execute("SELECT id FROM events").fetchall()}
    finally:
        con.close()
    expected = set(range(EVENT_IDS)) - deleted
    row.met = left == expected and total_seen == len(expected)
    row.note = "{} of {} rows left, {} deleted by 204 answers; the server's own count {}; {}".format(
        len(left), EVENT_IDS, len(deleted), total_seen,
        "the same ids" if left == expected else "differs: {} unexpected, {} missing".format(
            len(left - expected), len(expected - left)))
    row.seconds = 0.0
    return row


def describe_row(workdir, tables, repeats):
    """GET of one table's description, warm, from a server of ``tables`` tables."""
    import fixtures

    path = fixtures.write_chain_database(os.path.join(workdir, "wide{}.duckdb".format(tables)), tables)
    ini = os.path.join(workdir, "wide.ini")
    with open(ini, "w") as f:
        f.write("[velmora]\n\n[database:wide]\ndb_name = {}\n".format(path))
    row = LoadRow("describe one table, warm, {:,} tables".format(tables), 1,
                  target=Target("p50 < 10 ms", lambda r: r.latency_ns(50) < 10e6))
    server = SampleServer(workdir, ini=ini)
    try:
        client = Client(server.port)
        name = "t{}".format(tables // 2)
        started = time.perf_counter()
        status, _ = client.request("GET", "/databases/wide/tables/" + name)
        cold = time.perf_counter() - started
        if status != 200:
            raise RuntimeError("describe answered {}".format(status))
        began = time.perf_counter()
        for _ in range(repeats):
            t0 = time.perf_counter()
            status, _ = client.request("GET", "/databases/wide/tables/" + name)
            if status == 200:
                row.latencies.append(time.perf_counter() - t0)
            else:
                key = "answered {}".format(status)
                row.errors[key] = row.errors.get(key, 0) + 1
        row.seconds = time.perf_counter() - began
        row.met = row.target.check(row)
        row.note = "first (cold) request {:.0f} ms".format(cold * 1e3)
    except Exception as exc:
        row.error = error_text(exc)
    finally:
        server.stop()
    return row
