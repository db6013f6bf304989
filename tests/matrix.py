"""The package on each SQLAlchemy and DuckDB line it supports, side by side.

    python tests/matrix.py --wheel WHEEL [--python PY] [--only NAME ...]

``./dev matrix`` builds the wheel once and runs this with the project's
interpreter.  Each combination of LINES gets an environment of its own under
build/matrix/<name>/ (created with ``PY -m venv``, kept between runs and only
brought to the wanted versions and the new wheel), and runs there, at the
same time as the others:

- the reflection, connection and lock-down tests (TESTS), with a JUnit report;
- SQLAlchemy's compliance suite with and without the patches
  (tests/compliance/sqla_suite.py with a work directory of its own).

It prints one table, writes it to build/matrix/summary.md with the details in
build/matrix/summary.json, and exits 1 when a test failed, when a compliance
test passes without the patches and fails with them (other than those
known_failures.py gives a reason for), when a compliance test's fixture
cannot be built with the patches (other than for a limit of DuckDB's that
known_failures.py names), or when a test that passes on SQLAlchemy 2.0 does not
pass on 2.1 with the same duckdb.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
sys.path.insert(0, os.path.join(here, "compliance"))

import comparison  # noqa: E402


def _ci_module(name):
    """A module of .ci/ (not a package)."""
    import importlib.util

    loader_of = importlib.util.spec_from_file_location("ci_" + name, os.path.join(root, ".ci", name + ".py"))
    module = importlib.util.module_from_spec(loader_of)
    loader_of.loader.exec_module(module)
    return module

# (name, SQLAlchemy, duckdb): the supported lines, each at its latest release.
LINES = [
    ("sa20-duckdb14", "2.0.54", "1.4.5"),
    ("sa20-duckdb15", "2.0.54", "1.5.6"),
    ("sa21-duckdb14", "2.1.10", "1.4.5"),
    ("sa21-duckdb15", "2.1.10", "1.5.6"),
]
DEFAULT_LINE = "sa20-duckdb14"

# What depends on the SQLAlchemy and DuckDB underneath: reflection through
# the patched dialect, connections, and the lock-down of served databases
# (engine options, the SQL guard, the file header check).
TESTS = [
    "tests/test_patches_reflection.py",
    "tests/test_reflection_keys.py",
    "tests/test_reflection_types.py",
    "tests/test_sqlalchemy_lines.py",
    "tests/test_patches_rowcount.py",
    "tests/test_compliance_comparison.py",
    "tests/test_patches_connect.py",
    "tests/test_connection_string.py",
    "tests/test_connection_check.py",
    "tests/test_database_file.py",
    "tests/test_engine_options.py",
    "tests/test_attacks_sql.py",
    "tests/test_attacks_config.py",
]

# The machine is shared by the combinations: workers per test run, pytest
# processes per compliance mode.
WORKERS = 3
SHARDS = 2


def run(command, log, env=None):
    with open(log, "a") as f:
        f.write("$ " + " ".join(command) + "\n")
        f.flush()
        return subprocess.run(command, stdout=f, stderr=subprocess.STDOUT, env=env, cwd=root).returncode


def installed(python, names):
    out = subprocess.run([python, "-c", "import importlib.metadata as m, sys\n"
                          "print(' '.join(m.version(n) for n in sys.argv[1:]))"] + names,
                         capture_output=True, text=True)
    return out.stdout.split() if out.returncode == 0 else None


def prepare(name, sqlalchemy, duckdb, wheel, python):
    """The combination's environment with the wanted versions and the wheel; its interpreter."""
    workdir = os.path.join(root, "build", "matrix", name)
    os.makedirs(workdir, exist_ok=True)
    log = os.path.join(workdir, "setup.log")
    open(log, "w").close()
    venv = os.path.join(workdir, "venv")
    env_python = os.path.join(venv, "bin", "python")
    if not os.path.exists(env_python) and run([python, "-m", "venv", venv], log) != 0:
        raise RuntimeError("{}: python -m venv failed (see {})".format(name, log))
    pip = [env_python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    if installed(env_python, ["SQLAlchemy", "duckdb"]) != [sqlalchemy, duckdb]:
        if run(pip + [wheel + "[test]", "SQLAlchemy==" + sqlalchemy, "duckdb==" + duckdb], log) != 0:
            raise RuntimeError("{}: installing failed (see {})".format(name, log))
    # The same wheel everywhere: the extension depends on CPython alone.
    if run(pip + ["--force-reinstall", "--no-deps", wheel], log) != 0:
        raise RuntimeError("{}: installing the wheel failed (see {})".format(name, log))
    if installed(env_python, ["SQLAlchemy", "duckdb"]) != [sqlalchemy, duckdb]:
        raise RuntimeError("{}: the environment does not have SQLAlchemy {} and duckdb {} (see {})".format(
            name, sqlalchemy, duckdb, log))
    return env_python, workdir


def run_combination(line, wheel, python):
    name, sqlalchemy, duckdb = line
    t0 = time.monotonic()
    env_python, workdir = prepare(name, sqlalchemy, duckdb, wheel, python)
    env = comparison.child_env(os.path.join(root, "host"))
    t_tests = time.monotonic()
    junit = os.path.join(workdir, "tests.xml")
    if os.path.exists(junit):
        os.remove(junit)
    tests_rc = run([env_python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", str(WORKERS),
                    "--junitxml", junit, "-o", "junit_family=xunit1"] + TESTS,
                   os.path.join(workdir, "tests.log"), env)
    outcomes = comparison.read_junit(junit) if os.path.exists(junit) else {}
    compliance_dir = os.path.join(workdir, "compliance")
    t_compliance = time.monotonic()
    compliance_rc = run([env_python, os.path.join(here, "compliance", "sqla_suite.py"),
                         "--shards", str(SHARDS), "--workdir", compliance_dir],
                        os.path.join(workdir, "compliance.log"), env)
    summary_path = os.path.join(compliance_dir, "comparison.json")
    compliance = json.load(open(summary_path)) if os.path.exists(summary_path) else None
    t_end = time.monotonic()
    return {
        "name": name, "sqlalchemy": sqlalchemy, "duckdb": duckdb,
        "tests_rc": tests_rc, "outcomes": outcomes,
        "compliance_rc": compliance_rc, "compliance": compliance,
        "seconds": t_end - t0,
        "junit": junit, "compliance_json": summary_path,
        "tests_seconds": t_compliance - t_tests, "compliance_seconds": t_end - t_compliance,
    }


def count(outcomes, outcome):
    return sum(1 for o in outcomes.values() if o == outcome)


def lost_on_21(results):
    """Tests (and compliance tests with the patches) passing on 2.0 and not on 2.1, per duckdb line."""
    by_line = {(r["sqlalchemy"][:3], r["duckdb"][:3]): r for r in results}
    lost = {}
    for (sa, duck), old in by_line.items():
        new = by_line.get(("2.1", duck))
        if sa != "2.0" or new is None:
            continue
        pairs = [("tests", old["outcomes"], new["outcomes"])]
        if old["compliance"] and new["compliance"]:
            pairs.append(("compliance", old["compliance"]["patched"]["outcomes"],
                          new["compliance"]["patched"]["outcomes"]))
        for kind, before, after in pairs:
            # A test 2.1's suite no longer has is no loss.
            gone = sorted(t for t, o in before.items() if o == comparison.PASSED and t in after
                          and after[t] != comparison.PASSED)
            lost["{} duckdb {}".format(kind, duck)] = gone
    return lost


def table(results):
    lines = [
        "| SQLAlchemy | duckdb | tests run | passed | failed | skipped "
        "| compliance without patches (passed / failed) | with patches (passed / failed) "
        "| passes only without patches, unexplained | fixture errors with patches, not DuckDB's | minutes |",
        "|---|---|---:|---:|---:|---:|---|---|---:|---:|---:|",
    ]
    for r in results:
        o = r["outcomes"]
        c = r["compliance"]
        if c:
            before = "{} / {}".format(c["unpatched"]["counts"]["passed"], c["unpatched"]["counts"]["failed"])
            after = "{} / {}".format(c["patched"]["counts"]["passed"], c["patched"]["counts"]["failed"])
            # Those known_failures.py gives a reason for do not fail the comparison; the others do.
            known = len(c["accepted_regressions"])
            regressions = "{}{}".format(len(c["regressions"]) - known, " (+{} for a known reason)".format(known)
                                        if known else "")
            duckdb_own = len(c["fixture_errors_accepted"])
            fixtures = "{}{}".format(len(c["patched"]["fixture_errors"]) - duckdb_own,
                                     " (+{} DuckDB's)".format(duckdb_own) if duckdb_own else "")
        else:
            before = after = regressions = fixtures = "(no run)"
        lines.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {:.1f} |".format(
            r["sqlalchemy"], r["duckdb"], len(o), count(o, comparison.PASSED), count(o, comparison.FAILED),
            count(o, comparison.SKIPPED), before, after, regressions, fixtures, r["seconds"] / 60))
    return "\n".join(lines)


