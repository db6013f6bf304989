"""The benchmark script runs every row end to end and prints its table.

Only that the rows are there with figures is checked, never how fast
anything is: timings on a test machine mean nothing.
"""
import os
import re
import statistics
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
    "check_dbname_prefix, non-ASCII name",
    "check_dbname_prefix, tuple prefix, non-ASCII name",
    "check_dbname_prefix, keyword case_sensitive_db=True",
    "check_dbname_prefix, keyword eq=True",
    "set_duckdb_engine_kwargs__restrict_config, known file",
    "get_connection_string, file",
    "get_connection_string, in-memory",
    "get_connection_string, MotherDuck",
    "get_connection_string, non-ASCII file name",
    "check_credentials_errors, refused argument type",
    "validate_duckdb_file, invalid file",
    "get_connection_string, refused option",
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

# Whole-schema reflection may fail on a build whose functions lack what
# SQLAlchemy inspects; such a row names the exception instead of figures.
MAY_FAIL = ["MetaData.reflect vs catalog functions, {} tables".format(n) for n in ("10", "100", "1,000")]

LOAD_ROWS = [
    "connect + SELECT + close, {} ({})".format(level, kind)
    for level in ("1 thread", "3 threads", "8 threads", "32 threads")
    for kind in ("unpatched: NullPool, own connect", "patched: NullPool, patched connect",
                 "floor: DuckDB's statements on bare cursors")
] + [
    "sample server, mixed requests, 1 client",
    "sample server, mixed requests, 8 clients",
    "sample server, mixed requests, 32 clients",
    "describe one table, warm, 1,000 tables",
]
ROWS_LEFT = "rows left after the load = sample - 204 answers"

TIME = re.compile(r"[\d,]+(\.\d+)? (ns|us|ms)")
RATIO = re.compile(r"\d+\.\d\dx")
SPREAD = re.compile(r"[\d,.]+( (ns|us|ms))?–[\d,.]+ (ns|us|ms); [\d,.]+( (ns|us|ms))?–[\d,.]+ (ns|us|ms)")
FAILURE = re.compile(r"[A-Za-z_.]*(Error|Exception): .+")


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


def has_figures(cells):
    """Median A and B, a positive ratio, and the spread of both sides."""
    return (TIME.fullmatch(cells[1]) and TIME.fullmatch(cells[2]) and RATIO.fullmatch(cells[3])
            and float(cells[3][:-1]) > 0 and SPREAD.fullmatch(cells[4]))


def test_quick_run_prints_every_row_with_figures(quick_run):
    assert quick_run.returncode == 0, quick_run.stderr[-4000:]
    rows = table_rows(quick_run.stdout)
    missing = [name for name in EXPECTED_ROWS + MAY_FAIL if name not in rows]
    assert not missing, quick_run.stdout
    malformed = {name: rows[name][1:5] for name in EXPECTED_ROWS if not has_figures(rows[name])}
    assert not malformed
    # A row that failed says how, in place of its figures.
    unexplained = {
        name: rows[name]
        for name in MAY_FAIL
        if not has_figures(rows[name])
        and not (rows[name][1:3] == ["error", "error"] and FAILURE.match(rows[name][-1]))
    }
    assert not unexplained


def test_quick_run_prints_the_load_levels(quick_run):
    assert quick_run.returncode == 0, quick_run.stderr[-4000:]
    rows = table_rows(quick_run.stdout)
    missing = [name for name in LOAD_ROWS + [ROWS_LEFT] if name not in rows]
    assert not missing, quick_run.stdout
    for name in LOAD_ROWS:
        _, clients, requests, rate, p50, p99, errors = rows[name][:7]
        level = re.search(r"(\d+) (thread|client)", name)
        if level:
            assert int(clients) == int(level.group(1)), rows[name]
        requests, errors = int(requests.replace(",", "")), int(errors.replace(",", ""))
        assert 0 < requests and 0 <= errors <= requests and float(rate.replace(",", "")) > 0, rows[name]
        # Latencies are those of the answered requests; none when every one failed.
        answered = requests > errors
        assert bool(TIME.fullmatch(p50)) == bool(TIME.fullmatch(p99)) == answered, rows[name]
        if name.startswith("connect + SELECT"):
            # The sides ran in rounds; the patched row compares with the
            # unpatched one round by round.
            assert re.search(r"p50 of [12] rounds: median ", rows[name][9]), rows[name]
            assert ("unpatched p50 / patched p50 by round: median " in rows[name][9]) == (
                "(patched:" in name), rows[name]
    # The server deleted exactly the rows whose delete it answered with 204.
    assert rows[ROWS_LEFT][8] == "yes", rows[ROWS_LEFT]


def test_quick_run_names_the_build_it_measured(quick_run):
    from velmora.dbproxies.duckdb_vlm import vantrel

    assert quick_run.returncode == 0, quick_run.stderr[-4000:]
    assert os.path.dirname(vantrel.__file__) in quick_run.stdout


