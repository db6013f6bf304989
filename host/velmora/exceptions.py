"""Exceptions of the server (test stand-in)."""


class DatabaseConnectionError(Exception):
    """A database cannot be connected to; ``msg`` is the message shown to the user."""

    def __init__(self, msg):
        super().__init__(msg)
        self.msg = msg

    def __str__(self):
        return str(self.msg)


class DuckDBFileInvalid(Exception):
    """A configured file is not a usable DuckDB database (not an ``OSError``)."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message
