// velmora.dbproxies.duckdb_vlm.vantrel: what importing the module does.
//
// The names are bound in the order of the module's import statements, then
// the logger, the classes and the two module functions.  Every function
// looks its globals up in this module's dict when it runs.
#include "vantrel/vantrel.hpp"

namespace vantrel {
namespace {

using pyrt::Ref;

bool run_imports(PyObject* dict) {
    return pyrt::run_imports(dict, {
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
    });
}

const pyrt::Name n_BIT{"BIT"};

PyObject* item(PyObject* dict, const char* name) { return pyrt::module_item(dict, name); }

Ref one_tuple(PyObject* o) { return Ref::steal(PyTuple_Pack(1, o)); }

Ref access_modes_class(PyObject* dict) {
    PyObject* enum_base = item(dict, "Enum");
    if (!enum_base) return {};
    Ref bases = one_tuple(enum_base);
    if (!bases) return {};
    return pyrt::make_class(dict, "DuckDBFileAccessModes", "DuckDBFileAccessModes", bases.get(),
                            nullptr, [](PyObject* ns) {
                                return pyrt::ns_set(ns, "RO", Ref::steal(PyUnicode_FromString("READ_ONLY"))) &&
                                       pyrt::ns_set(ns, "RW", Ref::steal(PyUnicode_FromString("READ_WRITE"))) &&
                                       pyrt::ns_set(ns, "AUTO", Ref::steal(PyUnicode_FromString("AUTOMATIC")));
                            });
}

Ref type_converter_class(PyObject* dict) {
    PyObject* base = item(dict, "SQLTypeConverter");
    if (!base) return {};
    Ref bases = one_tuple(base);
    if (!bases) return {};
    return pyrt::make_class(dict, "DuckDBSQLTypeConverter", "DuckDBSQLTypeConverter", bases.get(),
                            nullptr, [dict](PyObject* ns) {
                                PyObject* postgresql = item(dict, "postgresql");
                                if (!postgresql) return false;
                                Ref bit = pyrt::getattr(postgresql, n_BIT);
                                if (!bit) return false;
                                Ref map = Ref::steal(PyDict_New());
                                PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
                                if (!map || PyDict_SetItem(map.get(), bit.get(), str_type) < 0) return false;
                                return pyrt::ns_set(ns, "db_to_python_map", std::move(map));
                            });
}

enum class Binding { Class, Static, Instance };

struct Method {
    const pyrt::FuncSpec* fdef;
    Binding binding;
    bool uses_class_cell;
};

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

Ref vantrel_class(PyObject* module, PyObject* dict) {
    PyObject* base = item(dict, "SQLAlchemyVantrel");
    if (!base) return {};
    Ref bases = one_tuple(base);
    if (!bases) return {};
    // The cell that zero-argument super() reads, filled by type.__new__.
    Ref classcell = Ref::steal(PyCell_New(nullptr));
    if (!classcell) return {};
    Ref closure = one_tuple(classcell.get());
    if (!closure) return {};
    PyTypeObject* ftype = pyrt::module_state(module)->function_type;
    auto body = [&](PyObject* ns) {
        auto global_value = [&](const char* name) { return Ref::borrow(item(dict, name)); };
        auto text = [](const char* s) { return Ref::steal(PyUnicode_FromString(s)); };
        PyObject* converter_class = item(dict, "DuckDBSQLTypeConverter");
        if (!converter_class) return false;
        Ref counts = Ref::steal(PyDict_New());
        if (!counts) return false;
        Ref count_sql = text("SELECT count(*) as rowcount FROM ({})");
        if (!count_sql || PyDict_SetItemString(counts.get(), "duckdb", count_sql.get()) < 0) return false;
        if (!(pyrt::ns_set(ns, "db_types", global_value("DB_TYPES")) &&
              pyrt::ns_set(ns, "sql_type_converter", pyrt::call(converter_class, {})) &&
              pyrt::ns_set(ns, "sql_count_templates", std::move(counts)) &&
              pyrt::ns_set(ns, "_db_session_classes", global_value("REUSABLE_SESSION_CLASSES")) &&
              pyrt::ns_set(ns, "invalid_file_msg", text("Invalid DuckDB file.")) &&
              pyrt::ns_set(ns, "validate_header", Ref::boolean(true)) &&
              pyrt::ns_set(ns, "MAX_STORAGE_VERSION", Ref::steal(PyLong_FromLong(67))) &&
              pyrt::ns_set(ns, "db_default_driver", global_value("DB_DEFAULT_DRIVER")) &&
              pyrt::ns_set(ns, "db_default_dialect", global_value("DB_DEFAULT_DIALECT")) &&
              pyrt::ns_set(ns, "is_multiprocess_mode", Ref::boolean(false)) &&
              pyrt::ns_set(ns, "inmemory_db_prefix", text(":memory:")) &&
              pyrt::ns_set(ns, "dbfile_access_modes", Ref::steal(PyDict_New()))))
            return false;
        for (const Method& m : kMethods) {
            Ref f = pyrt::make_function(ftype, *m.fdef, dict, m.uses_class_cell ? closure.get() : nullptr);
            if (!f) return false;
            Ref wrapped = m.binding == Binding::Class    ? Ref::steal(PyClassMethod_New(f.get()))
                          : m.binding == Binding::Static ? Ref::steal(PyStaticMethod_New(f.get()))
                                                         : std::move(f);
            if (!pyrt::ns_set(ns, m.fdef->name, std::move(wrapped))) return false;
        }
        return true;
    };
    return pyrt::make_class(dict, "DuckDBVantrel", "DuckDBVantrel", bases.get(), nullptr, body,
                            classcell.get());
}

int exec_module(PyObject* module) {
    if (pyrt::init_module(module) < 0) return -1;
    PyObject* dict = PyModule_GetDict(module);
    if (!run_imports(dict)) return -1;

    if (!pyrt::bind_logger(dict)) return -1;

    Ref modes = access_modes_class(dict);
    if (!modes || PyDict_SetItemString(dict, "DuckDBFileAccessModes", modes.get()) < 0) return -1;
    Ref converter = type_converter_class(dict);
    if (!converter || PyDict_SetItemString(dict, "DuckDBSQLTypeConverter", converter.get()) < 0) return -1;
    Ref proxy = vantrel_class(module, dict);
    if (!proxy || PyDict_SetItemString(dict, "DuckDBVantrel", proxy.get()) < 0) return -1;

    return pyrt::bind_functions(module, {&check_database_connection_from_connstr, &check_dbname_prefix}) ? 0 : -1;
}

}  // namespace
}  // namespace vantrel

PYRT_MODULE(vantrel,
            "DuckDB data proxy: connection strings, locked-down engine options, database file\n"
            "checks, connection tests and deletes for DuckDB databases.",
            vantrel::exec_module)


