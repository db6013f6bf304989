// Reflection of schemas, keys and indexes on DuckDB's catalog.
//
// The PostgreSQL dialect, which duckdb_engine's dialect builds on, reads
// pg_namespace, pg_constraint and pg_index; on DuckDB pg_table_is_visible()
// is true in every schema, pg_namespace lacks the temporary schema,
// pg_constraint gives self references neither name nor text, and pg_index
// is empty.  These patches give the dialect the same queries on DuckDB's own
// duckdb_schemas(), duckdb_constraints() and duckdb_indexes(); the
// PostgreSQL dialect's reflection code then reads them as it is.
#include "patches/patches.hpp"
#include "patches/query.hpp"

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Name;
using pyrt::Ref;
using namespace query;

const Name n_c{"c"};
const Name n_where{"where"};
const Name n_select_from{"select_from"};
const Name n_outerjoin{"outerjoin"};
const Name n_order_by{"order_by"};
const Name n_alias{"alias"};
const Name n_in_{"in_"};
const Name n_or_{"or_"};
const Name n_and_{"and_"};
const Name n_null{"null"};
const Name n_func{"func"};
const Name n_table_valued{"table_valued"};
const Name n_bindparams{"bindparams"};
const Name n_expanding{"expanding"};
const Name n_property{"property"};
const Name n_DEFAULT{"DEFAULT"};
const Name n_TEMPORARY{"TEMPORARY"};
const Name n_identifier_preparer{"identifier_preparer"};
const Name n_separate{"_separate"};
const Name n_kind_to_relkinds{"_kind_to_relkinds"};
const Name n_pg_class_relkind_condition{"_pg_class_relkind_condition"};
const Name n_pg_class_filter_scope_schema{"_pg_class_filter_scope_schema"};

const Name n_pg_class{"pg_class"};
const Name n_relname{"relname"};
const Name n_relnamespace{"relnamespace"};
const Name n_relpersistence{"relpersistence"};
const Name n_oid{"oid"};
const Name n_t{"t"};
const Name n_temp{"temp"};
const Name n_duckdb_schemas{"duckdb_schemas"};
const Name n_database_name{"database_name"};
const Name n_schema_name{"schema_name"};
const Name n_current_database{"current_database"};
const Name n_current_schema{"current_schema"};
const Name n_duckdb_constraints{"duckdb_constraints"};
const Name n_con{"con"};
const Name n_table_oid{"table_oid"};
const Name n_constraint_type{"constraint_type"};
const Name n_constraint_name{"constraint_name"};
const Name n_constraint_column_names{"constraint_column_names"};
const Name n_referenced_table{"referenced_table"};
const Name n_referenced_column_names{"referenced_column_names"};
const Name n_FOREIGN_KEY{"FOREIGN KEY"};
const Name n_comment{"comment"};
const Name n_filter_names{"filter_names"};
const Name n_duckdb_types{"duckdb_types"};
const Name n_type_name{"type_name"};
const Name n_logical_type{"logical_type"};
const Name n_labels{"labels"};
const Name n_ENUM{"ENUM"};
const Name n_name{"name"};
const Name n_visible{"visible"};
const Name n_schema{"schema"};
const Name n_star{"*"};
const Name n_internal{"internal"};
const Name n_not_{"not_"};
const Name n_oids{"oids"};

// pg_catalog, imported when a query is built, as the PostgreSQL dialect's
// own methods see it.
bool import_pg_catalog(Function* self, Ref* pg) {
    return pyrt::import_from(self->globals, "sqlalchemy.dialects.postgresql", 0, {"pg_catalog"}, pg);
}

Ref column(const Ref& table, const Name& name) { return get(get(table, n_c), name); }

// sql.func.<name>(), a function of DuckDB's catalog.
Ref catalog_function(const Ref& sql, const Name& name) { return method(get(sql, n_func), name, {}); }

// ------------------------------------------------------ schema and scope --

enum ScopeCell : Py_ssize_t { kScopeObjectScope, kScopeSelect, kScopeSql };
const char* const scope_freevars[] = {"ObjectScope", "select", "sql"};

