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
# Private: the bounds of settings and the file-type test do not go through
# the module's `os`, which tests replace.
from os import cpu_count as _os_cpu_count, sysconf as _os_sysconf
from os import fspath as _os_fspath, stat as _os_stat, fstat as _os_fstat, strerror as _os_strerror
from os import lstat as _os_lstat, open as _os_open, close as _os_close, pread as _os_pread
from os import getpid as _os_getpid, listdir as _os_listdir
from os import O_RDONLY as _O_RDONLY, O_CLOEXEC as _O_CLOEXEC, O_NONBLOCK as _O_NONBLOCK, O_NOCTTY as _O_NOCTTY
from os import SEEK_SET as _SEEK_SET
from fcntl import fcntl as _fcntl, F_OFD_GETLK as _F_OFD_GETLK, F_WRLCK as _F_WRLCK, F_UNLCK as _F_UNLCK
from stat import S_ISDIR as _S_ISDIR, S_ISREG as _S_ISREG, S_ISLNK as _S_ISLNK
from errno import EINVAL as _EINVAL, EISDIR as _EISDIR, ENOENT as _ENOENT, ENOTDIR as _ENOTDIR
from struct import Struct as _Struct
from sys import exception as _handled_exception
from sys import audit as _audit
from io import open as _io_open
from traceback import clear_frames as _clear_frames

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
        motherduck = check_dbname_prefix(db_name, MOTHERDUCK_DB_PREFIX)
        # What the INI gave must pass the allow-list before anything is decided
        # for the database; the forced entries are set below whatever they hold.
        _carry_statement_timeout(engine_kwargs, connect_args, db_id)
        _check_connect_args(connect_args, db_id)
        _check_duckdb_settings(duckdb_engine_config, motherduck, "ini", db_id)
        if motherduck:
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

            # Spills of a read-write database go to a directory beside it;
            # the INI may set another bound (checked above). DuckDB's own
            # default is 90% of the free disk.
            if "max_temp_directory_size" not in duckdb_engine_config:
                duckdb_engine_config["max_temp_directory_size"] = "1GiB"
            if check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True):
                duckdb_engine_config["access_mode"] = DuckDBFileAccessModes.RW.value
            else:
                # The file the name gives, as a connection string opens it:
                # its query is not part of the path.
                db_file = db_name.partition("?")[0]
                # The access mode of a file is decided once per process.
                if db_file not in cls.dbfile_access_modes:
                    proc_uids = []
                    if "process_registry" in vlm_settings:
                        proc_uids = vlm_settings["process_registry"].proc_uids
                    is_multiproc_mode = True if proc_uids and len(proc_uids) > 1 else False
                    cls._set_dbfile_access_mode(db_file, db_id, is_multiproc_mode)
                engine_kwargs["poolclass"] = NullPool
                duckdb_engine_config["access_mode"] = cls.dbfile_access_modes[db_file].value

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

        name_field = db_name
        if check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True):
            name_field = _definition_inmemory_name(cls, db_id, db_name)
        connstr = connstr.format(
            db_type=db_type,
            db_encoding=db_encoding,
            db_dialect=db_dialect,
            db_driver=db_driver,
            dbpass=db_pass,
            db_name=name_field,
            db_qs=db_qs,
        )
        if name_field is not db_name:
            connstr = _spelled_out_name(connstr, db_name.partition("?")[0], name_field.partition("?")[0])
        validate_connection_string(connstr, ini_settings)

        try:
            url = make_url(connstr)
            duckdb_db_name = url.database
            if duckdb_db_name == None:  # noqa: E711 - an equality test, as the parser may answer
                raise ValueError
        except ValueError:
            raise DatabaseConnectionError("Invalid connection string")

        # Only duckdb_engine's own dialect opens the database these checks are for.
        if url.drivername != "duckdb":
            raise HTTPBadRequest("Cannot connect to DuckDB using a different database driver")

        # The query as a whole, once the string is built: text that a name
        # carried into a template counts as options too.
        _check_duckdb_settings(
            url.query, check_dbname_prefix(duckdb_db_name, MOTHERDUCK_DB_PREFIX), "url", None
        )

        if check_dbname_prefix(db_name, cls.inmemory_db_prefix, case_sensitive_db=True):
            if db_name.partition("?")[0] == cls.inmemory_db_prefix:
                raise DatabaseConnectionError(
                    "DuckDB in-memory databases must have an identifier (e.g. ':memory:db1')"
                )
        # Such a database would be another engine's, a catalog or remote storage.
        if check_dbname_prefix(duckdb_db_name, FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES):
            raise DatabaseConnectionError(
                "The '{}:' prefix is not allowed in a connection string".format(duckdb_db_name.split(":")[0])
            )
        _check_database_agrees(cls, duckdb_db_name, name_field.partition("?")[0])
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
        # The mode is recorded once the file passed: a failed name leaves no
        # entry, so a retry is checked again and failures cannot fill the table.
        mode = DuckDBFileAccessModes.RW
        if not os.path.exists(duckdb_file):
            log.warning("Invalid DuckDB file for database {}.".format(db_id))
            raise DuckDBFileInvalid(cls.invalid_file_msg)
        for kind, path in checked_paths:
            if os.path.exists(path) and not os.access(path, os.W_OK):
                mode = DuckDBFileAccessModes.RO
                log.warning(
                    "{} '{}' is not writeable, setting DuckDB database '{}' access mode to {}".format(
                        kind.capitalize(), path, db_id, DuckDBFileAccessModes.RO.value
                    )
                )
        cls.dbfile_access_modes[duckdb_file] = mode
        return None

    @classmethod
    def check_duckdb_valid_exist(cls, duckdb_file: str, db_id: str):
        # The types are tested in place, as the compiled binder does.
        if type(duckdb_file) is not str:
            raise TypeError("Argument 'duckdb_file' has incorrect type (expected str, got %.200s)"
                            % type(duckdb_file).__name__)
        if type(db_id) is not str:
            raise TypeError("Argument 'db_id' has incorrect type (expected str, got %.200s)"
                            % type(db_id).__name__)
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
        # Only a regular file is opened: a FIFO, a terminal or /proc/self/fd/N
        # would block the read for ever, a device may act on being opened.
        st = _refuse_unless_regular(file_path)
        _refuse_blocking_wal(_os_fspath(file_path))
        # A file this process holds (a database it serves) is read through the
        # descriptor kept for it: closing a descriptor of it would drop the lock.
        # Any other is read through a descriptor of its own, which is what the
        # with statement below does when `open` is the built-in one.
        path = _os_fspath(file_path)
        size = header.size
        held = _kept_held(st)
        own_descriptor = held is None and _plain_size(size) and open is _io_open
        if held is None and not own_descriptor:
            held = _held_descriptor(path, file_path, st)
        if held is not None:
            magic, storage_version = header.unpack(_os_pread(held, size, 0))
        elif own_descriptor:
            magic, storage_version = header.unpack(_read_unheld(path, file_path, size))
        else:
            with open(file_path, "rb") as f:
                # The file opened may not be the one looked at: checked again.
                if not _S_ISREG(_os_fstat(f.fileno()).st_mode):
                    raise OSError(_EINVAL, "Not a regular file", file_path)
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
            if not _compared_values_are_exact(self.db_session, delete_stmt):
                # No row holds exactly a value the delete compares with.
                raise HTTPNotFound()
            deleted_count = _deleted_row_count(self.db_session.execute(delete_stmt))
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
    outer = _handled_exception()
    try:
        if not engine_kwargs:
            engine_kwargs = {}
        if parsed_connstr.scheme == "duckdb":
            # A file this process serves is not opened again, under any of its
            # names: a second DuckDB instance of it would close a descriptor of
            # the file, and the process's lock with it. It is open here, so a
            # connection can be made with options a connection string may carry.
            url = make_url(connstr)
            if _served_here(url.database):
                _check_duckdb_settings(url.query, False, "url", None)
                return None
            engine = create_engine(connstr, **engine_kwargs)
            # Disposed of whatever happened, so that nothing it opened outlives
            # the test and holds the database with another configuration.
            try:
                connection = engine.connect()
                connection.close()
                del connection
            finally:
                engine.dispose()
        else:
            raise DatabaseConnectionError(
                "Can not check connection, unknown scheme '{}'".format(parsed_connstr.scheme)
            )
    except BaseException as e:
        _release_frames(e, outer)
        if not isinstance(e, (IOError, OSError, DatabaseConnectionError, DatabaseError)):
            raise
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


