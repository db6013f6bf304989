// DuckDB database files: the header check and the access-mode decision.
#include "vantrel/vantrel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantrel {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// Warned by check_duckdb_valid_exist and _set_dbfile_access_mode alike.
const pyrt::Name msg_invalid_for_db{"Invalid DuckDB file for database {}."};

// ------------------------------------------------------------ held files --
// DuckDB locks a database file (and its WAL) with POSIX record locks.  They
// belong to the process and go with the close of ANY descriptor of the file
// in it, also one opened only to read the header: a check that opened and
// closed a served file would let another process open it read-write, and
// that process's commits would then be overwritten.  So a descriptor of a
// file this process may hold locked is never closed here: it is kept, one
// per file, the header is read through it from then on, and it is closed
// once the process holds no lock on the file.  Whether it does is asked of
// the kernel just before a descriptor of ours would be closed.
//
// The table is guarded by the interpreter lock, which is never released
// while it is used (the module is not loaded by an interpreter with a lock
// of its own).

struct KeptFile {
    dev_t dev;
    ino_t ino;
    int fd;
};
std::vector<KeptFile> kept_files;

bool same_file(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// Another descriptor of the file open in this process, besides `fd`.  Yes
// when that cannot be told: the descriptor is kept then.
bool open_elsewhere(int fd, dev_t dev, ino_t ino) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return true;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long other = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || other == fd || other == dirfd(dir)) continue;
        struct stat st;
        if (fstat(static_cast<int>(other), &st) == 0 && same_file(st, dev, ino)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Whether this process may hold a lock on the file open at `fd`.  An OFD
// lock test on a descriptor of our own sees the process's POSIX locks as
// another owner's, with our pid; another owner's write lock leaves no room
// for one of ours; another owner's read lock may hide one of ours (read
// locks of several processes), and any other descriptor of the file in this
// process may hold it.
bool locked_here(int fd, dev_t dev, ino_t ino) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    if (probe.l_type == F_UNLCK) return false;
    if (probe.l_pid == getpid()) return true;
    if (probe.l_type == F_WRLCK) return false;
    return open_elsewhere(fd, dev, ino);
}

// The kept descriptor of the file, or -1.  A descriptor that is no longer
// the one kept (closed behind our back, its number reused) is forgotten,
// not closed.
int kept_descriptor(dev_t dev, ino_t ino) {
    for (auto it = kept_files.begin(); it != kept_files.end(); ++it) {
        if (it->dev != dev || it->ino != ino) continue;
        struct stat st;
        if (fstat(it->fd, &st) == 0 && same_file(st, dev, ino)) return it->fd;
        kept_files.erase(it);
        return -1;
    }
    return -1;
}

void forget_kept(int fd) {
    std::erase_if(kept_files, [fd](const KeptFile& k) { return k.fd == fd; });
}

// Closes the kept descriptors of files this process no longer holds.
void release_unheld() {
    std::erase_if(kept_files, [](const KeptFile& k) {
        struct stat st;
        if (fstat(k.fd, &st) != 0 || !same_file(st, k.dev, k.ino)) return true;
        if (locked_here(k.fd, k.dev, k.ino)) return false;
        close(k.fd);
        return true;
    });
}

// Our descriptor `fd` of the file, done with: closed, or kept while this
// process may hold the file.  Nothing runs between the lock test and the
// close but the close.  True when it is kept.  The kept descriptors of files
// no longer held (one replaced by another file, an engine disposed of) are
// let go whenever one is closed or kept.
bool done_with(int fd, dev_t dev, ino_t ino) {
    if (!locked_here(fd, dev, ino)) {
        forget_kept(fd);
        close(fd);
        release_unheld();
        return false;
    }
    for (const KeptFile& k : kept_files) {
        if (k.fd == fd) return true;
    }
    release_unheld();
    kept_files.push_back({dev, ino, fd});
    return true;
}

