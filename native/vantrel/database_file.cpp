// DuckDB database files: the header check and the access-mode decision.
#include "vantrel/vantrel.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vantrel {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// Warned by check_duckdb_valid_exist and _set_dbfile_access_mode alike.
const pyrt::Name msg_invalid_for_db{"Invalid DuckDB file for database {}."};

// ---------------------------------------------------------------- header --

const pyrt::Name msg_not_regular{"Not a regular file"};

// os.<func>(arg).st_mode, with the os module imported (not the module
// global, which tests replace with stand-ins for the access checks).
long st_mode(PyObject* func, PyObject* arg) {
    Ref os = py::steal(PyImport_ImportModule("os"));
    Ref mode = py::getattr(py::call_method(os, func, {arg}), id::st_mode);
    long value = PyLong_AsLong(mode.get());
    if (value == -1 && PyErr_Occurred()) pyrt::throw_error();
    return value;
}

// OSError(errno, text, file_path), which picks the subclass for errno as
// the interpreter's own errors do.
[[noreturn]] void raise_os_error(int code, py::Arg text, PyObject* file_path) {
    py::raise(PyExc_OSError, {py::integer(code), text, file_path});
}

// Only a regular file is opened: a FIFO, a terminal or /proc/self/fd/N would
// block the read for ever, a device may act on being opened.  The errors
// for a missing file and a directory are the ones opening would give.
void refuse_unless_regular(PyObject* file_path) {
    Ref path = py::call_method(py::steal(PyImport_ImportModule("os")), id::fspath, {file_path});
    long mode = st_mode(id::stat, path.get());
    if (S_ISREG(mode)) return;
    if (S_ISDIR(mode)) {
        // os.strerror(EISDIR)
        raise_os_error(EISDIR, py::steal(PyUnicode_DecodeLocale(std::strerror(EISDIR), "surrogateescape")), file_path);
    }
    raise_os_error(EINVAL, msg_not_regular, file_path);
}

const pyrt::Name fmt_header{"<8x4sQ"};
const pyrt::Name msg_unbound_magic{"cannot access local variable 'magic' where it is not associated with a value"};
const pyrt::Name msg_invalid_file{"Invalid DuckDB file {}"};
const pyrt::Name msg_storage_version{"Storage version for DuckDB file {} must be for v1.4x or less"};

PyObject* validate_duckdb_file_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *file_path = args[1];
    Ref header = py::call(py::getattr(py::global(self, id::kw_struct), id::Struct), {fmt_header});
    refuse_unless_regular(file_path);
    Ref manager = py::call(py::global(self, id::open), {file_path, id::rb});
    auto [magic, storage_version] = pyrt::with(
        manager.get(),
        [&](PyObject* f) {
            // The file opened may not be the one looked at: checked again.
            Ref fd = py::call_method(f, id::fileno);
            if (!S_ISREG(st_mode(id::fstat, fd.get()))) raise_os_error(EINVAL, msg_not_regular, file_path);
            Ref data = py::call_method(f, id::read, {py::getattr(header, id::size)});
            return py::unpack<2>(py::call_method(header, id::unpack, {data}));
        },
        // A suppressed error leaves the names unbound, as in Python.
        []() -> std::array<Ref, 2> { py::raise(PyExc_UnboundLocalError, {msg_unbound_magic}); });
    if (!py::truthy(py::getattr(cls, id::validate_header))) Py_RETURN_NONE;
    if (py::compare(magic, py::steal(PyBytes_FromStringAndSize("DUCK", 4)), Py_NE)) {
        Ref invalid = py::global(self, id::DuckDBFileInvalid);
        py::raise(invalid, {py::format(msg_invalid_file, {file_path})});
    }
    if (py::compare(storage_version, py::getattr(cls, id::MAX_STORAGE_VERSION), Py_GT)) {
        Ref invalid = py::global(self, id::DuckDBFileInvalid);
        py::raise(invalid, {py::format(msg_storage_version, {file_path})});
    }
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ host check --

const pyrt::Name msg_invalid_for_db_debug{"Invalid DuckDB file {} for database {}."};
const pyrt::Name msg_cant_open{"Couldn't open DuckDB file for {} database. {}."};
const pyrt::Name msg_cant_open_debug{"Couldn't open DuckDB file {} for {} database. {}."};

// raise IOError(cls.invalid_file_msg)
[[noreturn]] void raise_invalid_file(Function* self, PyObject* cls) {
    Ref io_error = py::global(self, id::IOError);
    py::raise(io_error, {py::getattr(cls, id::invalid_file_msg)});
}

PyObject* check_duckdb_valid_exist_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *duckdb_file = args[1], *db_id = args[2];
    pyrt::try_except(
        [&] { py::call_method(cls, id::validate_duckdb_file, {duckdb_file}); },
        [&] { return py::global(self, id::DuckDBFileInvalid); },
        [&](PyObject*) {
            py::log(self, id::warning, py::format(msg_invalid_for_db, {db_id}));
            py::log(self, id::debug, py::format(msg_invalid_for_db_debug, {duckdb_file, db_id}));
            raise_invalid_file(self, cls);
        },
        [&] { return py::global(self, id::Exception); },
        [&](PyObject* e) {
            Ref strerror = py::lookup_attr(e, id::strerror);
            Ref reason = strerror && py::truthy(strerror) ? std::move(strerror) : py::str(e);
            py::log(self, id::warning, py::format(msg_cant_open, {db_id, reason}));
            py::log(self, id::debug, py::format(msg_cant_open_debug, {duckdb_file, db_id, e}));
            raise_invalid_file(self, cls);
        });
    Py_RETURN_NONE;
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
