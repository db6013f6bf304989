"""pytest plugin for running duckdb_engine's own tests (see engine_suite.py).

``--vlm-patches`` applies velmora's ``patch_duckdb()`` before any test runs.
The tests must exercise the installed duckdb_engine, never a copy that came
with its source distribution: the run stops at once if another one would be
imported.
"""
import os

import pytest


def pytest_addoption(parser):
    parser.addoption(
        "--vlm-patches",
        action="store_true",
        default=False,
        help="apply velmora's patch_duckdb() to the dialect before the tests run",
    )


def pytest_configure(config):
    import duckdb_engine

    expected = os.environ.get("VLM_ENGINE_PACKAGE")
    where = os.path.dirname(os.path.realpath(duckdb_engine.__file__))
    if expected and where != os.path.realpath(expected):
        raise pytest.UsageError("duckdb_engine comes from {}, not from the installed {}".format(where, expected))
    if config.option.vlm_patches:
        from velmora.dbproxies.duckdb_vlm.patches import patch_duckdb

        patch_duckdb()


def pytest_report_header(config):
    import duckdb_engine

    state = "with" if config.option.vlm_patches else "without"
    return ["duckdb_engine {} from {}, {} patch_duckdb()".format(
        duckdb_engine.__version__, os.path.dirname(duckdb_engine.__file__), state)]
