// Connection tests on behalf of the host's configuration screens: temporary
// host configurations, one real connection attempt, and the translation of
// DuckDB and MotherDuck errors into the host's connection error.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Check;
using pyrt::Default;
using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;

const Name n_make_temp_configs{"_make_temp_configs"};
const Name n_validate{"validate"};
const Name n_get_connection_string{"get_connection_string"};
const Name n_get_engine_kwargs{"get_engine_kwargs"};
const Name n_check_database_connection_from_connstr{"check_database_connection_from_connstr"};
const Name n_is_streaming{"is_streaming"};

// server_info attributes.
const Name n_connstr_override{"connstr_override"};
const Name n_file_path{"file_path"};
const Name n_credentials{"credentials"};

// Keywords of the temporary database configuration, in their order.
const Name n_process_registry{"process_registry"};
const Name n_db_id{"db_id"};
const Name n_desc{"desc"};
const Name n_autoload{"autoload"};
const Name n_autoconnect{"autoconnect"};
const Name n_db_type{"db_type"};
const Name n_db_host{"db_host"};
const Name n_db_port{"db_port"};
const Name n_db_name{"db_name"};
const Name n_db_schema{"db_schema"};
const Name n_db_encoding{"db_encoding"};
const Name n_autoload_user{"autoload_user"};
const Name n_connection{"connection"};

// Keywords of the temporary user configuration, in their order.
const Name n_user_id{"user_id"};
const Name n_password{"password"};
const Name n_name{"name"};
const Name n_databases{"databases"};
const Name n_querydef{"querydef"};
const Name n_dbdef{"dbdef"};
const Name n_userdef{"userdef"};
const Name n_creator{"creator"};
const Name n_view{"view"};
const Name n_edit{"edit"};
const Name n_api_key{"api_key"};
const Name n_db_credentials{"db_credentials"};

const Name n_TempProcessRegistry{"TempProcessRegistry"};
const Name n_DB_CONFIGS{"DB_CONFIGS"};
const Name n_UserConfig{"UserConfig"};
const Name n_TypeError{"TypeError"};
const Name n_ValidationErrorType{"ValidationErrorType"};
const Name n_missing{"missing"};

const Name n_urlparse{"urlparse"};
const Name n_scheme{"scheme"};
const Name n_create_engine{"create_engine"};
const Name n_connect{"connect"};
const Name n_close{"close"};
const Name n_dispose{"dispose"};
const Name n_clear_frames{"clear_frames"};
const Name n_split{"split"};
const Name n_strerror{"strerror"};
const Name n_orig{"orig"};
const Name n_IOError{"IOError"};
const Name n_OSError{"OSError"};
const Name n_DatabaseConnectionError{"DatabaseConnectionError"};
const Name n_DatabaseError{"DatabaseError"};
const Name n_InvalidInputException{"InvalidInputException"};

const Name s_empty{""};
const Name s_temp_db_id{"temp_db_id"};
const Name s_utf8{"utf-8"};
const Name s_comma{", "};
const Name s_duckdb{"duckdb"};
const Name s_dbpass{"dbpass"};
const Name s_field{"field"};
const Name s_type{"type"};
const Name s_description{"description"};
const Name s_token_required{"Token is required."};
const Name s_motherduck_marker{"motherduck.duckdb_extension\" threw an exception:"};
const Name s_duckdb_marker{"Invalid Input Error:"};
const Name s_motherduck_label{"MotherDuck error:"};

const Name msg_missing_params{"Missing parameters to test connection: {}"};
const Name msg_unknown_scheme{"Can not check connection, unknown scheme '{}'"};
const Name msg_shortened{"{} {}"};

// ------------------------------------------------------------- helpers --


using pyrt::star_star_kwargs;
using pyrt::unpack_pair;

// ------------------------------------------------- check_database_connection --

