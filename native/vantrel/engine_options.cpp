// Engine options for DuckDB databases and the lock-down of their DuckDB
// configuration.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Check;
using pyrt::Default;
using pyrt::Function;
using pyrt::Kind;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

const pyrt::Name msg_connect_argument{"DuckDB connect argument '{}' for database '{}' in INI is not allowed"};

// duckdb_engine hands every other connect argument to duckdb.connect or acts
// on it (a database in place of the checked one, extensions to LOAD, file
// systems, a query in place of the connection string's), so only the DuckDB
// configuration may come from the INI settings, and the statement timeout,
// checked before.
void check_connect_args(Function* self, py::Arg connect_args, PyObject* db_id) {
    Ref keys = py::list_of(connect_args);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (PyUnicode_CheckExact(key) && (PyUnicode_CompareWithASCIIString(key, "config") == 0 ||
                                          PyUnicode_CompareWithASCIIString(key, "statement_timeout") == 0)) {
            continue;
        }
        Ref error = py::global(self, id::DatabaseConnectionError);
        py::raise(error, {py::format(msg_connect_argument, {key, db_id})});
    }
}

// ------------------------------------------------------ statement timeout --

const pyrt::Name msg_statement_timeout{
    "DuckDB statement_timeout '{}' for database '{}' in INI must be a number of seconds from {} to {}"};

// The INI's sqlalchemy_vlm.duckdb.statement_timeout arrives as an engine
// option, which create_engine would refuse: checked here, it goes to the
// connect arguments, where the patched connect takes it (a second pass finds
// it there).
void carry_statement_timeout(Function* self, PyObject* engine_kwargs, PyObject* connect_args, PyObject* db_id) {
    Ref given = py::call_method(connect_args, id::pop, {id::statement_timeout, Py_None});
    Ref value = py::call_method(engine_kwargs, id::pop, {id::statement_timeout, given});
    if (value.get() == Py_None) return;
    auto [low, high] = py::import_from(self->globals, "velmora.dbproxies.duckdb_vlm.constants",
                                       {"STATEMENT_TIMEOUT_MIN", "STATEMENT_TIMEOUT_MAX"});
    Ref seconds = Ref::none();
    PyObject* v = value.get();
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v)) {
        seconds = pyrt::try_except(
            [&] { return py::call(py::global(self, id::kw_float), {value}); },
            [&] { return py::tuple({py::global(self, id::ValueError), py::global(self, id::OverflowError)}); },
            [](PyObject*) { return Ref::none(); });
    }
    if (seconds.get() == Py_None || !py::compare(low, seconds, Py_LE) || !py::compare(seconds, high, Py_LE)) {
        Ref error = py::global(self, id::DatabaseConnectionError);
        py::raise(error, {py::format(msg_statement_timeout, {value, db_id, low, high})});
    }
    py::setitem(connect_args, id::statement_timeout, seconds);
}

// DuckDBFileAccessModes.RW.value
Ref read_write_value(Function* self) {
    return py::getattr(py::getattr(py::global(self, id::DuckDBFileAccessModes), id::RW), id::value);
}

const pyrt::Name msg_forbidden_prefix{"The '{}:' prefix is not allowed in a connection string"};
// DuckDB's own default is 90% of the free disk.
const pyrt::Name default_max_temp_directory_size{"1GiB"};
const pyrt::Name msg_override_external_access{
    "Overriding DuckDB config option 'enable_external_access' for database '{}' in INI, setting to false"};
const pyrt::Name msg_override_lock{
    "Overriding DuckDB config option 'lock_configuration' for database '{}' in INI, setting to true"};

