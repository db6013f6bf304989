"""Connection strings of DuckDB definitions: templates, drivers, MotherDuck
credentials, the checks of the final string and the refusal of query options
that would undo the engine's lock-down."""

import struct

import pytest
import sqlalchemy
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
    assert ("duckdb:///" + path).startswith("duckdb:////")
    assert host_utils.validate_connection_string_calls == [("duckdb:///" + path, ini)]
    assert velmora_log() == []

    missing = path + ".gone"
    with pytest.raises(OSError) as info:
        connstr(make_db_config(missing))
    assert type(info.value) is OSError and info.value.args == ("Invalid DuckDB file.",)
    assert ("WARNING", "Couldn't open DuckDB file for db1 database. No such file or directory.") in velmora_log()


def test_file_check_uses_the_parsed_name_with_the_definitions_id(spy):
    db = make_db_config("configured-name", db_id="sales", connection="duckdb:////data/real.duckdb")
    assert connstr(db, cls=spy) == "duckdb:////data/real.duckdb"
    assert spy.checked == [("/data/real.duckdb", "sales")]


def test_a_file_definition_ignores_the_user(spy):
    user = UserConfig(user_id="bob", databases={"db1": ("u", "p")})
    assert connstr(make_db_config("/data/x.duckdb"), user, cls=spy) == "duckdb:////data/x.duckdb"
    assert SQLAlchemyVantrel.credentials_calls == []
    assert SQLAlchemyVantrel.validate_credentials_calls == []


@pytest.mark.parametrize("name,result,checked", [
    (":memory:db1", "duckdb:///:memory:db1", []),
    (":memory:x:y", "duckdb:///:memory:x:y", []),
    # The in-memory test keeps the name's case: this one is a file path.
    (":MEMORY:db1", "duckdb:///:MEMORY:db1", [(":MEMORY:db1", "db1")]),
    ("relative.duckdb", "duckdb:///relative.duckdb", [("relative.duckdb", "db1")]),
    # An empty database part still names a (missing) file.
    ("", "duckdb:///", [("", "db1")]),
])
def test_kinds_of_name(spy, name, result, checked):
    assert connstr(make_db_config(name), cls=spy) == result
    assert spy.checked == checked


def test_bare_memory_prefix_is_refused(spy):
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config(":memory:"), cls=spy)
    assert info.value.args == ("DuckDB in-memory databases must have an identifier (e.g. ':memory:db1')",)
    assert spy.checked == []


def test_own_connection_string_gets_every_field(spy):
    db = make_db_config(
        ":memory:db1", db_encoding="latin-1", db_driver="drv",
        connection="duckdb:///{db_name}?threads=1&x={db_type}_{db_encoding}_{db_dialect}_{db_driver}_{dbpass}_{db_qs}",
    )
    assert connstr(db, cls=spy) == "duckdb:///:memory:db1?threads=1&x=duckdb_latin-1_duckdb_drv__"


def test_own_connection_string_same_as_plain_template(spy):
    own = make_db_config("/data/a.duckdb", connection="duckdb:///{db_name}")
    assert connstr(own, cls=spy) == connstr(make_db_config("/data/a.duckdb"), cls=spy)


@pytest.mark.parametrize("connection", ["sqlite:///{db_name}", "DuckDB:///{db_name}", "/data/x.duckdb"])
def test_own_connection_string_of_another_scheme(spy, connection):
    with pytest.raises(HTTPBadRequest) as info:
        connstr(make_db_config("/data/x.duckdb", connection=connection), cls=spy)
    assert info.value.args[0] == "Cannot connect to DuckDB using a different database driver"
    assert host_utils.validate_connection_string_calls == []


def test_own_connection_string_with_an_unknown_field(spy):
    with pytest.raises(KeyError, match="db_host"):
        connstr(make_db_config("/x", connection="duckdb:///{db_host}"), cls=spy)


def test_other_database_type_uses_the_password_template(spy):
    db = make_db_config("name", db_type="postgresql", db_driver="pyodbc")
    assert connstr(db, cls=spy) == "postgresql+pyodbc:///:@/name"
    assert spy.checked == [(":@/name", "db1")]
    db = make_db_config("name", db_type="postgresql")
    assert connstr(db, cls=spy) == "postgresql:///:@/name"


def test_other_database_type_with_a_motherduck_name_carries_the_token(spy):
    db = make_db_config("md:cloud", db_type="postgresql", autoload_user=("u", "t/k"))
    # The token goes between ":" and "@"; no query string for this type.
    assert connstr(db, cls=spy) == "postgresql:///:t%2Fk@/md:cloud"


# ---------------------------------------------------------------- drivers --

class DefaultDriver(FileCheckSpy):
    db_default_driver = {"duckdb": "+classdefault"}


@pytest.mark.parametrize("definition,ini,cls,expected", [
    ("+def", "+ini", DefaultDriver, "duckdb+def:///:memory:a"),
    ("", "+ini", DefaultDriver, "duckdb+ini:///:memory:a"),
    (None, None, DefaultDriver, "duckdb+classdefault:///:memory:a"),
    ("", "", DefaultDriver, "duckdb+classdefault:///:memory:a"),
    ("", None, FileCheckSpy, "duckdb:///:memory:a"),
])
def test_driver_precedence(definition, ini, cls, expected):
    db = make_db_config(":memory:a", db_driver=definition)
    assert connstr(db, ini=make_ini_settings([db], driver=ini), cls=cls) == expected


def test_driver_of_a_type_without_default_is_empty(spy):
    db = make_db_config("n", db_type="postgresql")
    assert connstr(db, cls=spy) == "postgresql:///:@/n"


def test_ini_driver_key_follows_the_dialect(spy):
    db = make_db_config(":memory:a", db_dialect="other")
    ini = make_ini_settings([db], driver="+ignored", **{"sqlalchemy_vlm.other_driver": "+mine"})
    assert connstr(db, ini=ini, cls=spy) == "other+mine:///:memory:a"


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
    (("u", "p", "x"), "too many values to unpack (expected 2, got 3)"),
    (("u",), "not enough values to unpack (expected 2, got 1)"),
])
def test_credential_getter_must_give_two_items(spy, pair, error):
    class Odd(spy):
        @classmethod
        def _get_credentials(cls, db_config, user_config):
            return pair

    with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
        connstr(make_db_config("md:x"), UserConfig(user_id="bob"), cls=Odd)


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

@pytest.mark.parametrize("connection", ["duckdb://", "duckdb://host:port/x", "duckdb://[::1/x"])
def test_unparseable_or_nameless_string(spy, connection):
    with pytest.raises(DatabaseConnectionError) as info:
        connstr(make_db_config("n", connection=connection), cls=spy)
    assert info.value.args == ("Invalid connection string",)
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__cause__ is None
    assert spy.checked == []


def test_other_parser_errors_pass_through(spy):
    with pytest.raises(sqlalchemy.exc.ArgumentError):
        connstr(make_db_config("n", connection="duckdb:"), cls=spy)


def test_host_validator_runs_on_the_final_string(spy):
    with pytest.raises(DatabaseConnectionError, match="non-empty"):
        connstr(make_db_config("n", connection="duckdb{db_qs}"), cls=spy)   # empty after filling in... no