// Closes a descriptor when it goes out of scope, as done_with does.
class Descriptor {
public:
    Descriptor(int fd, const struct stat& st) : fd_(fd), dev_(st.st_dev), ino_(st.st_ino) {}
    ~Descriptor() { done_with(fd_, dev_, ino_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    dev_t dev_;
    ino_t ino_;
};

// --------------------------------------------------------------- a path --

const pyrt::Name msg_not_regular{"Not a regular file"};
const pyrt::Name msg_wal_not_regular{"The write-ahead log is not a regular file"};
const pyrt::Name msg_stat_null{"stat: embedded null character in path"};
const pyrt::Name text_wal{".wal"};

// OSError(errno, text, file_path), which picks the subclass for errno as
// the interpreter's own errors do.
[[noreturn]] void raise_os_error(int code, py::Arg text, PyObject* file_path) {
    py::raise(PyExc_OSError, {py::integer(code), text, file_path});
}

[[noreturn]] void raise_errno(PyObject* file_path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file_path);
    pyrt::throw_error();
}

// A file path as os.stat takes it: os.fspath(path) (str or bytes), and its
// bytes in the file-system encoding, refused with os.stat's errors.
struct FilePath {
    Ref path;
    Ref encoded;
    const char* c_str() const { return PyBytes_AS_STRING(encoded.get()); }
};

FilePath file_path_of(PyObject* file_path) {
    FilePath p{py::steal(PyOS_FSPath(file_path)), Ref()};
    if (PyBytes_Check(p.path.get())) {
        if (std::strlen(PyBytes_AS_STRING(p.path.get())) != static_cast<size_t>(PyBytes_GET_SIZE(p.path.get()))) {
            py::raise(PyExc_ValueError, {msg_stat_null});
        }
        p.encoded = Ref::borrow(p.path.get());
    } else {
        PyObject* out = nullptr;
        py::check(PyUnicode_FSConverter(p.path.get(), &out) != 0);
        p.encoded = py::steal(out);
    }
    return p;
}

// os.stat(path)
struct stat stat_of(const FilePath& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) raise_errno(p.path.get());
    return st;
}

// Only a regular file is opened: a FIFO, a terminal or /proc/self/fd/N would
// block the read for ever, a device may act on being opened.  The errors
// for a missing file and a directory are the ones opening would give.
struct stat refuse_unless_regular(const FilePath& p, PyObject* file_path) {
    struct stat st = stat_of(p);
    if (S_ISREG(st.st_mode)) return st;
    if (S_ISDIR(st.st_mode)) {
        // os.strerror(EISDIR)
        raise_os_error(EISDIR, py::steal(PyUnicode_DecodeLocale(std::strerror(EISDIR), "surrogateescape")), file_path);
    }
    raise_os_error(EINVAL, msg_not_regular, file_path);
}

// DuckDB opens `<db>.wal` with the database and blocks on a FIFO there; a
// link that leads nowhere would be created wherever it points.  Looked at,
// never opened.
void refuse_blocking_wal(PyObject* path) {
    Ref wal = py::add(path, PyBytes_Check(path) ? py::steal(PyBytes_FromString(".wal")) : Ref::borrow(text_wal));
    FilePath p = file_path_of(wal.get());
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        raise_errno(wal.get());
    }
    if (S_ISLNK(st.st_mode) && stat(p.c_str(), &st) != 0) st.st_mode = 0;
    if (!S_ISREG(st.st_mode)) raise_os_error(EINVAL, msg_wal_not_regular, wal.get());
}

// A descriptor of the regular file at `p`, opened without blocking (a swap
// may have put something else there since it was looked at), or -1 with
// errno set when it cannot be opened.
int open_regular(const FilePath& p, PyObject* file_path, struct stat* st) {
    int fd;
    do {
        fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        raise_os_error(EINVAL, msg_not_regular, file_path);
    }
    return fd;
}

