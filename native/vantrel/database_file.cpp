// DuckDB database files: the header check and the access-mode decision.
#include "vantrel/vantrel.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vantrel {
namespace {

using pyrt::Name;
using pyrt::Ref;
using pyrt::Function;

const Name n_struct{"struct"};
const Name n_Struct{"Struct"};
const Name n_header_format{"<8x4sQ"};
const Name n_open{"open"};
const Name n_rb{"rb"};
const Name n_enter{"__enter__"};
const Name n_exit{"__exit__"};
const Name n_read{"read"};
const Name n_size{"size"};
const Name n_unpack{"unpack"};
const Name n_validate_header{"validate_header"};
const Name n_MAX_STORAGE_VERSION{"MAX_STORAGE_VERSION"};
const Name n_DuckDBFileInvalid{"DuckDBFileInvalid"};
const Name n_DuckDBFileAccessModes{"DuckDBFileAccessModes"};
const Name n_RO{"RO"};
const Name n_RW{"RW"};
const Name n_value{"value"};
const Name n_validate_duckdb_file{"validate_duckdb_file"};
const Name n_invalid_file_msg{"invalid_file_msg"};
const Name n_is_multiprocess_mode{"is_multiprocess_mode"};
const Name n_dbfile_access_modes{"dbfile_access_modes"};
const Name n_Exception{"Exception"};
const Name n_IOError{"IOError"};
const Name n_strerror{"strerror"};
const Name n_warning{"warning"};
const Name n_debug{"debug"};
const Name n_os{"os"};
const Name n_path{"path"};
const Name n_exists{"exists"};
const Name n_dirname{"dirname"};
const Name n_access{"access"};
const Name n_W_OK{"W_OK"};
const Name n_capitalize{"capitalize"};
const Name n_file{"file"};
const Name n_directory{"directory"};

const Name msg_invalid_file{"Invalid DuckDB file {}"};
const Name msg_storage_version{"Storage version for DuckDB file {} must be for v1.4x or less"};
const Name msg_invalid_for_db{"Invalid DuckDB file for database {}."};
const Name msg_invalid_for_db_debug{"Invalid DuckDB file {} for database {}."};
const Name msg_cant_open{"Couldn't open DuckDB file for {} database. {}."};
const Name msg_cant_open_debug{"Couldn't open DuckDB file {} for {} database. {}."};
const Name msg_wal_path{"{}.wal"};
const Name msg_multiprocess{
    "Running in multiprocess mode, all local DuckDB database access modes will be set to {}"};
const Name msg_multiprocess_db{"Multiprocess mode - DuckDB database '{}' access mode is {}"};
const Name msg_not_writeable{
    "{} '{}' is not writeable, setting DuckDB database '{}' access mode to {}"};

// ---------------------------------------------------------------- header --

const Name n_stat{"stat"};
const Name n_fstat{"fstat"};
const Name n_fspath{"fspath"};
const Name n_fileno{"fileno"};
const Name n_st_mode{"st_mode"};
const Name msg_not_regular{"Not a regular file"};

// The file type bits of os.stat / os.fstat, the os module imported (not the
// module global, which tests replace with stand-ins for the access checks).
bool stat_mode(const Name& func, PyObject* arg, long* mode) {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref result = os ? pyrt::call_method(os.get(), func, {arg}) : Ref{};
    Ref st_mode = result ? pyrt::getattr(result.get(), n_st_mode) : Ref{};
    if (!st_mode) return false;
    *mode = PyLong_AsLong(st_mode.get());
    return !(*mode == -1 && PyErr_Occurred());
}

// OSError(errno, text, file_path), which picks the subclass for errno as
// the interpreter's own errors do.
std::nullptr_t raise_os_error(int code, PyObject* text, PyObject* file_path) {
    Ref error = Ref::steal(PyObject_CallFunction(PyExc_OSError, "iOO", code, text, file_path));
    return error ? pyrt::raise_object(error.get()) : nullptr;
}

// Only a regular file is opened: a FIFO, a terminal or /proc/self/fd/N would
// block the read for ever, a device may act on being opened.  The errors
// for a missing file and a directory are the ones opening would give.
bool refuse_unless_regular(PyObject* file_path) {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref path = os ? pyrt::call_method(os.get(), n_fspath, {file_path}) : Ref{};
    long mode;
    if (!path || !stat_mode(n_stat, path.get(), &mode)) return false;
    if (S_ISREG(mode)) return true;
    if (S_ISDIR(mode)) {
        Ref text = Ref::steal(PyUnicode_DecodeLocale(std::strerror(EISDIR), "surrogateescape"));
        if (text) raise_os_error(EISDIR, text.get(), file_path);
        return false;
    }
    raise_os_error(EINVAL, msg_not_regular, file_path);
    return false;
}


// `with open(file_path, "rb") as f: magic, version = header.unpack(f.read(header.size))`
bool read_header(Function* self, PyObject* file_path, PyObject* header, Ref* magic, Ref* version) {
    Ref open = pyrt::global_ref(self, n_open);
    if (!open) return false;
    Ref mgr = pyrt::call(open.get(), {file_path, n_rb});
    if (!mgr) return false;
    PyObject* mgr_type = reinterpret_cast<PyObject*>(Py_TYPE(mgr.get()));
    Ref enter, exit;
    if (pyrt::lookup_attr(mgr_type, n_enter, &enter) < 0) return false;
    if (pyrt::lookup_attr(mgr_type, n_exit, &exit) < 0) return false;
    if (!enter || !exit) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(mgr.get())->tp_name);
        return false;
    }
    Ref f = pyrt::call(enter.get(), {mgr.get()});
    if (!f) return false;

    Ref values;
    {
        // The file opened may not be the one looked at: checked again.
        Ref fd = pyrt::call_method(f.get(), n_fileno, {});
        long mode = 0;
        bool regular = fd && stat_mode(n_fstat, fd.get(), &mode);
        if (regular && !S_ISREG(mode)) {
            raise_os_error(EINVAL, msg_not_regular, file_path);
            regular = false;
        }
        Ref size = regular ? pyrt::getattr(header, n_size) : Ref{};
        Ref data = size ? pyrt::call_method(f.get(), n_read, {size.get()}) : Ref{};
        values = data ? pyrt::call_method(header, n_unpack, {data.get()}) : Ref{};
        if (values) {
            Ref items = Ref::steal(PySequence_Tuple(values.get()));
            if (items && PyTuple_GET_SIZE(items.get()) != 2) {
                Py_ssize_t n = PyTuple_GET_SIZE(items.get());
                if (n > 2) {
                    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
                } else {
                    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
                }
                items = Ref{};
            }
            if (items) {
                *magic = Ref::borrow(PyTuple_GET_ITEM(items.get(), 0));
                *version = Ref::borrow(PyTuple_GET_ITEM(items.get(), 1));
            }
            values = std::move(items);
        }
    }
    if (!values) {
        // The block raised: __exit__ sees the exception and may suppress it.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
        PyObject* exc_type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
        Ref suppressed;
        {
            pyrt::Handling handling(exc.get());
            suppressed = pyrt::call(exit.get(), {mgr.get(), exc_type, exc.get(), tb ? tb.get() : Py_None});
        }
        if (!suppressed) return false;
        int r = pyrt::truthy(suppressed.get());
        if (r < 0) return false;
        if (r) {
            // Suppressed: the names stay unbound, as in Python.
            PyErr_SetString(PyExc_UnboundLocalError,
                            "cannot access local variable 'magic' where it is not associated with a value");
            return false;
        }
        PyErr_SetRaisedException(exc.release());
        return false;
    }
    Ref done = pyrt::call(exit.get(), {mgr.get(), Py_None, Py_None, Py_None});
    return static_cast<bool>(done);
}