// def set_duckdb_engine_kwargs__restrict_config(cls, engine_kwargs, db_id, ini_settings, db_name):
PyObject* restrict_config_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *engine_kwargs = args[1], *db_id = args[2], *ini_settings = args[3], *db_name = args[4];
    Ref vlm_settings = py::getitem(ini_settings, id::vlm_settings);
    Ref connect_args = py::call_method(engine_kwargs, id::setdefault, {id::connect_args, py::dict()});
    Ref config = py::call_method(connect_args, id::setdefault, {id::config, py::dict()});

    // Such a name would reach another engine, a catalog or remote storage.
    if (dbname_has_prefix(self, db_name, id::FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES)) {
        Ref pfx = py::getitem(py::call_method(db_name, id::split, {id::colon}), 0);
        Ref error = py::global(self, id::DatabaseConnectionError);
        py::raise(error, {py::format(msg_forbidden_prefix, {pfx})});
    }
    bool motherduck = dbname_has_prefix(self, db_name, id::MOTHERDUCK_DB_PREFIX);
    // What the INI gave must pass the allow-list before anything is decided
    // for the database; the forced entries are set below whatever they hold.
    carry_statement_timeout(self, engine_kwargs, connect_args.get(), db_id);
    check_connect_args(self, connect_args, db_id);
    check_duckdb_settings(self, config, motherduck, SettingsSource::Ini, db_id);
    if (motherduck) {
        // MotherDuck needs the network; SaaS mode keeps it off local files.
        py::setitem(config, id::saas_mode, Py_True);
        py::setitem(config, id::enable_external_access, Py_True);
        py::setitem(config, id::access_mode, read_write_value(self));
    } else {
        py::call_method(config, id::pop, {id::saas_mode, Py_None});
        if (py::truthy(py::call_method(config, id::get, {id::enable_external_access, Py_None}))) {
            py::log(self, id::warning, py::format(msg_override_external_access, {db_id}));
        }
        py::setitem(config, id::enable_external_access, Py_False);

        // Spills of a read-write database go to a directory beside it; the
        // INI may set another bound (checked above).
        if (!py::contains(config, id::max_temp_directory_size)) {
            py::setitem(config, id::max_temp_directory_size, default_max_temp_directory_size);
        }
        if (is_inmemory(self, cls, db_name)) {
            py::setitem(config, id::access_mode, read_write_value(self));
        } else {
            // The file the name gives, as a connection string opens it: its
            // query is not part of the path.
            Ref db_file = py::getitem(py::call_method(db_name, id::partition, {id::question_mark}), 0);
            // The access mode of a file is decided once per process.
            if (!py::contains(py::getattr(cls, id::dbfile_access_modes), db_file)) {
                Ref proc_uids = py::list();
                if (py::contains(vlm_settings, id::process_registry)) {
                    proc_uids = py::getattr(py::getitem(vlm_settings, id::process_registry), id::proc_uids);
                }
                bool is_multiproc_mode =
                    py::truthy(proc_uids) &&
                    py::compare(py::call(py::global(self, id::len), {proc_uids}), py::integer(1), Py_GT);
                py::call_method(cls, id::_set_dbfile_access_mode, {db_file, db_id, Ref::boolean(is_multiproc_mode)});
            }
            py::setitem(engine_kwargs, id::poolclass, py::global(self, id::NullPool));
            Ref mode = py::getitem(py::getattr(cls, id::dbfile_access_modes), db_file);
            py::setitem(config, id::access_mode, py::getattr(mode, id::value));
        }
    }

    if (py::truthy(py::call_method(config, id::get, {id::lock_configuration, Py_None}))) {
        py::log(self, id::warning, py::format(msg_override_lock, {db_id}));
    }
    py::setitem(config, id::lock_configuration, Py_True);
    return Py_NewRef(engine_kwargs);
}

constexpr const char* get_engine_kwargs_freevars[] = {"__class__"};

// def get_engine_kwargs(cls, db_type: str, db_id: str, ini_settings: dict, is_streaming: bool = False,
//                       db_name: str = None, **kwargs) -> dict:
PyObject* get_engine_kwargs_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *db_type = args[1], *db_id = args[2], *ini_settings = args[3], *kwargs = args[6];

    // super().get_engine_kwargs(db_type, db_id, ini_settings, **kwargs)
    Ref base = py::call(reinterpret_cast<PyObject*>(&PySuper_Type),
                        {py::cell(self, {get_engine_kwargs_freevars, "__class__"}), cls});
    Ref method = py::getattr(base, id::get_engine_kwargs);
    Ref positional = py::tuple({db_type, db_id, ini_settings});
    Ref engine_kwargs =
        py::steal(PyObject_Call(method.get(), positional.get(), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));

    Ref db_name = Ref::borrow(args[5]);
    if (!py::truthy(db_name)) {
        Ref storage = py::getitem(py::getitem(ini_settings, id::vlm_settings), id::config_storage);
        db_name = py::getattr(py::getitem(py::getattr(storage, id::databases), db_id), id::db_name);
        // The stored name must meet the parameter's own type rule.
        py::check(pyrt::check_exact(db_name.get(), &PyUnicode_Type, "db_name", true));
    }
    engine_kwargs = py::call_method(cls, id::set_duckdb_engine_kwargs_restrict_config,
                                    {engine_kwargs, db_id, ini_settings, db_name});
    PyObject* result = engine_kwargs.get();
    if (!PyDict_CheckExact(result) && result != Py_None) {
        // type(x).__name__: tp_name of a built-in type carries its module.
        Ref type_name = py::steal(PyType_GetName(Py_TYPE(result)));
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200U", "dict", type_name.get());
        pyrt::throw_error();
    }
    return engine_kwargs.release();
}

const pyrt::Param restrict_params[] = {
    {.name = "cls"}, {.name = "engine_kwargs"}, {.name = "db_id"}, {.name = "ini_settings"}, {.name = "db_name"},
};

const pyrt::Param engine_kwargs_params[] = {
    {.name = "cls"},
    {.name = "db_type", .annotation = "str", .check = Check::Str},
    {.name = "db_id", .annotation = "str", .check = Check::Str},
    {.name = "ini_settings", .annotation = "dict", .check = Check::Dict},
    {.name = "is_streaming", .annotation = "bool", .dflt = Default::False},
    {.name = "db_name", .annotation = "str", .check = Check::Str, .dflt = Default::None},
    {.name = "kwargs", .kind = Kind::VarKeyword},
};

}  // namespace

const pyrt::FuncSpec set_duckdb_engine_kwargs__restrict_config = {
    .name = "set_duckdb_engine_kwargs__restrict_config",
    .qualname = "DuckDBVantrel.set_duckdb_engine_kwargs__restrict_config",
    .doc = "Lock down the DuckDB connection configuration to prevent local file access.",
    .params = restrict_params,
    .return_annotation = nullptr,
    .impl = restrict_config_impl,
};

const pyrt::FuncSpec get_engine_kwargs = {
    .name = "get_engine_kwargs",
    .qualname = "DuckDBVantrel.get_engine_kwargs",
    .doc = nullptr,
    .params = engine_kwargs_params,
    .return_annotation = "dict",
    .impl = get_engine_kwargs_impl,
    .freevars = get_engine_kwargs_freevars,
};

}  // namespace vantrel
