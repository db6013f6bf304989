// Reflection through the PostgreSQL internals of SQLAlchemy 2.1, with the
// results the other patches give on 2.0.
//
// 2.1 hands the column reflection a loader of named types instead of the
// domains and enums, reads an index's validity and access method's oid and
// the operator classes of pg_opclass, casts to REGCLASS in the check
// constraint query, and reads table options from pg_inherits and pg_am:
// DuckDB has neither REGCLASS nor those tables.  patch_duckdb() applies this
// patch once, after the others, when the installed SQLAlchemy is 2.1 or later.
#include "patches/patches.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;
namespace py = pyrt::py;
namespace id = pyrt::id;


// ---------------------------------------------------- get_multi_columns --

constexpr const char* columns_freevars[] = {"_NamedTypeLoader", "pg_catalog", "select", "sql"};

// format_type()'s names of the types whose DuckDB text says more (DuckDB 1.5
// names a fixed ARRAY "array", 1.4 gives it NULL).
const Name* const kind_names[] = {
    &id::array,        &id::list,         &id::kw_struct,   &id::map,    &id::kw_union,
    &id::kw_enum,      &id::bignum,       &id::timestamptz, &id::timetz, &id::timestamp_ns,
    &id::timestamp_ms, &id::timestamp_s,  &id::time_ns,
};

// format_type is None or one of kind_names (a tuple's `in`), or the column is JSON.
bool wants_duckdb_type(PyObject* format_type, PyObject* data_type) {
    // A NULL from format_type() always takes DuckDB's text. The caller has already ruled out a
    // None data_type, so this test need not look at it.
    if (format_type == Py_None) return true;
    for (const Name* kind : kind_names) {
        // Identity settles the match without a call into Python when both are the same string
        // object. The equality test still catches an equal string that is a separate object, as a
        // tuple's `in` would.
        if (format_type == kind->get() || py::compare(kind->get(), format_type, Py_EQ)) return true;
    }
    // JSON is recognised by DuckDB's own text, because kind_names has no entry for it.
    return py::compare(data_type, id::JSON, Py_EQ);
}

// Adds DuckDB's type text to the dialect's column query as one more column, moves it into
// format_type where it says more, and lets _get_columns_info build the result from the changed
// rows. The indexes into args follow columns_params, so args[6] is the dict of extra keywords.
PyObject* patched_get_multi_columns_impl(Function* self, PyObject* const* args) {
    PyObject *dialect = args[0], *connection = args[1], *schema = args[2], *kw = args[6];
    Ref pg_catalog = py::cell(self, {columns_freevars, "pg_catalog"});

    // The flag decides the shape of the query and params carries the bound names, so both must
    // come from the same call and params must reach execute() below.
    auto [has_filter_names, params] = py::unpack<2>(py::call_method(dialect, id::_prepare_filter_names, {args[3]}));
    Ref query = py::call_method(dialect, id::_columns_query, {schema, has_filter_names, args[4], args[5]});
    // Declares duckdb_columns() as a table function with just the three columns the subquery
    // needs: two to match on and one to read.
    Ref duckdb_columns = py::call_method(
        py::call_method(py::getattr(py::cell(self, {columns_freevars, "sql"}), id::func), id::duckdb_columns),
        id::table_valued, {id::table_oid, id::column_index, id::data_type});
    Ref c = py::getattr(duckdb_columns, id::c);
    Ref pg_attribute = py::getattr(pg_catalog, id::pg_attribute);
    Ref attribute_c = py::getattr(pg_attribute, id::c);
    Ref duckdb_type = py::call(py::cell(self, {columns_freevars, "select"}), {py::getattr(c, id::data_type)});
    // A column is found by its table's oid and its position in the table, so columns of one name
    // in different tables cannot be mixed up.
    duckdb_type = py::call_method(
        duckdb_type, id::where,
        {py::richcompare(py::getattr(c, id::table_oid), py::getattr(attribute_c, id::attrelid), Py_EQ),
         py::richcompare(py::getattr(c, id::column_index), py::getattr(attribute_c, id::attnum), Py_EQ)});
    // correlate() makes pg_attribute mean the outer query's current row instead of a table in the
    // subquery's own FROM. As a scalar subquery it gives NULL where nothing matches, and the loop
    // below then leaves format_type alone.
    duckdb_type = py::call_method(py::call_method(duckdb_type, id::correlate, {pg_attribute}), id::scalar_subquery);
    // The label is the key under which the loop pops the value, so the two must stay the same.
    query = py::call_method(query, id::add_columns, {py::call_method(duckdb_type, id::label, {id::duckdb_type})});

    Ref rows = py::list();
    Ref dict = py::global(self, id::dict);
    for (Ref mapping : py::iterate(py::call_method(py::call_method(connection, id::execute, {query, params}),
                                                   id::mappings))) {
        // Result mappings are read-only, so each row is copied into a dict that can be changed.
        Ref row = py::call(dict, {mapping});
        // pop() also takes the added column out again, so _get_columns_info sees only the keys of
        // the dialect's own query.
        Ref data_type = py::call_method(row, id::pop, {id::duckdb_type});
        Ref format_type = py::getitem(row, id::format_type);
        // For a column of type INTEGER[], format_type "list" is replaced by "INTEGER[]", whose
        // upper case later sends it to the DuckDB parser. A plain integer column keeps its
        // lower-case name and goes to the PostgreSQL dialect.
        if (data_type.get() != Py_None && wants_duckdb_type(format_type.get(), data_type.get())) {
            py::setitem(row, id::format_type, data_type);
        }
        py::append(rows, row);
    }

    // 2.1 loads the named types when a type needs them; DuckDB has no domains.
    Ref named_types = py::call(py::cell(self, {columns_freevars, "_NamedTypeLoader"}), {dialect, connection, kw});
    // This must happen before the loader is handed on, so that a look-up of domains finds an empty
    // dict. Its enums are left to the loader, and the type reflection reads them from there.
    py::setattr(named_types, id::domains, py::dict());
    Ref columns = py::call_method(dialect, id::_get_columns_info, {rows, named_types, schema});
    // The items view keeps the underlying dict alive, so the local reference may go. release()
    // hands the view's reference to the caller.
    return py::call_method(columns, id::items).release();
}

