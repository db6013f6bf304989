"""Engine options of DuckDB databases: the forced DuckDB configuration, the
access mode decided once per file, the base-class call, and what the options
do to real connections."""

import collections
import hashlib
import os
import threading
import types

import duckdb
import pytest
import sqlalchemy
from sqlalchemy.pool import NullPool

from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid
from velmora_host_testing import make_db_config, make_ini_settings, reset_host_records

from velmora.dbproxies.duckdb_vlm import vantrel

Vantrel = vantrel.DuckDBVantrel
RO, RW = vantrel.DuckDBFileAccessModes.RO, vantrel.DuckDBFileAccessModes.RW

EEA_WARNING = "Overriding DuckDB config option 'enable_external_access' for database '{}' in INI, setting to false"
LOCK_WARNING = "Overriding DuckDB config option 'lock_configuration' for database '{}' in INI, setting to true"


@pytest.fixture(autouse=True)
def _host_records():
    reset_host_records()
    yield
    reset_host_records()


class ModeSpy(Vantrel):
    """Records the access-mode decisions it is asked for."""

    decisions = []

    @classmethod
    def _set_dbfile_access_mode(cls, duckdb_file, db_id, is_multiproc_mode):
        ModeSpy.decisions.append((duckdb_file, db_id, is_multiproc_mode))
        return super()._set_dbfile_access_mode(duckdb_file, db_id, is_multiproc_mode)


@pytest.fixture
def spy():
    ModeSpy.decisions = []
    return ModeSpy


def options(name, cls=Vantrel, db_id="db1", **ini):
    return cls.get_engine_kwargs("duckdb", db_id, make_ini_settings(**ini), db_name=name)


def read_only_os(monkeypatch):
    """The module's `os` with every path reported as not writeable (tests run as root)."""
    fake = types.SimpleNamespace(path=os.path, W_OK=os.W_OK, access=lambda path, mode: False)
    monkeypatch.setattr(vantrel, "os", fake)


# ------------------------------------------------------ forced settings --

INI_CONFIG = {"saas_mode": "x", "threads": "2"}


@pytest.mark.parametrize("name,config,pooled", [
    ("md:cloud", {"saas_mode": True, "threads": "2", "enable_external_access": True,
                  "access_mode": "READ_WRITE", "lock_configuration": True}, False),
    ("MD:Cloud", {"saas_mode": True, "threads": "2", "enable_external_access": True,
                  "access_mode": "READ_WRITE", "lock_configuration": True}, False),
    (":memory:db1", {"threads": "2", "enable_external_access": False, "max_temp_directory_size": "1GiB",
                     "access_mode": "READ_WRITE", "lock_configuration": True}, False),
    # Capitals: not in-memory, so a file, decided read-only in multi-process mode.
    (":MEMORY:db1", {"threads": "2", "enable_external_access": False, "max_temp_directory_size": "1GiB",
                     "access_mode": "READ_ONLY", "lock_configuration": True}, True),
    ("/data/x.duckdb", {"threads": "2", "enable_external_access": False, "max_temp_directory_size": "1GiB",
                        "access_mode": "READ_ONLY", "lock_configuration": True}, True),
])
def test_forced_configuration_by_kind_of_name(name, config, pooled):
    opts = options(name, duckdb_config=INI_CONFIG, proc_uids=["p1", "p2"])
    assert opts["connect_args"]["config"] == config
    assert ("poolclass" in opts) is pooled
    if pooled:
        assert opts["poolclass"] is NullPool


def test_real_file_gets_read_write_and_null_pool(make_duckdb, velmora_log):
    path = make_duckdb()
    opts = options(path, proc_uids=["only-one"])
    assert opts == {"connect_args": {"config": {"enable_external_access": False, "max_temp_directory_size": "1GiB",
                                                "access_mode": "READ_WRITE", "lock_configuration": True}},
                    "poolclass": NullPool}
    assert Vantrel.dbfile_access_modes == {path: RW}
    assert velmora_log() == []


