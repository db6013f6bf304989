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

const Name n_check_dbname_prefix{"check_dbname_prefix"};
const Name n_MOTHERDUCK_DB_PREFIX{"MOTHERDUCK_DB_PREFIX"};
const Name n_FORBIDDEN_PREFIXES{"FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES"};
const Name n_ValidationErrorType{"ValidationErrorType"};
const Name n_db_name{"db_name"};
const Name n_dbpass{"dbpass"};
const Name n_connection{"connection"};
const Name n_add_error{"add_error"};
const Name n_invalid{"invalid"};
const Name n_missing{"missing"};
const Name n_split{"split"};
const Name n_colon{":"};
const Name n_eq{"eq"};

const Name msg_forbidden_prefix{"The '{}:' prefix is not allowed in a connection string"};
const Name msg_empty_motherduck{"Database name cannot be empty"};
const Name msg_empty_filename{"Database filename cannot be empty"};

// ------------------------------------------------------------- helpers --

// check_dbname_prefix(self.db_name, <prefix global>[, eq=<eq>]), with the
// function, the name and the prefix read in that order, as the call
// expression evaluates them.  `eq` null: not passed.
Ref check_prefix(Function* f, PyObject* self, const Name& prefix_global, PyObject* eq) {
    Ref check = pyrt::global_ref(f, n_check_dbname_prefix);
    if (!check) return {};
    Ref db_name = pyrt::getattr(self, n_db_name);
    if (!db_name) return {};
    Ref prefix = pyrt::global_ref(f, prefix_global);
    if (!prefix) return {};
    if (!eq) return pyrt::call(check.get(), {db_name.get(), prefix.get()});
    return pyrt::call_kw(check.get(), {db_name.get(), prefix.get(), eq}, pyrt::kwnames({&n_eq}));
}

// self.add_error(message, "db_name", ValidationErrorType.<kind>).  The
// bound method is fetched before the message is built, as Python evaluates
// the callee before its arguments.
template <class Message>
bool add_error(Function* f, PyObject* self, Message&& make_message, const Name& kind) {
    Ref add = pyrt::getattr(self, n_add_error);
    if (!add) return false;
    Ref message = make_message();
    if (!message) return false;
    Ref kinds = pyrt::global_ref(f, n_ValidationErrorType);
    if (!kinds) return false;
    Ref member = pyrt::getattr(kinds.get(), kind);
    if (!member) return false;
    return bool(pyrt::call(add.get(), {message.get(), n_db_name, member.get()}));
}

// -------------------------------------------------- supported_placeholders --