// The kept descriptor of a file this process still holds; one kept for a
// file it no longer holds is closed.  -1 when there is none.
int kept_held(const struct stat& st) {
    int fd = kept_descriptor(st.st_dev, st.st_ino);
    if (fd < 0 || locked_here(fd, st.st_dev, st.st_ino)) return fd;
    forget_kept(fd);
    close(fd);
    return -1;
}

// A descriptor of the file at `p` if this process may hold it, kept; -1
// when it holds no lock on it, or the file cannot be opened (opening it
// again reports why).
int held_descriptor(const FilePath& p, PyObject* file_path, const struct stat& looked_at) {
    int fd = kept_held(looked_at);
    if (fd >= 0) return fd;
    struct stat st;
    fd = open_regular(p, file_path, &st);
    if (fd < 0) return -1;
    return done_with(fd, st.st_dev, st.st_ino) ? fd : -1;
}

}  // namespace

bool served_here(PyObject* database) {
    if (!PyUnicode_Check(database) || PyUnicode_GET_LENGTH(database) == 0) return false;
    FilePath p;
    struct stat st;
    // What cannot be looked at here is DuckDB's to report.
    bool found = pyrt::try_except(
        [&] {
            p = file_path_of(database);
            st = stat_of(p);
            return true;
        },
        [] { return py::tuple({PyExc_OSError, PyExc_ValueError}); }, [](PyObject*) { return false; });
    if (!found) return false;
    if (!S_ISREG(st.st_mode)) raise_os_error(EINVAL, msg_not_regular, database);
    refuse_blocking_wal(p.path.get());
    return held_descriptor(p, database, st) >= 0;
}

namespace {

// ---------------------------------------------------------------- header --

const pyrt::Name fmt_header{"<8x4sQ"};
const pyrt::Name msg_unbound_magic{"cannot access local variable 'magic' where it is not associated with a value"};
const pyrt::Name msg_invalid_file{"Invalid DuckDB file {}"};
const pyrt::Name msg_storage_version{"Storage version for DuckDB file {} must be for v1.4x or less"};

// `import <name>` of a module the interpreter has loaded at start-up (os,
// io): the entry of sys.modules, imported only when it is not there.
Ref loaded_module(const pyrt::Name& name) {
    PyObject* module = PyImport_GetModule(name);
    if (module) return Ref::steal(module);
    if (PyErr_Occurred()) pyrt::throw_error();
    return py::steal(PyImport_Import(name));
}

// os.<func>(arg).st_mode, with the os module imported (not the module
// global, which tests replace with stand-ins for the access checks).
long st_mode(PyObject* func, PyObject* arg) {
    Ref os = loaded_module(id::os);
    Ref mode = py::getattr(py::call_method(os, func, {arg}), id::st_mode);
    long value = PyLong_AsLong(mode.get());
    if (value == -1 && PyErr_Occurred()) pyrt::throw_error();
    return value;
}

// The size of the header reader as a plain count of bytes, or -1.
Py_ssize_t plain_size(PyObject* size) {
    if (!PyLong_CheckExact(size)) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(size);
    if (n < 0 || n > 4096) {
        PyErr_Clear();
        return -1;
    }
    return n;
}

// os.pread(fd, size, 0); read in place for a plain size.
Ref read_at_start(int fd, PyObject* size) {
    Py_ssize_t n = plain_size(size);
    if (n < 0) {
        Ref pread = py::getattr(loaded_module(id::os), id::pread);
        return py::call(pread, {py::integer(fd), size, py::integer(0)});
    }
    Ref data = py::steal(PyBytes_FromStringAndSize(nullptr, n));
    Py_ssize_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, PyBytes_AS_STRING(data.get()) + got, static_cast<size_t>(n - got), got);
        if (r < 0 && errno == EINTR) {
            py::check(PyErr_CheckSignals());
            continue;
        }
        if (r < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            pyrt::throw_error();
        }
        if (r == 0) break;
        got += r;
    }
    if (got < n) {
        PyObject* resized = data.release();
        py::check(_PyBytes_Resize(&resized, got));
        data = Ref::steal(resized);
    }
    return data;
}

