"""Connection tests for the configuration screens: temporary configurations,
the connection attempt and its error messages, the token check.

Each test runs against the compiled module and the plain-Python reference,
so the two cannot drift apart."""

import importlib
import os
import re
import sys

import duckdb
import pytest
import sqlalchemy
from sqlalchemy.exc import DatabaseError, OperationalError
from sqlalchemy.pool import NullPool

from velmora.configs import UserConfig
from velmora.dbproxies.base import DuckDBConfig
from velmora.exceptions import DatabaseConnectionError
from velmora.validation import ValidationErrorType
from velmora_host_testing import ServerInfo, make_ini_settings, reset_host_records

from blocking import within
from velmora.dbproxies.duckdb_vlm import vantrel as compiled

MD_MARKER = 'motherduck.duckdb_extension" threw an exception:'


def _reference():
    try:
        return importlib.import_module("reference.vantrel")
    except ImportError:
        return None


@pytest.fixture(params=["compiled", "reference"])
def mod(request):
    if request.param == "compiled":
        return compiled
    ref = _reference()
    if ref is None:
        pytest.skip("reference implementation not available")
    return ref


@pytest.fixture(autouse=True)
def _host_records():
    reset_host_records()
    yield
    reset_host_records()


@pytest.fixture
def ini():
    return make_ini_settings()


class FakeConnection:
    def __init__(self, calls):
        self.calls = calls

    def close(self):
        self.calls.append("close")


class FakeEngine:
    def __init__(self, calls, connect_error=None):
        self.calls = calls
        self.connect_error = connect_error

    def connect(self):
        self.calls.append("connect")
        if self.connect_error is not None:
            raise self.connect_error
        return FakeConnection(self.calls)

    def dispose(self):
        self.calls.append("dispose")


@pytest.fixture
def fake_engine(mod, monkeypatch):
    """Replaces create_engine; records its arguments and what is done with the engine.
    Set ``error`` (raised by create_engine) or ``connect_error`` (raised by connect())."""

    class Recorder:
        calls = []
        created = []
        error = None
        connect_error = None

        @classmethod
        def create_engine(cls, *args, **kwargs):
            cls.created.append((args, kwargs))
            if cls.error is not None:
                raise cls.error
            return FakeEngine(cls.calls, cls.connect_error)

    monkeypatch.setattr(mod, "create_engine", Recorder.create_engine)
    return Recorder


def driver_error(text, orig_cls=duckdb.InvalidInputException):
    """What SQLAlchemy raises when the driver refuses: a DatabaseError wrapping the driver's exception."""
    return DatabaseError("SELECT 1", None, orig_cls(text))


# --------------------------------------------- check_database_connection_from_connstr --

def test_real_duckdb_file_connects_and_releases_the_connection(mod, make_duckdb):
    path = make_duckdb()
    assert mod.check_database_connection_from_connstr("duckdb:///" + path, {"poolclass": NullPool}) is None
    # A connection still open would hold the file with the read-write configuration.
    con = duckdb.connect(path, read_only=True)
    con.close()


def served(path):
    """The engine of a served file, built the way the host builds it."""
    db = DuckDBConfig(db_id="served", db_name=path)
    ini = make_ini_settings([db])
    url = compiled.DuckDBVantrel.get_connection_string(ini, db)
    opts = compiled.DuckDBVantrel.get_engine_kwargs("duckdb", "served", ini, db_name=path)
    return sqlalchemy.create_engine(url, **opts), opts


@pytest.mark.parametrize("how", ["function", "method"])
def test_a_failed_check_releases_the_served_database_at_once(mod, make_duckdb, how):
    # The check's DuckDB connection opens with threads=1, then SET x fails:
    # kept alive by the error's frames, it would hold the file with another
    # configuration and every connection of the served engine would fail.
    path = make_duckdb()
    engine, opts = served(path)
    connstr = "duckdb:///" + path + "?threads=1&x=y"
    try:
        for _ in range(3):
            with pytest.raises(DatabaseConnectionError) as info:
                if how == "function":
                    mod.check_database_connection_from_connstr(connstr, opts)
                else:
                    mod.DuckDBVantrel.check_database_connection_from_connstr({}, connstr, "main", opts)
            assert "x" in str(info.value)
            with engine.connect() as con:
                assert con.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
    finally:
        engine.dispose()


