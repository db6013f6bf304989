"""Plain-Python reference of ``velmora.dbproxies.duckdb_vlm.vantrel``.

Differential tests compare the compiled module with this one, and the
benchmarks use it as their yardstick. It is written the way the compiled
module behaves: every step in its order, module globals looked up when a
function runs, the same messages and exception classes.
"""
from __future__ import annotations

import logging
from urllib.parse import quote, urlparse
from typing import Optional
from enum import Enum
import os
import struct

from pyramid.httpexceptions import HTTPForbidden, HTTPBadRequest, HTTPNotFound, HTTPConflict
from duckdb import InvalidInputException
from sqlalchemy.dialects import postgresql
from sqlalchemy import create_engine
from sqlalchemy.exc import DatabaseError, IntegrityError
from sqlalchemy.pool import NullPool

from velmora.configs import UserConfig
from velmora.utils import get_message
from velmora.dbproxies.base import DB_CONFIGS
from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
from velmora.dbproxies.sqlalchemy_vlm.vantrel import SQLTypeConverter
from velmora.dbproxies.sqlalchemy_vlm.utils import validate_connection_string
from velmora.exceptions import DatabaseConnectionError
from velmora.validation import ValidationErrorType
from velmora.globals import REUSABLE_SESSION_CLASSES
from sqlalchemy.engine.url import make_url
from velmora.exceptions import DatabaseConnectionError, DuckDBFileInvalid  # noqa: F811
# The compiled module imports these relatively (from .constants); this copy
# lives outside the package, so it names the package's constants module.
from velmora.dbproxies.duckdb_vlm.constants import (
    DB_TYPES,
    DB_DEFAULT_DIALECT,
    DB_DEFAULT_DRIVER,
    MOTHERDUCK_DB_PREFIX,
    FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES,
)

log = logging.getLogger("velmora")


class DuckDBFileAccessModes(Enum):
    RO = "READ_ONLY"
    RW = "READ_WRITE"
    AUTO = "AUTOMATIC"


class DuckDBSQLTypeConverter(SQLTypeConverter):
    db_to_python_map = {postgresql.BIT: str}