// The condition on duckdb_schemas() that picks the schema asked for; no
// schema means the default schema, plus the temporary objects, which are
// found without a schema name too.
Ref schema_condition(PyObject* dialect, PyObject* schema, const Ref& sql, const Ref& schemas) {
    Ref database_name = column(schemas, n_database_name);
    Ref schema_name = column(schemas, n_schema_name);
    if (!schema_name) return {};
    if (schema == Py_None) {
        Ref default_schema = method(sql, n_and_,
                                    {compare(database_name, catalog_function(sql, n_current_database), Py_EQ),
                                     compare(schema_name, catalog_function(sql, n_current_schema), Py_EQ)});
        return method(sql, n_or_, {std::move(default_schema), compare(database_name, text(n_temp), Py_EQ)});
    }
    Ref preparer = pyrt::getattr(dialect, n_identifier_preparer);
    Ref separated = preparer ? pyrt::call_method(preparer.get(), n_separate, {schema}) : Ref{};
    Ref names[2];  // database, schema
    if (!separated || !pyrt::unpack(separated.get(), 2, names)) return {};
    if (names[0].get() == Py_None) names[0] = catalog_function(sql, n_current_database);
    return method(sql, n_and_,
                  {compare(database_name, names[0], Py_EQ), compare(schema_name, names[1], Py_EQ)});
}

PyObject* filter_scope_schema_impl(Function* self, PyObject* const* args) {
    PyObject* dialect = args[0];
    Ref query = Ref::borrow(args[1]);
    PyObject* schema = args[2];
    PyObject* scope = args[3];
    Ref pg_class = Ref::borrow(args[4]);

    Ref pg;
    if (!import_pg_catalog(self, &pg)) return nullptr;
    if (pg_class.get() == Py_None) pg_class = get(pg, n_pg_class);
    if (!pg_class) return nullptr;

    Ref object_scope = Ref::borrow(pyrt::cell_contents(self, kScopeObjectScope));
    Ref scope_default = get(object_scope, n_DEFAULT);
    if (!scope_default) return nullptr;
    if (scope == scope_default.get()) {
        query = method(query, n_where, {compare(column(pg_class, n_relpersistence), text(n_t), Py_NE)});
    } else {
        Ref scope_temporary = get(object_scope, n_TEMPORARY);
        if (!scope_temporary) return nullptr;
        if (scope == scope_temporary.get()) {
            query = method(query, n_where, {compare(column(pg_class, n_relpersistence), text(n_t), Py_EQ)});
        }
    }
    if (!query) return nullptr;

    Ref sql = Ref::borrow(pyrt::cell_contents(self, kScopeSql));
    if (!sql) return nullptr;
    Ref schemas = method(get(sql, n_func), n_duckdb_schemas, {});
    schemas = method(schemas, n_table_valued, {text(n_oid), text(n_database_name), text(n_schema_name)});
    if (!schemas) return nullptr;
    Ref in_scope = schema_condition(dialect, schema, sql, schemas);
    if (!in_scope) return nullptr;
    Ref select = Ref::borrow(pyrt::cell_contents(self, kScopeSelect));
    if (!select) return nullptr;
    Ref namespaces = method(call(select, {column(schemas, n_oid)}), n_where, {std::move(in_scope)});
    return method(query, n_where, {method(column(pg_class, n_relnamespace), n_in_, {std::move(namespaces)})})
        .release();
}

const pyrt::Param filter_scope_schema_params[] = {
    {.name = "self"},   {.name = "query"}, {.name = "schema"},
    {.name = "scope"}, {.name = "pg_class_table", .dflt = pyrt::Default::None},
};

const pyrt::FuncSpec filter_scope_schema = {
    .name = "_pg_class_filter_scope_schema",
    .qualname = "patch_pg_class_filter_scope_schema.<locals>._pg_class_filter_scope_schema",
    .doc = nullptr,
    .params = filter_scope_schema_params,
    .return_annotation = nullptr,
    .impl = filter_scope_schema_impl,
    .freevars = scope_freevars,
};

// ---------------------------------------------------------------- enums --

enum EnumCell : Py_ssize_t { kEnumSelect, kEnumSql };
const char* const enum_freevars[] = {"select", "sql"};

