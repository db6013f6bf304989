// Engine options for DuckDB databases and the lock-down of their DuckDB
// configuration.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Check;
using pyrt::Default;
using pyrt::Function;
using pyrt::Kind;
using pyrt::Name;
using pyrt::Ref;

const Name n_vlm_settings{"vlm_settings"};
const Name n_config_storage{"config_storage"};
const Name n_databases{"databases"};
const Name n_db_name{"db_name"};
const Name n_process_registry{"process_registry"};
const Name n_proc_uids{"proc_uids"};
const Name n_connect_args{"connect_args"};
const Name n_config{"config"};
const Name n_poolclass{"poolclass"};
const Name n_saas_mode{"saas_mode"};
const Name n_enable_external_access{"enable_external_access"};
const Name n_access_mode{"access_mode"};
const Name n_lock_configuration{"lock_configuration"};
const Name n_setdefault{"setdefault"};
const Name n_get{"get"};
const Name n_pop{"pop"};
const Name n_split{"split"};
const Name n_colon{":"};
const Name n_value{"value"};
const Name n_RW{"RW"};
const Name n_warning{"warning"};
const Name n_inmemory_db_prefix{"inmemory_db_prefix"};
const Name n_dbfile_access_modes{"dbfile_access_modes"};
const Name n_set_dbfile_access_mode{"_set_dbfile_access_mode"};
const Name n_get_engine_kwargs{"get_engine_kwargs"};
const Name n_set_duckdb_engine_kwargs__restrict_config{"set_duckdb_engine_kwargs__restrict_config"};
const Name n_case_sensitive_db{"case_sensitive_db"};

// Module globals, looked up on each call.
const Name n_check_dbname_prefix{"check_dbname_prefix"};
const Name n_FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES{"FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES"};
const Name n_MOTHERDUCK_DB_PREFIX{"MOTHERDUCK_DB_PREFIX"};
const Name n_DatabaseConnectionError{"DatabaseConnectionError"};
const Name n_DuckDBFileAccessModes{"DuckDBFileAccessModes"};
const Name n_NullPool{"NullPool"};
const Name n_len{"len"};

const Name msg_forbidden_prefix{"The '{}:' prefix is not allowed in a connection string"};
const Name msg_override_external_access{
    "Overriding DuckDB config option 'enable_external_access' for database '{}' in INI, setting to false"};
const Name msg_connect_argument{"DuckDB connect argument '{}' for database '{}' in INI is not allowed"};
const Name msg_override_lock{
    "Overriding DuckDB config option 'lock_configuration' for database '{}' in INI, setting to true"};

// ------------------------------------------------------------- helpers --

// duckdb_engine hands every other connect argument to duckdb.connect or acts
// on it (a database in place of the checked one, extensions to LOAD, file
// systems, a query in place of the connection string's), so only the DuckDB
// configuration may come from the INI settings.
bool check_connect_args(Function* self, PyObject* connect_args, PyObject* db_id) {
    Ref keys = Ref::steal(PySequence_List(connect_args));
    if (!keys) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, "config") == 0) continue;
        Ref error = pyrt::global_ref(self, n_DatabaseConnectionError);
        Ref message = error ? pyrt::format(msg_connect_argument, {key, db_id}) : Ref{};
        if (message) pyrt::raise(error.get(), {message.get()});
        return false;
    }
    return true;
}

// check_dbname_prefix(db_name, <module global>), both looked up now.
int has_prefix(Function* self, PyObject* db_name, const Name& prefix_global) {
    Ref check = pyrt::global_ref(self, n_check_dbname_prefix);
    Ref prefix = check ? pyrt::global_ref(self, prefix_global) : Ref{};
    Ref r = prefix ? pyrt::call(check.get(), {db_name, prefix.get()}) : Ref{};
    return r ? pyrt::truthy(r.get()) : -1;
}

int is_inmemory(Function* self, PyObject* cls, PyObject* db_name) {
    Ref check = pyrt::global_ref(self, n_check_dbname_prefix);
    Ref prefix = check ? pyrt::getattr(cls, n_inmemory_db_prefix) : Ref{};
    Ref r = prefix ? pyrt::call_kw(check.get(), {db_name, prefix.get(), Py_True}, pyrt::kwnames({&n_case_sensitive_db}))
                   : Ref{};
    return r ? pyrt::truthy(r.get()) : -1;
}

// DuckDBFileAccessModes.RW.value
Ref read_write_value(Function* self) {
    Ref modes = pyrt::global_ref(self, n_DuckDBFileAccessModes);
    Ref rw = modes ? pyrt::getattr(modes.get(), n_RW) : Ref{};
    return rw ? pyrt::getattr(rw.get(), n_value) : Ref{};
}

