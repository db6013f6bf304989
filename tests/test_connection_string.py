"""Connection strings of DuckDB definitions: templates, drivers, MotherDuck
credentials, the checks of the final string and the refusal of query options
that would undo the engine's lock-down."""

import os

import pytest
import sqlalchemy
from hypothesis import given, settings as hypothesis_settings
from hypothesis import strategies as st
from pyramid.httpexceptions import HTTPBadRequest, HTTPForbidden

from velmora.configs import UserConfig
from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
from velmora.dbproxies.sqlalchemy_vlm import utils as host_utils
from velmora.exceptions import DatabaseConnectionError
from velmora_host_testing import make_db_config, make_ini_settings, reset_host_records

from velmora.dbproxies.duckdb_vlm import vantrel

Vantrel = vantrel.DuckDBVantrel


@pytest.fixture(autouse=True)
def _host_records():
    reset_host_records()
    yield
    reset_host_records()


class FileCheckSpy(Vantrel):
    """Records the file checks instead of opening files."""

    checked = []

    @classmethod
    def check_duckdb_valid_exist(cls, duckdb_file, db_id):
        FileCheckSpy.checked.append((duckdb_file, db_id))


@pytest.fixture
def spy():
    FileCheckSpy.checked = []
    return FileCheckSpy


def connstr(db_config, user_config=None, ini=None, cls=Vantrel):
    return cls.get_connection_string(ini if ini is not None else make_ini_settings([db_config]),
                                     db_config, user_config)


# ----------------------------------------------------------- the templates --

def test_local_file_string_and_its_file_check(make_duckdb, velmora_log):
    path = make_duckdb()
    db = make_db_config(path)
    ini = make_ini_settings([db])
    assert connstr(db, ini=ini) == "duckdb:///" + path
    assert host_utils.validate_connection_string_calls == [("duckdb:///" + path, ini)]
    assert velmora_log() == []

    missing = path + ".gone"
    with pytest.raises(OSError) as info:
        connstr(make_db_config(missing))
    assert type(info.value) is OSError and info.value.args == ("Invalid DuckDB file.",)
    assert ("WARNING", "Couldn't open DuckDB file for db1 database. No such file or directory.") in velmora_log()


def test_file_check_uses_the_parsed_name_with_the_definitions_id(spy):
    # A query the name carries is not part of the file.
    db = make_db_config("/data/real.duckdb?threads=1", db_id="sales", connection="duckdb:///{db_name}")
    assert connstr(db, cls=spy) == "duckdb:////data/real.duckdb?threads=1"
    assert spy.checked == [("/data/real.duckdb", "sales")]


def test_a_file_definition_ignores_the_user(spy):
    user = UserConfig(user_id="bob", databases={"db1": ("u", "p")})
    assert connstr(make_db_config("/data/x.duckdb"), user, cls=spy) == "duckdb:////data/x.duckdb"
    assert SQLAlchemyVantrel.credentials_calls == []
    assert SQLAlchemyVantrel.validate_credentials_calls == []


@pytest.mark.parametrize("name,result,checked", [
    # An in-memory database is named for its definition (db_id "db1").
    (":memory:db1", "duckdb:///:memory:db1:db1", []),
    (":memory:x:y", "duckdb:///:memory:db1:x:y", []),
    # The in-memory test keeps the name's case: this one is a file path.
    (":MEMORY:db1", "duckdb:///:MEMORY:db1", [(":MEMORY:db1", "db1")]),
    ("relative.duckdb", "duckdb:///relative.duckdb", [("relative.duckdb", "db1")]),
    # An empty database part still names a (missing) file.
    ("", "duckdb:///", [("", "db1")]),
])
def test_kinds_of_name(spy, name, result, checked):
    assert connstr(make_db_config(name), cls=spy) == result
    assert spy.checked == checked


NAMES_FILE = "The definition names a database file but its connection string opens {}"
NAMES_MEMORY = "The definition names an in-memory database but its connection string opens {}"
NAMES_MOTHERDUCK = "The definition names a MotherDuck database but its connection string opens {}"
OTHER = "The connection string of the definition opens another database than it names"
OTHER_MEMORY = ("The connection string of the definition opens another in-memory database than it names; "
                "name an in-memory database with {db_name} there")
FILE, MEMORY, MOTHERDUCK = "a database file", "an in-memory database", "a MotherDuck database"

