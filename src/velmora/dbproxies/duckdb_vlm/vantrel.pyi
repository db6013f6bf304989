# Types of the compiled module velmora.dbproxies.duckdb_vlm.vantrel.
#
# Besides what the module defines, the stub re-exports the data it takes from
# the constants module and the host (the constants are read from this
# namespace by the validator module). The classes, functions and modules it
# imports for its own use (os, struct, create_engine, the HTTP errors, ...) are
# module globals too, but belong to the modules they come from.
#
# The host modules are untyped: its base classes and objects count as Any.
from collections.abc import Mapping, MutableMapping
from enum import Enum
from logging import Logger
from typing import Any, ClassVar, TypeVar

from _typeshed import StrOrBytesPath
from sqlalchemy.sql.dml import Delete
from velmora.configs import UserConfig
from velmora.dbproxies.base import DB_CONFIGS as DB_CONFIGS
from velmora.dbproxies.sqlalchemy_vlm import SQLAlchemyVantrel
from velmora.dbproxies.sqlalchemy_vlm.vantrel import SQLTypeConverter
from velmora.globals import REUSABLE_SESSION_CLASSES as REUSABLE_SESSION_CLASSES

from .constants import (
    DB_DEFAULT_DIALECT as DB_DEFAULT_DIALECT,
    DB_DEFAULT_DRIVER as DB_DEFAULT_DRIVER,
    DB_TYPES as DB_TYPES,
    FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES as FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES,
    MOTHERDUCK_DB_PREFIX as MOTHERDUCK_DB_PREFIX,
)

_EngineKwargs = TypeVar("_EngineKwargs", bound=MutableMapping[str, Any])

log: Logger

class DuckDBFileAccessModes(Enum):
    RO = "READ_ONLY"
    RW = "READ_WRITE"
    AUTO = "AUTOMATIC"

class DuckDBSQLTypeConverter(SQLTypeConverter):
    db_to_python_map: ClassVar[dict[type, type]]

class DuckDBVantrel(SQLAlchemyVantrel):
    db_types: ClassVar[tuple[str, ...]]
    sql_type_converter: ClassVar[DuckDBSQLTypeConverter]
    sql_count_templates: ClassVar[dict[str, str]]
    _db_session_classes: ClassVar[Any]
    invalid_file_msg: ClassVar[str]
    validate_header: ClassVar[bool]
    MAX_STORAGE_VERSION: ClassVar[int]
    db_default_driver: ClassVar[dict[str, str]]
    db_default_dialect: ClassVar[dict[str, str]]
    is_multiprocess_mode: ClassVar[bool]
    inmemory_db_prefix: ClassVar[str]
    # database file path -> the access mode decided for it
    dbfile_access_modes: ClassVar[dict[str, DuckDBFileAccessModes]]

    @classmethod
    def set_duckdb_engine_kwargs__restrict_config(
        cls, engine_kwargs: _EngineKwargs, db_id: str, ini_settings: dict[str, Any], db_name: str
    ) -> _EngineKwargs: ...
    @classmethod
    def get_engine_kwargs(
        cls,
        db_type: str,
        db_id: str,
        ini_settings: dict[str, Any],
        is_streaming: bool = False,
        db_name: str | None = None,
        **kwargs: Any,
    ) -> dict[str, Any]: ...
    @classmethod
    def check_database_connection(
        cls, ini_settings: dict[str, Any], server_info: Any, user_info: dict[str, Any] | None = None
    ) -> None: ...
    @classmethod
    def check_database_connection_from_connstr(
        cls,
        ini_settings: dict[str, Any],
        connstr: str,
        schema: str | None,
        engine_kwargs: Mapping[str, Any] | None = None,
    ) -> None: ...
    @classmethod
    def _make_temp_configs(
        cls, ini_settings: dict[str, Any], server_info: Any, user_info: dict[str, Any] | None
    ) -> tuple[Any, UserConfig | None]: ...
    @classmethod
    def get_connection_string(
        cls, ini_settings: dict[str, Any], db_config: Any, user_config: UserConfig | None = None
    ) -> str: ...
    @classmethod
    def _set_dbfile_access_mode(cls, duckdb_file: str, db_id: str, is_multiproc_mode: bool) -> None: ...
    @classmethod
    def check_duckdb_valid_exist(cls, duckdb_file: str, db_id: str) -> None: ...
    @classmethod
    def validate_duckdb_file(cls, file_path: StrOrBytesPath) -> None: ...
    @staticmethod
    def check_credentials_errors(dbuser: str, dbpass: str) -> list[dict[str, Any]]: ...
    def execute_declarative_delete_query(self, delete_stmt: Delete) -> None: ...

def check_database_connection_from_connstr(
    connstr: str, engine_kwargs: Mapping[str, Any] | None = None
) -> None: ...
def check_dbname_prefix(
    db_name: str,
    prefix: str | list[str] | tuple[str, ...],
    eq: bool = False,
    case_sensitive_db: bool = False,
) -> bool: ...