class DuckDBVantrel(SQLAlchemyVantrel):
    db_types = DB_TYPES
    sql_type_converter = DuckDBSQLTypeConverter()
    sql_count_templates = {"duckdb": "SELECT count(*) as rowcount FROM ({})"}
    _db_session_classes = REUSABLE_SESSION_CLASSES
    invalid_file_msg = "Invalid DuckDB file."
    validate_header = True
    MAX_STORAGE_VERSION = 67
    db_default_driver = DB_DEFAULT_DRIVER
    db_default_dialect = DB_DEFAULT_DIALECT
    is_multiprocess_mode = False
    inmemory_db_prefix = ":memory:"
    dbfile_access_modes = {}

    @classmethod
    def set_duckdb_engine_kwargs__restrict_config(cls, engine_kwargs, db_id, ini_settings, db_name):
        """Locks down the DuckDB connection configuration to prevent local file access."""
        vlm_settings = ini_settings["vlm_settings"]
        connect_args = engine_kwargs.setdefault("connect_args", {})
        duckdb_engine_config = connect_args.setdefault("config", {})

        if check_dbname_prefix(db_name, FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES):
            pfx = db_name.split(":")[0]
            raise DatabaseConnectionError(
                "The '{}:' prefix is not allowed in a connection string".format(pfx)
            )
        elif check_dbname_prefix(db_name, MOTHERDUCK_DB_PREFIX):
            # MotherDuck needs the network; SaaS mode keeps it off local files.
            duckdb_engine_config["saas_mode"] = True
            duckdb_engine_config["enable_external_access"] = True
            duckdb_engine_config["access_mode"] = DuckDBFileAccessModes.RW.value
        else:
            duckdb_engine_config.pop("saas_mode", None)
            if duckdb_engine_config.get("enable_external_access", None):
                log.warning(
                    "Overriding DuckDB config option 'enable_external_access' for database '{}' in INI, "
                    "setting to false".format(db_id)
                )
            duckdb_engine_config["enable_external_access"] = False

            if check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True):
                duckdb_engine_config["access_mode"] = DuckDBFileAccessModes.RW.value
            else:
                # The access mode of a file is decided once per process.
                if db_name not in cls.dbfile_access_modes:
                    proc_uids = []
                    if "process_registry" in vlm_settings:
                        proc_uids = vlm_settings["process_registry"].proc_uids
                    is_multiproc_mode = True if proc_uids and len(proc_uids) > 1 else False
                    cls._set_dbfile_access_mode(db_name, db_id, is_multiproc_mode)
                engine_kwargs["poolclass"] = NullPool
                duckdb_engine_config["access_mode"] = cls.dbfile_access_modes[db_name].value

        if duckdb_engine_config.get("lock_configuration", None):
            log.warning(
                "Overriding DuckDB config option 'lock_configuration' for database '{}' in INI, "
                "setting to true".format(db_id)
            )
        duckdb_engine_config["lock_configuration"] = True
        return engine_kwargs

    @classmethod
    def get_engine_kwargs(
        cls,
        db_type: str,
        db_id: str,
        ini_settings: dict,
        is_streaming: bool = False,
        db_name: str = None,
        **kwargs,
    ) -> dict:
        _check_arg_type("db_type", db_type, str)
        _check_arg_type("db_id", db_id, str)
        _check_arg_type("ini_settings", ini_settings, dict)
        _check_arg_type("db_name", db_name, str, none_allowed=True)

        engine_kwargs = super().get_engine_kwargs(db_type, db_id, ini_settings, **kwargs)
        if not db_name:
            db_name = ini_settings["vlm_settings"]["config_storage"].databases[db_id].db_name
            _check_arg_type("db_name", db_name, str, none_allowed=True)
        engine_kwargs = cls.set_duckdb_engine_kwargs__restrict_config(
            engine_kwargs, db_id, ini_settings, db_name
        )
        if type(engine_kwargs) is not dict and engine_kwargs is not None:
            raise TypeError("Expected %s, got %.200s" % ("dict", type(engine_kwargs).__name__))
        return engine_kwargs

    @classmethod
    def check_database_connection(cls, ini_settings, server_info, user_info=None):
        """Checks whether it is possible to connect to the database.

        Raises DatabaseConnectionError when it is not; returns None.
        """
        db_config, user_config = cls._make_temp_configs(ini_settings, server_info, user_info)
        db_config.validate()
        connstr = cls.get_connection_string(ini_settings, db_config, user_config)
        engine_kwargs = cls.get_engine_kwargs(
            server_info.db_type,
            db_config.db_id,
            ini_settings,
            is_streaming=False,
            db_name=db_config.db_name,
        )
        # The module-level function, looked up when this runs.
        check_database_connection_from_connstr(connstr, engine_kwargs)
        return None

    @classmethod
    def check_database_connection_from_connstr(cls, ini_settings, connstr, schema, engine_kwargs=None):
        check_database_connection_from_connstr(connstr, engine_kwargs)
        return None

    @classmethod
    def _make_temp_configs(cls, ini_settings, server_info, user_info: Optional[dict]):
        _check_arg_type("user_info", user_info, dict, none_allowed=True)

        if server_info.db_id is None:
            server_info.db_id = "temp_db_id"
        if not server_info.connstr_override:
            required_params = {"file_path"}
            missing_params = [name for name in required_params if getattr(server_info, name) is None]
            if missing_params:
                raise TypeError(
                    "Missing parameters to test connection: {}".format(", ".join(missing_params))
                )
        db_name = server_info.file_path

        db_config = DB_CONFIGS[server_info.db_type](
            process_registry=cls.TempProcessRegistry(ini_settings),
            db_id=server_info.db_id,
            desc="",
            autoload=False,
            autoconnect=False,
            db_type=server_info.db_type,
            db_host=server_info.db_host,
            db_port=server_info.db_port,
            db_name=db_name,
            db_schema=server_info.db_schema,
            db_encoding="utf-8",
            autoload_user=server_info.credentials,
            connection=server_info.connection,
        )
        if user_info is not None:
            user_config = UserConfig(
                process_registry=cls.TempProcessRegistry(ini_settings),
                user_id=user_info["user_id"],
                password="",
                name="",
                databases={server_info.db_id: user_info["db_credentials"]},
                querydef=[],
                dbdef=[],
                userdef=[],
                creator="",
                view=[],
                edit=[],
                api_key="",
            )
        else:
            user_config = None
        return (db_config, user_config)

    @classmethod
    def get_connection_string(cls, ini_settings, db_config, user_config=None):
        """Returns the connection string of the database.

        The string is prepared for user_config when one is given and for the
        autoload user otherwise; it is passed to SQLAlchemy's create_engine.
        """
        db_id = db_config.db_id
        db_type = db_config.db_type
        db_encoding = db_config.db_encoding

        if db_config.db_dialect:
            db_dialect = db_config.db_dialect
        else:
            db_dialect = cls.db_default_dialect.get(db_type, db_type)

        ini_db_driver = ini_settings.get("sqlalchemy_vlm." + format(db_dialect) + "_driver")
        if db_config.db_driver:
            db_driver = db_config.db_driver
        elif ini_db_driver:
            db_driver = ini_db_driver
        elif db_type in cls.db_default_driver:
            db_driver = cls.db_default_driver[db_type]
        else:
            db_driver = ""

        db_qs = ""
        db_name = db_config.db_name
        db_pass = ""

        if check_dbname_prefix(db_name, MOTHERDUCK_DB_PREFIX):
            # The MotherDuck access token is the password of the database user.
            if db_name.lower() == MOTHERDUCK_DB_PREFIX:
                raise DatabaseConnectionError(msg="MotherDuck database name not specified")
            use_db_mapping = True if user_config else False
            if use_db_mapping:
                db_user, db_pass = cls._get_credentials(db_config, user_config)
                if db_pass is None and user_config.user_id == "admin":
                    db_user, db_pass = db_config.get_db_credentials()
            else:
                db_user, db_pass = db_config.get_db_credentials()
            if db_pass is None:
                if db_config.connection:
                    db_pass = ""
                elif use_db_mapping:
                    message = "Missing database mapping to database {} for user {}.".format(
                        db_id, user_config.user_id
                    )
                    log.warning(message)
                    raise HTTPForbidden(explanation=message)
                else:
                    message = "Missing database credentials for autoload."
                    log.warning(message)
                    raise HTTPForbidden(explanation=message)
            db_pass = quote(db_pass, safe="")
            if db_user is None:
                db_user = ""
            DuckDBVantrel.validate_credentials(db_user, db_pass)

        if db_config.connection:
            connstr = db_config.connection
            if urlparse(connstr).scheme != DB_DEFAULT_DIALECT.get(db_type, db_type):
                raise HTTPBadRequest("Cannot connect to DuckDB using a different database driver")
        elif db_config.db_type == "duckdb":
            connstr = "{db_dialect}{db_driver}:///{db_name}"
            if check_dbname_prefix(db_name, MOTHERDUCK_DB_PREFIX):
                db_qs = "motherduck_token=" + format(db_pass)
                connstr = "{db_dialect}{db_driver}:///{db_name}?{db_qs}"
        else:
            connstr = "{db_dialect}{db_driver}:///:{dbpass}@/{db_name}{db_qs}"
            if db_driver:
                db_driver = "+" + format(db_driver)

        connstr = connstr.format(
            db_type=db_type,
            db_encoding=db_encoding,
            db_dialect=db_dialect,
            db_driver=db_driver,
            dbpass=db_pass,
            db_name=db_name,
            db_qs=db_qs,
        )
        validate_connection_string(connstr, ini_settings)

        try:
            url = make_url(connstr)
            duckdb_db_name = url.database
            if duckdb_db_name == None:  # noqa: E711 - an equality test, as the parser may answer
                raise ValueError
        except ValueError:
            raise DatabaseConnectionError("Invalid connection string")

        _refuse_forced_connstr_options(url)

        if check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True):
            if db_name == cls.inmemory_db_prefix:
                raise DatabaseConnectionError(
                    "DuckDB in-memory databases must have an identifier (e.g. ':memory:db1')"
                )
            # An own connection string may name another database than the
            # configured in-memory one; that database gets the checks below.
            if check_dbname_prefix(duckdb_db_name, cls.inmemory_db_prefix, case_sensitive_db=True):
                return connstr
        if check_dbname_prefix(duckdb_db_name, MOTHERDUCK_DB_PREFIX):
            pass
        else:
            cls.check_duckdb_valid_exist(duckdb_db_name, db_id)
        return connstr

    @classmethod
    def _set_dbfile_access_mode(cls, duckdb_file, db_id, is_multiproc_mode):
        """Checks that the database file, the write-ahead log (WAL) and the directory are writeable.

        Sets the access mode to read-only if not, and sets read-only in
        multi-process mode.
        """
        if is_multiproc_mode:
            # Several worker processes cannot share a DuckDB file read-write.
            if not cls.is_multiprocess_mode:
                cls.is_multiprocess_mode = True
                log.warning(
                    "Running in multiprocess mode, all local DuckDB database access modes "
                    "will be set to {}".format(DuckDBFileAccessModes.RO.value)
                )
            cls.dbfile_access_modes[duckdb_file] = DuckDBFileAccessModes.RO
            log.warning(
                "Multiprocess mode - DuckDB database '{}' access mode is {}".format(
                    db_id, DuckDBFileAccessModes.RO.value
                )
            )
            return None

        checked_paths = (
            ("file", duckdb_file),
            ("file", "{}.wal".format(duckdb_file)),
            ("directory", os.path.dirname(duckdb_file)),
        )
        cls.dbfile_access_modes[duckdb_file] = DuckDBFileAccessModes.RW
        if not os.path.exists(duckdb_file):
            log.warning("Invalid DuckDB file for database {}.".format(db_id))
            raise DuckDBFileInvalid(cls.invalid_file_msg)
        for kind, path in checked_paths:
            if os.path.exists(path) and not os.access(path, os.W_OK):
                cls.dbfile_access_modes[duckdb_file] = DuckDBFileAccessModes.RO
                log.warning(
                    "{} '{}' is not writeable, setting DuckDB database '{}' access mode to {}".format(
                        kind.capitalize(), path, db_id, DuckDBFileAccessModes.RO.value
                    )
                )
        return None

    @classmethod
    def check_duckdb_valid_exist(cls, duckdb_file: str, db_id: str):
        _check_arg_type("duckdb_file", duckdb_file, str)
        _check_arg_type("db_id", db_id, str)
        try:
            cls.validate_duckdb_file(duckdb_file)
        except DuckDBFileInvalid:
            log.warning("Invalid DuckDB file for database {}.".format(db_id))
            log.debug("Invalid DuckDB file {} for database {}.".format(duckdb_file, db_id))
            raise IOError(cls.invalid_file_msg)
        except Exception as e:
            strerror = getattr(e, "strerror", None)
            reason = strerror if strerror else str(e)
            log.warning("Couldn't open DuckDB file for {} database. {}.".format(db_id, reason))
            log.debug("Couldn't open DuckDB file {} for {} database. {}.".format(duckdb_file, db_id, e))
            raise IOError(cls.invalid_file_msg)
        return None

    @classmethod
    def validate_duckdb_file(cls, file_path):
        """Checks that a proper DuckDB file exists.

        Raises OSError for a file that cannot be opened and DuckDBFileInvalid
        for a file that is not a proper DuckDB file.
        """
        header = struct.Struct("<8x4sQ")
        with open(file_path, "rb") as f:
            magic, storage_version = header.unpack(f.read(header.size))
        if not cls.validate_header:
            return None
        if magic != b"DUCK":
            raise DuckDBFileInvalid("Invalid DuckDB file {}".format(file_path))
        if storage_version > cls.MAX_STORAGE_VERSION:
            raise DuckDBFileInvalid(
                "Storage version for DuckDB file {} must be for v1.4x or less".format(file_path)
            )
        return None

    @staticmethod
    def check_credentials_errors(dbuser: str, dbpass: str):
        if type(dbuser) is not str:
            raise TypeError("Argument 'dbuser' has incorrect type (expected str, got %.200s)"
                            % type(dbuser).__name__)
        if type(dbpass) is not str:
            raise TypeError("Argument 'dbpass' has incorrect type (expected str, got %.200s)"
                            % type(dbpass).__name__)
        errors = []
        # The password field carries the MotherDuck access token.
        if dbpass == "":
            errors.append(
                {
                    "field": "dbpass",
                    "type": ValidationErrorType.missing,
                    "description": "Token is required.",
                }
            )
        return errors

    def execute_declarative_delete_query(self, delete_stmt):
        """Runs the SQLAlchemy delete statement and deletes the selected records."""
        try:
            # DuckDB answers a delete with one row holding the deleted-row count.
            row = self.db_session.execute(delete_stmt).fetchone()
            deleted_count = _deleted_row_count(row)
            if deleted_count == 0:
                raise HTTPNotFound()
        except IntegrityError as err:
            message = "Database Integrity Error %s" % get_message(err)
            log.error(message)
            log.debug(err)
            raise HTTPConflict(explanation=message)
        return None