# (name, own connection string, refusal): the engine options are made for the
# database the name gives, so the string must open that one.
MISMATCHED = [
    (":memory:x", "duckdb:///{tmp}/elsewhere.duckdb", NAMES_MEMORY.format(FILE)),
    (":memory:x", "duckdb:///{tmp}/elsewhere.duckdb?threads=1", NAMES_MEMORY.format(FILE)),
    (":memory:x", "duckdb:///md:x?motherduck_token={dbpass}", NAMES_MEMORY.format(MOTHERDUCK)),
    (":memory:x", "duckdb:///:memory:victim:x", OTHER_MEMORY),      # the database of definition "victim"
    (":memory:x", "duckdb://u@/:memory:x", OTHER_MEMORY),           # spelled out, but not as the text we mend
    (":memory:x", "duckdb:///{db_name}y", OTHER_MEMORY),
    (":memory:x", "duckdb:///:MEMORY:db1:x", NAMES_MEMORY.format(FILE)),
    ("{tmp}/a.duckdb", "duckdb:///:memory:x", NAMES_FILE.format(MEMORY)),
    ("{tmp}/a.duckdb", "duckdb:///md:x?motherduck_token={dbpass}", NAMES_FILE.format(MOTHERDUCK)),
    ("{tmp}/a.duckdb", "duckdb:///{tmp}/b.duckdb", OTHER),
    ("{tmp}/a.duckdb", "duckdb:///{tmp}/./a.duckdb", OTHER),
    ("{tmp}/a.duckdb", "duckdb:///{db_name}.wal", OTHER),
    ("a.duckdb", "duckdb:///{tmp}/a.duckdb", OTHER),
    ("md:x", "duckdb:///{tmp}/a.duckdb", NAMES_MOTHERDUCK.format(FILE)),
    ("md:x", "duckdb:///:memory:x", NAMES_MOTHERDUCK.format(MEMORY)),
    ("md:x", "duckdb:///md:y?motherduck_token={dbpass}", OTHER),
    ("md:x", "duckdb:///MD:x?motherduck_token={dbpass}", OTHER),
]


@pytest.mark.parametrize("name,connection,message", MISMATCHED)
def test_definition_whose_string_opens_another_database_is_refused(spy, tmp_path, name, connection, message):
    tmp = str(tmp_path)
    db = make_db_config(name.format(tmp=tmp), autoload_user=("u", "t"),
                        connection=connection.replace("{tmp}", tmp))
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(db, cls=spy)
    assert info.value.args == (message,)
    # Refused before any file is checked; nothing was created.
    assert spy.checked == []
    assert os.listdir(tmp) == []


@pytest.mark.parametrize("name,connection,result", [
    (":memory:x", "duckdb:///:memory:x", "duckdb:///:memory:db1:x"),
    (":memory:x", "duckdb:///:memory:x?threads=1", "duckdb:///:memory:db1:x?threads=1"),
    (":memory:x", "duckdb:///{db_name}?threads=1", "duckdb:///:memory:db1:x?threads=1"),
    (":memory:x?threads=1", "duckdb:///{db_name}", "duckdb:///:memory:db1:x?threads=1"),
    (":memory:x?threads=1", None, "duckdb:///:memory:db1:x?threads=1"),
    (":memory:x?threads=1", "duckdb:///:memory:x?threads=2", "duckdb:///:memory:db1:x?threads=2"),
])
def test_own_string_opens_the_definitions_in_memory_database(spy, name, connection, result):
    # Spelled out or through {db_name}, the configured name is the definition's database.
    assert connstr(make_db_config(name, connection=connection), cls=spy) == result


def test_mismatched_file_behind_an_in_memory_name_is_refused_on_the_real_class(tmp_path):
    missing = str(tmp_path / "new.duckdb")
    db = make_db_config(":memory:x", connection="duckdb:///" + missing)
    with pytest.raises(DatabaseConnectionError, match="^The definition names an in-memory database"):
        Vantrel.get_connection_string(make_ini_settings([db]), db)
    assert not os.path.exists(missing)


OTHER_DRIVER = "Cannot connect to DuckDB using a different database driver"


# Definitions whose string would reach another dialect (or none): refused
# once the string is built, before any check of the database.
@pytest.mark.parametrize("definition,ini,string", [
    ({"db_name": ":memory:x", "db_dialect": "sqlite"}, {}, "sqlite:///:memory:db1:x"),
    ({"db_name": "/data/x.duckdb", "db_dialect": "sqlite"}, {}, "sqlite:////data/x.duckdb"),
    ({"db_name": "/data/x.duckdb", "db_dialect": "DuckDB"}, {}, "DuckDB:////data/x.duckdb"),
    ({"db_name": "/data/x.duckdb", "connection": "DuckDB:///{db_name}"}, {}, "DuckDB:////data/x.duckdb"),
    ({"db_name": "/data/x.duckdb", "db_driver": "+pyodbc"}, {}, "duckdb+pyodbc:////data/x.duckdb"),
    ({"db_name": "/data/x.duckdb", "db_driver": "x"}, {}, "duckdbx:////data/x.duckdb"),
    ({"db_name": "/data/x.duckdb"}, {"driver": "+ini"}, "duckdb+ini:////data/x.duckdb"),
    ({"db_name": "name", "db_type": "postgresql"}, {}, "postgresql:///:@/name"),
    ({"db_name": "md:cloud", "db_type": "postgresql", "autoload_user": ("u", "t/k")}, {},
     "postgresql:///:t%2Fk@/md:cloud"),
])
def test_strings_of_another_dialect_are_refused(spy, definition, ini, string):
    db = make_db_config(**definition)
    outcome = None
    try:
        outcome = connstr(db, ini=make_ini_settings([db], **ini), cls=spy)
    except HTTPBadRequest as e:
        assert e.args == (OTHER_DRIVER,)
    assert [s for s, _ in host_utils.validate_connection_string_calls] == [string]
    assert outcome is None and spy.checked == []


