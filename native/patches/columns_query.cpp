// The column reflection query patch: the PostgreSQL dialect's column query
// without pg_collation, which DuckDB's catalog lacks; the collation is NULL.
// Column comments come from duckdb_columns(): DuckDB's pg_description also
// lists every function of the catalog (duckdb_functions(), some 2,700 rows
// with their descriptions and examples), which made each reflection several
// times slower and churned some 10 MB of allocations per 1,000 reflections.
#include "patches/patches.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;
using py::Arg;

// Builds the column reflection query in two stages. Applying the patch resolves the imports and
// stores them in a closure under these six names; each later call of the installed method reads
// them back by name and assembles a fresh statement. The statement starts from pg_class,
// outer-joins the columns and their comments, and ends with the dialect's own filters, while
// defaults and identity options come from scalar subqueries tied to the current pg_attribute row.
// A name added here must also be given a value where the closure is made.
constexpr const char* columns_freevars[] = {"OID", "REGCLASS", "bindparam", "select", "sql", "sqltypes"};

// What the query is made of: pg_catalog and the patch's closure.
struct Parts {
    // columns_query_impl fills these by position. All four have the same type, so a changed order
    // would compile and only show up as wrong lookups at run time.
    Ref pg_catalog, sql, select, sqltypes;

    // pg_catalog.<table>.c.<name>, and pg_catalog.pg_attribute.c.<name>
    Ref column(PyObject* table, PyObject* name) const {
        return py::getattr(py::getattr(py::getattr(pg_catalog, table), id::c), name);
    }
    Ref attribute(PyObject* name) const { return column(id::pg_attribute, name); }
    Ref null() const { return py::call_method(sql, id::null); }
    Ref cast(Arg expr, Arg type) const { return py::call_method(sql, id::cast, {expr, type}); }
    // sql.case((condition, value), else_=sql.null())
    Ref case_else_null(Arg condition, Arg value) const {
        // The keyword names belong to the last arguments of the call: the tuple stays positional
        // and null() is passed as else_.
        return py::call(py::getattr(sql, id::kw_case), {py::tuple({condition, value}), null()},
                        py::kwnames({&id::else_}));
    }
    // <statement>.correlate(pg_catalog.pg_attribute).scalar_subquery()
    Ref scalar(Arg statement) const {
        // Correlation makes pg_attribute mean the row of the enclosing query, so the subquery
        // answers for the column being listed instead of reading pg_attribute itself.
        Ref correlated = py::call_method(statement, id::correlate, {py::getattr(pg_catalog, id::pg_attribute)});
        return py::call_method(correlated, id::scalar_subquery);
    }
};

Ref label(Arg expr, PyObject* name) { return py::call_method(expr, id::label, {name}); }

// self.server_version_info >= (major,), read afresh for each test.
bool version_at_least(PyObject* self, long major) {
    // Python compares tuples item by item, and a longer one wins a tie: (10, 4) >= (10,) holds,
    // while (9, 6) >= (10,) fails at the first item.
    return py::compare(py::getattr(self, id::server_version_info), py::tuple({py::integer(major)}), Py_GE);
}