def check_database_connection_from_connstr(connstr, engine_kwargs=None):
    """Checks whether a valid connection to the database can be created.

    Raises DatabaseConnectionError when it cannot.
    """
    parsed_connstr = urlparse(connstr)
    try:
        if not engine_kwargs:
            engine_kwargs = {}
        if parsed_connstr.scheme == "duckdb":
            engine = create_engine(connstr, **engine_kwargs)
            engine.connect().close()
        else:
            raise DatabaseConnectionError(
                "Can not check connection, unknown scheme '{}'".format(parsed_connstr.scheme)
            )
    except (IOError, OSError, DatabaseConnectionError, DatabaseError) as e:
        strerror = getattr(e, "strerror", None)
        message = str(strerror) if strerror else str(e)
        orig = getattr(e, "orig", None)
        if isinstance(orig, InvalidInputException):
            # Keep only what follows DuckDB's or MotherDuck's standard prefix.
            orig_text = str(orig)
            motherduck_marker = 'motherduck.duckdb_extension" threw an exception:'
            label = "MotherDuck error:" if motherduck_marker in orig_text else ""
            cut_marker = motherduck_marker if label else "Invalid Input Error:"
            if cut_marker in orig_text:
                message = "{} {}".format(label, orig_text.split(cut_marker)[1])
        raise DatabaseConnectionError(message)
    return None


