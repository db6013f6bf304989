"""SQLAlchemy's dialect compliance suite, every module of it, run against DuckDB.

What DuckDB can do is decided in requirements.py; the tests that still fail,
and why, are in known_failures.py.
"""
from sqlalchemy.testing.suite import *  # noqa: F401,F403