PyObject* supported_placeholders_impl(Function* f, PyObject* const* args) {
    PyObject* self = args[0];
    Ref is_motherduck = check_prefix(f, self, n_MOTHERDUCK_DB_PREFIX, Py_False);
    if (!is_motherduck) return nullptr;
    int md = pyrt::truthy(is_motherduck.get());
    if (md < 0) return nullptr;

    // A new set on every access: the caller may change what it receives.
    Ref placeholders = Ref::steal(PySet_New(nullptr));
    if (!placeholders || PySet_Add(placeholders.get(), n_db_name) < 0) return nullptr;
    if (md && PySet_Add(placeholders.get(), n_dbpass) < 0) return nullptr;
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

// The text before the first colon, as the user typed it.
Ref typed_prefix(PyObject* self) {
    Ref db_name = pyrt::getattr(self, n_db_name);
    if (!db_name) return {};
    Ref parts = pyrt::call_method(db_name.get(), n_split, {n_colon});
    if (!parts) return {};
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return {};
    return Ref::steal(PyObject_GetItem(parts.get(), zero.get()));
}

PyObject* validate_database_impl(Function* f, PyObject* const* args) {
    PyObject* self = args[0];

    // A definition with its own connection names no database file.
    Ref connection = pyrt::getattr(self, n_connection);
    if (!connection) return nullptr;
    int has_connection = pyrt::truthy(connection.get());
    if (has_connection < 0) return nullptr;
    if (has_connection) Py_RETURN_NONE;

    // The forbidden prefixes come first, so such a name is reported for its
    // prefix alone.
    Ref forbidden = check_prefix(f, self, n_FORBIDDEN_PREFIXES, nullptr);
    if (!forbidden) return nullptr;
    int is_forbidden = pyrt::truthy(forbidden.get());
    if (is_forbidden < 0) return nullptr;
    if (is_forbidden) {
        Ref pfx = typed_prefix(self);
        if (!pfx) return nullptr;
        auto message = [&] { return pyrt::format(msg_forbidden_prefix, {pfx.get()}); };
        if (!add_error(f, self, message, n_invalid)) return nullptr;
        Py_RETURN_NONE;
    }

    Ref bare = check_prefix(f, self, n_MOTHERDUCK_DB_PREFIX, Py_True);
    if (!bare) return nullptr;
    int is_bare = pyrt::truthy(bare.get());
    if (is_bare < 0) return nullptr;
    if (is_bare) {
        auto message = [] { return Ref::borrow(msg_empty_motherduck); };
        if (!add_error(f, self, message, n_missing)) return nullptr;
        Py_RETURN_NONE;
    }

    Ref db_name = pyrt::getattr(self, n_db_name);
    if (!db_name) return nullptr;
    int has_name = pyrt::truthy(db_name.get());
    if (has_name < 0) return nullptr;
    if (!has_name) {
        auto message = [] { return Ref::borrow(msg_empty_filename); };
        if (!add_error(f, self, message, n_missing)) return nullptr;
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

bool run_imports(PyObject* dict) {
    return pyrt::run_imports(dict, {
        {"typing", 0, {"Set"}},
        {"velmora.validation", 0, {"ValidationErrorType"}},
        {"velmora.dbproxies.sqlite_vlm", 0, {"SQLiteQuillet"}},
        {"velmora.dbproxies.duckdb_vlm.vantrel", 0, {"DB_TYPES", "check_dbname_prefix"}},
        {"velmora.dbproxies.duckdb_vlm.constants", 0,
         {"MOTHERDUCK_DB_PREFIX", "FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES"}},
    });
}

PyObject* item(PyObject* dict, const char* name) { return pyrt::module_item(dict, name); }

Ref quillet_class(PyObject* module, PyObject* dict) {
    PyObject* base = item(dict, "SQLiteQuillet");
    if (!base) return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, base));
    if (!bases) return {};
    PyTypeObject* ftype = pyrt::module_state(module)->function_type;
    auto body = [&](PyObject* ns) {
        // The very object the data-proxy class carries, not a copy.
        if (!pyrt::ns_set(ns, "db_types", Ref::borrow(item(dict, "DB_TYPES")))) return false;

        Ref getter = pyrt::make_function(ftype, supported_placeholders, dict);
        if (!getter) return false;
        PyObject* property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
        if (!pyrt::ns_set(ns, "supported_placeholders", pyrt::call(property_type, {getter.get()})))
            return false;

        return pyrt::ns_set(ns, "_validate_database", pyrt::make_function(ftype, validate_database, dict));
    };
    return pyrt::make_class(dict, "DuckQuillet", "DuckQuillet", bases.get(),
                            "Validator of DuckDB database definitions.", body);
}

int exec_module(PyObject* module) {
    if (pyrt::init_module(module) < 0) return -1;
    PyObject* dict = PyModule_GetDict(module);
    if (!run_imports(dict)) return -1;
    Ref cls = quillet_class(module, dict);
    if (!cls || PyDict_SetItemString(dict, "DuckQuillet", cls.get()) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace quillet

PYRT_MODULE(quillet,
            "Validation of DuckDB database definitions: supported placeholders and the\n"
            "checks of the database name.",
            quillet::exec_module)
