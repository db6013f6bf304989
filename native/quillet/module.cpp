// velmora.dbproxies.duckdb_vlm.quillet: the validator of DuckDB database
// definitions.
//
// DuckQuillet keeps everything of the host's SQLite validator and replaces
// two members: the placeholders a definition supports (a MotherDuck
// definition also takes its token as dbpass) and the check of the database
// name.  Neither calls the base class's version.  Every name below that the
// module binds at import is looked up again in the module's dict when a
// member runs, so a replacement on the module takes effect at once.
#include "pyrt/runtime.hpp"

namespace quillet {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

const Name msg_forbidden_prefix{"The '{}:' prefix is not allowed in a connection string"};
const Name msg_empty_motherduck{"Database name cannot be empty"};
const Name msg_empty_filename{"Database filename cannot be empty"};

// check_dbname_prefix(self.db_name, <prefix global>[, eq=<eq>]), the
// function, the name and the prefix read in that order, as the call
// expression evaluates them.  `eq` null: not passed.
bool check_prefix(Function* f, PyObject* self, const Name& prefix_global, PyObject* eq = nullptr) {
    Ref check = py::global(f, id::check_dbname_prefix);
    Ref db_name = py::getattr(self, id::db_name);
    Ref prefix = py::global(f, prefix_global);
    Ref matched = eq ? py::call(check, {db_name, prefix, eq}, py::kwnames({&id::eq}))
                     : py::call(check, {db_name, prefix});
    return py::truthy(matched);
}

// self.add_error(message(), "db_name", ValidationErrorType.<kind>): the bound
// method is fetched before the message is built, as Python evaluates the
// callee before its arguments.
template <class Message>
void add_error(Function* f, PyObject* self, Message&& message, const Name& kind) {
    Ref add = py::getattr(self, id::add_error);
    Ref text = message();
    py::call(add, {text, id::db_name, py::getattr(py::global(f, id::ValidationErrorType), kind)});
}

// -------------------------------------------------- supported_placeholders --

PyObject* supported_placeholders_impl(Function* f, PyObject* const* args) {
    PyObject* self = args[0];
    // A MotherDuck definition carries its access token as the password.
    bool motherduck = check_prefix(f, self, id::MOTHERDUCK_DB_PREFIX, Py_False);
    // A new set on every access: the caller may change what it receives.
    Ref placeholders = py::steal(PySet_New(nullptr));
    py::check(PySet_Add(placeholders.get(), id::db_name));
    if (motherduck) py::check(PySet_Add(placeholders.get(), id::dbpass));
    return placeholders.release();
}

const pyrt::Param self_only[] = {
    {.name = "self"},
};

const pyrt::FuncSpec supported_placeholders = {
    .name = "supported_placeholders",
    .qualname = "DuckQuillet.supported_placeholders",
    .doc = "The placeholders a definition may use: db_name, and dbpass (the access\n"
           "token) for a MotherDuck database.",
    .params = self_only,
    .return_annotation = "Set[str]",
    .impl = supported_placeholders_impl,
};

// ------------------------------------------------------ _validate_database --

PyObject* validate_database_impl(Function* f, PyObject* const* args) {
    PyObject* self = args[0];

    // A definition with its own connection names no database file.
    if (py::truthy(py::getattr(self, id::connection))) {
        Py_RETURN_NONE;
    } else if (check_prefix(f, self, id::FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES)) {
        // The prefix as the user typed it.
        Ref db_name = py::getattr(self, id::db_name);
        Ref pfx = py::getitem(py::call_method(db_name, id::split, {id::colon}), 0);
        add_error(f, self, [&] { return py::format(msg_forbidden_prefix, {pfx}); }, id::invalid);
    } else if (check_prefix(f, self, id::MOTHERDUCK_DB_PREFIX, Py_True)) {
        add_error(f, self, [] { return Ref::borrow(msg_empty_motherduck); }, id::missing);
    } else if (!py::truthy(py::getattr(self, id::db_name))) {
        add_error(f, self, [] { return Ref::borrow(msg_empty_filename); }, id::missing);
    }
    Py_RETURN_NONE;
}

const pyrt::FuncSpec validate_database = {
    .name = "_validate_database",
    .qualname = "DuckQuillet._validate_database",
    .doc = "Record at most one error on db_name: a forbidden extension prefix, a bare\n"
           "MotherDuck prefix, or an empty file name.  A definition with a connection\n"
           "is not examined.",
    .params = self_only,
    .return_annotation = nullptr,
    .impl = validate_database_impl,
};

// ---------------------------------------------------------------- import --

void exec_module(PyObject* module) {
    py::check(pyrt::init_module(module));
    PyObject* dict = PyModule_GetDict(module);
    py::check(pyrt::run_imports(dict, {
        {"typing", 0, {"Set"}},
        {"velmora.validation", 0, {"ValidationErrorType"}},
        {"velmora.dbproxies.sqlite_vlm", 0, {"SQLiteQuillet"}},
        {"velmora.dbproxies.duckdb_vlm.vantrel", 0, {"DB_TYPES", "check_dbname_prefix"}},
        {"velmora.dbproxies.duckdb_vlm.constants", 0,
         {"MOTHERDUCK_DB_PREFIX", "FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES"}},
    }));

    PyTypeObject* ftype = pyrt::module_state(module)->function_type;
    Ref bases = py::tuple({py::module_item(dict, "SQLiteQuillet")});
    Ref cls = py::make_class(dict, "DuckQuillet", "DuckQuillet", bases.get(),
                             "Validator of DuckDB database definitions.", [&](PyObject* ns) {
        // The very object the data-proxy class carries, not a copy.
        py::ns_set(ns, "db_types", py::module_item(dict, "DB_TYPES"));
        Ref getter = py::check(pyrt::make_function(ftype, supported_placeholders, dict));
        py::ns_set(ns, "supported_placeholders", py::call(reinterpret_cast<PyObject*>(&PyProperty_Type), {getter}));
        py::ns_set(ns, "_validate_database", py::check(pyrt::make_function(ftype, validate_database, dict)));
    });
    py::setitem(dict, "DuckQuillet", cls);
}

int exec(PyObject* module) {
    return pyrt::exec_boundary([&] { exec_module(module); });
}

}  // namespace
}  // namespace quillet

PYRT_MODULE(quillet,
            "Validation of DuckDB database definitions: supported placeholders and the\n"
            "checks of the database name.",
            quillet::exec)
