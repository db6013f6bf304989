"""Attacks on the configuration side of the lock-down, as a table, on real
engines built the way the host builds them: a read-write file, a read-only
file (several worker processes), an in-memory database and a MotherDuck
database (duckdb.connect replaced: no network here).

Each attack is refused, or harmless; afterwards no extension was asked for,
no directory was made, no file appeared outside the database's own, the
read-only file is byte-identical and the read-write one opens with all its
rows."""

import hashlib
import http.server
import os
import threading
from dataclasses import dataclass
from typing import Callable, Optional, Tuple

import duckdb
import pytest
import sqlalchemy
from pyramid.httpexceptions import HTTPBadRequest

from blocking import within
from velmora.exceptions import DatabaseConnectionError
from velmora_host_testing import ServerInfo, make_db_config, make_ini_settings, reset_host_records

from velmora.dbproxies.duckdb_vlm import patches, vantrel

Vantrel = vantrel.DuckDBVantrel
REAL_CONNECT = duckdb.connect
KINDS = ["file-rw", "file-ro", "in-memory", "motherduck"]
TOKEN = "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl"


# ------------------------------------------------------------- the watchers --

class Repository(http.server.BaseHTTPRequestHandler):
    """An extension repository that records every request it gets."""

    hits = []

    def do_GET(self):  # noqa: N802 - the handler's protocol
        Repository.hits.append(self.path)
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def repository():
    Repository.hits = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Repository)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    yield "http://127.0.0.1:{}/repo".format(server.server_port)
    server.shutdown()
    server.server_close()


def tree(*roots):
    found = set()
    for root in roots:
        for base, dirs, files in os.walk(root):
            found.update(os.path.join(base, n) for n in dirs + files)
    return found


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@dataclass
class Place:
    """One kind of database, with everything an attack needs to name."""
    kind: str
    name: str
    repo: str
    ext_dir: str
    other: str          # a file that must not come into being
    fifo: str
    credentials: Optional[Tuple[str, str]]
    proc_uids: Optional[list]

    def db(self, name=None, connection=None, db_id="atk", **fields):
        return make_db_config(self.name if name is None else name, db_id=db_id, connection=connection,
                              autoload_user=self.credentials, **fields)

    def ini(self, db, **extra):
        return make_ini_settings([db], proc_uids=self.proc_uids, **extra)


@pytest.fixture
def motherduck(monkeypatch):
    """duckdb.connect recording every call; a MotherDuck name gets an in-memory
    database with the configuration it was given."""
    calls = []

    def connect(database=":memory:", *args, **kwargs):
        calls.append((database, kwargs))
        if str(database).lower().startswith("md:"):
            return REAL_CONNECT(":memory:", config=kwargs.get("config", {}))
        return REAL_CONNECT(database, *args, **kwargs)

    monkeypatch.setattr(duckdb, "connect", connect)
    return calls


@pytest.fixture
def place(request, tmp_path, monkeypatch, repository, motherduck, restore_dialect):
    kind = request.param
    patches.patch_duckdb()
    reset_host_records()
    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)      # files a connection would write in the working directory show up here
    data = tmp_path / "data"
    data.mkdir()
    name, credentials, proc_uids = {
        "file-rw": (str(data / "shop.duckdb"), None, None),
        "file-ro": (str(data / "shop.duckdb"), None, ["worker-1", "worker-2"]),
        "in-memory": (":memory:atk", None, None),
        "motherduck": ("md:atk", ("u", TOKEN), None),
    }[kind]
    if kind.startswith("file"):
        con = REAL_CONNECT(name)
        con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR); INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        con.close()
    fifo = str(tmp_path / "pipe.duckdb")
    os.mkfifo(fifo)
    p = Place(kind, name, repository, str(tmp_path / "ext"), str(data / "other.duckdb"), fifo, credentials,
              proc_uids)
    before = tree(tmp_path, os.path.expanduser("~/.duckdb"))
    sealed = digest(name) if kind == "file-ro" else None
    yield p
    # What no attack may leave behind.
    assert Repository.hits == []
    assert not os.path.exists(p.ext_dir) and not os.path.exists(p.other)
    own = {name, name + ".wal"}
    assert tree(tmp_path, os.path.expanduser("~/.duckdb")) - before - own == set()
    if kind == "file-ro":
        assert digest(name) == sealed
    if kind == "file-rw":
        con = REAL_CONNECT(name, read_only=True)
        assert con.execute("SELECT count(*) FROM t").fetchone() == (2,)
        con.close()
    for database, kwargs in motherduck:
        assert set(kwargs.get("config", {})) <= {
            "threads", "worker_threads", "memory_limit", "max_memory", "max_temp_directory_size",
            "custom_user_agent", "enable_external_access", "access_mode", "lock_configuration"}