// The order here fixes the positions the implementation reads from args, so a parameter moved here
// must be moved there too.
const pyrt::Param columns_params[] = {
    {.name = "self"},
    {.name = "connection"},
    {.name = "schema", .dflt = pyrt::Default::None},
    {.name = "filter_names", .dflt = pyrt::Default::None},
    {.name = "scope", .dflt = pyrt::Default::None},
    {.name = "kind", .dflt = pyrt::Default::None},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};

// freevars must be the same array that the implementation's py::cell look-ups and the closure in
// patch_sqlalchemy_21_reflection_impl use.
const pyrt::FuncSpec patched_get_multi_columns = {
    .name = "patched_get_multi_columns",
    .qualname = "patch_sqlalchemy_21_reflection.<locals>.patched_get_multi_columns",
    .doc = "Reflects the columns as duckdb_engine does, each with the whole type DuckDB's own catalog gives it.",
    .params = columns_params,
    .return_annotation = nullptr,
    .impl = patched_get_multi_columns_impl,
    .freevars = columns_freevars,
};

// --------------------------------------------------------- reflect_type --

// The type reflection both lines share (types.cpp), with 2.1's arguments.
PyObject* patched_reflect_type_impl(Function* self, PyObject* const* args) {
    // args[1] is the type's text, and it is passed apart from the others because it changes with
    // each nested type.
    PyObject *dialect = args[0], *named_type_loader = args[2], *type_description = args[3];
    // These follow the text when an element, field, key or value type is reflected in turn. The
    // column's collation is replaced by None there, and collation_schema falls back to its
    // default.
    PyObject* const pass_on[] = {named_type_loader, type_description, Py_None};
    // The PostgreSQL dialect's own method gets the collation and its schema unchanged. Both arrays
    // live in this frame, which lasts until reflect_type returns.
    PyObject* const pg_args[] = {named_type_loader, type_description, args[4], args[5]};
    // &id::enums names the loader attribute that holds the enum records. It is read only once an
    // ENUM with labels turns up, so other types do not cause the enums to be fetched.
    return reflect_type({self, dialect, named_type_loader, &id::enums, pass_on, pg_args}, args[1]).release();
}