// The identity options of an identity column as a JSON object of its
// sequence, found through the table's serial sequence.
Ref identity_options(const Parts& q, Function* f) {
    // richcompare returns an SQL expression here, not a truth value, so the test runs in the
    // database for each row. A column without an identity has an empty attidentity.
    Ref is_identity = py::richcompare(q.attribute(id::attidentity), id::empty_string, Py_NE);
    // The arguments are seven key and value pairs, then the JSON type passed as type_. The value
    // of "always" is itself a comparison: attidentity 'a' gives true, 'd' (by default) gives
    // false.
    Ref json = py::call(py::getattr(py::getattr(q.sql, id::func), id::json_build_object),
                        {id::always, py::richcompare(q.attribute(id::attidentity), id::a, Py_EQ),
                         id::start, q.column(id::pg_sequence, id::seqstart),
                         id::increment, q.column(id::pg_sequence, id::seqincrement),
                         id::minvalue, q.column(id::pg_sequence, id::seqmin),
                         id::maxvalue, q.column(id::pg_sequence, id::seqmax),
                         id::cache, q.column(id::pg_sequence, id::seqcache),
                         id::cycle, q.column(id::pg_sequence, id::seqcycle),
                         py::call_method(q.sqltypes, id::JSON)},
                        py::kwnames({&id::type_}));
    Ref statement = py::call(q.select, {json});
    statement = py::call_method(statement, id::select_from, {py::getattr(q.pg_catalog, id::pg_sequence)});

    // The sequence row is the table's serial sequence for the column.
    Ref still_identity = py::richcompare(q.attribute(id::attidentity), id::empty_string, Py_NE);
    Ref seqrelid = q.column(id::pg_sequence, id::seqrelid);
    Ref REGCLASS = py::cell(f, {columns_freevars, "REGCLASS"});
    // Casting the table's oid to regclass and then to text yields its name, the form
    // pg_get_serial_sequence takes. For a table orders with a column id, that function would
    // return text such as public.orders_id_seq.
    Ref table_text = q.cast(q.cast(q.attribute(id::attrelid), REGCLASS), py::getattr(q.sqltypes, id::TEXT));
    Ref serial_sequence =
        py::call_method(q.pg_catalog, id::pg_get_serial_sequence, {table_text, q.attribute(id::attname)});
    // The way back: the sequence's name becomes a regclass and then an oid, which can be compared
    // with seqrelid.
    Ref sequence_oid = q.cast(q.cast(serial_sequence, REGCLASS), py::cell(f, {columns_freevars, "OID"}));
    statement = py::call_method(statement, id::where,
                                {still_identity, py::richcompare(seqrelid, sequence_oid, Py_EQ)});
    // The label is the same as that of the NULL used for servers before 10, so the result has this
    // column either way.
    return label(q.case_else_null(is_identity, q.scalar(statement)), id::identity_options);
}

// The default expression of a column that has one.
Ref default_expression(const Parts& q) {
    Ref has_default = q.attribute(id::atthasdef);
    Ref expr = py::call_method(q.pg_catalog, id::pg_get_expr,
                               {q.column(id::pg_attrdef, id::adbin), q.column(id::pg_attrdef, id::adrelid)});
    Ref statement = py::call(q.select, {expr});
    statement = py::call_method(statement, id::select_from, {py::getattr(q.pg_catalog, id::pg_attrdef)});
    // adrelid and adnum together pick the default of one column. Matching the table alone could
    // return several rows, which a scalar subquery must not do.
    statement = py::call_method(
        statement, id::where,
        {q.attribute(id::atthasdef),
         py::richcompare(q.column(id::pg_attrdef, id::adrelid), q.attribute(id::attrelid), Py_EQ),
         py::richcompare(q.column(id::pg_attrdef, id::adnum), q.attribute(id::attnum), Py_EQ)});
    return label(q.case_else_null(has_default, q.scalar(statement)), id::kw_default);
}

