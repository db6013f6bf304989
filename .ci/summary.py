"""One line per stage of a run, at its end: what passed and what failed.

    python .ci/summary.py TITLE STAGE...

Each STAGE is a kind and its values:

    pytest NAME JUNIT-XML STATUS SECONDS          a pytest run and its JUnit report
    compliance NAME COMPARISON-JSON STATUS SECONDS  a comparison of tests/compliance/
    line NAME STATUS TEXT                          a stage that says itself what it found

STATUS is the stage's exit status; it alone decides "passed" or "FAILED" (the
reports only give the figures), so the summary never says a stage passed that
failed the run.  ``./dev test``, ``./dev qtest`` and ``./dev sanitize`` end with it.
"""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(here), "tests", "compliance"))

import comparison  # noqa: E402

ARITY = {"pytest": 4, "compliance": 4, "line": 3}
PYTEST_STATUS = {2: "interrupted", 3: "internal error", 4: "usage error", 5: "no tests collected"}


def _shown(path):
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def _minutes(seconds):
    return "{:.1f} min".format(float(seconds) / 60)


def pytest_line(junit, status, seconds):
    """The figures of a pytest run."""
    if not os.path.exists(junit):
        return "no report (pytest status {}{})".format(
            status, ": " + PYTEST_STATUS[status] if status in PYTEST_STATUS else "")
    outcomes = comparison.read_junit(junit)
    count = {o: sum(1 for v in outcomes.values() if v == o)
             for o in (comparison.PASSED, comparison.FAILED, comparison.SKIPPED)}
    text = "{} passed, {} failed, {} skipped in {}".format(
        count[comparison.PASSED], count[comparison.FAILED], count[comparison.SKIPPED], _minutes(seconds))
    if status not in (0, 1):
        text += " (pytest status {}{})".format(status, ": " + PYTEST_STATUS[status] if status in PYTEST_STATUS else "")
    elif status == 1:
        text += " (pytest's list above)"
    return text


def compliance_line(path, status, seconds):
    """The figures of a comparison with and without the patches."""
    if not os.path.exists(path):
        return "no comparison (status {})".format(status)
    with open(path) as f:
        c = json.load(f)
    known = len(c["accepted_regressions"])
    duckdb_own = len(c["fixture_errors_accepted"])
    patched = c["patched"]["counts"]
    text = ("{} regressions (+{} for a known reason), {} fixture errors (+{} DuckDB's); "
            "with the patches {} passed, {} failed, {} of them unexplained; in {}").format(
        len(c["regressions"]) - known, known, len(c["patched"]["fixture_errors"]) - duckdb_own, duckdb_own,
        patched[comparison.PASSED], patched[comparison.FAILED], len(c.get("unexplained_failures", [])),
        _minutes(seconds))
    problems = [p for p in c.get("problems", []) if not p.startswith("passes without")
                and not p.startswith("its fixture")]
    if problems:
        text += "; " + "; ".join(problems)
    if c.get("report"):
        text += "; lists: " + _shown(c["report"])
    return text


def lines(stages):
    """(name, status, text) for each (kind, values) in stages."""
    out = []
    for kind, values in stages:
        if kind == "line":
            name, status, text = values
            out.append((name, int(status), text))
        else:
            name, path, status, seconds = values
            status = int(status)
            text = pytest_line(path, status, seconds) if kind == "pytest" else compliance_line(path, status, seconds)
            out.append((name, status, text))
    return out


def parse(argv):
    stages = []
    while argv:
        kind = argv[0]
        if kind not in ARITY or len(argv) <= ARITY[kind]:
            raise SystemExit("summary: a stage is 'pytest|compliance NAME PATH STATUS SECONDS' "
                             "or 'line NAME STATUS TEXT', not {}".format(" ".join(argv)))
        stages.append((kind, argv[1:1 + ARITY[kind]]))
        argv = argv[1 + ARITY[kind]:]
    return stages


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    show(argv[0], lines(parse(argv[1:])))
    return 0


def show(title, found):
    """Prints the lines of ``found`` under ``title``, and the run's verdict."""
    width = max(len(name) for name, _, _ in found) if found else 0
    print()
    print("{}: summary".format(title))
    for name, status, text in found:
        print("  {:<{}}  {:<6}  {}".format(name, width, "passed" if status == 0 else "FAILED", text))
    failed = [name for name, status, _ in found if status != 0]
    print("{}: {}".format(title, "FAILED ({})".format(", ".join(failed)) if failed else "passed"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