// The module global `open` is the built-in one (not replaced, on the module
// or in builtins): reading through a descriptor of our own is then what the
// with statement over it would do.
bool open_is_builtin(Function* self) {
    PyObject* open = pyrt::global(self, id::open);
    if (!open) {
        PyErr_Clear();
        return false;
    }
    Ref io_open = py::getattr(loaded_module(id::io), id::open);
    return open == io_open.get();
}

// What `with open(file_path, "rb") as f: f.read(size)` reads, through one
// descriptor: closed afterwards, or kept if this process holds the file.
Ref read_unheld(const FilePath& p, PyObject* file_path, PyObject* size) {
    py::check(PySys_Audit("open", "Osi", file_path, "r", O_RDONLY | O_CLOEXEC));
    struct stat st;
    int fd = open_regular(p, file_path, &st);
    if (fd < 0) raise_errno(p.path.get());
    Descriptor descriptor(fd, st);
    return read_at_start(descriptor.get(), size);
}

PyObject* validate_duckdb_file_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *file_path = args[1];
    Ref header = py::call(py::getattr(py::global(self, id::kw_struct), id::Struct), {fmt_header});
    FilePath p = file_path_of(file_path);
    struct stat st = refuse_unless_regular(p, file_path);
    refuse_blocking_wal(p.path.get());
    Ref size = py::getattr(header, id::size);
    // A file this process holds (a database it serves) is read through the
    // descriptor kept for it; any other through a descriptor of its own.
    int held = kept_held(st);
    bool own_descriptor = held < 0 && plain_size(size.get()) >= 0 && open_is_builtin(self);
    if (held < 0 && !own_descriptor) held = held_descriptor(p, file_path, st);
    Ref magic, storage_version;
    if (held >= 0 || own_descriptor) {
        Ref data = held >= 0 ? read_at_start(held, size.get()) : read_unheld(p, file_path, size.get());
        auto [m, v] = py::unpack<2>(py::call_method(header, id::unpack, {data}));
        magic = std::move(m);
        storage_version = std::move(v);
    } else {
        Ref manager = py::call(py::global(self, id::open), {file_path, id::rb});
        auto [m, v] = pyrt::with(
            manager.get(),
            [&](PyObject* f) {
                // The file opened may not be the one looked at: checked again.
                Ref fd = py::call_method(f, id::fileno);
                if (!S_ISREG(st_mode(id::fstat, fd.get()))) raise_os_error(EINVAL, msg_not_regular, file_path);
                Ref data = py::call_method(f, id::read, {size});
                return py::unpack<2>(py::call_method(header, id::unpack, {data}));
            },
            // A suppressed error leaves the names unbound, as in Python.
            []() -> std::array<Ref, 2> { py::raise(PyExc_UnboundLocalError, {msg_unbound_magic}); });
        magic = std::move(m);
        storage_version = std::move(v);
    }
    if (!py::truthy(py::getattr(cls, id::validate_header))) Py_RETURN_NONE;
    // magic != b"DUCK"; the bytes that unpack gives are compared in place.
    bool other_magic = PyBytes_CheckExact(magic.get())
                           ? PyBytes_GET_SIZE(magic.get()) != 4 || std::memcmp(PyBytes_AS_STRING(magic.get()), "DUCK", 4)
                           : py::compare(magic, py::steal(PyBytes_FromStringAndSize("DUCK", 4)), Py_NE);
    // The verdicts are raised by returning from the body, not thrown through
    // it: a file that is not a database is what the check is for, and an
    // unwinding would cost as much as the rest of the check.
    if (other_magic) {
        Ref invalid = py::global(self, id::DuckDBFileInvalid);
        return pyrt::raise(invalid.get(), {py::format(msg_invalid_file, {file_path}).get()});
    }
    if (py::compare(storage_version, py::getattr(cls, id::MAX_STORAGE_VERSION), Py_GT)) {
        Ref invalid = py::global(self, id::DuckDBFileInvalid);
        return pyrt::raise(invalid.get(), {py::format(msg_storage_version, {file_path}).get()});
    }
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ host check --