// A single named_type_loader stands where the 2.0 signature has domains and enums, and
// collation_schema is new. The method needs its own parameter list for that reason, although the
// parsing is shared.
const pyrt::Param type_params[] = {
    {.name = "self"},
    {.name = "format_type"},
    {.name = "named_type_loader"},
    {.name = "type_description"},
    {.name = "collation"},
    {.name = "collation_schema", .dflt = pyrt::Default::None},
};

const pyrt::FuncSpec patched_reflect_type = {
    .name = "patched_reflect_type",
    .qualname = "patch_sqlalchemy_21_reflection.<locals>.patched_reflect_type",
    .doc = "Reflects a type as the PostgreSQL dialect does, and a type in DuckDB's own spelling as the nearest "
           "SQLAlchemy type: LIST and ARRAY, STRUCT, MAP, UNION, ENUM, JSON, BIGNUM, time zones and precisions.",
    .params = type_params,
    .return_annotation = nullptr,
    .impl = patched_reflect_type_impl,
    .freevars = type_freevars,
};

// -------------------------------------------------------------- indexes --

constexpr const char* index_freevars[] = {"bindparam", "previous_index_query", "text"};

// Wraps the earlier query as a subselect and adds the two columns as constants. The 0 for relam
// has to equal what _load_pg_am_btree_oid returns. The line breaks keep a trailing line comment in
// the inner SQL from swallowing the closing parenthesis.
const Name index_head{"SELECT *, true AS indisvalid, 0 AS relam FROM (\n"};
// The order is given on the outer query because SQL does not promise to keep a subselect's order.
const Name index_tail{"\n) AS indexes\nORDER BY indrelid, relname"};

// 2.1 reads whether an index is valid and its access method's oid: DuckDB's
// indexes are all valid, of its one method (oid 0 in its pg_am).
PyObject* index_query_impl(Function* self, PyObject* const* args) {
    // Rebuilds the text query on each access from the query that was in place before the patch,
    // then declares its oids parameter again.
    PyObject* dialect = args[0];
    Ref previous = py::cell(self, {index_freevars, "previous_index_query"});
    // Calls the earlier descriptor by hand, as an attribute read on the dialect would. Reading
    // dialect._index_query here would reach this very getter and recurse without end.
    Ref inner = py::call_method(previous, id::dunder_get,
                                {dialect, reinterpret_cast<PyObject*>(Py_TYPE(dialect))});
    // Only the SQL string is taken from the inner text() object, so the parameter settings
    // attached to that object are lost and must be given anew.
    Ref sql = py::add(py::add(index_head, py::getattr(inner, id::text)), index_tail);
    Ref query = py::call(py::cell(self, {index_freevars, "text"}), {sql});
    // An expanding parameter turns a list of oids into as many placeholders when the query runs,
    // so that IN gets separate values. The inner SQL must contain :oids, since bindparams()
    // rejects a name the text lacks.
    Ref oids = py::call(py::cell(self, {index_freevars, "bindparam"}), {id::oids, Py_True},
                        py::kwnames({&id::expanding}));
    return py::call_method(query, id::bindparams, {oids}).release();
}

// Just self, because the function serves as the getter of a property.
const pyrt::Param self_param[] = {{.name = "self"}};

const pyrt::FuncSpec index_query = {
    .name = "_index_query",
    .qualname = "patch_sqlalchemy_21_reflection.<locals>._index_query",
    .doc = nullptr,
    .params = self_param,
    .return_annotation = nullptr,
    .impl = index_query_impl,
    .freevars = index_freevars,
};

// The method that adds no option to a reflected index: DuckDB's own, ART.
PyObject* load_pg_am_btree_oid_impl(Function*, PyObject* const*) { return py::integer(0).release(); }

// The connection is accepted to fit the dialect's call, but the constant answer needs no query.
const pyrt::Param btree_params[] = {{.name = "self"}, {.name = "connection"}};

// There are no freevars, so make_function is called for it without a closure. The same holds for
// _load_pg_opclass_notdefault_dict.
const pyrt::FuncSpec load_pg_am_btree_oid = {
    .name = "_load_pg_am_btree_oid",
    .qualname = "patch_sqlalchemy_21_reflection.<locals>._load_pg_am_btree_oid",
    .doc = nullptr,
    .params = btree_params,
    .return_annotation = nullptr,
    .impl = load_pg_am_btree_oid_impl,
};

