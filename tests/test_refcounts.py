"""Repeated calls on the main and the error paths leave the arguments' reference
counts and the memory in use where they were."""

import gc
import sys
import tracemalloc

import pytest

from velmora.dbproxies.duckdb_vlm import vantrel

Vantrel = vantrel.DuckDBVantrel


def repeat(fn, n):
    for _ in range(n):
        try:
            fn()
        except Exception:
            pass


def assert_flat(fn, *watched, n=2000):
    repeat(fn, 200)                     # warm caches, interned strings, lazy imports
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        repeat(fn, n)
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        repeat(fn, n)
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    # a leak of one small object per call would be >= 2000 * 16 bytes
    assert second - first < 8_000, (first, second)


@pytest.fixture(autouse=True)
def quiet_log(monkeypatch, silent_logger):
    """Messages are still built; the test's log capture must not keep the records."""
    monkeypatch.setattr(vantrel, "log", silent_logger)


@pytest.fixture
def files(tmp_path, make_duckdb):
    good = make_duckdb()
    bad = tmp_path / "bad.duckdb"
    bad.write_bytes(b"x" * 40)
    short = tmp_path / "short.duckdb"
    short.write_bytes(b"DUCK")
    return good, str(bad), str(short), str(tmp_path / "missing.duckdb")


def test_prefix_calls_do_not_leak():
    name, prefixes, single = "S3://Bucket/x.duckdb", ["sqlite:", "S3:"], "MD:"
    assert_flat(lambda: vantrel.check_dbname_prefix(name, prefixes), name, prefixes, single)
    assert_flat(lambda: vantrel.check_dbname_prefix(name, single, eq=True, case_sensitive_db=True), name, single)
    assert_flat(lambda: vantrel.check_dbname_prefix(name, {"x"}), name)          # AttributeError path
    assert_flat(lambda: vantrel.check_dbname_prefix(name), name)                 # binding error path
    assert_flat(lambda: vantrel.check_dbname_prefix(name, prefixes, bogus=1), name, prefixes)


def test_file_checks_do_not_leak(files):
    good, bad, short, missing = files
    db_id = "sales-db"
    for path in files:
        assert_flat(lambda: Vantrel.check_duckdb_valid_exist(path, db_id), path, db_id, n=500)
    assert_flat(lambda: Vantrel.validate_duckdb_file(good), good, n=500)
    assert_flat(lambda: Vantrel.check_duckdb_valid_exist(None, db_id), db_id)   # type error path


def test_access_mode_does_not_leak(files):
    good, _, _, missing = files
    db_id = "sales-db"
    assert_flat(lambda: Vantrel._set_dbfile_access_mode(good, db_id, False), good, db_id, n=500)
    assert_flat(lambda: Vantrel._set_dbfile_access_mode(missing, db_id, False), missing, db_id, n=500)
    assert_flat(lambda: Vantrel._set_dbfile_access_mode(good, db_id, True), good, db_id, n=500)


def test_made_functions_and_their_code_do_not_leak(restore_dialect):
    """Each patch call makes new function objects; their lazily built __code__ and
    __signature__ go with them."""
    import inspect
    import duckdb_engine
    from velmora.dbproxies.duckdb_vlm import patches

    def make_and_read():
        patches.patch_columns_query()
        func = vars(duckdb_engine.Dialect)["_columns_query"]
        return func.__code__.co_varnames, inspect.signature(func)

    assert_flat(make_and_read, patches, duckdb_engine.Dialect, n=500)