const pyrt::Name msg_invalid_for_db_debug{"Invalid DuckDB file {} for database {}."};
const pyrt::Name msg_cant_open{"Couldn't open DuckDB file for {} database. {}."};
const pyrt::Name msg_cant_open_debug{"Couldn't open DuckDB file {} for {} database. {}."};

// raise IOError(cls.invalid_file_msg), by returning from the body
PyObject* raise_invalid_file(Function* self, PyObject* cls) {
    Ref io_error = py::global(self, id::IOError);
    return pyrt::raise(io_error.get(), {py::getattr(cls, id::invalid_file_msg).get()});
}

// try:
//     cls.validate_duckdb_file(duckdb_file)
// except DuckDBFileInvalid: ...
// except Exception as e: ...
// The statement of pyrt::try_except written out: the check's verdict is what
// this function is for, so it is taken from the call's result and raised
// again by returning, with no unwinding of its own (each costs more than the
// rest of a refusal).  The clauses are tested in order, each class looked up
// only when the test reaches it, with the exception being handled from the
// test to the end of the handler, as the interpreter does.
PyObject* check_duckdb_valid_exist_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *duckdb_file = args[1], *db_id = args[2];
    PyObject* call_args[] = {cls, duckdb_file};
    Ref done = Ref::steal(PyObject_VectorcallMethod(id::validate_duckdb_file, call_args,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (done) Py_RETURN_NONE;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    pyrt::Handling handling(exc.get());
    PyObject* e = exc.get();
    if (pyrt::except_clause_matches(e, py::global(self, id::DuckDBFileInvalid))) {
        py::log(self, id::warning, py::format(msg_invalid_for_db, {db_id}));
        py::log(self, id::debug, py::format(msg_invalid_for_db_debug, {duckdb_file, db_id}));
        return raise_invalid_file(self, cls);
    }
    if (pyrt::except_clause_matches(e, py::global(self, id::Exception))) {
        Ref strerror = py::lookup_attr(e, id::strerror);
        Ref reason = strerror && py::truthy(strerror) ? std::move(strerror) : py::str(e);
        py::log(self, id::warning, py::format(msg_cant_open, {db_id, reason}));
        py::log(self, id::debug, py::format(msg_cant_open_debug, {duckdb_file, db_id, e}));
        return raise_invalid_file(self, cls);
    }
    PyErr_SetRaisedException(exc.release());
    return nullptr;
}

// ----------------------------------------------------------- access mode --

const pyrt::Name msg_multiprocess{
    "Running in multiprocess mode, all local DuckDB database access modes will be set to {}"};
const pyrt::Name msg_multiprocess_db{"Multiprocess mode - DuckDB database '{}' access mode is {}"};
const pyrt::Name msg_wal_path{"{}.wal"};
const pyrt::Name msg_not_writeable{"{} '{}' is not writeable, setting DuckDB database '{}' access mode to {}"};

// DuckDBFileAccessModes.<member>, and DuckDBFileAccessModes.RO.value
Ref access_mode(Function* self, PyObject* member) {
    return py::getattr(py::global(self, id::DuckDBFileAccessModes), member);
}
Ref read_only_value(Function* self) { return py::getattr(access_mode(self, id::RO), id::value); }

// os.path.<func>(path), and os.access(path, os.W_OK)
Ref os_path(Function* self, PyObject* func, PyObject* path) {
    return py::call_method(py::getattr(py::global(self, id::os), id::path), func, {path});
}
bool writeable(Function* self, PyObject* path) {
    Ref access = py::getattr(py::global(self, id::os), id::access);
    return py::truthy(py::call(access, {path, py::getattr(py::global(self, id::os), id::os_W_OK)}));
}

PyObject* set_dbfile_access_mode_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *duckdb_file = args[1], *db_id = args[2], *is_multiproc_mode = args[3];
    if (py::truthy(is_multiproc_mode)) {
        // Several worker processes cannot share a DuckDB file read-write.
        if (!py::truthy(py::getattr(cls, id::is_multiprocess_mode))) {
            py::setattr(cls, id::is_multiprocess_mode, Py_True);
            py::log(self, id::warning, py::format(msg_multiprocess, {read_only_value(self)}));
        }
        Ref read_only = access_mode(self, id::RO);
        py::setitem(py::getattr(cls, id::dbfile_access_modes), duckdb_file, read_only);
        py::log(self, id::warning, py::format(msg_multiprocess_db, {db_id, read_only_value(self)}));
        Py_RETURN_NONE;
    }

    Ref wal = py::format(msg_wal_path, {duckdb_file});
    Ref directory = os_path(self, id::dirname, duckdb_file);
    const struct {
        const pyrt::Name& kind;
        PyObject* path;
    } checked_paths[] = {{id::file, duckdb_file}, {id::file, wal.get()}, {id::directory, directory.get()}};
    // The mode is recorded once the file passed: a failed name leaves no
    // entry, so a retry is checked again and failures cannot fill the table.
    Ref mode = access_mode(self, id::RW);
    if (!py::truthy(os_path(self, id::exists, duckdb_file))) {
        py::log(self, id::warning, py::format(msg_invalid_for_db, {db_id}));
        Ref invalid = py::global(self, id::DuckDBFileInvalid);
        py::raise(invalid, {py::getattr(cls, id::invalid_file_msg)});
    }
    for (const auto& [kind, path] : checked_paths) {
        if (py::truthy(os_path(self, id::exists, path)) && !writeable(self, path)) {
            mode = access_mode(self, id::RO);
            py::log(self, id::warning,
                    py::format(msg_not_writeable,
                               {py::call_method(kind, id::capitalize), path, db_id, read_only_value(self)}));
        }
    }
    py::setitem(py::getattr(cls, id::dbfile_access_modes), duckdb_file, mode);
    Py_RETURN_NONE;
}