# The DuckDB settings a connection string or the INI configuration may
# carry: an allow-list, since every setting left out (extension repositories
# and directories, secrets, logging, file-system lists) is one that would
# reach files, the network or native code. Names are matched as DuckDB and
# duckdb_engine spell them: duckdb_engine passes only those to DuckDB at
# start-up and would run SET for any other spelling after connecting.
# name -> (bound, MotherDuck only, may come from a connection string, from the INI)
_ALLOWED_SETTINGS = {
    "threads": ("threads", False, True, True),
    "worker_threads": ("threads", False, True, True),
    "memory_limit": ("memory", False, True, True),
    "max_memory": ("memory", False, True, True),
    # Listed to be refused with its reason: DuckDB applies the start-up
    # configuration before it loads its time-zone support (ICU, linked in),
    # so a connection given any TimeZone fails to open.
    "TimeZone": ("timezone", False, True, True),
    # Spills of a read-write database; the engine options set a default.
    "max_temp_directory_size": ("temp_size", False, False, True),
    "custom_user_agent": ("agent", False, True, True),
    # Moved into the MotherDuck database string after connecting.
    "motherduck_token": ("token", True, True, True),
    # duckdb_engine appends "?user=" and the value to the database string;
    # a local file of that name would be created.
    "user": ("user", True, True, False),
    # Forced by the engine options whatever the INI gave.
    "enable_external_access": ("forced", False, False, True),
    "lock_configuration": ("forced", False, False, True),
    "access_mode": ("forced", False, False, True),
    "saas_mode": ("forced", False, False, True),
}

