"""Runs a test suite with and without patch_duckdb() and compares the two runs.

Both runs are pytest processes of their own, started side by side, each with a
JUnit XML report; a test is identified by its class and name.  The comparison
fails when a test that passes without the patches does not pass with them,
unless known_failures.py names it with its reason (the patches change that
behaviour on purpose, or the test passed only because the unpatched dialect
reflected nothing), when a test of the run with the patches could not have its
fixture built (an error in its setup, such as a table the dialect cannot
create) but for DuckDB's own limits that known_failures.py names, or when either run did not run its tests at all (pytest exit status
other than 0 or 1, or no test collected).
"""
import json
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

PASSED, FAILED, SKIPPED = "passed", "failed", "skipped"
MODES = ("unpatched", "patched")
MAX_PROBLEMS_SHOWN = 25


@dataclass
class Run:
    mode: str
    returncode: int
    outcomes: dict = field(default_factory=dict)
    fixture_errors: set = field(default_factory=set)
    seconds: float = 0.0
    log: str = ""

    def count(self, outcome):
        return sum(1 for o in self.outcomes.values() if o == outcome)


def read_junit(path):
    """Test id -> outcome, from a JUnit XML report written by pytest."""
    outcomes = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        test_id = "{}::{}".format(case.get("classname", ""), case.get("name", ""))
        tags = {child.tag for child in case}
        if tags & {"failure", "error"}:
            outcome = FAILED
        elif "skipped" in tags:
            outcome = SKIPPED
        else:
            outcome = PASSED
        # A test whose teardown fails is reported twice: the failure wins.
        if outcomes.get(test_id) != FAILED:
            outcomes[test_id] = outcome
    return outcomes


def read_fixture_errors(path):
    """The test ids of a JUnit XML report whose setup failed: their fixture could not be built."""
    errors = set()
    for case in ET.parse(path).getroot().iter("testcase"):
        for child in case:
            if child.tag == "error" and (child.get("message") or "").startswith("failed on setup"):
                errors.add("{}::{}".format(case.get("classname", ""), case.get("name", "")))
    return errors


def child_env(*paths):
    """The environment for the runs: ``paths`` put in front of PYTHONPATH."""
    env = dict(os.environ)
    current = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(list(paths) + [p for p in current if p not in paths])
    return env


def run_both(commands, workdir, env=None):
    """Starts every pytest command of both modes at once; returns the two Runs.

    ``commands`` maps a mode to a list of argument lists (one per process,
    without the report option).  A mode's outcomes are those of all its
    processes; its status is the worst of theirs.
    """
    os.makedirs(workdir, exist_ok=True)
    # A run that breaks before its report leaves none: no older one is read for it.
    for name in ("comparison.json", "report.txt", "summary.md"):
        if os.path.exists(os.path.join(workdir, name)):
            os.remove(os.path.join(workdir, name))
    started = []
    t0 = time.monotonic()
    for mode in MODES:
        for n, command in enumerate(commands[mode]):
            stem = os.path.join(workdir, "{}-{}".format(mode, n))
            for stale in (stem + ".xml", stem + ".log"):
                if os.path.exists(stale):
                    os.remove(stale)
            log = open(stem + ".log", "w")
            proc = subprocess.Popen(
                command + ["--junitxml", stem + ".xml", "-o", "junit_family=xunit1"],
                stdout=log,
                stderr=subprocess.STDOUT,
                env=env,
            )
            started.append((mode, proc, log, stem))
    runs = {mode: Run(mode, 0, log=os.path.join(workdir, mode + "-*.log")) for mode in MODES}
    for mode, proc, log, stem in started:
        rc = proc.wait()
        log.close()
        run = runs[mode]
        run.seconds = max(run.seconds, time.monotonic() - t0)
        if rc not in (0, 1) or run.returncode in (0, 1) and rc > run.returncode:
            run.returncode = rc
        if os.path.exists(stem + ".xml"):
            for test, outcome in read_junit(stem + ".xml").items():
                if run.outcomes.get(test) != FAILED:
                    run.outcomes[test] = outcome
            run.fixture_errors |= read_fixture_errors(stem + ".xml")
        elif rc in (0, 1):
            run.returncode = -1
    return runs