@pytest.mark.parametrize("name,connection,prefix", [
    ("sqlite:/etc/passwd", None, "sqlite"),
    ("DuckDB:/data/x.duckdb", None, "DuckDB"),
    (":memory:x", "duckdb:///sqlite:/etc/passwd", "sqlite"),
    ("/data/x.duckdb", "duckdb:///HTTPS://example.com/x.duckdb", "HTTPS"),
])
def test_opened_database_with_a_forbidden_prefix_is_refused(spy, name, connection, prefix):
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config(name, connection=connection), cls=spy)
    assert info.value.args == ("The '{}:' prefix is not allowed in a connection string".format(prefix),)
    assert spy.checked == []


def test_bare_memory_prefix_is_refused(spy):
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config(":memory:"), cls=spy)
    assert info.value.args == ("DuckDB in-memory databases must have an identifier (e.g. ':memory:db1')",)
    assert spy.checked == []


def test_own_connection_string_gets_every_field(spy):
    db = make_db_config(
        ":memory:db1", db_encoding="latin-1", db_driver="drv",
        connection="duckdb:///{db_name}?threads=1&custom_user_agent={db_type}_{db_encoding}_{db_dialect}_{db_driver}"
                   "_{dbpass}_{db_qs}",
    )
    assert connstr(db, cls=spy) == "duckdb:///:memory:db1:db1?threads=1&custom_user_agent=duckdb_latin-1_duckdb_drv__"


def test_own_connection_string_same_as_plain_template(spy):
    own = make_db_config("/data/a.duckdb", connection="duckdb:///{db_name}")
    assert connstr(own, cls=spy) == connstr(make_db_config("/data/a.duckdb"), cls=spy)


@pytest.mark.parametrize("connection", ["sqlite:///{db_name}", "duckdb+drv:///{db_name}", "/data/x.duckdb"])
def test_own_connection_string_of_another_scheme(spy, connection):
    with pytest.raises(HTTPBadRequest) as info:
        connstr(make_db_config("/data/x.duckdb", connection=connection), cls=spy)
    assert info.value.args[0] == "Cannot connect to DuckDB using a different database driver"
    assert host_utils.validate_connection_string_calls == []


def test_own_connection_string_with_an_unknown_field(spy):
    with pytest.raises(KeyError, match="db_host"):
        connstr(make_db_config("/x", connection="duckdb:///{db_host}"), cls=spy)


def built(db, ini=None, cls=FileCheckSpy):
    """The string that the templates and drivers gave, as the host's validator
    saw it; the result, or None when it was refused for its dialect."""
    try:
        result = connstr(db, ini=ini, cls=cls)
    except HTTPBadRequest as e:
        assert e.args == (OTHER_DRIVER,)
        result = None
    return host_utils.validate_connection_string_calls[-1][0], result


def test_other_database_type_uses_the_password_template(spy):
    db = make_db_config("name", db_type="postgresql", db_driver="pyodbc")
    assert built(db) == ("postgresql+pyodbc:///:@/name", None)
    db = make_db_config("name", db_type="postgresql")
    assert built(db) == ("postgresql:///:@/name", None)
    assert spy.checked == []


def test_other_database_type_with_a_motherduck_name_carries_the_token(spy):
    db = make_db_config("md:cloud", db_type="postgresql", autoload_user=("u", "t/k"))
    # The token goes between ":" and "@"; no query string for this type.
    assert built(db) == ("postgresql:///:t%2Fk@/md:cloud", None)


# ---------------------------------------------------------------- drivers --

class DefaultDriver(FileCheckSpy):
    db_default_driver = {"duckdb": "+classdefault"}


# A driver makes the string another dialect's: each is built, then refused.
@pytest.mark.parametrize("definition,ini,cls,expected", [
    ("+def", "+ini", DefaultDriver, "duckdb+def:///:memory:db1:a"),
    ("", "+ini", DefaultDriver, "duckdb+ini:///:memory:db1:a"),
    (None, None, DefaultDriver, "duckdb+classdefault:///:memory:db1:a"),
    ("", "", DefaultDriver, "duckdb+classdefault:///:memory:db1:a"),
])
def test_driver_precedence(definition, ini, cls, expected):
    db = make_db_config(":memory:a", db_driver=definition)
    assert built(db, make_ini_settings([db], driver=ini), cls) == (expected, None)


def test_without_a_driver_the_string_is_duckdbs(spy):
    db = make_db_config(":memory:a", db_driver="")
    assert built(db, make_ini_settings([db])) == ("duckdb:///:memory:db1:a", "duckdb:///:memory:db1:a")


def test_driver_of_a_type_without_default_is_empty(spy):
    db = make_db_config("n", db_type="postgresql")
    assert built(db) == ("postgresql:///:@/n", None)


def test_ini_driver_key_follows_the_dialect(spy):
    db = make_db_config(":memory:a", db_dialect="other")
    ini = make_ini_settings([db], driver="+ignored", **{"sqlalchemy_vlm.other_driver": "+mine"})
    assert built(db, ini) == ("other+mine:///:memory:db1:a", None)