_MIN_MEMORY = 16 * 1024 * 1024
_ASCII_LETTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
_ASCII_DIGITS = frozenset("0123456789")
_PLAIN_CHARS = _ASCII_LETTERS | _ASCII_DIGITS | {"_"}

_SUBJECTS = {
    "url": "Connection string option '{}'",
    "ini": "DuckDB config option '{}' for database '{}' in INI",
}
_REFUSALS = {
    "forced": " is not allowed",
    "value": " has a value that is not allowed",
    "threads": " must be a whole number of threads from 1 to {}",
    "memory": " must be a size such as 4GB, from 16MiB up to the memory of the machine ({} bytes)",
    "temp_size": " must be a size such as 1GiB, from 0 bytes up to the memory of the machine ({} bytes)",
    "timezone": " is not supported: DuckDB cannot set a time zone while it opens a database",
}


def _cpu_count():
    return _os_cpu_count() or 1


def _machine_memory():
    pages, page = _os_sysconf("SC_PHYS_PAGES"), _os_sysconf("SC_PAGE_SIZE")
    return pages * page if pages > 0 and page > 0 else 0


def _ascii_text(value):
    return value if type(value) is str and value.isascii() else None


def _threads_in_bounds(value):
    if type(value) is int:
        n = value
    else:
        text = _ascii_text(value)
        if text is None or not 1 <= len(text) <= 6 or not all(c in _ASCII_DIGITS for c in text):
            return False
        n = int(text)
    return 1 <= n <= _cpu_count()


def _memory_in_bounds(value):
    return _size_in_bounds(value, _MIN_MEMORY)


def _temp_size_in_bounds(value):
    # From nothing (no spills at all) up to the memory of the machine.
    return _size_in_bounds(value, 0)


def _size_in_bounds(value, least):
    # DuckDB's size text: digits, an optional fraction, an optional space and
    # a unit (KB, MB, GB, TB powers of 1000; KiB, MiB, GiB, TiB powers of
    # 1024, in any letter case).
    text = _ascii_text(value)
    if text is None or len(text) > 32:
        return False
    i = 0
    while i < len(text) and text[i] in _ASCII_DIGITS:
        i += 1
    if not 1 <= i <= 12:
        return False
    whole, scale = int(text[:i]), 1
    if i < len(text) and text[i] == ".":
        j = i + 1
        while j < len(text) and text[j] in _ASCII_DIGITS:
            j += 1
        if not 1 <= j - i - 1 <= 6:
            return False
        whole = whole * 10 ** (j - i - 1) + int(text[i + 1:j])
        scale = 10 ** (j - i - 1)
        i = j
    if i < len(text) and text[i] == " ":
        i += 1
    unit = text[i:]
    if len(unit) not in (2, 3) or not all(c in _ASCII_LETTERS for c in unit):
        return False
    unit = unit.lower()
    if unit[0] not in "kmgt":
        return False
    power = "kmgt".index(unit[0]) + 1
    if unit[1:] == "b":
        base = 1000
    elif unit[1:] == "ib":
        base = 1024
    else:
        return False
    return least <= whole * base ** power // scale <= _machine_memory()