// The ENUM types of a schema, as the PostgreSQL dialect's _load_enums reads
// them.  pg_type_is_visible() is true in every schema too: a type is visible
// from the current schema of the current database only, so that a name
// alone stands for one type.
PyObject* enum_query_impl(Function* self, PyObject* const* args) {
    PyObject* dialect = args[0];
    PyObject* schema = args[1];

    Ref select = Ref::borrow(pyrt::cell_contents(self, kEnumSelect));
    Ref sql = select ? Ref::borrow(pyrt::cell_contents(self, kEnumSql)) : Ref{};
    if (!sql) return nullptr;
    Ref types = method(get(sql, n_func), n_duckdb_types, {});
    types = method(types, n_table_valued, {text(n_database_name), text(n_schema_name), text(n_type_name),
                                           text(n_logical_type), text(n_labels), text(n_internal)});
    Ref database_name = column(types, n_database_name);
    Ref schema_name = column(types, n_schema_name);
    Ref visible = method(sql, n_and_,
                         {compare(database_name, catalog_function(sql, n_current_database), Py_EQ),
                          compare(schema_name, catalog_function(sql, n_current_schema), Py_EQ)});
    Ref query = call(select, {label(column(types, n_type_name), n_name), label(visible, n_visible),
                              label(schema_name, n_schema), label(column(types, n_labels), n_labels)});
    // DuckDB's own ENUM type, with no labels, is an internal one.
    query = method(query, n_where, {compare(column(types, n_logical_type), text(n_ENUM), Py_EQ),
                                    method(sql, n_not_, {column(types, n_internal)})});
    if (!query) return nullptr;

    int every_schema = PyObject_RichCompareBool(schema, n_star, Py_EQ);
    if (every_schema < 0) return nullptr;
    if (every_schema) {
        query = method(query, n_where, {compare(database_name, catalog_function(sql, n_current_database), Py_EQ)});
    } else if (schema == Py_None) {
        query = method(query, n_where, {visible.dup()});
    } else {
        Ref in_schema = schema_condition(dialect, schema, sql, types);
        if (!in_schema) return nullptr;
        query = method(query, n_where, {std::move(in_schema)});
    }
    return method(query, n_order_by, {schema_name.dup(), column(types, n_type_name)}).release();
}

const pyrt::Param enum_query_params[] = {{.name = "self"}, {.name = "schema"}};

const pyrt::FuncSpec enum_query = {
    .name = "_enum_query",
    .qualname = "patch_pg_class_filter_scope_schema.<locals>._enum_query",
    .doc = nullptr,
    .params = enum_query_params,
    .return_annotation = nullptr,
    .impl = enum_query_impl,
    .freevars = enum_freevars,
};

PyObject* patch_pg_class_filter_scope_schema_impl(Function* self, PyObject* const*) {
    PyObject* globals = self->globals;
    Ref dialect, sql_select[2], object_scope;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"sql", "select"}, sql_select)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.engine.reflection", 0, {"ObjectScope"}, &object_scope)) {
        return nullptr;
    }
    Ref closure = make_closure({&object_scope, &sql_select[1], &sql_select[0]});
    Ref enum_closure = closure ? make_closure({&sql_select[1], &sql_select[0]}) : Ref{};
    if (!enum_closure ||
        !install(self, dialect.get(), "_pg_class_filter_scope_schema", filter_scope_schema, closure.get()) ||
        !install(self, dialect.get(), "_enum_query", enum_query, enum_closure.get()))
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------- foreign keys --

enum FkQueryCell : Py_ssize_t { kFkBindparam, kFkSelect, kFkSql };
const char* const fk_query_freevars[] = {"bindparam", "select", "sql"};

