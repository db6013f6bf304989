"""The typing stubs of the compiled modules match what the modules are at run
time (mypy's stubtest), and mypy uses them for code that calls the package.

The stubs are checked as the wheel lays them out: .pyi files and a py.typed
marker beside the compiled modules, found by mypy on sys.path like any
installed package. When the imported package carries no stubs (a build laid
out with only the compiled modules and the .py files), the test lays out a
copy of it with the stubs of src/ added, first on the path. mypy's settings
come from pyproject.toml: the host's modules (velmora.*) are untyped and count
as Any there.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

from velmora.dbproxies.duckdb_vlm import vantrel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SRC_PACKAGE = ROOT / "src" / "velmora" / "dbproxies" / "duckdb_vlm"
CONFIG = ROOT / "pyproject.toml"
MODULES = ["vantrel", "patches", "quillet"]
PACKAGE = "velmora.dbproxies.duckdb_vlm"
TYPING_FILES = [m + ".pyi" for m in MODULES] + ["py.typed"]


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """Environment of a mypy run: the test's own import path, headed by a
    copy of the package with the stubs of src/ when the imported package
    has none."""
    path = [p for p in sys.path if p]
    package_dir = Path(vantrel.__file__).parent
    present = [name for name in TYPING_FILES if (package_dir / name).is_file()]
    if present:
        # A package that ships some of them must ship all: mypy ignores
        # stubs of an installed package that has no py.typed.
        assert present == TYPING_FILES, "{} holds only {}".format(package_dir, present)
    else:
        # MYPYPATH would not do: for a namespace package mypy prefers a
        # typed installed copy (say an older one in the venv) to MYPYPATH.
        site = tmp_path_factory.mktemp("site")
        copy = site / "velmora" / "dbproxies" / "duckdb_vlm"
        shutil.copytree(package_dir, copy, ignore=shutil.ignore_patterns("__pycache__"))
        for name in TYPING_FILES:
            shutil.copy2(SRC_PACKAGE / name, copy / name)
        path.insert(0, str(site))
    env = {k: v for k, v in os.environ.items()
           if k not in ("MYPYPATH", "MYPY_FORCE_COLOR", "FORCE_COLOR")}
    env["PYTHONPATH"] = os.pathsep.join(path)
    return env


def _run(env, cwd, *args):
    # Run outside the work tree so that nothing there shadows the import path.
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=240)


def test_stubtest_finds_no_difference(mypy_env, tmp_path):
    res = _run(mypy_env, tmp_path, "mypy.stubtest", "--mypy-config-file", str(CONFIG),
               *("{}.{}".format(PACKAGE, m) for m in MODULES))
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Success: no issues found in 3 modules" in res.stdout


USAGE = textwrap.dedent('''\
    from velmora.dbproxies.duckdb_vlm import patches
    from velmora.dbproxies.duckdb_vlm.quillet import DuckQuillet
    from velmora.dbproxies.duckdb_vlm.vantrel import (
        DuckDBFileAccessModes, DuckDBVantrel, check_dbname_prefix)

    def good(ini: dict, cfg: object, q: DuckQuillet) -> None:
        connstr: str = DuckDBVantrel.get_connection_string(ini, cfg)
        opts: dict = DuckDBVantrel.get_engine_kwargs("duckdb", "db1", ini, db_name=None)
        mode: str = DuckDBVantrel.dbfile_access_modes["/x.duckdb"].value
        ok: bool = check_dbname_prefix("md:x", ("md:", "x:"), eq=True)
        names: set[str] = q.supported_placeholders
        DuckDBVantrel.is_multiprocess_mode = True
        patches.patch_duckdb()

    def bad(ini: dict, cfg: object) -> None:
        connstr: int = DuckDBVantrel.get_connection_string(ini, cfg)  # assignment
        DuckDBVantrel.get_engine_kwargs(1, "db1", ini)  # arg-type
        DuckDBVantrel.check_credentials_errors("user", None)  # arg-type
        DuckDBVantrel.get_connection_string(ini)  # call-arg
        check_dbname_prefix("md:x", {"md:"})  # arg-type
        DuckDBFileAccessModes.READ_ONLY  # attr-defined
        patches.patch_duckdb(True)  # call-arg
    ''')


def test_mypy_checks_callers_against_the_stubs(mypy_env, tmp_path):
    (tmp_path / "usage.py").write_text(USAGE)
    res = _run(mypy_env, tmp_path, "mypy", "--config-file", str(CONFIG), "--no-incremental", "usage.py")
    found = re.findall(r"^(.+?):(\d+): error: .*\[([\w-]+)\]$", res.stdout, re.M)
    expected = [
        ("usage.py", str(no), m.group(1))
        for no, line in enumerate(USAGE.splitlines(), start=1)
        if (m := re.search(r"# ([\w-]+)$", line))
    ]
    assert res.returncode == 1, res.stdout + res.stderr
    assert found == expected, res.stdout
