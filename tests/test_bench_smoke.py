"""The benchmark script runs every row end to end and prints its table.

Only that the rows are there with figures is checked, never how fast
anything is: timings on a test machine mean nothing.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

EXPECTED_ROWS = [
    "check_dbname_prefix, str prefix",
    "check_dbname_prefix, tuple prefix",
    "check_credentials_errors",
    "DuckQuillet._validate_database",
    "DuckQuillet.supported_placeholders",
    "set_duckdb_engine_kwargs__restrict_config, known file",
    "get_connection_string, file",
    "get_connection_string, in-memory",
    "get_connection_string, MotherDuck",
    "_columns_query",
    "patched_get_multi_foreign_keys, 1,000 rows",
    "patched_connect, stub duckdb.connect",
    "connect in-memory: patched_connect vs own connect",
    "connect in-memory: patched_connect vs bare duckdb.connect",
    "connect file: patched_connect vs own connect",
    "connect file: patched_connect vs bare duckdb.connect",
] + [
    row.format(n)
    for n in ("10", "100", "1,000")
    for row in (
        "get_multi_columns, {} tables",
        "get_multi_columns vs duckdb_columns(), {} tables",
        "get_multi_foreign_keys, {} tables",
        "get_multi_foreign_keys vs duckdb_constraints(), {} tables",
    )
]

TIME = re.compile(r"[\d,]+(\.\d+)? (ns|us|ms)")
RATIO = re.compile(r"\d+\.\d\dx")


@pytest.fixture(scope="module")
def quick_run():
    # The same modules as this test process imports: the build under test
    # first, then the host stand-in and the repository (for tests.reference).
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--quick"],
        capture_output=True, text=True, env=env, cwd=str(ROOT), timeout=600,
    )


def table_rows(stdout):
    """Row name -> cells, for the data rows of the printed Markdown table."""
    rows = {}
    for line in stdout.splitlines():
        if not line.startswith("| ") or line.startswith("| **") or line.startswith("| row |"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows[cells[0]] = cells
    return rows


def test_quick_run_prints_every_row_with_figures(quick_run):
    assert quick_run.returncode == 0, quick_run.stderr[-4000:]
    rows = table_rows(quick_run.stdout)
    missing = [name for name in EXPECTED_ROWS if name not in rows]
    assert not missing, quick_run.stdout
    malformed = {
        name: rows[name][1:4]
        for name in EXPECTED_ROWS
        if not (TIME.fullmatch(rows[name][1]) and TIME.fullmatch(rows[name][2])
                and RATIO.fullmatch(rows[name][3]) and float(rows[name][3][:-1]) > 0)
    }
    assert not malformed


def test_quick_run_names_the_build_it_measured(quick_run):
    from velmora.dbproxies.duckdb_vlm import vantrel

    assert quick_run.returncode == 0, quick_run.stderr[-4000:]
    assert os.path.dirname(vantrel.__file__) in quick_run.stdout
