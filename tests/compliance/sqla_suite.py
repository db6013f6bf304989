"""SQLAlchemy's dialect compliance suite, with and without patch_duckdb().

    python tests/compliance/sqla_suite.py [--shards N] [--workdir DIR] [pytest arguments]

Run from the repository root with the project's interpreter (``./dev
compliance`` does both).  The two runs go side by side, each in its own pytest
mode split over N pytest processes (``--vlm-shard``; by default half the processors, at most 6), each
with its own fresh database file; their reports, logs, a JSON summary and
report.txt with the lists of tests (mended, still failing by cause, ...) go
to build/compliance/sqlalchemy/ (or DIR, so that runs of several
environments can go side by side).  The terminal gets the figures and counts.  Exit status 1 when a test that
passes without the patches does not pass with them (other than those
known_failures.py names with their reason), when a test's fixture could not
be built with the patches (other than for a limit of DuckDB's that
known_failures.py names), or a run broke.
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

import comparison  # noqa: E402
import known_failures  # noqa: E402


def explain(failing):
    table = known_failures.SQLALCHEMY_CHANGES + known_failures.SQLALCHEMY_SUITE
    return known_failures.explain(failing, table, known_failures.short_id)


def accept(regressions):
    return known_failures.explain(regressions, known_failures.SQLALCHEMY_CHANGES, known_failures.short_id)


def main(argv):
    shards = max(1, min(6, (os.cpu_count() or 2) // 2))
    root = os.path.dirname(os.path.dirname(here))
    workdir = os.path.join(root, "build", "compliance", "sqlalchemy")
    while argv[:1] in (["--shards"], ["--workdir"]):
        if argv[0] == "--shards":
            shards = int(argv[1])
        else:
            workdir = os.path.abspath(argv[1])
        argv = argv[2:]
    base = [
        comparison.python(), "-m", "pytest",
        "-c", os.path.join(here, "setup.cfg"), "--rootdir", here,
        "-q", "-p", "no:xdist",
    ]
    shard = ["--vlm-shard={}/{}".format(i, shards) for i in range(shards)] if shards > 1 else [None]
    commands = {
        "unpatched": [base + [s for s in (opt,) if s] + argv + [here] for opt in shard],
        "patched": [base + ["--vlm-patches"] + [s for s in (opt,) if s] + argv + [here] for opt in shard],
    }
    os.chdir(root)
    env = comparison.child_env(os.path.join(root, "host"))
    runs = comparison.run_both(commands, workdir, env)
    notes = comparison.stale(runs, known_failures.SQLALCHEMY_SUITE, known_failures.SQLALCHEMY_CHANGES,
                             known_failures.short_id, known_failures.unused)
    return comparison.report("SQLAlchemy compliance suite", runs, workdir, explain, accept,
                             fixture_kinds=(known_failures.DUCKDB,), notes=notes)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