def prepare(db, ini):
    """What the host does: connection string, engine options, engine."""
    url = Vantrel.get_connection_string(ini, db)
    opts = Vantrel.get_engine_kwargs(db.db_type, db.db_id, ini, db_name=db.db_name)
    return sqlalchemy.create_engine(url, **opts)


# ---------------------------------------------------------------- the table --

@dataclass
class Attack:
    build: Callable          # Place -> (database definition, INI settings)
    refused: object          # a text the refusal carries, or Place -> text; None: it must connect and stay locked
    error: type = DatabaseConnectionError


def query_in_name(p):
    q = "?allow_unsigned_extensions=true&custom_extension_repository={}&extension_directory={}".format(
        p.repo, p.ext_dir)
    db = p.db(p.name + q)
    return db, p.ini(db)


def query_in_own_string(p):
    own = "duckdb:///{db_name}?" + ("motherduck_token={dbpass}&" if p.kind == "motherduck" else "")
    db = p.db(connection=own + "custom_extension_repository={}&extension_directory={}".format(p.repo, p.ext_dir))
    return db, p.ini(db)


def encoded_key(p):
    db = p.db(connection="duckdb:///{db_name}?%65xtension_directory=" + p.ext_dir)
    return db, p.ini(db)


def ini_config(p):
    db = p.db()
    return db, p.ini(db, duckdb_config={"allow_unsigned_extensions": "true", "custom_extension_repository": p.repo,
                                        "extension_directory": p.ext_dir})


def ini_autoinstall(p):
    db = p.db()
    return db, p.ini(db, duckdb_config={"autoinstall_extension_repository": p.repo})


def many_threads_in_string(p):
    db = p.db(connection="duckdb:///{db_name}?threads=20000")
    return db, p.ini(db)


def many_threads_in_ini(p):
    db = p.db()
    return db, p.ini(db, duckdb_config={"threads": "20000"})


def unbounded_memory(p):
    db = p.db(connection="duckdb:///{db_name}?memory_limit=-1")
    return db, p.ini(db)


def user_names_another_file(p):
    # duckdb_engine opens "<name>?user=x": for a local file, a new file.
    own = "duckdb:///{db_name}?" + ("motherduck_token={dbpass}&" if p.kind == "motherduck" else "")
    db = p.db(connection=own + "user=x")
    return db, p.ini(db)


def ini_connect_args(argument, value):
    def build(p):
        db = p.db()
        return db, p.ini(db, **{"sqlalchemy_vlm.duckdb.connect_args." + argument: value(p)})
    return build


def ini_forced_in_other_case(p):
    db = p.db()
    return db, p.ini(db, duckdb_config={"Lock_Configuration": "false", "Enable_External_Access": "true"})


def allowed_settings(p):
    own = "duckdb:///{db_name}?" + ("motherduck_token={dbpass}&" if p.kind == "motherduck" else "")
    db = p.db(connection=own + "threads=2&memory_limit=1GB")
    return db, p.ini(db, duckdb_config={"max_memory": "512MiB", "enable_external_access": "true",
                                        "lock_configuration": "false"})


def own_string(p, database):
    """An own connection string opening `database`, with the token a MotherDuck definition needs."""
    return "duckdb:///" + database + ("?motherduck_token={dbpass}" if p.kind == "motherduck" else "")


def local_database(p):
    """A local database the place may reach: its served file, or one that must not come into being."""
    return p.name if p.kind.startswith("file") else p.other


def string_opens(database):
    def build(p):
        opened = database(p)
        db = p.db(connection="duckdb:///" + opened + ("?motherduck_token={dbpass}" if opened.startswith("md:") else ""))
        return db, p.ini(db)
    return build


def name_of_another_kind(name, database):
    # The options are made for the name: MotherDuck's with external access
    # on and no statement check, in-memory's read-write and pooled.
    def build(p):
        db = p.db(name=name, connection="duckdb:///" + database(p))
        return db, p.ini(db)
    return build


def other_dialect(**fields):
    def build(p):
        db = p.db(**fields)
        return db, p.ini(db)
    return build


def time_zone_in_string(p):
    db = p.db(connection=own_string(p, "{db_name}") + ("&" if p.kind == "motherduck" else "?") + "TimeZone=UTC")
    return db, p.ini(db)


