# Types of the compiled module velmora.dbproxies.duckdb_vlm.quillet.
#
# The names the validator reads at call time are re-exported as the module
# holds them; check_dbname_prefix belongs to the vantrel module.
# The host's SQLiteQuillet is untyped and counts as Any.
from typing import ClassVar

from velmora.dbproxies.duckdb_vlm.constants import (
    FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES as FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES,
    MOTHERDUCK_DB_PREFIX as MOTHERDUCK_DB_PREFIX,
)
from velmora.dbproxies.duckdb_vlm.vantrel import DB_TYPES as DB_TYPES
from velmora.dbproxies.sqlite_vlm import SQLiteQuillet

class DuckQuillet(SQLiteQuillet):
    db_types: ClassVar[tuple[str, ...]]
    @property
    def supported_placeholders(self) -> set[str]: ...
    def _validate_database(self) -> None: ...
