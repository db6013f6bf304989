"""Small helpers of the server (test stand-in)."""
from sqlalchemy.exc import DBAPIError


def get_message(exc):
    """Readable text of a database error: the driver's own message when
    SQLAlchemy wraps one, else the exception's text."""
    if isinstance(exc, DBAPIError) and exc.orig is not None:
        return str(exc.orig)
    return str(exc)
