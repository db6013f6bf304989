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
using pyrt::Name;
using pyrt::Ref;

const Name n_list{"list"};
const Name n_prepare_filter_names{"_prepare_filter_names"};
const Name n_foreing_key_query{"_foreing_key_query"};
const Name n_execute{"execute"};
const Name n_foreign_keys{"foreign_keys"};
const Name n_default_schema_name{"default_schema_name"};
const Name n_append{"append"};
const Name n_items{"items"};
const Name n_empty{""};

const Name n_name{"name"};
const Name n_constrained_columns{"constrained_columns"};
const Name n_referred_schema{"referred_schema"};
const Name n_referred_table{"referred_table"};
const Name n_referred_columns{"referred_columns"};
const Name n_options{"options"};
const Name n_comment{"comment"};
const Name n_supports_constraint_comments{"supports_constraint_comments"};

enum FkCell : Py_ssize_t { kReflectionDefaults, kDefaultdict };
const char* const fk_freevars[] = {"ReflectionDefaults", "defaultdict"};

Ref cell(Function* self, FkCell i) { return Ref::borrow(pyrt::cell_contents(self, i)); }

using pyrt::unpack;

// One row of the foreign-key query.
enum FkColumn : Py_ssize_t {
    kTableName, kConname, kConstrainedColumns, kConschema, kReferredTable, kReferredColumns, kComment, kFkColumns
};

// DuckDB's foreign keys refer to a table of their own schema: the schema
// asked for, unless the search path is ignored and the constraint lies
// outside the default schema.
Ref referred_schema(PyObject* dialect, PyObject* schema, PyObject* conschema, PyObject* ignore_search_path) {
    int ignore = pyrt::truthy(ignore_search_path);
    if (ignore < 0) return {};
    if (ignore) {
        Ref default_schema = pyrt::getattr(dialect, n_default_schema_name);
        if (!default_schema) return {};
        int other = pyrt::compare(conschema, default_schema.get(), Py_NE);
        if (other < 0) return {};
        if (other) return Ref::borrow(conschema);
    }
    return Ref::borrow(schema);
}

// `list(x)`, with the list type found as a builtin when the function runs.
Ref copy_list(PyObject* list_type, PyObject* x) { return pyrt::call(list_type, {x}); }

// One foreign-key record from the row's values.
Ref fk_record(PyObject* const* args, PyObject* list_type, Ref* v, bool keep_comments) {
    Ref ref_schema = referred_schema(args[0], args[2], v[kConschema].get(), args[6]);
    if (!ref_schema) return {};
    Ref constrained = copy_list(list_type, v[kConstrainedColumns].get());
    if (!constrained) return {};
    Ref referred = copy_list(list_type, v[kReferredColumns].get());
    if (!referred) return {};
    // DuckDB has no ON DELETE / ON UPDATE actions, MATCH or deferrable keys.
    Ref options = Ref::steal(PyDict_New());
    if (!options) return {};

    const std::pair<const Name*, PyObject*> fields[] = {
        {&n_name, v[kConname].get()},
        {&n_constrained_columns, constrained.get()},
        {&n_referred_schema, ref_schema.get()},
        {&n_referred_table, v[kReferredTable].get()},
        {&n_referred_columns, referred.get()},
        {&n_options, options.get()},
    };
    Ref record = Ref::steal(PyDict_New());
    if (!record) return {};
    for (const auto& [key, value] : fields) {
        if (PyDict_SetItem(record.get(), *key, value) < 0) return {};
    }
    if (keep_comments && PyDict_SetItem(record.get(), n_comment, v[kComment].get()) < 0) return {};
    return record;
}

// `conname == None or conname == ""`: the row of a table without foreign keys.
int without_name(PyObject* conname) {
    Ref is_none = Ref::steal(PyObject_RichCompare(conname, Py_None, Py_EQ));
    int r = is_none ? pyrt::truthy(is_none.get()) : -1;
    if (r != 0) return r;
    Ref is_empty = Ref::steal(PyObject_RichCompare(conname, n_empty, Py_EQ));
    return is_empty ? pyrt::truthy(is_empty.get()) : -1;
}

PyObject* patched_get_multi_foreign_keys_impl(Function* self, PyObject* const* args) {
    PyObject* dialect = args[0];
    PyObject* connection = args[1];
    PyObject* schema = args[2];
    PyObject* filter_names = args[3];
    PyObject* scope = args[4];
    PyObject* kind = args[5];

    Ref prepared = pyrt::call_method(dialect, n_prepare_filter_names, {filter_names});
    Ref filter[2];  // has_filter_names, params
    if (!prepared || !unpack(prepared.get(), 2, filter)) return nullptr;
    Ref query = pyrt::call_method(dialect, n_foreing_key_query, {schema, filter[0].get(), scope, kind});
    if (!query) return nullptr;
    Ref result = pyrt::call_method(connection, n_execute, {query.get(), filter[1].get()});
    if (!result) return nullptr;

    Ref defaultdict = cell(self, kDefaultdict);
    Ref list = defaultdict ? pyrt::global_ref(self, n_list) : Ref{};
    Ref fkeys = list ? pyrt::call(defaultdict.get(), {list.get()}) : Ref{};
    Ref defaults = fkeys ? cell(self, kReflectionDefaults) : Ref{};
    Ref dflt = defaults ? pyrt::getattr(defaults.get(), n_foreign_keys) : Ref{};
    if (!dflt) return nullptr;
    // A dialect whose database keeps no constraint comments gives none.
    Ref keep = pyrt::getattr(dialect, n_supports_constraint_comments);
    int keep_comments = keep ? pyrt::truthy(keep.get()) : -1;
    if (keep_comments < 0) return nullptr;

    Ref rows = Ref::steal(PyObject_GetIter(result.get()));
    if (!rows) return nullptr;
    while (Ref row = Ref::steal(PyIter_Next(rows.get()))) {
        Ref v[kFkColumns];
        if (!unpack(row.get(), kFkColumns, v)) return nullptr;
        int no_fk = without_name(v[kConname].get());
        if (no_fk < 0) return nullptr;
        Ref key = Ref::steal(PyTuple_Pack(2, schema, v[kTableName].get()));
        if (!key) return nullptr;
        if (no_fk) {
            // Whatever was collected for the table gives way to a fresh empty value.
            Ref empty = pyrt::call(dflt.get(), {});
            if (!empty || PyObject_SetItem(fkeys.get(), key.get(), empty.get()) < 0) return nullptr;
            continue;
        }
        Ref table_fks = Ref::steal(PyObject_GetItem(fkeys.get(), key.get()));
        if (!table_fks) return nullptr;
        Ref record = fk_record(args, list.get(), v, keep_comments != 0);
        if (!record || !pyrt::call_method(table_fks.get(), n_append, {record.get()})) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return pyrt::call_method(fkeys.get(), n_items, {}).release();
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
    PyObject* globals = self->globals;
    Ref defaultdict, reflection_defaults, dialect;
    if (!pyrt::import_from(globals, "collections", 0, {"defaultdict"}, &defaultdict)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.engine.reflection", 0, {"ReflectionDefaults"},
                           &reflection_defaults))
        return nullptr;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;

    Ref closure = make_closure({&reflection_defaults, &defaultdict});
    if (!closure || !install(self, dialect.get(), "get_multi_foreign_keys", patched_get_multi_foreign_keys,
                             closure.get()))
        return nullptr;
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