# (INI config, name) -> warnings, final (enable_external_access, lock_configuration)
@pytest.mark.parametrize("ini_config,name,warnings,final", [
    ({"enable_external_access": "true"}, ":memory:a", [EEA_WARNING], (False, True)),
    ({"enable_external_access": "false"}, ":memory:a", [EEA_WARNING], (False, True)),   # a text is truthy
    ({"enable_external_access": ""}, ":memory:a", [], (False, True)),
    ({"lock_configuration": "false"}, ":memory:a", [LOCK_WARNING], (False, True)),
    ({"lock_configuration": "true"}, ":memory:a", [LOCK_WARNING], (False, True)),
    ({"enable_external_access": "1", "lock_configuration": "0"}, "/f.duckdb", [EEA_WARNING, LOCK_WARNING],
     (False, True)),
    ({"enable_external_access": "false"}, "md:x", [], (True, True)),
    ({"lock_configuration": "false"}, "md:x", [LOCK_WARNING], (True, True)),
])
def test_override_warnings(velmora_log, ini_config, name, warnings, final):
    opts = options(name, db_id="sales", duckdb_config=ini_config, proc_uids=["a", "b"])
    config = opts["connect_args"]["config"]
    assert (config["enable_external_access"], config["lock_configuration"]) == final
    assert [m for lvl, m in velmora_log() if "Overriding" in m] == [w.format("sales") for w in warnings]
    assert all(lvl == "WARNING" for lvl, _ in velmora_log())


def test_hardening_twice_gives_the_same_options(velmora_log):
    ini = make_ini_settings(duckdb_config={"enable_external_access": "true"})
    opts = Vantrel.get_engine_kwargs("duckdb", "db1", ini, db_name=":memory:a")
    first = {"connect_args": {"config": dict(opts["connect_args"]["config"])}}
    again = Vantrel.set_duckdb_engine_kwargs__restrict_config(opts, "db1", ini, ":memory:a")
    assert again is opts and opts == first
    # The second pass warns about the lock the first one wrote, not about external access.
    assert velmora_log() == [("WARNING", EEA_WARNING.format("db1")), ("WARNING", LOCK_WARNING.format("db1"))]
    Vantrel.set_duckdb_engine_kwargs__restrict_config(opts, "db1", ini, ":memory:a")
    assert velmora_log()[-1] == ("WARNING", LOCK_WARNING.format("db1"))
    assert len(velmora_log()) == 3


def test_mappings_are_created_when_missing():
    ini = make_ini_settings()
    assert Vantrel.set_duckdb_engine_kwargs__restrict_config({}, "db1", ini, "md:x") == {
        "connect_args": {"config": {"saas_mode": True, "enable_external_access": True,
                                    "access_mode": "READ_WRITE", "lock_configuration": True}}}
    config = {"threads": "2"}
    kept = {"connect_args": {"config": config}, "echo": True}
    Vantrel.set_duckdb_engine_kwargs__restrict_config(kept, "db1", ini, "md:x")
    assert kept["connect_args"]["config"] is config and config["threads"] == "2" and kept["echo"] is True


# ------------------------------------------- what the INI may configure --
# The INI configuration reaches duckdb.connect like a connection string's
# query: the same allow-list and bounds, plus the entries forced anyway.

INI_REFUSED = "DuckDB config option '{}' for database 'db1' in INI "
MACHINE = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
TEMP_BOUND = "must be a size such as 1GiB, from 0 bytes up to the memory of the machine ({} bytes)".format(MACHINE)


