// The column reflection query patch: the PostgreSQL dialect's column query
// without pg_collation, which DuckDB's catalog lacks; the collation is NULL.
// Column comments come from duckdb_columns(): DuckDB's pg_description also
// lists every function of the catalog (duckdb_functions(), some 2,700 rows
// with their descriptions and examples), which made each reflection several
// times slower and churned some 10 MB of allocations per 1,000 reflections.
#include "patches/patches.hpp"
#include "patches/query.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;
using namespace query;

const Name n_server_version_info{"server_version_info"};
const Name n_kind_to_relkinds{"_kind_to_relkinds"};
const Name n_pg_class_relkind_condition{"_pg_class_relkind_condition"};
const Name n_pg_class_filter_scope_schema{"_pg_class_filter_scope_schema"};
const Name n_scope{"scope"};
const Name n_type_{"type_"};
const Name n_else_{"else_"};

// sql, select and the statement and column methods
const Name n_case{"case"};
const Name n_null{"null"};
const Name n_cast{"cast"};
const Name n_and_{"and_"};
const Name n_func{"func"};
const Name n_json_build_object{"json_build_object"};
const Name n_JSON{"JSON"};
const Name n_TEXT{"TEXT"};
const Name n_select_from{"select_from"};
const Name n_outerjoin{"outerjoin"};
const Name n_where{"where"};
const Name n_order_by{"order_by"};
const Name n_correlate{"correlate"};
const Name n_scalar_subquery{"scalar_subquery"};
const Name n_in_{"in_"};
const Name n_c{"c"};
const Name n_table_valued{"table_valued"};
const Name n_alias{"alias"};
const Name n_duckdb_columns{"duckdb_columns"};
const Name n_table_oid{"table_oid"};
const Name n_column_index{"column_index"};
const Name n_column_comments{"column_comments"};

// pg_catalog
const Name n_pg_class{"pg_class"};
const Name n_pg_attribute{"pg_attribute"};
const Name n_pg_attrdef{"pg_attrdef"};
const Name n_pg_sequence{"pg_sequence"};
const Name n_format_type{"format_type"};
const Name n_pg_get_expr{"pg_get_expr"};
const Name n_pg_get_serial_sequence{"pg_get_serial_sequence"};
const Name n_attname{"attname"};
const Name n_atttypid{"atttypid"};
const Name n_atttypmod{"atttypmod"};
const Name n_attnotnull{"attnotnull"};
const Name n_atthasdef{"atthasdef"};
const Name n_attrelid{"attrelid"};
const Name n_attnum{"attnum"};
const Name n_attisdropped{"attisdropped"};
const Name n_attgenerated{"attgenerated"};
const Name n_attidentity{"attidentity"};
const Name n_adbin{"adbin"};
const Name n_adrelid{"adrelid"};
const Name n_adnum{"adnum"};
const Name n_relname{"relname"};
const Name n_oid{"oid"};
const Name n_seqrelid{"seqrelid"};
const Name n_seqstart{"seqstart"};
const Name n_seqincrement{"seqincrement"};
const Name n_seqmin{"seqmin"};
const Name n_seqmax{"seqmax"};
const Name n_seqcache{"seqcache"};
const Name n_seqcycle{"seqcycle"};

// labels, keys and constants of the query
const Name n_name{"name"};
const Name n_default{"default"};
const Name n_not_null{"not_null"};
const Name n_table_name{"table_name"};
const Name n_comment{"comment"};
const Name n_generated{"generated"};
const Name n_identity_options{"identity_options"};
const Name n_collation{"collation"};
const Name n_filter_names{"filter_names"};
const Name n_always{"always"};
const Name n_start{"start"};
const Name n_increment{"increment"};
const Name n_minvalue{"minvalue"};
const Name n_maxvalue{"maxvalue"};
const Name n_cache{"cache"};
const Name n_cycle{"cycle"};
const Name n_empty{""};
const Name n_a{"a"};

enum ColumnsCell : Py_ssize_t { kOID, kREGCLASS, kBindparam, kSelect, kSql, kSqltypes };
const char* const columns_freevars[] = {"OID", "REGCLASS", "bindparam", "select", "sql", "sqltypes"};

// The objects the query is made of: the patch's closure and pg_catalog.
struct Catalog {
    Function* self;
    Ref pg;

