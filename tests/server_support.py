"""Helpers of the sample server's tests: the server in a subprocess over
real HTTP, or its WSGI application in this process, and a strict JSON
reader."""
import io
import json
import logging
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVE = os.path.join(ROOT, "host", "serve.py")
URL_LINE = re.compile(r"^velmora: serving on (http://127\.0\.0\.1:\d+)$", re.M)
TOKEN_LINE = re.compile(r"Authorization: Bearer ([A-Za-z0-9_-]+)")
# The last line serve.py prints as it starts: the URL and the token are out before it.
READY_LINE = "velmora: Ctrl-C stops the server\n"
# Deadlines, in seconds, of waits for an event (the server's URL line, its
# exit, an answer). Each wait ends as soon as the event comes, so they are set
# for the slowest machine the suite runs on: a start takes a second or two,
# but tens of seconds under the sanitizers with every CPU running a worker.
START_TIMEOUT = 180
STOP_TIMEOUT = 120
ANSWER_TIMEOUT = 120


def _refuse(constant):
    raise ValueError("not JSON: " + constant)


def strict_json(payload):
    """JSON as a strict parser reads it: NaN and Infinity are refused."""
    return json.loads(payload, parse_constant=_refuse)


def launch(directory, *args):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    with open(directory / "server.out", "w") as out, open(directory / "server.err", "w") as err:
        return subprocess.Popen([sys.executable, SERVE, "--port", "0", *args],
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)


class Server:
    def __init__(self, directory, *args):
        """Serves the sample written to ``directory``, or what ``args`` (e.g. --ini) say."""
        self.directory = directory
        self.out_path = directory / "server.out"
        self.err_path = directory / "server.err"
        self.proc = launch(directory, *(args or ("--dir", str(directory))))
        out = self._wait_until_ready()
        self.url = URL_LINE.search(out).group(1)
        token = TOKEN_LINE.search(out)
        self.token = token.group(1) if token else None

    def _wait_until_ready(self):
        """The server's output once it has printed all it prints as it starts."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            out = self.out_path.read_text()
            if READY_LINE in out and URL_LINE.search(out):
                return out
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.proc.kill()
        self.proc.wait()
        pytest.fail("server did not start:\n" + self.out_path.read_text() + self.err_path.read_text())

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def call(self, method, path, body=None, raw=None, headers=None):
        """(status, decoded JSON or None, content type) of one request."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(request, timeout=ANSWER_TIMEOUT) as response:
                status, payload, ctype = response.status, response.read(), response.headers.get("Content-Type")
        except urllib.error.HTTPError as e:
            status, payload, ctype = e.code, e.read(), e.headers.get("Content-Type")
        return status, (strict_json(payload) if payload else None), ctype

    def error(self, method, path, body=None, raw=None, headers=None):
        """(status, error message) of a request that must fail with a JSON error."""
        status, payload, ctype = self.call(method, path, body, raw, headers)
        assert_error_shape(status, payload, ctype)
        return status, payload["error"]


def assert_error_shape(status, payload, ctype):
    assert 400 <= status < 500, (status, payload)
    assert ctype.startswith("application/json")
    assert set(payload) <= {"error", "errors"} and isinstance(payload["error"], str), payload
    assert "Traceback" not in payload["error"]


class Recorder(logging.Handler):
    """Keeps every log record of the process while installed (as a context
    manager: the server's logger then records from DEBUG on)."""

    def __init__(self):
        from velmora_server.errors import ClientErrorLevels

        super().__init__(logging.DEBUG)
        self.records = []
        self.addFilter(ClientErrorLevels())  # as the server's own log handler has it

    def __enter__(self):
        self._server_log = logging.getLogger("velmora_server")
        self._level = self._server_log.level
        self._server_log.setLevel(logging.DEBUG)
        logging.getLogger().addHandler(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger().removeHandler(self)
        self._server_log.setLevel(self._level)
        return False

    def emit(self, record):
        self.records.append(record)

    def faults(self):
        """Records that show a fault: a traceback, or anything at ERROR."""
        return [r for r in self.records if r.exc_info or r.levelno >= logging.ERROR]


class InProcess:
    """The sample server's WSGI application, called in this process."""

    TOKEN = "test-admin-token-0123456789"

    def __init__(self, directory, ini_text=None):
        import serve  # host/serve.py
        from velmora_server import app, db

        if ini_text is None:
            ini = serve.write_sample(str(directory), self.TOKEN)
        else:
            ini = str(directory / "velmora.ini")
            with open(ini, "w") as f:
                f.write(ini_text)
        self.directory = directory
        settings, options, entries = db.read_ini(ini)
        self.databases = db.open_databases(settings, entries)
        self.app = app.make_app(self.databases, settings, options)

    def close(self):
        from velmora_server import db
        db.close_databases(self.databases)

    def request(self, method, path, query="", body=b"", headers=None, stream=None):
        """(status, headers, body) of one request; ``path`` and ``query`` as
        the raw bytes of the request line decoded as latin-1 (as WSGI does)."""
        environ = {
            "REQUEST_METHOD": method, "SCRIPT_NAME": "", "PATH_INFO": path, "QUERY_STRING": query,
            "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.1",
            "wsgi.version": (1, 0), "wsgi.url_scheme": "http", "wsgi.input": stream or io.BytesIO(body),
            "wsgi.errors": sys.stderr, "wsgi.multithread": True, "wsgi.multiprocess": False,
            "wsgi.run_once": False, "CONTENT_LENGTH": str(len(body)),
        }
        for name, value in (headers or {}).items():
            key = name.upper().replace("-", "_")
            if key in ("CONTENT_TYPE", "CONTENT_LENGTH"):
                environ[key] = value
            else:
                environ["HTTP_" + key] = value
        answer = {}

        def start_response(status, response_headers, exc_info=None):
            answer["status"] = int(status.split()[0])
            answer["headers"] = dict(response_headers)

        chunks = self.app(environ, start_response)
        try:
            data = b"".join(chunks)
        finally:
            if hasattr(chunks, "close"):
                chunks.close()
        return answer["status"], answer["headers"], data

    def get(self, path, query="", **kwargs):
        """(status, strict JSON) of a GET."""
        status, headers, data = self.request("GET", path, query, **kwargs)
        assert headers["Content-Type"].startswith("application/json"), headers
        return status, strict_json(data)


def patched_dialect():
    """Installs the patches for a module of tests; returns the undo."""
    import duckdb_engine

    from velmora.dbproxies.duckdb_vlm import patches

    replaced = ("connect", "get_multi_foreign_keys", "_columns_query")
    saved = {name: vars(duckdb_engine.Dialect).get(name) for name in replaced}
    patches.patch_duckdb()

    def undo():
        for name, value in saved.items():
            if value is not None:
                setattr(duckdb_engine.Dialect, name, value)
            elif name in vars(duckdb_engine.Dialect):
                delattr(duckdb_engine.Dialect, name)
    return undo