def check_dbname_prefix(db_name, prefix, eq=False, case_sensitive_db=False):
    if type(prefix) is list or type(prefix) is tuple:
        prefix = tuple(p.lower() for p in prefix)
    else:
        prefix = prefix.lower()
    if not case_sensitive_db:
        db_name = db_name.lower()
    if eq:
        if type(prefix) is tuple:
            return db_name in prefix
        return db_name == prefix
    return db_name.startswith(prefix)


# ---------------------------------------------------------------------------
# Helpers. The compiled module gets the first from its argument binder; the
# other two are hardening of its own, kept apart so that each can be changed
# in one place.
# ---------------------------------------------------------------------------


def _check_arg_type(name, value, expected, none_allowed=False):
    # Arguments annotated str or dict accept exactly that type (a subclass is
    # refused); None passes only where the parameter's default is None.
    if type(value) is expected or (none_allowed and value is None):
        return
    raise TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        % (name, expected.__name__, type(value).__name__)
    )


# DuckDB settings that a connection string may not name. The DuckDB dialect
# merges the query parameters of a connection string over the engine's
# configuration (the URL wins), so naming a forced setting would undo the
# lock-down; a connection with external access off may still use the files of
# its temporary directory and of the allowed lists. DuckDB matches setting
# names without regard to letter case.
_CONNSTR_FORCED_OPTIONS = (
    "enable_external_access",
    "lock_configuration",
    "access_mode",
    "saas_mode",
    "temp_directory",
    "allowed_directories",
    "allowed_paths",
)