def test_ini_settings_read_with_one_argument_get(spy):
    class Settings(dict):
        seen = []

        def get(self, *args):
            Settings.seen.append(args)
            return super().get(*args)

    db = make_db_config(":memory:a")
    ini = Settings(make_ini_settings([db]))
    connstr(db, ini=ini, cls=spy)
    assert Settings.seen == [("sqlalchemy_vlm.duckdb_driver",)]


# ------------------------------------------------------ MotherDuck tokens --

@pytest.mark.parametrize("name", ["md:sales", "MD:sales", "Md:my_db"])
def test_motherduck_token_in_the_query(spy, name):
    db = make_db_config(name, autoload_user={"user": "u", "password": "a/b+c=d e~_.-"})
    assert connstr(db, cls=spy) == "duckdb:///" + name + "?motherduck_token=a%2Fb%2Bc%3Dd%20e~_.-"
    assert spy.checked == []
    assert SQLAlchemyVantrel.validate_credentials_calls == [(Vantrel, "u", "a%2Fb%2Bc%3Dd%20e~_.-")]


@pytest.mark.parametrize("name", ["md:", "MD:"])
def test_motherduck_prefix_alone(spy, name):
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config(name, autoload_user=("u", "t")), cls=spy)
    assert info.value.msg == "MotherDuck database name not specified"
    assert SQLAlchemyVantrel.validate_credentials_calls == []


# (user_id, mapping held by the user for db1, autoload user) -> (user, token) validated
@pytest.mark.parametrize("user_id,mapping,autoload,expected", [
    ("bob", ("mapped", "m-tok"), ("auto", "a-tok"), ("mapped", "m-tok")),
    ("admin", None, ("auto", "a-tok"), ("auto", "a-tok")),
    ("admin", ("mapped", None), ("auto", "a-tok"), ("auto", "a-tok")),
    ("admin", ("mapped", "m-tok"), ("auto", "a-tok"), ("mapped", "m-tok")),
    ("bob", (None, "m-tok"), None, ("", "m-tok")),
    ("bob", ("mapped", ""), None, ("mapped", "")),    # empty is a password, not a missing one
])
def test_motherduck_credentials_with_a_user(spy, user_id, mapping, autoload, expected):
    user = UserConfig(user_id=user_id, databases={"db1": mapping} if mapping else {})
    db = make_db_config("md:x", autoload_user=autoload)
    assert connstr(db, user, cls=spy) == "duckdb:///md:x?motherduck_token=" + expected[1]
    assert SQLAlchemyVantrel.credentials_calls == [(spy, db, user)]
    assert SQLAlchemyVantrel.validate_credentials_calls == [(Vantrel, *expected)]


@pytest.mark.parametrize("user,message", [
    (UserConfig(user_id="bob"), "Missing database mapping to database db1 for user bob."),
    (None, "Missing database credentials for autoload."),
])
def test_motherduck_without_a_password(spy, velmora_log, user, message):
    db = make_db_config("md:x", autoload_user=("auto", None))
    with pytest.raises(HTTPForbidden) as info:
        connstr(db, user, cls=spy)
    assert info.value.explanation == message
    assert velmora_log() == [("WARNING", message)]
    assert SQLAlchemyVantrel.validate_credentials_calls == []


def test_motherduck_without_a_password_but_an_own_string(spy):
    db = make_db_config("md:x", connection="duckdb:///{db_name}?motherduck_token={dbpass}")
    assert connstr(db, UserConfig(user_id="bob"), cls=spy) == "duckdb:///md:x?motherduck_token="
    assert SQLAlchemyVantrel.validate_credentials_calls == [(Vantrel, "", "")]


@pytest.mark.parametrize("pair,error", [
    (("u", "p", "x"), "too many values to unpack (expected 2)"),
    (iter(["u", "p", "x"]), "too many values to unpack (expected 2)"),
    (("u",), "not enough values to unpack (expected 2, got 1)"),
    ("u", "not enough values to unpack (expected 2, got 1)"),
    (None, "cannot unpack non-iterable NoneType object"),
])
def test_credential_getter_must_give_two_items(spy, pair, error):
    class Odd(spy):
        @classmethod
        def _get_credentials(cls, db_config, user_config):
            return pair

    with pytest.raises((ValueError, TypeError)) as info:
        connstr(make_db_config("md:x"), UserConfig(user_id="bob"), cls=Odd)
    assert info.value.args == (error,)
    assert type(info.value) is (TypeError if pair is None else ValueError)


def test_validate_credentials_is_the_module_class(spy, monkeypatch):
    seen = []

    class Other:
        @staticmethod
        def validate_credentials(user, password):
            seen.append((user, password))

    monkeypatch.setattr(vantrel, "DuckDBVantrel", Other)
    connstr(make_db_config("md:x", autoload_user=("u", "t")), cls=spy)
    assert seen == [("u", "t")]


# --------------------------------------------------- checks of the string --

