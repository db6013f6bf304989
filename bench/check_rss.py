"""RSS of the sample server over many connection checks (POST /connection-check).

    python bench/check_rss.py [--checks 20000] [--clients 4] [--serve <tree>/host/serve.py]

Starts host/serve.py on a temporary sample, checks one database file of the
sample again and again over one keep-alive connection, and prints the
server's RSS (VmRSS of /proc/<pid>/status) after a warm-up of 500 checks and
after every further quarter. A server that keeps something per check grows
with their number; one that keeps nothing stays flat within the allocator's
noise.
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import bench_paths  # noqa: F401 - sets up the import path

import duckdb  # noqa: E402

SERVE = os.path.join(bench_paths.ROOT, "host", "serve.py")
WARM_UP = 500


def rss_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def start(directory, serve=SERVE):
    out_path = os.path.join(directory, "server.out")
    out = open(out_path, "w")
    proc = subprocess.Popen([sys.executable, serve, "--dir", directory, "--port", "0"], stdout=out,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, PYTHONUNBUFFERED="1"))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        text = open(out_path).read()
        url = re.search(r"^velmora: serving on http://127\.0\.0\.1:(\d+)$", text, re.M)
        token = re.search(r"Authorization: Bearer ([A-Za-z0-9_-]+)", text)
        if url and token and "velmora: Ctrl-C stops the server" in text:
            return proc, int(url.group(1)), token.group(1)
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("server did not start:\n" + open(out_path).read())


def checks(port, token, path, count):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = json.dumps({"db_type": "duckdb", "file_path": path}).encode()
    headers = {"Content-Type": "application/json", "Authorization": "Bearer " + token}
    for _ in range(count):
        connection.request("POST", "/connection-check", body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError("check answered {}: {!r}".format(response.status, data))
    connection.close()


def parallel_checks(port, token, path, count, clients):
    threads = [threading.Thread(target=checks, args=(port, token, path, count // clients + (i < count % clients)))
               for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def measure(count, clients=4, serve=SERVE):
    """[(checks made, RSS in KiB)], from the warm-up on."""
    with tempfile.TemporaryDirectory() as directory:
        proc, port, token = start(directory, serve)
        try:
            # A file of the check directory that the server does not serve.
            path = os.path.join(directory, "probe.duckdb")
            duckdb.connect(path).close()
            parallel_checks(port, token, path, WARM_UP, clients)
            seen = [(WARM_UP, rss_kib(proc.pid))]
            step = max(count // 4, 1)
            done = 0
            while done < count:
                parallel_checks(port, token, path, min(step, count - done), clients)
                done += min(step, count - done)
                seen.append((WARM_UP + done, rss_kib(proc.pid)))
            return seen
        finally:
            proc.terminate()
            proc.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--checks", type=int, default=20000)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--serve", default=SERVE, help="the server script (default: this tree's)")
    args = parser.parse_args()
    seen = measure(args.checks, args.clients, args.serve)
    for done, kib in seen:
        print("after {:6d} checks: RSS {:8.1f} MiB".format(done, kib / 1024))
    first, last = seen[0][1], seen[-1][1]
    print("growth over {} checks: {:+.1f} MiB ({:+.1f} bytes a check)".format(
        args.checks, (last - first) / 1024, (last - first) * 1024 / args.checks))


if __name__ == "__main__":
    main()