PyObject* foreign_key_query_impl(Function* self, PyObject* const* args) {
    PyObject* dialect = args[0];
    PyObject* schema = args[1];
    PyObject* has_filter_names = args[2];
    PyObject* scope = args[3];
    PyObject* kind = args[4];

    Ref pg;
    if (!import_pg_catalog(self, &pg)) return nullptr;
    Ref sql = Ref::borrow(pyrt::cell_contents(self, kFkSql));
    if (!sql) return nullptr;
    Ref con = method(get(sql, n_func), n_duckdb_constraints, {});
    con = method(con, n_table_valued,
                 {text(n_table_oid), text(n_constraint_type), text(n_constraint_name),
                  text(n_constraint_column_names), text(n_schema_name), text(n_referenced_table),
                  text(n_referenced_column_names)});
    con = method(con, n_alias, {text(n_con)});
    if (!con) return nullptr;
    Ref relkinds = pyrt::call_method(dialect, n_kind_to_relkinds, {kind});
    if (!relkinds) return nullptr;

    Ref pg_class = get(pg, n_pg_class);
    Ref select = Ref::borrow(pyrt::cell_contents(self, kFkSelect));
    if (!select) return nullptr;
    Ref query = call(select, {column(pg_class, n_relname), column(con, n_constraint_name),
                              column(con, n_constraint_column_names), column(con, n_schema_name),
                              column(con, n_referenced_table), column(con, n_referenced_column_names),
                              label(method(sql, n_null, {}), n_comment)});
    query = method(query, n_select_from, {pg_class.dup()});
    query = method(query, n_outerjoin,
                   {con.dup(), method(sql, n_and_,
                                      {compare(column(pg_class, n_oid), column(con, n_table_oid), Py_EQ),
                                       compare(column(con, n_constraint_type), text(n_FOREIGN_KEY), Py_EQ)})});
    if (!query) return nullptr;
    Ref relkind_condition = pyrt::call_method(dialect, n_pg_class_relkind_condition, {relkinds.get()});
    query = method(query, n_where, {std::move(relkind_condition)});
    query = method(query, n_order_by, {column(pg_class, n_relname), column(con, n_constraint_name)});
    if (!query) return nullptr;
    query = pyrt::call_method(dialect, n_pg_class_filter_scope_schema, {query.get(), schema, scope});
    if (!query) return nullptr;

    int filtered = pyrt::truthy(has_filter_names);
    if (filtered < 0) return nullptr;
    if (filtered) {
        Ref bindparam = Ref::borrow(pyrt::cell_contents(self, kFkBindparam));
        if (!bindparam) return nullptr;
        Ref names = call(bindparam, {text(n_filter_names)});
        query = method(query, n_where, {method(column(pg_class, n_relname), n_in_, {std::move(names)})});
    }
    return query.release();
}

const pyrt::Param foreign_key_query_params[] = {
    {.name = "self"}, {.name = "schema"}, {.name = "has_filter_names"}, {.name = "scope"}, {.name = "kind"},
};

const pyrt::FuncSpec foreign_key_query = {
    .name = "_foreing_key_query",
    .qualname = "patch_foreign_key_query.<locals>._foreing_key_query",
    .doc = nullptr,
    .params = foreign_key_query_params,
    .return_annotation = nullptr,
    .impl = foreign_key_query_impl,
    .freevars = fk_query_freevars,
};

