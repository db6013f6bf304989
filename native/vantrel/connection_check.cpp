// Connection tests on behalf of the host's configuration screens: temporary
// host configurations, one real connection attempt, and the translation of
// DuckDB and MotherDuck errors into the host's connection error.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Check;
using pyrt::Default;
using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// ------------------------------------------------- check_database_connection --

PyObject* check_database_connection_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *ini_settings = args[1], *server_info = args[2], *user_info = args[3];
    auto [db_config, user_config] =
        py::unpack<2>(py::call_method(cls, id::_make_temp_configs, {ini_settings, server_info, user_info}));
    py::call_method(db_config, id::validate);
    Ref connstr = py::call_method(cls, id::get_connection_string, {ini_settings, db_config, user_config});
    // The method is looked up before its arguments are read, as a call expression does.
    Ref get_engine_kwargs = py::getattr(cls, id::get_engine_kwargs);
    Ref engine_kwargs = py::call(get_engine_kwargs,
                                 {py::getattr(server_info, id::db_type), py::getattr(db_config, id::db_id),
                                  ini_settings, Py_False, py::getattr(db_config, id::db_name)},
                                 py::kwnames({&id::is_streaming, &id::db_name}));
    // The module function, so that a replacement on the module is the one called.
    py::call(py::global(self, id::check_database_connection_from_connstr), {connstr, engine_kwargs});
    Py_RETURN_NONE;
}

PyObject* check_database_connection_from_connstr_method_impl(Function* self, PyObject* const* args) {
    PyObject *connstr = args[2], *engine_kwargs = args[4];
    py::call(py::global(self, id::check_database_connection_from_connstr), {connstr, engine_kwargs});
    Py_RETURN_NONE;
}

// ------------------------------------------------------ _make_temp_configs --

const pyrt::Name text_utf8{"utf-8"};

Ref temp_db_config(Function* self, PyObject* cls, PyObject* ini_settings, PyObject* server_info,
                   PyObject* db_name) {
    Ref configs = py::global(self, id::DB_CONFIGS);
    Ref config_cls = py::getitem(configs, py::getattr(server_info, id::db_type));
    // The keyword values are evaluated in their order, as a braced list is.
    return py::call(config_cls,
                    {py::call(py::getattr(cls, id::TempProcessRegistry), {ini_settings}),
                     py::getattr(server_info, id::db_id), id::empty_string, Py_False, Py_False,
                     py::getattr(server_info, id::db_type), py::getattr(server_info, id::db_host),
                     py::getattr(server_info, id::db_port), db_name, py::getattr(server_info, id::db_schema),
                     text_utf8, py::getattr(server_info, id::credentials),
                     py::getattr(server_info, id::connection)},
                    py::kwnames({&id::process_registry, &id::db_id, &id::desc, &id::autoload, &id::autoconnect,
                                 &id::db_type, &id::db_host, &id::db_port, &id::db_name, &id::db_schema,
                                 &id::db_encoding, &id::autoload_user, &id::connection}));
}

Ref temp_user_config(Function* self, PyObject* cls, PyObject* ini_settings, PyObject* server_info,
                     PyObject* user_info) {
    Ref user_config_cls = py::global(self, id::UserConfig);
    Ref registry = py::call(py::getattr(cls, id::TempProcessRegistry), {ini_settings});
    Ref user_id = py::getitem(user_info, id::user_id);
    // databases={server_info.db_id: user_info["db_credentials"]}
    Ref db_id = py::getattr(server_info, id::db_id);
    Ref databases = py::dict();
    py::check(PyDict_SetItem(databases.get(), db_id.get(), py::getitem(user_info, id::db_credentials).get()));
    return py::call(user_config_cls,
                    {registry, user_id, id::empty_string, id::empty_string, databases, py::list(), py::list(),
                     py::list(), id::empty_string, py::list(), py::list(), id::empty_string},
                    py::kwnames({&id::process_registry, &id::user_id, &id::password, &id::name, &id::databases,
                                 &id::querydef, &id::dbdef, &id::userdef, &id::creator, &id::view, &id::edit,
                                 &id::api_key}));
}

