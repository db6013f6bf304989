"""Validator of SQLite database definitions (test stand-in).

``SQLiteQuillet`` is the base of other file-database validators. Its own
``supported_placeholders`` and ``_validate_database`` append their name to
``base_calls``, so a test sees when a subclass falls back on them.
"""
from velmora.validation import ValidationErrorType


class SQLiteQuillet:
    def __init__(self, config):
        self.config = config
        self.db_name = config.db_name
        self.connection = getattr(config, "connection", None)
        self.errors = []
        self.base_calls = []

    def add_error(self, message, field, kind):
        self.errors.append((message, field, kind))

    @property
    def supported_placeholders(self):
        self.base_calls.append("supported_placeholders")
        return {"db_name"}

    def _validate_database(self):
        self.base_calls.append("_validate_database")
        if not self.connection and not self.db_name:
            self.add_error("SQLite database file is required", "db_name", ValidationErrorType.missing)

    def validate(self):
        """Runs the checks; returns the recorded errors."""
        self._validate_database()
        return self.errors