PyObject* validate_duckdb_file_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* file_path = args[1];

    Ref struct_mod = pyrt::global_ref(self, n_struct);
    if (!struct_mod) return nullptr;
    Ref struct_cls = pyrt::getattr(struct_mod.get(), n_Struct);
    if (!struct_cls) return nullptr;
    Ref header = pyrt::call(struct_cls.get(), {n_header_format});
    if (!header) return nullptr;

    Ref magic, version;
    if (!refuse_unless_regular(file_path)) return nullptr;
    if (!read_header(self, file_path, header.get(), &magic, &version)) return nullptr;

    Ref check = pyrt::getattr(cls, n_validate_header);
    if (!check) return nullptr;
    int on = pyrt::truthy(check.get());
    if (on < 0) return nullptr;
    if (!on) Py_RETURN_NONE;

    Ref duck = Ref::steal(PyBytes_FromStringAndSize("DUCK", 4));
    if (!duck) return nullptr;
    int differs = PyObject_RichCompareBool(magic.get(), duck.get(), Py_NE);
    if (differs < 0) return nullptr;
    if (differs) {
        Ref cls_invalid = pyrt::global_ref(self, n_DuckDBFileInvalid);
        Ref msg = cls_invalid ? pyrt::format(msg_invalid_file, {file_path}) : Ref{};
        return msg ? pyrt::raise(cls_invalid.get(), {msg.get()}) : nullptr;
    }
    Ref max_version = pyrt::getattr(cls, n_MAX_STORAGE_VERSION);
    if (!max_version) return nullptr;
    int too_new = PyObject_RichCompareBool(version.get(), max_version.get(), Py_GT);
    if (too_new < 0) return nullptr;
    if (too_new) {
        Ref cls_invalid = pyrt::global_ref(self, n_DuckDBFileInvalid);
        Ref msg = cls_invalid ? pyrt::format(msg_storage_version, {file_path}) : Ref{};
        return msg ? pyrt::raise(cls_invalid.get(), {msg.get()}) : nullptr;
    }
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ host check --

