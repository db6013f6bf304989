"""The databases the server publishes: read from an INI file and prepared
through the DuckDB back end.

INI layout::

    [velmora]
    # optional; sqlalchemy_vlm.* keys, handed to the back end as INI
    # settings, e.g. sqlalchemy_vlm.duckdb.config.threads = 2

    [server]
    # optional; the administrator's connection check (off without a token)
    admin_token = <secret>            (at least 16 characters)
    check_dirs = <directory>          (one or more, one a line; database files
                 <directory>           of a check must lie inside one of them)
    check_motherduck = false          (true lets a check reach MotherDuck)
    workers = 1                       (server processes sharing the port, 1 to 64)

    [database:<db_id>]
    db_name = <file path | :memory:<name> | md:<name>>
    desc = free text                  (optional)
    read_only = false                 (optional; true opens a file read-only)
    token = <MotherDuck access token> (MotherDuck databases only)

A relative file path or directory is taken relative to the INI file's
directory.

By default the server runs in one process and hands the back end a process
registry that says so; the back end decides a file's access mode from its
permissions (a file, write-ahead log or directory that the server's user
cannot write is opened read-only). ``read_only = true`` makes the server
open a file read-only whatever the back end would allow. With more than one
worker the registry lists each of them, and the back end opens every file
read-only: DuckDB lets only one process write to a file.
"""
import configparser
import copy
import os
import re
from dataclasses import dataclass, field
from typing import Optional

import duckdb
import sqlalchemy as sa
from pyramid.httpexceptions import HTTPException, HTTPServiceUnavailable

from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid

from velmora.dbproxies.duckdb_vlm import quillet, vantrel
from velmora.dbproxies.duckdb_vlm.constants import MOTHERDUCK_DB_PREFIX

from . import hostobjects
from .catalog import Catalog, RowCounts

Vantrel = vantrel.DuckDBVantrel

SETTINGS_SECTION = "velmora"
SETTINGS_PREFIX = "sqlalchemy_vlm."  # the INI settings that the back end and its base class read
SERVER_SECTION = "server"
SERVER_KEYS = ("admin_token", "check_dirs", "check_motherduck", "workers")
MAX_WORKERS = 64
MIN_TOKEN_LENGTH = 16
DATABASE_SECTION_PREFIX = "database:"
DATABASE_KEYS = ("db_name", "desc", "read_only", "token")
DB_ID_PATTERN = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")
# "<letters>:" at the start of a name selects something other than a plain
# file path (":memory:", "md:", a storage type the back end refuses); such a
# name is handed on as written, never joined to the INI file's directory.
_NAME_WITH_PREFIX = re.compile(r"[A-Za-z0-9_]*:")
_BOOLEANS = {"true": True, "yes": True, "on": True, "1": True,
             "false": False, "no": False, "off": False, "0": False}


class ConfigError(Exception):
    """The INI file, or a database it lists, cannot be served."""


@dataclass
class DatabaseEntry:
    """One [database:<db_id>] section, as read."""
    db_id: str
    db_name: str
    desc: str = ""
    read_only: bool = False
    token: Optional[str] = None


@dataclass
class ServerOptions:
    """The [server] section: who may run a connection check, and on what;
    how many server processes share the port."""
    admin_token: Optional[str] = None
    check_dirs: tuple = ()
    check_motherduck: bool = False
    workers: int = 1


def database_kind(db_name):
    """"motherduck", "in-memory" or "file", decided with the back end's own prefix test."""
    if vantrel.check_dbname_prefix(db_name, MOTHERDUCK_DB_PREFIX):
        return "motherduck"
    if vantrel.check_dbname_prefix(db_name, Vantrel.inmemory_db_prefix, case_sensitive_db=True):
        return "in-memory"
    return "file"


def read_ini(path):
    """(settings of the [velmora] section, ServerOptions, [DatabaseEntry, ...]) of an INI file."""
    parser = configparser.ConfigParser(interpolation=None, default_section="__no_defaults__")
    parser.optionxform = str  # keys are case-sensitive settings names
    try:
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
    except (OSError, configparser.Error, UnicodeDecodeError) as e:
        raise ConfigError("cannot read {}: {}".format(path, e)) from None
    base_dir = os.path.dirname(os.path.abspath(path))
    settings = dict(parser[SETTINGS_SECTION]) if parser.has_section(SETTINGS_SECTION) else {}
    other = [key for key in settings if not key.startswith(SETTINGS_PREFIX)]
    if other:
        raise ConfigError("[{}] takes {}* keys only, not: {}".format(
            SETTINGS_SECTION, SETTINGS_PREFIX, ", ".join(other)))
    options = ServerOptions()
    if parser.has_section(SERVER_SECTION):
        options = _read_server(parser[SERVER_SECTION], base_dir)
    entries = []
    for section in parser.sections():
        if section in (SETTINGS_SECTION, SERVER_SECTION):
            continue
        if not section.startswith(DATABASE_SECTION_PREFIX):
            raise ConfigError("unknown section [{}] in {}".format(section, path))
        entries.append(_read_entry(section, parser[section], base_dir))
    if not entries:
        raise ConfigError("{} lists no [database:<id>] section".format(path))
    return settings, options, entries


