"""The administrator's connection check, in this process on real DuckDB
files: the token, the directories it may look in, files it must leave as
they are, and no reach to the network."""
import hashlib
import json
import os

import duckdb
import pytest

from blocking import within
from other_process import OtherProcess
from server_support import InProcess, patched_dialect, strict_json

TOKEN = InProcess.TOKEN


def _ini(check_dir, motherduck=False, token=TOKEN):
    return ("[server]\nadmin_token = {}\ncheck_dirs = {}\ncheck_motherduck = {}\n"
            "[database:scratch]\ndb_name = :memory:scratch\n").format(token, check_dir, str(motherduck).lower())


@pytest.fixture
def dirs(tmp_path):
    inside, outside = tmp_path / "allowed", tmp_path / "elsewhere"
    inside.mkdir()
    outside.mkdir()
    return inside, outside


@pytest.fixture
def make_app(tmp_path, dirs):
    undo = patched_dialect()
    apps = []

    def make(**kwargs):
        app = InProcess(tmp_path, _ini(dirs[0], **kwargs))
        apps.append(app)
        return app
    yield make
    for app in apps:
        app.close()
    undo()


def check(app, definition, token=TOKEN, authorization=None):
    headers = {"Content-Type": "application/json"}
    if authorization is not None:
        headers["Authorization"] = authorization
    elif token is not None:
        headers["Authorization"] = "Bearer " + token
    status, _, body = app.request("POST", "/connection-check", body=json.dumps(definition).encode(),
                                  headers=headers)
    return status, strict_json(body)


def write_db(path, sql="CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1)"):
    con = duckdb.connect(str(path))
    con.execute(sql)
    con.close()
    return str(path)


def digest(*paths):
    return [hashlib.sha256(open(p, "rb").read()).hexdigest() if os.path.exists(p) else None for p in paths]


@pytest.mark.parametrize("authorization, status", [
    (None, 401),
    ("", 401),
    ("Bearer", 401),
    ("Bearer   ", 401),
    ("Basic " + TOKEN, 401),
    (TOKEN, 401),
    ("Bearer wrong-token-wrong-token", 403),
    ("Bearer " + TOKEN[:-1], 403),
    ("Bearer " + TOKEN + "x", 403),
    ("Bearer " + TOKEN.upper(), 403),
    ("Bearer " + TOKEN, 200),
    ("bearer  " + TOKEN + " ", 200),
])
def test_only_the_administrator_may_check(make_app, authorization, status):
    """Without a Bearer token 401 with the challenge, with a wrong one 403."""
    app = make_app()
    headers = {"Content-Type": "application/json"}
    if authorization is not None:
        headers["Authorization"] = authorization
    got, answer_headers, body = app.request("POST", "/connection-check", headers=headers,
                                            body=json.dumps({"db_type": "duckdb", "file_path": ":memory:probe"}).encode())
    payload = strict_json(body)
    assert got == status, payload
    assert answer_headers.get("WWW-Authenticate") == ('Bearer realm="velmora connection check"' if status == 401
                                                      else None)
    if status == 401:
        assert payload == {"error": "The connection check needs the administrator's token: "
                                    "Authorization: Bearer <admin_token>"}
    elif status == 403:
        assert payload == {"error": "The administrator's token is wrong"}
    else:
        assert payload == {"ok": True}


def test_files_outside_the_check_directories_are_refused(make_app, dirs):
    app = make_app()
    inside, outside = dirs
    secret = write_db(outside / "secret.duckdb")
    os.symlink(secret, inside / "link.duckdb")
    os.symlink(outside, inside / "linked_dir")
    write_db(inside / "ok.duckdb")
    os.symlink(secret + ".wal", inside / "ok.duckdb.wal")  # a WAL that leads elsewhere
    before = digest(secret)
    refused = {"error": "The file path of a check must lie in a directory this server names for checks"}
    for path in (secret, str(inside / "link.duckdb"), str(inside / "linked_dir" / "secret.duckdb"),
                 str(inside / ".." / "elsewhere" / "secret.duckdb"), "/etc/passwd", str(inside / "ok.duckdb")):
        assert check(app, {"db_type": "duckdb", "file_path": path}) == (403, refused), path
    assert check(app, {"db_type": "duckdb", "file_path": "relative.duckdb"}) == (
        400, {"error": "The file path of a check must be absolute"})
    assert digest(secret) == before and not os.path.exists(secret + ".wal")