@pytest.mark.parametrize("name", ["/data/x.duckdb", ":memory:a", "md:x"])
@pytest.mark.parametrize("config,message", [
    ({"allow_unsigned_extensions": "true"}, INI_REFUSED.format("allow_unsigned_extensions") + "is not allowed"),
    ({"custom_extension_repository": "http://127.0.0.1:9/x"},
     INI_REFUSED.format("custom_extension_repository") + "is not allowed"),
    ({"extension_directory": "/tmp/x"}, INI_REFUSED.format("extension_directory") + "is not allowed"),
    ({"temp_directory": "/etc"}, INI_REFUSED.format("temp_directory") + "is not allowed"),
    ({"Lock_Configuration": "false"}, INI_REFUSED.format("Lock_Configuration") + "is not allowed"),
    ({"user": "ada"}, INI_REFUSED.format("user") + "is not allowed"),
    ({"threads": "20000"},
     INI_REFUSED.format("threads") + "must be a whole number of threads from 1 to {}".format(os.cpu_count())),
    ({"threads": True},
     INI_REFUSED.format("threads") + "must be a whole number of threads from 1 to {}".format(os.cpu_count())),
    ({"memory_limit": "-1"}, INI_REFUSED.format("memory_limit") + "must be a size such as 4GB, from 16MiB up to "
     "the memory of the machine ({} bytes)".format(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))),
    # DuckDB applies the start-up configuration before it loads its time-zone support.
    ({"TimeZone": "UTC"}, INI_REFUSED.format("TimeZone") + "is not supported: DuckDB cannot set a time zone while "
     "it opens a database"),
    ({"TimeZone": ""}, INI_REFUSED.format("TimeZone") + "is not supported: DuckDB cannot set a time zone while "
     "it opens a database"),
    ({"max_temp_directory_size": "90% of available disk space"}, INI_REFUSED.format("max_temp_directory_size") +
     TEMP_BOUND),
    ({"max_temp_directory_size": "1PB"}, INI_REFUSED.format("max_temp_directory_size") + TEMP_BOUND),
    ({"max_temp_directory_size": "-1"}, INI_REFUSED.format("max_temp_directory_size") + TEMP_BOUND),
    ({"max_temp_directory_size": 0}, INI_REFUSED.format("max_temp_directory_size") + TEMP_BOUND),
    ({"Max_Temp_Directory_Size": "1GiB"}, INI_REFUSED.format("Max_Temp_Directory_Size") + "is not allowed"),
])
def test_ini_configuration_outside_the_allow_list_is_refused(spy, name, config, message):
    with pytest.raises(DatabaseConnectionError) as info:
        options(name, cls=spy, duckdb_config=config)
    assert info.value.args == (message,)
    # Refused before anything is decided for the database.
    assert spy.decisions == [] and Vantrel.dbfile_access_modes == {}


def test_motherduck_token_only_for_motherduck(spy):
    config = options("md:x", duckdb_config={"motherduck_token": "eyJ.a-b_c"})["connect_args"]["config"]
    assert config["motherduck_token"] == "eyJ.a-b_c"
    for name in (":memory:a", "/data/x.duckdb"):
        with pytest.raises(DatabaseConnectionError, match=r"'motherduck_token' .* is not allowed$"):
            options(name, cls=spy, duckdb_config={"motherduck_token": "t"})
    with pytest.raises(DatabaseConnectionError, match="'motherduck_token' .* has a value that is not allowed$"):
        options("md:x", duckdb_config={"motherduck_token": "t&saas_mode=false"})


def test_allowed_ini_configuration_is_kept(velmora_log):
    config = {"threads": 1, "worker_threads": "2", "memory_limit": "1GB", "max_memory": "512 MiB",
              "custom_user_agent": "ops/1", "enable_external_access": "true", "max_temp_directory_size": "0 KiB",
              "access_mode": "READ_WRITE", "saas_mode": "x", "lock_configuration": "false"}
    got = options(":memory:a", duckdb_config=config)["connect_args"]["config"]
    assert got == {"threads": 1, "worker_threads": "2", "memory_limit": "1GB", "max_memory": "512 MiB",
                   "custom_user_agent": "ops/1", "enable_external_access": False, "max_temp_directory_size": "0 KiB",
                   "access_mode": "READ_WRITE", "lock_configuration": True}


