"""What ./dev leans on: the install stamp (.ci/stamp.py) and the stage summary (.ci/summary.py)."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "compliance"))

import comparison  # noqa: E402


def _load(name):
    loader_of = importlib.util.spec_from_file_location("ci_" + name, ROOT / ".ci" / (name + ".py"))
    module = importlib.util.module_from_spec(loader_of)
    loader_of.loader.exec_module(module)
    return module


stamp = _load("stamp")
summary = _load("summary")


@pytest.fixture
def tree(tmp_path):
    """A small tree laid out as the project's: build files, native/, src/ and what is not built."""
    files = {
        "pyproject.toml": "[project]\nname = 'x'\n",
        "CMakeLists.txt": "project(x)\n",
        "README.md": "read me\n",
        "native/pyrt/a.cpp": "int a;\n",
        "native/pyrt/a.hpp": "extern int a;\n",
        "src/velmora/dbproxies/duckdb_vlm/__init__.py": "",
        "tests/test_x.py": "def test(): pass\n",
        "host/serve.py": "",
    }
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def _edit(path, text="changed\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


# (what is done to the tree, whether the install is stale after it)
CHANGES = [
    ("a source edited", lambda t: _edit(t / "native/pyrt/a.cpp", "int a = 1;\n"), True),
    ("a header edited", lambda t: _edit(t / "native/pyrt/a.hpp", "extern long a;\n"), True),
    ("a source added", lambda t: _edit(t / "native/pyrt/b.cpp"), True),
    ("a source removed", lambda t: (t / "native/pyrt/a.cpp").unlink(), True),
    ("a source renamed", lambda t: (t / "native/pyrt/a.cpp").rename(t / "native/pyrt/c.cpp"), True),
    ("a Python file of the package edited", lambda t: _edit(t / "src/velmora/dbproxies/duckdb_vlm/__init__.py"), True),
    ("pyproject.toml edited", lambda t: _edit(t / "pyproject.toml", "[project]\nname = 'y'\n"), True),
    ("CMakeLists.txt edited", lambda t: _edit(t / "CMakeLists.txt", "project(y)\n"), True),
    ("the README edited", lambda t: _edit(t / "README.md"), False),
    ("a test edited", lambda t: _edit(t / "tests/test_x.py"), False),
    ("the host edited", lambda t: _edit(t / "host/serve.py"), False),
    ("Python's bytecode cache written", lambda t: _edit(t / "src/velmora/__pycache__/x.cpython-312.pyc"), False),
    ("a built module left in src", lambda t: _edit(t / "src/velmora/dbproxies/duckdb_vlm/m.so"), False),
]


@pytest.mark.parametrize("change, stale", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_the_stamp_changes_with_what_the_package_is_built_from(tree, change, stale):
    before = stamp.stamp(str(tree))
    assert stamp.stamp(str(tree)) == before
    change(tree)
    assert (stamp.stamp(str(tree)) != before) == stale


def test_the_stamp_changes_with_the_pip_commands_and_the_build_environment(tree):
    base = stamp.stamp(str(tree), ["pip install a"], environ={})
    assert stamp.stamp(str(tree), ["pip install b"], environ={}) != base
    assert stamp.stamp(str(tree), ["pip install a"], environ={"CXXFLAGS": "-O0"}) != base
    assert stamp.stamp(str(tree), ["pip install a"], environ={"SKBUILD_CMAKE_BUILD_TYPE": "Debug"}) != base
    # An empty variable is not an unset one.
    assert stamp.stamp(str(tree), ["pip install a"], environ={"CXXFLAGS": ""}) != base
    assert stamp.stamp(str(tree), ["pip install a"], environ={"HOME": "/elsewhere"}) == base


def test_the_command_prints_the_stamp_dev_compares(tree):
    def cli(*args):
        out = subprocess.run([sys.executable, str(ROOT / ".ci" / "stamp.py"), str(tree)] + list(args),
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()

    first = cli("pip install x")
    assert first == stamp.stamp(str(tree), ["pip install x"]) and len(first) == 64
    assert cli("pip install x") == first
    assert cli("pip install y") != first
    _edit(tree / "native/pyrt/a.cpp", "int a = 2;\n")
    assert cli("pip install x") != first


def _junit(path, cases):
    body = "".join('<testcase classname="t" name="{}">{}</testcase>'.format(name, child) for name, child in cases)
    path.write_text("<testsuites><testsuite>{}</testsuite></testsuites>".format(body))
    return str(path)


def test_summary_gives_each_stage_its_figures_and_the_status_alone_decides(tmp_path, capsys):
    ok = _junit(tmp_path / "ok.xml", [("a", ""), ("b", '<skipped message="s"/>')])
    bad = _junit(tmp_path / "bad.xml", [("a", ""), ("b", '<failure message="f"/>'), ("c", '<error message="e"/>')])
    lines = summary.lines([
        ("pytest", ["tests", ok, "0", "90"]),
        ("pytest", ["memory", bad, "1", "30"]),
        # A report that shows no failure does not make a failed stage pass.
        ("pytest", ["again", ok, "3", "1"]),
        ("pytest", ["gone", str(tmp_path / "missing.xml"), "5", "1"]),
        ("line", ["sanitizers", "0", "no reports"]),
    ])
    assert lines == [
        ("tests", 0, "1 passed, 0 failed, 1 skipped in 1.5 min"),
        ("memory", 1, "1 passed, 2 failed, 0 skipped in 0.5 min (pytest's list above)"),
        ("again", 3, "1 passed, 0 failed, 1 skipped in 0.0 min (pytest status 3: internal error)"),
        ("gone", 5, "no report (pytest status 5: no tests collected)"),
        ("sanitizers", 0, "no reports"),
    ]
    assert summary.main(["dev test", "pytest", "tests", ok, "0", "1", "pytest", "memory", bad, "1", "1"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[-3].split()[:2] == ["tests", "passed"]
    assert out[-2].split()[:2] == ["memory", "FAILED"]
    assert out[-1] == "dev test: FAILED (memory)"


def test_summary_of_a_compliance_comparison(tmp_path, capsys):
    P, F = comparison.PASSED, comparison.FAILED
    runs = {
        "unpatched": comparison.Run("unpatched", 1, {"x::a": P, "x::b": P, "x::c": F}),
        "patched": comparison.Run("patched", 1, {"x::a": P, "x::b": F, "x::c": P}),
    }
    status = comparison.report("suite", runs, str(tmp_path))
    out = capsys.readouterr().out
    assert status == 1
    [(name, rc, text)] = summary.lines([("compliance", ["compliance", str(tmp_path / "comparison.json"), "1", "60"])])
    assert rc == 1
    assert text.startswith("1 regressions (+0 for a known reason), 0 fixture errors (+0 DuckDB's); "
                           "with the patches 2 passed, 1 failed, 1 of them unexplained; in 1.0 min; lists: ")
    assert text.endswith("report.txt")
    # The lists are in the file; the terminal has the counts and what failed the comparison.
    assert "x::c" not in out and "  x::c" in (tmp_path / "report.txt").read_text()
    assert "passes without the patches, failed with them: x::b" in out
    [(_, _, text)] = summary.lines([("compliance", ["compliance", str(tmp_path / "nothing.json"), "1", "60"])])
    assert text == "no comparison (status 1)"
    # A run that breaks before its report leaves none, not the last one.
    comparison.run_both({"unpatched": [], "patched": []}, str(tmp_path))
    assert not os.path.exists(tmp_path / "comparison.json")