def compare(runs, accepted=(), fixtures_accepted=()):
    """Problems that fail the comparison, the tests that pass only without the patches, and those the patches mend.

    A test in ``accepted`` (ids) may pass without the patches and fail with
    them: it is still listed among the regressions, but is no problem.  A
    test of the patched run whose fixture could not be built is a problem
    unless it is in ``fixtures_accepted``.
    """
    before, after = runs["unpatched"], runs["patched"]
    problems = []
    for run in (before, after):
        if run.returncode not in (0, 1):
            problems.append("the {} run stopped with status {} (see {})".format(run.mode, run.returncode, run.log))
        elif not run.outcomes:
            problems.append("the {} run reported no tests (see {})".format(run.mode, run.log))
    for test in sorted(after.fixture_errors - set(fixtures_accepted)):
        problems.append("its fixture could not be built with the patches: {}".format(test))
    regressions = sorted(t for t, o in before.outcomes.items() if o == PASSED and after.outcomes.get(t) != PASSED)
    for test in regressions:
        if test not in accepted:
            problems.append("passes without the patches, {} with them: {}".format(after.outcomes.get(test, "missing"), test))
    mended = sorted(t for t, o in after.outcomes.items() if o == PASSED and before.outcomes.get(t) != PASSED)
    return problems, regressions, mended


def figures_table(title, runs):
    lines = [
        "| {} | passed | failed | skipped | seconds |".format(title),
        "|---|---:|---:|---:|---:|",
    ]
    for mode in MODES:
        run = runs[mode]
        label = "with patch_duckdb()" if mode == "patched" else "without patches"
        lines.append("| {} | {} | {} | {} | {:.0f} |".format(
            label, run.count(PASSED), run.count(FAILED), run.count(SKIPPED), run.seconds))
    return "\n".join(lines)


def _collapse(short_ids):
    """Parametrised cases of one test shown once, with their number."""
    counts = {}
    for short in short_ids:
        base = short.split("[", 1)[0]
        counts[base] = counts.get(base, 0) + 1
    return ["{} ({} cases)".format(b, n) if n > 1 else b for b, n in sorted(counts.items())]


def failures_markdown(groups):
    lines = []
    order = sorted(groups, key=lambda k: (k[0] is None, k[0] or "", k[1] or ""))
    for kind, cause in order:
        if kind is None:
            lines.append("- **unexplained**:")
        else:
            lines.append("- {} ({}): {}".format(cause, kind, len(groups[(kind, cause)])))
        for test in _collapse(groups[(kind, cause)]):
            lines.append("  - `{}`".format(test))
    return "\n".join(lines)


