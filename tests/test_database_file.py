"""Database file checks: the header, the host-facing wrapper and the access-mode decision."""

import importlib
import logging
import os
import socket
import struct
import sys

import duckdb
import pytest

from blocking import within
from velmora.exceptions import DuckDBFileInvalid

from velmora.dbproxies.duckdb_vlm import vantrel

Vantrel = vantrel.DuckDBVantrel
RO, RW = vantrel.DuckDBFileAccessModes.RO, vantrel.DuckDBFileAccessModes.RW


def header(magic=b"DUCK", version=64, tail=b""):
    return b"\x01" * 8 + magic + struct.pack("<Q", version) + tail


@pytest.fixture
def write(tmp_path):
    def write(data, name="f.duckdb"):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)
    return write


# ------------------------------------------------------------------ header --

def test_real_databases_pass(make_duckdb, tmp_path):
    Vantrel.validate_duckdb_file(make_duckdb())
    newest = str(tmp_path / "v14.duckdb")
    con = duckdb.connect(newest, config={"storage_compatibility_version": "v1.4.0"})
    con.execute("CREATE TABLE t AS SELECT 1 AS x")
    con.close()
    with open(newest, "rb") as f:
        assert struct.unpack("<8x4sQ", f.read(20)) == (b"DUCK", 67)
    assert Vantrel.validate_duckdb_file(newest) is None
    assert Vantrel.check_duckdb_valid_exist(newest, "db1") is None


@pytest.mark.parametrize("data,error", [
    (header(version=67), None),
    (header(version=0, tail=b"rest of the file"), None),
    (header(version=68), "Storage version for DuckDB file {} must be for v1.4x or less"),
    (header(version=999), "Storage version for DuckDB file {} must be for v1.4x or less"),
    (header(magic=b"DUCX", version=999), "Invalid DuckDB file {}"),   # magic checked first
    (header(magic=b"duck"), "Invalid DuckDB file {}"),
    (b"SQLite format 3\x00" + b"\x00" * 84, "Invalid DuckDB file {}"),
])
def test_header_checks(write, data, error):
    path = write(data)
    if error is None:
        assert Vantrel.validate_duckdb_file(path) is None
    else:
        with pytest.raises(DuckDBFileInvalid) as info:
            Vantrel.validate_duckdb_file(path)
        assert info.value.args == (error.format(path),)


def test_validate_header_off_skips_both_checks_but_still_reads(write):
    class Lenient(Vantrel):
        validate_header = False

    assert Lenient.validate_duckdb_file(write(b"x" * 20)) is None
    with pytest.raises(struct.error, match="unpack requires a buffer of 20 bytes"):
        Lenient.validate_duckdb_file(write(b"x" * 19))
    with pytest.raises(DuckDBFileInvalid):
        Vantrel.validate_duckdb_file(write(b"x" * 20))


def test_max_version_is_read_through_cls(write):
    class Older(Vantrel):
        MAX_STORAGE_VERSION = 64

    path = write(header(version=65))
    Vantrel.validate_duckdb_file(path)
    with pytest.raises(DuckDBFileInvalid, match="must be for v1.4x or less"):
        Older.validate_duckdb_file(path)


def test_missing_file_raises_the_open_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        Vantrel.validate_duckdb_file(str(tmp_path / "nope.duckdb"))


def test_file_is_closed_on_every_path(monkeypatch, write):
    handles = []
    real_open = open

    def tracking_open(path, mode):
        f = real_open(path, mode)
        handles.append(f)
        return f

    monkeypatch.setattr(vantrel, "open", tracking_open, raising=False)
    for data in (header(), header(version=68), b"short"):
        try:
            Vantrel.validate_duckdb_file(write(data))
        except (DuckDBFileInvalid, struct.error):
            pass
    assert len(handles) == 3 and all(f.closed for f in handles)


def test_context_manager_exit_sees_the_error(monkeypatch, write):
    seen = []

    class Manager:
        def __init__(self, path, mode):
            self.f = open(path, mode)

        def __enter__(self):
            return self.f

        def __exit__(self, *exc):
            seen.append(exc[0])
            self.f.close()
            return False

    monkeypatch.setattr(vantrel, "open", Manager, raising=False)
    with pytest.raises(struct.error):
        Vantrel.validate_duckdb_file(write(b"short"))
    Vantrel.validate_duckdb_file(write(header()))
    assert seen == [struct.error, None]