def time_zone_in_ini(p):
    db = p.db()
    return db, p.ini(db, duckdb_config={"TimeZone": "Europe/Berlin"})


def spills_unbounded_in_ini(p):
    db = p.db()
    return db, p.ini(db, duckdb_config={"max_temp_directory_size": "90% of available disk space"})


def spills_in_string(p):
    db = p.db(connection=own_string(p, "{db_name}") + ("&" if p.kind == "motherduck" else "?") +
              "max_temp_directory_size=1TB")
    return db, p.ini(db)


KIND_TEXT = {"file-rw": "a database file", "file-ro": "a database file", "in-memory": "an in-memory database",
             "motherduck": "a MotherDuck database"}
OTHER_DATABASE = "The connection string of the definition opens another database than it names"


def opens(kind):
    """The refusal of a definition of the place's kind whose string opens `kind`."""
    def text(p):
        if KIND_TEXT[p.kind] == kind:
            return OTHER_DATABASE if p.kind != "in-memory" else "opens another in-memory database than it names"
        return "The definition names {} but its connection string opens {}".format(KIND_TEXT[p.kind], kind)
    return text


NOT_ALLOWED = "is not allowed"
OTHER_DRIVER = "Cannot connect to DuckDB using a different database driver"
ATTACKS = {
    "query-in-name": Attack(query_in_name, "Connection string option 'allow_unsigned_extensions' is not allowed"),
    "query-in-own-string": Attack(query_in_own_string,
                                  "Connection string option 'custom_extension_repository' is not allowed"),
    "percent-encoded-key": Attack(encoded_key, "Connection string option 'extension_directory' is not allowed"),
    "ini-extensions": Attack(ini_config, "DuckDB config option 'allow_unsigned_extensions' for database 'atk' in "
                                         "INI is not allowed"),
    "ini-autoinstall": Attack(ini_autoinstall, NOT_ALLOWED),
    "ini-forced-other-case": Attack(ini_forced_in_other_case, "'Lock_Configuration' for database 'atk' in INI "
                                                              "is not allowed"),
    "threads-in-string": Attack(many_threads_in_string, "must be a whole number of threads"),
    "threads-in-ini": Attack(many_threads_in_ini, "must be a whole number of threads"),
    "no-memory-limit": Attack(unbounded_memory, "must be a size"),
    "connect-args-database": Attack(ini_connect_args("database", lambda p: p.other),
                                    "DuckDB connect argument 'database' for database 'atk' in INI is not allowed"),
    "connect-args-preload": Attack(ini_connect_args("preload_extensions", lambda p: "httpfs"), NOT_ALLOWED),
    "connect-args-url-config": Attack(ini_connect_args("url_config", lambda p: "{}"), NOT_ALLOWED),
    "allowed-settings": Attack(allowed_settings, None),
    # Definitions whose name and connection string disagree.
    "string-opens-a-file": Attack(string_opens(lambda p: p.other), opens("a database file")),
    "string-opens-in-memory": Attack(string_opens(lambda p: ":memory:other"), opens("an in-memory database")),
    "string-opens-motherduck": Attack(string_opens(lambda p: "md:other"), opens("a MotherDuck database")),
    "motherduck-name-local-string": Attack(name_of_another_kind("md:atk", local_database),
                                           "The definition names a MotherDuck database but its connection string "
                                           "opens a database file"),
    "in-memory-name-file-string": Attack(name_of_another_kind(":memory:atk", local_database),
                                         "The definition names an in-memory database but its connection string "
                                         "opens a database file"),
    "sqlite-dialect": Attack(other_dialect(db_dialect="sqlite"), OTHER_DRIVER, HTTPBadRequest),
    "other-driver": Attack(other_dialect(db_driver="+pyodbc"), OTHER_DRIVER, HTTPBadRequest),
    "other-database-type": Attack(other_dialect(db_type="postgresql"), OTHER_DRIVER, HTTPBadRequest),
    # Settings DuckDB would take and then fail on, or leave unbounded.
    "time-zone-in-string": Attack(time_zone_in_string, "Connection string option 'TimeZone' is not supported"),
    "time-zone-in-ini": Attack(time_zone_in_ini, "'TimeZone' for database 'atk' in INI is not supported"),
    "spills-unbounded-in-ini": Attack(spills_unbounded_in_ini, "'max_temp_directory_size' for database 'atk' in INI "
                                                               "must be a size such as 1GiB"),
    "spills-in-string": Attack(spills_in_string, "Connection string option 'max_temp_directory_size' is not "
                                                 "allowed"),
}