def _shown(path):
    """``path`` relative to the working directory when it lies below it."""
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def report(title, runs, workdir, explain=None, accept=None, fixture_kinds=(), notes=()):
    """Prints the figures and the counts, writes the lists to a file, and JSON and Markdown; returns the exit status.

    ``explain`` turns failing test ids into {(kind, cause): [short ids]}.
    ``accept`` does the same for the tests that pass without the patches and
    fail with them; those it explains (any key but (None, None)) do not fail
    the comparison, and are listed with their reason.  ``notes`` (such as
    stale entries of the tables) go to the file and are counted on the terminal.
    The long lists (tests mended, failing by cause, ...) go to report.txt in
    ``workdir``, whose name is printed; what fails the comparison is printed.
    """
    _, regressions, _ = compare(runs)
    changed = {}
    for test in regressions:
        [(reason, [short])] = accept([test]).items() if accept else [((None, None), [test])]
        if reason != (None, None):
            changed[test] = (reason, short)
    # A fixture DuckDB itself cannot build (a limit known_failures.py names) is
    # no fault of the dialect; any other fixture error fails the comparison.
    fixtures_accepted = set()
    for test in runs["patched"].fixture_errors:
        [((kind, _), _)] = explain([test]).items() if explain else [((None, None), None)]
        if kind in fixture_kinds:
            fixtures_accepted.add(test)
    problems, regressions, mended = compare(runs, set(changed), fixtures_accepted)
    table = figures_table(title, runs)
    failing = sorted(t for t, o in runs["patched"].outcomes.items() if o == FAILED)
    groups = explain(failing) if explain else {(None, None): failing}
    unexplained = groups.get((None, None), []) if failing else []
    listing = failures_markdown(groups) if failing else "(none)"
    known = {}
    for reason, short in sorted(changed.values()):
        known.setdefault(reason, []).append(short)
    changes = failures_markdown(known) if known else "(none)"
    fixture_errors = runs["patched"].fixture_errors
    if problems:
        verdict = "COMPARISON FAILED:"
    elif changed:
        verdict = ("no test that passes without the patches fails with them, "
                   "but {} for a known reason (in the lists)".format(len(changed)))
    else:
        verdict = "no test that passes without the patches fails with them"
    counts = [
        "mended by the patches: {}; still failing with them: {}, unexplained by known_failures.py: {}".format(
            len(mended), len(failing), len(unexplained)),
        "passing without the patches, not with them: {} unexplained, {} for a known reason".format(
            len(regressions) - len(changed), len(changed)),
        "fixtures that could not be built with the patches: {} unexplained, {} for a limit of DuckDB's".format(
            len(fixture_errors) - len(fixtures_accepted), len(fixtures_accepted)),
    ]
    path = os.path.join(workdir, "report.txt")
    with open(path, "w") as f:
        sections = [
            table, "\n".join(counts),
            "mended by the patches ({}):\n".format(len(mended)) + "\n".join("  " + t for t in mended),
            "still failing with the patches ({}), by cause:\n".format(len(failing)) + listing,
            "fixtures that could not be built with the patches ({}):\n".format(len(fixture_errors)) + "\n".join(
                "  {}{}".format(t, " (a limit of DuckDB's)" if t in fixtures_accepted else "")
                for t in sorted(fixture_errors)),
            "passing without the patches, not with them, for a known reason ({}):\n".format(len(changed)) + changes,
        ]
        if notes:
            sections.append("\n".join(notes))
        sections.append("\n".join([verdict] + ["  " + p for p in problems]))
        f.write("\n\n".join(sections) + "\n")
    with open(os.path.join(workdir, "summary.md"), "w") as f:
        f.write(table + "\n\nStill failing with the patches:\n\n" + listing + "\n")
        f.write("\nPassing without the patches, not with them, for a known reason:\n\n" + changes + "\n")
    summary = {
        mode: {
            "returncode": run.returncode,
            "seconds": round(run.seconds, 1),
            "counts": {o: run.count(o) for o in (PASSED, FAILED, SKIPPED)},
            "fixture_errors": sorted(run.fixture_errors),
            "outcomes": run.outcomes,
        }
        for mode, run in runs.items()
    }
    summary["regressions"] = regressions
    summary["accepted_regressions"] = {t: "{}: {}".format(*reason) for t, (reason, _) in sorted(changed.items())}
    summary["mended"] = mended
    summary["fixture_errors_accepted"] = sorted(fixtures_accepted)
    summary["failing_by_cause"] = {"{}: {}".format(k, c): v for (k, c), v in groups.items()}
    summary["unexplained_failures"] = unexplained
    summary["problems"] = problems
    summary["notes"] = list(notes)
    summary["report"] = path
    with open(os.path.join(workdir, "comparison.json"), "w") as f:
        json.dump(summary, f, indent=1, sort_keys=True)
    print(table)
    print()
    for line in counts:
        print(line)
    if notes:
        print("{} entries of known_failures.py explain nothing any more".format(len(notes)))
    print("the lists: {}".format(_shown(path)))
    print()
    print(verdict)
    # The first problems here, every one in the file.
    for problem in problems[:MAX_PROBLEMS_SHOWN]:
        print("  " + problem)
    if len(problems) > MAX_PROBLEMS_SHOWN:
        print("  ... and {} more (in {})".format(len(problems) - MAX_PROBLEMS_SHOWN, _shown(path)))
    return 1 if problems else 0


def stale(runs, failing_table, changes_table, shorten, unused):
    """Warnings for entries of the two tables that no longer explain anything."""
    failing = [shorten(t) for t, o in runs["patched"].outcomes.items() if o == FAILED]
    _, regressions, _ = compare(runs)
    notes = ["warning: no test fails for this cause any more: " + c for c in unused(failing_table, failing)]
    notes += ["warning: no test passes only without the patches for this reason any more: " + c
              for c in unused(changes_table, [shorten(t) for t in regressions])]
    return notes


def python():
    return sys.executable