def _token_plain(value):
    # A MotherDuck token goes into the query of the MotherDuck database
    # string decoded: printable ASCII without a character that would end the
    # value or start another parameter, or encode one.
    text = _ascii_text(value)
    return text is not None and len(text) <= 4096 and all(" " <= c <= "~" and c not in "&?#%" for c in text)


def _user_plain(value):
    return isinstance(value, str) and bool(value) and all(c in _PLAIN_CHARS or c in ".@-" for c in value)


def _agent_printable(value):
    text = _ascii_text(value)
    return text is not None and len(text) <= 256 and all(" " <= c <= "~" for c in text)


_BOUNDS = {
    "threads": (_threads_in_bounds, "threads", lambda: _cpu_count()),
    "memory": (_memory_in_bounds, "memory", lambda: _machine_memory()),
    "temp_size": (_temp_size_in_bounds, "temp_size", lambda: _machine_memory()),
    "timezone": (lambda value: False, "timezone", None),
    "token": (_token_plain, "value", None),
    "user": (_user_plain, "value", None),
    "agent": (_agent_printable, "value", None),
}


def _refuse_setting(source, refusal, key, db_id, *extra):
    template = _SUBJECTS[source] + _REFUSALS[refusal]
    args = (key,) if source == "url" else (key, db_id)
    raise DatabaseConnectionError(template.format(*args, *extra))


def _check_duckdb_settings(settings, motherduck, source, db_id):
    # source: "url" for the query of a connection string, "ini" for the
    # INI configuration. The first refused key raises.
    for key in list(settings):
        value = settings[key]
        entry = _ALLOWED_SETTINGS.get(key) if type(key) is str else None
        if entry is not None:
            bound, motherduck_only, from_url, from_ini = entry
            if not (from_ini if source == "ini" else from_url) or (motherduck_only and not motherduck):
                entry = None
        if entry is None:
            _refuse_setting(source, "forced", key, db_id)
        bound = entry[0]
        if bound == "forced":
            continue
        accepts, refusal, cap = _BOUNDS[bound]
        if not accepts(value):
            if cap is None:
                _refuse_setting(source, refusal, key, db_id)
            _refuse_setting(source, refusal, key, db_id, cap())


_ID_PLAIN = _PLAIN_CHARS | {".", "-"}


def _definition_inmemory_name(cls, db_id, db_name):
    # DuckDB shares a named in-memory database with every connection in the
    # process that names it, so the name it gets carries the definition's id
    # (":memory:x" of "db1" opens ":memory:db1:x"): the definition's own
    # engines share it, no other definition can name it. The id keeps
    # letters, digits, "_", "." and "-"; any other character is "~" and six
    # hex digits, so the id's part holds no ":" (it ends at the first one),
    # no "%" that a URL parser decodes, and two ids never give one text. A
    # bare prefix stays as it is, to be refused.
    prefix = cls.inmemory_db_prefix
    base, sep, query = db_name.partition("?")
    if base == prefix:
        return db_name
    part = "".join(c if c in _ID_PLAIN else "~%06x" % ord(c) for c in str(db_id))
    return prefix + part + ":" + base[len(prefix):] + sep + query


def _spelled_out_name(connstr, raw, unique):
    # An own string that spells the configured in-memory name out, as in
    # "duckdb:///:memory:x?threads=1", opens the definition's database too:
    # the name is put in its place, text for text. Anything else is left to
    # the check of the parsed string.
    spelled = "duckdb:///" + raw
    if not connstr.startswith(spelled):
        return connstr
    n = len(spelled)
    if connstr[n:n + 1] and connstr[n:n + 1] != "?":
        return connstr
    return "duckdb:///" + unique + connstr[n:]


def _kind_text(cls, name):
    if check_dbname_prefix(name, MOTHERDUCK_DB_PREFIX):
        return "a MotherDuck database"
    if check_dbname_prefix(name, cls.inmemory_db_prefix, case_sensitive_db=True):
        return "an in-memory database"
    return "a database file"


