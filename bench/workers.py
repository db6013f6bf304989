#!/usr/bin/env python
"""The sample server with four worker processes against one process, on a
read-only file, at 8 clients.

    PYTHONPATH=<stage>:host:. .venv/bin/python bench/workers.py [--quick] [--rounds N] [--seconds S] [--clients N]

The sample is written as host/serve.py writes it; two servers serve its shop
file at the same time, each from an INI file of its own: one process with
``read_only = true``, and ``workers = 4`` (the back end is then told of four
processes and opens the file read-only in each). Both get the same clients:
8 processes of their own (so that no client waits for another's
interpreter), each one keep-alive HTTP connection sending its next request
as soon as the answer is in, as wrk does. They make the same mix of reads:
a table listing 30%, one table's description 10%, a page of 5 events at a
random offset 50%, a page filtered on an unindexed column 10%. Any answer
but 200, and any failed request, counts as an error.

The levels alternate, one process then the workers, for ``--rounds`` rounds
of ``--seconds`` each, so that the machine's load falls on both alike; each
level opens new connections, which the workers take as each is free to.
Each row gives all its rounds' requests (req/s over their time, p50 and p99
of their latencies); the workers' row gives the ratio of the two rates, the
median and the range of the rounds' ratios, and the CPU time each process
used. Nothing here asserts a speed.
"""
import argparse
import http.client
import json
import os
import random
import statistics
import subprocess
import sys
import time

WORKERS = 4
CLIENTS = 8
TARGET_RATIO = 2.5
PAGE_SIZE = 5
EVENTS = 250  # rows of the sample's events table
READS = (
    (0.3, "listing", lambda rng: "/databases/shop/tables"),
    (0.1, "describe", lambda rng: "/databases/shop/tables/customers"),
    (0.5, "page", lambda rng: "/databases/shop/tables/events/rows?limit={}&offset={}".format(
        PAGE_SIZE, rng.randrange(0, EVENTS))),
    (0.1, "filter", lambda rng: "/databases/shop/tables/events/rows?kind=login&limit={}&offset={}".format(
        PAGE_SIZE, rng.randrange(0, 80))),
)
INI = """\
[velmora]
sqlalchemy_vlm.duckdb.config.threads = 2

[server]
workers = {workers}

[database:shop]
db_name = {path}
read_only = true
"""


# ------------------------------------------------------------- clients --

def pick(rng):
    x = rng.random()
    for share, key, path in READS:
        if x < share:
            return key, path(rng)
        x -= share
    return READS[-1][1], READS[-1][2](rng)


def client_level(port, seconds, max_requests, seed):
    """One client's level: a new keep-alive connection, requests back to back."""
    rng = random.Random(seed)
    latencies, errors = [], {}
    conn = None
    began = time.perf_counter()
    deadline = began + seconds
    while (not latencies and not errors) or (time.perf_counter() < deadline
                                             and len(latencies) + sum(errors.values()) < max_requests):
        key, path = pick(rng)
        started = time.perf_counter()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", path)
            response = conn.getresponse()
            response.read()
            if response.will_close:
                conn.close()
                conn = None
        except Exception as exc:
            if conn is not None:
                conn.close()
                conn = None
            text = "{}: {}".format(type(exc).__name__, exc)[:100]
            errors[text] = errors.get(text, 0) + 1
            continue
        if response.status != 200:
            text = "{} answered {}".format(key, response.status)
            errors[text] = errors.get(text, 0) + 1
        else:
            latencies.append(time.perf_counter() - started)
    if conn is not None:
        conn.close()
    return {"latencies": latencies, "errors": errors, "seconds": time.perf_counter() - began}


def client_main():
    """A client process: one level for each line "port seconds max_requests seed" read, one JSON line back."""
    for line in sys.stdin:
        port, seconds, max_requests, seed = line.split()
        result = client_level(int(port), float(seconds), int(max_requests), int(seed))
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()
    return 0


class Clients:
    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                      for _ in range(count)]

    def level(self, port, seconds, max_requests, seed):
        """(latencies, errors by text, seconds) of every client together, started at once."""
        for n, proc in enumerate(self.procs):
            proc.stdin.write("{} {} {} {}\n".format(port, seconds, max_requests, seed * 1000 + n))
            proc.stdin.flush()
        latencies, errors, elapsed = [], {}, 0.0
        for proc in self.procs:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError("a client process ended")
            result = json.loads(line)
            latencies += result["latencies"]
            for text, count in result["errors"].items():
                errors[text] = errors.get(text, 0) + count
            elapsed = max(elapsed, result["seconds"])
        return latencies, errors, elapsed

    def close(self):
        for proc in self.procs:
            proc.stdin.close()
        for proc in self.procs:
            proc.wait(timeout=60)