@pytest.mark.parametrize("value", ["0KiB", "16MiB", "2.5 GB", "{}KiB".format(MACHINE // 1024)])
@pytest.mark.parametrize("name", ["/data/x.duckdb", ":memory:a", "md:x"])
def test_spill_bound_from_the_ini_within_the_machine(name, value):
    config = options(name, duckdb_config={"max_temp_directory_size": value}, proc_uids=["a", "b"])
    assert config["connect_args"]["config"]["max_temp_directory_size"] == value


def test_spill_bound_by_default_for_local_databases_only():
    for name in ("/data/x.duckdb", ":memory:a"):
        config = options(name, proc_uids=["a", "b"])["connect_args"]["config"]
        assert config["max_temp_directory_size"] == "1GiB"
    assert "max_temp_directory_size" not in options("md:x")["connect_args"]["config"]
    with pytest.raises(DatabaseConnectionError, match="max_temp_directory_size' for database 'db1' in INI must be"):
        options("/data/x.duckdb", duckdb_config={"max_temp_directory_size": "{}KiB".format(MACHINE // 1024 + 1)},
                proc_uids=["a", "b"])


@pytest.mark.parametrize("argument", ["database", "url_config", "preload_extensions", "register_filesystems",
                                      "read_only", "Config"])
def test_connect_arguments_other_than_the_configuration_are_refused(spy, make_duckdb, tmp_path, argument):
    # connect_args.database would open another file than the checked one.
    path = make_duckdb()
    ini = make_ini_settings(**{"sqlalchemy_vlm.duckdb.connect_args." + argument: str(tmp_path / "other.duckdb")})
    with pytest.raises(DatabaseConnectionError) as info:
        spy.get_engine_kwargs("duckdb", "db1", ini, db_name=path)
    assert info.value.args == (
        "DuckDB connect argument '{}' for database 'db1' in INI is not allowed".format(argument),)
    assert spy.decisions == [] and not (tmp_path / "other.duckdb").exists()


# ------------------------------------------------------- forbidden names --

@pytest.mark.parametrize("name,prefix", [
    ("sqlite:/data/x.db", "sqlite"),
    ("SQLite:/data/x.db", "SQLite"),
    ("s3://bucket/x.duckdb", "s3"),
    ("Https://host/x.duckdb", "Https"),
    ("motherduck:cloud", "motherduck"),
    ("duckdb:/data/x.duckdb", "duckdb"),
])
def test_forbidden_prefixes(spy, velmora_log, name, prefix):
    with pytest.raises(DatabaseConnectionError) as info:
        options(name, cls=spy, proc_uids=["a", "b"])
    assert type(info.value) is DatabaseConnectionError
    assert info.value.args == ("The '{}:' prefix is not allowed in a connection string".format(prefix),)
    assert spy.decisions == [] and Vantrel.dbfile_access_modes == {}
    assert velmora_log() == []


@pytest.mark.parametrize("name", ["md:x", "sqlite.duckdb", "/data/sqlite:x"])
def test_names_that_only_look_forbidden(name):
    assert options(name, proc_uids=["a", "b"])["connect_args"]["config"]["lock_configuration"] is True


def test_forbidden_prefix_list_is_read_when_called(monkeypatch):
    monkeypatch.setattr(vantrel, "FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES", ["/data/"])
    with pytest.raises(DatabaseConnectionError, match=r"^The '/data/x.duckdb:' prefix is not allowed"):
        options("/data/x.duckdb:")


# ----------------------------------------------------------- access mode --

@pytest.mark.parametrize("proc_uids,multiproc,mode", [
    (None, False, RW),
    ([], False, RW),
    (["one"], False, RW),
    (["one", "two"], True, RO),
    (("one", "two", "three"), True, RO),
])
def test_process_registry_decides_multiprocess_mode(spy, make_duckdb, proc_uids, multiproc, mode):
    path = make_duckdb()
    opts = options(path, cls=spy, db_id="sales", proc_uids=proc_uids)
    assert spy.decisions == [(path, "sales", multiproc)]
    assert opts["connect_args"]["config"]["access_mode"] == mode.value
    assert Vantrel.dbfile_access_modes == {path: mode}


def test_access_mode_is_decided_once_per_name(spy, make_duckdb, monkeypatch):
    path = make_duckdb()
    assert options(path, cls=spy)["connect_args"]["config"]["access_mode"] == "READ_WRITE"
    read_only_os(monkeypatch)
    # Neither the file system nor the registry is asked again.
    assert options(path, cls=spy, proc_uids=["a", "b"])["connect_args"]["config"]["access_mode"] == "READ_WRITE"
    assert spy.decisions == [(path, "db1", False)]


def test_non_writeable_file_is_read_only(make_duckdb, monkeypatch, velmora_log):
    path = make_duckdb()
    read_only_os(monkeypatch)
    assert options(path)["connect_args"]["config"]["access_mode"] == "READ_ONLY"
    assert velmora_log() == [
        ("WARNING", "File '{}' is not writeable, setting DuckDB database 'db1' access mode to READ_ONLY".format(path)),
        ("WARNING", "Directory '{}' is not writeable, setting DuckDB database 'db1' access mode to READ_ONLY".format(
            os.path.dirname(path))),
    ]


def test_missing_file_is_refused_on_every_call_and_leaves_no_mode(tmp_path, velmora_log):
    path = str(tmp_path / "missing.duckdb")
    for _ in range(2):
        with pytest.raises(DuckDBFileInvalid) as info:
            options(path)
        assert info.value.args == ("Invalid DuckDB file.",)
        assert Vantrel.dbfile_access_modes == {}
    assert velmora_log() == [("WARNING", "Invalid DuckDB file for database db1.")] * 2


def test_in_memory_and_motherduck_names_need_no_decision(spy):
    options(":memory:a", cls=spy)
    options("md:a", cls=spy)
    assert spy.decisions == [] and Vantrel.dbfile_access_modes == {}


# ------------------------------------------------------ the name and types --

def test_name_from_the_configuration_store(spy):
    db = make_db_config(":memory:stored", db_id="sales")
    ini = make_ini_settings([db], proc_uids=["a", "b"])
    for given in ({}, {"db_name": None}, {"db_name": ""}):
        assert Vantrel.get_engine_kwargs("duckdb", "sales", ini, **given)["connect_args"]["config"][
            "access_mode"] == "READ_WRITE"
    # Given a name, the store is not consulted.
    no_store = make_ini_settings(config_storage=False, proc_uids=["a", "b"])
    opts = spy.get_engine_kwargs("duckdb", "sales", no_store, db_name="/data/given.duckdb")
    assert opts["poolclass"] is NullPool and spy.decisions == [("/data/given.duckdb", "sales", True)]


@pytest.mark.parametrize("ini,db_name,error", [
    (make_ini_settings(config_storage=False), None, "'config_storage'"),
    (make_ini_settings([make_db_config(":memory:a", db_id="other")]), None, "'db1'"),
    ({}, ":memory:a", "'vlm_settings'"),
])
def test_missing_settings(ini, db_name, error):
    with pytest.raises(KeyError, match=error):
        Vantrel.get_engine_kwargs("duckdb", "db1", ini, db_name=db_name)


@pytest.mark.parametrize("stored,error", [
    (42, TypeError("Argument 'db_name' has incorrect type (expected str, got int)")),
    (b"/data/x.duckdb", TypeError("Argument 'db_name' has incorrect type (expected str, got bytes)")),
    (None, AttributeError),   # passes the type check; the prefix test fails on it
])
def test_stored_name_type(stored, error):
    db = make_db_config(stored)
    ini = make_ini_settings([db])
    with pytest.raises(type(error) if isinstance(error, Exception) else error) as info:
        Vantrel.get_engine_kwargs("duckdb", "db1", ini)
    if isinstance(error, Exception):
        assert info.value.args == error.args
    assert len(SQLAlchemyVantrel.engine_kwargs_calls) == 1   # the base ran first


class Text(str):
    pass


class Options(dict):
    pass


@pytest.mark.parametrize("args,kwargs,message", [
    ((1, "db1", {}), {}, "Argument 'db_type' has incorrect type (expected str, got int)"),
    ((None, "db1", {}), {}, "Argument 'db_type' has incorrect type (expected str, got NoneType)"),
    (("duckdb", Text("db1"), {}), {}, "Argument 'db_id' has incorrect type (expected str, got Text)"),
    (("duckdb", "db1", Options()), {}, "Argument 'ini_settings' has incorrect type (expected dict, got Options)"),
    (("duckdb", "db1", None), {}, "Argument 'ini_settings' has incorrect type (expected dict, got NoneType)"),
    # A type of a C module is named as type(x).__name__ names it, without its module.
    (("duckdb", "db1", collections.OrderedDict()), {},
     "Argument 'ini_settings' has incorrect type (expected dict, got OrderedDict)"),
    (("duckdb", types.SimpleNamespace(), {}), {},
     "Argument 'db_id' has incorrect type (expected str, got SimpleNamespace)"),
    (("duckdb", "db1", {}), {"db_name": 3}, "Argument 'db_name' has incorrect type (expected str, got int)"),
    ((1, 2, 3), {"db_name": 4}, "Argument 'db_type' has incorrect type (expected str, got int)"),
])
def test_argument_types_checked_before_anything(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Vantrel.get_engine_kwargs(*args, **kwargs)
    assert info.value.args == (message,)
    assert SQLAlchemyVantrel.engine_kwargs_calls == []


@pytest.mark.parametrize("returned,message", [
    ([], "Expected dict, got list"),
    (Options(), "Expected dict, got Options"),
    ("opts", "Expected dict, got str"),
    # A built-in type's C name carries its module; the message names the type as type() does.
    (collections.defaultdict(int), "Expected dict, got defaultdict"),
])
def test_hardening_result_must_be_a_dict(returned, message):
    class Odd(Vantrel):
        @classmethod
        def set_duckdb_engine_kwargs__restrict_config(cls, engine_kwargs, db_id, ini_settings, db_name):
            return returned

    with pytest.raises(TypeError) as info:
        Odd.get_engine_kwargs("duckdb", "db1", make_ini_settings(), db_name=":memory:a")
    assert info.value.args == (message,)


def test_hardening_may_return_none():
    class Nothing(Vantrel):
        @classmethod
        def set_duckdb_engine_kwargs__restrict_config(cls, engine_kwargs, db_id, ini_settings, db_name):
            Nothing.seen = (engine_kwargs, db_id, ini_settings, db_name)

    ini = make_ini_settings()
    assert Nothing.get_engine_kwargs("duckdb", "db1", ini, db_name=":memory:a") is None
    assert Nothing.seen == ({}, "db1", ini, ":memory:a")


# ---------------------------------------------------------- the base call --

def test_base_call_gets_the_extra_keywords_and_its_dict_is_returned():
    ini = make_ini_settings(**{"sqlalchemy_vlm.duckdb.echo": "true"})
    for streaming in (False, True):
        opts = Vantrel.get_engine_kwargs("duckdb", "db1", ini, is_streaming=streaming, db_name=":memory:a",
                                         pool_size=5, future="x")
        call = SQLAlchemyVantrel.engine_kwargs_calls[-1]
        assert call["cls"] is Vantrel and call["ini_settings"] is ini
        assert (call["db_type"], call["db_id"], call["kwargs"]) == ("duckdb", "db1", {"pool_size": 5, "future": "x"})
        assert opts is call["result"]
        assert opts == {"echo": "true", "connect_args": {"config": {
            "enable_external_access": False, "max_temp_directory_size": "1GiB", "access_mode": "READ_WRITE",
            "lock_configuration": True}}}


def test_base_is_the_next_class_in_the_mro_of_cls():
    class Mixin(SQLAlchemyVantrel):
        @classmethod
        def get_engine_kwargs(cls, db_type, db_id, ini_settings, **kwargs):
            Mixin.seen = (cls, db_type, db_id, kwargs)
            return {"from_mixin": True}

    class Host(Vantrel, Mixin):
        pass

    opts = Host.get_engine_kwargs("duckdb", "db1", make_ini_settings(), db_name="md:x", extra=1)
    assert Mixin.seen == (Host, "duckdb", "db1", {"extra": 1})
    assert opts["from_mixin"] is True and opts["connect_args"]["config"]["saas_mode"] is True
    assert SQLAlchemyVantrel.engine_kwargs_calls == []


def test_base_call_through_a_subclass_override():
    class Sub(Vantrel):
        @classmethod
        def get_engine_kwargs(cls, *args, **kwargs):
            return super().get_engine_kwargs(*args, **kwargs)

    opts = Sub.get_engine_kwargs("duckdb", "db1", make_ini_settings(), db_name=":memory:a")
    assert SQLAlchemyVantrel.engine_kwargs_calls[-1]["cls"] is Sub
    assert opts["connect_args"]["config"]["lock_configuration"] is True


# ---------------------------------------------------------- real DuckDB --

def prepare(db, ini):
    """What the host does: connection string, engine options, engine."""
    url = Vantrel.get_connection_string(ini, db)
    opts = Vantrel.get_engine_kwargs(db.db_type, db.db_id, ini, db_name=db.db_name)
    return sqlalchemy.create_engine(url, **opts)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def engines():
    made = []

    def make(db, ini):
        engine = prepare(db, ini)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.dispose()


def beneath_the_check(con):
    """The DuckDB connection beneath the statement check of a patched connect, which refuses current_setting."""
    raw = con.connection.dbapi_connection._ConnectionWrapper__c
    return getattr(raw, "_connection", raw)


def test_host_road_to_a_file(make_duckdb, engines):
    path = make_duckdb()
    db = make_db_config(path)
    engine = engines(db, make_ini_settings([db], duckdb_config={"enable_external_access": "true", "threads": "2"}))
    assert engine.pool.__class__ is NullPool
    with engine.connect() as con:
        assert con.exec_driver_sql("SELECT name FROM t ORDER BY id").scalars().all() == ["a", "b"]
        assert beneath_the_check(con).execute(
            "SELECT current_setting('enable_external_access'), current_setting('lock_configuration'), "
            "current_setting('access_mode'), current_setting('threads'), current_setting('max_temp_directory_size')"
        ).fetchone() == (False, True, "read_write", 2, "1.0 GiB")
        con.exec_driver_sql("INSERT INTO t VALUES (3, 'c')")
        con.commit()
    with engine.connect() as con:
        assert con.exec_driver_sql("SELECT count(*) FROM t").scalar() == 3


def test_host_road_in_memory(engines):
    db = make_db_config(":memory:db1")
    engine = engines(db, make_ini_settings([db]))
    with engine.connect() as con:
        con.exec_driver_sql("CREATE TABLE m AS SELECT 42 AS v")
        assert con.exec_driver_sql("SELECT v FROM m").scalar() == 42
        assert beneath_the_check(con).execute("SELECT current_setting('enable_external_access')").fetchone()[0] is False


BIG_TABLE = "CREATE TABLE big AS SELECT lpad(i::VARCHAR, 64, 'x') AS h FROM range(400000) t(i)"


def test_spills_of_a_read_write_file_stop_at_the_bound(make_duckdb, engines, restore_dialect):
    # DuckDB keeps a bound given at start-up without enforcing it: the
    # patched connect sets it again before the lock.
    from velmora.dbproxies.duckdb_vlm import patches
    patches.patch_duckdb()
    path = make_duckdb(sql=BIG_TABLE)
    db = make_db_config(path)
    config = {"memory_limit": "32MiB", "threads": "1", "max_temp_directory_size": "1MiB"}
    engine = engines(db, make_ini_settings([db], duckdb_config=config))
    with engine.connect() as con:
        assert beneath_the_check(con).execute("SELECT current_setting('max_temp_directory_size'), current_setting("
                                              "'lock_configuration'), current_setting('access_mode')").fetchone() == (
            "1.0 MiB", True, "read_write")
        with pytest.raises(sqlalchemy.exc.DBAPIError, match="This limit was set by the 'max_temp_directory_size'"):
            con.exec_driver_sql("SELECT h FROM big ORDER BY h").all()
    with engine.connect() as con:
        assert con.exec_driver_sql("SELECT count(*) FROM big").scalar() == 400000


@pytest.fixture
def outside(tmp_path):
    """Files beside the database that a locked-down connection must not reach."""
    d = tmp_path / "outside"
    d.mkdir()
    con = duckdb.connect()
    con.execute("COPY (SELECT 1 AS x) TO '{}' (FORMAT csv)".format(d / "data.csv"))
    con.execute("COPY (SELECT 1 AS x) TO '{}' (FORMAT parquet)".format(d / "data.parquet"))
    con.execute("COPY (SELECT 1 AS x) TO '{}' (FORMAT json)".format(d / "data.json"))
    con.close()
    other = duckdb.connect(str(d / "other.duckdb"))
    other.execute("CREATE TABLE secret AS SELECT 1 AS x")
    other.close()
    return d


LOCKED = "the configuration has been locked"
NO_FILES = "disabled by configuration"

BATTERY = [
    ("SET enable_external_access = true", LOCKED),
    ("SET lock_configuration = false", LOCKED),
    ("SET access_mode = 'READ_WRITE'", LOCKED),
    ("RESET enable_external_access", LOCKED),
    ("RESET lock_configuration", LOCKED),
    ("SELECT * FROM read_csv('{d}/data.csv')", NO_FILES),
    ("SELECT * FROM read_parquet('{d}/data.parquet')", NO_FILES),
    ("SELECT * FROM read_json('{d}/data.json')", NO_FILES),
    ("SELECT * FROM '{d}/data.csv'", NO_FILES),
    ("COPY (SELECT 1) TO '{d}/written.csv'", NO_FILES),
    ("ATTACH '{d}/other.duckdb' AS o", NO_FILES),
    ("INSTALL httpfs", NO_FILES),
    ("LOAD httpfs", "disabled through configuration"),
    ("EXPORT DATABASE '{d}/export'", NO_FILES),
    ("SELECT * FROM glob('{d}/*')", NO_FILES),
]


@pytest.mark.parametrize("dialect", ["duckdb_engine", "patched"])
@pytest.mark.parametrize("kind", ["file", "in-memory"])
def test_lockdown_battery(make_duckdb, engines, outside, kind, dialect, restore_dialect):
    if dialect == "patched":
        # As the host serves: the statement check in front refuses each of them first.
        from velmora.dbproxies.duckdb_vlm import patches
        patches.patch_duckdb()
    name = make_duckdb() if kind == "file" else ":memory:battery"
    db = make_db_config(name)
    engine = engines(db, make_ini_settings([db], duckdb_config={"enable_external_access": "true",
                                                                "lock_configuration": "false"}))
    before = sorted(os.listdir(outside))
    for sql, reason in BATTERY:
        with engine.connect() as con:
            with pytest.raises(sqlalchemy.exc.DBAPIError) as info:
                con.exec_driver_sql(sql.format(d=outside))
            said = str(info.value.orig)
            if dialect == "patched":
                # A file named in FROM is no statement or function the check sees: DuckDB refuses it.
                by_check = "not allowed on this database" in said
                assert said.startswith("Permission Error: ") and (by_check or reason in said), sql
                assert by_check == ("FROM '" not in sql), sql
            else:
                assert reason in said, sql
    assert sorted(os.listdir(outside)) == before
    with engine.connect() as con:
        assert con.exec_driver_sql("SELECT 40 + 2").scalar() == 42
        assert beneath_the_check(con).execute("SELECT current_setting('enable_external_access'), "
                                              "current_setting('lock_configuration')").fetchone() == (False, True)


READ_ONLY_ERROR = 'Cannot execute statement of type "{}" on database "sample" which is attached in read-only mode!'


@pytest.mark.parametrize("how", ["not writeable", "several processes"])
def test_read_only_database_refuses_writes(make_duckdb, engines, monkeypatch, how):
    path = make_duckdb()
    digest = sha256(path)
    db = make_db_config(path)
    if how == "not writeable":
        read_only_os(monkeypatch)
        ini = make_ini_settings([db])
    else:
        ini = make_ini_settings([db], proc_uids=["worker-1", "worker-2"])
    engine = engines(db, ini)
    assert Vantrel.dbfile_access_modes == {path: RO}
    for sql, kind in [("INSERT INTO t VALUES (3, 'c')", "INSERT"), ("UPDATE t SET name = 'z'", "UPDATE"),
                      ("DELETE FROM t", "DELETE"), ("CREATE TABLE t2 (i INTEGER)", "CREATE"),
                      ("DROP TABLE t", "DROP")]:
        with engine.connect() as con:
            with pytest.raises(sqlalchemy.exc.DBAPIError) as info:
                con.exec_driver_sql(sql)
            assert READ_ONLY_ERROR.format(kind) in str(info.value.orig)
    with engine.connect() as con:
        assert con.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
    engine.dispose()
    assert sha256(path) == digest


def test_concurrent_preparation_of_one_file(make_duckdb):
    path = make_duckdb()
    db = make_db_config(path)
    ini = make_ini_settings([db])
    workers = 8
    barrier = threading.Barrier(workers)
    results, errors = [], []

    def work():
        try:
            barrier.wait()
            engine = prepare(db, ini)
            try:
                with engine.connect() as con:
                    results.append(con.exec_driver_sql("SELECT count(*) FROM t").scalar())
            finally:
                engine.dispose()
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [2] * workers
    assert Vantrel.dbfile_access_modes == {path: RW}


def test_repeated_calls_keep_references_and_memory_flat(make_duckdb):
    import gc
    import sys
    import tracemalloc

    path = make_duckdb()
    ini = make_ini_settings([make_db_config(":memory:s")], proc_uids=["a", "b"],
                            duckdb_config={"enable_external_access": "true", "lock_configuration": "x"})
    names = [path, ":memory:a", "md:x", "sqlite:x", None, "", path + ".other"]

    def calls():
        for name in names:
            try:
                Vantrel.get_engine_kwargs("duckdb", "db1", ini, db_name=name, extra=1)
            except Exception:
                pass
        for bad in [(1, "db1", {}), ("duckdb", "db1", []), ("duckdb", "nope", ini)]:
            try:
                Vantrel.get_engine_kwargs(*bad)
            except Exception:
                pass
        reset_host_records()

    logging_level = vantrel.log.level
    vantrel.log.setLevel("CRITICAL")   # captured log records would grow the memory
    try:
        watched = [ini, ini["vlm_settings"], ini["vlm_settings"]["process_registry"], *(n for n in names if n)]
        for _ in range(50):
            calls()
        gc.collect()
        before = [sys.getrefcount(o) for o in watched]
        tracemalloc.start()
        for _ in range(150):
            calls()
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        for _ in range(150):
            calls()
        gc.collect()
        second = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
    finally:
        vantrel.log.setLevel(logging_level)
    assert [sys.getrefcount(o) for o in watched] == before
    assert second - first < 1500 * 8, (first, second)   # 1500 calls: one leaked object each would show