PyObject* check_database_connection_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* ini_settings = args[1];
    PyObject* server_info = args[2];
    PyObject* user_info = args[3];

    Ref configs = pyrt::call_method(cls, n_make_temp_configs, {ini_settings, server_info, user_info});
    if (!configs) return nullptr;
    Ref db_config, user_config;
    if (!unpack_pair(configs.get(), &db_config, &user_config)) return nullptr;

    if (!pyrt::call_method(db_config.get(), n_validate, {})) return nullptr;

    Ref connstr =
        pyrt::call_method(cls, n_get_connection_string, {ini_settings, db_config.get(), user_config.get()});
    if (!connstr) return nullptr;

    // The method is looked up before its arguments are read, as a call expression does.
    Ref get_engine_kwargs = pyrt::getattr(cls, n_get_engine_kwargs);
    if (!get_engine_kwargs) return nullptr;
    Ref db_type = pyrt::getattr(server_info, n_db_type);
    if (!db_type) return nullptr;
    Ref db_id = pyrt::getattr(db_config.get(), n_db_id);
    if (!db_id) return nullptr;
    Ref db_name = pyrt::getattr(db_config.get(), n_db_name);
    if (!db_name) return nullptr;
    Ref engine_kwargs =
        pyrt::call_kw(get_engine_kwargs.get(), {db_type.get(), db_id.get(), ini_settings, Py_False, db_name.get()},
                      pyrt::kwnames({&n_is_streaming, &n_db_name}));
    if (!engine_kwargs) return nullptr;

    // The module function, so that a replacement on the module is the one called.
    Ref check = pyrt::global_ref(self, n_check_database_connection_from_connstr);
    if (!check || !pyrt::call(check.get(), {connstr.get(), engine_kwargs.get()})) return nullptr;
    Py_RETURN_NONE;
}