def test_the_engine_is_disposed_of_also_when_connecting_fails(mod, fake_engine):
    fake_engine.connect_error = driver_error("Invalid Input Error: no")
    with pytest.raises(DatabaseConnectionError):
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    assert fake_engine.calls == ["connect", "dispose"]


@pytest.mark.parametrize("connect_fails", [False, True], ids=["closed", "connect failed"])
def test_the_engine_is_disposed_of_as_a_finally_block_does(mod, monkeypatch, connect_fails):
    # After a clean close the exception being handled is still the caller's;
    # after a failed connect it is the connect error.
    connect_error = OSError(5, "connect failed")
    seen = []

    class Engine:
        def connect(self):
            if connect_fails:
                raise connect_error
            return self

        def close(self):
            pass

        def dispose(self):
            seen.append(sys.exception())

    monkeypatch.setattr(mod, "create_engine", lambda *args, **kwargs: Engine())
    try:
        raise RuntimeError("the caller's")
    except RuntimeError as caller:
        try:
            mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
        except DatabaseConnectionError as e:
            assert connect_fails and e.__context__ is connect_error
        assert seen == [connect_error if connect_fails else caller]


def test_frames_of_the_callers_own_error_are_left_alone(mod, make_duckdb):
    def host_step():
        kept = "the host's"  # noqa: F841 - read back from the frame below
        raise ValueError("host")

    path = make_duckdb()
    try:
        host_step()
    except ValueError as host_error:
        with pytest.raises(DatabaseConnectionError) as info:
            mod.check_database_connection_from_connstr("duckdb:///" + path + "?x=y")
        chain, e = [], info.value
        while e is not None:
            chain.append(e)
            e = e.__context__
        assert host_error in chain
        assert host_error.__traceback__.tb_next.tb_frame.f_locals["kept"] == "the host's"


@pytest.mark.parametrize("engine_kwargs", [None, {}, 0, ""])
def test_falsy_engine_options_mean_none(mod, fake_engine, engine_kwargs):
    assert mod.check_database_connection_from_connstr("duckdb:///x.duckdb", engine_kwargs) is None
    assert fake_engine.created == [(("duckdb:///x.duckdb",), {})]
    assert fake_engine.calls == ["connect", "close", "dispose"]


def test_engine_options_are_passed_as_keywords(mod, fake_engine):
    options = {"poolclass": NullPool, "connect_args": {"config": {"threads": 1}}}
    mod.check_database_connection_from_connstr("duckdb:///x.duckdb", options)
    assert fake_engine.created == [(("duckdb:///x.duckdb",), options)]
    assert fake_engine.created[0][1] is not options


@pytest.mark.parametrize("connstr, scheme", [
    ("sqlite:///x.db", "sqlite"),
    ("duckdb+pyodbc:///x.duckdb", "duckdb+pyodbc"),
    ("postgresql://u:p@host/db", "postgresql"),
    ("", ""),
])
def test_unknown_scheme_is_refused_without_an_engine(mod, fake_engine, connstr, scheme):
    with pytest.raises(DatabaseConnectionError) as info:
        mod.check_database_connection_from_connstr(connstr)
    message = "Can not check connection, unknown scheme '{}'".format(scheme)
    assert str(info.value) == message
    # Raised in the handler of the refusal, which it repeats.
    assert type(info.value.__context__) is DatabaseConnectionError
    assert str(info.value.__context__) == message
    assert fake_engine.created == []


def test_scheme_is_compared_after_lower_casing(mod, fake_engine):
    mod.check_database_connection_from_connstr("DuckDB:///x.duckdb")
    assert fake_engine.created == [(("DuckDB:///x.duckdb",), {})]


@pytest.mark.parametrize("text, message", [
    ("Invalid Input Error: bad value", "  bad value"),
    ("Invalid Input Error:bad", " bad"),
    ("Invalid Input Error: first Invalid Input Error: second", "  first "),
    ("prefix Invalid Input Error: rest", "  rest"),
    ("IO Error: x " + MD_MARKER + " Invalid Input Error: token expired",
     "MotherDuck error:  Invalid Input Error: token expired"),
    (MD_MARKER + " one " + MD_MARKER + " two", "MotherDuck error:  one "),
    (MD_MARKER, "MotherDuck error: "),
    ("Invalid Input Error:", " "),
], ids=["duckdb", "duckdb-no-space", "duckdb-twice", "duckdb-inside", "motherduck", "motherduck-twice",
        "motherduck-only-marker", "duckdb-only-marker"])
