import logging
import warnings

import pytest

# Pyramid still imports pkg_resources; its deprecation notice is not ours.
warnings.filterwarnings("ignore", message="pkg_resources is deprecated", category=UserWarning)

import duckdb  # noqa: E402

from velmora.dbproxies.duckdb_vlm import vantrel as _vantrel  # noqa: E402
from velmora_host_testing import record_host_calls  # noqa: E402

# Tests read the host stand-in's call records; a server keeps none.
record_host_calls(True)

# SQLAlchemy's compliance suite owns its pytest session: it runs on its own
# (tests/compliance/sqla_suite.py, ./dev compliance), never inside this one.
collect_ignore = ["compliance"]


@pytest.fixture
def vantrel():
    return _vantrel


@pytest.fixture(autouse=True)
def _fresh_access_modes():
    """The access-mode table and the multi-process flag live for the process; tests start clean."""
    cls = _vantrel.DuckDBVantrel
    saved = dict(cls.dbfile_access_modes)
    cls.dbfile_access_modes.clear()
    cls.is_multiprocess_mode = False
    yield
    cls.dbfile_access_modes.clear()
    cls.dbfile_access_modes.update(saved)
    cls.is_multiprocess_mode = False
    cls.validate_header = True


@pytest.fixture
def make_duckdb(tmp_path):
    """Writes a real DuckDB database file with the installed duckdb and returns its path."""

    def make(name="sample.duckdb", sql="CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR); "
                                       "INSERT INTO t VALUES (1, 'a'), (2, 'b');"):
        path = tmp_path / name
        con = duckdb.connect(str(path))
        try:
            con.execute(sql)
        finally:
            con.close()
        return str(path)

    return make


@pytest.fixture
def silent_logger():
    """A logger that drops every record: messages are still built, but nothing keeps them."""
    logger = logging.getLogger("velmora.silent")
    logger.setLevel(logging.CRITICAL + 1)
    logger.propagate = False
    return logger


@pytest.fixture
def velmora_log(caplog):
    """Records of the "velmora" logger as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger="velmora")

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "velmora"]

    return records


_ABSENT = object()


@pytest.fixture
def restore_dialect():
    """The patches change duckdb_engine's dialect and types for the whole process; each test leaves them as it found them."""
    import duckdb_engine
    from duckdb_engine import datatypes

    classes = (duckdb_engine.Dialect, datatypes.HugeInteger, datatypes.UHugeInteger, datatypes.VarInt)
    saved = {cls: dict(vars(cls)) for cls in classes}
    yield
    # The engine_disposed listener the connect patch keeps on Dialect goes
    # with it (another one's would stop watched statements it does not know).
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    old, new = saved[duckdb_engine.Dialect].get("_sealed_release"), vars(duckdb_engine.Dialect).get("_sealed_release")
    if new is not old:
        if new is not None and event.contains(Engine, "engine_disposed", new):
            event.remove(Engine, "engine_disposed", new)
        if old is not None and not event.contains(Engine, "engine_disposed", old):
            event.listen(Engine, "engine_disposed", old)
    for cls, attrs in saved.items():
        for name in [n for n in vars(cls) if n not in attrs]:
            delattr(cls, name)
        for name, value in attrs.items():
            if vars(cls).get(name, _ABSENT) is not value:
                setattr(cls, name, value)