    Ref captured(ColumnsCell i) const {
        if (PyErr_Occurred()) return {};
        return Ref::borrow(pyrt::cell_contents(self, i));
    }
    Ref sql(const Name& name) const { return get(captured(kSql), name); }
    Ref null() const { return method(captured(kSql), n_null, {}); }
    Ref cast(Ref expr, const Ref& type) const { return method(captured(kSql), n_cast, {std::move(expr), type.dup()}); }
    Ref table(const Name& name) const { return get(pg, name); }
    // pg_catalog.<table>.c.<column>
    Ref col(const Name& table_name, const Name& column) const { return get(get(table(table_name), n_c), column); }
    Ref attr(const Name& column) const { return col(n_pg_attribute, column); }
    // select(...)...correlate(pg_attribute).scalar_subquery()
    Ref scalar(Ref statement) const {
        Ref correlated = method(statement, n_correlate, {table(n_pg_attribute)});
        return method(correlated, n_scalar_subquery, {});
    }
    // sql.case((condition, value), else_=sql.null())
    Ref case_else_null(Ref condition, Ref value) const {
        Ref when = PyErr_Occurred() ? Ref{} : Ref::steal(PyTuple_Pack(2, condition.get(), value.get()));
        return method(captured(kSql), n_case, {std::move(when), null()}, pyrt::kwnames({&n_else_}));
    }
};

// self.server_version_info >= (major,), read afresh for each test.
int version_at_least(PyObject* dialect, long major) {
    Ref version = pyrt::getattr(dialect, n_server_version_info);
    Ref bound = version ? Ref::steal(Py_BuildValue("(l)", major)) : Ref{};
    Ref at_least = bound ? Ref::steal(PyObject_RichCompare(version.get(), bound.get(), Py_GE)) : Ref{};
    return at_least ? pyrt::truthy(at_least.get()) : -1;
}

// The identity options of an identity column as a JSON object of its
// sequence, found through the table's serial sequence.
Ref identity_options(const Catalog& pg) {
    Ref is_identity = compare(pg.attr(n_attidentity), text(n_empty), Py_NE);
    Ref json = method(pg.sql(n_func), n_json_build_object,
                      {text(n_always), compare(pg.attr(n_attidentity), text(n_a), Py_EQ),
                       text(n_start), pg.col(n_pg_sequence, n_seqstart),
                       text(n_increment), pg.col(n_pg_sequence, n_seqincrement),
                       text(n_minvalue), pg.col(n_pg_sequence, n_seqmin),
                       text(n_maxvalue), pg.col(n_pg_sequence, n_seqmax),
                       text(n_cache), pg.col(n_pg_sequence, n_seqcache),
                       text(n_cycle), pg.col(n_pg_sequence, n_seqcycle),
                       method(pg.captured(kSqltypes), n_JSON, {})},
                      pyrt::kwnames({&n_type_}));
    Ref statement = call(pg.captured(kSelect), {std::move(json)});
    statement = method(statement, n_select_from, {pg.table(n_pg_sequence)});

    // The sequence row is the table's serial sequence for the column.
    Ref still_identity = compare(pg.attr(n_attidentity), text(n_empty), Py_NE);
    Ref seqrelid = pg.col(n_pg_sequence, n_seqrelid);
    Ref table_text = pg.cast(pg.cast(pg.attr(n_attrelid), pg.captured(kREGCLASS)), get(pg.captured(kSqltypes), n_TEXT));
    Ref serial_sequence = method(pg.pg, n_pg_get_serial_sequence, {std::move(table_text), pg.attr(n_attname)});
    Ref sequence_oid = pg.cast(pg.cast(std::move(serial_sequence), pg.captured(kREGCLASS)), pg.captured(kOID));
    Ref same_sequence = compare(seqrelid, sequence_oid, Py_EQ);
    statement = method(statement, n_where, {std::move(still_identity), std::move(same_sequence)});
    return label(pg.case_else_null(std::move(is_identity), pg.scalar(std::move(statement))), n_identity_options);
}

// The default expression of a column that has one.
Ref default_expression(const Catalog& pg) {
    Ref has_default = pg.attr(n_atthasdef);
    Ref expr = method(pg.pg, n_pg_get_expr, {pg.col(n_pg_attrdef, n_adbin), pg.col(n_pg_attrdef, n_adrelid)});
    Ref statement = call(pg.captured(kSelect), {std::move(expr)});
    statement = method(statement, n_select_from, {pg.table(n_pg_attrdef)});
    statement = method(statement, n_where,
                       {pg.attr(n_atthasdef),
                        compare(pg.col(n_pg_attrdef, n_adrelid), pg.attr(n_attrelid), Py_EQ),
                        compare(pg.col(n_pg_attrdef, n_adnum), pg.attr(n_attnum), Py_EQ)});
    return label(pg.case_else_null(std::move(has_default), pg.scalar(std::move(statement))), n_default);
}