@pytest.mark.parametrize("where", ["create_engine", "connect"])
def test_driver_messages_are_shortened(mod, fake_engine, where, text, message):
    error = driver_error(text)
    setattr(fake_engine, "error" if where == "create_engine" else "connect_error", error)
    with pytest.raises(DatabaseConnectionError) as info:
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    assert str(info.value) == message
    assert info.value.__context__ is error
    assert info.value.__cause__ is None and not info.value.__suppress_context__


@pytest.mark.parametrize("error", [
    driver_error("no marker in this text"),
    # the MotherDuck marker without DuckDB's: nothing to cut at
    driver_error('motherduck.duckdb_extension threw an exception: not quoted'),
    # only duckdb's InvalidInputException is shortened
    driver_error("Invalid Input Error: x", duckdb.IOException),
    driver_error("Invalid Input Error: x", ValueError),
    DatabaseError("SELECT 1", None, None),
], ids=["no-marker", "unquoted-marker", "io-exception", "foreign-orig", "orig-none"])
def test_other_database_errors_keep_their_full_text(mod, fake_engine, error):
    fake_engine.error = error
    with pytest.raises(DatabaseConnectionError) as info:
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    assert str(info.value) == str(error)
    assert info.value.__context__ is error


@pytest.mark.parametrize("error, message", [
    (OSError(2, "No such file or directory"), "No such file or directory"),
    (IOError(13, "Permission denied", "/data/x.duckdb"), "Permission denied"),
    (OSError("no errno here"), "no errno here"),
    (OSError(5, ""), "[Errno 5] "),
    (FileNotFoundError(2, "gone"), "gone"),
    (DatabaseConnectionError("from the host"), "from the host"),
])
def test_os_and_connection_errors(mod, fake_engine, error, message):
    fake_engine.error = error
    with pytest.raises(DatabaseConnectionError) as info:
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    assert str(info.value) == message
    assert info.value.__context__ is error


def test_strerror_is_used_on_any_caught_error(mod, fake_engine):
    error = DatabaseConnectionError("text")
    error.strerror = "the strerror"
    fake_engine.error = error
    with pytest.raises(DatabaseConnectionError, match="^the strerror$"):
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")


def test_other_errors_pass_unchanged(mod, fake_engine):
    error = sqlalchemy.exc.ArgumentError("bad argument")
    fake_engine.error = error
    with pytest.raises(sqlalchemy.exc.ArgumentError) as info:
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    assert info.value is error