def _check_database_agrees(cls, opened, named):
    # The engine options are made for the database the definition's name
    # gives (its kind, its file's access mode); the connection string must
    # open that database and no other.
    if opened == named:
        return
    named_kind = _kind_text(cls, named)
    opened_kind = _kind_text(cls, opened)
    if named_kind != opened_kind:
        message = "The definition names {} but its connection string opens {}".format(named_kind, opened_kind)
    elif named_kind == "an in-memory database":
        message = ("The connection string of the definition opens another in-memory database than it names; "
                   "name an in-memory database with {db_name} there")
    else:
        message = "The connection string of the definition opens another database than it names"
    raise DatabaseConnectionError(message)


def _carry_statement_timeout(engine_kwargs, connect_args, db_id):
    # The INI's sqlalchemy_vlm.duckdb.statement_timeout arrives as an engine
    # option, which create_engine would refuse: checked here, it goes to the
    # connect arguments, where the patched connect takes it (a second pass
    # finds it there).
    value = engine_kwargs.pop("statement_timeout", connect_args.pop("statement_timeout", None))
    if value is None:
        return
    from velmora.dbproxies.duckdb_vlm.constants import STATEMENT_TIMEOUT_MIN, STATEMENT_TIMEOUT_MAX
    seconds = None
    if type(value) is str or type(value) is int or type(value) is float:
        try:
            seconds = float(value)
        except (ValueError, OverflowError):
            seconds = None
    if seconds is None or not STATEMENT_TIMEOUT_MIN <= seconds or not seconds <= STATEMENT_TIMEOUT_MAX:
        raise DatabaseConnectionError(
            "DuckDB statement_timeout '{}' for database '{}' in INI must be a number of seconds from {} to {}"
            .format(value, db_id, STATEMENT_TIMEOUT_MIN, STATEMENT_TIMEOUT_MAX))
    connect_args["statement_timeout"] = seconds


def _check_connect_args(connect_args, db_id):
    # duckdb_engine hands every other connect argument to duckdb.connect or
    # acts on it (a database in place of the checked one, extensions to LOAD,
    # file systems, a query in place of the connection string's), so only the
    # DuckDB configuration may come from the INI settings, and the statement
    # timeout, checked before.
    for key in list(connect_args):
        if not (type(key) is str and key in ("config", "statement_timeout")):
            raise DatabaseConnectionError(
                "DuckDB connect argument '{}' for database '{}' in INI is not allowed".format(key, db_id)
            )


def _refuse_unless_regular(file_path):
    # The errors for a missing file and a directory are the ones opening
    # would give.
    st = _os_stat(_os_fspath(file_path))
    if _S_ISREG(st.st_mode):
        return st
    if _S_ISDIR(st.st_mode):
        raise OSError(_EISDIR, _os_strerror(_EISDIR), file_path)
    raise OSError(_EINVAL, "Not a regular file", file_path)


def _refuse_blocking_wal(path):
    # DuckDB opens <db>.wal with the database and blocks on a FIFO there; a
    # link that leads nowhere would be created wherever it points. Looked at,
    # never opened.
    wal = path + (b".wal" if isinstance(path, bytes) else ".wal")
    try:
        mode = _os_lstat(wal).st_mode
    except OSError as e:
        if e.errno in (_ENOENT, _ENOTDIR):
            return
        raise
    if _S_ISLNK(mode):
        try:
            mode = _os_stat(wal).st_mode
        except OSError:
            mode = 0
    if not _S_ISREG(mode):
        raise OSError(_EINVAL, "The write-ahead log is not a regular file", wal)


# DuckDB locks a database file (and its WAL) with POSIX record locks. They
# belong to the process and go with the close of ANY descriptor of the file
# in it, also one opened only to read the header: a check that opened and
# closed a served file would let another process open it read-write, and
# that process's commits would then be overwritten. So a descriptor of a file
# this process may hold locked is never closed here: it is kept, one per
# file, the header is read through it from then on, and it is closed once the
# process holds no lock on the file. Whether it does is asked of the kernel
# just before a descriptor of ours would be closed.
# descriptor -> (st_dev, st_ino) of its file
_kept_files = {}
_FLOCK = _Struct("hhqqi4x")