bool set_item(PyObject* mapping, PyObject* key, PyObject* value) {
    return PyObject_SetItem(mapping, key, value) == 0;
}

// A truthy value the INI configuration gave for `option` is overridden, and
// the administrator is told so.
bool warn_if_set(Function* self, PyObject* config, const Name& option, const Name& message, PyObject* db_id) {
    Ref current = pyrt::call_method(config, n_get, {option, Py_None});
    int set = current ? pyrt::truthy(current.get()) : -1;
    if (set <= 0) return set == 0;
    Ref text = pyrt::format(message, {db_id});
    return text && pyrt::log(self, n_warning, text.get());
}

// Multi-process mode: more than one worker process in the host's registry.
int multiprocess_mode(Function* self, PyObject* vlm_settings) {
    Ref proc_uids = Ref::steal(PyList_New(0));
    if (!proc_uids) return -1;
    int registered = PySequence_Contains(vlm_settings, n_process_registry);
    if (registered < 0) return -1;
    if (registered) {
        Ref registry = Ref::steal(PyObject_GetItem(vlm_settings, n_process_registry));
        proc_uids = registry ? pyrt::getattr(registry.get(), n_proc_uids) : Ref{};
        if (!proc_uids) return -1;
    }
    int any = pyrt::truthy(proc_uids.get());
    if (any <= 0) return any;
    Ref len = pyrt::global_ref(self, n_len);
    Ref count = len ? pyrt::call(len.get(), {proc_uids.get()}) : Ref{};
    Ref one = count ? Ref::steal(PyLong_FromLong(1)) : Ref{};
    Ref several = one ? Ref::steal(PyObject_RichCompare(count.get(), one.get(), Py_GT)) : Ref{};
    return several ? pyrt::truthy(several.get()) : -1;
}

// Step 5 for a local file: the access mode decided once per name, NullPool
// so that every checkout opens the file with that mode.
bool restrict_local_file(Function* self, PyObject* cls, PyObject* engine_kwargs, PyObject* config, PyObject* db_id,
                         PyObject* vlm_settings, PyObject* db_name) {
    Ref modes = pyrt::getattr(cls, n_dbfile_access_modes);
    if (!modes) return false;
    int known = PySequence_Contains(modes.get(), db_name);
    if (known < 0) return false;
    if (!known) {
        int multiproc = multiprocess_mode(self, vlm_settings);
        if (multiproc < 0) return false;
        Ref done = pyrt::call_method(cls, n_set_dbfile_access_mode, {db_name, db_id, multiproc ? Py_True : Py_False});
        if (!done) return false;
    }
    Ref null_pool = pyrt::global_ref(self, n_NullPool);
    if (!null_pool || !set_item(engine_kwargs, n_poolclass, null_pool.get())) return false;
    modes = pyrt::getattr(cls, n_dbfile_access_modes);
    Ref mode = modes ? Ref::steal(PyObject_GetItem(modes.get(), db_name)) : Ref{};
    Ref value = mode ? pyrt::getattr(mode.get(), n_value) : Ref{};
    return value && set_item(config, n_access_mode, value.get());
}

