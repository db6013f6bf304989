"""The databases the server publishes: read from an INI file and prepared
through the DuckDB back end.

INI layout::

    [velmora]
    # optional; sqlalchemy_vlm.* keys, handed to the back end as INI
    # settings, e.g. sqlalchemy_vlm.duckdb.config.threads = 2

    [database:<db_id>]
    db_name = <file path | :memory:<name> | md:<name>>
    desc = free text                  (optional)
    worker_processes = <n>            (optional, default 1)
    token = <MotherDuck access token> (MotherDuck databases only)

A relative file path is taken relative to the INI file's directory.

``worker_processes`` is the number of server processes that open the
database. The server hands it to the back end as its process registry (one
entry per process); DuckDB lets only one process write to a file, so with
more than one the back end opens the file read-only. A file, write-ahead log
or directory that the server's user cannot write makes the back end choose
read-only as well.
"""
import configparser
import datetime
import decimal
import math
import os
import re
import threading
import uuid
from dataclasses import dataclass, field
from typing import Optional

import sqlalchemy as sa
from pyramid.httpexceptions import HTTPException

from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid
from velmora_host_testing import make_db_config, make_ini_settings

from velmora.dbproxies.duckdb_vlm import quillet, vantrel
from velmora.dbproxies.duckdb_vlm.constants import MOTHERDUCK_DB_PREFIX

Vantrel = vantrel.DuckDBVantrel

SETTINGS_SECTION = "velmora"
SETTINGS_PREFIX = "sqlalchemy_vlm."  # the INI settings that the back end and its base class read
DATABASE_SECTION_PREFIX = "database:"
DATABASE_KEYS = ("db_name", "desc", "worker_processes", "token")
DB_ID_PATTERN = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")
# "<letters>:" at the start of a name selects something other than a plain
# file path (":memory:", "md:", a storage type the back end refuses); such a
# name is handed on as written, never joined to the INI file's directory.
_NAME_WITH_PREFIX = re.compile(r"[A-Za-z0-9_]*:")


class ConfigError(Exception):
    """The INI file, or a database it lists, cannot be served."""


@dataclass
class DatabaseEntry:
    """One [database:<db_id>] section, as read."""
    db_id: str
    db_name: str
    desc: str = ""
    worker_processes: int = 1
    token: Optional[str] = None


def database_kind(db_name):
    """"motherduck", "in-memory" or "file", decided with the back end's own prefix test."""
    if vantrel.check_dbname_prefix(db_name, MOTHERDUCK_DB_PREFIX):
        return "motherduck"
    if vantrel.check_dbname_prefix(db_name, Vantrel.inmemory_db_prefix, case_sensitive_db=True):
        return "in-memory"
    return "file"


def read_ini(path):
    """(settings of the [velmora] section, [DatabaseEntry, ...]) of an INI file."""
    parser = configparser.ConfigParser(interpolation=None, default_section="__no_defaults__")
    parser.optionxform = str  # keys are case-sensitive settings names
    try:
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
    except (OSError, configparser.Error) as e:
        raise ConfigError("cannot read {}: {}".format(path, e)) from None
    base_dir = os.path.dirname(os.path.abspath(path))
    settings = dict(parser[SETTINGS_SECTION]) if parser.has_section(SETTINGS_SECTION) else {}
    other = [key for key in settings if not key.startswith(SETTINGS_PREFIX)]
    if other:
        raise ConfigError("[{}] takes {}* keys only, not: {}".format(
            SETTINGS_SECTION, SETTINGS_PREFIX, ", ".join(other)))
    entries = []
    for section in parser.sections():
        if section == SETTINGS_SECTION:
            continue
        if not section.startswith(DATABASE_SECTION_PREFIX):
            raise ConfigError("unknown section [{}] in {}".format(section, path))
        entries.append(_read_entry(section, parser[section], base_dir))
    if not entries:
        raise ConfigError("{} lists no [database:<id>] section".format(path))
    return settings, entries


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
    workers = values.get("worker_processes", "1").strip()
    if not re.fullmatch(r"[0-9]+", workers) or int(workers) < 1:
        raise ConfigError("{}: worker_processes must be a whole number of at least 1".format(where))
    return DatabaseEntry(db_id=db_id, db_name=db_name, desc=values.get("desc", ""),
                         worker_processes=int(workers), token=values.get("token"))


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
    reflection: "Reflection" = field(default_factory=lambda: Reflection())

    @property
    def access_mode(self):
        """DuckDB's access_mode as the back end set it in the engine options."""
        return self.engine_kwargs["connect_args"]["config"]["access_mode"]

    @property
    def read_only(self):
        return self.access_mode == vantrel.DuckDBFileAccessModes.RO.value

    def describe(self):
        return {
            "id": self.db_id,
            "kind": self.kind,
            "access_mode": self.access_mode,
            "db_name": self.db_name,
            "desc": self.desc,
        }


def _definition(entry):
    credentials = None
    if entry.token is not None:
        # The MotherDuck access token is the database user's password.
        credentials = {"user": "", "password": entry.token}
    return make_db_config(db_id=entry.db_id, db_name=entry.db_name, desc=entry.desc,
                          autoload_user=credentials)


def open_databases(settings, entries):
    """Prepares every database as the server does: the back end builds the
    connection string and the engine options, the server creates the engine.
    Returns {db_id: ServedDatabase}; raises ConfigError naming the database
    that cannot be served (engines already created are disposed of)."""
    configs = {entry.db_id: _definition(entry) for entry in entries}
    served = {}
    try:
        for entry in entries:
            served[entry.db_id] = _prepare(entry, configs, settings)
    except BaseException:
        close_databases(served)
        raise
    return served