def _open_elsewhere(fd, identity):
    # Another descriptor of the file open in this process, besides fd; yes
    # when that cannot be told.
    try:
        names = _os_listdir("/proc/self/fd")
    except OSError:
        return True
    for name in names:
        other = int(name)
        if other == fd:
            continue
        try:
            st = _os_fstat(other)
        except OSError:
            continue  # the listing's own descriptor, closed since
        if (st.st_dev, st.st_ino) == identity:
            return True
    return False


def _locked_here(fd, identity):
    # An OFD lock test on a descriptor of our own sees the process's POSIX
    # locks as another owner's, with our pid; another owner's write lock
    # leaves no room for one of ours; another owner's read lock may hide one
    # of ours, and any other descriptor of the file here may hold it.
    try:
        found = _fcntl(fd, _F_OFD_GETLK, _FLOCK.pack(_F_WRLCK, _SEEK_SET, 0, 0, 0))
    except OSError:
        return True
    l_type, _, _, _, l_pid = _FLOCK.unpack(found)
    if l_type == _F_UNLCK:
        return False
    if l_pid == _os_getpid():
        return True
    if l_type == _F_WRLCK:
        return False
    return _open_elsewhere(fd, identity)


def _is_kept(fd, identity):
    try:
        st = _os_fstat(fd)
    except OSError:
        return False
    return (st.st_dev, st.st_ino) == identity


def _kept_descriptor(identity):
    # The kept descriptor of the file, or None. One that is no longer the
    # one kept (closed behind our back, its number reused) is forgotten, not
    # closed.
    for fd, kept in list(_kept_files.items()):
        if kept != identity:
            continue
        if _is_kept(fd, identity):
            return fd
        del _kept_files[fd]
        return None
    return None


def _release_unheld():
    # Closes the kept descriptors of files this process no longer holds.
    for fd, identity in list(_kept_files.items()):
        if not _is_kept(fd, identity):
            del _kept_files[fd]
        elif not _locked_here(fd, identity):
            del _kept_files[fd]
            _os_close(fd)


def _done_with(fd, identity):
    # Closed, or kept while this process may hold the file; nothing runs
    # between the lock test and the close but the close. True when kept. The
    # kept descriptors of files no longer held (one replaced by another file,
    # an engine disposed of) are let go whenever one is closed or kept.
    if not _locked_here(fd, identity):
        _kept_files.pop(fd, None)
        _os_close(fd)
        _release_unheld()
        return False
    if fd not in _kept_files:
        _release_unheld()
        _kept_files[fd] = identity
    return True


def _kept_held(looked_at):
    # The kept descriptor of a file this process still holds; one kept for a
    # file it no longer holds is closed. None when there is none.
    identity = (looked_at.st_dev, looked_at.st_ino)
    fd = _kept_descriptor(identity)
    if fd is None or _locked_here(fd, identity):
        return fd
    del _kept_files[fd]
    _os_close(fd)
    return None


def _plain_size(size):
    # The size of the header reader as a plain count of bytes.
    return type(size) is int and 0 <= size <= 4096


def _read_unheld(path, file_path, size):
    # What `with open(file_path, "rb") as f: f.read(size)` reads, through one
    # descriptor: closed afterwards, or kept if this process holds the file.
    _audit("open", file_path, "r", _O_RDONLY | _O_CLOEXEC)
    fd = _os_open(path, _O_RDONLY | _O_CLOEXEC | _O_NONBLOCK | _O_NOCTTY)
    st = _os_fstat(fd)
    # Opened without blocking: a swap may have put something else there.
    if not _S_ISREG(st.st_mode):
        _os_close(fd)
        raise OSError(_EINVAL, "Not a regular file", file_path)
    try:
        return _os_pread(fd, size, 0)
    finally:
        _done_with(fd, (st.st_dev, st.st_ino))


def _held_descriptor(path, file_path, looked_at):
    # A descriptor of the file if this process may hold it, kept; None when
    # it holds no lock on it, or the file cannot be opened (opening it again
    # reports why).
    identity = (looked_at.st_dev, looked_at.st_ino)
    fd = _kept_descriptor(identity)
    if fd is not None:
        if _locked_here(fd, identity):
            return fd
        del _kept_files[fd]
        _os_close(fd)
    try:
        fd = _os_open(path, _O_RDONLY | _O_CLOEXEC | _O_NONBLOCK | _O_NOCTTY)
    except OSError:
        return None
    st = _os_fstat(fd)
    # Opened without blocking: a swap may have put something else there.
    if not _S_ISREG(st.st_mode):
        _os_close(fd)
        raise OSError(_EINVAL, "Not a regular file", file_path)
    return fd if _done_with(fd, (st.st_dev, st.st_ino)) else None