def _boolean(where, key, text):
    value = _BOOLEANS.get(text.strip().lower())
    if value is None:
        raise ConfigError("{}: {} must be true or false".format(where, key))
    return value


def _read_server(values, base_dir):
    where = "[{}]".format(SERVER_SECTION)
    unknown = [key for key in values if key not in SERVER_KEYS]
    if unknown:
        raise ConfigError("{}: unknown key(s) {}".format(where, ", ".join(unknown)))
    token = values.get("admin_token", "").strip() or None
    if token is not None and len(token) < MIN_TOKEN_LENGTH:
        raise ConfigError("{}: admin_token must be at least {} characters".format(where, MIN_TOKEN_LENGTH))
    dirs = []
    for line in values.get("check_dirs", "").splitlines():
        line = line.strip()
        if not line:
            continue
        real = os.path.realpath(os.path.join(base_dir, line))
        if not os.path.isdir(real):
            raise ConfigError("{}: check_dirs: {} is not a directory".format(where, line))
        dirs.append(real)
    motherduck = _boolean(where, "check_motherduck", values.get("check_motherduck", "false"))
    workers = values.get("workers", "1").strip()
    if not (workers.isascii() and workers.isdigit() and 1 <= int(workers) <= MAX_WORKERS):
        raise ConfigError("{}: workers must be a whole number from 1 to {}".format(where, MAX_WORKERS))
    return ServerOptions(admin_token=token, check_dirs=tuple(dirs), check_motherduck=motherduck,
                         workers=int(workers))


def _read_entry(section, values, base_dir):
    db_id = section[len(DATABASE_SECTION_PREFIX):]
    where = "[{}]".format(section)
    if not DB_ID_PATTERN.match(db_id):
        raise ConfigError("{}: a database id is letters, digits, '_', '.' and '-'".format(where))
    unknown = [key for key in values if key not in DATABASE_KEYS]
    if unknown:
        raise ConfigError("{}: unknown key(s) {}".format(where, ", ".join(unknown)))
    db_name = values.get("db_name", "").strip()
    if not db_name:
        raise ConfigError("{}: db_name is required".format(where))
    if not _NAME_WITH_PREFIX.match(db_name) and not os.path.isabs(db_name):
        db_name = os.path.join(base_dir, db_name)
    read_only = _boolean(where, "read_only", values.get("read_only", "false"))
    if read_only and database_kind(db_name) != "file":
        raise ConfigError("{}: read_only applies to database files only".format(where))
    return DatabaseEntry(db_id=db_id, db_name=db_name, desc=values.get("desc", ""),
                         read_only=read_only, token=values.get("token"))


@dataclass
class ServedDatabase:
    """A published database: its definition, what the back end decided for it, its engine."""
    db_id: str
    db_name: str
    desc: str
    kind: str
    config: object
    ini_settings: dict
    engine_kwargs: dict
    engine: sa.engine.Engine
    catalog: Catalog = field(init=False)
    counts: RowCounts = field(init=False)

    def __post_init__(self):
        path = self.db_name.split("?", 1)[0] if self.kind == "file" else None
        self.catalog = Catalog(self.engine) if path is None else FileCatalog(self.engine, path)
        self.counts = RowCounts(path)

    @property
    def access_mode(self):
        """DuckDB's access_mode as the engine opens the database."""
        return self.engine_kwargs["connect_args"]["config"]["access_mode"]

    @property
    def read_only(self):
        return self.access_mode == vantrel.DuckDBFileAccessModes.RO.value

    @property
    def public_name(self):
        """The database's name for clients: a file's own name (no directory),
        and never a query string (which may carry a token)."""
        name = self.db_name.split("?", 1)[0]
        return os.path.basename(name) if self.kind == "file" else name

    def describe(self):
        return {
            "id": self.db_id,
            "kind": self.kind,
            "access_mode": self.access_mode,
            "name": self.public_name,
            "desc": self.desc,
        }