PyObject* check_database_connection_from_connstr_method_impl(Function* self, PyObject* const* args) {
    PyObject* connstr = args[2];
    PyObject* engine_kwargs = args[4];
    Ref check = pyrt::global_ref(self, n_check_database_connection_from_connstr);
    if (!check || !pyrt::call(check.get(), {connstr, engine_kwargs})) return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------ _make_temp_configs --

// The required attributes that are None; empty when none is missing.
bool missing_parameters(PyObject* server_info, Ref* names) {
    *names = Ref::steal(PyList_New(0));
    if (!*names) return false;
    for (const Name* required : {&n_file_path}) {
        Ref value = pyrt::getattr(server_info, *required);
        if (!value) return false;
        if (value.get() == Py_None && PyList_Append(names->get(), *required) < 0) return false;
    }
    return true;
}

Ref temp_registry(PyObject* cls, PyObject* ini_settings) {
    Ref registry_cls = pyrt::getattr(cls, n_TempProcessRegistry);
    return registry_cls ? pyrt::call(registry_cls.get(), {ini_settings}) : Ref{};
}

Ref temp_db_config(Function* self, PyObject* cls, PyObject* ini_settings, PyObject* server_info,
                   PyObject* db_name) {
    Ref configs = pyrt::global_ref(self, n_DB_CONFIGS);
    if (!configs) return {};
    Ref db_type = pyrt::getattr(server_info, n_db_type);
    if (!db_type) return {};
    Ref config_cls = Ref::steal(PyObject_GetItem(configs.get(), db_type.get()));
    if (!config_cls) return {};

    // The keyword values, evaluated in their order.
    Ref registry = temp_registry(cls, ini_settings);
    if (!registry) return {};
    Ref db_id = pyrt::getattr(server_info, n_db_id);
    if (!db_id) return {};
    Ref db_type_again = pyrt::getattr(server_info, n_db_type);
    if (!db_type_again) return {};
    Ref db_host = pyrt::getattr(server_info, n_db_host);
    if (!db_host) return {};
    Ref db_port = pyrt::getattr(server_info, n_db_port);
    if (!db_port) return {};
    Ref db_schema = pyrt::getattr(server_info, n_db_schema);
    if (!db_schema) return {};
    Ref credentials = pyrt::getattr(server_info, n_credentials);
    if (!credentials) return {};
    Ref connection = pyrt::getattr(server_info, n_connection);
    if (!connection) return {};

    return pyrt::call_kw(config_cls.get(),
                         {registry.get(), db_id.get(), s_empty, Py_False, Py_False, db_type_again.get(),
                          db_host.get(), db_port.get(), db_name, db_schema.get(), s_utf8, credentials.get(),
                          connection.get()},
                         pyrt::kwnames({&n_process_registry, &n_db_id, &n_desc, &n_autoload, &n_autoconnect,
                                        &n_db_type, &n_db_host, &n_db_port, &n_db_name, &n_db_schema,
                                        &n_db_encoding, &n_autoload_user, &n_connection}));
}

Ref new_list() { return Ref::steal(PyList_New(0)); }

Ref temp_user_config(Function* self, PyObject* cls, PyObject* ini_settings, PyObject* server_info,
                     PyObject* user_info) {
    Ref user_config_cls = pyrt::global_ref(self, n_UserConfig);
    if (!user_config_cls) return {};

    // The keyword values, evaluated in their order.
    Ref registry = temp_registry(cls, ini_settings);
    if (!registry) return {};
    Ref user_id = Ref::steal(PyObject_GetItem(user_info, n_user_id));
    if (!user_id) return {};
    Ref db_id = pyrt::getattr(server_info, n_db_id);
    if (!db_id) return {};
    Ref db_credentials = Ref::steal(PyObject_GetItem(user_info, n_db_credentials));
    if (!db_credentials) return {};
    Ref databases = Ref::steal(PyDict_New());
    if (!databases || PyDict_SetItem(databases.get(), db_id.get(), db_credentials.get()) < 0) return {};
    Ref querydef = new_list(), dbdef = new_list(), userdef = new_list(), view = new_list(), edit = new_list();
    if (!querydef || !dbdef || !userdef || !view || !edit) return {};

    return pyrt::call_kw(user_config_cls.get(),
                         {registry.get(), user_id.get(), s_empty, s_empty, databases.get(), querydef.get(),
                          dbdef.get(), userdef.get(), s_empty, view.get(), edit.get(), s_empty},
                         pyrt::kwnames({&n_process_registry, &n_user_id, &n_password, &n_name, &n_databases,
                                        &n_querydef, &n_dbdef, &n_userdef, &n_creator, &n_view, &n_edit,
                                        &n_api_key}));
}

PyObject* make_temp_configs_impl(Function* self, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* ini_settings = args[1];
    PyObject* server_info = args[2];
    PyObject* user_info = args[3];

    // Optional[dict]: refused before anything is read or written.
    if (!pyrt::check_exact(user_info, &PyDict_Type, "user_info", true)) return nullptr;

    Ref db_id = pyrt::getattr(server_info, n_db_id);
    if (!db_id) return nullptr;
    if (db_id.get() == Py_None && PyObject_SetAttr(server_info, n_db_id, s_temp_db_id) < 0) return nullptr;

    Ref override_ = pyrt::getattr(server_info, n_connstr_override);
    if (!override_) return nullptr;
    int has_override = pyrt::truthy(override_.get());
    if (has_override < 0) return nullptr;
    if (!has_override) {
        Ref missing;
        if (!missing_parameters(server_info, &missing)) return nullptr;
        if (PyList_GET_SIZE(missing.get()) > 0) {
            Ref joined = Ref::steal(PyUnicode_Join(s_comma, missing.get()));
            Ref msg = joined ? pyrt::format(msg_missing_params, {joined.get()}) : Ref{};
            Ref type_error = msg ? pyrt::global_ref(self, n_TypeError) : Ref{};
            return type_error ? pyrt::raise(type_error.get(), {msg.get()}) : nullptr;
        }
    }
    // Read also with an own connection string, when it may be None.
    Ref db_name = pyrt::getattr(server_info, n_file_path);
    if (!db_name) return nullptr;

    Ref db_config = temp_db_config(self, cls, ini_settings, server_info, db_name.get());
    if (!db_config) return nullptr;
    Ref user_config = user_info == Py_None ? Ref::none()
                                           : temp_user_config(self, cls, ini_settings, server_info, user_info);
    if (!user_config) return nullptr;
    return PyTuple_Pack(2, db_config.get(), user_config.get());
}

// ------------------------------------------------- check_credentials_errors --

PyObject* check_credentials_errors_impl(Function* self, PyObject* const* args) {
    PyObject* dbpass = args[1];  // dbuser is checked for its type only

    Ref errors = Ref::steal(PyList_New(0));
    if (!errors) return nullptr;
    // The password field carries the MotherDuck access token.
    if (PyUnicode_GET_LENGTH(dbpass) == 0) {
        Ref kinds = pyrt::global_ref(self, n_ValidationErrorType);
        Ref missing = kinds ? pyrt::getattr(kinds.get(), n_missing) : Ref{};
        if (!missing) return nullptr;
        Ref record = Ref::steal(PyDict_New());
        if (!record || PyDict_SetItem(record.get(), s_field, s_dbpass) < 0 ||
            PyDict_SetItem(record.get(), s_type, missing.get()) < 0 ||
            PyDict_SetItem(record.get(), s_description, s_token_required) < 0 ||
            PyList_Append(errors.get(), record.get()) < 0)
            return nullptr;
    }
    return errors.release();
}

// ------------------------------------ check_database_connection_from_connstr --

// The guarded block: one connection opened and released at once, or the
// unknown-scheme refusal.  False with the error set.
bool try_connect(Function* self, PyObject* connstr, PyObject* parsed, PyObject* engine_kwargs_arg) {
    Ref engine_kwargs = Ref::borrow(engine_kwargs_arg);
    int given = pyrt::truthy(engine_kwargs.get());
    if (given < 0) return false;
    if (!given) {
        engine_kwargs = Ref::steal(PyDict_New());
        if (!engine_kwargs) return false;
    }
    Ref scheme = pyrt::getattr(parsed, n_scheme);
    if (!scheme) return false;
    Ref same = Ref::steal(PyObject_RichCompare(scheme.get(), s_duckdb, Py_EQ));
    if (!same) return false;
    int is_duckdb = pyrt::truthy(same.get());
    if (is_duckdb < 0) return false;
    if (!is_duckdb) {
        Ref scheme_again = pyrt::getattr(parsed, n_scheme);
        Ref msg = scheme_again ? pyrt::format(msg_unknown_scheme, {scheme_again.get()}) : Ref{};
        Ref error_cls = msg ? pyrt::global_ref(self, n_DatabaseConnectionError) : Ref{};
        if (error_cls) pyrt::raise(error_cls.get(), {msg.get()});
        return false;
    }
    Ref create_engine = pyrt::global_ref(self, n_create_engine);
    if (!create_engine) return false;
    Ref kwargs = star_star_kwargs(create_engine.get(), engine_kwargs.get());
    if (!kwargs) return false;
    Ref call_args = Ref::steal(PyTuple_Pack(1, connstr));
    if (!call_args) return false;
    Ref engine = Ref::steal(PyObject_Call(create_engine.get(), call_args.get(), kwargs.get()));
    if (!engine) return false;
    // Released at once with an explicit close(), no statement run; the engine
    // disposed of whatever happened (a `finally`), so that nothing it opened
    // outlives the test and holds the database with another configuration.
    Ref connection = pyrt::call_method(engine.get(), n_connect, {});
    bool ok = connection && pyrt::call_method(connection.get(), n_close, {});
    connection = Ref{};
    Ref exc = ok ? Ref{} : Ref::steal(PyErr_GetRaisedException());
    Ref disposed;
    {
        pyrt::Handling handling(exc.get());
        disposed = pyrt::call_method(engine.get(), n_dispose, {});
    }
    if (!disposed) return false;
    if (exc) PyErr_SetRaisedException(exc.release());
    return ok;
}

// Clears the locals of the finished frames in the tracebacks of `exc` and
// of the exceptions chained to it, up to `outer` (the exception the caller
// was handling, which is not ours): a frame of a failed connect keeps the
// DuckDB connection, and with it the database, alive as long as the error.
bool release_frames(PyObject* exc, PyObject* outer) {
    Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
    Ref clear = traceback ? pyrt::getattr(traceback.get(), n_clear_frames) : Ref{};
    Ref seen = clear ? Ref::steal(PySet_New(nullptr)) : Ref{};
    Ref pending = seen ? Ref::steal(PyList_New(0)) : Ref{};
    if (!pending || PyList_Append(pending.get(), exc) < 0) return false;
    while (PyList_GET_SIZE(pending.get()) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(pending.get()) - 1;
        Ref item = Ref::borrow(PyList_GET_ITEM(pending.get(), last));
        if (PyList_SetSlice(pending.get(), last, last + 1, nullptr) < 0) return false;
        if (item.get() == outer || !PyExceptionInstance_Check(item.get())) continue;
        Ref id = Ref::steal(PyLong_FromVoidPtr(item.get()));
        if (!id) return false;
        int known = PySet_Contains(seen.get(), id.get());
        if (known < 0) return false;
        if (known) continue;
        if (PySet_Add(seen.get(), id.get()) < 0) return false;
        Ref tb = Ref::steal(PyException_GetTraceback(item.get()));
        if (tb && !pyrt::call(clear.get(), {tb.get()})) return false;
        Ref cause = Ref::steal(PyException_GetCause(item.get()));
        if (cause && PyList_Append(pending.get(), cause.get()) < 0) return false;
        Ref context = Ref::steal(PyException_GetContext(item.get()));
        if (context && PyList_Append(pending.get(), context.get()) < 0) return false;
    }
    return true;
}

// The message for a caught error: its strerror when set, else its text,
// shortened to what follows DuckDB's or MotherDuck's standard prefix.
Ref connection_error_message(Function* self, PyObject* exc) {
    Ref strerror;
    if (pyrt::lookup_attr(exc, n_strerror, &strerror) < 0) return {};
    int has_strerror = strerror ? pyrt::truthy(strerror.get()) : 0;
    if (has_strerror < 0) return {};
    Ref message = pyrt::str(has_strerror ? strerror.get() : exc);
    if (!message) return {};

    Ref orig;
    if (pyrt::lookup_attr(exc, n_orig, &orig) < 0) return {};
    if (!orig) return message;
    Ref invalid_input = pyrt::global_ref(self, n_InvalidInputException);
    if (!invalid_input) return {};
    int is_invalid_input = PyObject_IsInstance(orig.get(), invalid_input.get());
    if (is_invalid_input < 0) return {};
    if (!is_invalid_input) return message;

    Ref text = pyrt::str(orig.get());
    if (!text) return {};
    int from_motherduck = PySequence_Contains(text.get(), s_motherduck_marker);
    if (from_motherduck < 0) return {};
    PyObject* label = from_motherduck ? s_motherduck_label.get() : s_empty.get();
    PyObject* cut_marker = from_motherduck ? s_motherduck_marker.get() : s_duckdb_marker.get();
    int has_marker = PySequence_Contains(text.get(), cut_marker);
    if (has_marker < 0) return {};
    if (!has_marker) return message;
    // text.split(cut_marker)[1]: after the first marker, up to a second one.
    Ref parts = pyrt::call_method(text.get(), n_split, {cut_marker});
    Ref one = parts ? Ref::steal(PyLong_FromLong(1)) : Ref{};
    Ref rest = one ? Ref::steal(PyObject_GetItem(parts.get(), one.get())) : Ref{};
    return rest ? pyrt::format(msg_shortened, {label, rest.get()}) : Ref{};
}

// Whether the caught exception matches `except (IOError, OSError,
// DatabaseConnectionError, DatabaseError)`, the classes looked up now.
int matches_connection_errors(Function* self, PyObject* exc) {
    Ref classes = Ref::steal(PyTuple_New(4));
    if (!classes) return -1;
    const Name* names[] = {&n_IOError, &n_OSError, &n_DatabaseConnectionError, &n_DatabaseError};
    for (Py_ssize_t i = 0; i < 4; i++) {
        Ref cls = pyrt::global_ref(self, *names[i]);
        if (!cls) return -1;
        PyTuple_SET_ITEM(classes.get(), i, cls.release());
    }
    return PyErr_GivenExceptionMatches(exc, classes.get());
}

PyObject* check_database_connection_from_connstr_impl(Function* self, PyObject* const* args) {
    PyObject* connstr = args[0];
    PyObject* engine_kwargs = args[1];

    // Parsed outside the guarded block: a string urlparse refuses is not a
    // connection failure.
    Ref urlparse = pyrt::global_ref(self, n_urlparse);
    if (!urlparse) return nullptr;
    Ref parsed = pyrt::call(urlparse.get(), {connstr});
    if (!parsed) return nullptr;

    Ref outer = Ref::steal(PyErr_GetHandledException());
    if (try_connect(self, connstr, parsed.get(), engine_kwargs)) Py_RETURN_NONE;

    Ref exc = Ref::steal(PyErr_GetRaisedException());
    pyrt::Handling handling(exc.get());
    if (!release_frames(exc.get(), outer.get())) return nullptr;
    int matched = matches_connection_errors(self, exc.get());
    if (matched < 0) return nullptr;
    if (!matched) {
        PyErr_SetRaisedException(exc.release());
        return nullptr;
    }
    Ref message = connection_error_message(self, exc.get());
    if (!message) return nullptr;
    Ref error_cls = pyrt::global_ref(self, n_DatabaseConnectionError);
    return error_cls ? pyrt::raise(error_cls.get(), {message.get()}) : nullptr;
}

// ------------------------------------------------------------------ specs --

const pyrt::Param check_connection_params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "server_info"}, {.name = "user_info", .dflt = Default::None},
};