# ------------------------------------------------------------- servers --

def cpu_seconds(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_of(pid):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/{}/stat".format(name)) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(name))
            except OSError:
                pass
    return sorted(found)


class Side:
    """One server and its figures."""

    def __init__(self, workdir, name, sample, workers, clients):
        import load
        from harness import LoadRow

        os.makedirs(workdir)
        ini = os.path.join(workdir, "bench.ini")
        with open(ini, "w") as f:
            f.write(INI.format(workers=workers, path=sample))
        self.row = LoadRow(name, clients)
        self.rates = []
        self.server = load.SampleServer(workdir, ini=ini)
        self.pids = [self.server.proc.pid] + children_of(self.server.proc.pid)
        if len(self.pids) != workers + (workers > 1):
            raise RuntimeError("{}: {} processes, not {}".format(name, len(self.pids), workers))
        self.cpu = {}

    def warm(self):
        """Each process reflects the shop on its first request: enough new
        connections that every worker has answered some before the levels."""
        rng = random.Random(0)
        for _ in range(10 * WORKERS):
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
            try:
                for _, _, path in READS:
                    conn.request("GET", path(rng))
                    response = conn.getresponse()
                    response.read()
                    if response.status != 200:
                        raise RuntimeError("warm-up {} answered {}".format(path(rng), response.status))
            finally:
                conn.close()
        self.cpu = {pid: cpu_seconds(pid) for pid in self.pids}

    def level(self, clients, seconds, max_requests, seed):
        latencies, errors, elapsed = clients.level(self.server.port, seconds, max_requests, seed)
        self.row.latencies += latencies
        for text, n in errors.items():
            self.row.errors[text] = self.row.errors.get(text, 0) + n
        self.row.seconds += elapsed
        self.rates.append((len(latencies) + sum(errors.values())) / elapsed)

    def cpu_used(self):
        return [cpu_seconds(pid) - self.cpu[pid] for pid in self.pids]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one round of 0.3 s a side, for a smoke run")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--clients", type=int, default=CLIENTS)
    args = parser.parse_args()
    rounds, seconds, max_requests = (1, 0.3, 100) if args.quick else (args.rounds, args.seconds, 50_000)

    import tempfile

    import bench_paths  # noqa: F401 - first: it sets up the import path
    import serve
    from harness import Target, render_load

    with tempfile.TemporaryDirectory() as workdir:
        ini = serve.write_sample(os.path.join(workdir, "sample"), "unused-token-0123456789")
        sample = os.path.join(os.path.dirname(ini), "shop.duckdb")
        clients = Clients(args.clients)
        sides = []
        try:
            level = "{} client{}".format(args.clients, "" if args.clients == 1 else "s")
            sides.append(Side(os.path.join(workdir, "one"), "one process, read-only file, " + level,
                              sample, 1, args.clients))
            sides.append(Side(os.path.join(workdir, "workers"),
                              "--workers {}, read-only file, {}".format(WORKERS, level), sample, WORKERS,
                              args.clients))
            for side in sides:
                side.warm()
            for n in range(rounds):
                for side in sides:
                    side.level(clients, seconds, max_requests, seed=n)
            used = [side.cpu_used() for side in sides]
        finally:
            clients.close()
            for side in sides:
                side.server.stop()
    one, workers = sides
    ratios = [w / o for o, w in zip(one.rates, workers.rates)]
    ratio = workers.row.rate / one.row.rate if one.row.rate else float("nan")
    one.row.note = "{} round{} of {:g} s, alternating; CPU {:.1f} s".format(
        rounds, "" if rounds == 1 else "s", seconds, used[0][0])
    workers.row.target = Target(">= {:g}x one process, no errors".format(TARGET_RATIO))
    workers.row.met = ratio >= TARGET_RATIO and workers.row.error_count == 0 and one.row.error_count == 0
    workers.row.note = ("{:.2f}x one process (rounds: median {:.2f}x, {:.2f}–{:.2f}x); CPU of each worker {} s, "
                        "of the process that watches them {:.2f} s").format(
        ratio, statistics.median(ratios), min(ratios), max(ratios),
        " / ".join("{:.1f}".format(c) for c in used[1][1:]), used[1][0])
    print(render_load("sample server, reads of a read-only file", [one.row, workers.row]))
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--client"]:
        sys.exit(client_main())
    sys.exit(main())