# A query key that is not a DuckDB core setting is applied after connecting
# with a SET statement built from the key's text, so only plain setting names
# may pass.
_PLAIN_SETTING_NAME_CHARS = frozenset(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"
)


def _refuse_forced_connstr_options(url):
    # ``url`` is the parsed connection string. SQLAlchemy's URL parser decodes
    # percent-encoding, so encoded spellings of a name are caught too. The
    # MotherDuck token query that get_connection_string builds
    # ("motherduck_token") is a plain name that is not forced, so it passes.
    for option in url.query:
        if not option or not all(c in _PLAIN_SETTING_NAME_CHARS for c in option):
            raise DatabaseConnectionError(
                "Connection string option '{}' is not a valid setting name".format(option)
            )
        if option.lower() in _CONNSTR_FORCED_OPTIONS:
            raise DatabaseConnectionError(
                "Connection string option '{}' is not allowed".format(option)
            )
        # The DuckDB dialect appends "?user=" and this value, decoded, to the
        # database string, where it would add query parameters of its own.
        if option == "user":
            value = url.query[option]
            if not (isinstance(value, str) and value
                    and all(c in _PLAIN_SETTING_NAME_CHARS or c in ".@-" for c in value)):
                raise DatabaseConnectionError(
                    "Connection string option '{}' has a value that is not allowed".format(option)
                )


def _deleted_row_count(row):
    # DuckDB answers a delete statement with one row holding the count; a
    # result without a row would otherwise fail on subscripting None.
    if row is None:
        raise RuntimeError("Delete statement returned no row count")
    return row[0]