@pytest.mark.parametrize("connection", ["duckdb://", "duckdb://host:port/x", "duckdb://h:1:2/x"])
def test_unparseable_or_nameless_string(spy, connection):
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config("n", connection=connection), cls=spy)
    assert info.value.args == ("Invalid connection string",)
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__cause__ is None
    assert spy.checked == []


def test_errors_outside_the_parse_step_pass_through(spy):
    with pytest.raises(sqlalchemy.exc.ArgumentError):
        connstr(make_db_config("n", connection="duckdb:"), cls=spy)
    # urlparse's own ValueError comes before the guarded parse.
    with pytest.raises(ValueError, match="^Invalid IPv6 URL$"):
        connstr(make_db_config("n", connection="duckdb://[::1/x"), cls=spy)


def test_host_validator_refusal_propagates(spy, monkeypatch):
    seen = []

    def refuse(connstr, ini_settings):
        seen.append(connstr)
        raise DatabaseConnectionError("refused by the host")

    monkeypatch.setattr(vantrel, "validate_connection_string", refuse)
    with pytest.raises(DatabaseConnectionError, match="refused by the host"):
        connstr(make_db_config("/data/x.duckdb"), cls=spy)
    assert seen == ["duckdb:////data/x.duckdb"]
    assert spy.checked == []


def test_missing_database_part_is_an_equality_test(spy, monkeypatch):
    class LikeNone:
        def __eq__(self, other):
            return other is None

    class Parsed:
        database = LikeNone()

    monkeypatch.setattr(vantrel, "make_url", lambda s: Parsed())
    with pytest.raises(DatabaseConnectionError, match="^Invalid connection string$"):
        connstr(make_db_config("/data/x.duckdb"), cls=spy)


# ------------------------------------------- query options of the string --
# duckdb_engine merges the URL query over the engine's DuckDB configuration
# and runs SET for names it does not know, so only a short list of harmless
# settings may appear there, each with bounded values.

NOT_ALLOWED = [
    ("?enable_external_access=true", "enable_external_access"),
    ("?lock_configuration=false", "lock_configuration"),
    ("?access_mode=read_write", "access_mode"),
    ("?saas_mode=false", "saas_mode"),
    ("?ENABLE_EXTERNAL_ACCESS=true", "ENABLE_EXTERNAL_ACCESS"),
    ("?Lock_Configuration=0", "Lock_Configuration"),
    ("?%65nable_external_access=1", "enable_external_access"),       # decoded by the URL parser
    ("?enable%5Fexternal%5Faccess=1", "enable_external_access"),
    ("?threads=2&&access_mode=read_write", "access_mode"),
    ("?&enable_external_access=true", "enable_external_access"),
    ("#x?enable_external_access=true", "enable_external_access"),   # "#" is no fragment here
    ("?enable_external_access=true&enable_external_access=false", "enable_external_access"),
    ("?temp_directory=/etc", "temp_directory"),            # its files stay open to the connection
    ("?Allowed_Directories=/", "Allowed_Directories"),
    ("?allowed_paths=/etc/passwd", "allowed_paths"),
    # native code and files from elsewhere
    ("?allow_unsigned_extensions=true", "allow_unsigned_extensions"),
    ("?custom_extension_repository=http://127.0.0.1:9/x", "custom_extension_repository"),
    ("?autoinstall_extension_repository=http://127.0.0.1:9/x", "autoinstall_extension_repository"),
    ("?extension_directory=/tmp/x", "extension_directory"),
    ("?secret_directory=/tmp/x", "secret_directory"),
    ("?enable_logging=true", "enable_logging"),
    ("?logging_storage=stdout", "logging_storage"),
    ("?threads=1&x=y", "x"),
    # spellings duckdb_engine would apply with SET after connecting
    ("?timezone=UTC", "timezone"),
    ("?max_temp_directory_size=1GiB", "max_temp_directory_size"),     # from the INI only
    ("?Threads=2", "Threads"),
    # keys that are no setting name at all
    ("?enable_external_access+=true", "enable_external_access "),
    ("?VARIABLE%20x%20%3D%201%3B%20CREATE%20TABLE%20pwn1%20AS%20SELECT%2042%20AS%20v%3B%20SET%20VARIABLE%20y=1",
     "VARIABLE x = 1; CREATE TABLE pwn1 AS SELECT 42 AS v; SET VARIABLE y"),
    ("??access_mode=read_write", "?access_mode"),
    ("?enable-external-access=true", "enable-external-access"),
    ("?=1", ""),
    ("?%C3%A9=1", "\u00e9"),
    ("?access_mode%00=1", "access_mode\x00"),
    ("?threads%00=1", "threads\x00"),
    ("?a%3Db=1", "a=b"),
    ("?a=1?access_mode=read_write", "a"),
    # only for MotherDuck databases
    ("?user=ada.lovelace@example-org", "user"),    # would name another local file
    ("?motherduck_token=abc", "motherduck_token"),
]

