"""The time limit of every statement on a locked-down connection: the INI
setting and its bounds, the watchdog that interrupts a DuckDB call past its
limit (sleeping and CPU-bound, in execute and in fetch), and the sample
server answering and stopping while statements of one database run on."""

import importlib
import threading
import time

import duckdb
import pytest
import sqlalchemy

from velmora.exceptions import DatabaseConnectionError
from velmora_host_testing import make_db_config, make_ini_settings

from server_support import Server

SETTING = "sqlalchemy_vlm.duckdb.statement_timeout"
# The statement check refuses sleep_ms, but a view stored in the database
# runs as it was defined: the views are made beneath the check.
VIEWS = ("CREATE OR REPLACE VIEW slow AS SELECT sleep_ms(600000) AS x; "
         "CREATE OR REPLACE VIEW nap AS SELECT max(sleep_ms(100)) AS x FROM range(1)")
SLEEP = "SELECT * FROM slow"
NAP = "SELECT * FROM nap"
CPU = "SELECT sum(hash(i)) FROM range(10000000000000) t(i)"
# Few rows per chunk: execute returns with the first, the scan goes on in fetchall.
STREAMED = "SELECT i FROM range(10000000000000) t(i) WHERE hash(i) % 1000 = 0"


def modules(kind):
    if kind == "compiled":
        from velmora.dbproxies.duckdb_vlm import patches, vantrel
        return patches, vantrel
    return importlib.import_module("tests.reference.patches"), importlib.import_module("tests.reference.vantrel")


@pytest.fixture(params=["compiled", "reference"])
def impl(request, restore_dialect):
    patches, vantrel = modules(request.param)
    patches.patch_duckdb()
    return vantrel


def engine_of(vantrel, name, timeout="0.5", read_only=False):
    """An engine as the host makes it; an in-memory database gets the views."""
    cls = vantrel.DuckDBVantrel
    db = make_db_config(name)
    ini = make_ini_settings([db], proc_uids=[1, 2] if read_only else None,
                            **({} if timeout is None else {SETTING: timeout}))
    engine = sqlalchemy.create_engine(cls.get_connection_string(ini, db),
                                      **cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=name))
    if name.startswith(":memory:"):
        with engine.connect() as con:
            raw = con.connection.dbapi_connection._ConnectionWrapper__c
            getattr(raw, "_connection", raw).execute(VIEWS)
    return engine


# ----------------------------------------------------------- the setting --

@pytest.mark.parametrize("value,seconds", [
    ("0.5", 0.5), ("0.1", 0.1), ("3600", 3600.0), (" 7 ", 7.0), ("1e1", 10.0), (30, 30.0), (2.5, 2.5),
])
@pytest.mark.parametrize("kind", ["compiled", "reference"])
def test_a_good_value_goes_to_the_connect_arguments(kind, value, seconds):
    cls = modules(kind)[1].DuckDBVantrel
    ini = make_ini_settings(**{SETTING: value})
    opts = cls.get_engine_kwargs("duckdb", "db1", ini, db_name=":memory:a")
    assert opts["connect_args"]["statement_timeout"] == seconds and "statement_timeout" not in opts
    # A second pass finds it where the first put it.
    assert cls.set_duckdb_engine_kwargs__restrict_config(opts, "db1", ini, ":memory:a") is opts
    assert opts["connect_args"]["statement_timeout"] == seconds


@pytest.mark.parametrize("value", ["0.09", "0", "-1", "3600.5", "1e9", "nan", "inf", "abc", "", "30s", True, b"5",
                                   10 ** 400])
@pytest.mark.parametrize("kind", ["compiled", "reference"])
def test_a_value_outside_the_bounds_is_refused(kind, value):
    cls = modules(kind)[1].DuckDBVantrel
    for ini in (make_ini_settings(**{SETTING: value}),
                make_ini_settings(**{"sqlalchemy_vlm.duckdb.connect_args.statement_timeout": value})):
        with pytest.raises(DatabaseConnectionError) as e:
            cls.get_engine_kwargs("duckdb", "sales", ini, db_name=":memory:a")
        assert str(e.value).startswith("DuckDB statement_timeout '") and str(e.value).endswith(
            "' for database 'sales' in INI must be a number of seconds from 0.1 to 3600")


def test_without_the_setting_the_options_carry_none(vantrel):
    opts = vantrel.DuckDBVantrel.get_engine_kwargs("duckdb", "db1", make_ini_settings(), db_name=":memory:a")
    assert opts["connect_args"] == {"config": {"enable_external_access": False, "max_temp_directory_size": "1GiB",
                                               "access_mode": "READ_WRITE", "lock_configuration": True}}


def test_the_setting_never_reaches_duckdb_connect(impl, monkeypatch):
    seen = []
    real = duckdb.connect

    def connect(*args, **kwargs):
        seen.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(duckdb, "connect", connect)
    for connect_args in ({"statement_timeout": 5, "config": {"enable_external_access": False}},
                         {"statement_timeout": 5}):  # an engine that is not locked down
        engine = sqlalchemy.create_engine("duckdb:///:memory:", connect_args=connect_args)
        with engine.connect() as con:
            assert con.exec_driver_sql("SELECT 1").scalar() == 1
        engine.dispose()
    opened = [kwargs for kwargs in seen if "database" in kwargs]  # duckdb_engine opens one of its own
    assert len(opened) == 2 and all("statement_timeout" not in kwargs for kwargs in opened)