using pyrt::Check;

const pyrt::Param access_mode_params[] = {
    {.name = "cls"}, {.name = "duckdb_file"}, {.name = "db_id"}, {.name = "is_multiproc_mode"},
};
const pyrt::Param valid_exist_params[] = {
    {.name = "cls"},
    {.name = "duckdb_file", .annotation = "str", .check = Check::Str},
    {.name = "db_id", .annotation = "str", .check = Check::Str},
};
const pyrt::Param validate_params[] = {{.name = "cls"}, {.name = "file_path"}};

}  // namespace

const pyrt::FuncSpec _set_dbfile_access_mode = {
    .name = "_set_dbfile_access_mode",
    .qualname = "DuckDBVantrel._set_dbfile_access_mode",
    .doc = "Check that the database file, the write-ahead log (WAL) and the directory are\n"
           "writeable, and set the access mode to read-only if not; set read-only in\n"
           "multi-process mode.",
    .params = access_mode_params,
    .return_annotation = nullptr,
    .impl = set_dbfile_access_mode_impl,
};

const pyrt::FuncSpec check_duckdb_valid_exist = {
    .name = "check_duckdb_valid_exist",
    .qualname = "DuckDBVantrel.check_duckdb_valid_exist",
    .doc = nullptr,
    .params = valid_exist_params,
    .return_annotation = nullptr,
    .impl = check_duckdb_valid_exist_impl,
};

const pyrt::FuncSpec validate_duckdb_file = {
    .name = "validate_duckdb_file",
    .qualname = "DuckDBVantrel.validate_duckdb_file",
    .doc = "Check that a proper DuckDB file exists.\n\n"
           ":raises OSError: the file cannot be opened\n"
           ":raises DuckDBFileInvalid: the file is not a proper DuckDB file",
    .params = validate_params,
    .return_annotation = nullptr,
    .impl = validate_duckdb_file_impl,
};

}  // namespace vantrel