def _served_here(database):
    # The database of a connection string names a regular file this process
    # may hold locked: one it serves, under any of its names. What cannot be
    # looked at here is DuckDB's to report.
    if not isinstance(database, str) or not database:
        return False
    try:
        st = _os_stat(database)
    except (OSError, ValueError):
        return False
    if not _S_ISREG(st.st_mode):
        raise OSError(_EINVAL, "Not a regular file", database)
    _refuse_blocking_wal(database)
    return _held_descriptor(database, database, st) is not None


def _release_frames(exc, outer):
    # Clears the locals of the finished frames in the tracebacks of exc and
    # of the exceptions chained to it, up to outer (the exception the caller
    # was handling, which is not ours): a frame of a failed connect keeps the
    # DuckDB connection, and with it the database, alive as long as the error.
    seen = set()
    pending = [exc]
    while pending:
        item = pending.pop()
        if item is outer or not isinstance(item, BaseException) or id(item) in seen:
            continue
        seen.add(id(item))
        if item.__traceback__ is not None:
            _clear_frames(item.__traceback__)
        if item.__cause__ is not None:
            pending.append(item.__cause__)
        if item.__context__ is not None:
            pending.append(item.__context__)


def _deleted_row_count(result):
    # DuckDB answers a delete with one row holding the count; a dialect that
    # reads that row itself (the patched one) gives it as the result's
    # rowcount and the result returns no rows. A result with neither would
    # otherwise fail on subscripting None.
    if not result.returns_rows:
        if result.rowcount < 0:
            raise RuntimeError("Delete statement returned no row count")
        return result.rowcount
    row = result.fetchone()
    if row is None:
        raise RuntimeError("Delete statement returned no row count")
    return row[0]


def _compared_values_are_exact(session, delete_stmt):
    # DuckDB compares a column with a bound value by casting the value to a
    # common type, which can round it: text to a DECIMAL(10,2) or a
    # TIMESTAMP_S, a decimal or a large integer to a DOUBLE. Each condition
    # "column = value" that the statement's rows must meet (its top-level
    # conjunction) is read back in one query, as DuckDB casts it for the
    # comparison and as the value's own text; when the two differ, no row
    # holds exactly that value.
    import sqlalchemy
    from decimal import Decimal, InvalidOperation
    elements = sqlalchemy.sql.elements
    probes, values = [], []
    pending = [getattr(delete_stmt, "whereclause", None)]
    while pending:
        clause = pending.pop()
        if isinstance(clause, elements.BooleanClauseList):
            if clause.operator is sqlalchemy.sql.operators.and_:
                pending.extend(clause.clauses)
            continue
        if not isinstance(clause, elements.BinaryExpression) or clause.operator is not sqlalchemy.sql.operators.eq:
            continue
        for column, value in ((clause.left, clause.right), (clause.right, clause.left)):
            if isinstance(column, sqlalchemy.Column) and isinstance(value, elements.BindParameter) \
                    and not value.expanding:
                typed = sqlalchemy.func.coalesce(sqlalchemy.select(column).limit(0).scalar_subquery(), value)
                probes.append(sqlalchemy.cast(typed, sqlalchemy.String()))
                probes.append(sqlalchemy.cast(value, sqlalchemy.String()))
                values.append(value.effective_value)
                break
    if not probes:
        return True
    texts = session.execute(sqlalchemy.select(*probes)).one()
    for index, value in enumerate(values):
        compared, given = texts[2 * index], texts[2 * index + 1]
        if isinstance(value, (int, Decimal)) and not isinstance(value, bool):
            # The driver may hand a number on as a double (a decimal of more
            # than 38 digits): the number itself is compared with DuckDB's.
            if compared is None:
                return False
            try:
                if Decimal(compared) == value:
                    continue
            except InvalidOperation:
                pass
            return False
        if compared == given:
            continue
        if compared is None or given is None:
            return False
        if compared.lower() == given.lower():
            continue
        try:
            if Decimal(compared) == Decimal(given):
                continue
        except InvalidOperation:
            pass
        return False
    return True
