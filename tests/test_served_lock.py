"""The lock of a served database file is held for as long as it is served.

DuckDB's locks belong to the process and go with the close of any of its
descriptors of the file; a file or connection check that opened and closed
the served file let another process open it read-write, and the engine then
wrote over that process's commits.  Here each check runs beside a served
engine (the root connection of the patched dialect holds the database), and
another process tries to open the file read-write after it."""

import importlib
import os

import duckdb
import pytest
import sqlalchemy

from other_process import OtherProcess
from server_support import patched_dialect
from velmora.dbproxies.base import DuckDBConfig
from velmora.exceptions import DatabaseConnectionError
from velmora_host_testing import ServerInfo, make_ini_settings, reset_host_records

from velmora.dbproxies.duckdb_vlm import vantrel as compiled

@pytest.fixture(scope="module")
def other():
    process = OtherProcess()
    yield process
    process.close()


@pytest.fixture(scope="module", autouse=True)
def _patched():
    undo = patched_dialect()
    yield
    undo()


@pytest.fixture(params=["compiled", "reference"])
def mod(request):
    if request.param == "compiled":
        return compiled
    return importlib.import_module("tests.reference.vantrel")


@pytest.fixture(autouse=True)
def _host_records():
    yield
    reset_host_records()


def descriptors_of(path):
    """This process's descriptors of the file at path."""
    st = os.stat(path)
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            other = os.fstat(int(name))
        except OSError:
            continue
        if (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino):
            found.append(int(name))
    return found


class Served:
    """A file served as the host serves it: the back end's connection string
    and options, an engine, one query (the root connection holds the file)."""

    def __init__(self, tmp_path, read_only=False, before_engine=lambda path: None):
        self.path = str(tmp_path / "served.duckdb")
        con = duckdb.connect(self.path)
        con.execute("CREATE TABLE t AS SELECT range::INTEGER AS id FROM range(1000)")
        con.close()
        before_engine(self.path)
        self.config = DuckDBConfig(db_id="served", db_name=self.path)
        self.ini = make_ini_settings([self.config])
        url = compiled.DuckDBVantrel.get_connection_string(self.ini, self.config)
        self.opts = compiled.DuckDBVantrel.get_engine_kwargs("duckdb", "served", self.ini, db_name=self.path)
        if read_only:
            self.opts["connect_args"]["config"]["access_mode"] = "READ_ONLY"
        self.engine = sqlalchemy.create_engine(url, **self.opts)
        assert self.count() == 1000

    def count(self):
        with self.engine.connect() as con:
            return con.exec_driver_sql("SELECT count(*) FROM t").scalar()

    def delete(self, *ids):
        with self.engine.begin() as con:
            con.exec_driver_sql("DELETE FROM t WHERE id IN ({})".format(", ".join(map(str, ids))))


def link_to(path):
    link = os.path.join(os.path.dirname(path), "link.duckdb")
    os.link(path, link)
    return link


CHECKS = {
    "validate_duckdb_file": lambda mod, s: mod.DuckDBVantrel.validate_duckdb_file(s.path),
    "check_duckdb_valid_exist": lambda mod, s: mod.DuckDBVantrel.check_duckdb_valid_exist(s.path, "served"),
    "get_connection_string": lambda mod, s: mod.DuckDBVantrel.get_connection_string(s.ini, s.config),
    "check_database_connection": lambda mod, s: mod.DuckDBVantrel.check_database_connection(
        s.ini, ServerInfo(file_path=s.path)),
    "check_database_connection, hard link": lambda mod, s: mod.DuckDBVantrel.check_database_connection(
        s.ini, ServerInfo(file_path=link_to(s.path))),
    "check_database_connection_from_connstr, hard link": lambda mod, s: mod.check_database_connection_from_connstr(
        "duckdb:///" + link_to(s.path), s.opts),
}


@pytest.mark.parametrize("check", CHECKS)
def test_no_check_lets_another_process_write_the_served_file(mod, other, tmp_path, check):
    served = Served(tmp_path)
    try:
        other.cannot_write(served.path)
        CHECKS[check](mod, served)
        other.cannot_write(served.path)
        # Again: now through the descriptor kept for the file.
        mod.DuckDBVantrel.validate_duckdb_file(served.path)
        mod.check_database_connection_from_connstr("duckdb:///" + served.path, served.opts)
        other.cannot_write(served.path)
        served.delete(1, 2, 3)
        assert served.count() == 997
    finally:
        served.engine.dispose()
    # No longer served: the check lets go of the descriptor it kept, and
    # another process's commits stay.
    mod.DuckDBVantrel.validate_duckdb_file(served.path)
    assert descriptors_of(served.path) == []
    assert other.ask("write", served.path) == {"written": True}
    con = duckdb.connect(served.path, read_only=True)
    assert con.execute("SELECT count(*), count(*) FILTER (id BETWEEN 500 AND 509 OR id BETWEEN 1 AND 3) FROM t").fetchone() \
        == (987, 0)
    con.close()