def file_identity(path):
    """(st_dev, st_ino) of the file at ``path``, or None when there is none."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


class FileCatalog(Catalog):
    """The catalog of a database file: another file put in its place (another
    inode) is reflected anew, whatever its tables."""

    def __init__(self, engine, path):
        super().__init__(engine)
        self._path = path
        self._identity = file_identity(path)

    def relations(self):
        identity = file_identity(self._path)
        if identity != self._identity:
            self._identity = identity
            self.invalidate()
        return super().relations()


# The back end's refusal of a connection while the file it replaced is still
# in use (the text its IOException starts with).
REPLACED_FILE = "IO Error: database file '"
REPLACED_WHILE_OPEN = "' was replaced while connections to the file it replaced are open"


def _answer_replaced_file(db_id):
    """A handle_error listener: a connection refused because the database's file
    was replaced while requests still use the old one is answered 503, with
    the reason; the next request after they end is served from the new file."""
    def handle_error(context):
        exc = context.original_exception
        text = str(exc)
        if isinstance(exc, duckdb.IOException) and text.startswith(REPLACED_FILE) \
                and REPLACED_WHILE_OPEN in text:
            raise HTTPServiceUnavailable(explanation=(
                "Database '{}' was replaced by another file; it is served once the requests still "
                "reading the file it replaced have ended; try again").format(db_id)) from None
    return handle_error


def _definition(entry):
    credentials = None
    if entry.token is not None:
        # The MotherDuck access token is the database user's password.
        credentials = {"user": "", "password": entry.token}
    return hostobjects.database_definition(entry.db_id, entry.db_name, desc=entry.desc,
                                           credentials=credentials)


def open_databases(settings, entries, processes=hostobjects.SERVER_PROCESSES):
    """Prepares every database as the server does: the back end builds the
    connection string and the engine options, the server creates the engine.
    ``processes`` names the server's processes, one id each (the back end
    opens every file read-only when there are several). Returns {db_id:
    ServedDatabase}; raises ConfigError naming the database that cannot be
    served (engines already created are disposed of)."""
    configs = {entry.db_id: _definition(entry) for entry in entries}
    ini_settings = hostobjects.ini_settings(configs, settings, processes)
    served = {}
    try:
        for entry in entries:
            served[entry.db_id] = _prepare(entry, configs[entry.db_id], ini_settings)
    except BaseException:
        close_databases(served)
        raise
    return served


def read_only_options(engine_kwargs):
    """A copy of the back end's engine options that opens the database read-only."""
    options = dict(engine_kwargs)
    options["connect_args"] = copy.deepcopy(engine_kwargs["connect_args"])
    options["connect_args"]["config"]["access_mode"] = vantrel.DuckDBFileAccessModes.RO.value
    return options


def _prepare(entry, config, ini_settings):
    errors = quillet.DuckQuillet(config).validate()
    if errors:
        raise ConfigError("database {!r}: {}".format(entry.db_id, "; ".join(e[0] for e in errors)))
    try:
        connstr = Vantrel.get_connection_string(ini_settings, config)
        engine_kwargs = Vantrel.get_engine_kwargs("duckdb", entry.db_id, ini_settings)
    except DuckDBFileInvalid as e:
        raise ConfigError("database {!r}: {}".format(entry.db_id, e.message)) from None
    except HTTPException as e:
        raise ConfigError("database {!r}: {}".format(entry.db_id, error_text(e))) from None
    except (DatabaseConnectionError, OSError) as e:
        raise ConfigError("database {!r}: {}".format(entry.db_id, e)) from None
    if entry.read_only:
        engine_kwargs = read_only_options(engine_kwargs)
    engine = sa.create_engine(connstr, **_served_engine_options(engine_kwargs))
    if database_kind(entry.db_name) == "file":
        sa.event.listen(engine, "handle_error", _answer_replaced_file(entry.db_id))
    return ServedDatabase(db_id=entry.db_id, db_name=entry.db_name, desc=entry.desc,
                          kind=database_kind(entry.db_name), config=config,
                          ini_settings=ini_settings, engine_kwargs=engine_kwargs, engine=engine)


def _served_engine_options(engine_kwargs):
    """The back end's engine options as the server creates its engine. With
    NullPool a connection is closed as it is given back, and DuckDB rolls
    back whatever it left open as it closes; the pool's own ROLLBACK first
    would only cost every request a statement."""
    options = dict(engine_kwargs)
    if options.get("poolclass") is sa.pool.NullPool:
        options.setdefault("pool_reset_on_return", None)
    return options


def close_databases(served):
    for database in served.values():
        database.engine.dispose()


def error_text(exc):
    """The message of one of Pyramid's HTTP errors: its detail when one was
    given (the first positional argument), else its explanation."""
    return str(exc.detail) if exc.detail else exc.explanation