def test_a_check_leaves_a_database_with_an_unreplayed_wal_byte_identical(make_app, dirs):
    app = make_app()
    path = str(dirs[0] / "pending.duckdb")
    con = duckdb.connect(path)
    con.execute("CREATE TABLE t (id INTEGER); CHECKPOINT; PRAGMA disable_checkpoint_on_shutdown; "
                "SET checkpoint_threshold = '1GB'; INSERT INTO t SELECT range FROM range(1000)")
    con.close()
    assert os.path.getsize(path + ".wal") > 0
    before = digest(path, path + ".wal")
    mtimes = [os.stat(p).st_mtime_ns for p in (path, path + ".wal")]
    assert check(app, {"db_type": "duckdb", "file_path": path}) == (200, {"ok": True})
    assert check(app, {"db_type": "duckdb", "file_path": path,
                       "connection": "duckdb:///" + path + "?threads=1"}) == (200, {"ok": True})
    assert digest(path, path + ".wal") == before
    assert [os.stat(p).st_mtime_ns for p in (path, path + ".wal")] == mtimes
    # The rows of the log are still there, for whoever opens the file next.
    con = duckdb.connect(path, read_only=True)
    assert con.execute("SELECT count(*) FROM t").fetchone() == (1000,)
    con.close()


def test_a_check_of_a_file_that_is_not_a_database_changes_nothing(make_app, dirs):
    app = make_app()
    path = dirs[0] / "notes.txt"
    path.write_text("not a database")
    assert check(app, {"db_type": "duckdb", "file_path": str(path)}) == (400, {"error": "Invalid DuckDB file."})
    assert path.read_text() == "not a database" and not os.path.exists(str(path) + ".wal")
    missing = str(dirs[0] / "missing.duckdb")
    assert check(app, {"db_type": "duckdb", "file_path": missing})[0] == 400
    assert not os.path.exists(missing)


@pytest.fixture
def no_network(monkeypatch):
    """duckdb.connect for MotherDuck names records the attempt and fails: nothing leaves the machine."""
    attempts = []
    real = duckdb.connect

    def connect(database=":memory:", *args, **kwargs):
        if str(database).lower().startswith("md:"):
            attempts.append(database)
            raise duckdb.IOException("IO Error: no network in tests at /root/.duckdb/extensions (PID 7)")
        return real(database, *args, **kwargs)
    monkeypatch.setattr(duckdb, "connect", connect)
    return attempts


def test_motherduck_checks_are_refused_unless_the_server_allows_them(make_app, no_network):
    app = make_app()
    definition = {"db_type": "duckdb", "file_path": "md:sales", "credentials": {"user": "", "password": "tok"}}
    assert check(app, definition) == (
        403, {"error": "Connection checks of MotherDuck databases are off on this server"})
    assert no_network == []


def test_an_allowed_motherduck_check_needs_a_token_and_reports_without_detail(make_app, no_network):
    app = make_app(motherduck=True)
    status, payload = check(app, {"db_type": "duckdb", "file_path": "md:sales"})
    assert (status, payload["errors"]) == (400, [{"field": "dbpass", "type": "missing",
                                                 "message": "Token is required."}])
    assert no_network == []
    status, payload = check(app, {"db_type": "duckdb", "file_path": "md:sales",
                                  "credentials": {"user": "", "password": "tok"}})
    assert status == 400 and len(no_network) == 1 and no_network[0].startswith("md:sales")
    assert "/root" not in payload["error"] and "PID" not in payload["error"]


def test_a_check_of_a_served_file_asks_its_engine(tmp_path, dirs):
    undo = patched_dialect()
    path = write_db(dirs[0] / "served.duckdb")
    app = InProcess(tmp_path, _ini(dirs[0]) + "[database:served]\ndb_name = {}\n".format(path))
    try:
        assert check(app, {"db_type": "duckdb", "file_path": path}) == (200, {"ok": True})
        # The served database is still open read-write and usable.
        assert app.get("/databases/served/tables/t/rows")[1]["rows"] == [{"id": 1}]
    finally:
        app.close()
        undo()


