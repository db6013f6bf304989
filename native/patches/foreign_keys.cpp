// The foreign-key reflection patch: get_multi_foreign_keys of the DuckDB
// dialect, reading DuckDB's PostgreSQL-style constraint definitions.
#include "patches/patches.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;

const Name n_list{"list"};
const Name n_identifier_preparer{"identifier_preparer"};
const Name n_prepare_filter_names{"_prepare_filter_names"};
const Name n_foreing_key_query{"_foreing_key_query"};
const Name n_execute{"execute"};
const Name n_fk_regex_pattern{"_fk_regex_pattern"};
const Name n_foreign_keys{"foreign_keys"};
const Name n_default_schema_name{"default_schema_name"};
const Name n_unquote_identifier{"_unquote_identifier"};
const Name n_search{"search"};
const Name n_split{"split"};
const Name n_groups{"groups"};
const Name n_append{"append"};
const Name n_items{"items"};
const Name n_empty{""};
const Name n_DEFERRABLE{"DEFERRABLE"};
const Name n_NO_ACTION{"NO ACTION"};
const Name n_UPDATE{"UPDATE"};
const Name n_DELETE{"DELETE"};
const Name n_ON_UPDATE{"ON UPDATE"};
const Name n_ON_DELETE{"ON DELETE"};
// Constrained columns split on a comma with any blanks around it; referred
// columns only where exactly one white-space character follows the comma.
const Name n_constrained_split{"\\s*,\\s*"};
const Name n_referred_split{"\\s*,\\s"};

const Name n_name{"name"};
const Name n_constrained_columns{"constrained_columns"};
const Name n_referred_schema{"referred_schema"};
const Name n_referred_table{"referred_table"};
const Name n_referred_columns{"referred_columns"};
const Name n_options{"options"};
const Name n_comment{"comment"};
const Name n_onupdate{"onupdate"};
const Name n_ondelete{"ondelete"};
const Name n_initially{"initially"};
const Name n_deferrable{"deferrable"};
const Name n_match{"match"};

enum FkCell : Py_ssize_t { kReflectionDefaults, kDefaultdict, kRe };
const char* const fk_freevars[] = {"ReflectionDefaults", "defaultdict", "re"};

Ref cell(Function* self, FkCell i) { return Ref::borrow(pyrt::cell_contents(self, i)); }

using pyrt::unpack;