PyObject* columns_query_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *schema = args[1], *has_filter_names = args[2], *scope = args[3], *kind = args[4];

    auto [pg_catalog] = py::import_from(f->globals, "sqlalchemy.dialects.postgresql", {"pg_catalog"});
    const Parts q{std::move(pg_catalog), py::cell(f, {columns_freevars, "sql"}),
                  py::cell(f, {columns_freevars, "select"}), py::cell(f, {columns_freevars, "sqltypes"})};

    // Version 11 shows both outcomes: generated becomes NULL, as attgenerated came with 12, while
    // the identity options are still queried, as attidentity came with 10.
    Ref generated = label(version_at_least(self, 12) ? q.attribute(id::attgenerated) : q.null(), id::generated);
    Ref identity = version_at_least(self, 10) ? identity_options(q, f) : label(q.null(), id::identity_options);
    Ref dflt = default_expression(q);
    Ref collate = label(q.null(), id::collation);

    // The comment of each column, from DuckDB's own catalog.
    Ref comments = py::call_method(py::call_method(py::getattr(q.sql, id::func), id::duckdb_columns),
                                   id::table_valued, {id::table_oid, id::column_index, id::comment});
    // The select list and the join below must both use this aliased object; the unaliased one
    // would count as a separate FROM element.
    comments = py::call_method(comments, id::alias, {id::column_comments});

    Ref relkinds = py::call_method(self, id::_kind_to_relkinds, {kind});
    Ref query = py::call(
        q.select,
        {label(q.attribute(id::attname), id::name),
         label(py::call_method(q.pg_catalog, id::format_type, {q.attribute(id::atttypid), q.attribute(id::atttypmod)}),
               id::format_type),
         dflt, label(q.attribute(id::attnotnull), id::not_null),
         label(q.column(id::pg_class, id::relname), id::table_name),
         label(py::getattr(py::getattr(comments, id::c), id::comment), id::comment), generated, identity, collate});
    // Makes pg_class the left side of the outer joins that follow, which is what keeps a relation
    // without a matching column.
    query = py::call_method(query, id::select_from, {py::getattr(q.pg_catalog, id::pg_class)});
    // Live user columns only; a relation without any still yields one row.
    query = py::call_method(
        query, id::outerjoin,
        {py::getattr(q.pg_catalog, id::pg_attribute),
         py::call_method(q.sql, id::and_,
                         {py::richcompare(q.column(id::pg_class, id::oid), q.attribute(id::attrelid), Py_EQ),
                          py::richcompare(q.attribute(id::attnum), py::integer(0), Py_GT),
                          py::steal(PyNumber_Invert(q.attribute(id::attisdropped).get()))})});
    // Both keys are needed, since column numbers repeat from table to table. As an outer join it
    // keeps columns without a comment, whose comment is then NULL.
    query = py::call_method(
        query, id::outerjoin,
        {comments,
         py::call_method(q.sql, id::and_,
                         {py::richcompare(py::getattr(py::getattr(comments, id::c), id::table_oid),
                                          q.attribute(id::attrelid), Py_EQ),
                          py::richcompare(py::getattr(py::getattr(comments, id::c), id::column_index),
                                          q.attribute(id::attnum), Py_EQ)})});
    query = py::call_method(query, id::where, {py::call_method(self, id::_pg_class_relkind_condition, {relkinds})});
    // Keeps the columns of one relation name in the order of their numbers.
    query = py::call_method(query, id::order_by, {q.column(id::pg_class, id::relname), q.attribute(id::attnum)});

    // The method is looked up on self at each call, so a replacement set on the dialect takes
    // effect here. Only the last argument, scope, goes by keyword.
    query = py::call(py::getattr(self, id::_pg_class_filter_scope_schema), {query, schema, scope},
                     py::kwnames({&id::scope}));
    if (py::truthy(has_filter_names)) {
        // The statement holds a parameter, not the names themselves: whoever executes it supplies
        // filter_names. Without has_filter_names the parameter does not exist in it.
        Ref names = py::call(py::cell(f, {columns_freevars, "bindparam"}), {id::filter_names});
        query = py::call_method(query, id::where,
                                {py::call_method(q.column(id::pg_class, id::relname), id::in_, {names})});
    }
    // Hands the caller the reference that query owned.
    return query.release();
}

// The order here fixes the indices by which columns_query_impl reads args, so change both
// together.
const pyrt::Param columns_query_params[] = {
    {.name = "self"}, {.name = "schema"}, {.name = "has_filter_names"}, {.name = "scope"}, {.name = "kind"},
};

const pyrt::FuncSpec columns_query = {
    .name = "_columns_query",
    .qualname = "patch_columns_query.<locals>._columns_query",
    .doc = nullptr,
    .params = columns_query_params,
    .return_annotation = nullptr,
    .impl = columns_query_impl,
    .freevars = columns_freevars,
};

PyObject* patch_columns_query_impl(Function* self, PyObject* const*) {
    // Every import comes first: a missing one leaves the class unchanged.
    auto [Dialect] = py::import_from(self->globals, "duckdb_engine", {"Dialect"});
    auto [REGCLASS, OID] = py::import_from(self->globals, "sqlalchemy.dialects.postgresql.types", {"REGCLASS", "OID"});
    auto [sql, select] = py::import_from(self->globals, "sqlalchemy", {"sql", "select"});
    // The module is called types in sqlalchemy but goes into the closure as sqltypes.
    auto [sqltypes] = py::import_from(self->globals, "sqlalchemy", {"types"});
    auto [bindparam] = py::import_from(self->globals, "sqlalchemy.sql", {"bindparam"});

    // A plain function attribute, not cached: each call builds a new statement.
    Ref closure = py::closure(columns_freevars, {{"OID", OID},
                                                 {"REGCLASS", REGCLASS},
                                                 {"bindparam", bindparam},
                                                 {"select", select},
                                                 {"sql", sql},
                                                 {"sqltypes", sqltypes}});
    // The class changes only in this last step. Set on the class, the function also serves dialect
    // objects that exist already, and each gets passed in as self.
    py::setattr(Dialect, id::_columns_query, py::make_function(self, columns_query, closure.get()));
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_columns_query = {
    .name = "patch_columns_query",
    .qualname = "patch_columns_query",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_columns_query_impl,
};

}  // namespace patches