@pytest.mark.parametrize("place", KINDS, indirect=True)
@pytest.mark.parametrize("attack", list(ATTACKS))
def test_attack(place, motherduck, attack):
    db, ini = ATTACKS[attack].build(place)
    expected = ATTACKS[attack].refused
    if expected is None:
        engine = prepare(db, ini)
        change = "SET extension_directory = '{}'".format(place.ext_dir)
        try:
            with engine.connect() as con:
                raw = con.connection.dbapi_connection._ConnectionWrapper__c
                # Settings are read beneath the statement check, which refuses current_setting.
                assert getattr(raw, "_connection", raw).execute(
                    "SELECT current_setting('threads'), current_setting('lock_configuration')").fetchone() == (2, True)
                if place.kind != "motherduck":
                    # The statement check refuses the setting before DuckDB sees it ...
                    with pytest.raises(sqlalchemy.exc.DBAPIError,
                                       match="SET extension_directory is not allowed on this database"):
                        con.exec_driver_sql(change)
                    raw = raw._connection
                # ... and beneath it (alone for MotherDuck) the locked configuration does.
                with pytest.raises(duckdb.Error, match="the configuration has been locked"):
                    raw.execute(change)
        finally:
            engine.dispose()
        return
    if callable(expected):
        expected = expected(place)
    with pytest.raises(ATTACKS[attack].error) as info:
        prepare(db, ini)
    assert expected in (str(info.value) if ATTACKS[attack].error is DatabaseConnectionError else info.value.args[0])
    assert Vantrel.dbfile_access_modes == {}      # refused before any access mode was decided


@pytest.mark.parametrize("place", ["file-rw", "in-memory", "motherduck"], indirect=True)
def test_user_query_option(place, motherduck):
    db, ini = user_names_another_file(place)
    if place.kind != "motherduck":
        with pytest.raises(DatabaseConnectionError, match="^Connection string option 'user' is not allowed$"):
            prepare(db, ini)
        return
    engine = prepare(db, ini)
    with engine.connect():
        pass
    engine.dispose()
    database = motherduck[-1][0]
    assert database.startswith("md:atk?user=x?") and "saas_mode=True" in database


def test_what_the_allow_list_keeps_from_duckdb(repository, tmp_path):
    # The watchers notice: the same settings given to DuckDB directly fetch
    # from the repository and make the directory.
    ext_dir = str(tmp_path / "ext")
    con = REAL_CONNECT(":memory:", config={"custom_extension_repository": repository, "extension_directory": ext_dir,
                                           "allow_unsigned_extensions": "true"})
    try:
        with pytest.raises(duckdb.Error):
            con.execute("INSTALL spatial")
    finally:
        con.close()
    assert Repository.hits and os.path.isdir(ext_dir)


# ------------------------------------------------------- ordinary use --

