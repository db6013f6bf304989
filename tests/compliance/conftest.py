"""SQLAlchemy's dialect compliance suite against the duckdb_engine dialect.

SQLAlchemy's testing plugin owns this pytest session (it is imported below,
as third-party dialects do), so the suite runs in a pytest process of its own,
rooted here: see setup.cfg.  ``--vlm-patches`` applies ``patch_duckdb()``
before the plugin creates its first engine; without it the dialect is the one
duckdb_engine ships.

The database is a fresh DuckDB file per run unless ``--dburi`` names one.

Nothing here changes the DDL or the SQL the dialect emits: both runs measure
the dialect exactly as a user gets it (duckdb_engine's, or after
``patch_duckdb()``).  What is here is provisioning, which the suite asks of
every third-party dialect and which no dialect provides itself: the
requirements class (requirements.py, chosen in setup.cfg), the schemas
test_schema and test_schema_2 created beforehand, and the provisioning steps of
duckdb_provision.py (the driver URL, the temporary-table prefix, the default
schema of a connection).
"""
import os
import shutil
import tempfile

import pytest
from sqlalchemy.testing.plugin import pytestplugin as _sqla_plugin
from sqlalchemy.testing.plugin.pytestplugin import *  # noqa: F401,F403 - the suite's hooks and fixtures

import duckdb_provision  # noqa: F401 - registers the duckdb provisioning steps

pytest.register_assert_rewrite("sqlalchemy.testing.assertions")

# Provisioning: the suite's schema tests expect these schemas to exist, as on
# the other dialects' test databases, which their CI creates beforehand.
SUITE_SCHEMAS = ("test_schema", "test_schema_2")

_workdir = None


def pytest_addoption(parser):
    _sqla_plugin.pytest_addoption(parser)
    parser.addoption(
        "--vlm-patches",
        action="store_true",
        default=False,
        help="apply velmora's patch_duckdb() to the dialect before the suite starts",
    )
    parser.addoption(
        "--vlm-shard",
        default=None,
        metavar="I/N",
        help="run only every N-th test, starting at the I-th (0 <= I < N), for runs side by side",
    )


def pytest_configure(config):
    global _workdir
    if config.option.vlm_patches:
        from velmora.dbproxies.duckdb_vlm.patches import patch_duckdb

        patch_duckdb()
    if not config.option.dburi:
        _workdir = tempfile.mkdtemp(prefix="vlm-compliance-")
        config.option.dburi = ["duckdb:///" + os.path.join(_workdir, "suite.duckdb") + "?threads=1"]
    for url in config.option.dburi:
        _create_suite_schemas(url)
    _sqla_plugin.pytest_configure(config)


def pytest_unconfigure(config):
    _sqla_plugin.pytest_unconfigure(config)
    if _workdir is not None:
        shutil.rmtree(_workdir, ignore_errors=True)


def pytest_collection_modifyitems(session, config, items):
    _sqla_plugin.pytest_collection_modifyitems(session, config, items)
    if config.option.vlm_shard:
        index, count = parse_shard(config.option.vlm_shard)
        keep = [item for n, item in enumerate(items) if n % count == index]
        config.hook.pytest_deselected(items=[item for n, item in enumerate(items) if n % count != index])
        items[:] = keep


def parse_shard(text):
    try:
        index, count = (int(part) for part in text.split("/"))
    except ValueError:
        raise pytest.UsageError("--vlm-shard takes I/N, two integers, not {!r}".format(text)) from None
    if not 0 <= index < count:
        raise pytest.UsageError("--vlm-shard I/N needs 0 <= I < N, not {!r}".format(text))
    return index, count


def pytest_report_header(config):
    state = "with" if config.option.vlm_patches else "without"
    return ["duckdb dialect {} patch_duckdb(); database {}".format(state, ", ".join(config.option.dburi))]


def _create_suite_schemas(url):
    from sqlalchemy import create_engine, text

    engine = create_engine(url)
    try:
        with engine.begin() as conn:
            for schema in SUITE_SCHEMAS:
                conn.execute(text("CREATE SCHEMA IF NOT EXISTS " + schema))
    finally:
        engine.dispose()