def _prepare(entry, configs, settings):
    config = configs[entry.db_id]
    errors = quillet.DuckQuillet(config).validate()
    if errors:
        raise ConfigError("database {!r}: {}".format(entry.db_id, "; ".join(e[0] for e in errors)))
    proc_uids = ["{}-worker-{}".format(entry.db_id, n) for n in range(1, entry.worker_processes + 1)]
    ini_settings = make_ini_settings(configs, proc_uids=proc_uids, **settings)
    try:
        connstr = Vantrel.get_connection_string(ini_settings, config)
        engine_kwargs = Vantrel.get_engine_kwargs("duckdb", entry.db_id, ini_settings)
    except DuckDBFileInvalid as e:
        raise ConfigError("database {!r}: {}".format(entry.db_id, e.message)) from None
    except HTTPException as e:
        raise ConfigError("database {!r}: {}".format(entry.db_id, error_text(e))) from None
    except (DatabaseConnectionError, OSError) as e:
        raise ConfigError("database {!r}: {}".format(entry.db_id, e)) from None
    engine = sa.create_engine(connstr, **engine_kwargs)
    return ServedDatabase(db_id=entry.db_id, db_name=entry.db_name, desc=entry.desc,
                          kind=database_kind(entry.db_name), config=config,
                          ini_settings=ini_settings, engine_kwargs=engine_kwargs, engine=engine)


def close_databases(served):
    for database in served.values():
        database.engine.dispose()


def error_text(exc):
    """The message of one of Pyramid's HTTP errors: its detail when one was
    given (the first positional argument), else its explanation."""
    return str(exc.detail) if exc.detail else exc.explanation


# Reflection. Names of tables and columns reach SQL only through reflected
# sqlalchemy objects, never as text from a request.

class Reflection:
    """The reflected schema of one database, read through the patched dialect
    when first asked for and kept for the life of the server: the server
    changes rows, never the schema (restart it after a schema change)."""

    def __init__(self):
        self._lock = threading.Lock()  # reflection runs once, whichever thread asks first
        self._names = None
        self._metadata = sa.MetaData()
        self._described = {}

    def table_names(self, connection):
        with self._lock:
            if self._names is None:
                self._names = tuple(sa.inspect(connection).get_table_names())
            return self._names

    def table(self, connection, name):
        """The reflected sqlalchemy.Table, or None when the database has no table of that name."""
        if name not in self.table_names(connection):
            return None
        with self._lock:
            table = self._metadata.tables.get(name)
            if table is None:
                table = sa.Table(name, self._metadata, autoload_with=connection, resolve_fks=False)
            return table

    def describe(self, connection, name):
        """describe_table() of a known table name."""
        with self._lock:
            if name not in self._described:
                self._described[name] = describe_table(sa.inspect(connection), name)
            return self._described[name]


def describe_table(inspector, name):
    """A table's reflected shape: columns (type as text), foreign keys, comment.

    No primary key: against DuckDB 1.4's pg_catalog (an empty pg_index,
    pg_constraint numbering columns from 0 where pg_attribute starts at 1)
    SQLAlchemy's primary-key reflection finds none, and an empty list would
    be a wrong answer."""
    columns = [
        {
            "name": column["name"],
            "type": str(column["type"]),
            "nullable": column["nullable"],
            "default": column.get("default"),
            "comment": column.get("comment"),
        }
        for column in inspector.get_columns(name)
    ]
    foreign_keys = [
        {
            "name": fk.get("name"),
            "columns": fk["constrained_columns"],
            "referred_schema": fk.get("referred_schema"),
            "referred_table": fk["referred_table"],
            "referred_columns": fk["referred_columns"],
        }
        for fk in inspector.get_foreign_keys(name)
    ]
    try:
        comment = inspector.get_table_comment(name).get("text")
    except NotImplementedError:
        comment = None
    return {
        "name": name,
        "comment": comment,
        "columns": columns,
        "foreign_keys": foreign_keys,
    }


# Values of a request's query string, converted for comparison with a column.

_TRUE_WORDS = ("true", "t", "yes", "1")
_FALSE_WORDS = ("false", "f", "no", "0")


def column_value(column, text):
    """``text`` converted to the python type of ``column``'s reflected type.
    Raises ValueError with a message for the client when it cannot be."""
    try:
        python_type = column.type.python_type
    except NotImplementedError:
        python_type = None
    convert = _CONVERTERS.get(python_type)
    if convert is None:
        raise ValueError("column '{}' of type {} cannot be compared with a value from a URL".format(
            column.name, column.type))
    try:
        return convert(text)
    except (ValueError, ArithmeticError):
        raise ValueError("{!r} is not a valid {} value for column '{}'".format(
            text, python_type.__name__, column.name)) from None


def _to_bool(text):
    word = text.strip().lower()
    if word in _TRUE_WORDS:
        return True
    if word in _FALSE_WORDS:
        return False
    raise ValueError(text)


def _to_int(text):
    # int() would also take " 7", "7_000" and digits of other scripts.
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        raise ValueError(text)
    return int(text)


def _finite(convert):
    def to_number(text):
        value = convert(text)
        if not math.isfinite(value):  # nan and infinity match nothing useful
            raise ValueError(text)
        return value
    return to_number


_CONVERTERS = {
    bool: _to_bool,
    int: _to_int,
    float: _finite(float),
    decimal.Decimal: _finite(decimal.Decimal),
    str: str,
    datetime.date: datetime.date.fromisoformat,
    datetime.datetime: datetime.datetime.fromisoformat,
    datetime.time: datetime.time.fromisoformat,
    uuid.UUID: uuid.UUID,
}