// DuckDB has no operator classes (and no pg_opclass).
PyObject* load_pg_opclass_notdefault_dict_impl(Function*, PyObject* const*) { return py::dict().release(); }

// Extra keywords are accepted and have no effect on the answer, which is a new empty dict on each
// call.
const pyrt::Param opclass_params[] = {
    {.name = "self"},
    {.name = "connection"},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};

const pyrt::FuncSpec load_pg_opclass_notdefault_dict = {
    .name = "_load_pg_opclass_notdefault_dict",
    .qualname = "patch_sqlalchemy_21_reflection.<locals>._load_pg_opclass_notdefault_dict",
    .doc = nullptr,
    .params = opclass_params,
    .return_annotation = nullptr,
    .impl = load_pg_opclass_notdefault_dict_impl,
};

// ---------------------------------------------------- check constraints --

constexpr const char* check_freevars[] = {"bindparam", "pg_catalog", "select", "sql"};

// As 2.0 reads check constraints: 2.1 also casts to REGCLASS, which DuckDB
// does not have.
PyObject* check_constraint_query_impl(Function* self, PyObject* const* args) {
    // Builds one row per table and check constraint, with the constraint's name, definition and
    // comment. Outer joins keep the tables that have no constraint, with NULL in those columns.
    PyObject *dialect = args[0], *schema = args[1], *has_filter_names = args[2], *scope = args[3], *kind = args[4];
    Ref pg_catalog = py::cell(self, {check_freevars, "pg_catalog"});
    Ref sql = py::cell(self, {check_freevars, "sql"});
    // Turns the kind of object asked for into the relkind values that the WHERE condition below
    // takes.
    Ref relkinds = py::call_method(dialect, id::_kind_to_relkinds, {kind});
    Ref pg_class = py::getattr(pg_catalog, id::pg_class);
    Ref pg_constraint = py::getattr(pg_catalog, id::pg_constraint);
    Ref pg_description = py::getattr(pg_catalog, id::pg_description);
    Ref class_c = py::getattr(pg_class, id::c);
    Ref constraint_c = py::getattr(pg_constraint, id::c);
    Ref description_c = py::getattr(pg_description, id::c);
    Ref relname = py::getattr(class_c, id::relname);
    Ref conname = py::getattr(constraint_c, id::conname);
    Ref constraint_oid = py::getattr(constraint_c, id::oid);

    Ref definition = py::call_method(pg_catalog, id::pg_get_constraintdef, {constraint_oid, Py_True});
    // The condition and its result form one pair of the CASE. Because of the outer joins the
    // constraint's oid may be NULL, and then the definition is not asked for.
    Ref when = py::tuple({py::call_method(constraint_oid, id::is_not, {Py_None}), definition});
    // else_ is None, so a table without a check constraint gets NULL as its text.
    Ref constraint_text = py::call(py::getattr(sql, id::kw_case), {when, Py_None}, py::kwnames({&id::else_}));
    Ref query = py::call(py::cell(self, {check_freevars, "select"}),
                         {relname, conname, constraint_text, py::getattr(description_c, id::description)});
    query = py::call_method(query, id::select_from, {pg_class});
    // The contype test belongs in the join and not in WHERE. There it would drop the tables
    // without a check constraint, whose contype is NULL. id::c serves here as the value 'c', while
    // elsewhere it names the column collection.
    Ref joined = py::call_method(
        sql, id::and_,
        {py::richcompare(py::getattr(class_c, id::oid), py::getattr(constraint_c, id::conrelid), Py_EQ),
         py::richcompare(py::getattr(constraint_c, id::contype), id::c, Py_EQ)});
    query = py::call_method(query, id::outerjoin, {pg_constraint, joined});
    // Also an outer join, since a constraint need not have a comment.
    query = py::call_method(query, id::outerjoin,
                            {pg_description,
                             py::richcompare(py::getattr(description_c, id::objoid), constraint_oid, Py_EQ)});
    // Keeps the constraints of one table together and gives them a steady order.
    query = py::call_method(query, id::order_by, {relname, conname});
    query = py::call_method(query, id::where,
                            {py::call_method(dialect, id::_pg_class_relkind_condition, {relkinds})});
    query = py::call_method(dialect, id::_pg_class_filter_scope_schema, {query, schema, scope});
    // The parameter has a name but no value here, so whoever executes the query must supply
    // filter_names. in_() treats it as a list. Without the flag no such parameter exists in the
    // query.
    if (py::truthy(has_filter_names)) {
        Ref names = py::call(py::cell(self, {check_freevars, "bindparam"}), {id::filter_names});
        query = py::call_method(query, id::where, {py::call_method(relname, id::in_, {names})});
    }
    return query.release();
}