const pyrt::Param from_connstr_method_params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "connstr"}, {.name = "schema"},
    {.name = "engine_kwargs", .dflt = Default::None},
};

const pyrt::Param temp_configs_params[] = {
    {.name = "cls"}, {.name = "ini_settings"}, {.name = "server_info"},
    {.name = "user_info", .annotation = "Optional[dict]"},
};

const pyrt::Param credentials_params[] = {
    {.name = "dbuser", .annotation = "str", .check = Check::Str},
    {.name = "dbpass", .annotation = "str", .check = Check::Str},
};

const pyrt::Param from_connstr_params[] = {
    {.name = "connstr"}, {.name = "engine_kwargs", .dflt = Default::None},
};

}  // namespace

const pyrt::FuncSpec check_database_connection = {
    .name = "check_database_connection",
    .qualname = "DuckDBVantrel.check_database_connection",
    .doc = "Check whether it is possible to connect to the database.\n\n"
           ":raises DatabaseConnectionError: when no connection can be made\n"
           ":return: None",
    .params = check_connection_params,
    .return_annotation = nullptr,
    .impl = check_database_connection_impl,
};

const pyrt::FuncSpec check_database_connection_from_connstr_method = {
    .name = "check_database_connection_from_connstr",
    .qualname = "DuckDBVantrel.check_database_connection_from_connstr",
    .doc = nullptr,
    .params = from_connstr_method_params,
    .return_annotation = nullptr,
    .impl = check_database_connection_from_connstr_method_impl,
};

const pyrt::FuncSpec _make_temp_configs = {
    .name = "_make_temp_configs",
    .qualname = "DuckDBVantrel._make_temp_configs",
    .doc = nullptr,
    .params = temp_configs_params,
    .return_annotation = nullptr,
    .impl = make_temp_configs_impl,
};

const pyrt::FuncSpec check_credentials_errors = {
    .name = "check_credentials_errors",
    .qualname = "DuckDBVantrel.check_credentials_errors",
    .doc = nullptr,
    .params = credentials_params,
    .return_annotation = nullptr,
    .impl = check_credentials_errors_impl,
};

const pyrt::FuncSpec check_database_connection_from_connstr = {
    .name = "check_database_connection_from_connstr",
    .qualname = "check_database_connection_from_connstr",
    .doc = "Check whether a valid connection to the database can be created.\n\n"
           ":raises DatabaseConnectionError: when no connection can be made",
    .params = from_connstr_params,
    .return_annotation = nullptr,
    .impl = check_database_connection_from_connstr_impl,
};

}  // namespace vantrel
