"""Plain-Python reference of ``velmora.dbproxies.duckdb_vlm.quillet``."""
from __future__ import annotations

from typing import Set

from velmora.validation import ValidationErrorType
from velmora.dbproxies.sqlite_vlm import SQLiteQuillet
# The compiled module takes these from the package's vantrel module.
from tests.reference.vantrel import DB_TYPES, check_dbname_prefix
from velmora.dbproxies.duckdb_vlm.constants import (
    MOTHERDUCK_DB_PREFIX,
    FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES,
)


class DuckQuillet(SQLiteQuillet):
    db_types = DB_TYPES

    @property
    def supported_placeholders(self) -> Set[str]:
        # A MotherDuck definition carries its access token as the password.
        if check_dbname_prefix(self.db_name, MOTHERDUCK_DB_PREFIX, eq=False):
            return {"db_name", "dbpass"}
        return {"db_name"}

    def _validate_database(self):
        if self.connection:
            return
        elif check_dbname_prefix(self.db_name, FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES):
            # The prefix as the user typed it.
            pfx = self.db_name.split(":")[0]
            self.add_error(
                "The '{}:' prefix is not allowed in a connection string".format(pfx),
                "db_name",
                ValidationErrorType.invalid,
            )
        elif check_dbname_prefix(self.db_name, MOTHERDUCK_DB_PREFIX, eq=True):
            self.add_error("Database name cannot be empty", "db_name", ValidationErrorType.missing)
        elif not self.db_name:
            self.add_error("Database filename cannot be empty", "db_name", ValidationErrorType.missing)