// The `except` clause's class, looked up when the clause is tested.
int exception_matches(Function* self, PyObject* exc, const Name& clause) {
    Ref cls = pyrt::global_ref(self, clause);
    if (!cls) return -1;
    return PyErr_GivenExceptionMatches(exc, cls.get());
}

PyObject* raise_invalid_file(Function* self, PyObject* cls) {
    Ref io_error = pyrt::global_ref(self, n_IOError);
    if (!io_error) return nullptr;
    Ref msg = pyrt::getattr(cls, n_invalid_file_msg);
    return msg ? pyrt::raise(io_error.get(), {msg.get()}) : nullptr;
}

PyObject* check_duckdb_valid_exist_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* duckdb_file = args[1];
    PyObject* db_id = args[2];

    Ref result = pyrt::call_method(cls, n_validate_duckdb_file, {duckdb_file});
    if (result) Py_RETURN_NONE;

    // As in an except clause, the caught exception is the handled one while
    // the clauses are tested and while a handler runs.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    pyrt::Handling handling(exc.get());
    int invalid = exception_matches(self, exc.get(), n_DuckDBFileInvalid);
    if (invalid < 0) return nullptr;
    if (invalid) {
        Ref warn = pyrt::format(msg_invalid_for_db, {db_id});
        if (!warn || !pyrt::log(self, n_warning, warn.get())) return nullptr;
        Ref debug = pyrt::format(msg_invalid_for_db_debug, {duckdb_file, db_id});
        if (!debug || !pyrt::log(self, n_debug, debug.get())) return nullptr;
        return raise_invalid_file(self, cls);
    }
    int other = exception_matches(self, exc.get(), n_Exception);
    if (other < 0) return nullptr;
    if (!other) {
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    // e.strerror if hasattr(e, "strerror") and e.strerror else str(e)
    Ref reason;
    Ref strerror;
    int has = pyrt::lookup_attr(exc.get(), n_strerror, &strerror);
    if (has < 0) return nullptr;
    if (has) {
        strerror = pyrt::getattr(exc.get(), n_strerror);
        if (!strerror) return nullptr;
        int t = pyrt::truthy(strerror.get());
        if (t < 0) return nullptr;
        if (t) reason = std::move(strerror);
    }
    if (!reason) {
        reason = pyrt::str(exc.get());
        if (!reason) return nullptr;
    }
    Ref warn = pyrt::format(msg_cant_open, {db_id, reason.get()});
    if (!warn || !pyrt::log(self, n_warning, warn.get())) return nullptr;
    Ref debug = pyrt::format(msg_cant_open_debug, {duckdb_file, db_id, exc.get()});
    if (!debug || !pyrt::log(self, n_debug, debug.get())) return nullptr;
    return raise_invalid_file(self, cls);
}

// ----------------------------------------------------------- access mode --

Ref access_mode(Function* self, const Name& member) {
    Ref modes = pyrt::global_ref(self, n_DuckDBFileAccessModes);
    return modes ? pyrt::getattr(modes.get(), member) : Ref{};
}

bool store_mode(Function* self, PyObject* cls, PyObject* duckdb_file, const Name& member) {
    Ref table = pyrt::getattr(cls, n_dbfile_access_modes);
    if (!table) return false;
    Ref mode = access_mode(self, member);
    return mode && PyObject_SetItem(table.get(), duckdb_file, mode.get()) == 0;
}

Ref read_only_value(Function* self) {
    Ref mode = access_mode(self, n_RO);
    return mode ? pyrt::getattr(mode.get(), n_value) : Ref{};
}