def problems_of(results, lost):
    problems = []
    for r in results:
        if r["tests_rc"] not in (0, 1) or not r["outcomes"]:
            problems.append("{}: the tests did not run (status {}, see build/matrix/{}/tests.log)".format(
                r["name"], r["tests_rc"], r["name"]))
        for test in sorted(t for t, o in r["outcomes"].items() if o == comparison.FAILED):
            problems.append("{}: fails: {}".format(r["name"], test))
        if r["compliance_rc"] != 0 or r["compliance"] is None:
            problems.append("{}: the compliance comparison failed (see build/matrix/{}/compliance.log)".format(
                r["name"], r["name"]))
    for where, tests in lost.items():
        for test in tests:
            problems.append("passes on SQLAlchemy 2.0, not on 2.1 ({}): {}".format(where, test))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", required=True, help="the package's wheel, installed into every environment")
    parser.add_argument("--python", default=sys.executable, help="the interpreter the environments are made with")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run only this combination ({})".format(", ".join(n for n, _, _ in LINES)))
    args = parser.parse_args(argv)
    lines = [line for line in LINES if not args.only or line[0] in args.only]
    if not lines:
        parser.error("no combination is called {}".format(", ".join(args.only)))
    wheel = os.path.abspath(args.wheel)
    t0 = time.monotonic()
    with ThreadPoolExecutor(len(lines)) as pool:
        results = list(pool.map(lambda line: run_combination(line, wheel, args.python), lines))
    lost = lost_on_21(results)
    text = table(results)
    print(text)
    print()
    for where, tests in sorted(lost.items()):
        print("passing on SQLAlchemy 2.0 and not on 2.1 ({}): {}".format(where, len(tests)))
    print("all combinations: {:.1f} minutes".format((time.monotonic() - t0) / 60))
    os.makedirs(os.path.join(root, "build", "matrix"), exist_ok=True)
    with open(os.path.join(root, "build", "matrix", "summary.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(root, "build", "matrix", "summary.json"), "w") as f:
        json.dump({"results": [{k: v for k, v in r.items() if k != "compliance"} for r in results],
                   "lost_on_21": lost}, f, indent=1, sort_keys=True)
    problems = problems_of(results, lost)
    if problems:
        print()
        print("MATRIX FAILED:")
        for problem in problems:
            print("  " + problem)
    stage_summary(results, lost)
    return 1 if problems else 0


def stage_summary(results, lost):
    """The closing lines: one per combination's tests and compliance comparison, one for 2.0 against 2.1."""
    stages = []
    for r in results:
        tests_status = r["tests_rc"] if r["outcomes"] or r["tests_rc"] != 0 else 1
        stages.append(("pytest", [r["name"] + " tests", r["junit"], str(tests_status), str(r["tests_seconds"])]))
        compliance_status = r["compliance_rc"] if r["compliance"] is not None or r["compliance_rc"] != 0 else 1
        stages.append(("compliance", [r["name"] + " compliance", r["compliance_json"], str(compliance_status),
                                      str(r["compliance_seconds"])]))
    n_lost = sum(len(tests) for tests in lost.values())
    stages.append(("line", ["2.0 to 2.1", "1" if n_lost else "0",
                            "{} tests pass on SQLAlchemy 2.0 and not on 2.1".format(n_lost) if lost
                            else "not compared: no 2.0 line with its 2.1 line run"]))
    summary = _ci_module("summary")
    summary.show("dev matrix", summary.lines(stages))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