@pytest.mark.parametrize("script, row", [
    ("guard_cost.py", "check alone, text seen before (compiled)"),
    ("error_model.py", "refused argument (TypeError before the body)"),
    ("http_floor.py", "bare cursors, 8 clients"),
    ("deep_pages.py", "id at 90,000"),
    ("workers.py", "--workers 4, read-only file, 8 clients"),
])
def test_quick_run_prints_the_tables_of_the_linked_scripts(quick_run, script, row):
    # A script that fails or prints no table is named with its exit status instead.
    assert quick_run.returncode == 0, quick_run.stderr[-4000:]
    assert "**{}**".format(script) in quick_run.stdout, quick_run.stdout[-3000:]
    cells = table_rows(quick_run.stdout).get(row)
    assert cells is not None and any(TIME.match(c) for c in cells[1:]), cells


# ------------------------------------------------- two builds compared --

COMPARE = ROOT / "bench" / "compare_builds.py"
ERROR_MODEL_ROWS = [
    "refused argument (TypeError before the body)",
    "check_dbname_prefix with a set (AttributeError)",
    "check_duckdb_valid_exist, missing file (IOError)",
    "check_duckdb_valid_exist, not a DuckDB file (IOError)",
    "delete, nothing deleted (HTTPNotFound through the handler)",
    "delete, integrity error (HTTPConflict from the handler)",
]
VERDICT_WORDS = {"within noise", "slower", "faster"}
NOISE = re.compile(r"±\d+\.\d%")
PAIRED = re.compile(r"\d+\.\d\d–\d+\.\d\d")


def load_compare_builds():
    import importlib.util

    module_spec = importlib.util.spec_from_file_location("compare_builds", COMPARE)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def stage_under_test():
    """The directory holding the build this test process imports (a stage or site-packages)."""
    from velmora.dbproxies.duckdb_vlm import vantrel

    return str(Path(vantrel.__file__).resolve().parents[3])


def run_compare(*args, timeout=900):
    return subprocess.run([sys.executable, str(COMPARE), *args], capture_output=True, text=True,
                          cwd=str(ROOT), timeout=timeout)


@pytest.fixture(scope="module")
def same_build_run():
    stage = stage_under_test()
    return stage, run_compare("--before", stage, "--after", stage, "--quick")


def test_compare_prints_every_compiled_row_with_a_ratio_and_a_verdict(same_build_run):
    stage, done = same_build_run
    assert done.returncode == 0, done.stderr[-4000:]
    rows = table_rows(done.stdout)
    missing = [name for name in EXPECTED_ROWS + MAY_FAIL + ERROR_MODEL_ROWS if name not in rows]
    assert not missing, done.stdout
    bad = {}
    for name in EXPECTED_ROWS + ERROR_MODEL_ROWS:
        before, after, ratio, spreads, noise, paired, word = rows[name][1:8]
        if not (TIME.fullmatch(before) and TIME.fullmatch(after) and float(ratio) > 0
                and SPREAD.fullmatch(spreads) and NOISE.fullmatch(noise) and PAIRED.fullmatch(paired)
                and word in VERDICT_WORDS):
            bad[name] = rows[name]
    for name in MAY_FAIL:
        if rows[name][7] not in VERDICT_WORDS and not (
                rows[name][1:3] == ["error", "error"] and FAILURE.search(rows[name][7])):
            bad[name] = rows[name]
    assert not bad
    # Both builds are named, and they are the one stage given.
    assert "before: {} (".format(stage) in done.stdout and "after: {} (".format(stage) in done.stdout


def test_compare_refuses_a_stage_without_the_compiled_modules(tmp_path):
    # Without a package in the stage the workers would import the installed one.
    done = run_compare("--before", str(tmp_path), "--after", stage_under_test(), "--quick", "--section", "per-call",
                       "--only", "str prefix", timeout=300)
    assert done.returncode != 0
    # Named either way: it imported another build, or (none installed) it could not start.
    assert str(tmp_path) in done.stderr
    assert "not from its stage" in done.stderr or "stopped" in done.stderr


@pytest.mark.parametrize("before, after, medians, expected", [
    # Overlapping spreads: within noise, however far the medians lie apart.
    ((100, 120), (115, 140), [[110, 110], [130, 130]], "within noise"),
    # Apart, beyond what separates one build's own processes: slower / faster.
    ((100, 105), (120, 126), [[102, 103], [123, 124]], "slower"),
    ((120, 126), (100, 105), [[123, 124], [102, 103]], "faster"),
    # Apart, but one build's processes differ by as much as the builds do.
    ((100, 105), (120, 126), [[102, 125], [123, 124]], "within noise"),
    # One process per build: no run-to-run figure, the spreads decide.
    ((100, 105), (120, 126), [[102], [123]], "slower"),
])
def test_compare_verdict(before, after, medians, expected):
    compare = load_compare_builds()
    ratio = statistics.median(medians[1]) / statistics.median(medians[0])
    assert compare.verdict(before, after, ratio, compare.process_noise(medians)) == expected
