"""The sample server's processes: ./dev demo is the server (a signal to its
pid stops it), a served sample directory is locked against a second
server, and --workers N runs N processes on one port with every database
file read-only, watched by the process that started them.

Each test starts servers of its own (real processes on free loopback
ports) and finds its processes by their parent or by its own directory."""

import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

from server_support import ROOT, SERVE, START_TIMEOUT, STOP_TIMEOUT, URL_LINE, Server

DEV = os.path.join(ROOT, "dev")
PIDS_LINE = re.compile(r"^velmora: (\d+) worker processes share the port, pids ([\d ]+);", re.M)
RESTARTED = re.compile(r"velmora: worker (\d+) \(pid (\d+)\) was killed by signal 9; started it again as pid (\d+)")


class DevDemo(Server):
    """``./dev demo`` itself (serving what this test process imports, without
    installing), in place of host/serve.py."""

    def __init__(self, directory, *args):
        self.directory = directory
        self.out_path = directory / "server.out"
        self.err_path = directory / "server.err"
        env = dict(os.environ, PYTHONUNBUFFERED="1", VLM_NO_INSTALL="1")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            # A session of its own, as a terminal gives a command: a Ctrl-C there reaches the whole group.
            self.proc = subprocess.Popen([DEV, "demo", "--port", "0", *args], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        self.url = URL_LINE.search(self._wait_until_ready()).group(1)
        self.token = None


def port_of(server):
    return int(server.url.rsplit(":", 1)[1])


def children_of(pid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(name)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(name))
    return sorted(found)


def processes_naming(text):
    """Processes whose command line holds ``text`` (a directory of this test)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/{}/cmdline".format(name), "rb") as f:
                if text.encode() in f.read():
                    found.append(int(name))
        except OSError:
            continue
    return found


def alive(pid):
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def assert_port_free(port):
    """Nothing listens on the port: a connection is refused and the port can be bound."""
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen()


def worker_pids(server):
    match = PIDS_LINE.search(server.out_path.read_text())
    pids = [int(p) for p in match.group(2).split()]
    assert len(pids) == int(match.group(1))
    return pids


def wait_for(find, what, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.05)
    pytest.fail("no " + what)


def snapshot(directory):
    """Every file of a directory: inode, size, modification time and contents."""
    files = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.stat(path)
        with open(path, "rb") as f:
            files[name] = (st.st_ino, st.st_size, st.st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
    return files


def answered_by_only(server, pid, pids, path):
    """The answer to a GET while every worker but ``pid`` is stopped: only it can take the connection."""
    others = [p for p in pids if p != pid]
    for other in others:
        os.kill(other, signal.SIGSTOP)
    try:
        return server.call("GET", path)
    finally:
        for other in others:
            os.kill(other, signal.SIGCONT)


@pytest.mark.parametrize("workers, stop", [
    (1, lambda pid: os.kill(pid, signal.SIGTERM)),  # kill <pid of ./dev demo>
    (2, lambda pid: os.killpg(pid, signal.SIGINT)),  # Ctrl-C: the server and its workers get SIGINT
], ids=["kill", "ctrl-c"])
def test_a_signal_to_dev_demo_stops_the_server_and_frees_the_port(tmp_path, workers, stop):
    demo = tmp_path / "demo"
    server = DevDemo(tmp_path, "--dir", str(demo), "--workers", str(workers))
    port = port_of(server)
    try:
        assert server.call("GET", "/databases")[0] == 200
        # The wrapper's pid is the server's: the shell handed its place over.
        with open("/proc/{}/cmdline".format(server.proc.pid), "rb") as f:
            assert SERVE.encode() in f.read().split(b"\0")
        serving = processes_naming(str(demo))
        assert len(serving) == workers + (workers > 1)
        stop(server.proc.pid)
        assert server.proc.wait(timeout=STOP_TIMEOUT) == 0
    finally:
        server.stop()
        left = processes_naming(str(demo))
        for pid in left:  # none, unless the test failed: leave no server behind
            os.kill(pid, signal.SIGKILL)
    assert server.out_path.read_text().rstrip().endswith("velmora: stopped")
    assert "Traceback" not in server.err_path.read_text()
    assert not [pid for pid in serving if alive(pid)]
    assert left == []
    assert_port_free(port)


@pytest.mark.parametrize("workers", [1, 2])
def test_a_second_server_on_a_served_directory_refuses_and_changes_nothing(tmp_path, workers):
    demo = tmp_path / "demo"
    first = Server(tmp_path, "--dir", str(demo), "--workers", str(workers))
    try:
        # One process serves the shop read-write; with workers every file is read-only.
        expected = 204 if workers == 1 else 403
        assert first.call("DELETE", "/databases/shop/tables/order_lines/rows?order_id=10&line=2")[0] == expected
        before = snapshot(demo)
        second = subprocess.run([sys.executable, SERVE, "--port", "0", "--dir", str(demo)],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=STOP_TIMEOUT)
        assert second.returncode == 2, second.stdout + second.stderr
        assert ("velmora: {} is being served by another server (pid {}); stop it first, or give another "
                "--dir".format(demo, first.proc.pid)) in second.stderr.splitlines()
        assert second.stdout == ""
        assert snapshot(demo) == before
        # The first server goes on serving the files it wrote: the row deleted stays deleted.
        status, page, _ = first.call("GET", "/databases/shop/tables/order_lines/rows?order_id=10")
        assert status == 200
        assert [row["line"] for row in page["rows"]] == ([1] if workers == 1 else [1, 2])
    finally:
        assert first.stop() == 0
    # The lock goes with the server: the directory can be served again.
    again = Server(tmp_path, "--dir", str(demo))
    assert again.stop() == 0


def test_workers_answer_on_one_port_read_only_and_a_dead_one_is_replaced(tmp_path):
    server = Server(tmp_path, "--dir", str(tmp_path / "demo"), "--workers", "3")
    port = port_of(server)
    try:
        pids = worker_pids(server)
        assert len(set(pids)) == 3 and children_of(server.proc.pid) == sorted(pids)
        status, payload, _ = server.call("GET", "/databases")
        assert status == 200
        assert {d["id"]: d["access_mode"] for d in payload["databases"]} == {
            "shop": "READ_ONLY", "shop_readonly": "READ_ONLY", "scratch": "READ_WRITE"}
        status, message = server.error("DELETE", "/databases/shop/tables/customers/rows?id=1")
        assert status == 403 and message.startswith("Database 'shop' is opened READ_ONLY"), message
        # Each worker answers on the one port by itself.
        for pid in pids:
            status, page, _ = answered_by_only(server, pid, pids, "/databases/shop/tables/customers/rows?id=1")
            assert status == 200 and page["total"] == 1  # the delete above changed nothing

        victim = pids[1]
        os.kill(victim, signal.SIGKILL)
        number, old, new = wait_for(lambda: RESTARTED.findall(server.err_path.read_text()), "restart")[0]
        assert (int(number), int(old)) == (2, victim)
        pids[1] = int(new)
        assert children_of(server.proc.pid) == sorted(pids)
        status, page, _ = answered_by_only(server, pids[1], pids, "/databases/shop/tables/events/rows?limit=1")
        assert status == 200 and page["total"] == 250
    finally:
        assert server.stop(signal.SIGTERM) == 0
    assert not [pid for pid in pids if alive(pid)]
    assert children_of(server.proc.pid) == []
    assert_port_free(port)
    assert "Traceback" not in server.err_path.read_text()


def test_workers_that_keep_exiting_stop_the_server(tmp_path):
    import serve

    demo = tmp_path / "demo"
    ini = serve.write_sample(str(demo), "t" * 20)
    with open(ini) as f:
        text = f.read()
    with open(ini, "w") as f:
        f.write(text.replace("\nworkers = 1\n", "\nworkers = 2\n"))
    server = Server(tmp_path, "--ini", ini)  # the INI's [server] workers
    port = port_of(server)
    assert len(worker_pids(server)) == 2
    killed = []
    try:
        while server.proc.poll() is None and len(killed) <= serve.MAX_RESTARTS + 1:
            fresh = [pid for pid in children_of(server.proc.pid) if pid not in killed]
            if fresh:
                os.kill(fresh[0], signal.SIGKILL)
                killed.append(fresh[0])
            time.sleep(0.02)
        assert server.proc.wait(timeout=STOP_TIMEOUT) == 1
    finally:
        server.stop()
    err = server.err_path.read_text()
    assert len(RESTARTED.findall(err)) == serve.MAX_RESTARTS
    assert "workers exited {} times within 60 s, stopping".format(serve.MAX_RESTARTS + 1) in err
    assert processes_naming(str(demo)) == []
    assert_port_free(port)


@pytest.mark.parametrize("value, workers", [
    (None, 1), ("1", 1), ("4", 4), (" 64 ", 64),
    ("0", "from 1 to 64"), ("65", "from 1 to 64"), ("-1", "from 1 to 64"), ("two", "from 1 to 64"),
    ("1.5", "from 1 to 64"), ("", "from 1 to 64"), ("\u0664", "from 1 to 64"),
])
def test_the_ini_names_the_number_of_workers(tmp_path, value, workers):
    from velmora_server import db

    ini = tmp_path / "x.ini"
    ini.write_text("[server]\n" + ("" if value is None else "workers = {}\n".format(value))
                   + "[database:x]\ndb_name = :memory:x\n")
    if isinstance(workers, int):
        assert db.read_ini(str(ini))[1].workers == workers
    else:
        with pytest.raises(db.ConfigError, match=r"\[server\]: workers must be a whole number from 1 to 64"):
            db.read_ini(str(ini))


@pytest.mark.parametrize("argv", [["--workers", "0"], ["--workers", "65"], ["--worker", "1"]])
def test_a_worker_count_out_of_range_is_refused(argv, capsys):
    import serve

    with pytest.raises(SystemExit) as stop:
        serve.parse_args(argv)
    assert stop.value.code == 2
    assert "--worker" in capsys.readouterr().err


def _serving_pid(client, pids):
    """The worker whose socket is the other end of the client's connection (from /proc)."""
    local = client.sock.getsockname()
    wanted = "{:04X}".format(local[1])
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2].endswith(":" + wanted) and fields[3] == "01":  # its peer is our end, established
                inodes.add(fields[9])
    for pid in pids:
        for fd in os.listdir("/proc/{}/fd".format(pid)):
            try:
                target = os.readlink("/proc/{}/fd/{}".format(pid, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                return pid
    return None


def test_the_workers_share_the_connections_evenly(tmp_path):
    import http.client

    server = Server(tmp_path, "--dir", str(tmp_path / "demo"), "--workers", "3")
    clients = []
    try:
        pids = worker_pids(server)
        for _ in range(9):  # keep-alive clients, one after another: each stays with the worker it met
            client = http.client.HTTPConnection("127.0.0.1", port_of(server), timeout=START_TIMEOUT)
            client.request("GET", "/databases")
            assert client.getresponse().read()
            clients.append(client)
        served = [_serving_pid(client, pids) for client in clients]
        assert None not in served
        assert sorted(served.count(pid) for pid in pids) == [3, 3, 3], served
    finally:
        for client in clients:
            client.close()
        assert server.stop(signal.SIGTERM) == 0