CPUS = os.cpu_count()
THREADS = "must be a whole number of threads from 1 to {}".format(CPUS)
MEMORY = "must be a size such as 4GB, from 16MiB up to the memory of the machine ({} bytes)".format(
    os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
VALUE = "has a value that is not allowed"

OUT_OF_BOUNDS = [
    ("?threads=0", "threads", THREADS),
    ("?threads=20000", "threads", THREADS),
    ("?threads={}".format(CPUS + 1), "threads", THREADS),
    ("?worker_threads=-1", "worker_threads", THREADS),
    ("?threads=%2B2", "threads", THREADS),
    ("?threads=2.0", "threads", THREADS),
    ("?threads=1&threads=2", "threads", THREADS),          # a repeated key gives a tuple
    ("?threads=%EF%BC%92", "threads", THREADS),              # a full-width digit
    ("?memory_limit=-1", "memory_limit", MEMORY),            # DuckDB: no limit
    ("?memory_limit=1PB", "memory_limit", MEMORY),
    ("?memory_limit=100000TB", "memory_limit", MEMORY),
    ("?memory_limit=15MiB", "memory_limit", MEMORY),
    ("?memory_limit=1e3MB", "memory_limit", MEMORY),
    ("?memory_limit=80%25", "memory_limit", MEMORY),
    ("?memory_limit=1GB%3B", "memory_limit", MEMORY),
    ("?max_memory=1%20%20GB", "max_memory", MEMORY),
    ("?max_memory=1024", "max_memory", MEMORY),
    ("?custom_user_agent=a%0Ab", "custom_user_agent", VALUE),
]

ALLOWED = [
    "?threads=2",
    "?threads={}".format(CPUS),
    "?worker_threads=1",
    "?memory_limit=1GB&threads=1",
    "?memory_limit=0.5gb",
    "?max_memory=512%20MiB",
    "?memory_limit=16MiB",
    "?enable_external_access",       # no "=": dropped by the parser
    "?threads=&TimeZone=",           # blank values: dropped too
    "?custom_user_agent=reports/1.2%20(ops)",
]


@pytest.mark.parametrize("where", ["name", "own string"])
@pytest.mark.parametrize("query,option", NOT_ALLOWED)
def test_options_that_are_not_allowed_are_refused(spy, velmora_log, where, query, option):
    if where == "name":
        db = make_db_config("/data/missing.duckdb" + query)
    else:
        db = make_db_config("/data/missing.duckdb", connection="duckdb:///{db_name}" + query)
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(db, cls=spy)
    assert type(info.value) is DatabaseConnectionError
    assert info.value.args == ("Connection string option '{}' is not allowed".format(option),)
    # Refused after the string parsed and before any file check.
    assert len(host_utils.validate_connection_string_calls) == 1
    assert spy.checked == []
    assert velmora_log() == []


@pytest.mark.parametrize("query,option,bound", OUT_OF_BOUNDS)
def test_values_out_of_bounds_are_refused(spy, query, option, bound):
    db = make_db_config("/data/x.duckdb", connection="duckdb:///{db_name}" + query)
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(db, cls=spy)
    assert info.value.args == ("Connection string option '{}' {}".format(option, bound),)
    assert spy.checked == []


def test_memory_above_the_machine_is_refused(spy):
    machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for size, allowed in ((machine // 1024, True), (machine // 1024 + 1, False)):
        db = make_db_config("/data/x.duckdb", connection="duckdb:///{db_name}?max_memory=%dKiB" % size)
        if allowed:
            connstr(db, cls=spy)
        else:
            with pytest.raises(DatabaseConnectionError, match="max_memory' must be a size"):
                connstr(db, cls=spy)


@pytest.mark.parametrize("where", ["name", "own string"])
@pytest.mark.parametrize("value", ["UTC", "Europe/Berlin", "Etc/GMT%2B5", "../etc/passwd"])
def test_time_zone_is_refused_with_its_reason(spy, where, value):
    # DuckDB applies the start-up configuration before it loads its time-zone
    # support, so no connection given a TimeZone would open.
    db = (make_db_config("/data/x.duckdb?TimeZone=" + value) if where == "name" else
          make_db_config("/data/x.duckdb", connection="duckdb:///{db_name}?threads=1&TimeZone=" + value))
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(db, cls=spy)
    assert info.value.args == ("Connection string option 'TimeZone' is not supported: DuckDB cannot set a time "
                               "zone while it opens a database",)
    assert spy.checked == []


@pytest.mark.parametrize("query", ["?user=x%26saas_mode%3Dfalse", "?user=a?b", "?user=a%20b", "?user=a&user=b"])
def test_user_values_that_would_extend_the_database_string_are_refused(spy, query):
    # duckdb_engine appends "?user=<value>" to the database string
    db = make_db_config("md:x", autoload_user=("u", "t"), connection="duckdb:///{db_name}" + query)
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(db, cls=spy)
    assert info.value.args == ("Connection string option 'user' has a value that is not allowed",)


@pytest.mark.parametrize("name", [":memory:db1?lock_configuration=false", "md:x?saas_mode=false",
                                  ":memory:db1?extension_directory=/tmp/x"])
def test_refused_for_in_memory_and_motherduck_names_too(spy, name):
    with pytest.raises(DatabaseConnectionError, match="is not allowed$"):
        connstr(make_db_config(name, autoload_user=("u", "t")), cls=spy)


@pytest.mark.parametrize("query", ALLOWED)
def test_allowed_query_options_pass(spy, query):
    db = make_db_config("/data/x.duckdb", connection="duckdb:///{db_name}" + query)
    assert connstr(db, cls=spy) == "duckdb:////data/x.duckdb" + query
    assert spy.checked == [("/data/x.duckdb", "db1")]


def test_motherduck_strings_with_their_token(spy):
    own = make_db_config("md:x", autoload_user=("u", "tok"),
                         connection="duckdb:///{db_name}?{db_qs}motherduck_token={dbpass}&threads=1&user=ada")
    assert connstr(own, cls=spy) == "duckdb:///md:x?motherduck_token=tok&threads=1&user=ada"
    # A JWT-shaped token, and one with the characters quoting encodes.
    for token in ("eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl", "a/b+c=d e~_.-"):
        db = make_db_config("md:x", autoload_user=("u", token))
        assert connstr(db, cls=spy).startswith("duckdb:///md:x?motherduck_token=")
    assert spy.checked == []


@pytest.mark.parametrize("token", ["t&saas_mode=false", "t?x=1", "t#x", "t%26x", "t\nx", "t\u00e9"])
def test_token_that_would_add_parameters_to_the_motherduck_string_is_refused(spy, token):
    # The patched connect puts the decoded token into the MotherDuck database string.
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config("md:x", autoload_user=("u", token)), cls=spy)
    assert info.value.args == ("Connection string option 'motherduck_token' has a value that is not allowed",)


@pytest.mark.parametrize("name,option", [
    # A name carries a query into "{db_name}?{db_qs}": the whole query is checked once built.
    ("md:x?allow_unsigned_extensions=true&custom_extension_repository=http://127.0.0.1:9/x",
     "allow_unsigned_extensions"),
    ("md:x?extension_directory=/tmp/x&", "extension_directory"),
    ("md:x?threads=2&", "?motherduck_token"),
])
def test_query_smuggled_through_a_motherduck_name_is_refused(spy, name, option):
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config(name, autoload_user=("u", "tok")), cls=spy)
    assert info.value.args == ("Connection string option '{}' is not allowed".format(option),)


def test_query_in_a_motherduck_name_swallows_the_token_and_is_refused(spy):
    # "md:x?threads=1" + "?motherduck_token=tok": the token becomes part of the value.
    with pytest.raises(DatabaseConnectionError, match="^Connection string option 'threads' must be"):
        connstr(make_db_config("md:x?threads=1", autoload_user=("u", "tok")), cls=spy)


def test_unparseable_string_is_reported_before_its_query(spy):
    with pytest.raises(DatabaseConnectionError, match="^Invalid connection string$"):
        connstr(make_db_config("n", connection="duckdb://h:x/db?access_mode=read_write"), cls=spy)


# ---------------------------------------------------------- on real DuckDB --

def engine_for(cls, db, ini):
    url = cls.get_connection_string(ini, db)
    opts = cls.get_engine_kwargs("duckdb", db.db_id, ini, db_name=db.db_name)
    return sqlalchemy.create_engine(url, **opts)


def settings(engine, *names):
    with engine.connect() as con:
        return tuple(con.exec_driver_sql("SELECT current_setting('{}')".format(n)).scalar() for n in names)


def test_refused_strings_would_have_undone_the_lockdown(make_duckdb):
    # Why the refusal exists: the same strings, given to the engine directly
    # with the locked-down options, win over them.
    path = make_duckdb()
    db = make_db_config(path)
    ini = make_ini_settings([db])
    opts = Vantrel.get_engine_kwargs("duckdb", "db1", ini, db_name=path)
    for query, setting, value in [("?enable_external_access=true", "enable_external_access", True),
                                  ("?lock_configuration=false", "lock_configuration", False),
                                  ("?%65nable_external_access=1", "enable_external_access", True)]:
        engine = sqlalchemy.create_engine("duckdb:///" + path + query, **opts)
        try:
            assert settings(engine, setting) == (value,)
        finally:
            engine.dispose()
        with pytest.raises(DatabaseConnectionError):
            Vantrel.get_connection_string(ini, make_db_config(path, connection="duckdb:///{db_name}" + query))

    secret = os.path.join(os.path.dirname(path), "outside", "secret.txt")
    os.makedirs(os.path.dirname(secret))
    with open(secret, "w") as f:
        f.write("not for SQL")
    engine = sqlalchemy.create_engine("duckdb:///" + path + "?temp_directory=" + os.path.dirname(secret), **opts)
    try:
        with engine.connect() as con:
            assert con.exec_driver_sql("SELECT content FROM read_text(?)", (secret,)).scalar() == "not for SQL"
    finally:
        engine.dispose()

    injected = "?VARIABLE%20x%20%3D%201%3B%20CREATE%20TABLE%20pwn1%20AS%20SELECT%2042%20AS%20v%3B%20SET%20VARIABLE%20y=1"
    engine = sqlalchemy.create_engine("duckdb:///" + path + injected, **opts)
    try:
        with engine.connect() as con:
            assert con.exec_driver_sql("SELECT v FROM pwn1").scalar() == 42
    finally:
        engine.dispose()


def test_an_allowed_option_reaches_duckdb_and_the_lock_holds(make_duckdb):
    path = make_duckdb()
    db = make_db_config(path, connection="duckdb:///{db_name}?threads=3")
    engine = engine_for(Vantrel, db, make_ini_settings([db]))
    try:
        assert settings(engine, "threads", "lock_configuration", "enable_external_access") == (3, True, False)
    finally:
        engine.dispose()


# ------------------------------------------- in-memory databases by definition --

def opened(db_id, name):
    """The database an in-memory definition's string opens; None if refused."""
    db = make_db_config(name, db_id=db_id)
    try:
        return sqlalchemy.engine.make_url(Vantrel.get_connection_string(make_ini_settings([db]), db)).database
    except DatabaseConnectionError:
        return None


@pytest.mark.parametrize("first,second", [
    (("a", ":memory:b:c"), ("a:b", ":memory:c")),
    (("a%3Ab", ":memory:c"), ("a:b", ":memory:c")),        # a URL parser decodes "%3A"
    (("a~00003ab", ":memory:c"), ("a:b", ":memory:c")),    # the escape written out
    (("", ":memory::c"), (":", ":memory:c")),
    (("db1", ":memory:x"), ("DB1", ":memory:x")),
])
def test_in_memory_names_of_two_definitions_differ(first, second):
    assert None not in (opened(*first), opened(*second))
    assert opened(*first) != opened(*second)


@hypothesis_settings(max_examples=150, deadline=None)
@given(ids=st.lists(st.text(max_size=6), min_size=2, max_size=2, unique=True),
       names=st.lists(st.text(st.characters(blacklist_characters="?@"), min_size=1, max_size=6), min_size=2,
                      max_size=2))
def test_two_definitions_never_open_one_in_memory_database(ids, names):
    first, second = (opened(i, ":memory:" + n) for i, n in zip(ids, names))
    assert first is None or first != second


def test_two_definitions_with_one_in_memory_name_do_not_see_each_other(restore_dialect):
    from velmora.dbproxies.duckdb_vlm import patches
    patches.patch_duckdb()
    victim = make_db_config(":memory:shared", db_id="victim")
    other = make_db_config(":memory:shared", db_id="other")
    ini = make_ini_settings([victim, other])
    engines = [engine_for(Vantrel, db, ini) for db in (victim, victim, other)]
    try:
        with engines[0].begin() as con:
            con.exec_driver_sql("CREATE TABLE secrets AS SELECT 42 AS v")
        # The definition's own engines share its database ...
        with engines[1].connect() as con:
            assert con.exec_driver_sql("SELECT v FROM secrets").scalar() == 42
        # ... another definition naming it gets a database of its own.
        with engines[2].begin() as con:
            assert sqlalchemy.inspect(con).get_table_names() == []
            con.exec_driver_sql("CREATE TABLE secrets AS SELECT 7 AS v")
        with engines[0].connect() as con:
            assert con.exec_driver_sql("SELECT v FROM secrets").scalar() == 42
    finally:
        for engine in engines:
            engine.dispose()


# ------------------------------------------------------------ references --

def test_repeated_calls_keep_references_and_memory_flat(make_duckdb):
    import gc
    import sys
    import tracemalloc

    path = make_duckdb()
    defs = [make_db_config(path), make_db_config(path + ".gone"), make_db_config(":memory:a"),
            make_db_config(":memory:"), make_db_config("md:x", autoload_user=("u", "t/k")), make_db_config("md:"),
            make_db_config("md:x"), make_db_config("/x?access_mode=1"), make_db_config("/x?a%20b=1"),
            make_db_config("n", connection="sqlite:///x"), make_db_config("n", connection="duckdb://"),
            make_db_config("n", connection="duckdb:///{nope}"), make_db_config("n", db_type="postgresql")]
    user = UserConfig(user_id="bob")
    ini = make_ini_settings(defs)

    def calls():
        for db in defs:
            for u in (None, user):
                try:
                    Vantrel.get_connection_string(ini, db, u)
                except Exception:
                    pass
        reset_host_records()

    watched = [ini, user, *defs, *(db.db_name for db in defs)]
    level = vantrel.log.level
    vantrel.log.setLevel("CRITICAL")   # captured log records would grow the memory
    try:
        for _ in range(50):
            calls()
        gc.collect()
        before = [sys.getrefcount(o) for o in watched]

        def traced():
            # Only what these calls allocated: a thread an earlier test of the
            # worker left running allocates too, but not from this file.
            snapshot = tracemalloc.take_snapshot().filter_traces(
                [tracemalloc.Filter(True, __file__, all_frames=True)])
            return sum(stat.size for stat in snapshot.statistics("filename"))

        tracemalloc.start(16)
        for _ in range(100):
            calls()
        gc.collect()
        first = traced()
        for _ in range(100):
            calls()
        gc.collect()
        second = traced()
        tracemalloc.stop()
    finally:
        vantrel.log.setLevel(level)
    assert [sys.getrefcount(o) for o in watched] == before
    assert second - first < 2600 * 4, (first, second)   # 2600 calls: one leaked object each would show
