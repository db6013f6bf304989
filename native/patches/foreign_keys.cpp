// The foreign-key reflection patch: get_multi_foreign_keys of the DuckDB
// dialect, reading the rows of duckdb_constraints() that the dialect's
// foreign-key query (keys.cpp) gives.
//
// The column lists come as DuckDB keeps them, not as definition text, so
// quoted names, commas inside names and self references read as they are.
#include "patches/patches.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;

constexpr const char* fk_freevars[] = {"ReflectionDefaults", "defaultdict"};

PyObject* patched_get_multi_foreign_keys_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *connection = args[1], *schema = args[2], *filter_names = args[3];
    PyObject *scope = args[4], *kind = args[5], *postgresql_ignore_search_path = args[6];

    auto [has_filter_names, params] = py::unpack<2>(py::call_method(self, id::_prepare_filter_names, {filter_names}));
    Ref query = py::call_method(self, id::_foreing_key_query, {schema, has_filter_names, scope, kind});
    Ref result = py::call_method(connection, id::execute, {query, params});

    Ref list = py::global(f, id::list);
    Ref fkeys = py::call(py::cell(f, {fk_freevars, "defaultdict"}), {list});
    Ref dflt = py::getattr(py::cell(f, {fk_freevars, "ReflectionDefaults"}), id::foreign_keys);
    // A dialect whose database keeps no constraint comments gives none.
    bool keep_comments = py::truthy(py::getattr(self, id::supports_constraint_comments));
    for (Ref row : py::iterate(result)) {
        auto [table_name, conname, constrained_columns, conschema, referred_table, referred_columns, comment] =
            py::unpack<7>(row);
        // A table without foreign keys comes as one row without a name.
        if (py::compare(conname, Py_None, Py_EQ) || py::compare(conname, id::empty_string, Py_EQ)) {
            py::setitem(fkeys, py::tuple({schema, table_name}), py::call(dflt));
            continue;
        }
        Ref table_fks = py::getitem(fkeys, py::tuple({schema, table_name}));
        // DuckDB's foreign keys refer to a table of their own schema.
        PyObject* referred_schema = schema;
        if (py::truthy(postgresql_ignore_search_path) &&
            py::compare(conschema, py::getattr(self, id::default_schema_name), Py_NE)) {
            referred_schema = conschema.get();
        }
        Ref constrained = py::call(list, {constrained_columns});
        Ref referred = py::call(list, {referred_columns});
        Ref fkey_d = py::dict({
            {id::name, conname},
            {id::constrained_columns, constrained},
            {id::referred_schema, referred_schema},
            {id::referred_table, referred_table},
            {id::referred_columns, referred},
            // DuckDB has no ON DELETE / ON UPDATE actions, MATCH or deferrable keys.
            {id::options, py::dict()},
        });
        if (keep_comments) py::setitem(fkey_d, id::comment, comment);
        py::call_method(table_fks, id::append, {fkey_d});
    }
    return py::call_method(fkeys, id::items).release();
}

const pyrt::Param fk_params[] = {
    {.name = "self"},
    {.name = "connection"},
    {.name = "schema"},
    {.name = "filter_names"},
    {.name = "scope"},
    {.name = "kind"},
    {.name = "postgresql_ignore_search_path", .dflt = pyrt::Default::False},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};

// The banner both the patch function and its replacement carry.
#define FK_BANNER                                                                  \
    "\n"                                                                           \
    "************************************************************************\n"   \
    "Fixes an issue of the DuckDB dialect, which uses the PostgreSQL dialect\n"    \
    "underneath. Stands in for get_multi_foreign_keys of class\n"                  \
    "PGDialect_psycopg2 in sqlalchemy.dialects.postgresql.psycopg2.\n"             \
    "************************************************************************\n"

const pyrt::FuncSpec patched_get_multi_foreign_keys = {
    .name = "patched_get_multi_foreign_keys",
    .qualname = "patch_get_multi_foreign_keys.<locals>.patched_get_multi_foreign_keys",
    .doc = FK_BANNER,
    .params = fk_params,
    .return_annotation = nullptr,
    .impl = patched_get_multi_foreign_keys_impl,
    .freevars = fk_freevars,
};

PyObject* patch_get_multi_foreign_keys_impl(Function* self, PyObject* const*) {
    // Every import comes first: a missing one changes nothing.
    auto [defaultdict] = py::import_from(self->globals, "collections", {"defaultdict"});
    auto [ReflectionDefaults] = py::import_from(self->globals, "sqlalchemy.engine.reflection", {"ReflectionDefaults"});
    auto [Dialect] = py::import_from(self->globals, "duckdb_engine", {"Dialect"});

    Ref closure = py::closure(fk_freevars, {{"ReflectionDefaults", ReflectionDefaults}, {"defaultdict", defaultdict}});
    py::setattr(Dialect, id::get_multi_foreign_keys,
                py::make_function(self, patched_get_multi_foreign_keys, closure.get()));
    // The rows it reads are those of the dialect's foreign-key query.
    py::call(py::global(self, id::patch_foreign_key_query));
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_get_multi_foreign_keys = {
    .name = "patch_get_multi_foreign_keys",
    .qualname = "patch_get_multi_foreign_keys",
    .doc = FK_BANNER,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_get_multi_foreign_keys_impl,
};

}  // namespace patches