# ------------------------------------------------- files that are not files --
# The header read must never block: a FIFO, /proc/self/fd/N of a pipe or a
# device is refused before it is opened.


@pytest.fixture
def special(tmp_path):
    """Builds a path of the named kind; each gets an `unblock` that frees a reader stuck on it."""
    made = []

    def build(kind):
        if kind == "fifo":
            path = str(tmp_path / "pipe.duckdb")
            os.mkfifo(path)

            def unblock():
                made.append(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            return path, unblock
        if kind == "proc-fd-pipe":
            r, w = os.pipe()
            made.extend([r, w])
            return "/proc/self/fd/{}".format(r), lambda: os.write(w, b"x" * 20)
        if kind == "socket":
            path = str(tmp_path / "sock.duckdb")
            server = socket.socket(socket.AF_UNIX)
            server.bind(path)
            made.append(server)
            return path, lambda: None
        if kind == "device":
            return "/dev/zero", lambda: None
        raise AssertionError(kind)

    yield build
    for item in made:
        item.close() if isinstance(item, socket.socket) else os.close(item)


@pytest.mark.parametrize("kind", ["fifo", "proc-fd-pipe", "socket", "device"])
def test_non_regular_files_are_refused_without_blocking(special, velmora_log, kind):
    path, unblock = special(kind)
    with pytest.raises(OSError) as info:
        within(5, lambda: Vantrel.validate_duckdb_file(path), unblock)
    assert type(info.value) is OSError and info.value.strerror == "Not a regular file"
    assert info.value.filename == path
    with pytest.raises(OSError) as info:
        within(5, lambda: Vantrel.check_duckdb_valid_exist(path, "db"), unblock)
    assert info.value.args == ("Invalid DuckDB file.",)
    assert velmora_log()[0] == ("WARNING", "Couldn't open DuckDB file for db database. Not a regular file.")


def test_a_file_swapped_after_the_check_is_not_read(monkeypatch, write):
    # What is opened is checked again: here `open` hands over a pipe with a
    # writer, whose read would block for ever.
    path = write(header())
    r, w = os.pipe()
    real_open = open
    monkeypatch.setattr(vantrel, "open", lambda p, mode: real_open("/proc/self/fd/{}".format(r), mode),
                        raising=False)
    try:
        with pytest.raises(OSError) as info:
            within(5, lambda: Vantrel.validate_duckdb_file(path), lambda: os.write(w, b"x" * 20))
        assert info.value.strerror == "Not a regular file"
    finally:
        os.close(r)
        os.close(w)


def test_a_symbolic_link_to_a_database_passes(make_duckdb, tmp_path):
    link = tmp_path / "link.duckdb"
    link.symlink_to(make_duckdb())
    assert Vantrel.validate_duckdb_file(str(link)) is None


@pytest.mark.parametrize("path", [3, 7.5, None])
def test_a_path_that_is_no_path_is_refused_and_no_descriptor_closed(path):
    # open() would take an integer for a descriptor and close it afterwards.
    r, w = os.pipe()
    try:
        with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object"):
            Vantrel.validate_duckdb_file(r if path == 3 else path)
        os.fstat(r)
    finally:
        os.close(r)
        os.close(w)


# ------------------------------------------------------------- host check --

def test_invalid_file_is_reported_and_replaced(write, velmora_log):
    path = write(header(magic=b"NOPE"))
    with pytest.raises(OSError) as info:
        Vantrel.check_duckdb_valid_exist(path, "sales")
    assert type(info.value) is OSError and info.value.args == ("Invalid DuckDB file.",)
    assert isinstance(info.value.__context__, DuckDBFileInvalid) and info.value.__cause__ is None
    assert velmora_log() == [
        ("WARNING", "Invalid DuckDB file for database sales."),
        ("DEBUG", f"Invalid DuckDB file {path} for database sales."),
    ]


def test_missing_file_reason_is_strerror(tmp_path, velmora_log):
    path = str(tmp_path / "missing.duckdb")
    with pytest.raises(OSError, match=r"^Invalid DuckDB file\.$") as info:
        Vantrel.check_duckdb_valid_exist(path, "sales")
    assert isinstance(info.value.__context__, FileNotFoundError)
    assert velmora_log() == [
        ("WARNING", "Couldn't open DuckDB file for sales database. No such file or directory."),
        ("DEBUG", f"Couldn't open DuckDB file {path} for sales database. "
                  f"[Errno 2] No such file or directory: '{path}'."),
    ]


def test_short_file_reason_is_the_unpack_error(write, velmora_log):
    path = write(b"DUCK")
    with pytest.raises(OSError, match=r"^Invalid DuckDB file\.$"):
        Vantrel.check_duckdb_valid_exist(path, "db")
    text = "unpack requires a buffer of 20 bytes"
    assert velmora_log() == [
        ("WARNING", f"Couldn't open DuckDB file for db database. {text}."),
        ("DEBUG", f"Couldn't open DuckDB file {path} for db database. {text}."),
    ]


def test_directory_is_reported_as_unopenable(tmp_path, velmora_log):
    with pytest.raises(OSError, match=r"^Invalid DuckDB file\.$"):
        Vantrel.check_duckdb_valid_exist(str(tmp_path), "db")
    assert velmora_log()[0] == ("WARNING", "Couldn't open DuckDB file for db database. Is a directory.")


@pytest.mark.parametrize("exc,reason", [
    (ValueError("boom"), "boom"),
    (OSError(5, ""), "[Errno 5] "),          # empty strerror falls back to str()
    (OSError("plain"), "plain"),              # strerror is None
    (PermissionError(13, "Permission denied"), "Permission denied"),
])
def test_reason_text(monkeypatch, velmora_log, exc, reason):
    monkeypatch.setattr(Vantrel, "validate_duckdb_file", classmethod(lambda cls, p: (_ for _ in ()).throw(exc)))
    with pytest.raises(OSError, match=r"^Invalid DuckDB file\.$") as info:
        Vantrel.check_duckdb_valid_exist("f", "db")
    assert info.value.__context__ is exc
    assert velmora_log() == [
        ("WARNING", f"Couldn't open DuckDB file for db database. {reason}."),
        ("DEBUG", f"Couldn't open DuckDB file f for db database. {exc}."),
    ]


def test_base_exceptions_pass_through(monkeypatch, velmora_log):
    def interrupt(cls, p):
        raise KeyboardInterrupt

    monkeypatch.setattr(Vantrel, "validate_duckdb_file", classmethod(interrupt))
    with pytest.raises(KeyboardInterrupt):
        Vantrel.check_duckdb_valid_exist("f", "db")
    assert velmora_log() == []


def test_handler_runs_with_the_caught_exception_handled(monkeypatch, write):
    seen = []

    class Log:
        def warning(self, msg):
            seen.append(sys.exc_info()[1])

        debug = warning

    monkeypatch.setattr(vantrel, "log", Log())
    with pytest.raises(OSError) as info:
        Vantrel.check_duckdb_valid_exist(write(header(magic=b"NOPE")), "db")
    assert seen == [info.value.__context__] * 2
    assert sys.exc_info() == (None, None, None)


def test_invalid_invalid_file_message_is_read_from_cls(write):
    class Other(Vantrel):
        invalid_file_msg = "Broken."

    with pytest.raises(OSError, match=r"^Broken\.$"):
        Other.check_duckdb_valid_exist(write(b""), "db")


def test_host_exception_class_is_looked_up_when_the_clause_is_tested(monkeypatch, write, velmora_log):
    class Replaced(Exception):
        pass

    monkeypatch.setattr(vantrel, "DuckDBFileInvalid", Replaced)
    path = write(header(magic=b"NOPE"))
    with pytest.raises(Replaced):
        Vantrel.validate_duckdb_file(path)
    with pytest.raises(OSError):
        Vantrel.check_duckdb_valid_exist(path, "db")
    assert velmora_log()[0] == ("WARNING", "Invalid DuckDB file for database db.")


# ------------------------------------------------ as the Python statements --
# The with statement, the except clauses and the assignments run as the
# interpreter runs them: each case against the compiled module and its twin.

@pytest.fixture(params=["compiled", "reference"])
def impl(request):
    return vantrel if request.param == "compiled" else importlib.import_module("tests.reference.vantrel")


def test_a_stand_in_for_open_without_exit_is_refused_as_with_refuses_it(impl, monkeypatch, write):
    class EnterOnly:
        def __init__(self, path, mode):
            pass

        def __enter__(self):
            return self

    monkeypatch.setattr(impl, "open", EnterOnly, raising=False)
    with pytest.raises(TypeError, match=r"^'EnterOnly' object does not support the context manager protocol "
                                        r"\(missed __exit__ method\)$"):
        impl.DuckDBVantrel.validate_duckdb_file(write(header()))


def test_the_reason_reads_strerror_once(impl, monkeypatch, velmora_log):
    reads = []

    class Counted(Exception):
        @property
        def strerror(self):
            reads.append(1)
            return "counted"

    def fail(cls, path):
        raise Counted("text")

    monkeypatch.setattr(impl.DuckDBVantrel, "validate_duckdb_file", classmethod(fail))
    with pytest.raises(OSError):
        impl.DuckDBVantrel.check_duckdb_valid_exist("f", "db")
    assert reads == [1]
    assert velmora_log()[0] == ("WARNING", "Couldn't open DuckDB file for db database. counted.")


def test_an_except_clause_naming_no_class_is_a_type_error(impl, monkeypatch, tmp_path, velmora_log):
    monkeypatch.setattr(impl, "DuckDBFileInvalid", "not a class")
    with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException is not allowed$") \
            as info:
        impl.DuckDBVantrel.check_duckdb_valid_exist(str(tmp_path / "missing.duckdb"), "db")
    assert type(info.value.__context__) is FileNotFoundError
    assert velmora_log() == []


def test_the_read_write_mode_is_looked_up_before_the_file_is_tested(impl, monkeypatch, tmp_path, velmora_log):
    monkeypatch.delattr(impl, "DuckDBFileAccessModes")
    with pytest.raises(NameError, match="^name 'DuckDBFileAccessModes' is not defined$"):
        impl.DuckDBVantrel._set_dbfile_access_mode(str(tmp_path / "gone.duckdb"), "db", False)
    assert velmora_log() == []


# ------------------------------------------------------------- access mode --

class FakeOS:
    """Stands in for the os module: tests run as root, where chmod changes nothing."""

    W_OK = os.W_OK

    def __init__(self, existing, read_only=()):
        self.existing = set(existing)
        self.read_only = set(read_only)
        self.calls = []
        fake = self

        class path:
            dirname = staticmethod(os.path.dirname)

            @staticmethod
            def exists(p):
                fake.calls.append(("exists", p))
                return p in fake.existing

        self.path = path

    def access(self, p, mode):
        self.calls.append(("access", p, mode))
        return p not in self.read_only


def warn_not_writeable(kind, path, db="db"):
    return ("WARNING", f"{kind} '{path}' is not writeable, setting DuckDB database '{db}' access mode to READ_ONLY")


@pytest.mark.parametrize("existing,read_only,mode,warned", [
    (["/d/x.duckdb", "/d"], [], RW, []),
    (["/d/x.duckdb", "/d/x.duckdb.wal", "/d"], [], RW, []),
    (["/d/x.duckdb", "/d"], ["/d"], RO, [("Directory", "/d")]),
    (["/d/x.duckdb", "/d/x.duckdb.wal", "/d"], ["/d/x.duckdb", "/d/x.duckdb.wal"], RO,
     [("File", "/d/x.duckdb"), ("File", "/d/x.duckdb.wal")]),
    (["/d/x.duckdb", "/d"], ["/d/x.duckdb.wal"], RW, []),        # a missing WAL is not checked
    (["/d/x.duckdb", "/d/x.duckdb.wal", "/d"], ["/d/x.duckdb", "/d/x.duckdb.wal", "/d"], RO,
     [("File", "/d/x.duckdb"), ("File", "/d/x.duckdb.wal"), ("Directory", "/d")]),
], ids=["writeable", "with-wal", "dir-ro", "file-and-wal-ro", "wal-missing", "all-ro"])
def test_access_mode_from_permissions(monkeypatch, velmora_log, existing, read_only, mode, warned):
    fake = FakeOS(existing, read_only)
    monkeypatch.setattr(vantrel, "os", fake)
    assert Vantrel._set_dbfile_access_mode("/d/x.duckdb", "db", False) is None
    assert Vantrel.dbfile_access_modes == {"/d/x.duckdb": mode}
    assert velmora_log() == [warn_not_writeable(k, p) for k, p in warned]
    assert all(c[2] == os.W_OK for c in fake.calls if c[0] == "access")
    assert Vantrel.is_multiprocess_mode is False


def test_real_writeable_file_and_bare_name(monkeypatch, make_duckdb, tmp_path, velmora_log):
    path = make_duckdb()
    Vantrel._set_dbfile_access_mode(path, "db", 0)
    monkeypatch.chdir(tmp_path)
    spy = FakeOS({"sample.duckdb"})
    monkeypatch.setattr(vantrel, "os", spy)
    Vantrel._set_dbfile_access_mode("sample.duckdb", "db", None)
    assert Vantrel.dbfile_access_modes == {path: RW, "sample.duckdb": RW}
    # no directory part: the directory entry is "", which does not exist
    assert ("exists", "") in spy.calls and not any(c[0] == "access" and c[1] == "" for c in spy.calls)
    assert velmora_log() == []


def test_missing_file_single_process(tmp_path, velmora_log):
    path = str(tmp_path / "gone.duckdb")
    with pytest.raises(DuckDBFileInvalid) as info:
        Vantrel._set_dbfile_access_mode(path, "db", False)
    assert info.value.args == ("Invalid DuckDB file.",)
    # No mode for a file that did not pass: a retry is checked again.
    assert Vantrel.dbfile_access_modes == {}
    assert velmora_log() == [("WARNING", "Invalid DuckDB file for database db.")]


def test_failed_names_do_not_fill_the_table(tmp_path, make_duckdb):
    good = make_duckdb()
    for i in range(2000):
        with pytest.raises(DuckDBFileInvalid):
            Vantrel._set_dbfile_access_mode(str(tmp_path / "gone-{}.duckdb".format(i)), "db", False)
    Vantrel._set_dbfile_access_mode(good, "db", False)
    assert Vantrel.dbfile_access_modes == {good: RW}


def test_mode_is_recorded_only_after_every_path_was_checked(monkeypatch):
    # While the checks run, the table holds nothing for the file: a reader
    # never sees a read-write mode that a later check would withdraw.
    seen = []

    class Watching(FakeOS):
        def access(self, p, mode):
            seen.append(dict(Vantrel.dbfile_access_modes))
            return p != "/d"

    monkeypatch.setattr(vantrel, "os", Watching({"/d/x.duckdb", "/d"}))
    Vantrel._set_dbfile_access_mode("/d/x.duckdb", "db", False)
    assert seen == [{}, {}] and Vantrel.dbfile_access_modes == {"/d/x.duckdb": RO}


def test_multiprocess_mode_touches_no_file(monkeypatch, velmora_log):
    class Sub(Vantrel):
        pass

    fake = FakeOS(set())
    monkeypatch.setattr(vantrel, "os", fake)
    try:
        Sub._set_dbfile_access_mode("/nowhere/a.duckdb", "a", True)
        Sub._set_dbfile_access_mode("/nowhere/b.duckdb", "b", [1])
        assert fake.calls == []
        assert Sub.dbfile_access_modes == {"/nowhere/a.duckdb": RO, "/nowhere/b.duckdb": RO}
        assert Sub.dbfile_access_modes is Vantrel.dbfile_access_modes
        assert "is_multiprocess_mode" in vars(Sub) and Vantrel.is_multiprocess_mode is False
        assert velmora_log() == [
            ("WARNING", "Running in multiprocess mode, all local DuckDB database access modes will be set to READ_ONLY"),
            ("WARNING", "Multiprocess mode - DuckDB database 'a' access mode is READ_ONLY"),
            ("WARNING", "Multiprocess mode - DuckDB database 'b' access mode is READ_ONLY"),
        ]
    finally:
        del Sub.is_multiprocess_mode


def test_entries_are_overwritten_not_removed(monkeypatch):
    monkeypatch.setattr(vantrel, "os", FakeOS({"/d/x.duckdb", "/d"}))
    Vantrel._set_dbfile_access_mode("/d/x.duckdb", "db", True)
    assert Vantrel.dbfile_access_modes["/d/x.duckdb"] is RO
    Vantrel._set_dbfile_access_mode("/d/x.duckdb", "db", False)
    assert Vantrel.dbfile_access_modes == {"/d/x.duckdb": RW}


def test_os_errors_propagate(monkeypatch):
    class Broken(FakeOS):
        def access(self, p, mode):
            raise PermissionError(13, "denied")

    monkeypatch.setattr(vantrel, "os", Broken({"/d/x.duckdb"}))
    with pytest.raises(PermissionError):
        Vantrel._set_dbfile_access_mode("/d/x.duckdb", "db", False)


def test_log_is_looked_up_at_call_time(monkeypatch):
    records = []
    logger = logging.getLogger("velmora.test-replacement")
    monkeypatch.setattr(vantrel, "log", type("L", (), {"warning": lambda self, m: records.append(m)})())
    Vantrel._set_dbfile_access_mode("/x.duckdb", "db", True)
    assert records[-1] == "Multiprocess mode - DuckDB database 'db' access mode is READ_ONLY"
    assert logger is not None


# ------------------------------------------------------- the write-ahead log --
# DuckDB opens <db>.wal with the database and blocks on a FIFO there: a WAL
# that is not a regular file is refused, looked at and never opened.

@pytest.mark.parametrize("kind", ["fifo", "dangling-link", "directory"])
def test_a_wal_that_is_not_a_regular_file_is_refused_without_blocking(impl, make_duckdb, tmp_path, velmora_log,
                                                                      kind):
    path = make_duckdb()
    wal = path + ".wal"
    if kind == "fifo":
        os.mkfifo(wal)
    elif kind == "dangling-link":
        os.symlink(str(tmp_path / "elsewhere.wal"), wal)
    else:
        os.mkdir(wal)
    writers = []

    def unblock():
        if kind == "fifo":
            writers.append(os.open(wal, os.O_WRONLY | os.O_NONBLOCK))

    try:
        with pytest.raises(OSError) as info:
            within(5, lambda: impl.DuckDBVantrel.validate_duckdb_file(path), unblock)
        assert info.value.args == (22, "The write-ahead log is not a regular file") and info.value.filename == wal
        with pytest.raises(OSError, match=r"^Invalid DuckDB file\.$"):
            within(5, lambda: impl.DuckDBVantrel.check_duckdb_valid_exist(path, "db"), unblock)
        assert velmora_log()[0] == (
            "WARNING", "Couldn't open DuckDB file for db database. The write-ahead log is not a regular file.")
    finally:
        for fd in writers:
            os.close(fd)
    assert not os.path.exists(tmp_path / "elsewhere.wal")


def test_a_regular_wal_and_a_link_to_one_pass(impl, make_duckdb, tmp_path):
    path = make_duckdb()
    (tmp_path / "other.wal").write_bytes(b"")
    os.symlink(str(tmp_path / "other.wal"), path + ".wal")
    assert impl.DuckDBVantrel.validate_duckdb_file(path) is None
    assert impl.DuckDBVantrel.validate_duckdb_file(path.encode()) is None


def test_no_descriptor_of_a_checked_file_stays_open(impl, make_duckdb, write):
    # Nothing locks these files: every descriptor a check opened is closed.
    def open_descriptors():
        return sorted(os.listdir("/proc/self/fd"))

    before = open_descriptors()
    for data in (header(), header(version=68), b"short"):
        try:
            impl.DuckDBVantrel.validate_duckdb_file(write(data))
        except (DuckDBFileInvalid, struct.error):
            pass
    impl.DuckDBVantrel.validate_duckdb_file(make_duckdb())
    assert open_descriptors() == before