def test_a_read_only_served_file_keeps_its_shared_lock_beside_other_readers(mod, other, tmp_path):
    # Another process's read lock, taken first, hides ours from the kernel's
    # lock test; the check then looks for another descriptor of the file here.
    served = Served(tmp_path, read_only=True,
                    before_engine=lambda path: other.ask("hold", path) == {"held": True} or pytest.fail())
    try:
        for _ in range(2):
            mod.DuckDBVantrel.validate_duckdb_file(served.path)
            mod.DuckDBVantrel.check_database_connection(served.ini, ServerInfo(file_path=link_to(served.path)))
            os.remove(os.path.join(tmp_path, "link.duckdb"))
        assert other.ask("release") == {"released": True}
        other.cannot_write(served.path)
        assert served.count() == 1000
    finally:
        served.engine.dispose()


def test_an_unserved_file_is_checked_and_left_closed(mod, other, tmp_path):
    path = str(tmp_path / "plain.duckdb")
    duckdb.connect(path).execute("CREATE TABLE t AS SELECT range::INTEGER AS id FROM range(1000)").close()
    ini = make_ini_settings()
    mod.DuckDBVantrel.validate_duckdb_file(path)
    mod.DuckDBVantrel.check_database_connection(ini, ServerInfo(file_path=path))
    assert descriptors_of(path) == []
    assert other.ask("write", path) == {"written": True}


@pytest.mark.parametrize("query", [
    "enable_external_access=true",
    "custom_extension_repository=http://example.com",
    "threads=100000",
    "access_mode=READ_WRITE",
])
def test_a_served_file_is_checked_like_any_other(mod, other, tmp_path, query):
    served = Served(tmp_path)
    unserved = str(tmp_path / "copy.duckdb")
    duckdb.connect(unserved).execute("CREATE TABLE t (id INTEGER)").close()
    messages = []
    try:
        for path in (unserved, served.path, link_to(served.path)):
            info = ServerInfo(file_path=path, connection="duckdb:///{}?{}".format(path, query))
            with pytest.raises(DatabaseConnectionError) as refused:
                mod.DuckDBVantrel.check_database_connection(served.ini, info)
            messages.append(str(refused.value))
        assert len(set(messages)) == 1 and "option '{}'".format(query.split("=")[0]) in messages[0]
        other.cannot_write(served.path)
        assert served.count() == 1000
    finally:
        served.engine.dispose()


def test_a_connection_test_of_a_served_file_holds_its_options_to_the_allow_list(mod, other, tmp_path):
    # Not opened again, so DuckDB does not see them: the allow-list of a
    # connection string does.
    served = Served(tmp_path)
    try:
        connstr = "duckdb:///" + link_to(served.path)
        assert mod.check_database_connection_from_connstr(connstr + "?threads=1", served.opts) is None
        with pytest.raises(DatabaseConnectionError, match="^Connection string option 'x' is not allowed$"):
            mod.check_database_connection_from_connstr(connstr + "?threads=1&x=y", served.opts)
        other.cannot_write(served.path)
        assert served.count() == 1000
    finally:
        served.engine.dispose()


def test_the_descriptor_kept_for_a_replaced_file_is_let_go(mod, tmp_path):
    served = Served(tmp_path)
    mod.DuckDBVantrel.validate_duckdb_file(served.path)
    old = os.stat(served.path)
    served.engine.dispose()
    replacement = str(tmp_path / "new.duckdb")
    duckdb.connect(replacement).execute("CREATE TABLE t (id INTEGER)").close()
    os.replace(replacement, served.path)
    mod.DuckDBVantrel.validate_duckdb_file(served.path)
    kept = [fd for fd in map(int, os.listdir("/proc/self/fd")) if fd_identity(fd) == (old.st_dev, old.st_ino)]
    assert kept == [] and descriptors_of(served.path) == []


def fd_identity(fd):
    try:
        st = os.fstat(fd)
    except OSError:
        return None
    return st.st_dev, st.st_ino