const pyrt::Name text_comma{", "};
const pyrt::Name msg_missing_params{"Missing parameters to test connection: {}"};

PyObject* make_temp_configs_impl(Function* self, PyObject* const* args) {
    PyObject *cls = args[0], *ini_settings = args[1], *server_info = args[2], *user_info = args[3];
    // Optional[dict]: refused before anything is read or written.
    py::check(pyrt::check_exact(user_info, &PyDict_Type, "user_info", true));

    if (py::getattr(server_info, id::db_id).get() == Py_None) {
        py::setattr(server_info, id::db_id, id::temp_db_id);
    }
    if (!py::truthy(py::getattr(server_info, id::connstr_override))) {
        Ref missing_params = py::list();
        for (const pyrt::Name* name : {&id::file_path}) {
            if (py::getattr(server_info, *name).get() == Py_None) py::append(missing_params, *name);
        }
        if (PyList_GET_SIZE(missing_params.get()) > 0) {
            Ref type_error = py::global(self, id::TypeError);
            Ref joined = py::steal(PyUnicode_Join(text_comma, missing_params.get()));
            py::raise(type_error, {py::format(msg_missing_params, {joined})});
        }
    }
    // Read also with an own connection string, when it may be None.
    Ref db_name = py::getattr(server_info, id::file_path);

    Ref db_config = temp_db_config(self, cls, ini_settings, server_info, db_name.get());
    Ref user_config = user_info == Py_None ? Ref::none()
                                           : temp_user_config(self, cls, ini_settings, server_info, user_info);
    return py::tuple({db_config, user_config}).release();
}

// ------------------------------------------------- check_credentials_errors --

const pyrt::Name msg_token_required{"Token is required."};

PyObject* check_credentials_errors_impl(Function* self, PyObject* const* args) {
    PyObject* dbpass = args[1];  // dbuser is checked for its type only
    Ref errors = py::list();
    // The password field carries the MotherDuck access token.
    if (PyUnicode_GET_LENGTH(dbpass) == 0) {
        Ref missing = py::getattr(py::global(self, id::ValidationErrorType), id::missing);
        // {"field": "dbpass", "type": missing, "description": "Token is required."}
        Ref record = py::dict();
        py::check(PyDict_SetItem(record.get(), id::field, id::dbpass));
        py::check(PyDict_SetItem(record.get(), id::type, missing.get()));
        py::check(PyDict_SetItem(record.get(), id::description, msg_token_required));
        py::append(errors, record);
    }
    return errors.release();
}

// ------------------------------------ check_database_connection_from_connstr --

// Clears the locals of the finished frames in the tracebacks of `exc` and
// of the exceptions chained to it, up to `outer` (the exception the caller
// was handling, which is not ours): a frame of a failed connect keeps the
// DuckDB connection, and with it the database, alive as long as the error.
void release_frames(PyObject* exc, PyObject* outer) {
    Ref clear_frames = py::getattr(py::steal(PyImport_ImportModule("traceback")), id::clear_frames);
    Ref seen = py::steal(PySet_New(nullptr));
    Ref pending = py::list({exc});
    while (PyList_GET_SIZE(pending.get()) > 0) {
        Ref item = py::call_method(pending, id::pop);
        if (item.get() == outer || !PyExceptionInstance_Check(item.get())) continue;
        Ref key = py::steal(PyLong_FromVoidPtr(item.get()));
        if (py::check(PySet_Contains(seen.get(), key.get()))) continue;
        py::check(PySet_Add(seen.get(), key.get()));
        if (Ref tb = Ref::steal(PyException_GetTraceback(item.get()))) py::call(clear_frames, {tb});
        if (Ref cause = Ref::steal(PyException_GetCause(item.get()))) py::append(pending, cause);
        if (Ref context = Ref::steal(PyException_GetContext(item.get()))) py::append(pending, context);
    }
}

const pyrt::Name marker_motherduck{"motherduck.duckdb_extension\" threw an exception:"};
const pyrt::Name marker_duckdb{"Invalid Input Error:"};
const pyrt::Name label_motherduck{"MotherDuck error:"};
const pyrt::Name msg_shortened{"{} {}"};