const pyrt::Param check_params[] = {
    {.name = "self"}, {.name = "schema"}, {.name = "has_filter_names"}, {.name = "scope"}, {.name = "kind"},
};

const pyrt::FuncSpec check_constraint_query = {
    .name = "_check_constraint_query",
    .qualname = "patch_sqlalchemy_21_reflection.<locals>._check_constraint_query",
    .doc = nullptr,
    .params = check_params,
    .return_annotation = nullptr,
    .impl = check_constraint_query_impl,
    .freevars = check_freevars,
};

// ------------------------------------------------------------ the patch --

// `from module import a, b` into the given references.
void import_from(PyObject* globals, const char* module, std::initializer_list<const char*> names,
                 std::initializer_list<Ref*> into) {
    // names and into pair up by position and must be of equal length, as the loop below takes one
    // element of found for each target.
    std::vector<Ref> found(names.size());
    // The check precedes the moves, so a failed import leaves the targets as they were.
    py::check(pyrt::import_from(globals, module, 0, names, found.data()));
    size_t i = 0;
    for (Ref* out : into) *out = std::move(found[i++]);
}

PyObject* patch_sqlalchemy_21_reflection_impl(Function* self, PyObject* const*) {
    // Imports come first, then the functions are built, and the class is changed only at the end.
    // A missing name therefore stops the patch before it has altered the dialect.
    PyObject* globals = self->globals;
    Ref sql, select, text, sqltypes, ARRAY, BIT, ENUM, TIME, TIMESTAMP, pg_catalog, PGDialect, NamedTypeLoader,
        DefaultDialect, bindparam, Dialect, Map, Struct, Union, VarInt;
    import_from(globals, "sqlalchemy", {"sql", "select", "text"}, {&sql, &select, &text});
    import_from(globals, "sqlalchemy", {"types"}, {&sqltypes});
    import_from(globals, "sqlalchemy.dialects.postgresql", {"ARRAY", "BIT", "ENUM", "TIME", "TIMESTAMP", "pg_catalog"},
                {&ARRAY, &BIT, &ENUM, &TIME, &TIMESTAMP, &pg_catalog});
    import_from(globals, "sqlalchemy.dialects.postgresql.base", {"PGDialect", "_NamedTypeLoader"},
                {&PGDialect, &NamedTypeLoader});
    import_from(globals, "sqlalchemy.engine.default", {"DefaultDialect"}, {&DefaultDialect});
    import_from(globals, "sqlalchemy.sql", {"bindparam"}, {&bindparam});
    import_from(globals, "duckdb_engine", {"Dialect"}, {&Dialect});
    import_from(globals, "duckdb_engine.datatypes", {"Map", "Struct", "Union", "VarInt"},
                {&Map, &Struct, &Union, &VarInt});

    // The index query the dialect has now (patch_constraint_queries), as 2.1
    // reads it; applied again, the patch wraps the same query, not its own.
    Ref previous_index_query = py::getattr(Dialect, id::_index_query);
    // Read on the class, a property gives the property object itself, and its getter is in fget. A
    // descriptor without fget gives a null reference here.
    Ref fget = py::lookup_attr(previous_index_query, id::fget);
    // On a first run the getter has no mark and the present query P is wrapped. On a second run
    // the getter is the patch's own and its mark gives P again, so the SELECT is never nested in
    // itself.
    Ref wrapped = py::lookup_attr(fget ? fget.get() : Py_None, id::_wrapped_index_query);
    if (wrapped && wrapped.get() != Py_None) previous_index_query = std::move(wrapped);

    Ref columns = py::make_function(
        self, patched_get_multi_columns,
        py::closure(columns_freevars,
                    {{"_NamedTypeLoader", NamedTypeLoader}, {"pg_catalog", pg_catalog}, {"select", select},
                     {"sql", sql}})
            .get());
    // Reflector looks these names up in the closure of the function it runs for, so each name in
    // type_freevars needs its value here.
    Ref reflect_type = py::make_function(
        self, patched_reflect_type,
        py::closure(type_freevars, {{"ARRAY", ARRAY},
                                    {"BIT", BIT},
                                    {"ENUM", ENUM},
                                    {"Map", Map},
                                    {"PGDialect", PGDialect},
                                    {"Struct", Struct},
                                    {"TIME", TIME},
                                    {"TIMESTAMP", TIMESTAMP},
                                    {"Union", Union},
                                    {"VarInt", VarInt},
                                    {"sqltypes", sqltypes}})
            .get());
    Ref index = py::make_function(
        self, index_query,
        py::closure(index_freevars,
                    {{"bindparam", bindparam}, {"previous_index_query", previous_index_query}, {"text", text}})
            .get());
    // The mark goes on the function because a property object takes no extra attributes. The
    // look-up through fget above finds it there.
    py::setattr(index, id::_wrapped_index_query, previous_index_query);
    Ref btree = py::make_function(self, load_pg_am_btree_oid);
    Ref opclass = py::make_function(self, load_pg_opclass_notdefault_dict);
    Ref checks = py::make_function(
        self, check_constraint_query,
        py::closure(check_freevars,
                    {{"bindparam", bindparam}, {"pg_catalog", pg_catalog}, {"select", select}, {"sql", sql}})
            .get());

    py::setattr(Dialect, id::get_multi_columns, columns);
    py::setattr(Dialect, id::_reflect_type, reflect_type);
    // The dialect reads _index_query as an attribute, so the function must be wrapped in a
    // property. Set bare, it would give a bound method instead of a query.
    py::setattr(Dialect, id::_index_query, py::call(py::global(self, id::property), {index}));
    py::setattr(Dialect, id::_load_pg_am_btree_oid, btree);
    py::setattr(Dialect, id::_load_pg_opclass_notdefault_dict, opclass);
    py::setattr(Dialect, id::_check_constraint_query, checks);
    // 2.1's PostgreSQL dialect reads table options from pg_inherits and
    // pg_am, which DuckDB lacks; as on 2.0 the dialect reflects none.
    py::setattr(Dialect, id::get_table_options, py::getattr(DefaultDialect, id::get_table_options));
    // Both the single-table and the multi-table method are replaced, so that neither way in
    // reaches the PostgreSQL queries.
    py::setattr(Dialect, id::get_multi_table_options, py::getattr(DefaultDialect, id::get_multi_table_options));
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_sqlalchemy_21_reflection = {
    .name = "patch_sqlalchemy_21_reflection",
    .qualname = "patch_sqlalchemy_21_reflection",
    .doc = "Reflection through the PostgreSQL internals of SQLAlchemy 2.1, with the results the patches above give "
           "on 2.0.",
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_sqlalchemy_21_reflection_impl,
};

// import sqlalchemy; on 2.1 or later the patch above joins patch_functions.
void add_version_patches(Function* self, PyObject* patch_functions) {
    // Decides by the installed version whether the list of patches grows, and only appends a
    // function without calling it.
    Ref sqlalchemy = py::import_module(self->globals, "sqlalchemy");
    Ref parts = py::call_method(py::getattr(sqlalchemy, id::dunder_version), id::split, {id::dot});
    Ref kw_int = py::global(self, id::kw_int);
    Ref version = py::list();
    // Only the first two parts are converted. For "2.1.0b1" they are "2" and "1", while int()
    // would fail on "0b1".
    Ref head = py::steal(PySequence_GetSlice(parts.get(), 0, 2));
    for (Ref part : py::iterate(head)) py::append(version, py::call(kw_int, {part}));
    // Tuples of integers compare number by number: (2, 0) falls below (2, 1), and (2, 10) lies
    // above it.
    Ref line = py::tuple({py::integer(2), py::integer(1)});
    // SQLAlchemy 2.1 changed the PostgreSQL reflection internals the patches call.
    if (py::compare(py::steal(PyList_AsTuple(version.get())), line, Py_GE)) {
        // Appended at the end, since the patch wraps the index query it finds and replaces the
        // column and type methods set by the patches before it.
        py::append(patch_functions, py::global(self, id::patch_sqlalchemy_21_reflection));
    }
}

}  // namespace patches
