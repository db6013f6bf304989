// velmora.dbproxies.duckdb_vlm.vantrel: what importing the module does.
//
// The names are bound in the order of the module's import statements, then
// the logger, the classes and the two module functions.  Every function
// looks its globals up in this module's dict when it runs.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

// Everything the later steps take from the module dict by name (Enum, SQLTypeConverter,
// postgresql, the DB_ constants) is bound here, so an entry dropped from this list breaks class
// creation and not only the functions that use the name at run time.
void run_imports(PyObject* dict) {
    py::check(pyrt::run_imports(dict, {
    {"logging", 0, {}},
    {"urllib.parse", 0, {"quote", "urlparse"}},
    {"typing", 0, {"Optional"}},
    {"enum", 0, {"Enum"}},
    {"os", 0, {}},
    {"struct", 0, {}},
    {"pyramid.httpexceptions", 0, {"HTTPForbidden", "HTTPBadRequest", "HTTPNotFound", "HTTPConflict"}},
    {"duckdb", 0, {"InvalidInputException"}},
    {"sqlalchemy.dialects", 0, {"postgresql"}},
    {"sqlalchemy", 0, {"create_engine"}},
    {"sqlalchemy.exc", 0, {"DatabaseError", "IntegrityError"}},
    {"sqlalchemy.pool", 0, {"NullPool"}},
    {"velmora.configs", 0, {"UserConfig"}},
    {"velmora.utils", 0, {"get_message"}},
    {"velmora.dbproxies.base", 0, {"DB_CONFIGS"}},
    {"velmora.dbproxies.sqlalchemy_vlm", 0, {"SQLAlchemyVantrel"}},
    {"velmora.dbproxies.sqlalchemy_vlm.vantrel", 0, {"SQLTypeConverter"}},
    {"velmora.dbproxies.sqlalchemy_vlm.utils", 0, {"validate_connection_string"}},
    {"velmora.exceptions", 0, {"DatabaseConnectionError"}},
    {"velmora.validation", 0, {"ValidationErrorType"}},
    {"velmora.globals", 0, {"REUSABLE_SESSION_CLASSES"}},
    {"sqlalchemy.engine.url", 0, {"make_url"}},
    {"velmora.exceptions", 0, {"DatabaseConnectionError", "DuckDBFileInvalid"}},
    {"constants", 1,
     {"DB_TYPES", "DB_DEFAULT_DIALECT", "DB_DEFAULT_DRIVER", "MOTHERDUCK_DB_PREFIX",
      "FORBIDDEN_DUCKDB_DBNAME_EXTENSION_PREFIXES"}},
    }));
}

// Returns an owned new str; the argument must be NUL-terminated UTF-8, as PyUnicode_FromString
// requires.
Ref text(const char* s) { return py::steal(PyUnicode_FromString(s)); }

// class DuckDBFileAccessModes(Enum): RO = "READ_ONLY"; RW = "READ_WRITE"; AUTO = "AUTOMATIC"
Ref access_modes_class(PyObject* dict) {
    Ref bases = py::tuple({py::module_item(dict, "Enum")});
    // The callback fills the class namespace, and Enum turns each entry into a member in that
    // order. The strings matter beyond this class: the engine options store a member's value as
    // access_mode, so RW puts "READ_WRITE" into the DuckDB config.
    return py::make_class(dict, "DuckDBFileAccessModes", "DuckDBFileAccessModes", bases.get(), nullptr,
                          [](PyObject* ns) {
                              py::ns_set(ns, "RO", text("READ_ONLY"));
                              py::ns_set(ns, "RW", text("READ_WRITE"));
                              py::ns_set(ns, "AUTO", text("AUTOMATIC"));
                          });
}

// class DuckDBSQLTypeConverter(SQLTypeConverter): db_to_python_map = {postgresql.BIT: str}
Ref type_converter_class(PyObject* dict) {
    Ref bases = py::tuple({py::module_item(dict, "SQLTypeConverter")});
    return py::make_class(dict, "DuckDBSQLTypeConverter", "DuckDBSQLTypeConverter", bases.get(), nullptr,
                          [dict](PyObject* ns) {
                              Ref bit = py::getattr(py::module_item(dict, "postgresql"), id::BIT);
                              Ref map = py::steal(PyDict_New());
                              PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
                              // PyDict_SetItem takes its own references, so bit may be released at
                              // the end of the callback and the borrowed pointer to the built-in
                              // str type needs no extra count.
                              py::check(PyDict_SetItem(map.get(), bit.get(), str_type));
                              py::ns_set(ns, "db_to_python_map", std::move(map));
                          });
}

// Selects the wrapper a function gets before it enters the class namespace, and so what arrives as
// its first argument: the class, nothing extra, or the instance.
enum class Binding { Class, Static, Instance };

struct Method {
    const pyrt::FuncSpec* fdef;
    Binding binding;
    // Must agree with the spec's freevars: get_engine_kwargs lists "__class__" there and reads
    // that cell for its super() call, so it alone gets the closure.
    bool uses_class_cell;
};

