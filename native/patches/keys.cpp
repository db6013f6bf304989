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

#include <utility>

namespace patches {
namespace {

using pyrt::Function;
using pyrt::Ref;
namespace id = pyrt::id;
namespace py = pyrt::py;
using py::Arg;

// pg_catalog, imported when a query is built, as the PostgreSQL dialect's
// own methods see it.
Ref import_pg_catalog(Function* f) {
    auto [pg_catalog] = py::import_from(f->globals, "sqlalchemy.dialects.postgresql", {"pg_catalog"});
    return std::move(pg_catalog);
}

// table.c.<name>
Ref column(Arg table, PyObject* name) { return py::getattr(py::getattr(table, id::c), name); }

// sql.func.<name>(), a function of DuckDB's catalog.
Ref catalog_function(Arg sql, PyObject* name) { return py::call_method(py::getattr(sql, id::func), name); }

// ------------------------------------------------------ schema and scope --

constexpr const char* scope_freevars[] = {"ObjectScope", "select", "sql"};
constexpr const char* enum_freevars[] = {"select", "sql"};

const pyrt::Name quote_char{"\""};
const pyrt::Name two_quote_chars{"\"\""};

// A part of a qualified name: a quoted name without its quotes, a doubled
// quote inside read as one; any other text as it is.
Ref unquote_part(PyObject* name, Py_ssize_t start, Py_ssize_t end) {
    if (end - start >= 2 && PyUnicode_READ_CHAR(name, start) == '"' && PyUnicode_READ_CHAR(name, end - 1) == '"') {
        Ref inner = py::steal(PyUnicode_Substring(name, start + 1, end - 1));
        return py::steal(PyUnicode_Replace(inner.get(), two_quote_chars, quote_char, -1));
    }
    return py::steal(PyUnicode_Substring(name, start, end));
}

// "<database>.<schema>", each part a name or a quoted name: split at the
// first dot outside quotes; (None, name) when there is none.
std::pair<Ref, Ref> separate_schema(PyObject* name) {
    if (!PyUnicode_Check(name)) return {Ref::none(), Ref::borrow(name)};
    bool quoted = false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(name, i);
        if (ch == '"') {
            quoted = !quoted;
        } else if (ch == '.' && !quoted) {
            return {unquote_part(name, 0, i), unquote_part(name, i + 1, n)};
        }
    }
    return {Ref::none(), unquote_part(name, 0, n)};
}

// The condition on a catalog table (duckdb_schemas(), duckdb_types()) that
// picks the schema asked for; no schema means the default schema, plus the
// temporary objects, which are found without a schema name too.  A schema
// of the default database is named as it is, whatever it holds (dots,
// quotes); any other name is "<database>.<schema>".
Ref schema_condition(PyObject* schema, Arg sql, Arg select, Arg catalog) {
    Ref database_column = column(catalog, id::database_name);
    Ref schema_column = column(catalog, id::schema_name);
    if (schema == Py_None) {
        Ref default_schema =
            py::call_method(sql, id::and_,
                            {py::richcompare(database_column, catalog_function(sql, id::current_database), Py_EQ),
                             py::richcompare(schema_column, catalog_function(sql, id::current_schema), Py_EQ)});
        return py::call_method(sql, id::or_, {default_schema, py::richcompare(database_column, id::temp, Py_EQ)});
    }
    Ref own = py::call_method(sql, id::and_,
                              {py::richcompare(database_column, catalog_function(sql, id::current_database), Py_EQ),
                               py::richcompare(schema_column, schema, Py_EQ)});
    auto [database_name, schema_name] = separate_schema(schema);
    if (database_name.get() == Py_None && py::compare(schema_name, schema, Py_EQ)) return own;
    if (database_name.get() == Py_None) database_name = catalog_function(sql, id::current_database);
    Ref schemas =
        py::call_method(catalog_function(sql, id::duckdb_schemas), id::table_valued, {id::database_name, id::schema_name});
    Ref taken = py::call(select, {column(schemas, id::schema_name)});
    taken = py::call_method(taken, id::where,
                            {py::richcompare(column(schemas, id::database_name),
                                             catalog_function(sql, id::current_database), Py_EQ),
                             py::richcompare(column(schemas, id::schema_name), schema, Py_EQ)});
    taken = py::call_method(taken, id::exists);
    Ref named = py::call_method(sql, id::and_,
                                {py::richcompare(database_column, database_name, Py_EQ),
                                 py::richcompare(schema_column, schema_name, Py_EQ)});
    return py::call_method(sql, id::or_,
                           {own, py::call_method(sql, id::and_, {named, py::call_method(sql, id::not_, {taken})})});
}

PyObject* filter_scope_schema_impl(Function* f, PyObject* const* args) {
    PyObject *schema = args[2], *scope = args[3];
    Ref query = Ref::borrow(args[1]);
    Ref pg_class_table = Ref::borrow(args[4]);

    Ref pg_catalog = import_pg_catalog(f);
    if (pg_class_table.get() == Py_None) pg_class_table = py::getattr(pg_catalog, id::pg_class);
    Ref ObjectScope = py::cell(f, {scope_freevars, "ObjectScope"});
    if (scope == py::getattr(ObjectScope, id::DEFAULT).get()) {
        query = py::call_method(query, id::where,
                                {py::richcompare(column(pg_class_table, id::relpersistence), id::t, Py_NE)});
    } else if (scope == py::getattr(ObjectScope, id::TEMPORARY).get()) {
        query = py::call_method(query, id::where,
                                {py::richcompare(column(pg_class_table, id::relpersistence), id::t, Py_EQ)});
    }

    Ref sql = py::cell(f, {scope_freevars, "sql"});
    Ref schemas = py::call_method(catalog_function(sql, id::duckdb_schemas), id::table_valued,
                                  {id::oid, id::database_name, id::schema_name});
    Ref in_scope = schema_condition(schema, sql, py::cell(f, {scope_freevars, "select"}), schemas);
    Ref namespaces = py::call_method(py::call(py::cell(f, {scope_freevars, "select"}), {column(schemas, id::oid)}),
                                     id::where, {in_scope});
    return py::call_method(query, id::where,
                           {py::call_method(column(pg_class_table, id::relnamespace), id::in_, {namespaces})})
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

// The ENUM types of a schema, as the PostgreSQL dialect's _load_enums reads
// them.  pg_type_is_visible() is true in every schema too: a type is visible
// from the current schema of the current database only, so that a name
// alone stands for one type.
PyObject* enum_query_impl(Function* f, PyObject* const* args) {
    PyObject* schema = args[1];

    Ref sql = py::cell(f, {enum_freevars, "sql"});
    Ref types = py::call_method(catalog_function(sql, id::duckdb_types), id::table_valued,
                                {id::database_name, id::schema_name, id::type_name, id::logical_type, id::labels,
                                 id::internal});
    Ref database_name = column(types, id::database_name);
    Ref schema_name = column(types, id::schema_name);
    Ref visible = py::call_method(sql, id::and_,
                                  {py::richcompare(database_name, catalog_function(sql, id::current_database), Py_EQ),
                                   py::richcompare(schema_name, catalog_function(sql, id::current_schema), Py_EQ)});
    Ref query = py::call(py::cell(f, {enum_freevars, "select"}),
                         {py::call_method(column(types, id::type_name), id::label, {id::name}),
                          py::call_method(visible, id::label, {id::visible}),
                          py::call_method(schema_name, id::label, {id::schema}),
                          py::call_method(column(types, id::labels), id::label, {id::labels})});
    // DuckDB's own ENUM type, with no labels, is an internal one.
    query = py::call_method(query, id::where,
                            {py::richcompare(column(types, id::logical_type), id::ENUM, Py_EQ),
                             py::call_method(sql, id::not_, {column(types, id::internal)})});
    if (py::compare(schema, id::star, Py_EQ)) {
        query = py::call_method(query, id::where,
                                {py::richcompare(database_name, catalog_function(sql, id::current_database), Py_EQ)});
    } else if (schema == Py_None) {
        query = py::call_method(query, id::where, {visible});
    } else {
        query = py::call_method(query, id::where,
                                {schema_condition(schema, sql, py::cell(f, {enum_freevars, "select"}), types)});
    }
    return py::call_method(query, id::order_by, {schema_name, column(types, id::type_name)}).release();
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

constexpr const char* schema_names_freevars[] = {"schema_names_sql", "text"};

const pyrt::Name schema_names_sql{
    "SELECT database_name = current_database() AS is_default, database_name, schema_name\n"
    "FROM duckdb_schemas()\n"
    "WHERE schema_name NOT LIKE 'pg\\_%' ESCAPE '\\'\n"
    "ORDER BY database_name <> current_database(), database_name, schema_name"};
const pyrt::Name schema_separator{"."};

// The default database's schemas by their own names, those of the attached
// databases as "<database>.<schema>", each part quoted where it needs to
// be: duckdb_engine names every one "<database>.<schema>" and fails on a
// name with a dot in it.  Kept in the inspector's cache under the key
// SQLAlchemy's reflection cache gives it.
PyObject* get_schema_names_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *connection = args[1], *kw = args[2];
    Ref info_cache = py::call_method(kw, id::get, {id::info_cache});
    Ref key;
    if (info_cache.get() != Py_None) {
        Ref options = py::list();
        for (Ref item : py::iterate(py::call_method(kw, id::items))) {
            Ref name = py::getitem(item, 0);
            if (py::compare(name, id::info_cache, Py_NE) && py::compare(name, id::unreflectable, Py_NE)) {
                py::append(options, item);
            }
        }
        key = py::tuple({id::get_schema_names, py::tuple({}), py::steal(PyList_AsTuple(options.get()))});
        Ref found = py::call_method(info_cache, id::get, {key});
        if (found.get() != Py_None) return found.release();
    }
    Ref quote = py::getattr(py::getattr(self, id::identifier_preparer), id::quote);
    Ref names = py::list();
    Ref statement = py::call(py::cell(f, {schema_names_freevars, "text"}),
                             {py::cell(f, {schema_names_freevars, "schema_names_sql"})});
    for (Ref row : py::iterate(py::call_method(connection, id::execute, {statement}))) {
        auto [is_default, database_name, schema_name] = py::unpack<3>(row);
        if (py::truthy(is_default)) {
            py::append(names, schema_name);
        } else {
            Ref qualified = py::add(py::call(quote, {database_name}), schema_separator);
            py::append(names, py::add(qualified, py::call(quote, {schema_name})));
        }
    }
    if (info_cache.get() != Py_None) py::setitem(info_cache, key, names);
    return names.release();
}

const pyrt::Param schema_names_params[] = {
    {.name = "self"}, {.name = "connection"}, {.name = "kw", .kind = pyrt::Kind::VarKeyword}};

const pyrt::FuncSpec get_schema_names = {
    .name = "get_schema_names",
    .qualname = "patch_pg_class_filter_scope_schema.<locals>.get_schema_names",
    .doc = nullptr,
    .params = schema_names_params,
    .return_annotation = nullptr,
    .impl = get_schema_names_impl,
    .freevars = schema_names_freevars,
};

PyObject* patch_pg_class_filter_scope_schema_impl(Function* self, PyObject* const*) {
    auto [Dialect] = py::import_from(self->globals, "duckdb_engine", {"Dialect"});
    auto [sql, select, text] = py::import_from(self->globals, "sqlalchemy", {"sql", "select", "text"});
    auto [ObjectScope] = py::import_from(self->globals, "sqlalchemy.engine.reflection", {"ObjectScope"});

    Ref scope_closure = py::closure(scope_freevars, {{"ObjectScope", ObjectScope}, {"select", select}, {"sql", sql}});
    Ref enum_closure = py::closure(enum_freevars, {{"select", select}, {"sql", sql}});
    Ref names_closure = py::closure(schema_names_freevars, {{"schema_names_sql", schema_names_sql}, {"text", text}});
    Ref names = py::make_function(self, get_schema_names, names_closure.get());
    py::setattr(Dialect, id::_pg_class_filter_scope_schema,
                py::make_function(self, filter_scope_schema, scope_closure.get()));
    py::setattr(Dialect, id::_enum_query, py::make_function(self, enum_query, enum_closure.get()));
    py::setattr(Dialect, id::get_schema_names, names);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------- foreign keys --

constexpr const char* fk_query_freevars[] = {"bindparam", "select", "sql"};

const pyrt::Name foreign_key_type{"FOREIGN KEY"};

// duckdb_constraints() keeps the columns of a foreign key as lists and its
// own name for it; pg_constraint gives self references no text.
PyObject* foreign_key_query_impl(Function* f, PyObject* const* args) {
    PyObject *self = args[0], *schema = args[1], *has_filter_names = args[2], *scope = args[3], *kind = args[4];

    Ref pg_catalog = import_pg_catalog(f);
    Ref sql = py::cell(f, {fk_query_freevars, "sql"});
    Ref con = py::call_method(catalog_function(sql, id::duckdb_constraints), id::table_valued,
                              {id::table_oid, id::constraint_type, id::constraint_name, id::constraint_column_names,
                               id::schema_name, id::referenced_table, id::referenced_column_names});
    con = py::call_method(con, id::alias, {id::con});
    Ref relkinds = py::call_method(self, id::_kind_to_relkinds, {kind});

    Ref pg_class = py::getattr(pg_catalog, id::pg_class);
    Ref query = py::call(py::cell(f, {fk_query_freevars, "select"}),
                         {column(pg_class, id::relname), column(con, id::constraint_name),
                          column(con, id::constraint_column_names), column(con, id::schema_name),
                          column(con, id::referenced_table), column(con, id::referenced_column_names),
                          py::call_method(py::call_method(sql, id::null), id::label, {id::comment})});
    query = py::call_method(query, id::select_from, {pg_class});
    query = py::call_method(
        query, id::outerjoin,
        {con, py::call_method(sql, id::and_,
                              {py::richcompare(column(pg_class, id::oid), column(con, id::table_oid), Py_EQ),
                               py::richcompare(column(con, id::constraint_type), foreign_key_type, Py_EQ)})});
    query = py::call_method(query, id::where, {py::call_method(self, id::_pg_class_relkind_condition, {relkinds})});
    query = py::call_method(query, id::order_by, {column(pg_class, id::relname), column(con, id::constraint_name)});
    query = py::call_method(self, id::_pg_class_filter_scope_schema, {query, schema, scope});
    if (py::truthy(has_filter_names)) {
        Ref names = py::call(py::cell(f, {fk_query_freevars, "bindparam"}), {id::filter_names});
        query = py::call_method(query, id::where, {py::call_method(column(pg_class, id::relname), id::in_, {names})});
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
    auto [Dialect] = py::import_from(self->globals, "duckdb_engine", {"Dialect"});
    auto [sql, select] = py::import_from(self->globals, "sqlalchemy", {"sql", "select"});
    auto [bindparam] = py::import_from(self->globals, "sqlalchemy.sql", {"bindparam"});

    Ref closure = py::closure(fk_query_freevars, {{"bindparam", bindparam}, {"select", select}, {"sql", sql}});
    py::setattr(Dialect, id::_foreing_key_query, py::make_function(self, foreign_key_query, closure.get()));
    // Its rows are read by the dialect's own foreign-key reflection only.
    if (!py::contains(py::getattr(Dialect, id::dunder_dict), id::get_multi_foreign_keys)) {
        py::call(py::global(self, id::patch_get_multi_foreign_keys));
    }
    Py_RETURN_NONE;
}

// --------------------------------------------- primary, unique and index --

const pyrt::Name constraint_sql{
    "SELECT table_oid AS conrelid, constraint_column_names AS cols, constraint_name AS conname,\n"
    "       CAST(NULL AS VARCHAR) AS description, len(constraint_column_names) AS indnkeyatts,\n"
    "       false AS indnullsnotdistinct\n"
    "FROM duckdb_constraints()\n"
    "WHERE constraint_type = CASE :contype WHEN 'p' THEN 'PRIMARY KEY' WHEN 'u' THEN 'UNIQUE' END\n"
    "  AND table_oid IN :oids\n"
    "ORDER BY table_oid, constraint_name"};

// Each element of an index is an expression as DuckDB writes it; DuckDB's
// own parser tells a column reference (whose name it gives unquoted) from
// any other expression.  DuckDB's indexes have no sort order, operator
// class, storage options or condition; "btree" is the method that adds no
// option.
const pyrt::Name index_sql{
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
    "ORDER BY table_oid, index_name"};

constexpr const char* constraint_freevars[] = {"bindparam", "constraint_sql", "text"};
constexpr const char* index_freevars[] = {"bindparam", "index_sql", "text"};

// text(<sql>).bindparams(bindparam("oids", expanding=True))
Ref key_query(Arg text, Arg statement, Arg bindparam) {
    Ref clause = py::call(text, {statement});
    return py::call_method(clause, id::bindparams,
                           {py::call(bindparam, {id::oids, Py_True}, py::kwnames({&id::expanding}))});
}

// The queries the PostgreSQL dialect reads primary keys, unique constraints
// and indexes with, on DuckDB's catalog, whose pg_index is empty.
PyObject* constraint_query_impl(Function* f, PyObject* const*) {
    return key_query(py::cell(f, {constraint_freevars, "text"}), py::cell(f, {constraint_freevars, "constraint_sql"}),
                     py::cell(f, {constraint_freevars, "bindparam"}))
        .release();
}

PyObject* index_query_impl(Function* f, PyObject* const*) {
    return key_query(py::cell(f, {index_freevars, "text"}), py::cell(f, {index_freevars, "index_sql"}),
                     py::cell(f, {index_freevars, "bindparam"}))
        .release();
}

const pyrt::Param key_query_params[] = {{.name = "self"}};

const pyrt::FuncSpec constraint_query = {
    .name = "_constraint_query",
    .qualname = "patch_constraint_queries.<locals>._constraint_query",
    .doc = nullptr,
    .params = key_query_params,
    .return_annotation = nullptr,
    .impl = constraint_query_impl,
    .freevars = constraint_freevars,
};

const pyrt::FuncSpec index_query = {
    .name = "_index_query",
    .qualname = "patch_constraint_queries.<locals>._index_query",
    .doc = nullptr,
    .params = key_query_params,
    .return_annotation = nullptr,
    .impl = index_query_impl,
    .freevars = index_freevars,
};

PyObject* patch_constraint_queries_impl(Function* self, PyObject* const*) {
    auto [Dialect] = py::import_from(self->globals, "duckdb_engine", {"Dialect"});
    auto [text] = py::import_from(self->globals, "sqlalchemy", {"text"});
    auto [bindparam] = py::import_from(self->globals, "sqlalchemy.sql", {"bindparam"});

    Ref constraint_closure = py::closure(
        constraint_freevars, {{"bindparam", bindparam}, {"constraint_sql", constraint_sql}, {"text", text}});
    Ref index_closure =
        py::closure(index_freevars, {{"bindparam", bindparam}, {"index_sql", index_sql}, {"text", text}});
    py::setattr(Dialect, id::_constraint_query,
                py::call(py::global(self, id::property),
                         {py::make_function(self, constraint_query, constraint_closure.get())}));
    py::setattr(Dialect, id::_index_query,
                py::call(py::global(self, id::property), {py::make_function(self, index_query, index_closure.get())}));
    Py_RETURN_NONE;
}

// ---------------------------------------------- the PostgreSQL methods --

constexpr const char* pg_freevars[] = {"PGDialect"};

// `list(PGDialect.<name>(self, connection, schema, filter_names, scope, kind, **kw))`.
Ref pg_reflected(Function* f, PyObject* const* args, PyObject* name) {
    Ref list = py::global(f, id::list);
    Ref method = py::getattr(py::cell(f, {pg_freevars, "PGDialect"}), name);
    Ref positional = py::tuple({args[0], args[1], args[2], args[3], args[4], args[5]});
    return py::call(list, {py::steal(PyObject_Call(method.get(), positional.get(), args[6]))});
}

// `not self.supports_constraint_comments`
bool drops_comments(PyObject* self) { return !py::truthy(py::getattr(self, id::supports_constraint_comments)); }

PyObject* get_multi_pk_constraint_impl(Function* f, PyObject* const* args) {
    Ref found = pg_reflected(f, args, id::get_multi_pk_constraint);
    if (drops_comments(args[0])) {
        for (Ref item : py::iterate(found)) {
            auto [_, pk] = py::unpack<2>(item);
            py::call_method(pk, id::pop, {id::comment, Py_None});
        }
    }
    return found.release();
}

PyObject* get_multi_unique_constraints_impl(Function* f, PyObject* const* args) {
    Ref found = pg_reflected(f, args, id::get_multi_unique_constraints);
    if (drops_comments(args[0])) {
        for (Ref item : py::iterate(found)) {
            auto [_, uniques] = py::unpack<2>(item);
            for (Ref unique : py::iterate(uniques)) py::call_method(unique, id::pop, {id::comment, Py_None});
        }
    }
    return found.release();
}

// DuckDB's indexes have none of the PostgreSQL options; the PostgreSQL
// dialect leaves the entry out then, unless the server is 11 or later.
PyObject* get_multi_indexes_impl(Function* f, PyObject* const* args) {
    Ref found = pg_reflected(f, args, id::get_multi_indexes);
    for (Ref item : py::iterate(found)) {
        auto [_, indexes] = py::unpack<2>(item);
        // A new {} for each index, as the literal in the loop makes.
        for (Ref index : py::iterate(indexes)) {
            py::call_method(index, id::setdefault, {id::dialect_options, py::dict()});
        }
    }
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

PyObject* patch_postgresql_reflection_impl(Function* self, PyObject* const*) {
    auto [Dialect] = py::import_from(self->globals, "duckdb_engine", {"Dialect"});
    auto [PGDialect] = py::import_from(self->globals, "sqlalchemy.dialects.postgresql.base", {"PGDialect"});

    // duckdb_engine's own versions list or find tables of every schema when
    // no schema is given and reflect no index at all; the PostgreSQL
    // dialect's go through the schema filter and the index query above.
    for (PyObject* name : {id::get_table_names.get(), id::get_view_names.get(), id::has_table.get(),
                           id::get_table_oid.get(), id::get_indexes.get()}) {
        py::setattr(Dialect, name, py::getattr(PGDialect, name));
    }
    // DuckDB has no COMMENT ON CONSTRAINT: the dialect writes no constraint
    // comments, and the keys it reflects carry no "comment" entry, as with
    // the other dialects whose databases keep none.
    py::setattr(Dialect, id::supports_constraint_comments, Py_False);

    Ref closure = py::closure(pg_freevars, {{"PGDialect", PGDialect}});
    py::setattr(Dialect, id::get_multi_pk_constraint, py::make_function(self, get_multi_pk_constraint, closure.get()));
    py::setattr(Dialect, id::get_multi_unique_constraints,
                py::make_function(self, get_multi_unique_constraints, closure.get()));
    py::setattr(Dialect, id::get_multi_indexes, py::make_function(self, get_multi_indexes, closure.get()));
    // The PostgreSQL methods read the key and index queries on DuckDB's catalog.
    py::call(py::global(self, id::patch_constraint_queries));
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