PyObject* columns_query_impl(Function* self, PyObject* const* args) {
    PyObject* dialect = args[0];
    PyObject* schema = args[1];
    PyObject* has_filter_names = args[2];
    PyObject* scope = args[3];
    PyObject* kind = args[4];

    Catalog pg{self, {}};
    if (!pyrt::import_from(self->globals, "sqlalchemy.dialects.postgresql", 0, {"pg_catalog"}, &pg.pg)) {
        return nullptr;
    }

    int v12 = version_at_least(dialect, 12);
    if (v12 < 0) return nullptr;
    Ref generated = label(v12 ? pg.attr(n_attgenerated) : pg.null(), n_generated);
    if (!generated) return nullptr;

    int v10 = version_at_least(dialect, 10);
    if (v10 < 0) return nullptr;
    Ref identity = v10 ? identity_options(pg) : label(pg.null(), n_identity_options);
    if (!identity) return nullptr;

    Ref dflt = default_expression(pg);
    Ref collate = label(pg.null(), n_collation);
    if (!collate) return nullptr;

    Ref relkinds = pyrt::call_method(dialect, n_kind_to_relkinds, {kind});
    if (!relkinds) return nullptr;

    // The comment of each column, from DuckDB's own catalog.
    Ref comments = method(method(pg.sql(n_func), n_duckdb_columns, {}), n_table_valued,
                          {text(n_table_oid), text(n_column_index), text(n_comment)});
    comments = method(comments, n_alias, {text(n_column_comments)});
    if (!comments) return nullptr;

    Ref query = call(pg.captured(kSelect),
                     {label(pg.attr(n_attname), n_name),
                      label(method(pg.pg, n_format_type, {pg.attr(n_atttypid), pg.attr(n_atttypmod)}), n_format_type),
                      dflt.dup(),
                      label(pg.attr(n_attnotnull), n_not_null),
                      label(pg.col(n_pg_class, n_relname), n_table_name),
                      label(get(get(comments, n_c), n_comment), n_comment),
                      generated.dup(),
                      identity.dup(),
                      collate.dup()});
    query = method(query, n_select_from, {pg.table(n_pg_class)});
    // Live user columns only; a relation without any still yields one row.
    query = method(query, n_outerjoin,
                   {pg.table(n_pg_attribute),
                    method(pg.captured(kSql), n_and_,
                           {compare(pg.col(n_pg_class, n_oid), pg.attr(n_attrelid), Py_EQ),
                            compare(pg.attr(n_attnum), Ref::steal(PyLong_FromLong(0)), Py_GT),
                            invert(pg.attr(n_attisdropped))})});
    query = method(query, n_outerjoin,
                   {comments.dup(),
                    method(pg.captured(kSql), n_and_,
                           {compare(get(get(comments, n_c), n_table_oid), pg.attr(n_attrelid), Py_EQ),
                            compare(get(get(comments, n_c), n_column_index), pg.attr(n_attnum), Py_EQ)})});
    if (!query) return nullptr;
    Ref relkind_condition = pyrt::call_method(dialect, n_pg_class_relkind_condition, {relkinds.get()});
    query = method(query, n_where, {std::move(relkind_condition)});
    query = method(query, n_order_by, {pg.col(n_pg_class, n_relname), pg.attr(n_attnum)});
    if (!query) return nullptr;

    Ref filter_scope = pyrt::getattr(dialect, n_pg_class_filter_scope_schema);
    query = call(filter_scope, {std::move(query), Ref::borrow(schema), Ref::borrow(scope)}, pyrt::kwnames({&n_scope}));
    if (!query) return nullptr;

    int filtered = pyrt::truthy(has_filter_names);
    if (filtered < 0) return nullptr;
    if (filtered) {
        Ref names = call(pg.captured(kBindparam), {text(n_filter_names)});
        query = method(query, n_where, {method(pg.col(n_pg_class, n_relname), n_in_, {std::move(names)})});
    }
    return query.release();
}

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
    PyObject* globals = self->globals;
    Ref dialect, pg_types[2], sql_select[2], sqltypes, bindparam;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.dialects.postgresql.types", 0, {"REGCLASS", "OID"}, pg_types)) {
        return nullptr;
    }
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"sql", "select"}, sql_select)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"types"}, &sqltypes)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.sql", 0, {"bindparam"}, &bindparam)) return nullptr;

    // A plain function attribute, not cached: each call builds a new statement.
    Ref closure = make_closure({&pg_types[1], &pg_types[0], &bindparam, &sql_select[1], &sql_select[0], &sqltypes});
    if (!closure || !install(self, dialect.get(), "_columns_query", columns_query, closure.get())) return nullptr;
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
