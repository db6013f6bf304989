"""Helpers of the SQLAlchemy data proxy (test stand-in)."""
from velmora import recording
from velmora.exceptions import DatabaseConnectionError

# (connstr, ini_settings) of every call while the stand-in's recording is on
# (velmora.recording), for tests; clear() it between them.
validate_connection_string_calls = []


def validate_connection_string(connstr, ini_settings):
    """Refuses anything but a non-empty string with ``DatabaseConnectionError``."""
    if recording.enabled:
        validate_connection_string_calls.append((connstr, ini_settings))
    if not isinstance(connstr, str) or not connstr:
        raise DatabaseConnectionError("Connection string must be a non-empty string")