int equals(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// ------------------------------------------------- constraint definition --

// What one constraint definition says, read from the dialect's pattern.
struct FkDefinition {
    Ref constrained_columns, referred_schema, referred_table, referred_columns;
    Ref match, onupdate, ondelete, deferrable, initially;
};

// Where a layout of the pattern keeps each value (0-based group positions).
struct GroupLayout {
    Py_ssize_t constrained_columns, referred_schema, referred_table, referred_columns, match;
    Py_ssize_t on_clauses[2];  // the group before each action: its keyword or whole clause
    Py_ssize_t deferrable, initially;
};

// Thirteen groups: 1 constrained columns, 2 referred schema, 3 referred
// table, 4 referred columns, 6 MATCH, 7-8 and 9-10 the two ON clauses,
// 11 deferrability, 13 INITIALLY.
constexpr GroupLayout kThirteenGroups = {0, 1, 2, 3, 5, {6, 8}, 10, 12};
// Fifteen groups, as in newer SQLAlchemy 2.0 releases: PERIOD columns of
// temporal keys at 2 and 6 (DuckDB writes none), the ON clauses at 9-10 and
// 11-12.
constexpr GroupLayout kFifteenGroups = {0, 2, 3, 4, 7, {8, 10}, 12, 14};

// "UPDATE" or "DELETE" for the group before an action, which is the keyword
// itself ((?:ON (UPDATE|DELETE) ...)) or the whole clause ((ON UPDATE ...));
// nullptr when the clause is absent.
const Name* clause_keyword(PyObject* group) {
    if (!PyUnicode_Check(group)) return nullptr;
    for (const Name* keyword : {&n_UPDATE, &n_DELETE}) {
        if (PyUnicode_Compare(group, *keyword) == 0) return keyword;
    }
    for (const auto& [clause, keyword] : {std::pair{&n_ON_UPDATE, &n_UPDATE}, std::pair{&n_ON_DELETE, &n_DELETE}}) {
        if (PyUnicode_Tailmatch(group, *clause, 0, PY_SSIZE_T_MAX, -1) == 1) return keyword;
    }
    return nullptr;
}

// The installed SQLAlchemy matches the two ON clauses in either order, so
// the action after the first clause is not always the ON UPDATE one: each
// action is taken by the keyword of its clause (the first such clause).
void read_actions(PyObject* const* g, const GroupLayout& layout, FkDefinition* d) {
    for (Py_ssize_t at : layout.on_clauses) {
        const Name* keyword = clause_keyword(g[at]);
        Ref* action = keyword == &n_UPDATE ? &d->onupdate : keyword == &n_DELETE ? &d->ondelete : nullptr;
        if (action && !*action) *action = Ref::borrow(g[at + 1]);
    }
    if (!d->onupdate) d->onupdate = Ref::none();
    if (!d->ondelete) d->ondelete = Ref::none();
}

// re.search(FK_REGEX, condef).groups(), in either layout; any other number
// of groups fails as unpacking thirteen names would.
bool read_definition(Function* self, PyObject* fk_regex, PyObject* condef, FkDefinition* d) {
    Ref re = cell(self, kRe);
    Ref search = re ? pyrt::getattr(re.get(), n_search) : Ref{};
    Ref m = search ? pyrt::call(search.get(), {fk_regex, condef}) : Ref{};
    Ref groups = m ? pyrt::call_method(m.get(), n_groups, {}) : Ref{};
    if (!groups) return false;
    Ref values[15];
    const GroupLayout* layout = &kThirteenGroups;
    if (PyTuple_CheckExact(groups.get()) && PyTuple_GET_SIZE(groups.get()) == 15) {
        layout = &kFifteenGroups;
        for (Py_ssize_t i = 0; i < 15; i++) values[i] = Ref::borrow(PyTuple_GET_ITEM(groups.get(), i));
    } else if (!unpack(groups.get(), 13, values)) {
        return false;
    }
    PyObject* g[15];
    for (Py_ssize_t i = 0; i < 15; i++) g[i] = values[i].get();
    d->constrained_columns = Ref::borrow(g[layout->constrained_columns]);
    d->referred_schema = Ref::borrow(g[layout->referred_schema]);
    d->referred_table = Ref::borrow(g[layout->referred_table]);
    d->referred_columns = Ref::borrow(g[layout->referred_columns]);
    d->match = Ref::borrow(g[layout->match]);
    d->deferrable = Ref::borrow(g[layout->deferrable]);
    d->initially = Ref::borrow(g[layout->initially]);
    read_actions(g, *layout, d);
    return true;
}

// [preparer._unquote_identifier(x) for x in re.split(pattern, text)]
Ref unquoted_list(Function* self, PyObject* preparer, const Name& pattern, PyObject* text) {
    Ref re = cell(self, kRe);
    Ref split = re ? pyrt::getattr(re.get(), n_split) : Ref{};
    Ref pieces = split ? pyrt::call(split.get(), {pattern, text}) : Ref{};
    Ref it = pieces ? Ref::steal(PyObject_GetIter(pieces.get())) : Ref{};
    Ref names = it ? Ref::steal(PyList_New(0)) : Ref{};
    if (!names) return {};
    while (Ref piece = Ref::steal(PyIter_Next(it.get()))) {
        Ref name = pyrt::call_method(preparer, n_unquote_identifier, {piece.get()});
        if (!name || PyList_Append(names.get(), name.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return names;
}

// Which schema the constraint refers to, the first rule that applies.
Ref referred_schema(PyObject* dialect, PyObject* preparer, PyObject* schema, PyObject* conschema,
                    PyObject* ignore_search_path, Ref from_definition) {
    int ignore = pyrt::truthy(ignore_search_path);
    if (ignore < 0) return {};
    if (ignore) {
        Ref default_schema = pyrt::getattr(dialect, n_default_schema_name);
        if (!default_schema) return {};
        Ref differs = Ref::steal(PyObject_RichCompare(conschema, default_schema.get(), Py_NE));
        int other = differs ? pyrt::truthy(differs.get()) : -1;
        if (other < 0) return {};
        return Ref::borrow(other ? conschema : schema);
    }
    int written = pyrt::truthy(from_definition.get());
    if (written < 0) return {};
    if (written) return pyrt::call_method(preparer, n_unquote_identifier, {from_definition.get()});
    if (schema != Py_None) {
        int same = equals(schema, conschema);
        if (same < 0) return {};
        if (same) return Ref::borrow(schema);
    }
    return from_definition;
}

// The options of the constraint that say something: no None, no NO ACTION.
Ref fk_options(const FkDefinition& d) {
    const std::pair<const Name*, PyObject*> candidates[] = {
        {&n_onupdate, d.onupdate.get()},     {&n_ondelete, d.ondelete.get()}, {&n_initially, d.initially.get()},
        {&n_deferrable, d.deferrable.get()}, {&n_match, d.match.get()},
    };
    Ref options = Ref::steal(PyDict_New());
    if (!options) return {};
    for (const auto& [key, value] : candidates) {
        if (value == Py_None) continue;
        Ref differs = Ref::steal(PyObject_RichCompare(value, n_NO_ACTION, Py_NE));
        int keep = differs ? pyrt::truthy(differs.get()) : -1;
        if (keep < 0) return {};
        if (keep && PyDict_SetItem(options.get(), *key, value) < 0) return {};
    }
    return options;
}

// One foreign-key record from the row's values and its definition.
Ref fk_record(Function* self, PyObject* const* args, PyObject* preparer, PyObject* conname,
              PyObject* conschema, PyObject* comment, FkDefinition& d) {
    PyObject* dialect = args[0];
    PyObject* schema = args[2];
    PyObject* ignore_search_path = args[6];

    if (d.deferrable.get() != Py_None) {
        int deferrable = equals(d.deferrable.get(), n_DEFERRABLE);
        if (deferrable < 0) return {};
        d.deferrable = Ref::boolean(deferrable);
    }
    Ref constrained = unquoted_list(self, preparer, n_constrained_split, d.constrained_columns.get());
    if (!constrained) return {};
    Ref ref_schema = referred_schema(dialect, preparer, schema, conschema, ignore_search_path,
                                     std::move(d.referred_schema));
    if (!ref_schema) return {};
    Ref ref_table = pyrt::call_method(preparer, n_unquote_identifier, {d.referred_table.get()});
    if (!ref_table) return {};
    Ref ref_columns = unquoted_list(self, preparer, n_referred_split, d.referred_columns.get());
    if (!ref_columns) return {};
    Ref options = fk_options(d);
    if (!options) return {};

    const std::pair<const Name*, PyObject*> fields[] = {
        {&n_name, conname},
        {&n_constrained_columns, constrained.get()},
        {&n_referred_schema, ref_schema.get()},
        {&n_referred_table, ref_table.get()},
        {&n_referred_columns, ref_columns.get()},
        {&n_options, options.get()},
        {&n_comment, comment},
    };
    Ref record = Ref::steal(PyDict_New());
    if (!record) return {};
    for (const auto& [key, value] : fields) {
        if (PyDict_SetItem(record.get(), *key, value) < 0) return {};
    }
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

    Ref preparer = pyrt::getattr(dialect, n_identifier_preparer);
    if (!preparer) return nullptr;
    Ref prepared = pyrt::call_method(dialect, n_prepare_filter_names, {filter_names});
    Ref filter[2];  // has_filter_names, params
    if (!prepared || !unpack(prepared.get(), 2, filter)) return nullptr;
    Ref query = pyrt::call_method(dialect, n_foreing_key_query, {schema, filter[0].get(), scope, kind});
    if (!query) return nullptr;
    Ref result = pyrt::call_method(connection, n_execute, {query.get(), filter[1].get()});
    if (!result) return nullptr;

    Ref fk_regex = pyrt::getattr(dialect, n_fk_regex_pattern);
    if (!fk_regex) return nullptr;
    Ref defaultdict = cell(self, kDefaultdict);
    Ref list = defaultdict ? pyrt::global_ref(self, n_list) : Ref{};
    Ref fkeys = list ? pyrt::call(defaultdict.get(), {list.get()}) : Ref{};
    Ref defaults = fkeys ? cell(self, kReflectionDefaults) : Ref{};
    Ref dflt = defaults ? pyrt::getattr(defaults.get(), n_foreign_keys) : Ref{};
    if (!dflt) return nullptr;

    Ref rows = Ref::steal(PyObject_GetIter(result.get()));
    if (!rows) return nullptr;
    while (Ref row = Ref::steal(PyIter_Next(rows.get()))) {
        Ref v[5];  // table_name, conname, condef, conschema, comment
        if (!unpack(row.get(), 5, v)) return nullptr;
        int no_fk = without_name(v[1].get());
        if (no_fk < 0) return nullptr;
        if (no_fk) {
            // Whatever was collected for the table gives way to a fresh empty value.
            Ref empty = pyrt::call(dflt.get(), {});
            Ref key = empty ? Ref::steal(PyTuple_Pack(2, schema, v[0].get())) : Ref{};
            if (!key || PyObject_SetItem(fkeys.get(), key.get(), empty.get()) < 0) return nullptr;
            continue;
        }
        Ref key = Ref::steal(PyTuple_Pack(2, schema, v[0].get()));
        Ref table_fks = key ? Ref::steal(PyObject_GetItem(fkeys.get(), key.get())) : Ref{};
        if (!table_fks) return nullptr;
        FkDefinition d;
        if (!read_definition(self, fk_regex.get(), v[2].get(), &d)) return nullptr;
        Ref record = fk_record(self, args, preparer.get(), v[1].get(), v[3].get(), v[4].get(), d);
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

const pyrt::FuncSpec patched_get_multi_foreign_keys = {
    .name = "patched_get_multi_foreign_keys",
    .qualname = "patch_get_multi_foreign_keys.<locals>.patched_get_multi_foreign_keys",
    .doc = "\n"
           "************************************************************************\n"
           "Fixes an issue of the DuckDB dialect, which uses the PostgreSQL dialect\n"
           "underneath. Stands in for get_multi_foreign_keys of class\n"
           "PGDialect_psycopg2 in sqlalchemy.dialects.postgresql.psycopg2.\n"
           "************************************************************************\n",
    .params = fk_params,
    .return_annotation = nullptr,
    .impl = patched_get_multi_foreign_keys_impl,
    .freevars = fk_freevars,
};

PyObject* patch_get_multi_foreign_keys_impl(Function* self, PyObject* const*) {
    // Every import comes first: a missing one changes nothing.
    PyObject* globals = self->globals;
    Ref re = pyrt::import_module(globals, "re");
    if (!re) return nullptr;
    Ref defaultdict, reflection_defaults, dialect;
    if (!pyrt::import_from(globals, "collections", 0, {"defaultdict"}, &defaultdict)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.engine.reflection", 0, {"ReflectionDefaults"},
                           &reflection_defaults))
        return nullptr;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;

    Ref closure = make_closure({&reflection_defaults, &defaultdict, &re});
    if (!closure || !install(self, dialect.get(), "get_multi_foreign_keys", patched_get_multi_foreign_keys,
                             closure.get()))
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_get_multi_foreign_keys = {
    .name = "patch_get_multi_foreign_keys",
    .qualname = "patch_get_multi_foreign_keys",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_get_multi_foreign_keys_impl,
};

}  // namespace patches