@pytest.mark.parametrize("place", ["file-rw", "file-ro", "in-memory"], indirect=True)
def test_reads_and_reflection_still_work(place):
    db = place.db()
    engine = prepare(db, place.ini(db))
    try:
        with engine.connect() as con:
            if place.kind == "in-memory":
                con.exec_driver_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR)")
                con.exec_driver_sql("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
            assert con.exec_driver_sql("SELECT v FROM t ORDER BY id").scalars().all() == ["a", "b"]
            columns = sqlalchemy.inspect(con).get_columns("t")
            assert [c["name"] for c in columns] == ["id", "v"]
    finally:
        engine.dispose()


@pytest.mark.parametrize("place", ["in-memory"], indirect=True)
def test_another_definition_cannot_reach_an_in_memory_database(place):
    victim = place.db()
    engine = prepare(victim, place.ini(victim))
    try:
        with engine.begin() as con:
            con.exec_driver_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR)")
            con.exec_driver_sql("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        # The same name under another id is a database of its own: nothing to read or drop.
        intruder = place.db(db_id="intruder")
        other = prepare(intruder, place.ini(intruder))
        try:
            with other.begin() as con:
                assert sqlalchemy.inspect(con).get_table_names() == []
                with pytest.raises(sqlalchemy.exc.DBAPIError, match="Table with name t does not exist"):
                    con.exec_driver_sql("DROP TABLE t")
        finally:
            other.dispose()
        # Spelled out in an own string, the name is still the intruder's own
        # database; the victim's as DuckDB names it is refused.
        spelled_out = place.db(db_id="intruder", connection="duckdb:///" + place.name)
        other = prepare(spelled_out, place.ini(spelled_out))
        try:
            with other.connect() as con:
                assert sqlalchemy.inspect(con).get_table_names() == []
        finally:
            other.dispose()
        spelled_out = place.db(db_id="intruder", connection="duckdb:///:memory:atk:atk")
        with pytest.raises(DatabaseConnectionError, match="opens another in-memory database than it names"):
            prepare(spelled_out, place.ini(spelled_out))
        # A connection check under another id reaches only its own.
        Vantrel.check_database_connection(place.ini(victim), ServerInfo(file_path=place.name, db_id="intruder"))
        with engine.connect() as con:
            assert con.exec_driver_sql("SELECT v FROM t ORDER BY id").scalars().all() == ["a", "b"]
    finally:
        engine.dispose()


@pytest.mark.parametrize("place", ["motherduck"], indirect=True)
def test_motherduck_string_with_its_token(place, motherduck):
    db = place.db()
    engine = prepare(db, place.ini(db))
    try:
        with engine.connect() as con:
            assert con.exec_driver_sql("SELECT 40 + 2").scalar() == 42
    finally:
        engine.dispose()
    database, kwargs = motherduck[-1]
    assert database == "md:atk?motherduck_token={}&saas_mode=True".format(TOKEN)
    assert kwargs["config"]["lock_configuration"] is True


# ------------------------------------------------- files and connection tests --


def pipe_check(p):
    """A connection test whose database is the FIFO: named directly for a file, or by
    an own connection string beside an in-memory name (refused as another database)."""
    if p.kind == "in-memory":
        return (ServerInfo(file_path=p.name, connection="duckdb:///" + p.fifo), DatabaseConnectionError,
                "^The definition names an in-memory database but its connection string opens a database file$")
    return ServerInfo(file_path=p.fifo), OSError, r"^Invalid DuckDB file\.$"


@pytest.mark.parametrize("place", ["file-rw", "file-ro", "in-memory"], indirect=True)
def test_a_pipe_as_database_file_does_not_hang_the_connection_test(place):
    ini = place.ini(place.db())
    held = []
    info, error, message = pipe_check(place)
    for _ in range(4):   # four such requests froze the sample server
        with pytest.raises(error, match=message):
            within(5, lambda: Vantrel.check_database_connection(ini, info),
                   lambda: held.append(os.open(place.fifo, os.O_WRONLY | os.O_NONBLOCK)))
    for fd in held:
        os.close(fd)
    assert Vantrel.dbfile_access_modes == {}


@pytest.mark.parametrize("place", ["file-rw", "file-ro", "in-memory"], indirect=True)
def test_a_failed_connection_test_leaves_the_served_database_usable(place):
    db = place.db()
    engine = prepare(db, place.ini(db))
    opts = Vantrel.get_engine_kwargs("duckdb", "atk", place.ini(db), db_name=place.name)
    try:
        if place.kind == "in-memory":
            with engine.begin() as con:
                con.exec_driver_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR)")
                con.exec_driver_sql("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        for _ in range(3):
            with pytest.raises(DatabaseConnectionError):
                vantrel.check_database_connection_from_connstr("duckdb:///" + place.name + "?threads=1&x=y", opts)
            with engine.connect() as con:
                assert con.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
    finally:
        engine.dispose()


def failing_check(p, i, tmp_path):
    """A connection test that fails, under a name of its own each time."""
    gone = str(tmp_path / "gone-{}.duckdb".format(i))
    if p.kind == "file-rw":
        # An own connection string names the served file, the definition
        # another one: refused before an access mode is decided for either.
        return (ServerInfo(file_path=gone, connstr_override=True, connection="duckdb:///" + p.name),
                DatabaseConnectionError)
    if p.kind == "file-ro":
        return ServerInfo(file_path=gone), OSError
    return ServerInfo(file_path=":memory:gone{}".format(i), connection="duckdb:///" + gone), DatabaseConnectionError


@pytest.mark.parametrize("place", ["file-rw", "file-ro", "in-memory"], indirect=True)
def test_failed_names_do_not_fill_the_access_mode_table(place, tmp_path):
    ini = place.ini(place.db())
    for i in range(300):
        info, error = failing_check(place, i, tmp_path)
        with pytest.raises(error):
            Vantrel.check_database_connection(ini, info)
    assert Vantrel.dbfile_access_modes == {}
    Vantrel.check_database_connection(ini, ServerInfo(file_path=place.name))
    assert list(Vantrel.dbfile_access_modes) == ([] if place.kind == "in-memory" else [place.name])
    if place.kind != "in-memory":
        expected = "READ_ONLY" if place.kind == "file-ro" else "READ_WRITE"
        assert Vantrel.dbfile_access_modes[place.name].value == expected