def test_a_hard_link_in_a_check_directory_is_refused(make_app, dirs):
    # It could be another name of a file outside them.
    app = make_app()
    inside, outside = dirs
    secret = write_db(outside / "secret.duckdb")
    os.link(secret, inside / "linked.duckdb")
    plain = write_db(inside / "plain.duckdb")
    with open(plain + ".wal", "wb"):
        pass
    os.link(plain + ".wal", outside / "plain.wal")
    assert check(app, {"db_type": "duckdb", "file_path": str(inside / "linked.duckdb")}) == (
        403, {"error": "The database file of a check must have no other name: it has 2 hard links"})
    assert check(app, {"db_type": "duckdb", "file_path": plain}) == (
        403, {"error": "The write-ahead log of a check must have no other name: it has 2 hard links"})
    os.remove(outside / "plain.wal")
    assert check(app, {"db_type": "duckdb", "file_path": plain}) == (200, {"ok": True})


def test_a_wal_that_is_a_fifo_is_refused_without_blocking(make_app, dirs):
    app = make_app()
    path = write_db(dirs[0] / "piped.duckdb")
    os.mkfifo(path + ".wal")
    writers = []
    try:
        assert within(5, lambda: check(app, {"db_type": "duckdb", "file_path": path}),
                      lambda: writers.append(os.open(path + ".wal", os.O_WRONLY | os.O_NONBLOCK))) == (
            400, {"error": "Invalid DuckDB file."})
    finally:
        for fd in writers:
            os.close(fd)


@pytest.mark.parametrize("query, refusal", [
    ("enable_external_access=true", "Connection string option 'enable_external_access' is not allowed"),
    ("custom_extension_repository=http://x", "Connection string option 'custom_extension_repository' is not allowed"),
    ("threads=100000", "Connection string option 'threads' must be a whole number of threads from 1 to {}".format(
        os.cpu_count())),
    ("access_mode=READ_WRITE", "Connection string option 'access_mode' is not allowed"),
])
def test_a_served_file_is_checked_like_any_other_and_keeps_its_lock(tmp_path, dirs, query, refusal):
    undo = patched_dialect()
    path = write_db(dirs[0] / "served.duckdb")
    unserved = write_db(dirs[0] / "unserved.duckdb")
    app = InProcess(tmp_path, _ini(dirs[0]) + "[database:served]\ndb_name = {}\n".format(path))
    other = OtherProcess()
    try:
        assert app.get("/databases/served/tables/t/rows")[1]["rows"] == [{"id": 1}]
        answers = [check(app, {"db_type": "duckdb", "file_path": p, "connection": "duckdb:///{}?{}".format(p, query)})
                   for p in (unserved, path)]
        assert answers == [(400, {"error": refusal})] * 2
        assert check(app, {"db_type": "duckdb", "file_path": path}) == (200, {"ok": True})
        other.cannot_write(path)
        assert app.get("/databases/served/tables/t/rows")[1]["rows"] == [{"id": 1}]
    finally:
        other.close()
        app.close()
        undo()


def test_a_body_beyond_the_limit_is_refused_before_it_is_read(make_app):
    app = make_app()

    class Unread:
        def read(self, *args):
            raise AssertionError("the body was read")

        readline = readlines = __iter__ = read

    status, headers, body = app.request("POST", "/connection-check", stream=Unread(),
                                        headers={"Content-Length": str(50 * 1024 * 1024),
                                                 "Authorization": "Bearer " + TOKEN})
    assert status == 413 and strict_json(body) == {"error": "The body is larger than 65536 bytes"}


def test_checks_leave_no_record_behind(make_app, dirs):
    """The host stand-in records calls only for tests that turn it on: a
    server, which leaves it off, keeps nothing per check (bench/check_rss.py
    measures the RSS of many)."""
    from velmora.configs import UserConfig
    from velmora.dbproxies.base import DBConfig
    from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
    from velmora.dbproxies.sqlalchemy_vlm import utils as host_utils
    from velmora_host_testing import record_host_calls, reset_host_records

    records = (DBConfig.instances, UserConfig.instances, host_utils.validate_connection_string_calls,
               SQLAlchemyVantrel.engine_kwargs_calls, SQLAlchemyVantrel.credentials_calls,
               SQLAlchemyVantrel.validate_credentials_calls)
    app = make_app()
    path = str(dirs[0] / "probe.duckdb")
    duckdb.connect(path).close()
    definition = {"db_type": "duckdb", "file_path": path}
    record_host_calls(False)
    try:
        reset_host_records()
        for _ in range(10):
            assert check(app, definition) == (200, {"ok": True})
        assert [len(kept) for kept in records] == [0] * len(records)
    finally:
        record_host_calls(True)
    assert check(app, definition) == (200, {"ok": True})
    assert DBConfig.instances and host_utils.validate_connection_string_calls  # what tests read is still kept
    reset_host_records()
