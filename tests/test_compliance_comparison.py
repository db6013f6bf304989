"""The check that compares the compliance runs with and without the patches."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent / "compliance"))

import comparison  # noqa: E402
import known_failures  # noqa: E402

P, F, S = comparison.PASSED, comparison.FAILED, comparison.SKIPPED


def runs(before, after, rc_before=1, rc_after=1):
    return {
        "unpatched": comparison.Run("unpatched", rc_before, dict(before)),
        "patched": comparison.Run("patched", rc_after, dict(after)),
    }


@pytest.mark.parametrize(
    "before, after, rc, accepted, regressions, mended, fails",
    [
        ({"a": P, "b": F}, {"a": P, "b": P}, (1, 0), (), [], ["b"], False),
        ({"a": P, "b": F}, {"a": F, "b": F}, (1, 1), (), ["a"], [], True),
        ({"a": P}, {"a": S}, (0, 0), (), ["a"], [], True),  # skipped with the patches is not passing
        ({"a": P}, {}, (0, 1), (), ["a"], [], True),  # missing from the patched run
        ({"a": P}, {"a": P}, (0, 3), (), [], [], True),  # internal error in one run
        ({}, {}, (5, 5), (), [], [], True),  # nothing collected
        ({"a": F}, {"a": F}, (1, 1), (), [], [], False),
        # an accepted test is still a regression, but only the other one fails the comparison
        ({"a": P, "b": P}, {"a": F, "b": P}, (0, 1), {"a"}, ["a"], [], False),
        ({"a": P, "b": P}, {"a": F, "b": F}, (0, 1), {"a"}, ["a", "b"], [], True),
        ({"a": P}, {"a": P}, (0, 4), {"a"}, [], [], True),  # accepting tests does not excuse a broken run
    ],
)
def test_compare(before, after, rc, accepted, regressions, mended, fails):
    problems, found_regressions, found_mended = comparison.compare(runs(before, after, *rc), accepted)
    assert found_regressions == regressions
    assert found_mended == mended
    assert bool(problems) == fails


def test_report_fails_on_a_regression_and_writes_the_summary(tmp_path, capsys):
    status = comparison.report("suite", runs({"x::a": P, "x::b": P}, {"x::a": P, "x::b": F}), str(tmp_path))
    out = capsys.readouterr().out
    assert status == 1
    assert "passes without the patches, failed with them: x::b" in out
    assert "| without patches | 2 | 0 | 0 |" in (tmp_path / "summary.md").read_text()
    assert comparison.report("suite", runs({"x::a": P}, {"x::a": P}), str(tmp_path)) == 0


def _accept_a(ids):
    """An accept table naming test x::a only."""
    return known_failures.explain(ids, [(r"^x::a$", known_failures.INTENDED, "meant")], lambda t: t)


def test_report_accepts_only_the_regressions_it_is_given_a_reason_for(tmp_path, capsys):
    before = {"x::a": P, "x::b": P, "x::c": F}
    status = comparison.report("suite", runs(before, {"x::a": F, "x::b": P, "x::c": F}), str(tmp_path), accept=_accept_a)
    out = capsys.readouterr().out
    assert status == 0
    assert "but 1 for a known reason" in out
    assert "- meant (intended): 1\n  - `x::a`" in (tmp_path / "summary.md").read_text()
    status = comparison.report("suite", runs(before, {"x::a": F, "x::b": F, "x::c": F}), str(tmp_path), accept=_accept_a)
    out = capsys.readouterr().out
    assert status == 1
    assert "failed with them: x::b" in out and "failed with them: x::a" not in out


def test_stale_names_the_entries_that_explain_nothing():
    failing_table = [(r"::gone$", known_failures.DUCKDB, "old cause"), (r"::f$", known_failures.DUCKDB, "live cause")]
    changes_table = [(r"::r$", known_failures.INTENDED, "live change"), (r"::q$", known_failures.INTENDED, "old change")]
    notes = comparison.stale(runs({"x::r": P, "x::f": F}, {"x::r": F, "x::f": F}), failing_table, changes_table,
                             lambda t: t, known_failures.unused)
    assert len(notes) == 2
    assert "any more: old cause" in notes[0] and "any more: old change" in notes[1]


def test_read_junit_counts_a_failed_teardown_as_failed(tmp_path):
    report = tmp_path / "r.xml"
    report.write_text(
        '<testsuites><testsuite>'
        '<testcase classname="m.C" name="t_ok"/>'
        '<testcase classname="m.C" name="t_td"/><testcase classname="m.C" name="t_td"><error message="x"/></testcase>'
        '<testcase classname="m.C" name="t_fail"><failure message="y"/></testcase>'
        '<testcase classname="m.C" name="t_skip"><skipped message="z"/></testcase>'
        '</testsuite></testsuites>'
    )
    assert comparison.read_junit(str(report)) == {"m.C::t_ok": P, "m.C::t_td": F, "m.C::t_fail": F, "m.C::t_skip": S}


def test_failures_are_grouped_by_their_first_matching_cause():
    ids = [
        "test_suite.LikeFunctionsTest_duckdb+duckdb_engine_8_0::test_regexp_match[a.cde-expected0]",
        "test_suite.PrecisionIntervalTest_duckdb+duckdb_engine_8_0::test_literal",
        "test_suite.SomethingNewTest_duckdb+duckdb_engine_8_0::test_x",
    ]
    groups = known_failures.explain(ids, known_failures.SQLALCHEMY_SUITE, known_failures.short_id)
    kinds = {kind for kind, _ in groups}
    assert groups[(None, None)] == ["SomethingNewTest::test_x"]
    assert kinds == {None, known_failures.DIALECT, known_failures.DUCKDB}
    # IntervalTest's cause is not PrecisionIntervalTest's, though one name ends the other.
    [precision] = [c for (k, c) in groups if c and "single modifier" in c]
    assert groups[(known_failures.DUCKDB, precision)] == ["PrecisionIntervalTest::test_literal"]


@pytest.mark.parametrize("patched", [True, False], ids=["patched", "unpatched"])
def test_the_harness_changes_no_ddl(tmp_path, patched):
    # The comparison measures the dialect as a user gets it: a table with an integer key
    # makes the same statements inside the suite's configured session as in a plain process.
    import json
    import os
    import subprocess

    here = Path(__file__).parent / "compliance"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here)] + [p for p in sys.path if p]),
               VLM_DDL_PROBE=str(tmp_path / "inside.json"))
    flag = ["--vlm-patches"] if patched else []
    subprocess.run([sys.executable, "-m", "pytest", "-c", str(here / "setup.cfg"), "--rootdir", str(here), "-q",
                    "-p", "no:xdist", "-p", "ddl_probe", "--collect-only", "--dburi",
                    "duckdb:///" + str(tmp_path / "suite.duckdb")] + flag + [str(here / "test_suite.py")],
                   env=env, check=True, capture_output=True)
    subprocess.run([sys.executable, str(here / "ddl_probe.py"), str(tmp_path / "outside.json")]
                   + (["--patched"] if patched else []), env=env, check=True, capture_output=True)
    inside, outside = (json.loads((tmp_path / name).read_text()) for name in ("inside.json", "outside.json"))
    assert inside == outside
    if patched:
        # With the patches the key is a sequence's, created and dropped with the table.
        assert inside["outcome"] == "created" and "SERIAL" not in inside["create_table"]
        assert any(s.upper().startswith("CREATE SEQUENCE") for s in inside["sent"])
    else:
        assert "SERIAL" in inside["create_table"]