Ref os_path(Function* self) {
    Ref os = pyrt::global_ref(self, n_os);
    return os ? pyrt::getattr(os.get(), n_path) : Ref{};
}

// os.path.exists(path): -1 on error.
int path_exists(Function* self, PyObject* path) {
    Ref ospath = os_path(self);
    if (!ospath) return -1;
    Ref r = pyrt::call_method(ospath.get(), n_exists, {path});
    return r ? pyrt::truthy(r.get()) : -1;
}

// os.access(path, os.W_OK): -1 on error.
int path_writeable(Function* self, PyObject* path) {
    Ref os = pyrt::global_ref(self, n_os);
    if (!os) return -1;
    Ref access = pyrt::getattr(os.get(), n_access);
    if (!access) return -1;
    Ref os_again = pyrt::global_ref(self, n_os);
    if (!os_again) return -1;
    Ref w_ok = pyrt::getattr(os_again.get(), n_W_OK);
    if (!w_ok) return -1;
    Ref r = pyrt::call(access.get(), {path, w_ok.get()});
    return r ? pyrt::truthy(r.get()) : -1;
}

PyObject* set_dbfile_access_mode_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* duckdb_file = args[1];
    PyObject* db_id = args[2];

    int multiproc = pyrt::truthy(args[3]);
    if (multiproc < 0) return nullptr;
    if (multiproc) {
        Ref flag = pyrt::getattr(cls, n_is_multiprocess_mode);
        if (!flag) return nullptr;
        int already = pyrt::truthy(flag.get());
        if (already < 0) return nullptr;
        if (!already) {
            if (PyObject_SetAttr(cls, n_is_multiprocess_mode, Py_True) < 0) return nullptr;
            Ref ro = read_only_value(self);
            Ref msg = ro ? pyrt::format(msg_multiprocess, {ro.get()}) : Ref{};
            if (!msg || !pyrt::log(self, n_warning, msg.get())) return nullptr;
        }
        if (!store_mode(self, cls, duckdb_file, n_RO)) return nullptr;
        Ref ro = read_only_value(self);
        Ref msg = ro ? pyrt::format(msg_multiprocess_db, {db_id, ro.get()}) : Ref{};
        if (!msg || !pyrt::log(self, n_warning, msg.get())) return nullptr;
        Py_RETURN_NONE;
    }

    // The checked paths, the directory computed before anything else.
    Ref wal = pyrt::format(msg_wal_path, {duckdb_file});
    if (!wal) return nullptr;
    Ref ospath = os_path(self);
    if (!ospath) return nullptr;
    Ref directory = pyrt::call_method(ospath.get(), n_dirname, {duckdb_file});
    if (!directory) return nullptr;
    struct Checked {
        const Name& kind;
        PyObject* path;
    };
    const Checked checked[] = {{n_file, duckdb_file}, {n_file, wal.get()}, {n_directory, directory.get()}};

    // The mode is recorded once the file passed: a failed name leaves no
    // entry, so a retry is checked again and failures cannot fill the table.
    const Name* mode = &n_RW;
    int exists = path_exists(self, duckdb_file);
    if (exists < 0) return nullptr;
    if (!exists) {
        Ref msg = pyrt::format(msg_invalid_for_db, {db_id});
        if (!msg || !pyrt::log(self, n_warning, msg.get())) return nullptr;
        Ref cls_invalid = pyrt::global_ref(self, n_DuckDBFileInvalid);
        Ref text = cls_invalid ? pyrt::getattr(cls, n_invalid_file_msg) : Ref{};
        return text ? pyrt::raise(cls_invalid.get(), {text.get()}) : nullptr;
    }
    for (const Checked& c : checked) {
        int found = path_exists(self, c.path);
        if (found < 0) return nullptr;
        if (!found) continue;
        int writeable = path_writeable(self, c.path);
        if (writeable < 0) return nullptr;
        if (writeable) continue;
        mode = &n_RO;
        Ref kind = pyrt::call_method(c.kind, n_capitalize, {});
        Ref ro = kind ? read_only_value(self) : Ref{};
        Ref msg = ro ? pyrt::format(msg_not_writeable, {kind.get(), c.path, db_id, ro.get()}) : Ref{};
        if (!msg || !pyrt::log(self, n_warning, msg.get())) return nullptr;
    }
    if (!store_mode(self, cls, duckdb_file, *mode)) return nullptr;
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