// The message for a caught error: its strerror when set, else its text,
// shortened to what follows DuckDB's or MotherDuck's standard prefix.
Ref connection_error_message(Function* self, PyObject* e) {
    Ref strerror = py::lookup_attr(e, id::strerror);
    Ref message = py::str(strerror && py::truthy(strerror) ? strerror.get() : e);
    Ref orig = py::lookup_attr(e, id::orig);
    if (!orig || !py::isinstance(orig, py::global(self, id::InvalidInputException))) return message;
    Ref orig_text = py::str(orig);
    bool motherduck = py::contains(orig_text, marker_motherduck);
    PyObject* label = motherduck ? label_motherduck : id::empty_string;
    PyObject* cut_marker = motherduck ? marker_motherduck : marker_duckdb;
    if (!py::contains(orig_text, cut_marker)) return message;
    // orig_text.split(cut_marker)[1]: after the first marker, up to a second one.
    return py::format(msg_shortened, {label, py::getitem(py::call_method(orig_text, id::split, {cut_marker}), 1)});
}

const pyrt::Name msg_unknown_scheme{"Can not check connection, unknown scheme '{}'"};

PyObject* check_database_connection_from_connstr_impl(Function* self, PyObject* const* args) {
    PyObject *connstr = args[0], *engine_kwargs_arg = args[1];
    // Parsed outside the guarded block: a string urlparse refuses is not a
    // connection failure.
    Ref parsed_connstr = py::call(py::global(self, id::urlparse), {connstr});
    // The exception the caller is handling, if any: not ours to release.
    Ref outer = Ref::steal(PyErr_GetHandledException());
    pyrt::try_except(
        [&] {
            Ref engine_kwargs = py::truthy(engine_kwargs_arg) ? Ref::borrow(engine_kwargs_arg) : py::dict();
            if (!py::compare(py::getattr(parsed_connstr, id::scheme), id::duckdb, Py_EQ)) {
                Ref error = py::global(self, id::DatabaseConnectionError);
                py::raise(error, {py::format(msg_unknown_scheme, {py::getattr(parsed_connstr, id::scheme)})});
            }
            // A file this process serves is not opened again, under any of
            // its names: a second DuckDB instance of it would close a
            // descriptor of the file, and the process's lock with it.  It is
            // open here, so a connection can be made with options a
            // connection string may carry.
            Ref url = py::call(py::global(self, id::make_url), {connstr});
            if (served_here(py::getattr(url, id::database).get())) {
                check_duckdb_settings(self, py::getattr(url, id::query), false, SettingsSource::ConnectionString,
                                      Py_None);
                return;
            }
            Ref create_engine = py::global(self, id::create_engine);
            Ref kwargs = py::check(pyrt::star_star_kwargs(create_engine.get(), engine_kwargs.get()));
            Ref engine = py::steal(PyObject_Call(create_engine.get(), py::tuple({connstr}).get(), kwargs.get()));
            // Released at once with an explicit close(), no statement run; the
            // engine disposed of whatever happened, so that nothing it opened
            // outlives the test and holds the database with another configuration.
            pyrt::try_finally(
                [&] {
                    Ref connection = py::call_method(engine, id::connect);
                    py::call_method(connection, id::close);
                },
                [&] { py::call_method(engine, id::dispose); });
        },
        [] { return Ref::borrow(PyExc_BaseException); },
        [&](PyObject* e) {
            release_frames(e, outer.get());
            // isinstance(e, (...)), as an except clause tests it
            Ref connection_errors =
                py::tuple({py::global(self, id::IOError), py::global(self, id::OSError),
                           py::global(self, id::DatabaseConnectionError), py::global(self, id::DatabaseError)});
            if (!PyErr_GivenExceptionMatches(e, connection_errors.get())) py::reraise(e);
            Ref message = connection_error_message(self, e);
            py::raise(py::global(self, id::DatabaseConnectionError), {message});
        });
    Py_RETURN_NONE;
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