# --------------------------------------------------------- the watchdog --

def run(engine, sql):
    """(error text or None, seconds) of one statement and its fetch."""
    start = time.monotonic()
    try:
        with engine.connect() as con:
            con.exec_driver_sql(sql).fetchall()
        error = None
    except sqlalchemy.exc.DBAPIError as e:
        assert isinstance(e.orig, duckdb.InterruptException)
        error = str(e.orig)
    return error, time.monotonic() - start


@pytest.mark.parametrize("kind", ["read-write", "read-only", "in-memory"])
def test_endless_statements_end_at_the_limit_and_the_connection_goes_on(impl, make_duckdb, kind):
    name = ":memory:endless" if kind == "in-memory" else make_duckdb(sql=VIEWS)
    engine = engine_of(impl, name, read_only=kind == "read-only")
    try:
        with engine.connect() as con:
            for sql in (SLEEP, CPU, STREAMED):
                with pytest.raises(sqlalchemy.exc.DBAPIError) as e:
                    con.exec_driver_sql(sql).fetchall()
                assert isinstance(e.value.orig, duckdb.InterruptException)
                assert str(e.value.orig) == "INTERRUPT Error: the statement ran past its time limit of 0.5 s"
                # The same connection runs the next statement once its transaction is rolled back.
                con.rollback()
                assert con.exec_driver_sql("SELECT 42").scalar() == 42
        assert run(engine, "SELECT count(*) FROM range(1000)")[0] is None
    finally:
        engine.dispose()


def test_the_limit_is_per_call_and_a_fast_call_is_not_touched(impl):
    engine = engine_of(impl, ":memory:fast", timeout="0.3")
    try:
        with engine.connect() as con:
            # Calls each under the limit, together well past it.
            for _ in range(5):
                assert con.exec_driver_sql(NAP).fetchall() == [(None,)]
        assert run(engine, SLEEP)[0] == "INTERRUPT Error: the statement ran past its time limit of 0.3 s"
    finally:
        engine.dispose()


def test_calls_on_many_threads_each_end_at_their_own_limit(impl):
    engine = engine_of(impl, ":memory:threads")
    outcomes = []
    try:
        threads = [threading.Thread(target=lambda sql=sql: outcomes.append((sql, run(engine, sql)[0])))
                   for sql in (SLEEP, CPU, SLEEP, "SELECT 1")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        limit = "INTERRUPT Error: the statement ran past its time limit of 0.5 s"
        assert sorted(outcomes) == sorted([(SLEEP, limit), (CPU, limit), (SLEEP, limit), ("SELECT 1", None)])
    finally:
        engine.dispose()


def test_disposing_of_the_engine_interrupts_its_statements(impl, tmp_path):
    # A file keeps its views when a dispose comes before the statement's connection: a named
    # in-memory database would be a new one, without them.
    path = str(tmp_path / "dispose.duckdb")
    with duckdb.connect(path) as con:
        con.execute(VIEWS)
    engine = engine_of(impl, path, timeout=None)  # the default: 30 s
    assert run(engine, "SELECT 1")[0] is None  # the database is open: the statement starts at once
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(run(engine, SLEEP)))
    thread.start()
    deadline = time.monotonic() + 20
    while thread.is_alive() and time.monotonic() < deadline:  # until the statement has begun
        engine.dispose()
        thread.join(0.2)
    # Not a statement past its limit: DuckDB's own message.
    assert outcome and outcome[0][0] == "INTERRUPT Error: Interrupted!"


# --------------------------------------------------------- the server --

@pytest.fixture
def slow_server(tmp_path):
    def start(timeout):
        slow = tmp_path / "slow.duckdb"
        if not slow.exists():
            con = duckdb.connect(str(slow))
            con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1); "
                        "CREATE VIEW slow AS SELECT sleep_ms(600000) AS x")
            con.close()
        ini = tmp_path / "velmora.ini"
        ini.write_text("[velmora]\n{} = {}\n\n[database:slow]\ndb_name = slow.duckdb\n\n"
                       "[database:other]\ndb_name = :memory:other\n".format(SETTING, timeout))
        return Server(tmp_path, "--ini", str(ini), "--threads", "4")
    return start


def endless_requests(server, count=4):
    answers = []

    def ask():
        try:
            status, payload, _ = server.call("GET", "/databases/slow/tables/slow/rows")
            answers.append((status, payload["error"]))
        except OSError as e:  # the server stopped first
            answers.append(e)

    threads = [threading.Thread(target=ask) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    return threads, answers


def test_the_server_answers_for_others_while_one_database_runs_endless_statements(slow_server):
    server = slow_server(1)
    try:
        threads, answers = endless_requests(server)
        assert server.call("GET", "/databases")[0] == 200
        assert server.call("GET", "/databases/other/tables")[0] == 200
        for t in threads:
            t.join(60)
        assert answers == [(503, "INTERRUPT Error: the statement ran past its time limit of 1 s")] * 4
        assert server.call("GET", "/databases/slow/tables/t/rows")[0] == 200
        endless_requests(server)
    finally:
        status = server.stop()
    assert status == 0 and "velmora: stopped" in server.out_path.read_text()


def test_sigterm_stops_the_server_before_its_running_statements_end(slow_server):
    server = slow_server(600)
    endless_requests(server)
    start = time.monotonic()
    status = server.stop()
    assert status == 0 and "velmora: stopped" in server.out_path.read_text()
    assert time.monotonic() - start < 60  # the statements had 600 s to go