@pytest.mark.parametrize("engine_kwargs, text", [
    ([("poolclass", NullPool)], "argument after ** must be a mapping, not list"),
    ({1: 2}, "keywords must be strings"),
])
def test_engine_options_that_are_no_keywords_raise_type_error(mod, engine_kwargs, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb", engine_kwargs)


def test_url_is_parsed_outside_the_handler(mod, monkeypatch):
    error = OSError(1, "from urlparse")

    def broken_urlparse(connstr):
        raise error

    monkeypatch.setattr(mod, "urlparse", broken_urlparse)
    with pytest.raises(OSError) as info:
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    assert info.value is error


def test_names_are_looked_up_when_the_function_runs(mod, fake_engine, monkeypatch):
    class HostError(Exception):
        pass

    monkeypatch.setattr(mod, "DatabaseConnectionError", HostError)
    monkeypatch.setattr(mod, "InvalidInputException", duckdb.IOException)
    fake_engine.error = driver_error("Invalid Input Error: via IOException", duckdb.IOException)
    with pytest.raises(HostError, match="^  via IOException$"):
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    # The replacement is also the class the handler catches.
    fake_engine.error = HostError("caught as the host's error")
    with pytest.raises(HostError, match="^caught as the host's error$") as info:
        mod.check_database_connection_from_connstr("duckdb:///x.duckdb")
    assert info.value.__context__ is fake_engine.error


@pytest.mark.parametrize("connstr, engine_kwargs, context_type", [
    # a missing file opened read-only: an IO error, not shortened
    ("duckdb:///{dir}/missing.duckdb", {"connect_args": {"read_only": True}}, OperationalError),
    # an invalid setting value: DuckDB's InvalidInputException
    ("duckdb:///{dir}/new.duckdb", {"connect_args": {"config": {"threads": "abc"}}}, sqlalchemy.exc.ProgrammingError),
])
def test_real_duckdb_failures(mod, tmp_path, connstr, engine_kwargs, context_type):
    with pytest.raises(DatabaseConnectionError) as info:
        mod.check_database_connection_from_connstr(connstr.format(dir=tmp_path), engine_kwargs)
    context = info.value.__context__
    assert type(context) is context_type
    message = str(info.value)
    if isinstance(context.orig, duckdb.InvalidInputException):
        assert message.startswith("  ") and "abc" in message
        assert "Invalid Input Error" not in message and "InvalidInputException" not in message
        assert str(context.orig).endswith(message[2:])
    else:
        assert message == str(context)
        assert "missing.duckdb" in message
    assert not os.path.exists(tmp_path / "missing.duckdb")


def test_class_method_calls_the_module_function(mod, ini, monkeypatch):
    calls = []
    monkeypatch.setattr(mod, "check_database_connection_from_connstr", lambda *a, **k: calls.append((a, k)) or "x")
    cls = mod.DuckDBVantrel
    assert cls.check_database_connection_from_connstr(ini, "duckdb:///a", "main") is None
    assert cls.check_database_connection_from_connstr(ini, "duckdb:///b", None, {"k": 1}) is None
    assert calls == [(("duckdb:///a", None), {}), (("duckdb:///b", {"k": 1}), {})]


# ---------------------------------------------------------------- _make_temp_configs --

DB_KEYWORDS = ["process_registry", "db_id", "desc", "autoload", "autoconnect", "db_type", "db_host", "db_port",
               "db_name", "db_schema", "db_encoding", "autoload_user", "connection"]
USER_KEYWORDS = ["process_registry", "user_id", "password", "name", "databases", "querydef", "dbdef", "userdef",
                 "creator", "view", "edit", "api_key"]


def test_temp_configs_from_server_and_user_info(mod, ini):
    credentials = {"user": "me", "password": "tok"}
    info = ServerInfo(file_path="/data/x.duckdb", db_id="db7", db_host="h", db_port=5, db_schema="main",
                      credentials=credentials, connection="duckdb:///{db_name}")
    user_credentials = ("u", "p")
    db_config, user_config = mod.DuckDBVantrel._make_temp_configs(
        ini, info, {"user_id": "alice", "db_credentials": user_credentials, "extra": 1})

    assert type(db_config) is DuckDBConfig
    assert list(db_config.init_kwargs) == DB_KEYWORDS
    kw = db_config.init_kwargs
    assert {k: v for k, v in kw.items() if k != "process_registry"} == {
        "db_id": "db7", "desc": "", "autoload": False, "autoconnect": False, "db_type": "duckdb",
        "db_host": "h", "db_port": 5, "db_name": "/data/x.duckdb", "db_schema": "main",
        "db_encoding": "utf-8", "autoload_user": credentials, "connection": "duckdb:///{db_name}",
    }
    assert kw["autoload_user"] is credentials
    assert kw["autoload"] is False and kw["autoconnect"] is False

    assert type(user_config) is UserConfig
    assert list(user_config.init_kwargs) == USER_KEYWORDS
    ukw = user_config.init_kwargs
    assert {k: v for k, v in ukw.items() if k != "process_registry"} == {
        "user_id": "alice", "password": "", "name": "", "databases": {"db7": user_credentials},
        "querydef": [], "dbdef": [], "userdef": [], "creator": "", "view": [], "edit": [], "api_key": "",
    }
    assert ukw["databases"]["db7"] is user_credentials
    lists = [ukw[k] for k in ("querydef", "dbdef", "userdef", "view", "edit")]
    assert len({id(x) for x in lists}) == 5

    # Two registries, each made for this call from the INI settings.
    registries = [kw["process_registry"], ukw["process_registry"]]
    assert registries[0] is not registries[1]
    assert all(type(r) is mod.DuckDBVantrel.TempProcessRegistry and r.ini_settings is ini for r in registries)


def test_without_user_info_there_is_no_user_config(mod, ini):
    made = []

    class Proxy(mod.DuckDBVantrel):
        class TempProcessRegistry:
            def __init__(self, ini_settings):
                made.append(ini_settings)

    result = Proxy._make_temp_configs(ini, ServerInfo(file_path="x.duckdb"), None)
    assert type(result) is tuple and len(result) == 2 and result[1] is None
    assert made == [ini]
    assert UserConfig.instances == []


@pytest.mark.parametrize("db_id, expected", [(None, "temp_db_id"), ("mine", "mine"), ("", "")])
def test_missing_db_id_becomes_temp_db_id(mod, ini, db_id, expected):
    info = ServerInfo(file_path="x.duckdb", db_id=db_id)
    db_config, user_config = mod.DuckDBVantrel._make_temp_configs(
        ini, info, {"user_id": "u", "db_credentials": None})
    assert info.db_id == expected
    assert db_config.db_id == expected
    assert list(user_config.databases) == [expected]


@pytest.mark.parametrize("override", [False, None, 0, ""])
def test_file_path_is_required_without_own_connection_string(mod, ini, override):
    info = ServerInfo(file_path=None, connstr_override=override)
    with pytest.raises(TypeError) as info_exc:
        mod.DuckDBVantrel._make_temp_configs(ini, info, None)
    assert str(info_exc.value) == "Missing parameters to test connection: file_path"
    assert info.db_id == "temp_db_id"
    assert DuckDBConfig.instances == []


def test_own_connection_string_needs_no_file_path(mod, ini):
    info = ServerInfo(file_path=None, connstr_override=True, connection="duckdb:///:memory:x")
    db_config, _ = mod.DuckDBVantrel._make_temp_configs(ini, info, None)
    assert db_config.db_name is None and db_config.connection == "duckdb:///:memory:x"


class InfoDict(dict):
    pass


@pytest.mark.parametrize("user_info, type_name", [
    ([], "list"),
    ("alice", "str"),
    (InfoDict(user_id="u", db_credentials=None), "InfoDict"),
])
def test_user_info_must_be_a_dict_or_none(mod, ini, user_info, type_name):
    info = ServerInfo(file_path=None, db_id=None)
    with pytest.raises(TypeError) as exc:
        mod.DuckDBVantrel._make_temp_configs(ini, info, user_info)
    assert str(exc.value) == (
        "Argument 'user_info' has incorrect type (expected dict, got {})".format(type_name))
    # Refused before anything ran: the server info is untouched.
    assert info.db_id is None


@pytest.mark.parametrize("user_info, key", [
    ({"db_credentials": None}, "user_id"),
    ({"user_id": "u"}, "db_credentials"),
])
def test_user_info_keys_are_required(mod, ini, user_info, key):
    with pytest.raises(KeyError) as exc:
        mod.DuckDBVantrel._make_temp_configs(ini, ServerInfo(file_path="x.duckdb"), user_info)
    assert exc.value.args == (key,)


def test_unknown_db_type_is_a_lookup_error(mod, ini):
    with pytest.raises(KeyError) as exc:
        mod.DuckDBVantrel._make_temp_configs(ini, ServerInfo(file_path="x", db_type="oracle"), None)
    assert exc.value.args == ("oracle",)


def test_configuration_classes_are_looked_up_when_called(mod, ini, monkeypatch):
    made = []

    def recorder(kind):
        return lambda **kw: made.append((kind, list(kw))) or kind

    monkeypatch.setattr(mod, "DB_CONFIGS", {"duckdb": recorder("db")})
    monkeypatch.setattr(mod, "UserConfig", recorder("user"))
    result = mod.DuckDBVantrel._make_temp_configs(
        ini, ServerInfo(file_path="x"), {"user_id": "u", "db_credentials": None})
    assert result == ("db", "user")
    assert made == [("db", DB_KEYWORDS), ("user", USER_KEYWORDS)]


# --------------------------------------------------------- check_database_connection --

@pytest.fixture
def stubbed(mod, monkeypatch):
    """A subclass whose connection string and engine options are stubs, and a
    recorder in place of the module function; every call lands in ``calls``."""
    calls = []

    class Proxy(mod.DuckDBVantrel):
        @classmethod
        def get_connection_string(cls, *args, **kwargs):
            calls.append(("get_connection_string", cls, args, kwargs))
            return "duckdb:///stub"

        @classmethod
        def get_engine_kwargs(cls, *args, **kwargs):
            calls.append(("get_engine_kwargs", cls, args, kwargs))
            return {"stub": True}

    def check(*args, **kwargs):
        calls.append(("check", args, kwargs))
        return "ignored"

    monkeypatch.setattr(mod, "check_database_connection_from_connstr", check)
    return Proxy, calls


@pytest.mark.parametrize("with_user", [False, True])
def test_check_goes_through_connection_string_and_engine_options(mod, ini, stubbed, with_user):
    Proxy, calls = stubbed
    info = ServerInfo(file_path="/data/x.duckdb", db_type="duckdb")
    user_info = {"user_id": "u", "db_credentials": ("a", "b")} if with_user else None
    assert Proxy.check_database_connection(ini, info, user_info) is None

    [db_config] = DuckDBConfig.instances
    user_config = UserConfig.instances[0] if with_user else None
    assert db_config.validate_calls == 1
    assert calls == [
        ("get_connection_string", Proxy, (ini, db_config, user_config), {}),
        ("get_engine_kwargs", Proxy, ("duckdb", "temp_db_id", ini), {"is_streaming": False,
                                                                      "db_name": "/data/x.duckdb"}),
        ("check", ("duckdb:///stub", {"stub": True}), {}),
    ]
    assert calls[0][2][0] is ini and calls[1][2][2] is ini


def test_invalid_definition_stops_before_the_connection_string(mod, ini, stubbed):
    Proxy, calls = stubbed
    info = ServerInfo(file_path=None, connstr_override=True)
    with pytest.raises(ValueError, match="Database name is required"):
        Proxy.check_database_connection(ini, info)
    assert calls == []


@pytest.mark.parametrize("configs, error, message", [
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ([1], ValueError, "not enough values to unpack (expected 2, got 1)"),
    (iter(()), ValueError, "not enough values to unpack (expected 2, got 0)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_temp_configs_must_be_a_pair(mod, ini, stubbed, configs, error, message):
    Proxy, calls = stubbed

    class Odd(Proxy):
        @classmethod
        def _make_temp_configs(cls, ini_settings, server_info, user_info):
            return configs

    with pytest.raises(error) as exc:
        Odd.check_database_connection(ini, ServerInfo(file_path="x"))
    assert str(exc.value) == message
    assert calls == []


def test_any_pair_is_unpacked(mod, ini, stubbed):
    Proxy, calls = stubbed
    db_config = DuckDBConfig(db_id="d", db_type="duckdb", db_name="n")

    class Gen(Proxy):
        @classmethod
        def _make_temp_configs(cls, ini_settings, server_info, user_info):
            return iter([db_config, None])

    assert Gen.check_database_connection(ini, ServerInfo(file_path="x", db_type="duckdb")) is None
    assert calls[0][2] == (ini, db_config, None)


# End to end, with the real connection string and engine options.

def test_end_to_end_real_file(mod, ini, make_duckdb):
    path = make_duckdb()
    assert mod.DuckDBVantrel.check_database_connection(ini, ServerInfo(file_path=path)) is None
    con = duckdb.connect(path, read_only=True)
    con.close()


def test_end_to_end_in_memory(mod, ini):
    assert mod.DuckDBVantrel.check_database_connection(ini, ServerInfo(file_path=":memory:probe")) is None


def test_end_to_end_missing_file(mod, ini, tmp_path):
    with pytest.raises(OSError, match=r"^Invalid DuckDB file\.$"):
        mod.DuckDBVantrel.check_database_connection(ini, ServerInfo(file_path=str(tmp_path / "none.duckdb")))


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin"])
def test_end_to_end_invalid_setting_is_shortened(mod, make_duckdb, zone):
    # A setting DuckDB refuses as it opens the database: any TimeZone, which
    # is why the engine options and connection strings refuse it first.
    path = make_duckdb()
    options = {"connect_args": {"config": {"TimeZone": zone}}}
    with pytest.raises(DatabaseConnectionError) as info:
        mod.check_database_connection_from_connstr("duckdb:///" + path, options)
    assert str(info.value).startswith("  ") and "TimeZone" in str(info.value)
    assert isinstance(info.value.__context__.orig, duckdb.InvalidInputException)
    with pytest.raises(DatabaseConnectionError, match="'TimeZone' for database 'temp_db_id' in INI is not supported"):
        mod.DuckDBVantrel.check_database_connection(make_ini_settings(duckdb_config={"TimeZone": zone}),
                                                    ServerInfo(file_path=path))


def test_a_wal_that_is_a_fifo_is_refused_without_blocking(mod, ini, make_duckdb):
    # DuckDB would block opening the database until a writer opened the FIFO.
    path = make_duckdb()
    os.mkfifo(path + ".wal")
    writers = []

    def unblock():
        writers.append(os.open(path + ".wal", os.O_WRONLY | os.O_NONBLOCK))

    try:
        with pytest.raises(OSError, match=r"^Invalid DuckDB file\.$"):
            within(5, lambda: mod.DuckDBVantrel.check_database_connection(ini, ServerInfo(file_path=path)), unblock)
        with pytest.raises(DatabaseConnectionError, match="^The write-ahead log is not a regular file$"):
            within(5, lambda: mod.check_database_connection_from_connstr("duckdb:///" + path), unblock)
        fifo = path + ".fifo"
        os.mkfifo(fifo)
        with pytest.raises(DatabaseConnectionError, match="^Not a regular file$"):
            within(5, lambda: mod.check_database_connection_from_connstr("duckdb:///" + fifo), unblock)
    finally:
        for fd in writers:
            os.close(fd)


def test_end_to_end_motherduck(mod, ini, fake_engine):
    fake_engine.connect_error = driver_error(
        "IO Error: Extension " + MD_MARKER + " Invalid Input Error: Your token is invalid")
    info = ServerInfo(file_path="md:sales", credentials={"user": "", "password": "to/k+"})
    with pytest.raises(DatabaseConnectionError) as exc:
        mod.DuckDBVantrel.check_database_connection(ini, info)
    assert str(exc.value) == "MotherDuck error:  Invalid Input Error: Your token is invalid"
    [(args, kwargs)] = fake_engine.created
    assert args == ("duckdb:///md:sales?motherduck_token=to%2Fk%2B",)
    config = kwargs["connect_args"]["config"]
    assert config["saas_mode"] is True and config["lock_configuration"] is True


# ------------------------------------------------------------ check_credentials_errors --

def test_empty_token_is_reported(mod):
    errors = mod.DuckDBVantrel.check_credentials_errors("anyone", "")
    assert errors == [{"field": "dbpass", "type": ValidationErrorType.missing, "description": "Token is required."}]
    assert list(errors[0]) == ["field", "type", "description"]
    assert errors[0]["type"] is ValidationErrorType.missing
    again = mod.DuckDBVantrel.check_credentials_errors("", "")
    assert again == errors and again is not errors and again[0] is not errors[0]


@pytest.mark.parametrize("dbuser, dbpass", [("u", "tok"), ("", " "), ("", "x")])
def test_non_empty_token_is_fine(mod, dbuser, dbpass):
    errors = mod.DuckDBVantrel.check_credentials_errors(dbuser, dbpass)
    assert errors == [] and type(errors) is list
    assert mod.DuckDBVantrel.check_credentials_errors(dbuser, dbpass) is not errors


class Text(str):
    pass


@pytest.mark.parametrize("args, name, got", [
    ((None, "x"), "dbuser", "NoneType"),
    (("u", None), "dbpass", "NoneType"),
    ((Text("u"), ""), "dbuser", "Text"),
    (("u", b""), "dbpass", "bytes"),
])
def test_credentials_must_be_exact_strings(mod, args, name, got):
    with pytest.raises(TypeError) as exc:
        mod.DuckDBVantrel.check_credentials_errors(*args)
    assert str(exc.value) == "Argument '{}' has incorrect type (expected str, got {})".format(name, got)


def test_error_kind_is_looked_up_when_called(mod, monkeypatch):
    class Kinds:
        missing = "MISSING"

    monkeypatch.setattr(mod, "ValidationErrorType", Kinds)
    assert mod.DuckDBVantrel.check_credentials_errors("u", "")[0]["type"] == "MISSING"