PyObject* patch_foreign_key_query_impl(Function* self, PyObject* const*) {
    PyObject* globals = self->globals;
    Ref dialect, sql_select[2], bindparam;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"sql", "select"}, sql_select)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.sql", 0, {"bindparam"}, &bindparam)) return nullptr;
    Ref closure = make_closure({&bindparam, &sql_select[1], &sql_select[0]});
    if (!closure || !install(self, dialect.get(), "_foreing_key_query", foreign_key_query, closure.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// --------------------------------------------- primary, unique and index --

const char constraint_sql[] =
    "SELECT table_oid AS conrelid, constraint_column_names AS cols, constraint_name AS conname,\n"
    "       CAST(NULL AS VARCHAR) AS description, len(constraint_column_names) AS indnkeyatts,\n"
    "       false AS indnullsnotdistinct\n"
    "FROM duckdb_constraints()\n"
    "WHERE constraint_type = CASE :contype WHEN 'p' THEN 'PRIMARY KEY' WHEN 'u' THEN 'UNIQUE' END\n"
    "  AND table_oid IN :oids\n"
    "ORDER BY table_oid, constraint_name";

// Each element of an index is an expression as DuckDB writes it; DuckDB's
// own parser tells a column reference (whose name it gives unquoted) from
// any other expression.  DuckDB's indexes have no sort order, operator
// class, storage options or condition; "btree" is the method that adds no
// option.
const char index_sql[] =
    "SELECT table_oid AS indrelid, index_name AS relname, is_unique AS indisunique,\n"
    "       list_transform(nodes, lambda n, k: CASE WHEN is_column[k] THEN json_extract_string(n, "
    "'$.column_names[0]')\n"
    "                                               ELSE exprs[k] END) AS elements,\n"
    "       list_transform(is_column, lambda c: NOT c) AS elements_is_expr,\n"
    "       list_transform(exprs, lambda e: CAST(NULL AS VARCHAR)) AS elements_opclass,\n"
    "       list_transform(exprs, lambda e: true) AS elements_opdefault,\n"
    "       len(exprs) AS indnkeyatts, CAST([] AS INTEGER[]) AS indoption, false AS has_constraint,\n"
    "       CAST(NULL AS VARCHAR[]) AS reloptions, 'btree' AS amname, CAST(NULL AS VARCHAR) AS "
    "filter_definition,\n"
    "       false AS indnullsnotdistinct\n"
    "FROM (\n"
    "    SELECT *, list_transform(nodes, lambda n: coalesce(json_extract_string(n, '$.class') = 'COLUMN_REF'\n"
    "                                                       AND json_array_length(n, '$.column_names') = 1, "
    "false))\n"
    "                  AS is_column\n"
    "    FROM (\n"
    "        SELECT *, list_transform(exprs, lambda e: json_extract(json_serialize_sql('SELECT ' || e),\n"
    "                                                               '$.statements[0].node.select_list[0]')) AS "
    "nodes\n"
    "        FROM (\n"
    "            SELECT table_oid, index_name, is_unique, CAST(expressions AS VARCHAR[]) AS exprs\n"
    "            FROM duckdb_indexes()\n"
    "            WHERE table_oid IN :oids\n"
    "        )\n"
    "    )\n"
    ")\n"
    "ORDER BY table_oid, index_name";

enum KeyQueryCell : Py_ssize_t { kKeyBindparam, kKeySql, kKeyText };
const char* const constraint_freevars[] = {"bindparam", "constraint_sql", "text"};
const char* const index_freevars[] = {"bindparam", "index_sql", "text"};

// text(<sql>).bindparams(bindparam("oids", expanding=True))
PyObject* key_query_impl(Function* self, PyObject* const*) {
    Ref text_fn = Ref::borrow(pyrt::cell_contents(self, kKeyText));
    Ref statement = text_fn ? Ref::borrow(pyrt::cell_contents(self, kKeySql)) : Ref{};
    Ref bindparam = statement ? Ref::borrow(pyrt::cell_contents(self, kKeyBindparam)) : Ref{};
    if (!bindparam) return nullptr;
    Ref clause = call(text_fn, {std::move(statement)});
    Ref oids = call(bindparam, {text(n_oids), Ref::boolean(true)}, pyrt::kwnames({&n_expanding}));
    return method(clause, n_bindparams, {std::move(oids)}).release();
}

const pyrt::Param key_query_params[] = {{.name = "self"}};

const pyrt::FuncSpec constraint_query = {
    .name = "_constraint_query",
    .qualname = "patch_constraint_queries.<locals>._constraint_query",
    .doc = nullptr,
    .params = key_query_params,
    .return_annotation = nullptr,
    .impl = key_query_impl,
    .freevars = constraint_freevars,
};

const pyrt::FuncSpec index_query = {
    .name = "_index_query",
    .qualname = "patch_constraint_queries.<locals>._index_query",
    .doc = nullptr,
    .params = key_query_params,
    .return_annotation = nullptr,
    .impl = key_query_impl,
    .freevars = index_freevars,
};

// `cls.<name> = property(<function made from fdef>)`
bool install_property(Function* self, PyObject* cls, const char* name, const pyrt::FuncSpec& fdef,
                      PyObject* closure) {
    Ref f = pyrt::make_function(Py_TYPE(reinterpret_cast<PyObject*>(self)), fdef, self->globals, closure);
    Ref property = f ? pyrt::global_ref(self, n_property) : Ref{};
    Ref descriptor = property ? pyrt::call(property.get(), {f.get()}) : Ref{};
    return descriptor && PyObject_SetAttrString(cls, name, descriptor.get()) == 0;
}

PyObject* patch_constraint_queries_impl(Function* self, PyObject* const*) {
    PyObject* globals = self->globals;
    Ref dialect, text_fn, bindparam;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy", 0, {"text"}, &text_fn)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.sql", 0, {"bindparam"}, &bindparam)) return nullptr;

    Ref constraint_text = Ref::steal(PyUnicode_FromString(constraint_sql));
    Ref index_text = constraint_text ? Ref::steal(PyUnicode_FromString(index_sql)) : Ref{};
    if (!index_text) return nullptr;
    Ref constraint_closure = make_closure({&bindparam, &constraint_text, &text_fn});
    Ref index_closure = constraint_closure ? make_closure({&bindparam, &index_text, &text_fn}) : Ref{};
    if (!index_closure) return nullptr;
    if (!install_property(self, dialect.get(), "_constraint_query", constraint_query, constraint_closure.get()) ||
        !install_property(self, dialect.get(), "_index_query", index_query, index_closure.get()))
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------- the PostgreSQL methods --

const Name n_list{"list"};
const Name n_pop{"pop"};
const Name n_setdefault{"setdefault"};
const Name n_dialect_options{"dialect_options"};
const Name n_supports_constraint_comments{"supports_constraint_comments"};
const Name n_get_multi_pk_constraint{"get_multi_pk_constraint"};
const Name n_get_multi_unique_constraints{"get_multi_unique_constraints"};
const Name n_get_multi_indexes{"get_multi_indexes"};

const char* const pg_freevars[] = {"PGDialect"};

// `list(PGDialect.<name>(self, connection, schema, filter_names, scope, kind, **kw))`.
Ref pg_reflected(Function* self, PyObject* const* args, const Name& name) {
    Ref pg_dialect = Ref::borrow(pyrt::cell_contents(self, 0));
    Ref list = pg_dialect ? pyrt::global_ref(self, n_list) : Ref{};
    Ref method = list ? pyrt::getattr(pg_dialect.get(), name) : Ref{};
    if (!method) return {};
    Ref positional = Ref::steal(PyTuple_Pack(6, args[0], args[1], args[2], args[3], args[4], args[5]));
    Ref found = positional ? Ref::steal(PyObject_Call(method.get(), positional.get(), args[6])) : Ref{};
    return found ? pyrt::call(list.get(), {found.get()}) : Ref{};
}

// `not self.supports_constraint_comments`.
int drops_comments(PyObject* dialect) {
    Ref keeps = pyrt::getattr(dialect, n_supports_constraint_comments);
    if (!keeps) return -1;
    int r = pyrt::truthy(keeps.get());
    return r < 0 ? -1 : !r;
}

// Calls `method(*margs)` on each record of each (key, value) pair of
// `found`: the value itself when `per_table` is false, each item of it
// otherwise.
bool each_record(PyObject* found, bool per_table, const Name& method, std::initializer_list<PyObject*> margs) {
    Ref pairs = Ref::steal(PyObject_GetIter(found));
    if (!pairs) return false;
    while (Ref pair = Ref::steal(PyIter_Next(pairs.get()))) {
        Ref key, value;
        if (!pyrt::unpack_pair(pair.get(), &key, &value)) return false;
        if (!per_table) {
            if (!pyrt::call_method(value.get(), method, margs)) return false;
            continue;
        }
        Ref records = Ref::steal(PyObject_GetIter(value.get()));
        if (!records) return false;
        while (Ref record = Ref::steal(PyIter_Next(records.get()))) {
            if (!pyrt::call_method(record.get(), method, margs)) return false;
        }
        if (PyErr_Occurred()) return false;
    }
    return !PyErr_Occurred();
}

PyObject* without_comments(Function* self, PyObject* const* args, const Name& name, bool per_table) {
    Ref found = pg_reflected(self, args, name);
    if (!found) return nullptr;
    int drop = drops_comments(args[0]);
    if (drop < 0) return nullptr;
    if (drop && !each_record(found.get(), per_table, n_pop, {n_comment, Py_None})) return nullptr;
    return found.release();
}

PyObject* get_multi_pk_constraint_impl(Function* self, PyObject* const* args) {
    return without_comments(self, args, n_get_multi_pk_constraint, false);
}

PyObject* get_multi_unique_constraints_impl(Function* self, PyObject* const* args) {
    return without_comments(self, args, n_get_multi_unique_constraints, true);
}

PyObject* get_multi_indexes_impl(Function* self, PyObject* const* args) {
    // DuckDB's indexes have none of the PostgreSQL options; the PostgreSQL
    // dialect leaves the entry out then, unless the server is 11 or later.
    Ref found = pg_reflected(self, args, n_get_multi_indexes);
    if (!found) return nullptr;
    // A new {} for each index, as the literal in the loop makes.
    Ref pairs = Ref::steal(PyObject_GetIter(found.get()));
    if (!pairs) return nullptr;
    while (Ref pair = Ref::steal(PyIter_Next(pairs.get()))) {
        Ref key, indexes;
        if (!pyrt::unpack_pair(pair.get(), &key, &indexes)) return nullptr;
        Ref records = Ref::steal(PyObject_GetIter(indexes.get()));
        if (!records) return nullptr;
        while (Ref index = Ref::steal(PyIter_Next(records.get()))) {
            Ref empty = Ref::steal(PyDict_New());
            if (!empty || !pyrt::call_method(index.get(), n_setdefault, {n_dialect_options, empty.get()})) {
                return nullptr;
            }
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return found.release();
}

const pyrt::Param multi_params[] = {
    {.name = "self"},
    {.name = "connection"},
    {.name = "schema"},
    {.name = "filter_names"},
    {.name = "scope"},
    {.name = "kind"},
    {.name = "kw", .kind = pyrt::Kind::VarKeyword},
};

const pyrt::FuncSpec get_multi_pk_constraint = {
    .name = "get_multi_pk_constraint",
    .qualname = "patch_postgresql_reflection.<locals>.get_multi_pk_constraint",
    .doc = "The primary keys as the PostgreSQL dialect reflects them, without a comment where none can be kept.",
    .params = multi_params,
    .return_annotation = nullptr,
    .impl = get_multi_pk_constraint_impl,
    .freevars = pg_freevars,
};

const pyrt::FuncSpec get_multi_unique_constraints = {
    .name = "get_multi_unique_constraints",
    .qualname = "patch_postgresql_reflection.<locals>.get_multi_unique_constraints",
    .doc = "The unique constraints as the PostgreSQL dialect reflects them, without a comment where none can be "
           "kept.",
    .params = multi_params,
    .return_annotation = nullptr,
    .impl = get_multi_unique_constraints_impl,
    .freevars = pg_freevars,
};

const pyrt::FuncSpec get_multi_indexes = {
    .name = "get_multi_indexes",
    .qualname = "patch_postgresql_reflection.<locals>.get_multi_indexes",
    .doc = "The indexes as the PostgreSQL dialect reflects them, each with its dialect options, if only {}.",
    .params = multi_params,
    .return_annotation = nullptr,
    .impl = get_multi_indexes_impl,
    .freevars = pg_freevars,
};

// duckdb_engine's own versions list or find tables of every schema when no
// schema is given and reflect no index at all; the PostgreSQL dialect's go
// through the schema filter and the index query above.
PyObject* patch_postgresql_reflection_impl(Function* self, PyObject* const*) {
    PyObject* globals = self->globals;
    Ref dialect, pg_dialect;
    if (!pyrt::import_from(globals, "duckdb_engine", 0, {"Dialect"}, &dialect)) return nullptr;
    if (!pyrt::import_from(globals, "sqlalchemy.dialects.postgresql.base", 0, {"PGDialect"}, &pg_dialect)) {
        return nullptr;
    }
    for (const char* name : {"get_table_names", "get_view_names", "has_table", "get_table_oid", "get_indexes"}) {
        Ref method = Ref::steal(PyObject_GetAttrString(pg_dialect.get(), name));
        if (!method || PyObject_SetAttrString(dialect.get(), name, method.get()) < 0) return nullptr;
    }
    // DuckDB has no COMMENT ON CONSTRAINT: the dialect writes no constraint
    // comments, and the keys it reflects carry no "comment" entry, as with
    // the other dialects whose databases keep none.
    if (PyObject_SetAttr(dialect.get(), n_supports_constraint_comments, Py_False) < 0) return nullptr;
    Ref closure = make_closure({&pg_dialect});
    if (!closure) return nullptr;
    for (const auto& [name, func_spec] : {std::pair{"get_multi_pk_constraint", &get_multi_pk_constraint},
                                          std::pair{"get_multi_unique_constraints", &get_multi_unique_constraints},
                                          std::pair{"get_multi_indexes", &get_multi_indexes}}) {
        if (!install(self, dialect.get(), name, *func_spec, closure.get())) return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

const pyrt::FuncSpec patch_pg_class_filter_scope_schema = {
    .name = "patch_pg_class_filter_scope_schema",
    .qualname = "patch_pg_class_filter_scope_schema",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_pg_class_filter_scope_schema_impl,
};

const pyrt::FuncSpec patch_foreign_key_query = {
    .name = "patch_foreign_key_query",
    .qualname = "patch_foreign_key_query",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_foreign_key_query_impl,
};

const pyrt::FuncSpec patch_constraint_queries = {
    .name = "patch_constraint_queries",
    .qualname = "patch_constraint_queries",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_constraint_queries_impl,
};

const pyrt::FuncSpec patch_postgresql_reflection = {
    .name = "patch_postgresql_reflection",
    .qualname = "patch_postgresql_reflection",
    .doc = nullptr,
    .params = {},
    .return_annotation = nullptr,
    .impl = patch_postgresql_reflection_impl,
};

}  // namespace patches
