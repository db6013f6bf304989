"""The compliance suite's reflection and value classes, run against DuckDB."""
from sqlalchemy.testing.suite.test_reflection import *  # noqa: F401,F403
from sqlalchemy.testing.suite.test_types import *  # noqa: F401,F403
