// velmora.dbproxies.duckdb_vlm.patches: what importing the module does.
//
// Only `logging` is imported here.  duckdb, duckdb_engine, SQLAlchemy and
// the sibling modules are imported by each patch function when it runs, so
// the module imports cleanly where they are missing.
#include "patches/patches.hpp"

namespace patches {
namespace {

namespace py = pyrt::py;

void exec_module(PyObject* module) {
    py::check(pyrt::init_module(module));
    PyObject* dict = PyModule_GetDict(module);
    py::check(pyrt::run_imports(dict, {{"logging", 0, {}}}));
    py::check(pyrt::bind_logger(dict));
    py::check(pyrt::bind_functions(
        module, {&patch_duckdb, &patch_duckdb_engine_connect_motherduck__saas_mode, &patch_get_multi_foreign_keys,
                 &patch_columns_query, &patch_pg_class_filter_scope_schema, &patch_foreign_key_query,
                 &patch_constraint_queries, &patch_postgresql_reflection, &patch_get_multi_columns,
                 &patch_reflect_type, &patch_supports_native_decimal, &patch_wide_integer_types,
                 &patch_backslash_escapes, &patch_autoincrement_keys, &patch_type_compiler,
                 &patch_row_counts, &patch_sqlalchemy_21_reflection}));
}

int exec(PyObject* module) {
    return pyrt::exec_boundary([&] { exec_module(module); });
}

}  // namespace
}  // namespace patches

PYRT_MODULE(patches,
            "Patches of the duckdb_engine dialect: MotherDuck connections with their token and\n"
            "SaaS mode in the database string, and reflection of columns, keys, indexes and\n"
            "schemas that works against DuckDB's catalog, with DuckDB's own types and exact\n"
            "values.",
            patches::exec)