PyObject* restrict_config_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* engine_kwargs = args[1];
    PyObject* db_id = args[2];
    PyObject* ini_settings = args[3];
    PyObject* db_name = args[4];

    Ref vlm_settings = Ref::steal(PyObject_GetItem(ini_settings, n_vlm_settings));
    if (!vlm_settings) return nullptr;
    Ref empty = Ref::steal(PyDict_New());
    Ref connect_args = empty ? pyrt::call_method(engine_kwargs, n_setdefault, {n_connect_args, empty.get()}) : Ref{};
    if (!connect_args) return nullptr;
    empty = Ref::steal(PyDict_New());
    Ref config = empty ? pyrt::call_method(connect_args.get(), n_setdefault, {n_config, empty.get()}) : Ref{};
    if (!config) return nullptr;

    // Such a name would reach another engine, a catalog or remote storage.
    int forbidden = has_prefix(self, db_name, n_FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES);
    if (forbidden < 0) return nullptr;
    if (forbidden) {
        Ref parts = pyrt::call_method(db_name, n_split, {n_colon});
        Ref zero = parts ? Ref::steal(PyLong_FromLong(0)) : Ref{};
        Ref pfx = zero ? Ref::steal(PyObject_GetItem(parts.get(), zero.get())) : Ref{};
        Ref error = pfx ? pyrt::global_ref(self, n_DatabaseConnectionError) : Ref{};
        Ref message = error ? pyrt::format(msg_forbidden_prefix, {pfx.get()}) : Ref{};
        return message ? pyrt::raise(error.get(), {message.get()}) : nullptr;
    }

    int motherduck = has_prefix(self, db_name, n_MOTHERDUCK_DB_PREFIX);
    if (motherduck < 0) return nullptr;
    // What the INI gave must pass the allow-list before anything is decided
    // for the database; the forced entries are set below whatever they hold.
    if (!check_connect_args(self, connect_args.get(), db_id)) return nullptr;
    if (!check_duckdb_settings(self, config.get(), motherduck, SettingsSource::Ini, db_id)) return nullptr;
    if (motherduck) {
        // MotherDuck needs the network; SaaS mode keeps it off local files.
        if (!set_item(config.get(), n_saas_mode, Py_True)) return nullptr;
        if (!set_item(config.get(), n_enable_external_access, Py_True)) return nullptr;
        Ref rw = read_write_value(self);
        if (!rw || !set_item(config.get(), n_access_mode, rw.get())) return nullptr;
    } else {
        Ref removed = pyrt::call_method(config.get(), n_pop, {n_saas_mode, Py_None});
        if (!removed) return nullptr;
        if (!warn_if_set(self, config.get(), n_enable_external_access, msg_override_external_access, db_id))
            return nullptr;
        if (!set_item(config.get(), n_enable_external_access, Py_False)) return nullptr;

        int inmemory = is_inmemory(self, cls, db_name);
        if (inmemory < 0) return nullptr;
        if (inmemory) {
            Ref rw = read_write_value(self);
            if (!rw || !set_item(config.get(), n_access_mode, rw.get())) return nullptr;
        } else if (!restrict_local_file(self, cls, engine_kwargs, config.get(), db_id, vlm_settings.get(), db_name)) {
            return nullptr;
        }
    }

    if (!warn_if_set(self, config.get(), n_lock_configuration, msg_override_lock, db_id)) return nullptr;
    if (!set_item(config.get(), n_lock_configuration, Py_True)) return nullptr;
    return Py_NewRef(engine_kwargs);
}

PyObject* get_engine_kwargs_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* db_type = args[1];
    PyObject* db_id = args[2];
    PyObject* ini_settings = args[3];
    PyObject* db_name_arg = args[5];
    PyObject* kwargs = args[6];

    // super().get_engine_kwargs(db_type, db_id, ini_settings, **kwargs)
    PyObject* klass = pyrt::cell_contents(self, 0);
    if (!klass) return nullptr;
    Ref base = pyrt::call(reinterpret_cast<PyObject*>(&PySuper_Type), {klass, cls});
    Ref method = base ? pyrt::getattr(base.get(), n_get_engine_kwargs) : Ref{};
    if (!method) return nullptr;
    Ref positional = Ref::steal(PyTuple_Pack(3, db_type, db_id, ini_settings));
    if (!positional) return nullptr;
    Ref engine_kwargs = Ref::steal(
        PyObject_Call(method.get(), positional.get(), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
    if (!engine_kwargs) return nullptr;

    Ref db_name = Ref::borrow(db_name_arg);
    int named = pyrt::truthy(db_name.get());
    if (named < 0) return nullptr;
    if (!named) {
        // ini_settings["vlm_settings"]["config_storage"].databases[db_id].db_name
        Ref vlm_settings = Ref::steal(PyObject_GetItem(ini_settings, n_vlm_settings));
        Ref storage = vlm_settings ? Ref::steal(PyObject_GetItem(vlm_settings.get(), n_config_storage)) : Ref{};
        Ref databases = storage ? pyrt::getattr(storage.get(), n_databases) : Ref{};
        Ref db_config = databases ? Ref::steal(PyObject_GetItem(databases.get(), db_id)) : Ref{};
        db_name = db_config ? pyrt::getattr(db_config.get(), n_db_name) : Ref{};
        if (!db_name) return nullptr;
        // The stored name must meet the parameter's own type rule.
        if (!pyrt::check_exact(db_name.get(), &PyUnicode_Type, "db_name", true)) return nullptr;
    }

    engine_kwargs = pyrt::call_method(cls, n_set_duckdb_engine_kwargs__restrict_config,
                                      {engine_kwargs.get(), db_id, ini_settings, db_name.get()});
    if (!engine_kwargs) return nullptr;
    PyObject* result = engine_kwargs.get();
    if (!PyDict_CheckExact(result) && result != Py_None) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(result)->tp_name);
        return nullptr;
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

const char* const class_cell[] = {"__class__"};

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
    .freevars = class_cell,
};

}  // namespace vantrel