// Methods enter the class in table order, under the name in their spec. The binding has to suit
// the implementation: execute_declarative_delete_query reads db_session from args[0], so it needs
// an instance, while get_engine_kwargs treats args[0] as the class.
const Method kMethods[] = {
    {&set_duckdb_engine_kwargs__restrict_config, Binding::Class, false},
    {&get_engine_kwargs, Binding::Class, true},
    {&check_database_connection, Binding::Class, false},
    {&check_database_connection_from_connstr_method, Binding::Class, false},
    {&_make_temp_configs, Binding::Class, false},
    {&get_connection_string, Binding::Class, false},
    {&_set_dbfile_access_mode, Binding::Class, false},
    {&check_duckdb_valid_exist, Binding::Class, false},
    {&validate_duckdb_file, Binding::Class, false},
    {&check_credentials_errors, Binding::Static, false},
    {&execute_declarative_delete_query, Binding::Instance, false},
};

// class DuckDBVantrel(SQLAlchemyVantrel): the class attributes in order, then the methods.
Ref vantrel_class(PyObject* module, PyObject* dict) {
    Ref bases = py::tuple({py::module_item(dict, "SQLAlchemyVantrel")});
    // The cell that zero-argument super() reads, filled by type.__new__.
    Ref classcell = py::steal(PyCell_New(nullptr));
    // One cell, matching the single entry in get_engine_kwargs' freevars. It is still empty when
    // the function is made; because the tuple holds the cell itself, the function sees the class
    // once the cell is filled.
    Ref closure = py::tuple({classcell});
    PyTypeObject* ftype = pyrt::module_state(module)->function_type;
    auto body = [&](PyObject* ns) {
        py::ns_set(ns, "db_types", py::module_item(dict, "DB_TYPES"));
        // Calls the converter class through the module dict, so that class must already be stored
        // there; all users of this class attribute share the one instance.
        py::ns_set(ns, "sql_type_converter", py::call(py::module_item(dict, "DuckDBSQLTypeConverter")));
        Ref counts = py::steal(PyDict_New());
        // The {} is a placeholder for the query whose rows are to be counted.
        py::check(PyDict_SetItemString(counts.get(), "duckdb", text("SELECT count(*) as rowcount FROM ({})").get()));
        py::ns_set(ns, "sql_count_templates", std::move(counts));
        py::ns_set(ns, "_db_session_classes", py::module_item(dict, "REUSABLE_SESSION_CLASSES"));
        py::ns_set(ns, "invalid_file_msg", text("Invalid DuckDB file."));
        py::ns_set(ns, "validate_header", Ref::boolean(true));
        py::ns_set(ns, "MAX_STORAGE_VERSION", py::steal(PyLong_FromLong(67)));
        py::ns_set(ns, "db_default_driver", py::module_item(dict, "DB_DEFAULT_DRIVER"));
        py::ns_set(ns, "db_default_dialect", py::module_item(dict, "DB_DEFAULT_DIALECT"));
        py::ns_set(ns, "is_multiprocess_mode", Ref::boolean(false));
        py::ns_set(ns, "inmemory_db_prefix", text(":memory:"));
        // One dict shared through the class, which is how a file's access mode stays fixed after
        // its first use. Keys are database names cut at the first question mark: "a.db?x=1" and
        // "a.db" both look up "a.db".
        py::ns_set(ns, "dbfile_access_modes", py::steal(PyDict_New()));
        for (const Method& m : kMethods) {
            // Passing the module dict as the globals lets a method find names that are bound only
            // after the class is built.
            Ref f = py::check(pyrt::make_function(ftype, *m.fdef, dict, m.uses_class_cell ? closure.get() : nullptr));
            // The classmethod and staticmethod objects keep their own reference to f; a plain
            // instance method is moved into the namespace unwrapped.
            Ref wrapped = m.binding == Binding::Class    ? py::steal(PyClassMethod_New(f.get()))
                          : m.binding == Binding::Static ? py::steal(PyStaticMethod_New(f.get()))
                                                         : std::move(f);
            py::ns_set(ns, m.fdef->name, std::move(wrapped));
        }
    };
    // This must be the same cell that the closure holds, otherwise super() in get_engine_kwargs
    // would find it empty.
    return py::make_class(dict, "DuckDBVantrel", "DuckDBVantrel", bases.get(), nullptr, body, classcell.get());
}

// The order is binding: the imports supply the base classes, and DuckDBVantrel's body instantiates
// DuckDBSQLTypeConverter, so the converter is stored first.
void exec_module(PyObject* module) {
    py::check(pyrt::init_module(module));
    PyObject* dict = PyModule_GetDict(module);
    run_imports(dict);
    py::check(pyrt::bind_logger(dict));
    py::setitem(dict, "DuckDBFileAccessModes", access_modes_class(dict));
    py::setitem(dict, "DuckDBSQLTypeConverter", type_converter_class(dict));
    py::setitem(dict, "DuckDBVantrel", vantrel_class(module, dict));
    py::check(pyrt::bind_functions(module, {&check_database_connection_from_connstr, &check_dbname_prefix}));
}

// The interpreter calls this through a C interface that reports failure by return value, so the
// C++ exceptions thrown by the helpers have to stop at exec_boundary.
int exec(PyObject* module) {
    return pyrt::exec_boundary([&] { exec_module(module); });
}

}  // namespace
}  // namespace vantrel

PYRT_MODULE(vantrel,
            "DuckDB data proxy: connection strings, locked-down engine options, database file\n"
            "checks, connection tests and deletes for DuckDB databases.",
            vantrel::exec)
